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

std::string JoinHost(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entry of dir whose name equals want (core text) without regard to case, else "".
std::string FindFolded(const std::string& dir, const std::string& want) {
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return {};
  const std::u32string folded = posix::FoldedName(want);
  std::string found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (posix::FoldedName(name) == folded) {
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

std::string HostPath(const std::string& windowsPath) {
  if (windowsPath.size() < 2 || windowsPath[1] != ':' ||
      !std::isalpha(static_cast<unsigned char>(windowsPath[0])))
    return {};
  if (windowsPath.size() > 2 && windowsPath[2] != '\\' && windowsPath[2] != '/') return {};
  std::string root = DriveFolder(windowsPath[0]);
  if (root.empty()) return {};

  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 2; i <= windowsPath.size(); ++i) {
    char c = i < windowsPath.size() ? windowsPath[i] : '\\';
    if (c == '\\' || c == '/') {
      if (cur == "..") {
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
  bool existing = true;  // the prefix built so far exists on disk
  for (const std::string& part : parts) {
    std::string exact = JoinHost(host, posix::HostTextFromCore(part));
    if (existing && !Exists(exact)) {
      std::string match = FindFolded(host, part);
      if (!match.empty()) {
        host = JoinHost(host, match);
        continue;
      }
      existing = false;
    }
    host = exact;
  }
  return host;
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
  // file system unchanged.
  std::string out = "Z:";
  for (char c : p) out += (c == '/') ? '\\' : c;
  return out;
}

}  // namespace platform
