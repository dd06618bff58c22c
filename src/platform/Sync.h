// Events, sleeps, clocks and threads with Windows semantics.
#pragma once

#include <functional>
#include <memory>

#include "platform/Bytes.h"

namespace platform {

// Manual-reset event. Handle() is what goes into an ASPI request's event field: a Windows HANDLE,
// or on POSIX a pointer to a KvxEvent (kvxdisc.h) that the module signals.
class Event {
 public:
  explicit Event(bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // true when set within the time; timeoutMs < 0 waits forever.
  bool Wait(i64 timeoutMs);
  void* Handle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void Sleep(u32 milliseconds);
u32 GetTickCount();

struct UtcTime {
  int year, month, day, hour, minute, second, milliseconds;
};
UtcTime GetUtcTime();

// A worker thread that can be waited for with a time limit. The handle stays valid until the
// Thread object goes, even after the thread has ended.
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();  // joins
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // true when the thread has ended (within timeoutMs; < 0 waits forever).
  bool Join(i64 timeoutMs);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
