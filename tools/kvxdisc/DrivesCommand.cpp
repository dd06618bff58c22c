// kvxdisc drives: the optical drives this program can reach: the device nodes /dev/sr*, the
// letters configured with KVXDISC_DEVICE_<L>, and the simulated drives (the built-in disc and the
// sample discs), each with what it says of itself (INQUIRY, its profiles) and the medium in it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kvxsim/Sim.h>

#include "Cli.h"
#include "Host.h"
#include "interface/DiscEntry.h"

namespace {

namespace fs = std::filesystem;

struct Candidate {
  std::string use;     // what to pass: "--drive D", "--drive /dev/sr1", "--sim FILE"
  std::string device;  // "/dev/sr0", "sim:...", for the listing
  char letter;         // the letter it is asked through
};

// The letter a drive named by path is asked through while it is listed.
constexpr char kProbeLetter = 'R';
constexpr char kSimProbeLetter = 'S';

void SetDevice(char letter, const std::string& device) {
  host::SetEnvironment(std::string("KVXDISC_DEVICE_") + letter, device);
}

void Report(const Candidate& c, const std::string& what) {
  DriveIdentity id;
  nlohmann::json event{{"event", "drive"}, {"device", c.device}, {"use", c.use}};
  if (!IdentifyDrive(c.letter, &id)) {
    cli::Say(c.device + ": does not answer (" + c.use + ")");
    event["answers"] = false;
    cli::Emit(event);
    return;
  }
  const std::string medium = id.doorOpen ? "door open" : ProfileName(id.currentProfile);
  cli::Say(c.device + ": " + id.vendor + " " + id.product + " " + id.revision + ", " +
           id.kind.name + ", " + medium + (what.empty() ? "" : ", " + what) + "  (" + c.use + ")");
  event["answers"] = true;
  event["vendor"] = id.vendor;
  event["product"] = id.product;
  event["revision"] = id.revision;
  event["burner"] = id.kind.Burner();
  event["kind"] = id.kind.name;
  event["writes_cd"] = id.kind.cdWriter;
  event["writes_dvd"] = id.kind.dvdWriter;
  event["door_open"] = id.doorOpen;
  event["medium"] = id.currentProfile == 0 ? nlohmann::json(nullptr)
                                           : nlohmann::json(ProfileName(id.currentProfile));
  if (!what.empty()) event["about"] = what;
  cli::Emit(event);
}

// The simulated drives: asked through the same pass-through, as `sim:` devices (which only the
// POSIX pass-through routes; on Windows a letter is always a real drive). How many were listed.
int ReportSimulated() {
  int found = 0;
  struct Simulated {
    std::string name, use, what;
    kvxsim::Description description;
  };
  std::vector<Simulated> sims;
  try {
    sims.push_back({"builtin", "no drive option", "the built-in disc", cli::BuiltInDisc()});
  } catch (const std::exception&) {
  }
  std::vector<fs::path> samples;
  std::error_code ec2;
  for (const auto& e : fs::directory_iterator(cli::SampleDiscFolder(), ec2)) {
    if (e.path().extension() == ".json") samples.push_back(e.path());
  }
  std::sort(samples.begin(), samples.end());
  for (const fs::path& file : samples) {
    try {
      sims.push_back({file.stem().string(), "--sim " + file.string(), "simulated",
                      kvxsim::LoadDescriptionFile(file.string())});
    } catch (const std::exception& e) {
      cli::Error(std::string("drives: ") + e.what());
    }
  }
  for (const Simulated& s : sims) {
    const std::string device = "kvxdisc-list-" + s.name;
    kvxsim::AttachDevice(device, kvxsim::MakeDrive(s.description));
    SetDevice(kSimProbeLetter, "sim:" + device);
    Report({s.use, "sim:" + s.name, kSimProbeLetter}, s.what);
    kvxsim::DetachDevice(device);
    ++found;
  }
  return found;
}

int RunDrives() {
  int found = 0;
  for (const host::OpticalDrive& d : host::SystemOpticalDrives(kProbeLetter)) {
    if (!d.node.empty()) SetDevice(d.letter, d.node);
    Report({d.use, d.device, d.letter}, "");
    ++found;
  }
  if (host::PassThroughTakesDevicePaths()) found += ReportSimulated();
  if (found == 0) cli::Say("no drives found");
  return cli::kExitClean;
}

}  // namespace

void AddDrivesCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "drives", "List the optical drives: /dev/sr*, KVXDISC_DEVICE_<L> letters, and the simulated ones");
  command->callback([] { cli::SetExitStatus(RunDrives()); });
}
