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

namespace {

constexpr char kMessageWindowClass[] = "KvxdiscMessageWindow";

// The module this code lives in (kvxdisc.dll, or the program it is linked into): the window
// class belongs to it.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ThisModule), &module);
  return module;
}

bool RegisterMessageWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &::DefWindowProcA;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kMessageWindowClass;
    return ::RegisterClassExA(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

WindowHandle CreateMessageWindow() {
  if (!RegisterMessageWindowClass()) return nullptr;
  // A message-only window: never shown, never enumerated, only a target for posts.
  return ::CreateWindowExA(0, kMessageWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           ThisModule(), nullptr);
}

void DestroyMessageWindow(WindowHandle window) {
  if (window != nullptr) ::DestroyWindow(static_cast<HWND>(window));
}

}  // namespace platform
