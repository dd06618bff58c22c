// The diagnostic log "C:\burn.log": the record of the last exported call, written in pieces
// exactly as callers pass them (nothing added: no time stamps, no line breaks of our own).
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Bytes.h"
#include "platform/Files.h"

class CErrorLog {
 public:
  CErrorLog();
  virtual ~CErrorLog();
  CErrorLog(const CErrorLog&) = delete;
  CErrorLog& operator=(const CErrorLog&) = delete;

  // logSwitch nonzero: this call writes no log. An empty path keeps the current one.
  void Open(intptr_t logSwitch, const std::string& path);
  // The file later Opens write (closing the one open now): a host program's own choice; the
  // exports keep "C:\burn.log".
  void SetPath(const std::string& path);
  void Append(std::string text);
  template <typename... Args>
  void Printf(const char* format, const Args&... args) {
    if (openFlag_) Write(fmt::sprintf(format, args...));
  }
  void HexDump(const u8* data, int count);
  void LogErrorCode(u32 code);

  bool IsOpen() const { return openFlag_ != 0; }
  const std::string& Path() const { return path_; }

 private:
  void Write(const std::string& text);

  std::unique_ptr<platform::File> file_;
  std::string path_;
  // A burn logs from its reader and its writer thread at once: pieces go in whole, one at a
  // time. Opening the log stays the business of the one exported call.
  std::atomic<int> openFlag_{0};
  std::mutex writeLock_;
};

extern CErrorLog theErrorLog;

// Formats like Printf and appends the result to theErrorLog.
template <typename... Args>
void LogFormat(const char* format, const Args&... args) {
  theErrorLog.Append(fmt::sprintf(format, args...));
}

// The 27 texts printed by LogErrorCode as "(ErrorCode=%d)%s".
inline constexpr int kErrorCodeCount = 27;
extern const char* const ErrorCodeTable[kErrorCodeCount];
