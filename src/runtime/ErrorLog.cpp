#include "runtime/ErrorLog.h"

#include "platform/MessageBox.h"

const char* const ErrorCodeTable[kErrorCodeCount] = {
    "NO SENSE",
    "RECOVERED ERROR",
    "NOT READY",
    "MEDIUM ERROR",
    "HARDWARE ERROR",
    "ILLEGAL REQUEST",
    "UNIT ATTENTION",
    "BLANK CHECK",
    "VENDOR SPECIFIC",
    "ABORTED COMMAND",
    "VOLUME OVERFLOW",
    "MISCOMPARE",
    "Unknown exception!",
    "Load wmaspi32.dll fault!",
    "No find adapters in computer!",
    "Unable Open Image File!",
    "This file isn't nrg image file!",
    "This is a damage nrg image file!",
    "ISO: the CD isn't single track!",
    "The CD-ROM isn't ready!",
    "No NTFS support,Create unrip file fault!",
    "CUE: the CD isn't single track!",
    "Open Image file fault!",
    "The damage image file find!",
    "The cd-rom not ready!",
    "Can't create file!",
    "Can't read  file!",
};

CErrorLog theErrorLog;

CErrorLog::CErrorLog() : path_("C:\\burn.log") {}

CErrorLog::~CErrorLog() {
  if (file_) file_->Close();
}

void CErrorLog::Open(intptr_t logSwitch, const std::string& path) {
  if (file_) {
    file_->Close();
    file_.reset();
  }
  if (logSwitch != 0) {
    openFlag_ = 0;
    return;
  }
  if (!path.empty()) path_ = path;
  file_ = std::make_unique<platform::File>();
  if (!file_->Open(path_, platform::Access::Write, platform::Share::None,
                   platform::Disposition::CreateAlways)) {
    file_.reset();
    platform::MessageBoxOk("Open error log engine fault");
    openFlag_ = 0;
    return;
  }
  openFlag_ = 1;
}

void CErrorLog::SetPath(const std::string& path) {
  if (file_) {
    file_->Close();
    file_.reset();
  }
  openFlag_ = 0;
  path_ = path;
}

void CErrorLog::Append(std::string text) {
  if (openFlag_) Write(text);
}

void CErrorLog::HexDump(const u8* data, int count) {
  if (!openFlag_ || count <= 0) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string piece;
  piece.reserve(static_cast<size_t>(count) * 5);
  for (int i = 0; i < count; ++i) {
    piece += "0x";
    piece += kDigits[data[i] >> 4];
    piece += kDigits[data[i] & 0x0F];
    piece += ',';
  }
  Write(piece);
}

void CErrorLog::LogErrorCode(u32 code) {
  if (!openFlag_ || code >= static_cast<u32>(kErrorCodeCount)) return;
  Write(fmt::sprintf("(ErrorCode=%d)%s", code, ErrorCodeTable[code]));
}

void CErrorLog::Write(const std::string& text) {
  std::lock_guard<std::mutex> hold(writeLock_);
  if (!file_ || text.empty()) return;
  // The log is diagnostic: a write that fails (a full disk) must not disturb the operation that
  // logged. The file is given up, so the rest of this call simply writes no more lines.
  if (!file_->Write(text.data(), static_cast<u32>(text.size()))) {
    file_->Close();
    file_.reset();
    openFlag_ = 0;
  }
}
