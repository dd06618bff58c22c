// PostMessage-style notifications and the burn wait's message pump.
//
// POSIX keeps one queue per thread, bounded at 10,000 messages as Windows queues are (a post to a
// full queue is lost). A window is a callback registered by a thread; posting to it queues on
// that thread. A null window queues on the posting thread itself.
#pragma once

#include <cstdint>

#include "platform/Bytes.h"

namespace platform {

using WindowHandle = void*;

inline constexpr u32 kQuitMessage = 0x0012;  // WM_QUIT
inline constexpr size_t kQueueLimit = 10000;

struct Message {
  WindowHandle window = nullptr;
  u32 message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// false when the message was lost.
bool PostWindowMessage(WindowHandle window, u32 message, uintptr_t wParam, intptr_t lParam);
// Oldest message of the calling thread's queue; removes it when remove is true.
bool PeekWindowMessage(Message* out, bool remove);
void TranslateWindowMessage(const Message& message);
void DispatchWindowMessage(const Message& message);
void PostQuit(int exitCode);

// A window of the calling thread that only collects what is posted to it (nothing is called on
// dispatch). A host that reads its own queue with PeekWindowMessage hands it to work running on
// another thread, so that the notifications queue here.
WindowHandle CreateMessageWindow();
void DestroyMessageWindow(WindowHandle window);

}  // namespace platform
