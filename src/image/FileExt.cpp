#include "image/FileExt.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "runtime/ErrorLog.h"

namespace {

CFileExt::PieceRule& DefaultRule() {
  static CFileExt::PieceRule rule;
  return rule;
}

}  // namespace

void CFileExt::SetDefaultPieceRule(const PieceRule& rule) { DefaultRule() = rule; }
CFileExt::PieceRule CFileExt::DefaultPieceRule() { return DefaultRule(); }

CFileExt::CFileExt() : rule_(DefaultRule()) {}
CFileExt::CFileExt(const PieceRule& rule) : rule_(rule) {
  if (rule_.pieceLimit == 0) rule_.pieceLimit = kPieceLimit;
}

// The readers close the image themselves on every path; closing here as well keeps an exclusive
// open from outliving an object that was dropped early (an exception, a forgotten path).
CFileExt::~CFileExt() { Close(); }

std::string ImagePieceName(const std::string& path, int piece) {
  if (piece <= 1) return path;
  return path + fmt::sprintf(".%03d", piece - 1);
}

// Pieces are written one after another, so the first name that is not there ends them (".999"
// at most: an image of more would be four terabytes).
void RemoveStalePieces(const std::string& path) {
  for (int piece = 2; piece <= kLastPieceNumber; ++piece) {
    const std::string name = ImagePieceName(path, piece);
    if (!platform::FileExists(name)) break;
    platform::RemoveFile(name);
  }
}

std::string CFileExt::PieceName(int piece) const { return ImagePieceName(basePath, piece); }

bool CFileExt::OpenPiece(int piece, bool truncate) {
  using platform::Access;
  using platform::Disposition;
  using platform::Share;
  if (!file_.Open(PieceName(piece), Access::Write, Share::None,
                  truncate ? Disposition::CreateAlways : Disposition::OpenAlways)) {
    return false;
  }
  // What a reopened piece holds has its blocks.
  u64 size = 0;
  if (!truncate) file_.Size(&size);
  room_.StartAt(size);
  return true;
}

int CFileExt::Create(const std::string& path, i64 expectedSize, int allowPieces) {
  Close();
  platform::VolumeInfo volume;
  if (rule_.volumeQuery != nullptr && rule_.volumeQuery(path, &volume) &&
      (volume.flags & platform::kFilePersistentAcls) != 0) {
    largeFileSupport = 1;
  }
  if (allowPieces == 0 && largeFileSupport == 0 && expectedSize > static_cast<i64>(rule_.pieceLimit)) {
    return 0;
  }

  pieceNumber = 1;
  highestPiece_ = 0;
  offset_ = 0;
  held_ = 0;
  writeFailed_ = false;
  // Pieces left by an earlier image of this name would be taken for part of this one.
  RemoveStalePieces(path);

  basePath = path;
  expectedSize_ = expectedSize > 0 ? static_cast<u64>(expectedSize) : 0;
  room_ = platform::RoomAhead();
  if (!OpenPiece(1, true)) {
    theErrorLog.Printf("Createfile fault %s, errorcode = %d", path,
                       static_cast<int>(SystemErrorCode(file_.LastError())));
    return 0;
  }
  // A block and the room a chunk filled in place may run past its boundary by.
  if (!block_) {
    block_.reset(
        static_cast<u8*>(::operator new[](kWriteBlock + kWriteRoom, std::align_val_t{kPage})));
  }
  highestPiece_ = 1;
  return 1;
}

// Room is set aside ahead of the writes up to the end the caller expects, or the piece's end
// once past it.
void CFileExt::MakeRoomFor(u64 end) {
  const u64 before =
      largeFileSupport == 1 ? 0 : static_cast<u64>(pieceNumber - 1) * rule_.pieceLimit;
  const u64 expectedEnd = expectedSize_ > before ? expectedSize_ - before : 0;
  room_.Before(file_, end, std::min(PieceEnd(), end <= expectedEnd ? expectedEnd : PieceEnd()));
}

u64 CFileExt::PieceEnd() const { return largeFileSupport == 1 ? ~u64{0} : rule_.pieceLimit; }

bool CFileExt::Flush() {
  if (held_ == 0) return !writeFailed_;
  const u32 n = held_;
  held_ = 0;
  MakeRoomFor(offset_);
  if (!file_.Write(block_.get(), n)) writeFailed_ = true;
  return !writeFailed_;
}

int CFileExt::Write(const void* buffer, u32 length) {
  if (!file_.IsOpen() || writeFailed_) return 0;
  const auto* bytes = static_cast<const u8*>(buffer);
  u32 left = length;
  while (left != 0) {
    // A write that ends exactly at the limit stays in this piece; the next one starts the next.
    if (offset_ >= PieceEnd()) {
      if (!Flush()) return 0;
      if (!OpenNextPiece(pieceNumber)) {
        writeFailed_ = true;
        return 0;
      }
      ++pieceNumber;
    }
    const u64 boundary = std::min(PieceEnd(), (offset_ / kWriteBlock + 1) * kWriteBlock);
    if (held_ == 0 && offset_ % kWriteBlock == 0 && left >= kWriteBlock &&
        boundary - offset_ == kWriteBlock) {
      // Whole aligned blocks go straight from the caller's buffer.
      const u64 whole = std::min<u64>(left / kWriteBlock * kWriteBlock,
                                      (PieceEnd() - offset_) / kWriteBlock * kWriteBlock);
      const u32 n = static_cast<u32>(whole);
      MakeRoomFor(offset_ + n);
      if (!file_.Write(bytes, n)) {
        writeFailed_ = true;
        return 0;
      }
      offset_ += n;
      bytes += n;
      left -= n;
      continue;
    }
    const u32 n = static_cast<u32>(std::min<u64>(left, boundary - offset_));
    std::memcpy(block_.get() + held_, bytes, n);
    held_ += n;
    offset_ += n;
    bytes += n;
    left -= n;
    if (offset_ == boundary && !Flush()) return 0;
  }
  return 1;
}

u8* CFileExt::Room(u32 length) {
  if (!file_.IsOpen() || writeFailed_ || length > kWriteRoom) return nullptr;
  // held_ never reaches kWriteBlock: the block is sent as soon as it is full.
  return block_.get() + held_;
}

int CFileExt::Commit(u32 length) {
  if (!file_.IsOpen() || writeFailed_ || length > kWriteRoom) return 0;
  // The bytes wait at block_ + held_; they are counted up to each boundary as Write counts what
  // it copies, and what lies past a boundary moves to the front of the block once it is sent.
  u32 left = length;
  while (left != 0) {
    if (offset_ >= PieceEnd()) {
      // Only reached with nothing held (a full piece was sent): the bytes wait at the front.
      if (!OpenNextPiece(pieceNumber)) {
        writeFailed_ = true;
        return 0;
      }
      ++pieceNumber;
    }
    const u64 boundary = std::min(PieceEnd(), (offset_ / kWriteBlock + 1) * kWriteBlock);
    const u32 n = static_cast<u32>(std::min<u64>(left, boundary - offset_));
    held_ += n;
    offset_ += n;
    left -= n;
    if (offset_ == boundary) {
      const u32 sent = held_;
      if (!Flush()) return 0;
      if (left != 0) std::memmove(block_.get(), block_.get() + sent, left);
    }
  }
  return 1;
}

u64 CFileExt::Tell() {
  const u64 position = file_.IsOpen() ? offset_ : 0;
  if (largeFileSupport == 1) return position;
  return static_cast<u64>(pieceNumber - 1) * rule_.pieceLimit + position;
}

int CFileExt::Seek(i32 distance, int origin) {
  if (!file_.IsOpen()) return 0;
  const i64 pieceStart =
      largeFileSupport == 1
          ? 0
          : static_cast<i64>(static_cast<u64>(pieceNumber - 1) * rule_.pieceLimit);
  i64 target;
  switch (origin) {
    case 0:
      target = pieceStart + distance;
      break;
    case 1:
      target = static_cast<i64>(Tell()) + distance;
      break;
    case 2: {
      // The end counts the held bytes: the piece's size once they are written.
      u64 size = 0;
      if (!file_.Size(&size)) return 0;
      size = std::max(size, offset_);
      target = pieceStart + static_cast<i64>(size) + distance;
      break;
    }
    default:
      return 0;
  }
  return MoveTo(target);
}

int CFileExt::SeekTo(u64 position) {
  if (!file_.IsOpen()) return 0;
  return MoveTo(static_cast<i64>(position));
}

int CFileExt::MoveTo(i64 target) {
  using platform::SeekFrom;
  if (target < 0) return 0;
  // Staying put keeps the held bytes: a repair that rewrites sector after sector gathers them.
  if (static_cast<u64>(target) == Tell()) return 1;
  if (!Flush()) return 0;
  if (largeFileSupport == 1) {
    if (!file_.Seek(target, SeekFrom::Begin)) return 0;
    offset_ = static_cast<u64>(target);
    return 1;
  }
  const u64 limit = rule_.pieceLimit;
  const i64 pieceStart = static_cast<i64>(static_cast<u64>(pieceNumber - 1) * limit);

  // Positions from the piece's start up to and including its limit belong to the current piece,
  // as a write that ends at the limit does.
  int piece = pieceNumber;
  if (target < pieceStart || target > pieceStart + static_cast<i64>(limit)) {
    piece = static_cast<int>(static_cast<u64>(target) / limit) + 1;
    if (piece > highestPiece_) return 0;  // no such piece was written
    const u64 oldOffset = offset_;
    file_.Close();
    if (!OpenPiece(piece, false)) {
      // Back to where we were, so that a failed move changes nothing.
      if (OpenPiece(pieceNumber, false)) file_.Seek(static_cast<i64>(oldOffset), SeekFrom::Begin);
      return 0;
    }
    pieceNumber = piece;
    offset_ = 0;
  }
  const i64 offset = target - static_cast<i64>(static_cast<u64>(piece - 1) * limit);
  if (!file_.Seek(offset, SeekFrom::Begin)) return 0;
  offset_ = static_cast<u64>(offset);
  return 1;
}

int CFileExt::Close() {
  if (file_.IsOpen()) Flush();
  file_.Close();
  held_ = 0;
  return writeFailed_ ? 0 : 1;
}

int CFileExt::OpenNextPiece(int number) {
  Flush();
  file_.Close();
  offset_ = 0;
  const int piece = number + 1;
  const bool fresh = piece > highestPiece_;
  if (!OpenPiece(piece, fresh)) return 0;
  if (fresh) highestPiece_ = piece;
  return 1;
}

std::string CompanionPath(const std::string& path, const std::string& extension) {
  // A dot in a folder name is no extension.
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of("\\/");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return path.substr(0, dot) + extension;
  }
  return path + extension;
}

void DeleteImageFiles(const std::string& path, ImageDeletion deletion) {
  platform::RemoveFile(path);
  if (deletion.pieces) RemoveStalePieces(path);
  if (deletion.companion != nullptr) {
    // A path that is its own companion's name would be taken twice; nothing more then.
    const std::string companion = CompanionPath(path, deletion.companion);
    if (companion != path) platform::RemoveFile(companion);
  }
}

u32 SystemErrorCode(platform::FileError error) {
  using platform::FileError;
  switch (error) {
    case FileError::None: return 0;
    case FileError::NotFound: return 2;          // ERROR_FILE_NOT_FOUND
    case FileError::PathNotFound: return 3;      // ERROR_PATH_NOT_FOUND
    case FileError::AccessDenied: return 5;      // ERROR_ACCESS_DENIED
    case FileError::SharingViolation: return 32; // ERROR_SHARING_VIOLATION
    case FileError::DiskFull: return 112;        // ERROR_DISK_FULL
    case FileError::Other: break;
  }
  return 31;  // ERROR_GEN_FAILURE
}
