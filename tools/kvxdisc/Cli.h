// Shared pieces of the kvxdisc subcommands: drive selection, the abort flag behind Ctrl-C, the
// progress bar, and the notifications the exports post to this thread.
#pragma once

#include <CLI/CLI.hpp>
#include <kvxsim/Sim.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Which drive a command talks to. With nothing given, the built-in simulated disc.
struct DriveOptions {
  std::string simJson;       // --sim DISC.json: a simulated drive described in JSON
  std::string aspiModule;    // --aspi MODULE: a real ASPI module
  int hostAdapter = 0;       // --ha
  int target = 0;            // --target
  std::string letter;        // --drive X: pass-through on that drive letter
};

void AddDriveOptions(CLI::App* command, DriveOptions* options);

// What the exports are called with once the drive is ready.
struct Drive {
  uint8_t hostAdapter = 0;
  uint8_t target = 0;
  char letter = ' ';
  std::string aspiModule = "wnaspi32.dll";
  uint32_t usePassThrough = 0;
  std::string description;  // for the summary
};

// Attaches a simulated drive when one is asked for (or by default). false with a message on
// standard error when the drive cannot be prepared.
bool PrepareDrive(const DriveOptions& options, Drive* drive);

// Attaches a simulated drive built from a description (where its "attach" says, else at the
// drive's --ha/--target). what names it in the summary.
bool AttachDescribed(const kvxsim::Description& description, const std::string& what, Drive* drive);
bool NoDriveNamed(const DriveOptions& options);

// The built-in disc: the ISO 9660 and UDF image the build puts beside this program, and the
// simulated drive and medium that serve it.
std::string DemoDiscPath();
kvxsim::Description BuiltInDisc();

// Ctrl-C sets *flag (the export's abort flag) instead of ending the program; a second Ctrl-C
// ends it.
void InstallAbortHandler(uint32_t* flag);
bool AbortRequested();

// A one-line progress bar on standard error when it is a terminal; silent otherwise.
class ProgressBar {
 public:
  ProgressBar();
  void Update(uint64_t done, uint64_t total, const std::string& label = {});
  void Finish();

 private:
  bool enabled_;
  uint64_t startMs_;
  size_t lastWidth_ = 0;
};

uint64_t NowMs();

// Polls host counters from a second thread while the export runs on this one.
struct Notification {
  uint32_t code;
  uint32_t value;
};
// Takes every disc notification waiting in this thread's queue.
std::vector<Notification> DrainNotifications();

// The exit status the subcommand chose (0 only on success).
void SetExitStatus(int status);
int ExitStatus();

// Where the log of the last call is, as a host path ("" when unmapped).
std::string LogHostPath();

}  // namespace cli

// Each subcommand registers itself.
void AddReadCommand(CLI::App& app);
void AddInfoCommand(CLI::App& app);
void AddCopyCommand(CLI::App& app);
void AddSimCommand(CLI::App& app);
void AddBurnCommand(CLI::App& app);
