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

namespace platform {

std::string LiteralPath(const std::string& windowsPath) {
  if (windowsPath.rfind("\\\\?\\", 0) == 0) return windowsPath;
  if (windowsPath.size() < 2 || windowsPath[1] != ':') return {};
  // "X:" alone would name the current folder of that drive.
  const std::string absolute = windowsPath.size() == 2 ? windowsPath + "\\" : windowsPath;
  char full[4096];
  const DWORD n = ::GetFullPathNameA(absolute.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return {};
  std::string literal = std::string("\\\\?\\") + full;
  // Names are joined with a backslash of their own.
  while (literal.size() > 4 && literal.back() == '\\') literal.pop_back();
  // The file system itself ignores case: nothing to look up.
  return literal;
}

std::string NameFromUnicode(const std::u32string& name) {
  std::wstring wide;
  for (char32_t c : name) {
    if (c >= 0x10000) {
      // Outside the code page whatever it is.
      wide += L'_';
    } else {
      wide += static_cast<wchar_t>(c);
    }
  }
  if (wide.empty()) return {};
  std::string out(wide.size() * 2, '\0');
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), out.data(),
                                      static_cast<int>(out.size()), "_", &lossy);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string FoldName(const std::string& name) {
  std::string out = name;
  if (!out.empty()) ::CharLowerBuffA(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

}  // namespace platform
