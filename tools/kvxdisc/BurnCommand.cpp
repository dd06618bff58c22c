// kvxdisc burn IMAGE: an ISO, CUE/BIN, MDS/MDF, NRG or KVX image onto the disc in a burner,
// a CD session at once with a cue sheet, a DVD with the write parameters of its profile, through
// the library's burn. Shows the progress and the
// ring's fill, can print the plan without writing (--dry-run), read the disc back and compare it
// with the image (--verify), and save a simulated disc it recorded (--save-disc).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <kvxsim/Sim.h>

#include "Cli.h"
#include "interface/BurnEntry.h"
#include "interface/DriveRequest.h"
#include "interface/HostEntry.h"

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

uint32_t SpeedInKBps(double times, bool dvd) {
  if (times <= 0) return 0;
  return static_cast<uint32_t>(times * (dvd ? kDvdKBpsAt1x : kCdKBpsAt1x) + 0.5);
}

volatile std::sig_atomic_t gInterrupts = 0;
void OnBurnInterrupt(int) { gInterrupts = gInterrupts + 1; }

// The bar's label: the writing speed as a CD speed and in MB/s of user data, and the ring's fill.
std::string Speed(uint32_t written, uint64_t elapsedMs, uint32_t fill, double oneX) {
  const double rate = elapsedMs != 0 ? written * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1fx %.2f MB/s ring %u%%", rate / oneX,
                rate * kBurnUserDataBytes / 1e6, fill);
  return text;
}

// The same as numbers, for the JSON progress events.
nlohmann::json SpeedFields(uint32_t written, uint64_t elapsedMs, uint32_t fill, double oneX) {
  const double rate = elapsedMs != 0 ? written * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  return {{"speed_x", static_cast<double>(static_cast<int64_t>(rate / oneX * 10)) / 10},
          {"bytes_per_second", static_cast<int64_t>(rate * kBurnUserDataBytes)},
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

// The image as the burn will see it, or null with the reason printed.
std::unique_ptr<BurnSource> Describe(const std::string& path) {
  // The parsers log; the log is not open here, so they write nothing. What they print (a line
  // per track) is not this program's output.
  std::unique_ptr<BurnSource> image;
  std::string why;
  cli::RouteLibraryOutput([&] { image = BurnSource::Describe(path, &why); });
  if (!image) cli::Error("burn: " + why);
  return image;
}

void PrintHex(const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size(); at += 16) {
    std::string line = "  ";
    char piece[4];
    for (size_t i = at; i < data.size() && i < at + 16; ++i) {
      std::snprintf(piece, sizeof piece, "%02X ", data[i]);
      line += piece;
    }
    line.pop_back();
    cli::Say(line);
  }
}

// What the library is told of the drive: logSwitch 1 for the CLI's own look at it (no log), 0
// for the burn.
DriveRequest RequestFor(const cli::Drive& drive, intptr_t logSwitch) {
  DriveRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.targetId = drive.target;
  request.driveLetter = drive.letter != ' ' ? drive.letter : 0;
  request.aspiLibrary = drive.aspiModule.c_str();
  request.usePassThrough = drive.usePassThrough;
  request.logSwitch = logSwitch;
  return request;
}

// The checks the burn makes before it records anything; false when the medium would be refused.
bool PrintMediumChecks(const MediumCheckReport& m, bool cd, double speed) {
  using State = MediumCheckReport::State;
  cli::Sayf("\nchecks before recording:\n");
  cli::Sayf("  medium: %s, %s\n", m.mediumName,
            m.state == State::Overwritable ? "written in place (taken as it is)"
            : m.state == State::Unknown    ? "state not told by the drive"
            : m.state == State::Blank      ? "blank"
            : m.state == State::Appendable ? "appendable (not blank)"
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
  const uint32_t asked = SpeedInKBps(speed, !cd);
  if (asked != 0) {
    cli::Sayf("  write speed: %u kB/s (asked for)\n", asked);
  } else if (cd) {
    cli::Sayf("  write speed: %u kB/s (the drive's best)\n", m.bestWriteSpeed);
  } else {
    cli::Sayf("  write speed: the drive's own (streaming below)\n");
  }
  if (!m.refusal.empty()) cli::Sayf("not burnable: %s\n", m.refusal);
  return m.refusal.empty();
}

// What the DVD burn would send for the medium in the drive: the write page, the streaming
// descriptor, the reservation. 0 printed, 1 not burnable.
int PrintDvdPlan(const DvdPlanReport& plan, double speed) {
  cli::Sayf("\nmedium: %s (profile %u): 2048-byte frames from LBA 0, no cue sheet\n",
            plan.mediumName, plan.profile);
  if (plan.cdImage) {
    cli::Sayf("not burnable: a CD image is not burned onto a DVD\n");
    return 1;
  }
  const bool takes = PrintMediumChecks(plan.checks, false, speed);
  switch (plan.page) {
    case DvdPlanReport::Page::NotGiven:
      cli::Sayf("write page: the drive gives no page 05h; none would be sent\n");
      break;
    case DvdPlanReport::Page::NotInAnswer:
      cli::Sayf("write page: the drive's answer holds no page; none would be sent\n");
      break;
    case DvdPlanReport::Page::Made:
      cli::Sayf("write page (MODE SELECT(10), %zu bytes, the page from byte %zu):\n",
                plan.pageList.size(), plan.pageOffset);
      PrintHex(plan.pageList);
      break;
  }
  switch (plan.streaming) {
    case DvdPlanReport::Streaming::NotForProfile:
      cli::Sayf("streaming: none for this profile\n");
      break;
    case DvdPlanReport::Streaming::NoCapabilities:
      cli::Sayf("streaming: the capabilities page cannot be read; none would be sent\n");
      break;
    case DvdPlanReport::Streaming::Made:
      cli::Sayf("streaming (SET STREAMING): write %u kB/s -> %u, read %u kB/s -> %u, end LBA %u:\n",
                plan.maxWriteSpeed, plan.writeSize, plan.currentReadSpeed, plan.readSize,
                plan.endLba);
      PrintHex(plan.descriptor);
      break;
  }
  if (plan.reservation)
    cli::Sayf("reservation: %u sectors, after a time stamp\n", *plan.reservation);
  cli::Sayf("\ndry run: nothing was written\n");
  return takes ? 0 : 1;
}

// The named drive, or with none named a simulated burner with a blank CD-R (a DVD image: a blank
// DVD+R). false (said) when it cannot be had.
bool ChooseDrive(const BurnOptions& options, const BurnImageFacts& image, cli::Drive* drive) {
  if (!cli::NoDriveNamed(options.drive)) return cli::PrepareDrive(options.drive, drive);
  kvxsim::Description burner;
  burner.personality = kvxsim::Personality::Burner();
  burner.personality.sectorsPerSecond =
      image.dvdImage ? kDefaultDvdBurnerSectorsPerSecond : kDefaultBurnerSectorsPerSecond;
  burner.medium = kvxsim::Medium::Blank(image.dvdImage ? kvxsim::MediumType::DvdPlusR
                                                       : kvxsim::MediumType::CdR);
  drive->hostAdapter = static_cast<uint8_t>(options.drive.hostAdapter);
  drive->target = static_cast<uint8_t>(options.drive.target);
  const char* what = image.dvdImage ? "a simulated burner with a blank DVD+R (16x)"
                                    : "a simulated burner with a blank CD-R (52x)";
  return cli::AttachDescribed(burner, what, drive);
}

// The cue sheets the CD burn would send; whether one of them can be.
bool PrintCueSheets(const std::vector<CueSheetPlan>& sheets) {
  bool sendable = false;
  for (const CueSheetPlan& sheet : sheets) {
    cli::Sayf("\n%s\n", sheet.fallback
                            ? "fallback cue sheet (sent when the drive refuses the first):"
                            : "cue sheet:");
    if (!sheet.made) {
      if (!sheet.layoutProblem.empty()) {
        cli::Sayf("none: the image's layout disagrees with its sectors: %s\n", sheet.layoutProblem);
      } else {
        cli::Sayf("none: a track's mode or the sector size cannot be written\n");
      }
      continue;
    }
    sendable = true;
    cli::SayText(Lines(sheet.dump));
    std::string sizes;
    bool mixed = false;
    for (uint32_t size : sheet.frameSizes) {
      if (!sizes.empty()) sizes += ", ";
      sizes += std::to_string(size);
      mixed = mixed || size != sheet.frameSizes.front();
    }
    const char* pw = sheet.subchannel ? " (with raw P-W sub-channel)" : "";
    if (mixed) {
      cli::Sayf("frame size by track: %s bytes%s\n", sizes, pw);
    } else {
      cli::Sayf("frame size: %u bytes%s\n",
                sheet.frameSizes.empty() ? 0u : sheet.frameSizes.front(), pw);
    }
  }
  return sendable;
}

int DryRunText(const BurnOptions& options, const BurnSource& source) {
  const BurnImageFacts& image = source.Facts();
  cli::Sayf("image: %s, %u sectors of %u bytes, %u track(s), %u session(s)\n", options.image,
            image.sectors, image.bytesPerSector, image.tracks, image.sessions);
  cli::SayText(image.trackTable);
  if (image.sessions != 1) {
    cli::Sayf("\nnot burnable: the image has %u sessions; only single-session images are burned\n",
              image.sessions);
    return 1;
  }
  // The drive the burn would use: a DVD in it gets the DVD burn's plan, asked of the drive; a CD
  // the checks of its medium.
  cli::Drive drive;
  if (!ChooseDrive(options, image, &drive)) return 1;
  const BurnPlanReport plan = PlanImageBurn(source, RequestFor(drive, 1));
  if (plan.dvd) return PrintDvdPlan(*plan.dvd, options.speed);
  if (plan.cdChecks && !PrintMediumChecks(*plan.cdChecks, true, options.speed)) {
    cli::Sayf("\ndry run: nothing was written\n");
    return 1;
  }
  if (image.dvdImage) {
    cli::Sayf(
        "\na DVD image: burned onto a DVD without a cue sheet, 2048-byte frames from LBA 0\n");
    return 0;
  }
  if (!image.layoutWarnings.empty())
    cli::Sayf("\nburned as the image says, though:\n%s", image.layoutWarnings);
  if (image.sheetHasCodes) {
    cli::Sayf(
        "\nthe sheet carries the MCN and ISRCs; a drive that refuses it is sent the same without "
        "them\n");
  }
  const bool sendable = PrintCueSheets(plan.sheets);
  if (image.iso) cli::Sayf("\nonto a DVD this ISO is burned without a cue sheet\n");
  cli::Sayf("\ndry run: nothing was written\n");
  return sendable ? 0 : 1;
}

// The dry run, with its JSON summary: what the image is and whether it would be burned.
int RunDryRun(const BurnOptions& options) {
  const std::unique_ptr<BurnSource> source = Describe(options.image);
  if (!source) return 1;
  const int status = DryRunText(options, *source);
  const BurnImageFacts& image = source->Facts();
  nlohmann::json summary =
      cli::SummaryEvent("burn", status == 0 ? "dry run" : "not burnable", status);
  summary["dry_run"] = true;
  summary["image"] = options.image;
  summary["sectors"] = image.sectors;
  summary["bytes_per_sector"] = image.bytesPerSector;
  summary["tracks"] = image.tracks;
  summary["sessions"] = image.sessions;
  summary["dvd"] = image.dvd;
  cli::Emit(summary);
  return status;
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
bool RunVerify(const cli::Drive& drive, const BurnSource& image, nlohmann::json* report) {
  VerifyReport result;
  cli::RouteLibraryOutput([&] { result = VerifyBurnedDisc(RequestFor(drive, 1), image); });

  if (!result.tocRead) {
    cli::Sayf("verify: the disc's table of tracks could not be read\n");
    *report = {{"result", "unreadable"}, {"reader_result", result.readerResult}};
    return false;
  }
  nlohmann::json tracks = nlohmann::json::array();
  uint32_t unchecked = 0;
  for (const VerifyTrackReport& t : result.tracks) unchecked += t.qUnchecked ? 1 : 0;
  if (unchecked != 0) {
    cli::Sayf(
        "verify: where the indexes lie was not checked on %u track(s): the drive gives no Q "
        "sub-channel\n",
        unchecked);
  }
  for (const VerifyTrackReport& t : result.tracks) {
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
    if (t.tocControl) track["toc_control"] = *t.tocControl;
    if (t.qIndex >= 0) {
      track["q_index"] = t.qIndex;
      track["q_index_lba"] = t.qIndexLba;
    }
    if (t.qUnchecked) track["q_index_checked"] = false;
    tracks.push_back(track);
    if (t.tocStartLba >= 0) {
      cli::Sayf("verify: track %u starts at LBA %lld on the disc, not where the image puts it\n",
                t.track, static_cast<long long>(t.tocStartLba));
    }
    if (t.tocControl) {
      cli::Sayf("verify: track %u has control %u on the disc, not the image's\n", t.track,
                *t.tocControl);
    }
    if (t.qIndex >= 0) {
      cli::Sayf("verify: track %u index %02d is not where the image puts it (Q at LBA %lld)\n",
                t.track, t.qIndex, static_cast<long long>(t.qIndexLba));
    }
    if (t.firstDifferingLba >= 0) {
      cli::Sayf("verify: track %u differs from the image, first at LBA %lld\n", t.track,
                static_cast<long long>(t.firstDifferingLba));
    } else if (t.shortOnDisc) {
      cli::Sayf("verify: track %u is shorter on the disc than in the image (%u sectors read)\n",
                t.track, t.sectors);
    } else if (t.unreadable == 0 && t.qIndex < 0 && t.tocStartLba < 0 && !t.tocControl) {
      cli::Sayf("verify: track %u matches (%u sectors)\n", t.track, t.sectors);
    }
  }
  *report = {{"result", result.matches ? "matched" : "differs"}, {"tracks", tracks}};
  return result.matches;
}

// What a burn is to do, settled before the drive records anything.
struct BurnPlan {
  std::unique_ptr<BurnSource> image;
  cli::Drive drive;
  std::shared_ptr<kvxsim::Drive> simulated;  // null for a real drive
  double oneX = kSectorsPerSecondAt1x;       // sectors a second at the medium's 1x
  uint32_t writeSpeedKBps = 0;
};
// PlanBurn's answer when the burn may go on.
constexpr int kGoOn = -1;

// What the burn came to, for the summary.
struct BurnRun {
  BurnReport report;
  BurnProgress progress;
  std::optional<uint32_t> lowestFill;
  std::string log;  // the log as this run left it ("" when none was written)
  uint64_t startMs = 0;
  uint64_t writingFromMs = 0;
  uint64_t endMs = 0;
};

// The image and the drive, before anything is recorded: kGoOn, or the status the command ends
// with (said already).
int PlanBurn(const BurnOptions& options, BurnPlan* plan) {
  plan->image = Describe(options.image);
  if (!plan->image) return 1;
  if (!ChooseDrive(options, plan->image->Facts(), &plan->drive)) return 1;
  // Speeds are told in the medium's own 1x.
  const bool dvdMedium = DvdProfileInDrive(RequestFor(plan->drive, 1)) != 0;
  plan->oneX = dvdMedium ? kDvdSectorsPerSecondAt1x : kSectorsPerSecondAt1x;
  plan->writeSpeedKBps = SpeedInKBps(options.speed, dvdMedium);
  plan->simulated = SimulatedDrive(plan->drive);
  if (!options.saveDisc.empty() && !plan->simulated) {
    cli::Error("burn: --save-disc needs a simulated drive (--sim, or no drive named)");
    return 2;
  }
  return kGoOn;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The burn, shown as it goes; a signal cannot stop it once it has started.
void ExecuteBurn(const BurnOptions& options, const BurnPlan& plan, BurnRun* run) {
  cli::Note("burn: " + options.image + " onto " + plan.drive.description);
  cli::Emit({{"event", "start"},
             {"command", "burn"},
             {"image", options.image},
             {"drive", plan.drive.description}});
  gInterrupts = 0;
  std::signal(SIGINT, OnBurnInterrupt);
  std::signal(SIGTERM, OnBurnInterrupt);
#if defined(SIGHUP)
  std::signal(SIGHUP, OnBurnInterrupt);
#endif
  const int64_t logBefore = cli::LogStamp();
  std::string privateLog;
  {
    BurnWatch watch(*plan.image);
    // Under --no-log the burn still keeps a log, in a file of our own that goes afterwards, so
    // that why a burn did not start is said all the same.
    if (options.noLog) {
      std::random_device rd;
      privateLog = (std::filesystem::temp_directory_path() /
                    ("kvxdisc-burn-" + std::to_string(rd()) + std::to_string(rd()) + ".log"))
                       .string();
      UseLogFile(LibraryPathOf(privateLog));
    }
    run->startMs = cli::NowMs();
    auto burn = [&] {
      run->report =
          BurnImageOnto(RequestFor(plan.drive, 0), *plan.image, watch, plan.writeSpeedKBps);
    };
    auto take = [&] {
      const bool wasStarted = run->progress.started;
      run->progress = watch.Poll();
      if (!wasStarted && run->progress.started) run->writingFromMs = cli::NowMs();
    };
    cli::ProgressBar bar;
    auto show = [&] {
      if (!run->progress.started) return;
      const BurnProgress& p = run->progress;
      bar.SetJsonFields(
          SpeedFields(p.written, cli::NowMs() - run->writingFromMs, p.ringFill, plan.oneX));
      bar.Update(p.written, p.total,
                 Speed(p.written, cli::NowMs() - run->writingFromMs, p.ringFill, plan.oneX));
    };
    bool told = false;
    // The burn runs on a worker; this thread shows its progress and returns the moment it ends.
    cli::RunJob(
        burn,
        [&] {
          take();
          if (gInterrupts != 0 && !told) {
            bar.Finish();
            std::fprintf(
                stderr,
                "burn: a burn that has started cannot be stopped without ruining the disc; "
                "it goes on to the end\n");
            told = true;
          }
          show();
        },
        100);
    take();
    show();
    bar.Finish();
    run->lowestFill = watch.LowestFill();
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#if defined(SIGHUP)
  std::signal(SIGHUP, SIG_DFL);
#endif
  if (!privateLog.empty()) {
    UseLogFile("C:\\burn.log");
    run->log = ReadWhole(privateLog);
    std::error_code ec;
    std::filesystem::remove(privateLog, ec);
  } else if (cli::LogStamp() != logBefore) {
    run->log = ReadWhole(cli::LogHostPath());
  }
  run->endMs = cli::NowMs();
}

// Why a burn that never started did not, in plain words: what the image and the disc in the drive
// tell (which needs no log), else the refusal the library logged this run ("" when neither says).
std::string NotStartedBecause(const BurnPlan& plan, const std::string& log) {
  if (std::string why = ImageNotBurnable(*plan.image); !why.empty()) return why;
  auto inspection = std::make_unique<cli::Inspection>();
  std::string unanswered;
  const bool answered = cli::InspectDrive(plan.drive, inspection.get(), &unanswered);
  if (answered) {
    const std::string unusable = cli::UnreadableBecause(inspection->disc);
    if (!unusable.empty() && unusable != "the disc is blank") return unusable;
  }
  return BurnNotStartedBecause(*plan.image, RequestFor(plan.drive, 1), answered, log);
}

// The result in words, the counts, the log and the times; then the verify and the saved disc.
int SummarizeBurn(const BurnOptions& options, const BurnPlan& plan, const BurnRun& run) {
  const bool started = run.progress.started;
  const double seconds = static_cast<double>(run.endMs - run.startMs) / 1000.0;
  const double writing =
      started ? static_cast<double>(run.endMs - run.writingFromMs) / 1000.0 : 0.0;
  // What the writer counted, as the drive answered; none when no burn started.
  const bool counted = started && run.report.counted;
  const BurnImageFacts& image = plan.image->Facts();
  std::string outcome;
  std::string reason;
  if (run.report.burned) {
    outcome = "burned";
  } else if (!started) {
    reason = NotStartedBecause(plan, run.log);
    outcome = "failed, the burn did not start";
    if (!reason.empty()) outcome += ": " + reason;
  } else if (counted && !run.report.finishFailure.empty()) {
    reason = run.report.finishFailure;
    outcome = "failed, the disc was not finished: " + reason;
  } else {
    outcome = "failed, the disc was finished without all of the image";
  }
  // Written counts the image's frames the drive took; the gap frames a CD burn adds (the gaps an
  // image declares without data, or 150 in front of each later track of an image that states no
  // layout) are counted apart.
  const uint32_t accepted = counted ? run.report.framesAccepted : 0;
  const uint32_t gapFrames = counted ? run.report.gapFrames : 0;
  const uint32_t underruns = counted ? run.report.underruns : 0;
  const uint32_t ringStalls = counted ? run.report.ringStalls : 0;
  const BurnLogFacts logFacts = ReadBurnLog(run.log);
  cli::Sayf("result: %s\n", outcome);
  cli::Sayf("sectors written: %u of %u\n", accepted, image.imageSectors);
  if (gapFrames != 0)
    cli::Sayf("gap frames: %u (gaps the image declares without data, made by the burn)\n",
              gapFrames);
  if (!image.layoutWarnings.empty())
    cli::Sayf("burned as the image says, though:\n%s", image.layoutWarnings);
  if (logFacts.codesDropped) {
    cli::Sayf("codes: the drive refused the sheet with the MCN and ISRCs; burned without them\n");
  }
  // Underruns are the drive's word (a lost stream); the host's stalls of the ring are told apart.
  cli::Sayf("underruns: %u\n", underruns);
  cli::Sayf("ring stalls: %u\n", ringStalls);
  if (options.noLog) {
    cli::Sayf("log: off\n");
  } else {
    const std::string logPath = cli::LogHostPath();
    cli::Sayf("log: %s (buf-underrun lines: %zu)\n",
              logPath.empty() ? "C:\\burn.log (drive C: is not mapped)" : logPath.c_str(),
              logFacts.underrunLines);
  }
  // The notifications are taken every 100 ms, so a shorter burn has no speed worth showing.
  if (writing >= 0.5) {
    const double rate = static_cast<double>(run.progress.written) / writing;
    cli::Sayf("time: %.1f s (set-up %.1f s, writing %.1f s), average %.1fx (%.2f MB/s)\n", seconds,
              seconds - writing, writing, rate / plan.oneX, rate * kBurnUserDataBytes / 1e6);
  } else {
    cli::Sayf("time: %.1f s\n", seconds);
  }
  if (run.lowestFill)
    cli::Sayf("ring: lowest fill %u%% while the image was still being read\n", *run.lowestFill);

  int status = run.report.burned ? 0 : 1;
  nlohmann::json verify;
  if (options.verify && started) {
    // A burned disc whose verify fails is burned all the same: a status of its own.
    if (!RunVerify(plan.drive, *plan.image, &verify) && status == 0)
      status = cli::kExitVerifyFailed;
  }
  if (!options.saveDisc.empty() && started) {
    try {
      plan.simulated->SaveMedium(options.saveDisc);
      cli::Sayf("saved disc: %s\n", options.saveDisc);
    } catch (const std::exception& e) {
      cli::Error(std::string("burn: ") + e.what());
      status = 1;
    }
  }
  nlohmann::json summary = cli::SummaryEvent("burn", outcome, status);
  summary["sectors_written"] = accepted;
  summary["sectors_total"] = image.imageSectors;
  summary["gap_frames"] = gapFrames;
  summary["underruns"] = underruns;
  summary["ring_stalls"] = ringStalls;
  summary["started"] = started;
  if (!reason.empty()) summary["reason"] = reason;
  if (!verify.is_null()) summary["verify"] = verify;
  cli::Emit(summary);
  return status;
}

int RunBurn(const BurnOptions& options) {
  if (options.dryRun) return RunDryRun(options);
  BurnPlan plan;
  if (const int status = PlanBurn(options, &plan); status != kGoOn) return status;
  BurnRun run;
  ExecuteBurn(options, plan, &run);
  return SummarizeBurn(options, plan, run);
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
