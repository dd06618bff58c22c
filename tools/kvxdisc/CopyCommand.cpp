// kvxdisc copy DEST: every file of the DVD's UDF volume into a folder, going on past unreadable
// sectors (written as zeros), with a progress bar, Ctrl-C to stop, and a summary of what could
// not be read.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "dvdcopy/DvdCopy.h"
#include "platform/Paths.h"

namespace {

struct CopyOptions {
  cli::DriveOptions drive;
  std::string dest;
  uint32_t skip = 0;
  int32_t timeout = 0;
  bool noLog = false;
};

uint32_t LoadCounter(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).load(std::memory_order_relaxed);
}

// What the copy reports per file. The copy runs on its own thread; its callbacks come from there.
class CopyWatch : public CopyObserver {
 public:
  void Listed(const CopyListing& listing) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listing_ = listing;
  }
  void FileStarted(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = file;
    inFile_ = true;
  }
  void FileDone(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(file);
    inFile_ = false;
  }

  std::string Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_.discPath;
  }
  CopyListing Listing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listing_;
  }
  // Every file the copy reached; one it was inside when an exception ended it comes last,
  // unfinished.
  std::vector<CopiedFile> Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CopiedFile> out = files_;
    if (inFile_) out.push_back(current_);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  CopyListing listing_;
  CopiedFile current_;
  bool inFile_ = false;
  std::vector<CopiedFile> files_;
};

std::string RunList(const std::vector<std::pair<u64, u64>>& runs, size_t limit) {
  std::string out;
  for (size_t i = 0; i < runs.size() && i < limit; ++i) {
    if (!out.empty()) out += ", ";
    out += std::to_string(runs[i].first);
    if (runs[i].second != runs[i].first) out += "-" + std::to_string(runs[i].second);
  }
  if (runs.size() > limit) out += std::string(", ... (") + std::to_string(runs.size() - limit) + " more)";
  return out;
}

// A destination as the user named it: the host's own path.
std::string Shown(const std::string& windowsPath) {
  const std::string host = platform::HostPath(windowsPath);
  return host.empty() ? windowsPath : host;
}

void PrintFiles(const char* title, const std::vector<const CopiedFile*>& files,
                const std::function<std::string(const CopiedFile&)>& line) {
  if (files.empty()) return;
  std::printf("%s: %zu %s\n", title, files.size(), files.size() == 1 ? "file" : "files");
  for (const CopiedFile* f : files) std::printf("  %s\n", line(*f).c_str());
}

int RunCopy(const CopyOptions& options) {
  cli::Drive drive;
  if (!cli::PrepareDrive(options.drive, &drive)) return 1;
  // The copy's own command path always loads the ASPI layer by its usual name.
  if (drive.usePassThrough == 0 && drive.aspiModule != "wnaspi32.dll") {
    std::fprintf(stderr, "copy: ASPI drives are reached through wnaspi32.dll only (asked for %s)\n",
                 drive.aspiModule.c_str());
    return 1;
  }
  const std::string dest = platform::PathFromHost(options.dest.c_str());

  uint32_t progress = 0;
  char currentPath[kCopyCurrentPathSize] = {};
  uint32_t errorSector = 0;
  uint32_t totalSectors = 0;
  uint32_t doneSectors = 0;
  uint32_t abortFlag = 0;
  cli::InstallAbortHandler(&abortFlag);

  std::fprintf(stderr, "copy: the files of %s into %s\n", drive.description.c_str(),
               options.dest.c_str());
  CopyWatch watch;
  CopyRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.target = drive.target;
  request.driveLetter = drive.letter;
  request.destFolder = dest;
  request.progress = &progress;
  request.currentPath = currentPath;
  request.errorSector = &errorSector;
  request.skipSectors = options.skip;
  request.timeoutSeconds = options.timeout;
  request.totalSectors = &totalSectors;
  request.doneSectors = &doneSectors;
  request.usePassThrough = drive.usePassThrough;
  request.abortFlag = &abortFlag;
  request.logSwitch = options.noLog ? 1 : 0;
  request.observer = &watch;
  std::atomic<bool> finished{false};
  int32_t result = 0;
  std::string failure;
  std::thread worker([&] {
    // Nothing may end the program from this thread: an exception (out of memory, mostly) is a
    // failed copy, reported like any other.
    try {
      result = CopyDvdFilesWith(request);
    } catch (const std::exception& e) {
      result = 0;
      failure = e.what();
    } catch (...) {
      result = 0;
      failure = "unknown error";
    }
    finished.store(true);
  });

  cli::ProgressBar bar;
  while (!finished.load()) {
    bar.Update(LoadCounter(&doneSectors), LoadCounter(&totalSectors),
               cli::AbortRequested() ? "stopping..." : watch.Current());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  bar.Update(doneSectors, totalSectors);
  bar.Finish();
  std::fflush(stdout);

  const std::vector<CopiedFile> files = watch.Files();
  const CopyListing listing = watch.Listing();
  int clean = 0;
  std::vector<const CopiedFile*> damaged, notCreated, renamed, incomplete;
  for (const CopiedFile& f : files) {
    if (f.renamed) renamed.push_back(&f);
    if (!f.created) {
      notCreated.push_back(&f);
      continue;
    }
    if (!f.zeroRuns.empty()) damaged.push_back(&f);
    if (f.problems != 0 || !f.finished) incomplete.push_back(&f);
    if (f.zeroRuns.empty() && f.problems == 0 && f.finished) ++clean;
  }
  const int listed = listing.files;

  std::string outcome = "copied";
  if (!failure.empty()) {
    outcome = "failed: " + failure;
  } else if (result == -1) {
    outcome = "aborted";
  } else if (!listing.volume) {
    outcome = "failed: no readable UDF volume on the disc (or no disc, or no drive)";
  } else if (result == 0) {
    outcome = "incomplete: see the files below and the log";
  } else if (listed == 0) {
    outcome = "nothing to copy: the UDF volume holds no files";
  } else if (!damaged.empty()) {
    outcome = "copied, with unreadable sectors written as zeros";
  }
  std::printf("result: %s\n", outcome.c_str());
  std::printf("files: %d of %d copied cleanly into %s\n", clean, listed, options.dest.c_str());
  std::printf("sectors: %u of %u\n", doneSectors, totalSectors);
  if (listing.leftOut != 0 || listing.unreadableDirectories != 0) {
    std::printf("not listed: %u entries left out by the listing's bounds, %u directories unreadable\n",
                listing.leftOut, listing.unreadableDirectories);
  }
  if (damaged.empty()) {
    std::printf("unreadable: none\n");
  } else {
    PrintFiles("unreadable, zeros written in place of these sectors of each", damaged,
               [](const CopiedFile& f) { return f.discPath + ": " + RunList(f.zeroRuns, 20); });
  }
  PrintFiles("renamed (the name was taken in its folder)", renamed,
             [](const CopiedFile& f) { return f.discPath + " -> " + Shown(f.destination); });
  PrintFiles("not created", notCreated, [](const CopiedFile& f) { return Shown(f.destination); });
  PrintFiles("incomplete", incomplete, [](const CopiedFile& f) {
    return Shown(f.destination) + (f.finished ? ": the disc gives less of it than its size"
                                              : ": the copy ended inside it");
  });
  if (options.noLog) {
    std::printf("log: off\n");
  } else {
    const std::string log = cli::LogHostPath();
    std::printf("log: %s\n", log.empty() ? "C:\\burn.log (drive C: is not mapped)" : log.c_str());
  }

  if (result == -1) return 130;
  if (!listing.volume || !failure.empty()) return 1;
  if (result == 1 && clean == listed) return 0;
  // Kept, with damage: zeros, or files missing or cut.
  return 3;
}

}  // namespace

void AddCopyCommand(CLI::App& app) {
  auto options = std::make_shared<CopyOptions>();
  CLI::App* command = app.add_subcommand(
      "copy", "Copy every file of the DVD's UDF volume into DEST, going on past unreadable sectors");
  cli::AddDriveOptions(command, &options->drive);
  command->add_option("DEST", options->dest, "Destination folder (made when missing)")->required();
  command->add_option("--skip", options->skip,
                      "Sectors to jump over after an unreadable chunk (written as zeros)")
      ->capture_default_str();
  command->add_option("--timeout", options->timeout,
                      "Command time-out in seconds; each file's reads get twice this (0: keep the "
                      "drive's)")
      ->capture_default_str();
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command->callback([options] { cli::SetExitStatus(RunCopy(*options)); });
}
