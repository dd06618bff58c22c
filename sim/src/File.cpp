#include "File.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#endif

namespace kvxsim {

#ifdef _WIN32

std::shared_ptr<File> File::OpenRead(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  std::shared_ptr<File> f(new File);
  f->handle_ = h;
  return f;
}

std::shared_ptr<File> File::CreateScratch() {
  char folder[MAX_PATH + 1] = {};
  char name[MAX_PATH + 1] = {};
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "kvx", 0, name) == 0) {
    errno = EACCES;
    return nullptr;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return nullptr;
  }
  std::shared_ptr<File> f(new File);
  f->handle_ = h;
  return f;
}

File::~File() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

uint64_t File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

bool File::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), out.data() + done, want, &got, &at) || got == 0) break;
    done += got;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), uint8_t{0});
  return done == out.size();
}

bool File::ReadPieces(uint64_t, size_t, size_t, size_t, uint8_t*) const { return false; }

bool File::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, want, &put, &at) || put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += put;
  }
  return true;
}

bool File::Reserve(uint64_t, uint64_t) { return false; }

#else

std::shared_ptr<File> File::OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<File> f(new File);
  f->fd_ = fd;
  return f;
}

std::shared_ptr<File> File::CreateScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
                     "/kvxsim-recording-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return nullptr;
  // Nothing else needs the name: the frames go when the last holder closes the file.
  ::unlink(name.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::shared_ptr<File> f(new File);
  f->fd_ = fd;
  return f;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool File::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), uint8_t{0});
  return done == out.size();
}

bool File::ReadPieces(uint64_t offset, size_t stride, size_t size, size_t count,
                      uint8_t* out) const {
  // What lies between the pieces is read into this and dropped.
  static thread_local uint8_t gap[512];
  if (count == 0) return true;
  if (size == 0 || stride < size || stride - size > sizeof gap) return false;
  // A read of many pieces goes in groups that keep within the system's limit of parts.
  constexpr size_t kGroup = 256;
  std::array<iovec, 2 * kGroup> parts;
  for (size_t first = 0; first < count; first += kGroup) {
    const size_t n = std::min(kGroup, count - first);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i != 0 && stride != size) parts[k++] = iovec{gap, stride - size};
      parts[k++] = iovec{out + (first + i) * size, size};
    }
    const size_t want = n * stride - (stride - size);
    const off_t at = static_cast<off_t>(offset + first * stride);
    ssize_t got;
    do {
      got = ::preadv(fd_, parts.data(), static_cast<int>(k), at);
    } while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<size_t>(got) != want) return false;
  }
  return true;
}

bool File::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool File::Reserve(uint64_t offset, uint64_t bytes) {
#if defined(__linux__)
  // tmpfs would clear the pages first, only to have them overwritten.
  struct statfs volume;
  if (::fstatfs(fd_, &volume) == 0 && volume.f_type == TMPFS_MAGIC) return false;
  return ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(bytes)) == 0;
#else
  (void)offset;
  (void)bytes;
  return false;
#endif
}

#endif

}  // namespace kvxsim
