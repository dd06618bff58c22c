/*
 * Builds waitable events, sleeping, clocks and joinable threads on the C++ standard library and
 * POSIX time calls. Events and threads share one pattern: a flag guarded by a mutex, with a
 * condition variable that wakes waiters once the flag turns true. A negative timeout waits without
 * limit, and zero just polls the flag.
 */
#include "platform/Sync.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kvxdisc/kvxdisc.h"

namespace platform {

struct Event::Impl {
  // What an ASPI module receives: the KvxEvent must come first so the module can call set()
  // with the handle it was given.
  struct Abi {
    KvxEvent event;
    // Lets the static thunk get from the bare KvxEvent pointer back to the Impl; it points at the
    // heap object, so it must be filled in before Handle() is given out.
    Impl* owner;
  } abi;
  std::mutex lock;
  std::condition_variable cv;
  bool set = false;

  static void SetThunk(KvxEvent* self) { reinterpret_cast<Abi*>(self)->owner->DoSet(); }
  void DoSet() {
    std::lock_guard<std::mutex> g(lock);
    set = true;
    cv.notify_all();
  }
};

Event::Event(bool initiallySet) : impl_(std::make_unique<Impl>()) {
  impl_->abi.event.set = &Impl::SetThunk;
  impl_->abi.owner = impl_.get();
  impl_->set = initiallySet;
}
Event::~Event() = default;

void Event::Set() { impl_->DoSet(); }

void Event::Reset() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->set = false;
}

// Leaves the flag set, so later waits succeed at once until Reset(); the predicate also absorbs
// spurious wake-ups.
bool Event::Wait(i64 timeoutMs) {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (timeoutMs < 0) {
    impl_->cv.wait(g, [&] { return impl_->set; });
    return true;
  }
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return impl_->set; });
}

void* Event::Handle() { return &impl_->abi.event; }

void Sleep(u32 milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

u32 GetTickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; compare ticks by
  // unsigned subtraction.
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u);
}

UtcTime GetUtcTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::gmtime_r(&ts.tv_sec, &tm);
  return UtcTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

struct Thread::Impl {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

Thread::Thread(std::function<void()> body) : impl_(std::make_shared<Impl>()) {
  // The thread's own reference keeps the mutex and flag alive even when the Thread object goes
  // first.
  std::shared_ptr<Impl> state = impl_;
  impl_->thread = std::thread([state, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> g(state->lock);
    state->done = true;
    state->cv.notify_all();
  });
}

Thread::~Thread() {
  if (impl_->thread.joinable()) {
    // A thread cannot join itself, so when the body destroys its own Thread the handle is detached
    // instead.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

// Waits on the flag because std::thread::join has no timeout; the real join is left to the
// destructor, so this can be called repeatedly.
bool Thread::Join(i64 timeoutMs) {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (timeoutMs < 0) {
    impl_->cv.wait(g, [&] { return impl_->done; });
    return true;
  }
  return impl_->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return impl_->done; });
}

}  // namespace platform
