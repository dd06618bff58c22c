#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Paths.h"

namespace platform {
namespace {

// Share modes live only inside this process: POSIX has none, and the callers count on an
// exclusive open failing (the log, image files being written).
struct OpenEntry {
  Access access;
  Share share;
};
using FileKey = std::pair<dev_t, ino_t>;

// Never destroyed: files held by static objects (the process-wide log) close after every local
// static has gone, and must still find the table.
std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::multimap<FileKey, OpenEntry>& Table() {
  static auto* t = new std::multimap<FileKey, OpenEntry>;
  return *t;
}

// Share::Read admits only a pure reader, so a read-write opener is turned away just like a writer.
bool ShareAllows(Share share, Access access) {
  switch (share) {
    case Share::None: return false;
    case Share::Read: return access == Access::Read;
    case Share::ReadWrite: return true;
  }
  return false;
}

// The test runs both ways. A holder with Access::Write and Share::Read admits a reader that asks
// for Share::ReadWrite, but refuses one that asks for Share::Read, since that reader does not
// tolerate a writer.
bool Conflicts(const OpenEntry& held, Access access, Share share) {
  return !ShareAllows(held.share, access) || !ShareAllows(share, held.access);
}

FileError FromErrno(int e) {
  switch (e) {
    case ENOENT: return FileError::NotFound;
    case ENOTDIR: return FileError::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return FileError::AccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileError::DiskFull;
    default: return FileError::Other;
  }
}

// Cutting a file to its own size frees the blocks set aside past it, which otherwise stay taken
// (and out of sight of its size) until the file is deleted. The cut changes no byte, so the time
// of the last write (SetWriteTime's, maybe) is put back as it was.
void GiveBackRoom(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || ::ftruncate(fd, st.st_size) != 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::futimens(fd, times);
}

}  // namespace

struct File::Impl {
  int fd = -1;
  FileKey key{};
  std::multimap<FileKey, OpenEntry>::iterator entry;
  bool reserved = false;  // room set aside past the size may be left to give back
};

File::File() = default;
File::~File() { Close(); }
// The moved-from File is left with a null impl_, so its destructor neither closes the descriptor
// nor drops the table entry.
File::File(File&& other) noexcept : impl_(std::move(other.impl_)), lastError_(other.lastError_) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Impl has no destructor that closes, so the old descriptor and table entry must go before
    // impl_ is replaced.
    Close();
    impl_ = std::move(other.impl_);
    lastError_ = other.lastError_;
  }
  return *this;
}

bool File::Open(const std::string& path, Access access, Share share, Disposition disposition) {
  Close();
  std::string host = HostPath(path);
  if (host.empty()) {
    lastError_ = FileError::PathNotFound;
    return false;
  }
  int flags = O_CLOEXEC;
  flags |= access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
  if (disposition != Disposition::OpenExisting) flags |= O_CREAT;
  int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) {
    int e = errno;
    // With O_CREAT a missing file is no error, so ENOENT then points to a missing folder on the
    // way.
    lastError_ = (e == ENOENT && disposition != Disposition::OpenExisting) ? FileError::PathNotFound
                                                                           : FromErrno(e);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    lastError_ = FileError::AccessDenied;
    return false;
  }
  // Device and inode identify the file itself, so two spellings or hard links of one file meet
  // under the same key.
  FileKey key{st.st_dev, st.st_ino};
  std::multimap<FileKey, OpenEntry>::iterator it;
  {
    // The check and the insert share one lock, so two threads cannot both pass the check and then
    // register conflicting opens.
    std::lock_guard<std::mutex> lock(TableLock());
    auto range = Table().equal_range(key);
    for (auto i = range.first; i != range.second; ++i) {
      if (Conflicts(i->second, access, share)) {
        ::close(fd);
        lastError_ = FileError::SharingViolation;
        return false;
      }
    }
    it = Table().emplace(key, OpenEntry{access, share});
  }
  // Truncate only once the open is known not to violate a share: a refused open must leave the
  // file alone. A file just made (or empty) has nothing to lose.
  if (disposition == Disposition::CreateAlways && S_ISREG(st.st_mode) && st.st_size != 0 &&
      ::ftruncate(fd, 0) != 0) {
    lastError_ = FromErrno(errno);
    std::lock_guard<std::mutex> lock(TableLock());
    Table().erase(it);
    ::close(fd);
    return false;
  }
  impl_ = std::make_unique<Impl>();
  impl_->fd = fd;
  impl_->key = key;
  impl_->entry = it;
  lastError_ = FileError::None;
  return true;
}

bool File::IsOpen() const { return impl_ && impl_->fd >= 0; }

void File::Close() {
  if (!impl_) return;
  if (impl_->fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(TableLock());
      Table().erase(impl_->entry);
    }
    if (impl_->reserved) GiveBackRoom(impl_->fd);
    ::close(impl_->fd);
  }
  impl_.reset();
}

// Loops because read may deliver less than asked. The end of the file is still success, so a short
// read shows only in *done: asking for 100 bytes of a 40-byte file returns true with *done at 40.
// After an error *done holds what arrived before it.
bool File::Read(void* buffer, u32 length, u32* done) {
  if (done) *done = 0;
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  u32 total = 0;
  auto* p = static_cast<u8*>(buffer);
  while (total < length) {
    ssize_t n = ::read(impl_->fd, p + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError_ = FromErrno(errno);
      if (done) *done = total;
      return false;
    }
    if (n == 0) break;
    total += static_cast<u32>(n);
  }
  if (done) *done = total;
  return true;
}

// On failure part of the data may already be in the file, and the position has moved past it.
bool File::Write(const void* data, u32 length) {
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  u32 total = 0;
  auto* p = static_cast<const u8*>(data);
  while (total < length) {
    ssize_t n = ::write(impl_->fd, p + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError_ = FromErrno(errno);
      return false;
    }
    // Treating no progress as a full disk also keeps the loop from spinning forever.
    if (n == 0) {
      lastError_ = FileError::DiskFull;
      return false;
    }
    total += static_cast<u32>(n);
  }
  return true;
}

bool File::Size(u64* size) const {
  if (!IsOpen()) return false;
  struct stat st;
  if (::fstat(impl_->fd, &st) != 0) return false;
  *size = static_cast<u64>(st.st_size);
  return true;
}

bool File::Seek(i64 distance, SeekFrom from, u64* position) {
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(impl_->fd, static_cast<off_t>(distance), whence);
  if (r < 0) {
    lastError_ = FromErrno(errno);
    return false;
  }
  if (position) *position = static_cast<u64>(r);
  return true;
}

bool File::Tell(u64* position) const {
  if (!IsOpen()) return false;
  off_t r = ::lseek(impl_->fd, 0, SEEK_CUR);
  if (r < 0) return false;
  *position = static_cast<u64>(r);
  return true;
}

bool File::Reserve(u64 offset, u64 bytes) {
  if (!IsOpen() || bytes == 0) return false;
#if defined(__linux__)
  // Memory file systems have no blocks to map: tmpfs would clear every page first and then have
  // it overwritten, a few percent slower than writing alone.
  struct statfs volume;
  if (::fstatfs(impl_->fd, &volume) == 0 && volume.f_type == TMPFS_MAGIC) return false;
  // fallocate itself, not posix_fallocate: where the volume has no such call, glibc's stand-in
  // writes a byte into every block, which costs what it was to save.
  impl_->reserved = true;
  if (::fallocate(impl_->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(bytes)) == 0) {
    return true;
  }
  // A volume too full for all of it may have set part aside.
  GiveBackRoom(impl_->fd);
  impl_->reserved = false;
#endif
  return false;
}

bool File::SetWriteTime(i64 seconds, u32 nanoseconds) {
  if (!IsOpen()) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = static_cast<time_t>(seconds);
  // The remainder stays in the range futimens accepts; whole seconds in nanoseconds are dropped,
  // not carried into tv_sec.
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
  return ::futimens(impl_->fd, times) == 0;
}

std::string FileErrorText(FileError error) {
  switch (error) {
    case FileError::None: return "The operation completed successfully.";
    case FileError::NotFound: return "The system cannot find the file specified.";
    case FileError::PathNotFound: return "The system cannot find the path specified.";
    case FileError::AccessDenied: return "Access is denied.";
    case FileError::SharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case FileError::DiskFull: return "There is not enough space on the disk.";
    case FileError::Other: break;
  }
  return "The request could not be performed because of an I/O device error.";
}

bool FileExists(const std::string& path) {
  std::string host = HostPath(path);
  struct stat st;
  return !host.empty() && ::stat(host.c_str(), &st) == 0;
}

PathKind KindOfPath(const std::string& path) {
  const std::string host = HostPath(path);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0) return PathKind::Missing;
  if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  return PathKind::Other;  // FIFO, socket, character or block device
}

bool RemoveFile(const std::string& path) {
  std::string host = HostPath(path);
  if (host.empty()) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  {
    // Windows refuses to delete a file that is open without delete sharing, which no caller
    // asks for.
    std::lock_guard<std::mutex> lock(TableLock());
    if (Table().count(FileKey{st.st_dev, st.st_ino})) return false;
  }
  return ::unlink(host.c_str()) == 0;
}

bool MakeDirectory(const std::string& path) {
  std::string host = HostPath(path);
  return !host.empty() && ::mkdir(host.c_str(), 0755) == 0;
}

// Names are appended in the order readdir yields them, unsorted, and entries already in *names
// stay.
bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  const std::string host = HostPath(path);
  if (host.empty()) return false;
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(d);
  return true;
}

}  // namespace platform
