#include "platform/Volumes.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include "platform/Paths.h"

namespace platform {
namespace {

// File systems that cannot hold a file of 4 GiB or more.
bool IsFatFamily(long type) {
  constexpr long kMsdos = 0x4d44;      // vfat, msdos
  constexpr long kExfat = 0x2011BAB0;  // reported without persistent ACLs, as Windows does
  return type == kMsdos || type == kExfat;
}

}  // namespace

bool GetVolumeInfo(const std::string& path, VolumeInfo* info) {
  info->label.clear();
  info->flags = 0;
  std::string host = HostPath(path);
  if (host.empty()) return false;
  // Ask for the deepest folder that exists, so a FAT stick mounted below / is seen as FAT.
  std::string probe = host;
  struct stat st;
  while (::stat(probe.c_str(), &st) != 0) {
    size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) return false;
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  struct statfs fs;
  if (::statfs(probe.c_str(), &fs) != 0) return false;
  info->flags = IsFatFamily(static_cast<long>(fs.f_type)) ? 0 : kFilePersistentAcls;
  return true;
}

}  // namespace platform
