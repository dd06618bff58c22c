// The core speaks Windows paths. On POSIX a drive table maps each letter to a host folder:
//   Z: -> /, C: -> the per-user state folder ($XDG_STATE_HOME/kvxdisc/c or
//   ~/.local/state/kvxdisc/c), any letter L -> $KVXDISC_DRIVE_L when set.
// Components that do not exist under their exact name are looked up without regard to case.
// A path in the literal form "\\?\X:\..." (as Windows knows it) is taken as spelled: no
// lookup, no "." or ".." steps, no length limit of the old API on Windows.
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

// The literal form of an absolute path, every component that exists spelled as it is on disk
// (found without regard to case, once, here), so that names joined to it later need no lookup.
// It never ends in a backslash. "" when the path has no host form.
std::string LiteralPath(const std::string& windowsPath);

// A name given in Unicode as the core's 8-bit text: UTF-8 on POSIX (the name reaches the file
// system unchanged), the ANSI code page on Windows, characters it lacks becoming "_".
std::string NameFromUnicode(const std::u32string& name);

// The form under which the host's file names compare without regard to case: two names with
// the same folded form name one file on Windows, and one file for the lookups of HostPath.
std::string FoldName(const std::string& name);

}  // namespace platform
