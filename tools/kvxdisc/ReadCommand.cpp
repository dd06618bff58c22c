// kvxdisc read IMAGE: the disc in the drive into an ISO, CUE/BIN, MDS/MDF or KVX image, through
// the library's ReadCDImage, with a progress bar, Ctrl-C to stop, and a summary of what the image
// holds: the sectors read, and exactly which ones are zeros because they could not be read.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "Host.h"
#include "interface/DiscEntry.h"
#include "interface/HostEntry.h"
#include "interface/ImageEntry.h"
#include "interface/ReadEntry.h"
#include "kvxdisc/kvxdisc.h"

namespace {

namespace fs = std::filesystem;

struct ReadOptions {
  cli::DriveOptions drive;
  std::string image;
  std::string format;
  uint32_t skip = 100;
  bool noLog = false;
  bool force = false;
  std::string mapfile;
  bool hash = false;
  std::string readMode;  // cooked, raw, raw+sub; empty: the disc chooses
  bool paranoid = false;
  int32_t readOffset = 0;  // samples the drive's audio is corrected by
};

struct ReadModeName {
  const char* name;
  ReadMode mode;
  const char* title;
};
constexpr ReadModeName kReadModes[] = {
    {"cooked", ReadMode::UserData, "cooked (2048-byte user data)"},
    {"raw", ReadMode::Raw, "raw (2352-byte sectors)"},
    {"raw+sub", ReadMode::RawWithSubchannel, "raw with sub-channel (2448-byte sectors)"},
};

const char* ReadModeTitle(ReadMode mode) {
  for (const ReadModeName& m : kReadModes) {
    if (m.mode == mode) return m.title;
  }
  return "?";
}

const char* ReadModeKey(ReadMode mode) {
  for (const ReadModeName& m : kReadModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

using Format = ReadFormat;

std::vector<std::string> ReadableFormatNames() {
  std::vector<std::string> names;
  for (const Format& f : ReadFormats()) names.push_back(f.name);
  return names;
}

std::string JoinedFormatNames() {
  std::string joined;
  for (const std::string& name : ReadableFormatNames())
    joined += (joined.empty() ? "" : "|") + name;
  return joined;
}

// The files an image of this format is made of, as host paths: the image itself, its data file
// (BIN, MDF), and the pieces of either that are there ("x.kvx.001", ...).
struct ImageFiles {
  std::string main;
  std::string data;  // the file holding the sectors: main for ISO and KVX
};

ImageFiles FilesOf(const Format& format, const std::string& windowsPath) {
  ImageFiles files;
  files.main = HostPathOf(windowsPath);
  files.data = HostPathOf(ReadFormatDataPath(format, windowsPath));
  return files;
}

std::vector<std::string> PiecesOf(const std::string& hostPath) {
  std::vector<std::string> out;
  for (int k = 1; k < 1000; ++k) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", k);
    std::error_code ec;
    if (!fs::exists(hostPath + suffix, ec)) break;
    out.push_back(hostPath + suffix);
  }
  return out;
}

std::vector<std::string> AllFiles(const ImageFiles& files, bool existingOnly) {
  std::vector<std::string> out{files.main};
  if (files.data != files.main) out.push_back(files.data);
  for (const std::string& piece : PiecesOf(files.data)) out.push_back(piece);
  if (existingOnly) {
    std::erase_if(out, [](const std::string& p) {
      std::error_code ec;
      return !fs::exists(p, ec);
    });
  }
  return out;
}

// The sectors the image holds as zeros, runs joined: "40-41, 100".
std::string RangeList(const std::vector<SectorRun>& ranges, size_t limit) {
  std::string out;
  size_t shown = 0;
  for (const SectorRun& r : ranges) {
    if (shown == limit) {
      out += ", ... (" + std::to_string(ranges.size() - shown) + " more runs)";
      break;
    }
    if (!out.empty()) out += ", ";
    out += std::to_string(r.first);
    if (r.last != r.first) out += "-" + std::to_string(r.last);
    ++shown;
  }
  return out;
}

// Why a reader found nothing to read, in the words of the summary.
const char* NoDiscText(NothingToRead why) {
  switch (why) {
    case NothingToRead::NoMedium: return "no disc in drive, or the door is open";
    case NothingToRead::Blank: return "the disc is blank";
    case NothingToRead::NoTracks: return "the disc has no tracks";
    case NothingToRead::InspectionFailed: return "the disc could not be inspected";
    case NothingToRead::None: break;
  }
  return "";
}

// The sectors the image holds as zeros, as the reader counted them: what the summary, the JSON
// damage lines and the map file report.
std::vector<cli::SectorRange> ZeroFilled(const DiscReadReport& report) {
  std::vector<cli::SectorRange> out;
  for (const SectorRun& r : report.zeroRuns) out.push_back({r.first, r.last - r.first + 1});
  return out;
}

uint32_t Load(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).load(std::memory_order_relaxed);
}

// What a read is to do, settled before any file is made.
struct ReadPlan {
  Format format;
  ReadMode readMode = ReadMode::ByDisc;
  std::string windowsPath;
  ImageFiles files;
  cli::Drive drive;
  std::unique_ptr<cli::Inspection> inspection;
  uint64_t expectedBytes = 0;
};
// PlanRead's answer when the read may go on.
constexpr int kGoOn = -1;

// What the read came to, for the summary.
struct ReadRun {
  CallOutcome result = CallOutcome::Failed;
  DiscReadReport report;
  uint32_t total = 0;
  uint32_t sectorsDone = 0;  // what the reader read, also when it stopped
  uint64_t roomAtStart = 0;
  uint64_t leastRoom = 0;
  std::string notMoved;  // why a complete image did not take its names
  int64_t logBefore = cli::kNoLog;
  ImageAudioSums sums;     // of the finished image under its own names
  bool described = false;  // the finished image parsed
  bool offsetCorrected = false;
};

// Everything about the image, the map file and the disc, before any file is made: kGoOn, or the
// status the command ends with (said already).
int PlanRead(const ReadOptions& options, ReadPlan* plan) {
  const std::optional<Format> named =
      options.format.empty() ? ReadFormatOfPath(options.image) : ReadFormatNamed(options.format);
  if (!named) {
    cli::Error("read: cannot tell the format from \"" + options.image +
               "\"; name it with --format " + JoinedFormatNames());
    return cli::kExitUsage;
  }
  // The sheet (descriptor) names its data file by its own name with the extension swapped
  // (x.cue -> x.bin, x.mds -> x.mdf): without the extension the two could be one file.
  const Format* format = &*named;
  const std::optional<Format> byPath = ReadFormatOfPath(options.image);
  if (!format->companion.empty() && (!byPath || byPath->number != format->number)) {
    cli::Error(std::string("read: ") + (format->number == KVX_FORMAT_MDS ? "an " : "a ") +
               format->title + " image needs a " + format->extension +
               " path for its sheet (the data file is named from it: disc" + format->extension +
               " and disc" + format->companion + "); \"" + options.image + "\" has no " +
               format->extension + " extension");
    return cli::kExitUsage;
  }
  ReadMode readMode = ReadMode::ByDisc;
  for (const ReadModeName& m : kReadModes) {
    if (options.readMode == m.name) readMode = m.mode;
  }
  // An ISO holds 2048-byte user data and a BIN raw 2352-byte sectors, nothing else.
  const bool isoMode = format->fixedMode == ReadMode::UserData && readMode != ReadMode::ByDisc &&
                       readMode != ReadMode::UserData;
  const bool cueMode = format->fixedMode == ReadMode::Raw && readMode != ReadMode::ByDisc &&
                       readMode != ReadMode::Raw;
  if (isoMode || cueMode) {
    cli::Error(std::string("read: an ") + format->title + " image is always read " + (isoMode ? "cooked" : "raw") +
               "; --read-mode " + options.readMode + " does not apply");
    return cli::kExitUsage;
  }
  if (options.hash && !cli::HashingAvailable()) {
    std::string why;
    cli::HashFile("", nullptr, nullptr, &why);
    cli::Error("read: " + why);
    return cli::kExitUsage;
  }

  // Everything about the files is settled before the drive is touched.
  const std::string windowsPath = LibraryPathOf(options.image);
  const ImageFiles files = FilesOf(*format, windowsPath);
  if (files.main.empty()) {
    cli::Error("read: " + options.image + ": the drive letter of this path is not mapped (KVXDISC_DRIVE_<L>)");
    return cli::kExitUsage;
  }
  const std::vector<std::string> finals = AllFiles(files, false);
  // A map file over a file of the image would leave one of the two (ddrescue refuses the same).
  if (!options.mapfile.empty()) {
    const std::string dataFile = fs::path(files.data).filename().string();
    const std::string mapName = fs::path(options.mapfile).filename().string();
    const bool pieceName =
        mapName.size() == dataFile.size() + 4 &&
        mapName.compare(0, dataFile.size(), dataFile) == 0 && mapName[dataFile.size()] == '.' &&
        std::all_of(mapName.begin() + static_cast<long>(dataFile.size()) + 1, mapName.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    bool clash = pieceName && cli::SameFile(fs::path(options.mapfile).parent_path().string().empty()
                                                ? std::string(".")
                                                : fs::path(options.mapfile).parent_path().string(),
                                            fs::path(files.data).parent_path().string());
    for (const std::string& file : finals) clash = clash || cli::SameFile(options.mapfile, file);
    if (clash) {
      cli::Error("read: the map file " + options.mapfile + " would be a file of the image " +
                 options.image + "; name another one");
      return cli::kExitUsage;
    }
  }
  std::vector<std::string> targets = finals;
  for (const std::string& piece : PiecesOf(files.data)) targets.push_back(piece);
  if (!options.mapfile.empty()) targets.push_back(options.mapfile);
  if (!cli::RefuseNonRegular(targets, "read")) return cli::kExitFailed;
  std::vector<std::string> mustNotExist = finals;
  if (!options.mapfile.empty()) mustNotExist.push_back(options.mapfile);
  if (!cli::RefuseExisting(mustNotExist, options.force, "read")) return cli::kExitFailed;
  if (!cli::CheckWritableFolder(files.main, "read") || !cli::CheckWritableFolder(files.data, "read") ||
      (!options.mapfile.empty() && !cli::CheckWritableFolder(options.mapfile, "read"))) {
    return cli::kExitFailed;
  }

  cli::Drive drive;
  if (!cli::PrepareDrive(options.drive, &drive)) return cli::kExitFailed;

  // What is in the drive, asked first, so that an empty drive or a blank disc is said in words
  // and an image a FAT volume cannot hold is refused before any file is made.
  auto inspection = std::make_unique<cli::Inspection>();
  std::string unanswered;
  bool inspected = false;
  cli::RouteLibraryOutput(
      [&] { inspected = cli::InspectDrive(drive, inspection.get(), &unanswered); });
  if (!inspected) {
    cli::Error("read: " + unanswered);
    return cli::kExitFailed;
  }
  const std::string because = cli::UnreadableBecause(inspection->disc);
  if (!because.empty()) return cli::FailedBeforeStart("read", because, "nothing written");
  if (format->fixedMode == ReadMode::Raw && inspection->disc.rawRefused) {
    cli::Error(std::string("read: this drive cannot read CDs raw, which ") + format->title +
               " needs; read it as ISO (--format iso) (" + drive.description + ")");
    return cli::kExitFailed;
  }
  const uint64_t expectedBytes =
      static_cast<uint64_t>(inspection->disc.sectors) * format->bytesPerSector;
  if (TooLargeForVolume(*format, windowsPath, expectedBytes)) {
    cli::Error("read: " + files.data + " would be " + std::to_string(expectedBytes) +
               " bytes, more than the file system there holds in one file (FAT: 4 GiB less a byte); "
               "the kvx format continues in pieces (--format kvx), or choose another folder");
    return cli::kExitFailed;
  }

  plan->format = *format;
  plan->readMode = readMode;
  plan->windowsPath = windowsPath;
  plan->files = files;
  plan->drive = drive;
  plan->inspection = std::move(inspection);
  plan->expectedBytes = expectedBytes;
  return kGoOn;
}

// The read itself, into a staging folder whose files take the image's names once it is
// complete. kGoOn, or the status the command ends with.
int ExecuteRead(const ReadOptions& options, const ReadPlan& plan, ReadRun* run) {
  const Format* format = &plan.format;
  const ImageFiles& files = plan.files;
  const cli::Drive& drive = plan.drive;
  const DiscInspection* inspection = &plan.inspection->disc;
  // The image is made in a folder of its own beside it and takes its names only when complete:
  // an older image stays as it was until then, whatever stops the read.
  cli::Staging staging;
  if (!staging.Begin(files.main, "read")) return cli::kExitFailed;
  const std::string stagedMain = staging.PathFor(files.main);
  const std::string stagedData = staging.PathFor(files.data);
  const std::vector<std::string> oldPieces = PiecesOf(files.data);

  uint32_t total = 0;
  uint32_t done = 0;
  uint32_t abortFlag = 0;
  cli::InstallAbortHandler(&abortFlag);
  const NotifyWindow window = CreateNotifyWindow();
  cli::Note(std::string("read: ") + format->title + " from " + drive.description + " into " + options.image);
  cli::Emit({{"event", "start"},
             {"command", "read"},
             {"image", options.image},
             {"format", format->name},
             {"drive", drive.description},
             {"sectors", inspection->sectors}});
  const int64_t logBefore = cli::LogStamp();

  CallOutcome result = CallOutcome::Failed;
  uint32_t track = 0;
  // The sectors read, from the reader's own progress notifications: a reader that stops ends on
  // a last one with its total, which is not what it read.
  uint32_t lastProgress = 0;
  uint32_t progressBefore = 0;
  auto take = [&] {
    for (const cli::Notification& n : cli::DrainNotifications()) {
      if (n.code == NOTIFY_TRACK_START) ++track;
      if (n.code == NOTIFY_READ_PROGRESS) {
        progressBefore = lastProgress;
        lastProgress = n.value;
      }
    }
  };
  cli::ProgressBar bar;
  const uint64_t roomAtStart = cli::FreeSpace(stagedData);
  uint64_t leastRoom = roomAtStart;
  // ReadCDImage gives its reader no window, so the notifications would land in the queue of the
  // thread that runs the read. The read runs on a worker thread here (the bar is drawn on this
  // one), so the reader is handed a window of this thread instead: its notifications queue here,
  // where they are taken while the read goes on, and the queue's 10,000-message bound is never
  // reached on a large disc.
  DiscReadRequest request;
  request.drive = cli::AddressOf(drive);
  request.format = *format;
  request.imagePath = stagedMain;
  request.mode = plan.readMode;
  request.skipSectors = options.skip;
  request.paranoid = options.paranoid;
  request.noLog = options.noLog;
  request.window = window;
  request.abortFlag = &abortFlag;
  request.totalSectors = &total;
  request.doneSectors = &done;
  DiscReadReport read;
  cli::RunJob([&] { read = ReadDiscImage(request); },
              [&] {
                take();
                leastRoom = std::min(leastRoom, cli::FreeSpace(stagedData));
                const std::string label =
                    track != 0 ? "track " + std::to_string(track) : std::string();
                const uint32_t now = Load(&done);
                // Once stopping, the counter may jump to the total the reader ends on.
                if (!cli::AbortRequested())
                  bar.Update(now, Load(&total), label);
                else
                  bar.Update(std::min(now, lastProgress), Load(&total), "stopping...");
              },
              100);
  result = read.outcome;
  take();
  // What was read: all of it for a finished read; for one that stopped, the reader's count
  // before the total it ends on.
  const uint32_t sectorsDone = result == CallOutcome::Done ? done
                               : lastProgress == total && result == CallOutcome::Aborted
                                   ? progressBefore
                                   : lastProgress;
  bar.Update(sectorsDone, total);
  bar.Finish();
  DestroyNotifyWindow(window);

  // The drive's read offset corrected in the finished image's audio (the disc's audio as one
  // stream) while it is still staged: an image that could not be corrected takes no names.
  std::string notMoved;
  if (result == CallOutcome::Done && options.readOffset != 0 && inspection->hasAudio) {
    std::string why;
    bool corrected = false;
    cli::RouteLibraryOutput([&] {
      corrected = CorrectImageOffset(LibraryPathOf(stagedMain), options.readOffset, &why);
    });
    if (corrected) {
      run->offsetCorrected = true;
    } else {
      cli::Error("read: the read offset could not be corrected: " + why);
      result = CallOutcome::Failed;
      notMoved =
          "the read offset could not be corrected (" + why + "); an older image is as it was";
    }
  }

  // The image complete: its files take their names, the sheet or descriptor last, and an older
  // image's pieces the new one does not have go.
  if (result == CallOutcome::Done) {
    std::vector<std::string> order;
    const fs::path dataFolder = fs::path(files.data).parent_path();
    for (const std::string& piece : PiecesOf(stagedData))
      order.push_back((dataFolder / fs::path(piece).filename()).string());
    if (files.data != files.main) order.push_back(files.data);
    order.push_back(files.main);
    if (!staging.Commit(order, oldPieces, "read")) {
      result = CallOutcome::Failed;
      notMoved =
          "the finished image could not take its names (see above); an older image is as it was";
    }
  }
  staging.Discard();
  // The checksums are taken from the image under its own names.
  const std::optional<ImageFormatName> kind = ImageFormatOfName(options.image);
  if (result == CallOutcome::Done && kind) {
    ImageReport image;
    cli::RouteLibraryOutput(
        [&] { image = InspectImage(LibraryPathOf(files.main), kind->kind, options.image); });
    run->described = image.outcome == ImageReport::Outcome::Described;
    run->sums = std::move(image.audio);
  }
  run->result = result;
  run->report = std::move(read);
  run->total = total;
  run->sectorsDone = sectorsDone;
  run->roomAtStart = roomAtStart;
  run->leastRoom = leastRoom;
  run->notMoved = notMoved;
  run->logBefore = logBefore;
  return kGoOn;
}

// The summary of a read: the human text and the JSON summary, from one place. The status.
int SummarizeRead(const ReadOptions& options, const ReadPlan& plan, const ReadRun& run) {
  const Format* format = &plan.format;
  const ImageFiles& files = plan.files;
  const DiscInspection* inspection = &plan.inspection->disc;
  const ReadMode readMode = plan.readMode;
  const uint64_t expectedBytes = plan.expectedBytes;
  const CallOutcome result = run.result;
  const uint32_t total = run.total;
  const uint32_t sectorsDone = run.sectorsDone;
  const uint64_t roomAtStart = run.roomAtStart;
  const uint64_t leastRoom = run.leastRoom;
  const std::string& notMoved = run.notMoved;
  // What the reader itself found: the summary shows the image, not the notifications.
  const DiscReadReport& report = run.report;
  std::vector<cli::SectorRange> damage = ZeroFilled(report);
  for (const SectorRun& r : report.damagedRuns) damage.push_back({r.first, r.last - r.first + 1});
  std::sort(damage.begin(), damage.end(),
            [](const cli::SectorRange& a, const cli::SectorRange& b) { return a.first < b.first; });
  const bool clean = report.zeroFilled == 0 && report.damaged == 0;
  std::string outcome = "failed, no image kept";
  int status = cli::kExitFailed;
  std::string reason;
  if (result == CallOutcome::Done) {
    outcome = clean ? "read"
              : report.zeroFilled == 0
                  ? "read, with damaged audio sectors (wrong after every re-read)"
                  : "read, with sectors that could not be read stored as zeros";
    status = clean ? cli::kExitClean : cli::kExitDamaged;
  } else if (result == CallOutcome::Aborted) {
    outcome = options.force ? "aborted; nothing written, an older image is as it was"
                            : "aborted; nothing written";
    status = cli::AbortExitStatus();
  } else if (!notMoved.empty()) {
    reason = notMoved;
    outcome = "failed, no image kept: " + reason;
  } else if (report.nothing != NothingToRead::None) {
    reason = NoDiscText(report.nothing);
    outcome = "failed: " + reason + "; nothing written";
  } else if (!report.refused.empty()) {
    reason = report.refused;
    outcome = "refused: " + reason + "; nothing written";
  } else if (report.unreadable) {
    reason = format->fixedMode == ReadMode::Raw && inspection->rawRefused
                 ? "this drive cannot read CDs raw"
                 : "no sector of the disc reads in this format's read mode";
    outcome = "failed: " + reason + "; nothing written";
  } else {
    // The reader deletes what it wrote when it fails; the room the read left on the way tells a
    // full disk from the rest.
    if (leastRoom < cli::kFullDiskSlack || roomAtStart < expectedBytes + cli::kFullDiskSlack) {
      reason = "no space left on the disk holding " + files.data + " (it stopped after " +
               std::to_string(sectorsDone) + " of " + std::to_string(total) + " sectors)";
    } else {
      reason = "the image could not be written or the drive stopped answering (the log says which)";
    }
    outcome = "failed, no image kept: " + reason;
  }
  cli::Say("result: " + outcome);
  // A refused or failed read leaves an older file of that name as it was: it is not this image.
  std::error_code ec;
  const uintmax_t bytes = fs::file_size(files.data, ec);
  if (result != CallOutcome::Done) {
    cli::Say("image: none written");
  } else if (!ec && format->companion.empty()) {
    cli::Say("image: " + options.image + " (" + format->title + ", " + std::to_string(bytes) + " bytes)");
  } else {
    cli::Say("image: " + options.image + " (" + format->title + ")");
  }
  const uint32_t sectorsRead = report.discSectors - report.zeroFilled - report.notRead;
  if (result == CallOutcome::Done) {
    cli::Say(std::string("read mode: ") + ReadModeTitle(report.mode));
    if (readMode != ReadMode::ByDisc && readMode != report.mode) {
      const char* why = inspection->family == DiscFamily::Dvd ? "a DVD has no raw sectors"
                        : readMode == ReadMode::UserData && inspection->hasAudio
                            ? "the disc has audio tracks, which have no 2048-byte form"
                            : "the drive does not read the disc that way";
      cli::Say("--read-mode " + options.readMode + " not used: " + why);
    }
    cli::Say("sectors: " + std::to_string(sectorsRead) + " read, " + std::to_string(report.zeroFilled) +
             " zero-filled, of the disc's " + std::to_string(report.discSectors));
    if (report.notRead != 0) {
      cli::Say("audio: " + std::to_string(report.notRead) +
               " sectors kept as zeros (an ISO has no room for audio; read it as CUE/BIN or KVX)");
    }
    if (report.isoStartLba != 0) {
      const std::string start = std::to_string(report.isoStartLba);
      cli::Say("file system: starts at sector " + start +
               " (every sector at its own address; isoinfo -T " + start +
               ", mount -o loop,sbsector=" + start + ")");
    }
    if (report.zeroFilled == 0) {
      cli::Say("zero-filled: none");
    } else {
      cli::Say("zero-filled: LBA " + RangeList(report.zeroRuns, 40));
    }
    if (!report.audioCheck.empty()) {
      cli::Say(std::string("audio checked: ") + (report.audioCheck == "c2"
                                                     ? "by the drive's C2 pointers"
                                                     : "by two reads compared"));
    }
    if (report.cdText) {
      cli::Say("cd-text: title \"" + cli::ShownLabel(report.cdTextTitle) + "\", performer \"" +
               cli::ShownLabel(report.cdTextPerformer) + "\"");
    }
    if (report.cdTextBadPacks != 0) {
      cli::Say("cd-text: " + std::to_string(report.cdTextBadPacks) +
               " packs with a wrong CRC ignored");
    }
    if (report.damaged != 0) {
      cli::Say("damaged audio: " + std::to_string(report.damaged) + " sectors, LBA " +
               RangeList(report.damagedRuns, 40));
    }
  } else {
    cli::Say("sectors: " + std::to_string(sectorsDone) + " of " + std::to_string(total) +
             " read before it ended");
  }
  for (const cli::SectorRange& r : damage) {
    cli::Emit({{"event", "damaged"}, {"first", r.first}, {"last", r.first + r.count - 1}, {"sectors", r.count}});
  }

  nlohmann::json summary = cli::SummaryEvent("read",
                                             status == cli::kExitClean        ? "read"
                                             : status == cli::kExitDamaged    ? "damaged"
                                             : result == CallOutcome::Aborted ? "aborted"
                                                                              : "failed",
                                             status);
  summary["image"] = options.image;
  summary["format"] = format->name;
  summary["sectors_total"] = total;
  summary["sectors_done"] = sectorsDone;
  summary["damaged_ranges"] = damage.size();
  if (result == CallOutcome::Done) {
    summary["read_mode"] = ReadModeKey(report.mode);
    if (readMode != ReadMode::ByDisc) summary["read_mode_asked"] = options.readMode;
    summary["image_sectors"] = report.imageSectors;
    summary["disc_sectors"] = report.discSectors;
    summary["sectors_read"] = sectorsRead;
    summary["sectors_zero_filled"] = report.zeroFilled;
    summary["audio_sectors_not_read"] = report.notRead;
    summary["sectors_damaged"] = report.damaged;
    summary["audio_check"] = report.audioCheck.empty() ? "none" : report.audioCheck;
    if (report.cdText)
      summary["cd_text"] = {{"title", report.cdTextTitle}, {"performer", report.cdTextPerformer}};
    if (report.cdTextBadPacks != 0) summary["cd_text_bad_packs"] = report.cdTextBadPacks;
    if (report.isoStartLba != 0) summary["file_system_start"] = report.isoStartLba;
  }
  if (!reason.empty()) summary["reason"] = reason;

  if (result == CallOutcome::Done && run.described &&
      !cli::SayAudioChecksums(run.sums, &run.offsetCorrected, &summary)) {
    cli::Error("read: the image's audio could not be read back for its checksums");
  }
  if (status == cli::kExitClean || status == cli::kExitDamaged) {
    if (!options.mapfile.empty()) {
      // The map covers the data file as one run of equal sectors from LBA 0, which it is when the
      // image holds the disc's own sectors only, each of one size.
      std::error_code sizeError;
      const uintmax_t dataBytes = fs::file_size(files.data, sizeError);
      const uint32_t sectors = report.imageSectors;
      const uint32_t sectorSize =
          !sizeError && sectors != 0 && dataBytes % sectors == 0 ? static_cast<uint32_t>(dataBytes / sectors) : 0;
      const bool uniform = sectors == report.discSectors && IsImageSectorSize(sectorSize);
      // The image is kept either way; the map file asked for is not, which the status says.
      if (!uniform) {
        cli::Error("read: no map file: " + files.data +
                   " does not hold the disc's sectors as one run of equal sectors (pregaps, mixed sizes or "
                   "a trailer)");
        status = cli::kExitFailed;
        summary["status"] = status;
        summary["mapfile_error"] = "the image's sectors are not one run of equal sectors";
      } else if (cli::WriteMapFile(options.mapfile, 0, sectors, sectors, sectorSize, damage, true, "read")) {
        cli::Say("map file: " + options.mapfile);
        summary["mapfile"] = options.mapfile;
      } else {
        status = cli::kExitFailed;
        summary["status"] = status;
        summary["mapfile_error"] = "could not be written";
      }
    }
    if (options.hash) {
      nlohmann::json hashes = nlohmann::json::array();
      for (const std::string& file : AllFiles(files, true)) {
        std::string sha, md5, why;
        if (cli::HashFile(file, &sha, &md5, &why)) {
          cli::Say("sha256: " + sha + "  " + file);
          cli::Say("md5: " + md5 + "  " + file);
          hashes.push_back({{"file", file}, {"sha256", sha}, {"md5", md5}});
        } else {
          cli::Error("read: cannot hash " + why);
        }
      }
      summary["hashes"] = hashes;
    }
  }
  cli::SayLog(options.noLog, run.logBefore);
  cli::Emit(summary);
  return status;
}

int RunRead(const ReadOptions& options) {
  ReadPlan plan;
  if (const int status = PlanRead(options, &plan); status != kGoOn) return status;
  ReadRun run;
  if (const int status = ExecuteRead(options, plan, &run); status != kGoOn) return status;
  return SummarizeRead(options, plan, run);
}

}  // namespace

void AddReadCommand(CLI::App& app) {
  auto options = std::make_shared<ReadOptions>();
  CLI::App* command = app.add_subcommand(
      "read",
      "Read the disc into IMAGE. Unreadable sectors are read again one by one, then stored as zeros; "
      "the read goes on past them, and the summary lists exactly which sectors are zeros (exit status 3). "
      "Nothing is written, and an existing IMAGE is left alone, when there is no disc, the disc is blank, "
      "or the format cannot hold it (a DVD as CUE/BIN, an audio CD as ISO)");
  cli::AddDriveOptions(command, &options->drive);
  command->add_option("IMAGE", options->image, "The image to write; for CUE/BIN the .cue sheet (x.cue, its BIN x.bin), for MDS/MDF the .mds "
                      "descriptor (x.mds, its data x.mdf)")->required();
  command
      ->add_option("--format", options->format,
                   "iso, cue, mds or kvx (default: from IMAGE's extension)")
      ->check(CLI::IsMember(ReadableFormatNames()));
  command->add_option("--skip", options->skip,
                      "Sectors to jump over in a damaged area, halved while the sector that far ahead reads")
      ->check(CLI::Range(0u, 1000000u))
      ->capture_default_str();
  command->add_option("--read-mode", options->readMode,
                      "cooked (2048-byte user data), raw (2352-byte sectors) or raw+sub (2448, with the "
                      "sub-channel) for MDS and KVX. Default: raw for a CD with audio or mode 2 tracks, "
                      "cooked otherwise; audio tracks are always read raw (the summary says when the mode asked was "
                      "not used). ISO is always cooked, CUE/BIN raw")
      ->check(CLI::IsMember({"cooked", "raw", "raw+sub"}));
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command->add_flag("-f,--force", options->force, "Overwrite an existing image (and its BIN, MDF or pieces)");
  command->add_option("--mapfile", options->mapfile,
                      "Write a GNU ddrescue map file of the image's sectors: finished and bad ranges");
  command->add_flag("--hash", options->hash, "Print the SHA-256 and MD5 of every image file written");
  command->add_flag(
      "--paranoid", options->paranoid,
      "On a drive without C2 error pointers, read audio twice and compare; a sector re-read until "
      "two reads agree, else counted damaged (exit status 3). With C2 the drive's pointers decide");
  command
      ->add_option(
          "--read-offset", options->readOffset,
          "The drive's read offset correction in samples (as the published lists give it): the "
          "image's audio is moved by it, across track boundaries")
      ->check(CLI::Range(-MaxReadOffsetSamples(), MaxReadOffsetSamples()));
  command->callback([options] { cli::SetExitStatus(RunRead(*options)); });
}
