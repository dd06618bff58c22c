// What a host needs of the system layer around the library's calls: the library's names for the
// host's files, how the system compares names, and the disc notifications the calls post to the
// calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The library speaks Windows paths ("C:\dir\x.iso"); a host names files its own way. "" from
// HostPathOf when the path is on no mapped drive.
std::string LibraryPathOf(const std::string& hostPath);
std::string HostPathOf(const std::string& libraryPath);

// A name folded as the system compares names: two names of one folded form name one file.
std::string FoldedName(const std::string& name);

// One disc notification (NOTIFY_* of kvxdisc.h and its value).
struct DiscNotification {
  uint32_t code = 0;
  uint32_t value = 0;
};
// Takes every disc notification waiting in the calling thread's queue, oldest first; the
// thread's other messages go with them.
std::vector<DiscNotification> TakeDiscNotifications();
