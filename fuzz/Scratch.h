// The parsers take paths: each fuzz input becomes a file in a scratch folder (memory-backed where
// /dev/shm exists) that drive F: maps to. C: gets the same home, though the log stays closed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzscratch {

inline const std::filesystem::path& Folder(const char* name) {
  static const std::filesystem::path folder = [name] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / (std::string("kvx-fuzz-") + name + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    ::setenv("KVXDISC_DRIVE_F", made, 1);
    ::setenv("KVXDISC_DRIVE_C", made, 1);
    return fs::path(made);
  }();
  return folder;
}

}  // namespace fuzzscratch
