#include "platform/Paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/Text1252.h"

namespace platform {
namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
    }
    if (i < path.size()) cur += path[i];
  }
}

std::string StateFolder() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/state";
  } else {
    base = "/tmp";
  }
  std::string folder = base + "/kvxdisc/c";
  if (!IsDir(folder)) MakeDirs(folder);
  return folder;
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && b < 0xC2) || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A component of the core's text as the host names it: valid UTF-8 as it is, anything else
// read as 1252.
std::string HostName(const std::string& part) {
  return IsUtf8(part) ? part : posix::Utf8FromCp1252(part);
}

using posix::AppendUtf8;

// Simple lower case of the scripts whose capitals fold one to one: Latin, Greek, Cyrillic.
char32_t LowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entry of dir whose name equals want (the core's text) without regard to case, else "".
std::string FindFolded(const std::string& dir, const std::string& want1252) {
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return {};
  const std::string folded = FoldName(want1252);
  std::string found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (FoldName(name) == folded) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string DriveFolder(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (up < 'A' || up > 'Z') return {};
  std::string var = std::string("KVXDISC_DRIVE_") + up;
  if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  if (up == 'Z') return "/";
  if (up == 'C') return StateFolder();
  return {};
}

namespace {

constexpr const char kLiteralPrefix[] = "\\\\?\\";

bool IsLiteral(const std::string& path) { return path.rfind(kLiteralPrefix, 0) == 0; }

// The host path of an absolute Windows path; *spelled* (if given) receives the Windows path with
// each existing component as it is spelled on disk.
std::string Resolve(const std::string& windowsPath, std::string* spelled) {
  const bool literal = IsLiteral(windowsPath);
  const std::string path = literal ? windowsPath.substr(sizeof kLiteralPrefix - 1) : windowsPath;
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
    return {};
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return {};
  std::string root = DriveFolder(path[0]);
  if (root.empty()) return {};

  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 2; i <= path.size(); ++i) {
    char c = i < path.size() ? path[i] : '\\';
    if (c == '\\' || (!literal && c == '/')) {
      if (literal) {
        if (!cur.empty()) parts.push_back(cur);
      } else if (cur == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!cur.empty() && cur != ".") {
        parts.push_back(cur);
      }
      cur.clear();
    } else {
      cur += c;
    }
  }

  std::string host = root;
  if (spelled != nullptr) *spelled = path.substr(0, 2);
  bool existing = !literal;  // the prefix built so far exists on disk (and is to be looked up)
  for (const std::string& part : parts) {
    std::string exact = JoinHost(host, HostName(part));
    std::string name = part;
    if (existing && !Exists(exact)) {
      std::string match = FindFolded(host, part);
      if (!match.empty()) {
        exact = JoinHost(host, match);
        name = match;
      } else {
        existing = false;
      }
    } else if (existing) {
      name = HostName(part);
    }
    host = exact;
    if (spelled != nullptr) *spelled += "\\" + name;
  }
  return host;
}

}  // namespace

std::string HostPath(const std::string& windowsPath) { return Resolve(windowsPath, nullptr); }

std::string LiteralPath(const std::string& windowsPath) {
  if (IsLiteral(windowsPath)) return windowsPath;
  std::string spelled;
  if (Resolve(windowsPath, &spelled).empty()) return {};
  return kLiteralPrefix + spelled;
}

std::string NameFromUnicode(const std::u32string& name) {
  std::string out;
  for (char32_t c : name) AppendUtf8(out, c);
  return out;
}

std::string FoldName(const std::string& name) {
  // Text that is not UTF-8 is 1252: folded there, then spelled in UTF-8 so that both forms of
  // one name meet.
  const std::string text = IsUtf8(name) ? name : posix::Utf8FromCp1252(name);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    AppendUtf8(out, LowerCodePoint(c));
    i += n;
  }
  return out;
}

std::string PathFromHost(const char* path) {
  if (!path) return {};
  std::string p = path;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return p;
  if (p.empty()) return p;
  if (p[0] != '/') {
    std::vector<char> buf(4096);
    if (!::getcwd(buf.data(), buf.size())) return p;
    std::string cwd = buf.data();
    p = cwd == "/" ? "/" + p : cwd + "/" + p;
  }
  // The host's bytes pass as they are: a UTF-8 name stays UTF-8 in the core and reaches the
  // file system unchanged (HostName), whatever its characters.
  std::string out = "Z:";
  for (char c : p) out += (c == '/') ? '\\' : c;
  return out;
}

}  // namespace platform
