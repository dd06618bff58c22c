#include "interface/HostEntry.h"

#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Paths.h"

std::string LibraryPathOf(const std::string& hostPath) {
  return platform::PathFromHost(hostPath.c_str());
}

std::string HostPathOf(const std::string& libraryPath) { return platform::HostPath(libraryPath); }

std::string FoldedName(const std::string& name) { return platform::FoldName(name); }

std::vector<DiscNotification> TakeDiscNotifications() {
  std::vector<DiscNotification> out;
  // The platform layer's queue is the thread's own: PeekMessageA on Windows.
  platform::Message m;
  while (platform::PeekWindowMessage(&m, true)) {
    if (m.message == WM_DISC_NOTIFY)
      out.push_back({static_cast<uint32_t>(m.wParam), static_cast<uint32_t>(m.lParam)});
  }
  return out;
}
