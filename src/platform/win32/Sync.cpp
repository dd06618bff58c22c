#include "platform/Sync.h"

#include <process.h>

#include <utility>

#include "platform/win32/Win32.h"

namespace platform {
namespace {

DWORD Timeout(i64 timeoutMs) {
  if (timeoutMs < 0) return INFINITE;
  // INFINITE is all ones; anything at or above it is as good as forever.
  return timeoutMs >= static_cast<i64>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(timeoutMs);
}

}  // namespace

struct Event::Impl {
  HANDLE handle = nullptr;
};

Event::Event(bool initiallySet) : impl_(std::make_unique<Impl>()) {
  impl_->handle = ::CreateEventA(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr);
}

Event::~Event() {
  if (impl_->handle != nullptr) ::CloseHandle(impl_->handle);
}

void Event::Set() { ::SetEvent(impl_->handle); }
void Event::Reset() { ::ResetEvent(impl_->handle); }

bool Event::Wait(i64 timeoutMs) {
  return ::WaitForSingleObject(impl_->handle, Timeout(timeoutMs)) == WAIT_OBJECT_0;
}

void* Event::Handle() { return impl_->handle; }

void Sleep(u32 milliseconds) { ::Sleep(milliseconds); }

u32 GetTickCount() { return ::GetTickCount(); }

UtcTime GetUtcTime() {
  SYSTEMTIME st;
  ::GetSystemTime(&st);
  return UtcTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

struct Thread::Impl {
  HANDLE handle = nullptr;
  unsigned id = 0;
};

namespace {

unsigned __stdcall ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

Thread::Thread(std::function<void()> body) : impl_(std::make_shared<Impl>()) {
  auto* owned = new std::function<void()>(std::move(body));
  // _beginthreadex rather than CreateThread: the body uses the C runtime.
  const uintptr_t h = ::_beginthreadex(nullptr, 0, &ThreadMain, owned, 0, &impl_->id);
  if (h == 0) {
    // No thread: run nothing and count as ended, as a thread whose body returned at once.
    delete owned;
    return;
  }
  impl_->handle = reinterpret_cast<HANDLE>(h);
}

Thread::~Thread() {
  if (impl_->handle == nullptr) return;
  // A thread that drops its own Thread object cannot wait for itself: it lets go of the handle.
  if (impl_->id != ::GetCurrentThreadId()) ::WaitForSingleObject(impl_->handle, INFINITE);
  ::CloseHandle(impl_->handle);
}

bool Thread::Join(i64 timeoutMs) {
  if (impl_->handle == nullptr) return true;
  return ::WaitForSingleObject(impl_->handle, Timeout(timeoutMs)) == WAIT_OBJECT_0;
}

}  // namespace platform
