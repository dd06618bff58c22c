#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "Host.h"
#include "platform/posix/Text1252.h"

#if defined(KVXDISC_HAVE_CRYPTO)
#include <openssl/evp.h>
#endif

extern char** environ;

namespace host {
namespace {

bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= text.size() + (extra == 0 ? 1 : 0) && extra != 0) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string Displayable(const std::string& text) {
  return ValidUtf8(text) ? text : platform::posix::Utf8FromCp1252(text);
}

const char* NullDevice() { return "/dev/null"; }

void InstallStopSignals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
  // `kvxdisc read --json | head -1`: the lines are lost, the job finishes.
  std::signal(SIGPIPE, SIG_IGN);
}

std::FILE* CreateNewFile(const std::string& path) { return std::fopen(path.c_str(), "wbx"); }

// flock, not fcntl's locks: those go with the first close of any descriptor of the file in the
// process, which a later check of the same file by this process would do.
std::intptr_t OwnFile(const std::string& makingPath, const std::string& path) {
  const int fd = ::open(makingPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(makingPath.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(makingPath.c_str());
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  (void)!::write(fd, pid.data(), pid.size());
  return fd;
}

void ReleaseFile(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

bool FileIsUnowned(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

size_t StderrColumns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  return 0;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::string ExecutableFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool PassThroughTakesDevicePaths() { return true; }

std::vector<OpticalDrive> SystemOpticalDrives(char probeLetter) {
  std::vector<OpticalDrive> out;
  // Letters the user configured, in order; a node they name is not listed again on its own.
  std::map<std::string, char> configured;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string prefix = "KVXDISC_DEVICE_";
    if (entry.compare(0, prefix.size(), prefix) != 0 || entry.size() < prefix.size() + 3) continue;
    const char letter = entry[prefix.size()];
    if (entry[prefix.size() + 1] != '=' || letter < 'A' || letter > 'Z') continue;
    configured[entry.substr(prefix.size() + 2)] = letter;
  }
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 2 && name.compare(0, 2, "sr") == 0 &&
        std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      nodes.push_back(e.path().string());
    }
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& [device, letter] : configured) {
    out.push_back(
        {std::string("--drive ") + letter, std::string(1, letter) + ": " + device, letter, ""});
  }
  for (const std::string& node : nodes) {
    if (configured.count(node) != 0) continue;
    out.push_back({"--drive " + node, node, probeLetter, node});
  }
  return out;
}

bool HashAvailable() {
#if defined(KVXDISC_HAVE_CRYPTO)
  return true;
#else
  return false;
#endif
}

bool HashFile(const std::string& path, std::string* sha256, std::string* md5, std::string* error) {
#if defined(KVXDISC_HAVE_CRYPTO)
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = sha != nullptr && md != nullptr && EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    ok =
        EVP_DigestUpdate(sha, buffer.data(), n) == 1 && EVP_DigestUpdate(md, buffer.data(), n) == 1;
  }
  if (std::ferror(file)) {
    *error = path + ": " + std::strerror(errno);
    ok = false;
  }
  std::fclose(file);
  auto finish = [](EVP_MD_CTX* ctx, std::string* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
    static const char kDigits[] = "0123456789abcdef";
    out->clear();
    for (unsigned int i = 0; i < length; ++i) {
      *out += kDigits[digest[i] >> 4];
      *out += kDigits[digest[i] & 15];
    }
    return true;
  };
  if (ok) ok = finish(sha, sha256) && finish(md, md5);
  if (!ok && error->empty()) *error = path + ": the hash could not be computed";
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md);
  return ok;
#else
  (void)path;
  (void)sha256;
  (void)md5;
  *error = "this kvxdisc was built without a crypto library (OpenSSL's libcrypto): no --hash";
  return false;
#endif
}

}  // namespace host
#endif
