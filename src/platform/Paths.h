// The core speaks Windows paths. On POSIX a drive table maps each letter to a host folder:
//   Z: -> /, C: -> the per-user state folder ($XDG_STATE_HOME/kvxdisc/c or
//   ~/.local/state/kvxdisc/c), any letter L -> $KVXDISC_DRIVE_L when set.
// Components that do not exist under their exact name are looked up without regard to case.
#pragma once

#include <string>

namespace platform {

// Host path of a Windows path (identity on Windows). An empty string when the letter has no
// mapping or the path is not absolute.
std::string HostPath(const std::string& windowsPath);

// At the exports only: a POSIX host may pass a native path. "/home/a/x.iso" becomes
// "Z:\home\a\x.iso"; a relative path is made absolute first. Windows paths pass unchanged.
std::string PathFromHost(const char* path);

// Host folder of a drive letter ("" when unmapped).
std::string DriveFolder(char letter);

}  // namespace platform
