// The output file every disc reader writes its image through. On a volume that cannot hold files
// of 4 GiB and more the image continues in numbered pieces of at most pieceLimit bytes each:
// "x.kvx", "x.kvx.001", "x.kvx.002", ... Piece k holds the image bytes from (k - 1) * pieceLimit
// up to k * pieceLimit; the limit is not a multiple of a sector size, so a sector may straddle two
// pieces and whoever reads them back treats the pieces as one byte stream.
//
// Writes are gathered into blocks of kWriteBlock bytes aligned to the offsets of the piece they
// land in (a layout that starts mid-block gets one short write up to the next boundary, the last
// block of a piece ends at the piece's limit): file systems take whole aligned blocks several
// times faster than the readers' 64 KiB chunks or runs of 2352-byte sectors. A block that cannot
// be written fails the Write, Seek or SeekTo that sends it; the bytes still held when the image
// is closed fail Close.
#pragma once

#include <memory>
#include <new>
#include <string>

#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Files.h"
#include "platform/Volumes.h"

// 2^32 - 1, the largest file FAT32 holds.
inline constexpr u64 kPieceLimit = 4294967295ull;
inline constexpr u32 kWriteBlock = 1u << 20;
// The most a caller fills in place at a time (Room): a chunk of 32 sectors of any size fits.
inline constexpr u32 kWriteRoom = 1u << 17;

class CFileExt {
 public:
  // How the object decides between one file and pieces. A volume takes large files when its
  // flags carry platform::kFilePersistentAcls.
  using VolumeQuery = bool (*)(const std::string& path, platform::VolumeInfo* info);
  struct PieceRule {
    u64 pieceLimit = kPieceLimit;
    VolumeQuery volumeQuery = &platform::GetVolumeInfo;
  };
  // The rule objects made with the default constructor take. Tests stand in a small limit and a
  // volume without large-file support here, so that pieces appear without writing 4 GiB to a
  // FAT volume; the readers construct their CFileExt themselves.
  static void SetDefaultPieceRule(const PieceRule& rule);
  static PieceRule DefaultPieceRule();

  CFileExt();
  explicit CFileExt(const PieceRule& rule);
  virtual ~CFileExt();  // closes a piece left open
  CFileExt(const CFileExt&) = delete;
  CFileExt& operator=(const CFileExt&) = delete;

  // 1 when the first piece was created. expectedSize is what the caller means to write (room for
  // it is set aside on the volume as the writes go, where it can be; what is not filled is given
  // back at Close); allowPieces 0 refuses an image that would need pieces (then nothing is created or logged).
  int Create(const std::string& path, i64 expectedSize, int allowPieces);
  // Writes at the current position, continuing into the next piece at a piece boundary. 0 when
  // no piece is open, a piece could not be created, a block sent to the file was not written, or
  // an earlier write of this image failed.
  int Write(const void* buffer, u32 length);
  // Room for the next `length` bytes of the image (at most kWriteRoom) inside the block that goes
  // to the file, so that a reader can read a chunk straight into it instead of through a buffer
  // of its own; Commit then takes them as Write would. Null when no piece is open, a write
  // failed, or length is larger. Any other call on the object before Commit may reuse the room.
  u8* Room(u32 length);
  // Takes the first `length` bytes of the room as written; what Write returns.
  int Commit(u32 length);
  // Logical position: image bytes before the current position, over all pieces.
  u64 Tell();
  // origin 0: from the start of the current piece, 1: from the current position, 2: from the end
  // of the current piece; others do nothing. The target is a position in the whole image: a step
  // back over a piece boundary reopens the earlier piece, without truncating it, so a chunk
  // written across the boundary can be rewritten in place. 1 when the position moved.
  int Seek(i32 distance, int origin);
  // To a logical position of the whole image, over pieces as Seek moves (a piece reopened, not
  // emptied). 1 when the position moved. A move away sends the bytes held first; 0 when they
  // could not be written.
  int SeekTo(u64 position);
  // Sends the bytes still held and closes the piece. 1 when every byte written since Create
  // reached the file; a caller that keeps the image must check it (a full disk shows here).
  int Close();
  // Leaves the current piece for the one after piece `number`: basePath + ".%03d" of number.
  // A piece this object wrote before is reopened as it is; a new one is created empty.
  // 1 when it is open.
  int OpenNextPiece(int number);

  int largeFileSupport = 0;
  i32 pieceNumber = 1;
  std::string basePath = "Untitle";

 private:
  bool OpenPiece(int piece, bool truncate);
  int MoveTo(i64 target);
  std::string PieceName(int piece) const;
  u64 PieceEnd() const;
  // Writes the held bytes at the file's pointer; false (and every later write fails) when not
  // all of them were written.
  bool Flush();
  // Sets room aside on the volume up to the in-piece offset `end` and a step beyond.
  void MakeRoomFor(u64 end);

  PieceRule rule_;
  platform::File file_;
  int highestPiece_ = 0;  // pieces of this image created so far
  u64 expectedSize_ = 0;  // what the caller of Create means to write, over all pieces
  platform::RoomAhead room_;  // in the open piece; one refusal ends it for the whole image
  // Position in the open piece, held bytes included; the file's own pointer is held_ bytes
  // before it.
  u64 offset_ = 0;
  u32 held_ = 0;
  // Page-aligned: the copies into and out of the block (the system's, of every byte) run
  // several percent slower from a buffer that starts mid-line, as a plain allocation of this
  // size does.
  struct PageFree {
    void operator()(u8* p) const { ::operator delete[](p, std::align_val_t{kPage}); }
  };
  static constexpr size_t kPage = 4096;
  std::unique_ptr<u8[], PageFree> block_;
  bool writeFailed_ = false;
};

// The file name of piece k (k >= 1) of the image at path.
std::string ImagePieceName(const std::string& path, int piece);
inline constexpr int kLastPieceNumber = 1000;  // "x.999"

// Removes every piece after the first of an image at path (".001" ...), whichever exist.
void RemoveStalePieces(const std::string& path);

// The companion file of an image: path with the extension of its last component replaced by
// `extension` (".bin", ".mdf"), everything else kept as it is, letter case included, so that the
// name written into the image is the name on disk. A name without an extension gets one.
std::string CompanionPath(const std::string& path, const std::string& extension);

// What removing an unfinished image takes with the file itself: its numbered pieces (".001",
// ".002", ... whichever exist), and the file beside it named with the companion extension.
struct ImageDeletion {
  bool pieces = false;
  const char* companion = nullptr;  // ".bin": the BIN beside a CUE sheet
};
void DeleteImageFiles(const std::string& path, ImageDeletion deletion);
// The same by ReadCDImage's format number, with the rule of that format's row (image/Formats):
// KVX_FORMAT_ISO and KVX_FORMAT_MDS the pieces, KVX_FORMAT_CUE the BIN beside the sheet, any
// other number the file alone. Files that are not there are passed over.
void DeleteImageFiles(const std::string& path, u32 format);

// The Windows error code a failed open reports (GetLastError), for the log lines that show it.
u32 SystemErrorCode(platform::FileError error);
