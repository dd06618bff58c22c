// The parsers take paths: each fuzz input becomes a file in a scratch folder (memory-backed where
// /dev/shm exists) that drive F: maps to. C: gets the same home, though the log stays closed.
// The folder is made on the first call, with the name given then.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzscratch {

inline const std::filesystem::path& Folder(const char* name) {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const auto* folder = new std::filesystem::path([name] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const char* chosen = std::getenv("KVX_FUZZ_SCRATCH");  // where CI looks for leftovers
    const fs::path base = chosen != nullptr              ? fs::path(chosen)
                          : fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                             : fs::temp_directory_path();
    std::string pattern = (base / (std::string("kvx-fuzz-") + name + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    ::setenv("KVXDISC_DRIVE_F", made, 1);
    ::setenv("KVXDISC_DRIVE_C", made, 1);
    // libFuzzer ends a run of -runs=N or -max_total_time through exit(), so the folder goes with
    // the process; only a crash (which leaves through _Exit) keeps it, beside its reproducer.
    std::atexit(+[] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(nullptr), ignored);
    });
    return fs::path(made);
  }());
  return *folder;
}

}  // namespace fuzzscratch
