// kvxdisc read IMAGE: the disc in the drive into an ISO, CUE/BIN, MDS/MDF or KVX image, through
// the library's ReadCDImage, with a progress bar, Ctrl-C to stop, and a summary of what the image
// holds: the sectors read, and exactly which ones are zeros because they could not be read.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "image/ReaderSupport.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Paths.h"

namespace {

struct ReadOptions {
  cli::DriveOptions drive;
  std::string image;
  std::string format;
  uint32_t skip = 100;
  bool noLog = false;
  std::string readMode;  // cooked, raw, raw+sub; empty: the disc chooses
};

struct ReadModeName {
  const char* name;
  i32 mode;
  const char* title;
};
constexpr ReadModeName kReadModes[] = {
    {"cooked", READ_MODE_USER_DATA, "cooked (2048-byte user data)"},
    {"raw", READ_MODE_RAW, "raw (2352-byte sectors)"},
    {"raw+sub", READ_MODE_RAW_PW, "raw with sub-channel (2448-byte sectors)"},
};

const char* ReadModeTitle(i32 mode) {
  for (const ReadModeName& m : kReadModes) {
    if (m.mode == mode) return m.title;
  }
  return "?";
}

struct Format {
  const char* name;
  const char* extension;
  uint32_t number;  // ReadCDImage's image format
  const char* title;
};
constexpr Format kFormats[] = {
    {"iso", ".iso", KVX_FORMAT_ISO, "ISO"},
    {"cue", ".cue", KVX_FORMAT_CUE, "CUE/BIN"},
    {"mds", ".mds", KVX_FORMAT_MDS, "MDS/MDF"},
    {"kvx", ".kvx", KVX_FORMAT_KVX, "KVX"},
};

const Format* FormatNamed(const std::string& name) {
  for (const Format& f : kFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const Format* FormatOfPath(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  for (const Format& f : kFormats) {
    const std::string ext = f.extension;
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return &f;
  }
  return nullptr;
}

// The sectors the image holds as zeros, runs joined: "40-41, 100".
std::string RangeList(const std::vector<LbaRange>& ranges, size_t limit) {
  std::string out;
  size_t shown = 0;
  for (const LbaRange& r : ranges) {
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
const char* NoDiscText(NoDisc why) {
  switch (why) {
    case NoDisc::NoMedium: return "no disc in drive, or the door is open";
    case NoDisc::Blank: return "the disc is blank";
    case NoDisc::NoTracks: return "the disc has no tracks";
    case NoDisc::InspectionFailed: return "the disc could not be inspected";
    case NoDisc::None: break;
  }
  return "";
}

uint32_t Load(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).load(std::memory_order_relaxed);
}

int RunRead(const ReadOptions& options) {
  const Format* format = options.format.empty() ? FormatOfPath(options.image) : FormatNamed(options.format);
  if (format == nullptr) {
    std::fprintf(stderr,
                 "read: cannot tell the format from \"%s\"; name it with --format iso|cue|mds|kvx\n",
                 options.image.c_str());
    return 2;
  }
  const DiscReaderFn reader = DiscReaderForFormat(format->number);
  i32 readMode = READ_MODE_BY_DISC;
  for (const ReadModeName& m : kReadModes) {
    if (options.readMode == m.name) readMode = m.mode;
  }
  // An ISO holds 2048-byte user data and a BIN raw 2352-byte sectors, nothing else.
  const bool isoMode = format->number == KVX_FORMAT_ISO && readMode != READ_MODE_BY_DISC &&
                       readMode != READ_MODE_USER_DATA;
  const bool cueMode = format->number == KVX_FORMAT_CUE && readMode != READ_MODE_BY_DISC &&
                       readMode != READ_MODE_RAW;
  if (isoMode || cueMode) {
    std::fprintf(stderr, "read: an %s image is always read %s; --read-mode %s does not apply\n", format->title,
                 isoMode ? "cooked" : "raw", options.readMode.c_str());
    return 2;
  }

  cli::Drive drive;
  if (!cli::PrepareDrive(options.drive, &drive)) return 1;

  uint32_t total = 0;
  uint32_t done = 0;
  uint32_t abortFlag = 0;
  cli::InstallAbortHandler(&abortFlag);
  platform::WindowHandle window = platform::CreateMessageWindow();
  std::fprintf(stderr, "read: %s from %s into %s\n", format->title, drive.description.c_str(),
               options.image.c_str());

  DriveRequest driveRequest;
  driveRequest.hostAdapter = drive.hostAdapter;
  driveRequest.targetId = drive.target;
  driveRequest.driveLetter = drive.letter;
  driveRequest.aspiLibrary = drive.aspiModule.c_str();
  driveRequest.skipSectors = options.skip;
  driveRequest.usePassThrough = drive.usePassThrough;
  driveRequest.logSwitch = options.noLog ? 1 : 0;
  // ReadCDImage gives its reader no window, so the notifications would land in the queue of the
  // thread that runs the read. The read runs on a worker thread here (the bar is drawn on this
  // one), so the reader is handed a window of this thread instead: its notifications queue here,
  // where they are taken while the read goes on, and the queue's 10,000-message bound is never
  // reached on a large disc.
  ReadRequest request = ReadCDImageRequest(options.image.c_str(), &abortFlag, &total, &done);
  request.window = window;
  request.readMode = readMode;

  std::atomic<bool> finished{false};
  uint32_t result = 0;
  std::thread worker([&] {
    result = ReadCDImageWith(reader, driveRequest, request);
    finished.store(true);
  });

  uint32_t track = 0;
  auto take = [&] {
    for (const cli::Notification& n : cli::DrainNotifications()) {
      if (n.code == NOTIFY_TRACK_START) ++track;
    }
  };
  cli::ProgressBar bar;
  while (!finished.load()) {
    take();
    const std::string label = track != 0 ? "track " + std::to_string(track) : std::string();
    bar.Update(Load(&done), Load(&total), cli::AbortRequested() ? "stopping..." : label);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  take();
  bar.Update(done, total);
  bar.Finish();
  platform::DestroyMessageWindow(window);

  // What the reader itself found: the summary shows the image, not the notifications.
  const ReadReport& report = LastReadReport();
  std::string outcome = "failed, no image kept";
  int status = 1;
  if (result == 1) {
    outcome = report.zeroFilled == 0 ? "read" : "read, with sectors that could not be read stored as zeros";
    status = report.zeroFilled == 0 ? 0 : 3;
  } else if (result == 0xFFFFFFFFu) {
    outcome = "aborted, image deleted";
    status = 130;
  } else if (report.noDisc != NoDisc::None) {
    outcome = std::string("failed: ") + NoDiscText(report.noDisc) + "; nothing written";
  } else if (!report.refused.empty()) {
    outcome = "refused: " + report.refused + "; nothing written";
  } else if (report.unreadable) {
    outcome = "failed: no sector of the disc reads in this format's read mode; nothing written";
  }
  std::printf("result: %s\n", outcome.c_str());
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(platform::HostPath(platform::PathFromHost(options.image.c_str())), ec);
  if (!ec && format->number != KVX_FORMAT_CUE && format->number != KVX_FORMAT_MDS) {
    std::printf("image: %s (%s, %ju bytes)\n", options.image.c_str(), format->title, bytes);
  } else {
    std::printf("image: %s (%s)\n", options.image.c_str(), format->title);
  }
  if (result == 1) {
    std::printf("read mode: %s\n", ReadModeTitle(report.readMode));
    const uint32_t read = report.discSectors - report.zeroFilled - report.notRead;
    std::printf("sectors: %u read, %u zero-filled, of the disc's %u\n", read, report.zeroFilled,
                report.discSectors);
    if (report.notRead != 0) {
      std::printf("audio: %u sectors kept as zeros (an ISO has no room for audio; read it as CUE/BIN or KVX)\n",
                  report.notRead);
    }
    if (report.zeroFilled == 0) {
      std::printf("zero-filled: none\n");
    } else {
      std::printf("zero-filled: LBA %s\n", RangeList(report.zeroRanges, 40).c_str());
    }
  } else {
    std::printf("sectors: %u of %u\n", done, total);
  }
  if (options.noLog) {
    std::printf("log: off\n");
  } else {
    const std::string log = cli::LogHostPath();
    std::printf("log: %s\n", log.empty() ? "C:\\burn.log (drive C: is not mapped)" : log.c_str());
  }
  return status;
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
  command->add_option("IMAGE", options->image, "The image to write (for CUE/BIN the .cue sheet)")->required();
  command->add_option("--format", options->format, "iso, cue, mds or kvx (default: from IMAGE's extension)")
      ->check(CLI::IsMember({"iso", "cue", "mds", "kvx"}));
  command->add_option("--skip", options->skip,
                      "Sectors to jump over in a damaged area, halved while the sector that far ahead reads")
      ->capture_default_str();
  command->add_option("--read-mode", options->readMode,
                      "cooked (2048-byte user data), raw (2352-byte sectors) or raw+sub (2448, with the "
                      "sub-channel) for MDS and KVX. Default: raw for a CD with audio or mode 2 tracks, "
                      "cooked otherwise; audio tracks are always read raw. ISO is always cooked, CUE/BIN raw")
      ->check(CLI::IsMember({"cooked", "raw", "raw+sub"}));
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command->callback([options] { cli::SetExitStatus(RunRead(*options)); });
}
