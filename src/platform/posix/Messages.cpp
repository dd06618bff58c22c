/*
 * Emulates Windows message queues: each thread has its own queue, and a window is tied to the
 * queue of the thread that created it. Posting to a window finds that queue through the registry
 * and appends to it. The owning thread peeks the message and dispatches it, which looks the window
 * up again and calls its procedure. The registry and each queue have separate locks.
 */
#include "platform/Messages.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "kvxdisc/kvxdisc.h"

namespace platform {
namespace {

struct Queue {
  std::mutex lock;
  std::deque<Message> messages;
};

struct WindowEntry {
  KvxWindowProc proc;
  void* user;
  std::shared_ptr<Queue> queue;  // the creating thread's queue
};

std::shared_ptr<Queue>& ThreadQueue() {
  thread_local std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  return queue;
}

std::mutex& WindowsLock() {
  static std::mutex m;
  return m;
}
std::map<WindowHandle, WindowEntry>& Windows() {
  static std::map<WindowHandle, WindowEntry> w;
  return w;
}

bool Enqueue(Queue& q, const Message& m) {
  std::lock_guard<std::mutex> lock(q.lock);
  // A full queue refuses the new message rather than dropping an old one.
  if (q.messages.size() >= kQueueLimit) return false;
  q.messages.push_back(m);
  return true;
}

}  // namespace

bool PostWindowMessage(WindowHandle window, u32 message, uintptr_t wParam, intptr_t lParam) {
  Message m{window, message, wParam, lParam};
  if (!window) return Enqueue(*ThreadQueue(), m);
  std::shared_ptr<Queue> target;
  {
    std::lock_guard<std::mutex> lock(WindowsLock());
    auto it = Windows().find(window);
    if (it == Windows().end()) return false;
    // The shared pointer keeps the queue alive once the registry lock is released, even if the
    // window is destroyed or its thread ends meanwhile.
    target = it->second.queue;
  }
  return Enqueue(*target, m);
}

bool PeekWindowMessage(Message* out, bool remove) {
  Queue& q = *ThreadQueue();
  std::lock_guard<std::mutex> lock(q.lock);
  if (q.messages.empty()) return false;
  *out = q.messages.front();
  if (remove) q.messages.pop_front();
  return true;
}

void TranslateWindowMessage(const Message&) {}

void DispatchWindowMessage(const Message& message) {
  if (!message.window) return;
  KvxWindowProc proc = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(WindowsLock());
    auto it = Windows().find(message.window);
    // The window may have been destroyed since the message was queued; such a message is dropped.
    if (it == Windows().end()) return;
    proc = it->second.proc;
    user = it->second.user;
  }
  // Called without the lock, so the procedure may itself post messages and create or destroy
  // windows.
  if (proc) proc(message.window, message.message, message.wParam, message.lParam, user);
}

void PostQuit(int exitCode) {
  Enqueue(*ThreadQueue(), Message{nullptr, kQuitMessage, static_cast<uintptr_t>(exitCode), 0});
}

// Without a procedure, dispatching this window's messages does nothing; they are seen only by
// peeking the creating thread's queue.
WindowHandle CreateMessageWindow() { return KvxCreateWindow(nullptr, nullptr); }

void DestroyMessageWindow(WindowHandle window) { KvxDestroyWindow(window); }

}  // namespace platform

using namespace platform;

extern "C" {

KVX_API KvxWindow KvxCreateWindow(KvxWindowProc proc, void* user) {
  // The handle only has to be unique and stable: a heap cell owned by the registry.
  auto* cell = new char;
  std::lock_guard<std::mutex> lock(WindowsLock());
  Windows()[cell] = WindowEntry{proc, user, ThreadQueue()};
  return cell;
}

KVX_API void KvxDestroyWindow(KvxWindow window) {
  std::lock_guard<std::mutex> lock(WindowsLock());
  auto it = Windows().find(window);
  if (it == Windows().end()) return;
  Windows().erase(it);
  delete static_cast<char*>(window);
}

KVX_API int KvxPeekMessage(KvxMessage* out, int remove) {
  Message m;
  // With remove set and out null, the message is taken off and discarded.
  if (!PeekWindowMessage(&m, remove != 0)) return 0;
  if (out) *out = KvxMessage{m.window, m.message, m.wParam, m.lParam};
  return 1;
}

KVX_API void KvxDispatchMessage(const KvxMessage* message) {
  if (!message) return;
  DispatchWindowMessage(Message{message->window, message->message, message->wParam, message->lParam});
}

KVX_API int KvxPostMessage(KvxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostWindowMessage(window, message, wParam, lParam) ? 1 : 0;
}

KVX_API void KvxPostQuitMessage(int exitCode) { PostQuit(exitCode); }

}  // extern "C"
