#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Host.h"

namespace host {

const char* NullDevice() { return "NUL"; }

void InstallStopSignals(void (*handler)(int)) {
  // The C runtime calls the handler on a thread of its own when the console sees Ctrl-C.
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

std::FILE* CreateNewFile(const std::string& path) {
  // "x" is not known to every C runtime: the exclusive create is the system's own.
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ::GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return nullptr;
  }
  ::CloseHandle(handle);
  return std::fopen(path.c_str(), "wb");
}

// A handle opened without sharing: nobody else opens the file while it is held, and the system
// closes it when the process ends. Made and locked in one step, it needs no name of its own first.
std::intptr_t OwnFile(const std::string&, const std::string& path) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return reinterpret_cast<std::intptr_t>(handle);
}

void ReleaseFile(std::intptr_t handle) {
  if (handle >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool FileIsUnowned(const std::string& path) {
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

size_t StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool StderrIsTerminal() { return ::_isatty(_fileno(stderr)) != 0; }

std::string ExecutableFolder() {
  char path[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".";
  return std::filesystem::path(std::string(path, n)).parent_path().string();
}

void SetEnvironment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

bool PassThroughTakesDevicePaths() { return false; }

std::vector<OpticalDrive> SystemOpticalDrives(char /*probeLetter*/) {
  // Windows names its optical drives by letter.
  std::vector<OpticalDrive> out;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const char root[] = {letter, ':', '\\', '\0'};
    if (::GetDriveTypeA(root) != DRIVE_CDROM) continue;
    out.push_back({std::string("--drive ") + letter, std::string(1, letter) + ":", letter, ""});
  }
  return out;
}

std::string Displayable(const std::string& text) { return text; }

bool HashAvailable() { return true; }

namespace {

// One CNG hash object of the algorithm, fed from one read loop with the other.
struct CngHash {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;
  bool Open(LPCWSTR id) {
    DWORD got = 0;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, id, nullptr, 0)) &&
           BCRYPT_SUCCESS(::BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH,
                                              reinterpret_cast<PUCHAR>(&length), sizeof length,
                                              &got, 0)) &&
           BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  }
  bool Add(const unsigned char* data, size_t n) {
    return BCRYPT_SUCCESS(
        ::BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0));
  }
  bool Finish(std::string* out) {
    std::vector<unsigned char> digest(length);
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), length, 0))) return false;
    static const char kDigits[] = "0123456789abcdef";
    out->clear();
    for (unsigned char b : digest) {
      *out += kDigits[b >> 4];
      *out += kDigits[b & 15];
    }
    return true;
  }
  ~CngHash() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

}  // namespace

bool HashFile(const std::string& path, std::string* sha256, std::string* md5, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  CngHash sha, md;
  bool ok = sha.Open(BCRYPT_SHA256_ALGORITHM) && md.Open(BCRYPT_MD5_ALGORITHM);
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    ok = sha.Add(buffer.data(), n) && md.Add(buffer.data(), n);
  }
  if (std::ferror(file)) {
    *error = path + ": " + std::strerror(errno);
    ok = false;
  }
  std::fclose(file);
  if (ok) ok = sha.Finish(sha256) && md.Finish(md5);
  if (!ok && error->empty()) *error = path + ": the hash could not be computed (CNG)";
  return ok;
}

}  // namespace host
#endif
