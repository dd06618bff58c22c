// What the disc readers (ISO, CUE/BIN, MDS/MDF, KVX) have in common: the host's side of a read
// (notifications, the two counters, the abort flag), the chunk buffer, the disc inspection at the
// start, the drive probes, the sector-by-sector retry of a failed chunk and the zero-filled skip
// of a failing run. The one read loop over them is CReadEngine (ReadEngine.h); the files a reader
// makes, its refusals and its last words are its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "disc/CdText.h"
#include "disc/DiscInfo.h"
#include "image/FileExt.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"
#include "scsi/Sectors.h"

// A chunk is at most 32 sectors; the buffer is sized for the largest sector (2448 bytes: raw with
// P-W sub-channel), whatever the reader's mode.
inline constexpr u32 kChunkSectors = 32;
inline constexpr u32 kMaxSectorSize = kRawPwSectorSize;
inline constexpr u32 kChunkBufferSize = kChunkSectors * kMaxSectorSize;  // 78,336

// The mode a KVX or MDS read uses: the disc's choice for READ_MODE_BY_DISC; 0 on a DVD whatever was
// asked (it has no raw sectors); raw (1) for a CD with audio tracks asked for user data, which
// audio does not have; otherwise the mode asked for (0, 1, 2; anything else reads as 0).
i32 ChooseReadMode(const DiscInfo& disc, i32 asked);
bool HasAudioTrack(const DiscInfo& disc);

// The words a reader's log line gives for it ("GetCDimageISO: blank disc \r\n").
const char* NoDiscReason(NoDisc why);

// The report a read fills: the request's own, or, for a caller that passed none, `own` (the
// reader's, gone when it returns); emptied and marked started.
ReadReport& StartReadReport(const ReadRequest& request, ReadReport& own);

// The host's side of one read. The counters and the flag are the host's memory, read and written
// by the host's own thread while the read runs, so every access is atomic. Null pointers are
// passed over.
class ReadHost {
 public:
  ReadHost(platform::WindowHandle window, u32* abortFlag, u32* totalSectors, u32* doneSectors)
      : window_(window), abortFlag_(abortFlag), totalSectors_(totalSectors), doneSectors_(doneSectors) {}
  // report takes what NothingToRead says.
  ReadHost(const ReadRequest& request, ReadReport& report);

  bool AbortRequested() const;
  // Only after the reader has stopped on the flag.
  void ClearAbort();

  void Total(u32 sectorCount);  // 9070, and *totalSectors
  void TrackStart(u32 lba);     // 9100
  void Progress(u32 done);      // 9080, and *doneSectors
  void ReadError(u32 lba);      // 9090
  void Result(u32 value);       // 9110: 0 failed, 1 read, 2 aborted

  // The two endings every reader shares once its files are closed and deleted:
  // 9110 with 0, the log line, result 0.
  i32 Failed(const char* logLine);
  // A disc with nothing to read: 9110 with 0, "<reader>: <reason> \r\n", the reason in the
  // report, result -1. Nothing has been created.
  i32 NothingToRead(const char* reader, NoDisc why);
  // The flag back to 0, 9110 with 2, the log line, result 2.
  i32 Aborted(const char* logLine);

  platform::WindowHandle window() const { return window_; }
  bool paranoid() const { return paranoid_; }

 private:
  platform::WindowHandle window_;
  bool paranoid_ = false;
  u32* abortFlag_;
  u32* totalSectors_;
  u32* doneSectors_;
  ReadReport* report_ = nullptr;
};

// GetCDInfo into a new record, dumped to the log, after the drive has had the time it needs to
// become ready (WaitForUnitReady). *noDisc says whether anything can be read: a failed
// inspection, no medium or an open door, a blank disc, or a table without tracks give nothing.
// The host's abort ends the wait early.
std::unique_ptr<DiscInfo> InspectDisc(const ReadHost& host, NoDisc* noDisc);

// The sectors of a track row that the readers read: its length, but never past the disc's last
// sector. A drive's table can give a row more than the disc holds (a short last track of a
// session in a reader-only drive comes out below zero); reading that far would write zeros until
// the volume is full.
u32 TrackSectors(const DiscInfo& disc, const TrackEntry& track);

// kChunkBufferSize bytes, or null when memory is short (the reader's -3).
std::unique_ptr<u8[]> AllocateChunkBuffer();
// Makes the next `count` chunk buffer allocations fail, so that the readers' out-of-memory paths
// can be walked without exhausting memory.
void FailChunkAllocations(int count);

// 1 when one sector at lba reads in the mode.
int SectorReadable(u32 lba, int mode);

// The readers' read-mode check: sector 16 in the mode, then, so that one bad sector does not
// fail the disc, the next sectors of the track table (up to kModeCheckSectors in all; for user
// data, sectors of data tracks only); with rawFallback, when none of them reads and the mode is
// not raw already, the same check raw (READ_MODE_RAW), which every CD sector answers. The mode
// that read, or -1 when none did. A disc without such sectors past 16 is checked from the start
// of its first track that can answer.
i32 CheckReadMode(const DiscInfo& disc, i32 mode, bool rawFallback = true);
inline constexpr u32 kModeCheckSectors = 8;

// The transfer-size adaptation at the start of a stretch of `sectors` sectors from lba (a
// track): kChunkSectors sectors in the mode with a transfer length of count * 2448 bytes whatever
// the mode, one sector fewer after each failure. When not even one sector reads there, the
// sector is bad rather than the count too large: the probe goes on a few sectors later, then
// farther (doubling) through the stretch. The count that read; 1 when no probed sector read, so
// that the stretch is still read, and what cannot be is stored as zeros and reported.
// chunk holds kChunkBufferSize bytes.
u32 ProbeBlockCount(int mode, u32 lba, u32 sectors, std::span<u8> chunk);

class ZeroedSectors;

// How a retry reads one sector (sectorSize bytes into out): true when the drive answered. Empty,
// it is ReadSectors in the read's mode; a read that checks what the drive answers (audio, which
// carries no EDC) gives its own, so that a sector read alone passes the same check as in a chunk.
using SectorRead = std::function<bool(u32 lba, u8* out)>;

// A read told to stop at errors tries a failed chunk once more before it gives up: its sectors
// are read again one at a time (ReadSectors in the mode, sectorSize bytes each) into their places
// in chunk, up to the first that fails on its own as well. A passing failure (a time-out, a
// sector the drive answers when asked again) so costs the read nothing, and the read stops only
// at a sector that cannot be read. Nothing is posted: the reader's own notifications say why it
// stopped. The abort flag is read before every sector.
enum class Reread { Whole, Unreadable, Aborted };
Reread RereadChunk(const ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                   std::span<u8> chunk, const SectorRead& read = {});

// Reads `count` sectors from firstLba one at a time (ReadSectors in the mode, one sector of
// sectorSize bytes) into scratch and copies each into its place in chunk; a sector that fails
// becomes zeros there, is posted as 9090 with its own LBA and, with a ledger, is recorded at
// chunkOffset + its place (where the chunk goes in the image), to be tried once more when the
// drive reads again (RetryWaiting). The abort flag is read
// before every sector: false as soon as it is set (the chunk is then only partly refreshed), true
// when every sector was tried. Sectors that read are taken out of the ledger.
bool RetrySectorBySector(ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                         std::span<u8> chunk, std::span<u8> scratch, ZeroedSectors* zeroed,
                         u64 chunkOffset, const SectorRead& read = {});

// The sectors a failing run skips from lba: ProbeSkipDistance's answer, at least the chunk
// (chunkSectors), cut at the track's end (sectorsLeft).
u32 SkipLength(u32 lba, u32 chunkSectors, u32 sectorsLeft, int mode);

enum class ZeroFill { Done, Aborted, WriteFailed };

// The sectors a read stored as zeros because they did not read, with their places in the image.
// A sector waits for a retry until it has been read on its own and failed; sectors read after
// all are taken out. What stays at the end is what the image holds as zeros.
class ZeroedSectors {
 public:
  // count sectors from lba, stored from imageOffset on, sectorSize bytes each. tried: each was
  // read on its own already.
  void Add(u32 lba, u32 count, u64 imageOffset, u32 sectorSize, bool tried);
  // Sectors that were read and written over their zeros after all.
  void Remove(u32 lba, u32 count);
  bool AnyWaiting() const;
  // Whether any of count sectors from lba is held as zeros.
  bool AnyIn(u32 lba, u32 count) const;
  // Reads every waiting sector on its own (ReadSectors in the mode, sectorSize bytes) and writes
  // each that reads over its zeros; one that fails is posted as 9090 with its LBA and stays. The
  // abort flag is read before every sector. The image is left where it was.
  ZeroFill RetryWaiting(ReadHost& host, CFileExt& image, int mode, std::span<u8> scratch,
                        const SectorRead& read = {});
  u32 Count() const;
  std::vector<LbaRange> Ranges() const;

 private:
  struct Run {
    u32 count;
    u64 imageOffset;
    u32 sectorSize;
    bool tried;
  };
  void Carve(u32 lba, u32 count);
  std::map<u32, Run> runs_;  // by first LBA; runs never overlap
};

// Puts the zeros left in the report and the log: "Unreadable sectors stored as zeros: %u\r\n"
// and one line per run of LBAs. Nothing when there are none.
// What the image keeps of the disc's CD-Text, for the summary.
void NoteCdText(const CdText& text, ReadReport& report);
void ReportZeroedSectors(const ZeroedSectors& zeroed, ReadReport& report);
// Appends count zero sectors of sectorSize bytes. With pollAbort, the flag is read after every
// sector and a set flag stops the filling.
ZeroFill WriteZeroSectors(CFileExt& image, u32 count, u32 sectorSize, const ReadHost* pollAbort);
