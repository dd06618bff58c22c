// kvxdisc burn IMAGE: an ISO, CUE/BIN, MDS/MDF, NRG or KVX image onto the disc in a burner,
// a CD session at once with a cue sheet, a DVD with the write parameters of its profile, through
// the library's burn. Shows the progress and the
// ring's fill, can print the plan without writing (--dry-run), read the disc back and compare it
// with the image (--verify), and save a simulated disc it recorded (--save-disc).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kvxsim/Sim.h>

#include "Cli.h"
#include "burn/Burn.h"
#include "burn/BurnPlan.h"
#include "burn/DvdBurn.h"
#include "burn/ImageCache.h"
#include "burn/MediumCheck.h"
#include "burn/Verify.h"
#include "disc/DiscInfo.h"
#include "disc/Guards.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

namespace {

// With no drive named: a simulated burner with a blank CD-R that writes at 52x.
constexpr uint32_t kDefaultBurnerSectorsPerSecond = 52 * 75;
constexpr double kSectorsPerSecondAt1x = 75.0;
// A DVD image with no drive named: a blank DVD+R at 16x (1x DVD is 1385 kB/s).
constexpr double kDvdSectorsPerSecondAt1x = 1385000.0 / 2048;
constexpr uint32_t kDefaultDvdBurnerSectorsPerSecond = static_cast<uint32_t>(16 * kDvdSectorsPerSecondAt1x);

struct BurnOptions {
  cli::DriveOptions drive;
  std::string image;
  bool dryRun = false;
  bool verify = false;
  std::string saveDisc;
  bool noLog = false;
  double speed = 0;  // times the medium's 1x; 0 for the drive's best (CD) or own (DVD)
};

// SET CD SPEED and the streaming descriptor count in kB/s: 1x CD is 176, 1x DVD 1385.
constexpr double kCdKBpsAt1x = 176.4;
constexpr double kDvdKBpsAt1x = 1385.0;

u32 SpeedInKBps(double times, bool dvd) {
  if (times <= 0) return 0;
  return static_cast<u32>(times * (dvd ? kDvdKBpsAt1x : kCdKBpsAt1x) + 0.5);
}

volatile std::sig_atomic_t gInterrupts = 0;
void OnBurnInterrupt(int) { gInterrupts = gInterrupts + 1; }

// The bar's label: the writing speed as a CD speed and in MB/s of user data, and the ring's fill.
std::string Speed(uint32_t written, uint64_t elapsedMs, uint32_t fill, double oneX) {
  const double rate = elapsedMs != 0 ? written * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1fx %.2f MB/s ring %u%%", rate / oneX,
                rate * kUserDataSize / 1e6, fill);
  return text;
}

// The same as numbers, for the JSON progress events.
nlohmann::json SpeedFields(uint32_t written, uint64_t elapsedMs, uint32_t fill, double oneX) {
  const double rate = elapsedMs != 0 ? written * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  return {{"speed_x", static_cast<double>(static_cast<int64_t>(rate / oneX * 10)) / 10},
          {"bytes_per_second", static_cast<int64_t>(rate * kUserDataSize)},
          {"ring_percent", fill}};
}

// The library's texts end their lines with CR LF; a terminal wants LF.
std::string Lines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string WindowsPath(const std::string& path) { return platform::PathFromHost(path.c_str()); }

// The image as the burn will see it: its description, or false with the reason printed.
bool Describe(const std::string& path, ImageInfo* image) {
  ClearDiscInfo(image);
  // The burn keeps the image's paths in fields of kImagePathSize bytes: a longer one would fail
  // midway, so it is refused before anything starts.
  const std::string windowsPath = WindowsPath(path);
  if (windowsPath.size() >= kImagePathSize) {
    cli::Error("burn: " + path + ": the path is " + std::to_string(windowsPath.size()) +
               " characters long as the library sees it (" + windowsPath.substr(0, 3) +
               "...); at most " + std::to_string(kImagePathSize - 1) +
               " are taken: move the image to a shorter path");
    return false;
  }
  // The parsers log; the log is not open here, so they write nothing. What they print (a line
  // per track) is not this program's output.
  int described = 0;
  cli::RouteLibraryOutput([&] { described = GetImageInfo(image, windowsPath.c_str(), 0); });
  if (described != 1) {
    std::string kinds;
    const auto formats = ImageFormats();
    for (size_t i = 0; i < formats.size(); ++i) {
      kinds += (i == 0                    ? ""
                : i + 1 == formats.size() ? " or "
                                          : ", ") +
               std::string(formats[i].title);
    }
    std::string fault = cli::DataFileFault(*image);
    if (fault.empty()) fault = cli::SheetFault(windowsPath, path);
    cli::Error("burn: cannot describe \"" + path + "\" as an image (" + kinds + ")" +
               (fault.empty() ? "" : ": " + fault));
    return false;
  }
  return true;
}

void PrintHex(const u8* data, size_t size) {
  for (size_t at = 0; at < size; at += 16) {
    std::string line = "  ";
    char piece[4];
    for (size_t i = at; i < size && i < at + 16; ++i) {
      std::snprintf(piece, sizeof piece, "%02X ", data[i]);
      line += piece;
    }
    line.pop_back();
    cli::Say(line);
  }
}

// Points the device layer at the drive, with no log: the CLI's own look at the drive.
void OpenDrive(const cli::Drive& drive) {
  DriveRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.targetId = drive.target;
  request.driveLetter = drive.letter != ' ' ? drive.letter : 0;
  request.aspiLibrary = drive.aspiModule.c_str();
  request.usePassThrough = drive.usePassThrough;
  request.logSwitch = 1;
  OpenDevice(request);
}

// The profile of the DVD in the drive, 0 when it holds no DVD.
u32 DvdProfileInDrive(const cli::Drive& drive) {
  OpenDrive(drive);
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  GuardedGetCDInfo(disc.get());
  CloseDevice();
  return disc->discClass == DISC_CLASS_DVD ? disc->mediumType : 0;
}

// The checks the burn makes before it records anything, asked of the drive in its present state.
// false when the medium would be refused.
bool PrintMediumChecks(const ImageInfo& image, const cli::Drive& drive, u32 profile, bool cd,
                       double speed) {
  OpenDrive(drive);
  const MediumCheck m = CheckMedium(profile, SectorsToRecord(image, cd));
  CloseDevice();
  cli::Sayf("\nchecks before recording:\n");
  cli::Sayf("  medium: %s, %s\n", MediumTypeName(profile),
            m.overwritable                    ? "written in place (taken as it is)"
            : !m.statusKnown                  ? "state not told by the drive"
            : m.discStatus == DISC_BLANK      ? "blank"
            : m.discStatus == DISC_INCOMPLETE ? "appendable (not blank)"
                                              : "complete (not blank)");
  if (m.roomKnown) {
    cli::Sayf("  room: the image needs %u sectors, the disc has %u %s\n", m.neededSectors, m.room,
              m.overwritable ? "(formatted capacity)" : "free blocks");
  } else {
    cli::Sayf("  room: the image needs %u sectors; the drive does not tell the free blocks\n",
              m.neededSectors);
  }
  cli::Sayf("  BUF: %s\n", !m.capabilitiesKnown ? "unknown (no capabilities page), BUFE off"
                           : m.bufCapable       ? "yes, BUFE on"
                                                : "no, BUFE off");
  const u32 asked = SpeedInKBps(speed, !cd);
  if (asked != 0) {
    cli::Sayf("  write speed: %u kB/s (asked for)\n", asked);
  } else if (cd) {
    cli::Sayf("  write speed: %u kB/s (the drive's best)\n", m.bestWriteSpeed);
  } else {
    cli::Sayf("  write speed: the drive's own (streaming below)\n");
  }
  if (!m.refusal.empty()) cli::Sayf("not burnable: %s\n", m.refusal.c_str());
  return m.refusal.empty();
}

// What the DVD burn would send for the medium in the drive, asked of the drive and sent nowhere:
// the write page, the streaming descriptor, the reservation. 0 printed, 1 not burnable.
int PrintDvdPlan(const ImageInfo& image, const cli::Drive& drive, u32 p, double speed) {
  cli::Sayf("\nmedium: %s (profile %u): 2048-byte frames from LBA 0, no cue sheet\n", MediumTypeName(p), p);
  if (image.imageKind != IMAGE_KIND_ISO && image.discClass != DISC_CLASS_DVD) {
    cli::Sayf("not burnable: a CD image is not burned onto a DVD\n");
    return 1;
  }
  const bool takes = PrintMediumChecks(image, drive, p, false, speed);
  OpenDrive(drive);
  std::vector<u8> answer(512, 0);
  DriveCapabilities caps{};
  const bool haveCaps = GetDriveCapabilities(&caps) == 1;
  if (ModeSense(answer.data(), static_cast<u32>(answer.size()), 0x05) != 1) {
    cli::Sayf("write page: the drive gives no page 05h; none would be sent\n");
  } else {
    const DvdWritePageList list = BuildDvdWritePage(p, answer, haveCaps && caps.underrunFree != 0);
    if (list.bytes.empty()) {
      cli::Sayf("write page: the drive's answer holds no page; none would be sent\n");
    } else {
      cli::Sayf("write page (MODE SELECT(10), %zu bytes, the page from byte %zu):\n", list.bytes.size(),
                  list.pageOffset);
      PrintHex(list.bytes.data(), list.bytes.size());
    }
  }
  if (!DvdProfileSetsStreaming(p)) {
    cli::Sayf("streaming: none for this profile\n");
  } else if (!haveCaps) {
    cli::Sayf("streaming: the capabilities page cannot be read; none would be sent\n");
  } else {
    const StreamingSizes sizes = DvdStreamingSizes(caps);
    cli::Sayf("streaming (SET STREAMING): write %u kB/s -> %u, read %u kB/s -> %u, end LBA %u:\n",
                sizes.maxWriteSpeed, sizes.writeSize, sizes.currentReadSpeed, sizes.readSize, image.sectorCount);
    const auto d = BuildPerformanceDescriptor(image.sectorCount, sizes.readSize, sizes.writeSize, 1000, 1000);
    PrintHex(d.data(), d.size());
  }
  if (p == profile::kDvdR) cli::Sayf("reservation: %u sectors, after a time stamp\n", image.sectorCount);
  CloseDevice();
  cli::Sayf("\ndry run: nothing was written\n");
  return takes ? 0 : 1;
}

// The named drive, or with none named a simulated burner with a blank CD-R (a DVD image: a blank
// DVD+R). false (said) when it cannot be had.
bool ChooseDrive(const BurnOptions& options, const ImageInfo& image, cli::Drive* drive) {
  if (!cli::NoDriveNamed(options.drive)) return cli::PrepareDrive(options.drive, drive);
  const bool dvdImage = image.imageKind != IMAGE_KIND_ISO && image.discClass == DISC_CLASS_DVD;
  kvxsim::Description burner;
  burner.personality = kvxsim::Personality::Burner();
  burner.personality.sectorsPerSecond =
      dvdImage ? kDefaultDvdBurnerSectorsPerSecond : kDefaultBurnerSectorsPerSecond;
  burner.medium =
      kvxsim::Medium::Blank(dvdImage ? kvxsim::MediumType::DvdPlusR : kvxsim::MediumType::CdR);
  drive->hostAdapter = static_cast<uint8_t>(options.drive.hostAdapter);
  drive->target = static_cast<uint8_t>(options.drive.target);
  const char* what = dvdImage ? "a simulated burner with a blank DVD+R (16x)"
                              : "a simulated burner with a blank CD-R (52x)";
  return cli::AttachDescribed(burner, what, drive);
}

int DryRunText(const BurnOptions& options, const ImageInfo* image) {
  cli::Sayf("image: %s, %u sectors of %u bytes, %u track(s), %u session(s)\n", options.image.c_str(),
              image->sectorCount, image->bytesPerSector, image->trackCount, image->sessionCount);
  cli::SayText(Lines(TrackInfoText(image->tracks)));
  if (image->sessionCount != 1) {
    cli::Sayf("\nnot burnable: the image has %u sessions; only single-session images are burned\n",
                image->sessionCount);
    return 1;
  }
  // The drive the burn would use: a DVD in it gets the DVD burn's plan, asked of the drive; a CD
  // the checks of its medium.
  {
    cli::Drive drive;
    if (!ChooseDrive(options, *image, &drive)) return 1;
    if (const u32 p = DvdProfileInDrive(drive); p != 0)
      return PrintDvdPlan(*image, drive, p, options.speed);
    OpenDrive(drive);
    auto disc = std::make_unique<DiscInfo>();
    ClearDiscInfo(disc.get());
    GuardedGetCDInfo(disc.get());
    CloseDevice();
    if (disc->mediumType != 0 &&
        !PrintMediumChecks(*image, drive, disc->mediumType, true, options.speed)) {
      cli::Sayf("\ndry run: nothing was written\n");
      return 1;
    }
  }
  if (image->imageKind != 1 && image->discClass == DISC_CLASS_DVD) {
    cli::Sayf("\na DVD image: burned onto a DVD without a cue sheet, 2048-byte frames from LBA 0\n");
    return 0;
  }
  const std::string warnings = LayoutWarnings(*image);
  if (!warnings.empty()) cli::Sayf("\nburned as the image says, though:\n%s", warnings.c_str());
  if (SheetHasCodes(*image)) {
    cli::Sayf(
        "\nthe sheet carries the MCN and ISRCs; a drive that refuses it is sent the same without "
        "them\n");
  }
  bool sendable = false;
  for (bool fallback : {false, true}) {
    bSubchannel = (!fallback && image->bytesPerSector == 2448) ? 1 : 0;
    int length = 0;
    u32 form = 0;
    std::unique_ptr<u8[]> cue = BuildCueSheet(length, *image, form, fallback);
    cli::Sayf("\n%s\n", fallback ? "fallback cue sheet (sent when the drive refuses the first):"
                                   : "cue sheet:");
    if (!cue) {
      const std::string problem = PlanCdLayout(*image)->problem;
      if (!problem.empty()) {
        cli::Sayf("none: the image's layout disagrees with its sectors: %s\n", problem.c_str());
      } else {
        cli::Sayf("none: a track's mode or the sector size cannot be written\n");
      }
      continue;
    }
    sendable = true;
    cli::SayText(Lines(CueDumpText(cue.get(), length)));
    // Each track goes in the frames of its own form.
    u32 forms[kMaxTracks] = {};
    RowWriteForms(*image, fallback, forms);
    std::string sizes;
    bool mixed = false;
    for (u32 t = 0; t < std::min(image->trackCount, kMaxTracks); ++t) {
      if (!sizes.empty()) sizes += ", ";
      sizes += std::to_string(FrameSizeOfForm(forms[t]));
      mixed = mixed || FrameSizeOfForm(forms[t]) != FrameSizeOfForm(forms[0]);
    }
    const char* pw = bSubchannel ? " (with raw P-W sub-channel)" : "";
    if (mixed) {
      cli::Sayf("frame size by track: %s bytes%s\n", sizes.c_str(), pw);
    } else {
      cli::Sayf("frame size: %u bytes%s\n", FrameSizeOfForm(forms[0]), pw);
    }
  }
  bSubchannel = 0;
  if (image->imageKind == 1) cli::Sayf("\nonto a DVD this ISO is burned without a cue sheet\n");
  cli::Sayf("\ndry run: nothing was written\n");
  return sendable ? 0 : 1;
}

// The dry run, with its JSON summary: what the image is and whether it would be burned.
int RunDryRun(const BurnOptions& options) {
  auto image = std::make_unique<ImageInfo>();
  if (!Describe(options.image, image.get())) return 1;
  const int status = DryRunText(options, image.get());
  nlohmann::json summary =
      cli::SummaryEvent("burn", status == 0 ? "dry run" : "not burnable", status);
  summary["dry_run"] = true;
  summary["image"] = options.image;
  summary["sectors"] = image->sectorCount;
  summary["bytes_per_sector"] = image->bytesPerSector;
  summary["tracks"] = image->trackCount;
  summary["sessions"] = image->sessionCount;
  summary["dvd"] = image->discClass == DISC_CLASS_DVD;
  cli::Emit(summary);
  return status;
}

// Lines in the log of the burn that report the ring running dry.
size_t UnderrunLines(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("buf-underrun"); at != std::string::npos; at = log.find("buf-underrun", at + 1)) ++count;
  return count;
}

std::shared_ptr<kvxsim::Drive> SimulatedDrive(const cli::Drive& drive) {
  if (drive.usePassThrough != 0) {
    const char* name = std::getenv((std::string("KVXDISC_DEVICE_") + drive.letter).c_str());
    const std::string value = name != nullptr ? name : "";
    return value.rfind("sim:", 0) == 0 ? kvxsim::FindDevice(value.substr(4)) : nullptr;
  }
  return kvxsim::FindAspi(drive.hostAdapter, drive.target);
}

// Reads the image's sectors back from the disc and compares them track by track; true when all
// of it matches. *report receives the verify's part of the JSON summary.
bool RunVerify(const cli::Drive& drive, const ImageInfo& image, nlohmann::json* report) {
  OpenDrive(drive);
  VerifyResult result;
  cli::RouteLibraryOutput([&] { result = VerifyBurn(image); });
  CloseDevice();

  if (result.readResult != 1) {
    cli::Sayf("verify: the disc's table of tracks could not be read\n");
    *report = {{"result", "unreadable"}, {"reader_result", result.readResult}};
    return false;
  }
  nlohmann::json tracks = nlohmann::json::array();
  for (const TrackCheck& t : result.tracks) {
    nlohmann::json track{{"track", t.track}, {"sectors", t.sectors}};
    if (t.firstDifferingLba >= 0) track["first_differing_lba"] = t.firstDifferingLba;
    if (t.shortOnDisc) track["short_on_disc"] = true;
    if (t.unreadable != 0) {
      track["unreadable"] = t.unreadable;
      track["first_unreadable_lba"] = t.firstUnreadableLba;
      cli::Sayf("verify: track %u has %u unreadable sector(s), the first at LBA %lld\n", t.track,
                t.unreadable, static_cast<long long>(t.firstUnreadableLba));
    }
    if (t.tocStartLba >= 0) track["toc_start_lba"] = t.tocStartLba;
    if (t.tocControl != 0xFF) track["toc_control"] = t.tocControl;
    tracks.push_back(track);
    if (t.tocStartLba >= 0) {
      cli::Sayf("verify: track %u starts at LBA %lld on the disc, not where the image puts it\n",
                t.track, static_cast<long long>(t.tocStartLba));
    }
    if (t.tocControl != 0xFF) {
      cli::Sayf("verify: track %u has control %u on the disc, not the image's\n", t.track,
                unsigned{t.tocControl});
    }
    if (t.firstDifferingLba >= 0) {
      cli::Sayf("verify: track %u differs from the image, first at LBA %lld\n", t.track,
                  static_cast<long long>(t.firstDifferingLba));
    } else if (t.shortOnDisc) {
      cli::Sayf("verify: track %u is shorter on the disc than in the image (%u sectors read)\n",
                t.track, t.sectors);
    } else if (t.unreadable == 0) {
      cli::Sayf("verify: track %u matches (%u sectors)\n", t.track, t.sectors);
    }
  }
  *report = {{"result", result.Matches() ? "matched" : "differs"}, {"tracks", tracks}};
  return result.Matches();
}

// The image's own sectors, as the burn reads them from its data file: the total of what is
// written, without the gap frames a CD burn puts in front of each track after the first.
u32 ImageSectors(const ImageInfo& image) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  if (rows == 0 || image.bytesPerSector == 0) return image.sectorCount;
  u64 sectors = 0;
  for (u32 t = 0; t < rows; ++t) {
    const TrackEntry& row = image.tracks[t];
    sectors += RowFrames(row, RowSectorSize(row, image));
  }
  return static_cast<u32>(std::min<u64>(sectors, UINT32_MAX));
}

// Why a burn that never started did not, in plain words: what the image and the disc in the drive
// tell (which needs no log), else the refusal the library logged this run ("" when neither says).
std::string NotStartedBecause(const ImageInfo& image, const cli::Drive& drive, const std::string& log) {
  if (image.sessionCount > 1) {
    return "the image has " + std::to_string(image.sessionCount) +
           " sessions; only an image of one session can be burned";
  }
  if (image.discClass != DISC_CLASS_DVD) {
    const std::string problem = PlanCdLayout(image)->problem;
    if (!problem.empty()) return "the image's layout disagrees with its sectors: " + problem;
  }
  auto inspection = std::make_unique<cli::Inspection>();
  std::string unanswered;
  if (cli::InspectDrive(drive, inspection.get(), &unanswered)) {
    const DiscInfo& disc = inspection->disc;
    const std::string unusable = cli::UnreadableBecause(disc);
    if (!unusable.empty() && unusable != "the disc is blank") return unusable;
    const bool dvdImage = image.imageKind != IMAGE_KIND_ISO && image.discClass == DISC_CLASS_DVD;
    if (dvdImage && disc.discClass != DISC_CLASS_DVD) return "a DVD image cannot be burned onto a CD";
    if (image.imageKind != IMAGE_KIND_ISO && !dvdImage && disc.discClass == DISC_CLASS_DVD) {
      return "a CD image cannot be burned onto a DVD";
    }
    // The burn's own judgement of the medium, asked again.
    if (disc.mediumType != 0) {
      OpenDrive(drive);
      const MediumCheck m =
          CheckMedium(disc.mediumType, SectorsToRecord(image, disc.discClass != DISC_CLASS_DVD));
      CloseDevice();
      if (!m.refusal.empty()) return m.refusal;
    }
  }
  if (log.find("Can't support mutil session burn!") != std::string::npos) {
    return "the image has more than one session; only an image of one session can be burned";
  }
  if (log.find("Cannot burn a DVD image to CD") != std::string::npos) return "a DVD image cannot be burned onto a CD";
  if (log.find("Cannot burn a CD image to DVD") != std::string::npos) return "a CD image cannot be burned onto a DVD";
  if (log.find("cue cannot be received") != std::string::npos) {
    return "the drive refused the cue sheet (the track layout the image asks for)";
  }
  if (log.find("send write page failed") != std::string::npos ||
      log.find("SetDVDWritePage: no write page") != std::string::npos ||
      log.find("SetModePage filed") != std::string::npos || log.find("GetModePage filed") != std::string::npos) {
    return "the drive refused the write parameters (its write page)";
  }
  if (log.find("Repare cache: can't open file") != std::string::npos) {
    std::string files;
    for (u32 i = 0; i < kMaxImageFiles && image.imagePath[i][0] != '\0'; ++i) {
      const std::string windowsPath(image.imagePath[i],
                                    strnlen(image.imagePath[i], kImagePathSize));
      const std::string host = platform::HostPath(windowsPath);
      files += (files.empty() ? "" : ", ") + (host.empty() ? windowsPath : host);
    }
    return "the image's data file could not be opened" +
           (files.empty() ? std::string() : " (" + files + ")");
  }
  return {};
}

int RunBurn(const BurnOptions& options) {
  if (options.dryRun) return RunDryRun(options);

  auto image = std::make_unique<ImageInfo>();
  if (!Describe(options.image, image.get())) return 1;

  cli::Drive drive;
  if (!ChooseDrive(options, *image, &drive)) return 1;
  // Speeds are told in the medium's own 1x.
  const bool dvdMedium = DvdProfileInDrive(drive) != 0;
  const double oneX = dvdMedium ? kDvdSectorsPerSecondAt1x : kSectorsPerSecondAt1x;
  SetBurnWriteSpeed(SpeedInKBps(options.speed, dvdMedium));
  std::shared_ptr<kvxsim::Drive> simulated = SimulatedDrive(drive);
  if (!options.saveDisc.empty() && !simulated) {
    cli::Error("burn: --save-disc needs a simulated drive (--sim, or no drive named)");
    return 2;
  }

  cli::Note("burn: " + options.image + " onto " + drive.description);
  cli::Emit({{"event", "start"}, {"command", "burn"}, {"image", options.image}, {"drive", drive.description}});
  gInterrupts = 0;
  std::signal(SIGINT, OnBurnInterrupt);
  std::signal(SIGTERM, OnBurnInterrupt);
#if defined(SIGHUP)
  std::signal(SIGHUP, OnBurnInterrupt);
#endif

  platform::WindowHandle window = platform::CreateMessageWindow();
  const int64_t logBefore = cli::LogStamp();
  // Under --no-log the burn still keeps a log, in a file of our own that goes afterwards, so that
  // why a burn did not start is said all the same.
  std::string privateLog;
  if (options.noLog) {
    std::random_device rd;
    privateLog = (std::filesystem::temp_directory_path() /
                  ("kvxdisc-burn-" + std::to_string(rd()) + std::to_string(rd()) + ".log"))
                     .string();
    UseLogFile(WindowsPath(privateLog));
  }
  uint32_t result = 0;
  const uint64_t startMs = cli::NowMs();
  auto burn = [&] {
    DriveRequest request;
    request.hostAdapter = drive.hostAdapter;
    request.targetId = drive.target;
    request.driveLetter = drive.letter == ' ' ? 0 : drive.letter;
    request.aspiLibrary = drive.aspiModule.c_str();
    request.usePassThrough = drive.usePassThrough;
    request.logSwitch = 0;
    result = BurnImageWith(request, options.image.c_str(), window);
  };

  // The ring's frames, to tell its drain at the end (the image all read) from a ring running low
  // while the reader still reads.
  u32 ringFrames = 0;
  {
    bSubchannel = image->bytesPerSector == kRawPwSectorSize ? 1 : 0;
    int length = 0;
    u32 form = 0;
    u32 forms[kMaxTracks] = {};
    if (BuildCueSheet(length, *image, form, false) && RowWriteForms(*image, false, forms)) {
      // A slot holds the largest frame of the burn.
      u32 largest = 0;
      for (u32 t = 0; t < std::min(image->trackCount, kMaxTracks); ++t)
        largest = std::max(largest, FrameSizeOfForm(forms[t]));
      ringFrames = CacheSlotCount(largest);
    }
    bSubchannel = 0;
  }
  uint32_t total = 0;
  uint32_t written = 0;
  uint32_t fill = 0;
  uint32_t lowestFill = 100;
  bool sawFill = false;
  bool started = false;
  uint64_t writingFromMs = 0;
  bool told = false;
  auto take = [&] {
    for (const cli::Notification& n : cli::DrainNotifications()) {
      switch (n.code) {
        case NOTIFY_BURN_START:
          total = n.value;
          started = true;
          writingFromMs = cli::NowMs();
          break;
        case NOTIFY_BURN_PROGRESS: written = n.value; break;
        case NOTIFY_CACHE_LEVEL:
          fill = n.value;
          if (ringFrames != 0 && total > written && total - written > ringFrames) {
            lowestFill = std::min(lowestFill, fill);
            sawFill = true;
          }
          break;
        default: break;
      }
    }
  };
  cli::ProgressBar bar;
  // The burn runs on a worker; this thread shows its progress and returns the moment it ends.
  cli::RunJob(burn,
              [&] {
                take();
                if (gInterrupts != 0 && !told) {
                  bar.Finish();
                  std::fprintf(stderr,
                               "burn: a burn that has started cannot be stopped without ruining the disc; "
                               "it goes on to the end\n");
                  told = true;
                }
                if (started) {
                  bar.SetJsonFields(SpeedFields(written, cli::NowMs() - writingFromMs, fill, oneX));
                  bar.Update(written, total,
                             Speed(written, cli::NowMs() - writingFromMs, fill, oneX));
                }
              },
              100);
  take();
  if (started) {
    bar.SetJsonFields(SpeedFields(written, cli::NowMs() - writingFromMs, fill, oneX));
    bar.Update(written, total, Speed(written, cli::NowMs() - writingFromMs, fill, oneX));
  }
  bar.Finish();
  platform::DestroyMessageWindow(window);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#if defined(SIGHUP)
  std::signal(SIGHUP, SIG_DFL);
#endif
  // The log as this run left it ("" when none was written).
  std::string log;
  if (!privateLog.empty()) {
    UseLogFile("C:\\burn.log");
    {
      std::ifstream in(privateLog, std::ios::binary);
      log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    std::filesystem::remove(privateLog, ec);
  } else if (cli::LogStamp() != logBefore) {
    std::ifstream in(cli::LogHostPath(), std::ios::binary);
    log.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const uint64_t endMs = cli::NowMs();
  const double seconds = static_cast<double>(endMs - startMs) / 1000.0;
  const double writing = started ? static_cast<double>(endMs - writingFromMs) / 1000.0 : 0.0;

  // What the writer counted, as the drive answered; none when no burn started.
  std::shared_ptr<BurnCounts> counts = started ? pBurnThread.counts : nullptr;
  std::string outcome;
  std::string reason;
  if (result == 1) {
    outcome = "burned";
  } else if (!started) {
    reason = NotStartedBecause(*image, drive, log);
    outcome = "failed, the burn did not start";
    if (!reason.empty()) outcome += ": " + reason;
  } else if (counts && !counts->finishFailure.empty()) {
    reason = counts->finishFailure;
    outcome = "failed, the disc was not finished: " + reason;
  } else {
    outcome = "failed, the disc was finished without all of the image";
  }
  // Written counts the image's frames the drive took; the gap frames a CD burn adds (the gaps an
  // image declares without data, or 150 in front of each later track of an image that states no
  // layout) are counted apart.
  const u32 imageSectors = ImageSectors(*image);
  const u32 accepted = counts ? counts->framesAccepted.load() : 0;
  const u32 gapFrames = counts ? counts->gapFramesSent.load() : 0;
  cli::Sayf("result: %s\n", outcome.c_str());
  cli::Sayf("sectors written: %u of %u\n", accepted, imageSectors);
  if (gapFrames != 0)
    cli::Sayf("gap frames: %u (gaps the image declares without data, made by the burn)\n",
              gapFrames);
  if (const std::string warnings = LayoutWarnings(*image); !warnings.empty()) {
    cli::Sayf("burned as the image says, though:\n%s", warnings.c_str());
  }
  if (log.find("SAO: the sheet goes without the MCN and ISRCs") != std::string::npos) {
    cli::Sayf("codes: the drive refused the sheet with the MCN and ISRCs; burned without them\n");
  }
  // Underruns are the drive's word (a lost stream); the host's stalls of the ring are told apart.
  cli::Sayf("underruns: %u\n", counts ? counts->lossOfStreaming.load() : 0u);
  cli::Sayf("ring stalls: %u\n", counts ? counts->ringStalls.load() : 0u);
  if (options.noLog) {
    cli::Sayf("log: off\n");
  } else {
    const std::string logPath = cli::LogHostPath();
    cli::Sayf("log: %s (buf-underrun lines: %zu)\n",
              logPath.empty() ? "C:\\burn.log (drive C: is not mapped)" : logPath.c_str(),
              UnderrunLines(log));
  }
  // The notifications are taken every 100 ms, so a shorter burn has no speed worth showing.
  if (writing >= 0.5) {
    const double rate = static_cast<double>(written) / writing;
    cli::Sayf("time: %.1f s (set-up %.1f s, writing %.1f s), average %.1fx (%.2f MB/s)\n", seconds,
                seconds - writing, writing, rate / oneX, rate * kUserDataSize / 1e6);
  } else {
    cli::Sayf("time: %.1f s\n", seconds);
  }
  if (sawFill) cli::Sayf("ring: lowest fill %u%% while the image was still being read\n", lowestFill);

  int status = result == 1 ? 0 : 1;
  nlohmann::json verify;
  if (options.verify && started) {
    // A burned disc whose verify fails is burned all the same: a status of its own.
    if (!RunVerify(drive, *image, &verify) && status == 0) status = cli::kExitVerifyFailed;
  }
  if (!options.saveDisc.empty() && started) {
    try {
      simulated->SaveMedium(options.saveDisc);
      cli::Sayf("saved disc: %s\n", options.saveDisc.c_str());
    } catch (const std::exception& e) {
      cli::Error(std::string("burn: ") + e.what());
      status = 1;
    }
  }
  nlohmann::json summary = cli::SummaryEvent("burn", outcome, status);
  summary["sectors_written"] = accepted;
  summary["sectors_total"] = imageSectors;
  summary["gap_frames"] = gapFrames;
  summary["underruns"] = counts ? counts->lossOfStreaming.load() : 0u;
  summary["ring_stalls"] = counts ? counts->ringStalls.load() : 0u;
  summary["started"] = started;
  if (!reason.empty()) summary["reason"] = reason;
  if (!verify.is_null()) summary["verify"] = verify;
  cli::Emit(summary);
  return status;
}

}  // namespace

void AddBurnCommand(CLI::App& app) {
  auto options = std::make_shared<BurnOptions>();
  CLI::App* command = app.add_subcommand(
      "burn",
      "Burn IMAGE (ISO, CUE/BIN, MDS/MDF, NRG or KVX) onto the disc in the drive: a CD session at once, "
      "a DVD by its profile. With no drive named, onto a blank CD-R (a DVD image: a blank DVD+R) in a "
      "simulated burner");
  cli::AddDriveOptions(command, &options->drive);
  command->add_option("IMAGE", options->image, "The image to burn (for CUE/BIN the .cue sheet)")->required();
  command->add_flag(
      "--dry-run", options->dryRun,
      "Print the track table, the checks of the medium in the named drive (blank, free "
      "blocks, BUF, speed) and the cue sheet the burn would send (for a DVD: its profile, "
      "the write page and the streaming descriptor); write nothing");
  command->add_flag(
      "--verify", options->verify,
      "Read the disc back afterwards and compare every track with the image (exit status 4 when "
      "the burned disc does not match or cannot be read back)");
  command->add_option("--save-disc", options->saveDisc,
                      "Save the recorded simulated disc as OUT.json (and its data file beside it)");
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command
      ->add_option(
          "--speed", options->speed,
          "Write speed in times the medium's 1x (CD 176 kB/s, DVD 1385 kB/s); by default the "
          "drive's best on a CD, its own on a DVD")
      ->check(CLI::Range(0.0, 1000.0));
  command->callback([options] { cli::SetExitStatus(RunBurn(*options)); });
}
