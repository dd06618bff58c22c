// Files the drive reads media from and records onto: positioned reads and writes, so that a
// command costs one system call however many sectors it moves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kvxsim {

class File {
 public:
  // nullptr when the file cannot be opened.
  static std::shared_ptr<File> OpenRead(const std::string& path);
  // A scratch file for recorded frames, gone once closed; nullptr (errno set) when none can be
  // made. Its folder is $TMPDIR (POSIX) or the system's temporary folder.
  static std::shared_ptr<File> CreateScratch();

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t Size() const;
  // Fills out from offset; what lies past the end of the file reads as zeros. False when the
  // file holds fewer bytes there, or on an error.
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) const;
  bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  // Sets room aside on the volume for bytes from offset on, the size left as it is. False where
  // the system or the volume cannot; writes then allocate as they go.
  bool Reserve(uint64_t offset, uint64_t bytes);
  // count pieces of size bytes, stride bytes apart from offset on, one after another into out
  // (the user data of raw sectors, without a copy through a buffer of the sector's size). False,
  // with out left undefined, when any byte of them is not in the file, on an error, or where
  // the system has no scattered read; the caller then reads them otherwise.
  bool ReadPieces(uint64_t offset, size_t stride, size_t size, size_t count, uint8_t* out) const;

 private:
  File() = default;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace kvxsim
