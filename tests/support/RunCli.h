// Runs the command-line program in a folder, as a user at a shell would, and returns its exit
// status with what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace testsupport {

// A CD-ROM of 300 pattern sectors on a burner, sectors 40 and 41 never readable: the damaged disc
// the program's tests read, copy and refuse to overwrite with.
inline constexpr char kDamagedCdJson[] = R"({
  "drive": { "kind": "burner" },
  "medium": { "type": "cd-rom", "tracks": [ { "length": 300, "content": { "pattern": 5 } } ] },
  "faults": [ { "kind": "unreadable", "first": 40, "last": 41 } ]
})";

inline const std::string& CliPath() {
  static const std::string path = std::string(KVX_BIN_DIR) + "/kvxdisc";
  return path;
}

struct CliOutcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline int ExitStatus(int waited) { return WIFEXITED(waited) ? WEXITSTATUS(waited) : -1; }

// Standard output and standard error apart; `prefix` runs the program through a wrapper (a
// namespace, a time-out).
inline CliOutcome RunCli(const std::filesystem::path& folder, const std::string& args,
                         const std::string& prefix = "") {
  const std::string command = "cd '" + folder.string() + "' && " + prefix + "'" + CliPath() + "' " + args +
                              " >stdout.txt 2>stderr.txt";
  const int status = ExitStatus(std::system(command.c_str()));
  return {status, ReadAll(folder / "stdout.txt"), ReadAll(folder / "stderr.txt")};
}

// Both streams in one text, as a terminal shows them; out may be null.
inline int RunCliMerged(const std::filesystem::path& folder, const std::string& args, std::string* out) {
  const std::filesystem::path log = folder / "cli.out";
  const std::string command =
      "cd '" + folder.string() + "' && '" + CliPath() + "' " + args + " >'" + log.string() + "' 2>&1";
  const int status = ExitStatus(std::system(command.c_str()));
  if (out != nullptr) *out = ReadAll(log);
  return status;
}

}  // namespace testsupport
