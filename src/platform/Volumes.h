// Label and file-system flags of the volume that holds a path.
#pragma once

#include <string>

#include "platform/Bytes.h"

namespace platform {

// The volume holds files of 4 GiB and more (Windows reports NTFS's persistent ACLs this way, and
// the image writers take it as "large files allowed").
inline constexpr u32 kFilePersistentAcls = 0x00000008;  // FILE_PERSISTENT_ACLS

struct VolumeInfo {
  std::string label;
  u32 flags = 0;
};

// Windows asks for the path's first three characters as the root; POSIX asks for the deepest
// existing folder of the host path. false (and flags 0) when the path cannot be queried.
bool GetVolumeInfo(const std::string& path, VolumeInfo* info);

}  // namespace platform
