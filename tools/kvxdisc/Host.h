// What the program needs from the system it runs on beyond the platform layer: the null device,
// the signals that stop a command, making a file that must not exist yet, the terminal's width,
// the program's own folder, SHA-256 and MD5. One file per system (HostPosix.cpp,
// HostWindows.cpp); the commands hold no system branches of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Where output goes that nobody is to see ("/dev/null", "NUL").
const char* NullDevice();
// INT, TERM (and HUP where there is one) call handler; a reader of our output that goes away
// does not end the program.
void InstallStopSignals(void (*handler)(int));
// A new file opened for writing; null (errno set) when one of that name exists already.
std::FILE* CreateNewFile(const std::string& path);
// A file locked for as long as this process holds it: the system lets go when the process ends,
// however it ends, so a lock that can be taken tells its owner is gone. OwnFile makes (or opens)
// the file at `path` locked; where a name could be seen before the lock is on, it is made under
// `makingPath` and given its name once locked. A handle for ReleaseFile, or -1.
std::intptr_t OwnFile(const std::string& makingPath, const std::string& path);
void ReleaseFile(std::intptr_t handle);
// The file at path is there and nobody holds it; false too when the system cannot tell.
bool FileIsUnowned(const std::string& path);
// The columns of the terminal behind standard error; 0 when it is none or does not say.
size_t StderrColumns();
bool StderrIsTerminal();
// The folder that holds the running program; "." when the system does not say.
std::string ExecutableFolder();
// Sets a variable of this process's environment (the drive and device tables are read there).
void SetEnvironment(const std::string& name, const std::string& value);
// Whether the pass-through reaches a drive named by a device path (/dev/sr0) or by a `sim:`
// device: POSIX's does; Windows' reaches real drives only, by letter.
bool PassThroughTakesDevicePaths();
// The optical drives the system names itself, in order, each as the letter it is asked through
// (a device path is given a letter of the KVXDISC_DEVICE_ table while it is asked) and what
// to show: Windows' CD-ROM drive letters; on POSIX the letters the user configured, then the
// /dev/sr* nodes not among them. probeLetter: the letter a node is put behind.
struct OpticalDrive {
  std::string use;     // "--drive D", "--drive /dev/sr1"
  std::string device;  // "D:", "/dev/sr0", "E: /dev/sr1"
  char letter = 0;
  std::string node;  // a device path to put behind the letter first; empty: none
};
std::vector<OpticalDrive> SystemOpticalDrives(char probeLetter);

// Text from an image (a label, a name) as this system shows it: UTF-8 as it is, and on POSIX
// other bytes taken as code page 1252; on Windows the ANSI code page's bytes as they are.
std::string Displayable(const std::string& text);

// SHA-256 and MD5 of a file as lower-case hex, through the system's crypto (libcrypto on POSIX,
// CNG on Windows). false with *error naming the file and the reason, or saying that this build
// has no crypto.
bool HashAvailable();
bool HashFile(const std::string& path, std::string* sha256, std::string* md5, std::string* error);

}  // namespace host
