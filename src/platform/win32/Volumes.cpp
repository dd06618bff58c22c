#include "platform/Volumes.h"

#include "platform/win32/Win32.h"

namespace platform {

bool GetVolumeInfo(const std::string& path, VolumeInfo* info) {
  info->label.clear();
  info->flags = 0;
  // The volume root is the path's first three characters ("D:\"), as the callers build it.
  if (path.size() < 3) return false;
  const std::string root = path.substr(0, 3);
  char label[MAX_PATH + 1] = {};
  DWORD serial = 0;
  DWORD maxComponent = 0;
  DWORD flags = 0;
  char fileSystem[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, &maxComponent, &flags,
                               fileSystem, sizeof fileSystem)) {
    return false;
  }
  info->label = label;
  info->flags = flags;
  return true;
}

}  // namespace platform
