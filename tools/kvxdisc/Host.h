// What the program needs from the system it runs on beyond the platform layer: the null device,
// the signals that stop a command, making a file that must not exist yet, the terminal's width,
// the program's own folder, SHA-256 and MD5. One file per system (HostPosix.cpp,
// HostWindows.cpp); the commands hold no system branches of their own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace host {

// Where output goes that nobody is to see ("/dev/null", "NUL").
const char* NullDevice();
// INT, TERM (and HUP where there is one) call handler; a reader of our output that goes away
// does not end the program.
void InstallStopSignals(void (*handler)(int));
// A new file opened for writing; null (errno set) when one of that name exists already.
std::FILE* CreateNewFile(const std::string& path);
// The columns of the terminal behind standard error; 0 when it is none or does not say.
size_t StderrColumns();
bool StderrIsTerminal();
// The folder that holds the running program; "." when the system does not say.
std::string ExecutableFolder();

// Text from an image (a label, a name) as this system shows it: UTF-8 as it is, and on POSIX
// other bytes taken as code page 1252; on Windows the ANSI code page's bytes as they are.
std::string Displayable(const std::string& text);

// SHA-256 and MD5 of a file as lower-case hex, through the system's crypto (libcrypto on POSIX,
// CNG on Windows). false with *error naming the file and the reason, or saying that this build
// has no crypto.
bool HashAvailable();
bool HashFile(const std::string& path, std::string* sha256, std::string* md5, std::string* error);

}  // namespace host
