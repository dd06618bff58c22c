#include "interface/HostEntry.h"

#include "platform/Paths.h"

std::string LibraryPathOf(const std::string& hostPath) {
  return platform::PathFromHost(hostPath.c_str());
}

std::string HostPathOf(const std::string& libraryPath) { return platform::HostPath(libraryPath); }
