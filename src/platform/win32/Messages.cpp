#include "platform/Messages.h"

#include "platform/win32/Win32.h"

static_assert(platform::kQuitMessage == WM_QUIT);

namespace platform {
namespace {

// A thread receives posted messages only once it has a message queue. Windows creates it on the
// thread's first message call; asking once makes a post to the thread's own queue (null window)
// work from a worker thread that never touched a window.
void EnsureQueue() {
  thread_local bool ready = false;
  if (ready) return;
  MSG msg;
  ::PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ready = true;
}

MSG ToMsg(const Message& m) {
  MSG msg{};
  msg.hwnd = static_cast<HWND>(m.window);
  msg.message = m.message;
  msg.wParam = static_cast<WPARAM>(m.wParam);
  msg.lParam = static_cast<LPARAM>(m.lParam);
  return msg;
}

}  // namespace

bool PostWindowMessage(WindowHandle window, u32 message, uintptr_t wParam, intptr_t lParam) {
  if (window == nullptr) EnsureQueue();
  return ::PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != 0;
}

bool PeekWindowMessage(Message* out, bool remove) {
  MSG msg;
  if (!::PeekMessageA(&msg, nullptr, 0, 0, remove ? PM_REMOVE : PM_NOREMOVE)) return false;
  *out = Message{msg.hwnd, msg.message, static_cast<uintptr_t>(msg.wParam),
                 static_cast<intptr_t>(msg.lParam)};
  return true;
}

void TranslateWindowMessage(const Message& message) {
  const MSG msg = ToMsg(message);
  ::TranslateMessage(&msg);
}

void DispatchWindowMessage(const Message& message) {
  const MSG msg = ToMsg(message);
  ::DispatchMessageA(&msg);
}

void PostQuit(int exitCode) { ::PostQuitMessage(exitCode); }

}  // namespace platform
