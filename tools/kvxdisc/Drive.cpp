// Which drive a command talks to: a simulated drive from a JSON description, a real drive behind
// an ASPI module or SCSI pass-through, or, with nothing named, the built-in disc.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include <kvxsim/Sim.h>

#include "Cli.h"
#include "Host.h"

#ifndef KVXDISC_DATA_FROM_BIN
#define KVXDISC_DATA_FROM_BIN "../share/kvxdisc"
#endif

namespace cli {
namespace {

// The built-in disc: the ISO 9660 and UDF image the build makes from tools/kvxdisc/demo/disc,
// pressed on a CD-ROM in a reader that reads at 24x, so a read takes long enough to be watched.
constexpr char kDemoDiscFile[] = "kvxdisc-demo.iso";
constexpr uint32_t kDemoSectorsPerSecond = 24 * 75;
constexpr uint8_t kSimHostAdapter = 0;
constexpr uint8_t kSimTarget = 0;
// A simulated drive that asks to be reached by name goes behind this letter, a drive named by its
// device path behind the other.
constexpr char kSimDeviceLetter = 'S';
constexpr char kPathDeviceLetter = 'R';

const char* MediumName(kvxsim::MediumType type) {
  using kvxsim::MediumType;
  switch (type) {
    case MediumType::None: return "no medium";
    case MediumType::CdRom: return "CD-ROM";
    case MediumType::CdR: return "CD-R";
    case MediumType::CdRw: return "CD-RW";
    case MediumType::DvdRom: return "DVD-ROM";
    case MediumType::DvdR: return "DVD-R";
    case MediumType::DvdRwRestricted: return "DVD-RW (restricted overwrite)";
    case MediumType::DvdRwSequential: return "DVD-RW (sequential)";
    case MediumType::DvdPlusR: return "DVD+R";
    case MediumType::DvdPlusRw: return "DVD+RW";
    case MediumType::DvdPlusRDl: return "DVD+R DL";
    case MediumType::DvdRam: return "DVD-RAM";
  }
  return "medium";
}

std::string Describe(const kvxsim::Personality& p, const kvxsim::Medium& m) {
  std::string text = p.vendor + " " + p.product + " with ";
  text += m.doorOpen ? "its door open" : m.type == kvxsim::MediumType::None ? "no disc" : MediumName(m.type);
  return text;
}

std::string AspiPlace(uint8_t ha, uint8_t target) {
  return "ASPI " + std::to_string(ha) + ":" + std::to_string(target);
}

bool AttachSimulated(std::shared_ptr<kvxsim::Drive> sim, const std::optional<std::pair<uint8_t, uint8_t>>& aspi,
                     const std::optional<std::string>& device, const std::string& what, Drive* drive) {
  // Where the pass-through reaches real drives only (Windows), a simulated drive is always behind
  // the ASPI module.
  if (device && !aspi && host::PassThroughTakesDevicePaths()) {
    kvxsim::AttachDevice(*device, std::move(sim));
    host::SetEnvironment(std::string("KVXDISC_DEVICE_") + kSimDeviceLetter, "sim:" + *device);
    drive->letter = kSimDeviceLetter;
    drive->usePassThrough = 1;
    drive->description = what + " (sim:" + *device + ", pass-through as " + kSimDeviceLetter + ":)";
    return true;
  }
  const uint8_t ha = aspi ? aspi->first : drive->hostAdapter;
  const uint8_t target = aspi ? aspi->second : drive->target;
  kvxsim::AttachAspi(ha, target, std::move(sim));
  drive->hostAdapter = ha;
  drive->target = target;
  drive->aspiModule = "wnaspi32.dll";  // found as wnaspi32.so beside this program
  drive->usePassThrough = 0;
  drive->description = what + " at " + AspiPlace(ha, target);
  return true;
}

}  // namespace

std::string DataFolder() {
  return std::filesystem::path(host::ExecutableFolder() + "/" + KVXDISC_DATA_FROM_BIN)
      .lexically_normal()
      .string();
}

std::string SampleDiscFolder() { return DataFolder() + "/discs"; }

std::string DemoDiscPath() { return DataFolder() + "/" + kDemoDiscFile; }

kvxsim::Description BuiltInDisc() {
  kvxsim::Description disc;
  disc.personality = kvxsim::Personality::CdReader();
  disc.personality.product = "DEMO CD-ROM";
  disc.personality.sectorsPerSecond = kDemoSectorsPerSecond;
  disc.medium = kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 0, kvxsim::Content::MakeIso(DemoDiscPath()));
  disc.aspi = std::make_pair(kSimHostAdapter, kSimTarget);
  return disc;
}

bool AttachDescribed(const kvxsim::Description& description, const std::string& what, Drive* drive) {
  try {
    return AttachSimulated(kvxsim::MakeDrive(description), description.aspi, description.device, what, drive);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.what());
    return false;
  }
}

bool NoDriveNamed(const DriveOptions& options) {
  return options.simJson.empty() && options.aspiModule.empty() && options.drive.empty();
}

void AddDriveOptions(CLI::App* command, DriveOptions* options) {
  CLI::Option* sim = command->add_option("--sim", options->simJson,
                                         "A simulated drive described in JSON (see `kvxdisc sim list`)");
  sim->check(CLI::ExistingFile);
  CLI::Option* aspi = command->add_option("--aspi", options->aspiModule,
                                          "An ASPI module to load (a file name or path), for a real drive");
  command->add_option("--ha", options->hostAdapter, "Host adapter of the drive (--aspi, --sim)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--target", options->target, "Target id of the drive (--aspi, --sim)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  CLI::Option* drive = command->add_option(
      "--drive", options->drive,
      "The drive by letter (D; KVXDISC_DEVICE_<L> names its device, D: is /dev/sr0 unless told "
      "otherwise) or by device path (/dev/sr0, /dev/sg3), reached by SCSI pass-through; "
      "`kvxdisc drives` lists them");
  sim->excludes(aspi)->excludes(drive);
  aspi->excludes(drive);
}

namespace {

// Sample descriptions name their disc images by file name; the images the build makes are in
// the data folder, which the simulator searches after the description's own folder.
void LetTheSimulatorFindTheSamples() {
  const char* current = std::getenv("KVXSIM_DISC_PATH");
  std::string value = SampleDiscFolder();
  if (current != nullptr && *current != 0) value = std::string(current) + ":" + value;
  host::SetEnvironment("KVXSIM_DISC_PATH", value);
}

bool NamedDrive(const std::string& name, Drive* drive) {
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  const bool letter = (name.size() == 1 || (name.size() == 2 && name[1] == ':')) && c >= 'A' && c <= 'Z';
  if (letter) {
    drive->letter = c;
    drive->usePassThrough = 1;
    drive->description = std::string("drive ") + c + ": by pass-through";
    return true;
  }
  if (name[0] == '/' && host::PassThroughTakesDevicePaths()) {
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
      Error("--drive " + name + ": " + Reason(ENOENT));
      return false;
    }
    host::SetEnvironment(std::string("KVXDISC_DEVICE_") + kPathDeviceLetter, name);
    drive->letter = kPathDeviceLetter;
    drive->usePassThrough = 1;
    drive->description = name + " by pass-through";
    return true;
  }
  Error("--drive: expected a drive letter (D) or a device path (/dev/sr0), not \"" + name + "\"");
  return false;
}

}  // namespace

bool PrepareDrive(const DriveOptions& options, Drive* drive) {
  drive->hostAdapter = static_cast<uint8_t>(options.hostAdapter);
  drive->target = static_cast<uint8_t>(options.target);
  LetTheSimulatorFindTheSamples();

  if (!options.simJson.empty()) {
    try {
      const kvxsim::Description description = kvxsim::LoadDescriptionFile(options.simJson);
      std::shared_ptr<kvxsim::Drive> sim = kvxsim::MakeDrive(description);
      const std::string what =
          "simulated " + Describe(description.personality, description.medium) + " from " + options.simJson;
      return AttachSimulated(std::move(sim), description.aspi, description.device, what, drive);
    } catch (const std::exception& e) {
      // The simulator's message names the file already.
      Error(std::string("--sim: ") + e.what());
      return false;
    }
  }

  if (!options.aspiModule.empty()) {
    drive->aspiModule = options.aspiModule;
    drive->usePassThrough = 0;
    drive->description = "the drive at " + AspiPlace(drive->hostAdapter, drive->target) + " of " +
                         options.aspiModule;
    return true;
  }

  if (!options.drive.empty()) return NamedDrive(options.drive, drive);

  const std::string iso = DemoDiscPath();
  if (::access(iso.c_str(), R_OK) != 0) {
    Error("the built-in disc " + iso + " is missing: " + Reason(errno) +
          " (it is built with the kvxdisc_cli target and installed under share/kvxdisc)");
    return false;
  }
  try {
    const kvxsim::Description disc = BuiltInDisc();
    return AttachSimulated(kvxsim::MakeDrive(disc), disc.aspi, std::nullopt,
                           "the built-in disc (a simulated CD-ROM)", drive);
  } catch (const std::exception& e) {
    Error(std::string("the built-in disc: ") + e.what());
    return false;
  }
}

}  // namespace cli
