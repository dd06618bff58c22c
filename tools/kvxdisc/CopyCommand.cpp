// kvxdisc copy DEST: every file of the DVD's UDF volume into a folder, going on past unreadable
// sectors (written as zeros), with a progress bar, Ctrl-C to stop, and a summary of what could
// not be read.
#include <atomic>
#include <chrono>
#include <cstdio>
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

// What the copy reports per file, with the sectors of its unreadable chunks as errorSector gave
// them. The copy runs on its own thread; its callbacks come from there.
class CopyWatch : public CopyObserver {
 public:
  struct File {
    CopiedFile copy;
    std::vector<uint32_t> badChunks;  // first sector of each chunk written as zeros
  };

  explicit CopyWatch(uint32_t* errorSector) : errorSector_(errorSector) {}

  void Listed(int files, u64) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_ = files;
  }
  void FileStarted(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = file.discPath;
    bad_.clear();
  }
  void ChunkDone(const CopiedFile& file) override {
    // The counter is written on this same thread just before: no race in reading it here.
    if (file.failedChunks > bad_.size()) bad_.push_back(LoadCounter(errorSector_));
  }
  void FileDone(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(File{file, bad_});
  }

  std::string Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  int Listed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_;
  }
  std::vector<File> Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  uint32_t* errorSector_;
  mutable std::mutex mutex_;
  int listed_ = 0;
  std::string current_;
  std::vector<uint32_t> bad_;
  std::vector<File> files_;
};

std::string SectorList(const std::vector<uint32_t>& sectors, size_t limit) {
  std::string out;
  for (size_t i = 0; i < sectors.size() && i < limit; ++i) {
    if (!out.empty()) out += ", ";
    out += std::to_string(sectors[i]);
  }
  if (sectors.size() > limit) out += std::string(", ... (") + std::to_string(sectors.size() - limit) + " more)";
  return out;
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
  CopyWatch watch(&errorSector);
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
  std::thread worker([&] {
    result = CopyDvdFilesWith(request);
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

  const std::vector<CopyWatch::File> files = watch.Files();
  int clean = 0;
  std::vector<const CopyWatch::File*> damaged;
  std::vector<const CopyWatch::File*> notCreated;
  for (const CopyWatch::File& f : files) {
    if (!f.copy.created) {
      notCreated.push_back(&f);
    } else if (f.copy.failedChunks != 0) {
      damaged.push_back(&f);
    } else if (f.copy.finished) {
      ++clean;
    }
  }
  const int listed = watch.Listed();

  const char* outcome = "copied";
  if (result == -1) {
    outcome = "aborted";
  } else if (result == 0) {
    outcome = "stopped: the drive stopped answering, or a file could not be written";
  } else if (listed == 0) {
    outcome = "nothing to copy: no readable UDF volume with files on the disc";
  }
  std::printf("result: %s\n", outcome);
  std::printf("files: %d of %d copied cleanly into %s\n", clean, listed, options.dest.c_str());
  std::printf("sectors: %u of %u\n", doneSectors, totalSectors);
  if (damaged.empty()) {
    std::printf("unreadable: none\n");
  } else {
    std::printf("unreadable: %zu %s, zeros written in place of the chunks at these sectors of each:\n",
                damaged.size(), damaged.size() == 1 ? "file" : "files");
    for (const CopyWatch::File* f : damaged) {
      std::printf("  %s: %s\n", f->copy.discPath.c_str(), SectorList(f->badChunks, 20).c_str());
    }
  }
  if (!notCreated.empty()) {
    std::printf("not created: %zu %s\n", notCreated.size(), notCreated.size() == 1 ? "file" : "files");
    for (const CopyWatch::File* f : notCreated) std::printf("  %s\n", f->copy.destination.c_str());
  }
  if (options.noLog) {
    std::printf("log: off\n");
  } else {
    const std::string log = cli::LogHostPath();
    std::printf("log: %s\n", log.empty() ? "C:\\burn.log (drive C: is not mapped)" : log.c_str());
  }

  if (result == -1) return 130;
  // A disc that lists nothing has not been copied, whatever the loop says.
  return result == 1 && listed > 0 && clean == listed ? 0 : 1;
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
