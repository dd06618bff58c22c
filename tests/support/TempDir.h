// The one scratch folder of the tests, the Windows tests and the fuzz targets: a fresh folder,
// removed afterwards, and the drive letters the tests map onto it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace testsupport {

class TempDir {
 public:
  // Below base (on Windows a drive root like "T:\" works too), or below the system's temporary
  // folder when base is empty.
  explicit TempDir(const std::filesystem::path& base = {}, const std::string& prefix = "kvxtest-") {
    std::random_device rd;
    const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
    path_ = (parent / (prefix + std::to_string(rd()) + "-" + std::to_string(rd()))).make_preferred();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A name inside, with the platform's own separator (a backslash on Windows, as the core writes
  // paths there).
  std::string operator/(const std::string& name) const { return (path_ / name).make_preferred().string(); }

 private:
  std::filesystem::path path_;
};

#if !defined(_WIN32)
// Maps a drive letter to a folder for the rest of the process (KVXDISC_DRIVE_<L>). The POSIX
// drive table only: Windows has its own letters.
inline void MapDrive(char letter, const std::string& folder) {
  std::string var = std::string("KVXDISC_DRIVE_") + letter;
  ::setenv(var.c_str(), folder.c_str(), 1);
}

// Whether an outside tool the tests hold our output against is on the PATH.
inline bool Installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
#endif

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
