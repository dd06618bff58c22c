// kvxdisc copy DEST: every file of the DVD's UDF volume into a folder, going on past unreadable
// sectors (written as zeros), with a progress bar, Ctrl-C to stop, and a summary of what could
// not be read.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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

// DEST is made when missing, so its nearest existing folder must take new entries.
bool DestinationWritable(const std::string& hostDest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::absolute(hostDest, ec);
  while (!folder.empty() && !fs::exists(folder, ec) && folder != folder.root_path()) folder = folder.parent_path();
  std::string reason;
  if (cli::CanCreateIn(folder.string(), &reason)) return true;
  cli::Error("copy: cannot copy into " + hostDest + ": " + folder.string() + ": " + reason);
  return false;
}

std::string Native(const std::string& windowsPath) {
  const std::string host = platform::HostPath(windowsPath);
  return host.empty() ? windowsPath : host;
}

int RunCopy(const CopyOptions& options) {
  const std::string dest = platform::PathFromHost(options.dest.c_str());
  const std::string hostDest = platform::HostPath(dest);
  if (hostDest.empty()) {
    cli::Error("copy: " + options.dest + ": the drive letter of this path is not mapped (KVXDISC_DRIVE_<L>)");
    return cli::kExitUsage;
  }
  if (!DestinationWritable(hostDest)) return cli::kExitFailed;

  cli::Drive drive;
  if (!cli::PrepareDrive(options.drive, &drive)) return cli::kExitFailed;
  // The copy's own command path always loads the ASPI layer by its usual name.
  if (drive.usePassThrough == 0 && drive.aspiModule != "wnaspi32.dll") {
    cli::Error("copy: ASPI drives are reached through wnaspi32.dll only (asked for " + drive.aspiModule + ")");
    return cli::kExitUsage;
  }
  auto inspection = std::make_unique<cli::Inspection>();
  std::string unanswered;
  if (!cli::InspectDrive(drive, inspection.get(), &unanswered)) {
    cli::Error("copy: " + unanswered);
    return cli::kExitFailed;
  }
  const std::string because = cli::UnreadableBecause(inspection->disc);
  if (!because.empty()) {
    cli::Error("copy: " + because + " (" + drive.description + ")");
    cli::Emit({{"event", "summary"}, {"result", "failed"}, {"reason", because}, {"status", cli::kExitFailed}});
    return cli::kExitFailed;
  }

  uint32_t progress = 0;
  char currentPath[kCopyCurrentPathSize] = {};
  uint32_t errorSector = 0;
  uint32_t totalSectors = 0;
  uint32_t doneSectors = 0;
  uint32_t abortFlag = 0;
  cli::InstallAbortHandler(&abortFlag);

  cli::Note("copy: the files of " + drive.description + " into " + options.dest);
  cli::Emit({{"event", "start"}, {"command", "copy"}, {"dest", options.dest}, {"drive", drive.description}});
  const int64_t logBefore = cli::LogStamp();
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
  int32_t result = 0;
  cli::ProgressBar bar;
  cli::RunJob(
      [&] { result = CopyDvdFilesWith(request); },
      [&] {
        bar.Update(LoadCounter(&doneSectors), LoadCounter(&totalSectors),
                   cli::AbortRequested() ? "stopping..." : watch.Current());
      },
      100);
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

  const bool complete = result == 1 && listed > 0 && clean == listed;
  const char* outcome = "copied";
  int status = cli::kExitClean;
  if (result == -1) {
    outcome = "aborted";
    status = cli::AbortExitStatus();
  } else if (result == 0) {
    outcome = "stopped: the drive stopped answering, or a file could not be written";
    status = clean > 0 || !damaged.empty() ? cli::kExitDamaged : cli::kExitFailed;
  } else if (listed == 0) {
    // A disc that lists nothing has not been copied, whatever the loop says.
    outcome = "nothing to copy: no readable UDF volume with files on the disc";
    status = cli::kExitFailed;
  } else if (!complete) {
    outcome = "copied, with damage";
    status = cli::kExitDamaged;
  }
  cli::Say(std::string("result: ") + outcome);
  cli::Say("files: " + std::to_string(clean) + " of " + std::to_string(listed) + " copied cleanly into " +
           options.dest);
  cli::Say("sectors: " + std::to_string(doneSectors) + " of " + std::to_string(totalSectors));
  if (damaged.empty()) {
    cli::Say("unreadable: none");
  } else {
    cli::Say("unreadable: " + std::to_string(damaged.size()) + (damaged.size() == 1 ? " file" : " files") +
             ", zeros written in place of the chunks at these sectors of each:");
    for (const CopyWatch::File* f : damaged) {
      cli::Say("  " + f->copy.discPath + ": " + SectorList(f->badChunks, 20));
    }
  }
  for (const CopyWatch::File* f : damaged) {
    cli::Emit({{"event", "damaged_file"}, {"path", f->copy.discPath}, {"destination", Native(f->copy.destination)},
               {"bad_chunks", f->badChunks}});
  }
  if (!notCreated.empty()) {
    cli::Say("not created: " + std::to_string(notCreated.size()) + (notCreated.size() == 1 ? " file" : " files"));
    for (const CopyWatch::File* f : notCreated) {
      cli::Say("  " + Native(f->copy.destination));
      cli::Emit({{"event", "not_created"}, {"path", f->copy.discPath}, {"destination", Native(f->copy.destination)}});
    }
  }
  cli::SayLog(options.noLog, logBefore);
  cli::Emit({{"event", "summary"},
             {"command", "copy"},
             {"result", outcome},
             {"status", status},
             {"files_listed", listed},
             {"files_clean", clean},
             {"files_damaged", damaged.size()},
             {"files_not_created", notCreated.size()},
             {"sectors_total", totalSectors},
             {"sectors_done", doneSectors}});
  return status;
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
      ->check(CLI::Range(0u, 1000000u))
      ->capture_default_str();
  command->add_option("--timeout", options->timeout,
                      "Command time-out in seconds; each file's reads get twice this (0: keep the "
                      "drive's)")
      ->check(CLI::Range(0, 3600))
      ->capture_default_str();
  command->add_flag("--no-log", options->noLog, "Write no log (C:\\burn.log)");
  command->callback([options] { cli::SetExitStatus(RunCopy(*options)); });
}
