// The parsers take paths: each fuzz input becomes a file in a scratch folder (memory-backed where
// /dev/shm exists) that drive F: maps to. C: gets the same home, though the log stays closed.
// The folder goes when the process ends through exit(), as libFuzzer ends -runs=N and
// -max_total_time; only a crash (which leaves through _Exit) keeps it, beside its reproducer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/TempDir.h"

namespace fuzzscratch {

// KVX_FUZZ_SCRATCH names the place (CI looks there for leftovers); else memory where there is.
inline std::filesystem::path ScratchBase() {
  if (const char* chosen = std::getenv("KVX_FUZZ_SCRATCH")) return chosen;
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::path();
}

// One folder for the whole run, named after the target.
inline const std::filesystem::path& Folder(const char* name) {
  static const testsupport::TempDir folder(ScratchBase(), std::string("kvx-fuzz-") + name + "-");
  static const bool mapped = [] {
    testsupport::MapDrive('F', folder.str());
    testsupport::MapDrive('C', folder.str());
    return true;
  }();
  (void)mapped;
  return folder.path();
}

}  // namespace fuzzscratch
