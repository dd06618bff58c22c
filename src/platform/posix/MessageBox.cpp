/*
 * Passes message text to a registered handler, or prints it to stderr when none is set.
 */
#include "platform/MessageBox.h"

#include <cstdio>
#include <mutex>

#include "kvxdisc/kvxdisc.h"

namespace {

std::mutex gLock;
KvxMessageBoxHandler gHandler = nullptr;
void* gUser = nullptr;

}  // namespace

namespace platform {

void MessageBoxOk(const std::string& text) {
  KvxMessageBoxHandler handler;
  void* user;
  {
    // Copies the pair, then unlocks, so a handler may itself call KvxSetMessageBoxHandler without
    // deadlock.
    std::lock_guard<std::mutex> lock(gLock);
    handler = gHandler;
    user = gUser;
  }
  if (handler) {
    handler(text.c_str(), user);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace platform

extern "C" KVX_API void KvxSetMessageBoxHandler(KvxMessageBoxHandler handler, void* user) {
  std::lock_guard<std::mutex> lock(gLock);
  gHandler = handler;
  gUser = handler ? user : nullptr;
}
