// Notifications posted to the host: message WM_DISC_NOTIFY, the code in the first parameter, the
// value (an unsigned 32-bit number) in the second. Posting never waits; a lost post goes unnoticed.
#pragma once

#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

inline void PostDiscNotify(platform::WindowHandle window, u32 code, u32 value) {
  platform::PostWindowMessage(window, WM_DISC_NOTIFY, code, static_cast<intptr_t>(value));
}
