// kvxdisc read IMAGE: the disc in the drive into an ISO, CUE/BIN, MDS/MDF or KVX image, through
// the library's ReadCDImage, with a progress bar, Ctrl-C to stop, and a summary of what could not
// be read.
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
};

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

// The 9090 values: sectors that could not be read, the first sector of a failed chunk, and after
// a skip the sector where reading resumed. Shown in order, runs of consecutive LBAs joined.
std::string ErrorList(const std::vector<uint32_t>& lbas, size_t limit) {
  std::string out;
  size_t shown = 0;
  size_t i = 0;
  while (i < lbas.size() && shown < limit) {
    size_t j = i;
    while (j + 1 < lbas.size() && lbas[j + 1] == lbas[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(lbas[i]);
    if (j > i) out += "-" + std::to_string(lbas[j]);
    ++shown;
    i = j + 1;
  }
  if (i < lbas.size()) out += ", ... (" + std::to_string(lbas.size() - i) + " more)";
  return out;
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

  std::atomic<bool> finished{false};
  uint32_t result = 0;
  std::thread worker([&] {
    result = ReadCDImageWith(reader, driveRequest, request);
    finished.store(true);
  });

  std::vector<uint32_t> errors;
  uint32_t track = 0;
  uint32_t readResult = 0xFFFFFFFF;  // the reader's own 9110 value, when it posted one
  auto take = [&] {
    for (const cli::Notification& n : cli::DrainNotifications()) {
      switch (n.code) {
        case NOTIFY_READ_ERROR: errors.push_back(n.value); break;
        case NOTIFY_TRACK_START: ++track; break;
        case NOTIFY_READ_RESULT: readResult = n.value; break;
        default: break;
      }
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

  const char* outcome = "failed";
  int status = 1;
  if (result == 1) {
    outcome = "read";
    status = 0;
  } else if (result == 0xFFFFFFFFu) {
    outcome = "aborted, image deleted";
    status = 130;
  } else if (readResult == 0xFFFFFFFF) {
    outcome = "failed: the drive could not be read in this format's read mode";
  } else {
    outcome = "failed, no image kept";
  }
  std::printf("result: %s\n", outcome);
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(platform::HostPath(platform::PathFromHost(options.image.c_str())), ec);
  if (!ec && format->number != KVX_FORMAT_CUE && format->number != KVX_FORMAT_MDS) {
    std::printf("image: %s (%s, %ju bytes)\n", options.image.c_str(), format->title, bytes);
  } else {
    std::printf("image: %s (%s)\n", options.image.c_str(), format->title);
  }
  std::printf("sectors: %u of %u\n", done, total);
  if (errors.empty()) {
    std::printf("read errors: none\n");
  } else {
    std::printf("read errors: %zu reports, at LBA %s\n", errors.size(), ErrorList(errors, 40).c_str());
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
      "the read goes on past them");
  cli::AddDriveOptions(command, &options->drive);
  command->add_option("IMAGE", options->image, "The image to write (for CUE/BIN the .cue sheet)")->required();
  command->add_option("--format", options->format, "iso, cue, mds or kvx (default: from IMAGE's extension)")
      ->check(CLI::IsMember({"iso", "cue", "mds", "kvx"}));
  command->add_option("--skip", options->skip,
                      "Sectors to jump over in a damaged area, halved while the sector that far ahead reads")
      ->capture_default_str();
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command->callback([options] { cli::SetExitStatus(RunRead(*options)); });
}
