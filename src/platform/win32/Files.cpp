#include "platform/Files.h"

#include <utility>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

DWORD DesiredAccess(Access access) {
  switch (access) {
    case Access::Read: return GENERIC_READ;
    case Access::Write: return GENERIC_WRITE;
    case Access::ReadWrite: return GENERIC_READ | GENERIC_WRITE;
  }
  return GENERIC_READ;
}

DWORD ShareMode(Share share) {
  switch (share) {
    case Share::None: return 0;
    case Share::Read: return FILE_SHARE_READ;
    case Share::ReadWrite: return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  return 0;
}

DWORD CreationDisposition(Disposition disposition) {
  switch (disposition) {
    case Disposition::CreateAlways: return CREATE_ALWAYS;
    case Disposition::OpenExisting: return OPEN_EXISTING;
    case Disposition::OpenAlways: return OPEN_ALWAYS;
  }
  return OPEN_EXISTING;
}

FileError FromWin32(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return FileError::None;
    case ERROR_FILE_NOT_FOUND: return FileError::NotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME: return FileError::PathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FileError::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return FileError::SharingViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FileError::DiskFull;
    default: return FileError::Other;
  }
}

DWORD ToWin32(FileError error) {
  switch (error) {
    case FileError::None: return ERROR_SUCCESS;
    case FileError::NotFound: return ERROR_FILE_NOT_FOUND;
    case FileError::PathNotFound: return ERROR_PATH_NOT_FOUND;
    case FileError::AccessDenied: return ERROR_ACCESS_DENIED;
    case FileError::SharingViolation: return ERROR_SHARING_VIOLATION;
    case FileError::DiskFull: return ERROR_DISK_FULL;
    case FileError::Other: break;
  }
  return ERROR_IO_DEVICE;
}

// What a system without message tables (or a stripped one) would otherwise leave empty.
const char* FallbackText(FileError error) {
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

}  // namespace

struct File::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

File::File() = default;
File::~File() { Close(); }
File::File(File&& other) noexcept : impl_(std::move(other.impl_)), lastError_(other.lastError_) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
    lastError_ = other.lastError_;
  }
  return *this;
}

bool File::Open(const std::string& path, Access access, Share share, Disposition disposition) {
  Close();
  HANDLE h = ::CreateFileA(path.c_str(), DesiredAccess(access), ShareMode(share), nullptr,
                           CreationDisposition(disposition), FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    lastError_ = FromWin32(::GetLastError());
    return false;
  }
  impl_ = std::make_unique<Impl>();
  impl_->handle = h;
  lastError_ = FileError::None;
  return true;
}

bool File::IsOpen() const { return impl_ && impl_->handle != INVALID_HANDLE_VALUE; }

void File::Close() {
  if (!impl_) return;
  if (impl_->handle != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->handle);
  impl_.reset();
}

bool File::Read(void* buffer, u32 length, u32* done) {
  if (done) *done = 0;
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  u32 total = 0;
  auto* p = static_cast<u8*>(buffer);
  // A pipe or device may return less than asked; only a zero read is the end.
  while (total < length) {
    DWORD got = 0;
    if (!::ReadFile(impl_->handle, p + total, length - total, &got, nullptr)) {
      lastError_ = FromWin32(::GetLastError());
      if (done) *done = total;
      return false;
    }
    if (got == 0) break;
    total += got;
  }
  if (done) *done = total;
  return true;
}

bool File::Write(const void* data, u32 length) {
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  u32 total = 0;
  auto* p = static_cast<const u8*>(data);
  while (total < length) {
    DWORD put = 0;
    if (!::WriteFile(impl_->handle, p + total, length - total, &put, nullptr)) {
      lastError_ = FromWin32(::GetLastError());
      return false;
    }
    if (put == 0) {
      lastError_ = FileError::DiskFull;
      return false;
    }
    total += put;
  }
  return true;
}

bool File::Size(u64* size) const {
  if (!IsOpen()) return false;
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(impl_->handle, &li)) return false;
  *size = static_cast<u64>(li.QuadPart);
  return true;
}

bool File::Seek(i64 distance, SeekFrom from, u64* position) {
  if (!IsOpen()) {
    lastError_ = FileError::Other;
    return false;
  }
  const DWORD method = from == SeekFrom::Begin     ? FILE_BEGIN
                       : from == SeekFrom::Current ? FILE_CURRENT
                                                   : FILE_END;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(impl_->handle, move, &now, method)) {
    lastError_ = FromWin32(::GetLastError());
    return false;
  }
  if (position) *position = static_cast<u64>(now.QuadPart);
  return true;
}

bool File::Tell(u64* position) const {
  if (!IsOpen()) return false;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(impl_->handle, zero, &now, FILE_CURRENT)) return false;
  *position = static_cast<u64>(now.QuadPart);
  return true;
}

// Not here: an allocation set past the end would have to be given back by hand at Close. Writes
// allocate as they go.
bool File::Reserve(u64, u64) { return false; }

bool File::SetWriteTime(i64 seconds, u32 nanoseconds) {
  if (!IsOpen()) return false;
  // FILETIME counts 100 ns steps from 1601-01-01.
  constexpr i64 kEpochDifference = 11644473600LL;
  const u64 ticks = static_cast<u64>(seconds + kEpochDifference) * 10000000ull + nanoseconds / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ::SetFileTime(impl_->handle, nullptr, nullptr, &ft) != 0;
}

std::string FileErrorText(FileError error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ToWin32(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out.assign(text, n);
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in CR LF; the callers put the text in a sentence of their own.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out.empty() ? std::string(FallbackText(error)) : out;
}

bool FileExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

PathKind KindOfPath(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::Other;
  // Pipes, consoles and volumes answer to a path as well; only a disk file has a file type of
  // FILE_TYPE_DISK and no device path. Opening with no access right neither waits nor reads.
  if (path.rfind(R"(\\.\)", 0) == 0) return PathKind::Other;  // \\.\X:, \\.\pipe\...
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathKind::RegularFile;  // there, but held open: a file
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type == FILE_TYPE_DISK ? PathKind::RegularFile : PathKind::Other;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

bool MakeDirectory(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  WIN32_FIND_DATAA data;
  const std::string pattern = path + (!path.empty() && path.back() == '\\' ? "*" : "\\*");
  HANDLE find = ::FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names->push_back(name);
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  return true;
}

}  // namespace platform
