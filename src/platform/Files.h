// Files with Windows semantics: dispositions, share modes, 32-bit seek distances. The POSIX
// backend emulates share modes inside the process, because callers rely on an exclusive open
// failing (the log, the image files).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace platform {

enum class Access { Read, Write, ReadWrite };
enum class Share { None, Read, ReadWrite };
enum class Disposition {
  CreateAlways,  // create, or truncate an existing file
  OpenExisting,  // fail when the file does not exist
  OpenAlways,    // open, or create when missing; never truncates
};
enum class SeekFrom { Begin, Current, End };

enum class FileError { None, NotFound, PathNotFound, AccessDenied, SharingViolation, DiskFull, Other };

// One open file. Not copyable; closes on destruction.
class File {
 public:
  File();
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // path is a Windows path ("C:\burn.log"); false on failure, with LastError() telling why.
  bool Open(const std::string& path, Access access, Share share, Disposition disposition);
  bool IsOpen() const;
  void Close();

  // Read returns false only on an I/O error; *done is the byte count read (0 at the end).
  bool Read(void* buffer, u32 length, u32* done);
  // Write returns false unless every byte was written.
  bool Write(const void* data, u32 length);
  bool Size(u64* size) const;
  // Moves the file pointer; *position (if given) receives the new 64-bit position.
  bool Seek(i64 distance, SeekFrom from, u64* position = nullptr);
  bool Tell(u64* position) const;
  // Sets aside room on the volume for the file's bytes from offset on, its size left as it is,
  // so that the writes there find their blocks allocated instead of allocating as they go
  // (several times the cost of copying the bytes, on ext4). false where the system or the volume
  // has no such call, or the room is not there: writes then allocate as they go, as without it.
  // Close gives back what was set aside past the file's size.
  bool Reserve(u64 offset, u64 bytes);
  // Sets the time of the last write (seconds and nanoseconds since 1970-01-01 UTC). Call after
  // the last Write: a later write moves it again.
  bool SetWriteTime(i64 seconds, u32 nanoseconds);

  FileError LastError() const { return lastError_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  FileError lastError_ = FileError::None;
};

// Room set aside (File::Reserve) a step ahead of a file's writes as they go, so that the volume
// maps the file in a few large pieces instead of block by block: on ext4 that allocation costs
// more than copying the bytes. In steps, not all at once, so that a process killed midway leaves
// at most a step taken past what it wrote. Once the volume refuses, nothing more is asked.
class RoomAhead {
 public:
  static constexpr u64 kStep = u64{64} << 20;
  explicit RoomAhead(bool wanted = true) : works_(wanted) {}
  // The file's room (set aside or written) ends at `at`: 0 for a new file, a reopened one's size.
  void StartAt(u64 at) { end_ = at; }
  // Before a write that ends at the offset `end`: room up to there and a step further, no
  // further than `limit`.
  void Before(File& file, u64 end, u64 limit) {
    if (!works_ || end <= end_) return;
    const u64 to = end + std::min(kStep, limit > end ? limit - end : 0);
    works_ = file.Reserve(end_, to - end_);
    if (works_) end_ = to;
  }

 private:
  u64 end_ = 0;
  bool works_;
};

// The text of a failure as the system would show it in a message box (FormatMessage's text on
// Windows, strerror on POSIX).
std::string FileErrorText(FileError error);

bool FileExists(const std::string& path);
// What a path names, links followed. Only a regular file can be read as an image: opening a
// FIFO for reading waits for a writer, a device reads without end or not at all.
enum class PathKind { Missing, RegularFile, Directory, Other };
PathKind KindOfPath(const std::string& path);
bool RemoveFile(const std::string& path);
// Creates one folder; false when it exists already or cannot be created.
bool MakeDirectory(const std::string& path);
// The names in a folder ("." and ".." left out), as the core's text. false when it cannot be
// read (a folder that does not exist yet included).
bool ListFolder(const std::string& path, std::vector<std::string>* names);

// Reads a text file line by line; lines come back without their CR LF or LF.
class TextReader {
 public:
  TextReader();
  ~TextReader();
  bool Open(const std::string& path);
  // false at the end of the file.
  bool ReadLine(std::string* line);
  void Close();

 private:
  File file_;
  std::string pending_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace platform
