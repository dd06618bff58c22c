// What the disc readers (ISO, CUE/BIN, MDS/MDF, KVX) have in common: the host's side of a read
// (notifications, the two counters, the abort flag), the chunk buffer, the disc inspection at the
// start, the drive probes, the sector-by-sector retry of a failed chunk and the zero-filled skip
// of a failing run. Each reader keeps its own loop: when to retry, when to skip, what to log and
// which files to delete are its own.
#pragma once

#include <memory>
#include <span>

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

// The host's side of one read. The counters and the flag are the host's memory, read and written
// by the host's own thread while the read runs, so every access is atomic. Null pointers are
// passed over.
class ReadHost {
 public:
  ReadHost(platform::WindowHandle window, u32* abortFlag, u32* totalSectors, u32* doneSectors)
      : window_(window), abortFlag_(abortFlag), totalSectors_(totalSectors), doneSectors_(doneSectors) {}
  explicit ReadHost(const ReadRequest& request)
      : ReadHost(request.window, request.abortFlag, request.totalSectors, request.doneSectors) {}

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
  // The flag back to 0, 9110 with 2, the log line, result 2.
  i32 Aborted(const char* logLine);

  platform::WindowHandle window() const { return window_; }

 private:
  platform::WindowHandle window_;
  u32* abortFlag_;
  u32* totalSectors_;
  u32* doneSectors_;
};

// GetCDInfo into a new record, dumped to the log. Its result is not looked at: an empty drive
// gives a record without tracks.
std::unique_ptr<DiscInfo> InspectDisc();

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

// 1 when one sector at lba reads in the mode (the readers' read-mode check on sector 16).
int SectorReadable(u32 lba, int mode);

// The transfer-size adaptation: reads at LBA 0 in the mode with kChunkSectors sectors and a
// transfer length of count * 2448 bytes whatever the mode, one sector fewer after each failure.
// The count that read, or 0 when even one sector failed. chunk holds kChunkBufferSize bytes.
u32 ProbeBlockCount(int mode, std::span<u8> chunk);

// What a sector that cannot be read leaves in its place in the chunk: zeros, or the scratch
// sector as the last good read left it.
enum class BadSector { Zeros, KeepScratch };

// Reads `count` sectors from firstLba one at a time (ReadSectors in the mode, one sector of
// sectorSize bytes) into scratch and copies each into its place in chunk. Each sector that fails
// is posted as 9090 with its own LBA. The abort flag is read before every sector: false as soon
// as it is set (the chunk is then only partly refreshed), true when every sector was tried.
bool RetrySectorBySector(ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                         std::span<u8> chunk, std::span<u8> scratch, BadSector fill);

// The sectors a failing run skips from lba: ProbeSkipDistance's answer, at least the chunk
// (chunkSectors), cut at the track's end (sectorsLeft).
u32 SkipLength(u32 lba, u32 chunkSectors, u32 sectorsLeft, int mode);

enum class ZeroFill { Done, Aborted, WriteFailed };
// Appends count zero sectors of sectorSize bytes. With pollAbort, the flag is read after every
// sector and a set flag stops the filling.
ZeroFill WriteZeroSectors(CFileExt& image, u32 count, u32 sectorSize, const ReadHost* pollAbort);
