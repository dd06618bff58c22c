#include "platform/MessageBox.h"

#include "platform/win32/Win32.h"

namespace platform {

void MessageBoxOk(const std::string& text) {
  // No owner window: the library has none, and the host's may belong to another thread.
  ::MessageBoxA(nullptr, text.c_str(), "kvxdisc", MB_OK | MB_ICONEXCLAMATION | MB_SETFOREGROUND);
}

}  // namespace platform
