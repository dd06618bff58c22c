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
};

// Collects what the copy reports per file; the copy runs on its own thread.
class CopyWatch : public CopyObserver {
 public:
  void Listed(int files, u64 totalSectors) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_ = files;
    totalSectors_ = totalSectors;
  }
  void FileStarted(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = file.discPath;
  }
  void FileDone(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(file);
  }

  std::string Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  int Listed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_;
  }
  std::vector<CopiedFile> Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  mutable std::mutex mutex_;
  int listed_ = 0;
  u64 totalSectors_ = 0;
  std::string current_;
  std::vector<CopiedFile> files_;
};

uint32_t LoadCounter(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).load(std::memory_order_relaxed);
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

  std::fprintf(stderr, "copy: %s -> %s\n", drive.description.c_str(), options.dest.c_str());
  CopyWatch watch;
  std::atomic<bool> finished{false};
  int32_t result = 0;
  std::thread worker([&] {
    result = CopyDvdFilesWith(drive.hostAdapter, drive.target, 0, drive.letter, dest, &progress,
                              currentPath, &errorSector, options.skip, options.timeout,
                              &totalSectors, &doneSectors, drive.usePassThrough, &abortFlag, 0,
                              &watch);
    finished.store(true);
  });

  cli::ProgressBar bar;
  while (!finished.load()) {
    bar.Update(LoadCounter(&doneSectors), LoadCounter(&totalSectors), watch.Current());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  bar.Update(doneSectors, totalSectors, watch.Current());
  bar.Finish();

  const std::vector<CopiedFile> files = watch.Files();
  int clean = 0;
  std::vector<const CopiedFile*> damaged;
  std::vector<const CopiedFile*> notCreated;
  for (const CopiedFile& f : files) {
    if (!f.created) {
      notCreated.push_back(&f);
    } else if (f.failedChunks != 0) {
      damaged.push_back(&f);
    } else if (f.finished) {
      ++clean;
    }
  }

  std::printf("%d of %d files copied cleanly to %s (%u of %u sectors)\n", clean, watch.Listed(),
              options.dest.c_str(), doneSectors, totalSectors);
  if (!damaged.empty()) {
    std::printf("%zu files with unreadable chunks (written as zeros):\n", damaged.size());
    for (const CopiedFile* f : damaged) {
      std::printf("  %s: %u chunks of 32 sectors\n", f->discPath.c_str(), f->failedChunks);
    }
  }
  if (!notCreated.empty()) {
    std::printf("%zu files could not be created:\n", notCreated.size());
    for (const CopiedFile* f : notCreated) std::printf("  %s\n", f->destination.c_str());
  }
  switch (result) {
    case -1:
      std::printf("stopped: aborted\n");
      break;
    case 0:
      std::printf("stopped: the drive stopped answering or a file could not be written\n");
      break;
    default:
      break;
  }
  if (result != 1 || !damaged.empty() || !notCreated.empty()) {
    const std::string log = cli::LogHostPath();
    if (!log.empty()) std::fprintf(stderr, "log: %s\n", log.c_str());
  }

  if (result == -1) return 130;
  const bool allClean = result == 1 && clean == watch.Listed();
  return allClean ? 0 : 1;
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
  command->callback([options] { cli::SetExitStatus(RunCopy(*options)); });
}
