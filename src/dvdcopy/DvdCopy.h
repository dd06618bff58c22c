// Copies every file of a DVD's UDF volume into a folder tree, reading the sectors through the
// copy's own command path and going on past unreadable ones: a chunk that cannot be read is read
// again sector by sector, and only the sectors that still fail, with those jumped over after
// them, are written as zeros, so each file keeps its size and every later sector stays at its
// own offset. Whatever the copy could not give (a file not created, cut short, left out of the
// listing; no volume at all) makes its result 0 while the other files are still copied.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bytes.h"

// currentPath receives at most this many bytes, terminator included.
inline constexpr size_t kCopyCurrentPathSize = 260;

// What a host that links the core may learn about each file beyond the export's counters.
struct CopiedFile {
  std::string discPath;     // \VIDEO_TS\VTS_01_1.VOB
  std::string destination;  // the path written, after any renaming
  u64 sectors = 0;          // to read, of its recorded extents
  u32 failedChunks = 0;     // chunks with sectors that stayed unreadable
  // File-relative sector ranges (first, last) written as zeros: sectors that stayed unreadable
  // after the retries, and those jumped over after them.
  std::vector<std::pair<u64, u64>> zeroRuns;
  bool created = false;     // false: the destination could not be created, nothing was written
  bool finished = false;    // false: the copy ended inside this file (abort, drive gone, write)
  bool renamed = false;     // its name was taken in that folder (or too long): a unique form
  // Cut short by what the disc gives (an unreadable entry, extents outside the partition or
  // ending early, a bound): fewer bytes than the disc's size of it. UdfProblem bits.
  u32 problems = 0;
};
// The listing, once it is done.
struct CopyListing {
  bool volume = false;  // a UDF volume was read
  int files = 0;
  u64 totalSectors = 0;
  u32 leftOut = 0;                // entries a bound kept out of the listing
  u32 unreadableDirectories = 0;  // directories that could not be read, whole or in part
};
class CopyObserver {
 public:
  virtual ~CopyObserver() = default;
  virtual void Listed(const CopyListing& listing) { (void)listing; }
  virtual void FileStarted(const CopiedFile& file) { (void)file; }
  // After each chunk, once the host's counters hold their new values (on the copy's thread, so
  // they can be read here without a race).
  virtual void ChunkDone(const CopiedFile& file) { (void)file; }
  virtual void FileDone(const CopiedFile& file) = 0;
  // With keepExisting: what the destination holds already under the names of the disc's files
  // (host paths); the copy then writes nothing.
  virtual void Occupied(const std::vector<std::string>& hostPaths) { (void)hostPaths; }
};

// One copy: the export's parameters, with a Windows destFolder and an optional observer. The
// pointers are the host's memory (null ones are passed over).
struct CopyRequest {
  u8 hostAdapter = 0;
  u8 target = 0;
  u8 lun = 0;
  char driveLetter = 0;
  std::string destFolder;
  u32* progress = nullptr;
  char* currentPath = nullptr;  // kCopyCurrentPathSize bytes
  u32* errorSector = nullptr;
  u32 skipSectors = 0;
  i32 timeoutSeconds = 0;
  u32* totalSectors = nullptr;
  u32* doneSectors = nullptr;
  u32 usePassThrough = 0;
  const u32* abortFlag = nullptr;
  intptr_t logSwitch = 0;
  CopyObserver* observer = nullptr;
  // Refuse a destination that holds files of the disc's names already (the export replaces
  // them): they are named to the observer and nothing is written; the result is 0.
  bool keepExisting = false;
};

// CopyDvdFiles for a request; the export is this with no observer. Returns 1, 0 or -1 as the
// export does.
i32 CopyDvdFilesWith(const CopyRequest& request);
