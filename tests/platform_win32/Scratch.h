// A scratch folder for the Windows tests, named as the core names paths (backslashes, a drive
// letter), removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace win32test {

class Scratch {
 public:
  // Below root ("T:\"), or below the system's temporary folder when root is empty.
  explicit Scratch(const std::string& root = {}) {
    std::random_device rd;
    const std::string name = "kvxwin-" + std::to_string(rd()) + "-" + std::to_string(rd());
    std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path()
                                              : std::filesystem::path(root);
    path_ = (base / name).make_preferred();
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string operator/(const std::string& name) const { return path_.string() + "\\" + name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace win32test
