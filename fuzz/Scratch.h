// The parsers take paths: each fuzz input becomes a file in a scratch folder (memory-backed where
// /dev/shm exists) that drive F: maps to. C: gets the same home, though the log stays closed.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/TempDir.h"

namespace fuzzscratch {

inline std::filesystem::path MemoryBackedBase() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::path();
}

// One folder for the whole run, named after the target.
inline const std::filesystem::path& Folder(const char* name) {
  static const testsupport::TempDir folder(MemoryBackedBase(), std::string("kvx-fuzz-") + name + "-");
  static const bool mapped = [] {
    testsupport::MapDrive('F', folder.str());
    testsupport::MapDrive('C', folder.str());
    return true;
  }();
  (void)mapped;
  return folder.path();
}

}  // namespace fuzzscratch
