// Windows paths are the host's own: nothing to map.
#include "platform/Paths.h"

#include "platform/win32/Win32.h"

namespace platform {

std::string HostPath(const std::string& windowsPath) { return windowsPath; }

std::string PathFromHost(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

std::string DriveFolder(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return {};
  if ((::GetLogicalDrives() & (DWORD{1} << (letter - 'A'))) == 0) return {};
  return std::string(1, letter) + ":\\";
}

}  // namespace platform
