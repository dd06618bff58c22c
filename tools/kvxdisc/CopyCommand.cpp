// kvxdisc copy DEST: every file of the DVD's UDF volume into a folder, going on past unreadable
// sectors (written as zeros), with a progress bar, Ctrl-C to stop, and a summary of what could
// not be read.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cli.h"
#include "interface/HostEntry.h"
#include "interface/ReadEntry.h"

namespace {

struct CopyOptions {
  cli::DriveOptions drive;
  std::string dest;
  uint32_t skip = 0;
  int32_t timeout = 0;
  bool noLog = false;
  bool force = false;
};

uint32_t LoadCounter(uint32_t* counter) {
  return std::atomic_ref<uint32_t>(*counter).load(std::memory_order_relaxed);
}

// The file the copy is in, for the progress bar: set on the copy's thread, read on this one.
class CurrentFile {
 public:
  void Set(const std::string& discPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = discPath;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

std::string RunList(const std::vector<std::pair<uint64_t, uint64_t>>& runs, size_t limit) {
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
  const std::string host = HostPathOf(windowsPath);
  return host.empty() ? windowsPath : host;
}

void PrintFiles(const char* title, const std::vector<const CopiedFileReport*>& files,
                const std::function<std::string(const CopiedFileReport&)>& line) {
  if (files.empty()) return;
  cli::Say(std::string(title) + ": " + std::to_string(files.size()) + (files.size() == 1 ? " file" : " files"));
  for (const CopiedFileReport* f : files) cli::Say("  " + line(*f));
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

// The unfinished file under its name with ".part" (numbered when that is taken); "" when it
// could not be renamed and was removed instead.
std::string KeepUnfinished(const std::string& hostPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (unsigned k = 1; k < 100; ++k) {
    const std::string to = hostPath + (k == 1 ? ".part" : ".part" + std::to_string(k));
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(hostPath, to, ec);
    if (!ec) return to;
    break;
  }
  fs::remove(hostPath, ec);
  return {};
}

nlohmann::json Runs(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [first, last] : runs) out.push_back({{"first", first}, {"last", last}});
  return out;
}

// What a copy is to do, settled before anything is written.
struct CopyPlan {
  std::string dest;      // as the library takes it
  std::string hostDest;  // as the host names it
  cli::Drive drive;
};
constexpr int kGoOn = -1;

// What the copy came to, for the summary.
struct CopyRun {
  DiscCopyReport report;
  uint32_t totalSectors = 0;
  uint32_t doneSectors = 0;
  uint64_t leastRoom = 0;
  int64_t logBefore = cli::kNoLog;
};

// The destination and the disc, before anything is written: kGoOn, or the status the command
// ends with (said already).
int PlanCopy(const CopyOptions& options, CopyPlan* plan) {
  // Everything about the destination is settled before the drive is touched.
  const std::string dest = LibraryPathOf(options.dest);
  const std::string hostDest = HostPathOf(dest);
  if (hostDest.empty()) {
    cli::Error("copy: " + options.dest + ": the drive letter of this path is not mapped (KVXDISC_DRIVE_<L>)");
    return cli::kExitUsage;
  }
  if (!DestinationWritable(hostDest)) return cli::kExitFailed;

  cli::Drive drive;
  if (!cli::PrepareDrive(options.drive, &drive)) return cli::kExitFailed;
  auto inspection = std::make_unique<cli::Inspection>();
  std::string unanswered;
  bool inspected = false;
  cli::RouteLibraryOutput(
      [&] { inspected = cli::InspectDrive(drive, inspection.get(), &unanswered); });
  if (!inspected) {
    cli::Error("copy: " + unanswered);
    return cli::kExitFailed;
  }
  const std::string because = cli::UnreadableBecause(inspection->disc);
  if (!because.empty()) return cli::FailedBeforeStart("copy", because, "nothing copied");
  plan->dest = dest;
  plan->hostDest = hostDest;
  plan->drive = drive;
  return kGoOn;
}

// The copy itself: kGoOn, or the status the command ends with (a destination refused).
int ExecuteCopy(const CopyOptions& options, const CopyPlan& plan, CopyRun* run) {
  const std::string& dest = plan.dest;
  const std::string& hostDest = plan.hostDest;
  const cli::Drive& drive = plan.drive;
  uint32_t totalSectors = 0;
  uint32_t doneSectors = 0;
  uint32_t abortFlag = 0;
  cli::InstallAbortHandler(&abortFlag);

  cli::Note("copy: the files of " + drive.description + " into " + options.dest);
  cli::Emit({{"event", "start"}, {"command", "copy"}, {"dest", options.dest}, {"drive", drive.description}});
  const int64_t logBefore = cli::LogStamp();
  CurrentFile current;
  DiscCopyRequest request;
  request.drive = cli::AddressOf(drive);
  request.destFolder = dest;
  request.skipSectors = options.skip;
  request.timeoutSeconds = options.timeout;
  request.totalSectors = &totalSectors;
  request.doneSectors = &doneSectors;
  request.abortFlag = &abortFlag;
  request.noLog = options.noLog;
  request.keepExisting = !options.force;
  request.fileStarted = [&current](const std::string& discPath) { current.Set(discPath); };
  DiscCopyReport report;
  cli::ProgressBar bar;
  uint64_t leastRoom = cli::FreeSpace(hostDest);
  cli::RunJob([&] { report = CopyDiscFiles(request); },
              [&] {
                leastRoom = std::min(leastRoom, cli::FreeSpace(hostDest));
                bar.Update(LoadCounter(&doneSectors), LoadCounter(&totalSectors),
                           cli::AbortRequested() ? "stopping..." : current.Get());
              },
              100);
  bar.Update(doneSectors, totalSectors);
  bar.Finish();
  if (!report.notRun.empty()) {
    cli::Error("copy: " + report.notRun);
    return cli::kExitFailed;
  }
  const std::vector<std::string>& occupied = report.occupied;
  if (!occupied.empty()) {
    for (const std::string& path : occupied)
      cli::Error("copy: " + path + " exists already; --force overwrites it");
    cli::Say("result: refused: " + options.dest + " holds " + std::to_string(occupied.size()) +
             (occupied.size() == 1 ? " file" : " files") +
             " of the disc's names already; nothing copied");
    nlohmann::json event = cli::SummaryEvent("copy", "refused", cli::kExitFailed);
    event["existing"] = occupied;
    cli::Emit(event);
    return cli::kExitFailed;
  }
  run->report = std::move(report);
  run->totalSectors = totalSectors;
  run->doneSectors = doneSectors;
  run->leastRoom = leastRoom;
  run->logBefore = logBefore;
  return kGoOn;
}

// The summary of a copy: the human text and the JSON, from one place. The status.
int SummarizeCopy(const CopyOptions& options, const CopyPlan& plan, const CopyRun& run) {
  const std::string& hostDest = plan.hostDest;
  const CallOutcome result = run.report.outcome;
  const std::string& failure = run.report.failure;
  const uint32_t totalSectors = run.totalSectors;
  const uint32_t doneSectors = run.doneSectors;
  const uint64_t leastRoom = run.leastRoom;
  const int64_t logBefore = run.logBefore;
  const std::vector<CopiedFileReport>& files = run.report.files;
  // A file the copy ended inside is no copy of the disc's file: it goes under a name that says
  // so, or, when it cannot be renamed, is removed.
  std::map<std::string, std::string>
      keptAs;  // destination -> the name it is kept under, "" removed
  for (const CopiedFileReport& f : files) {
    if (f.created && !f.finished) keptAs[f.destination] = KeepUnfinished(Shown(f.destination));
  }
  const DiscCopyReport& listing = run.report;
  // A file kept for its new name alone still counts as clean.
  int clean = run.report.clean;
  std::vector<const CopiedFileReport*> damaged, notCreated, renamed, incomplete, unfinished;
  for (const CopiedFileReport& f : files) {
    if (f.renamed) renamed.push_back(&f);
    if (!f.created) {
      notCreated.push_back(&f);
      continue;
    }
    if (!f.zeroRuns.empty()) damaged.push_back(&f);
    if (!f.finished) unfinished.push_back(&f);
    if (f.cutShort || !f.finished) incomplete.push_back(&f);
    if (f.zeroRuns.empty() && !f.cutShort && f.finished) ++clean;
  }
  const int listed = listing.listed;

  const bool fullDisk = std::min(leastRoom, cli::FreeSpace(hostDest)) < cli::kFullDiskSlack;
  std::string outcome = "copied";
  if (!failure.empty()) {
    outcome = "failed: " + failure;
  } else if (result == CallOutcome::Aborted) {
    outcome = "aborted";
  } else if (!listing.volume) {
    outcome = "failed: no readable UDF volume on the disc (or no disc, or no drive)";
  } else if (result == CallOutcome::Failed && fullDisk) {
    outcome = "incomplete: no space left on the disk holding " + hostDest + " (it stopped after " +
              std::to_string(doneSectors) + " of " + std::to_string(totalSectors) + " sectors)";
  } else if (result == CallOutcome::Failed) {
    outcome = "incomplete: see the files below and the log";
  } else if (listed == 0) {
    outcome = "nothing to copy: the UDF volume holds no files";
  } else if (!damaged.empty()) {
    outcome = "copied, with unreadable sectors written as zeros";
  }
  cli::Say("result: " + outcome);
  cli::Say("files: " + std::to_string(clean) + " of " + std::to_string(listed) + " copied cleanly into " +
           options.dest);
  cli::Say("sectors: " + std::to_string(doneSectors) + " of " + std::to_string(totalSectors));
  if (listing.leftOut != 0 || listing.unreadableDirectories != 0) {
    cli::Say("not listed: " + std::to_string(listing.leftOut) + " entries left out by the listing's bounds, " +
             std::to_string(listing.unreadableDirectories) + " directories unreadable");
  }
  if (damaged.empty()) {
    cli::Say("unreadable: none");
  } else {
    PrintFiles(
        "unreadable, zeros written in place of these sectors of each", damaged,
        [](const CopiedFileReport& f) { return f.discPath + ": " + RunList(f.zeroRuns, 20); });
  }
  PrintFiles("renamed (the name was taken in its folder)", renamed,
             [](const CopiedFileReport& f) { return f.discPath + " -> " + Shown(f.destination); });
  PrintFiles("not created", notCreated,
             [](const CopiedFileReport& f) { return Shown(f.destination); });
  PrintFiles("incomplete", incomplete, [&keptAs](const CopiedFileReport& f) {
    if (f.finished) return Shown(f.destination) + ": the disc gives less of it than its size";
    const std::string& kept = keptAs[f.destination];
    return Shown(f.destination) + ": the copy ended inside it; " +
           (kept.empty() ? "removed" : "kept as " + kept);
  });
  cli::SayLog(options.noLog, logBefore);

  // 3 only for what the disc itself gave damaged (zeros, files cut by the disc, renamed); a
  // file the copy could not make or finish is not kept, which is 1.
  int status = cli::kExitDamaged;
  if (result == CallOutcome::Aborted) {
    status = cli::AbortExitStatus();
  } else if (!listing.volume || !failure.empty() || !notCreated.empty() || !unfinished.empty() ||
             fullDisk) {
    status = cli::kExitFailed;
  } else if (result == CallOutcome::Done && clean == listed) {
    status = cli::kExitClean;
  }
  for (const CopiedFileReport* f : damaged) {
    cli::Emit({{"event", "damaged_file"}, {"path", f->discPath}, {"destination", Shown(f->destination)},
               {"zero_runs", Runs(f->zeroRuns)}});
  }
  for (const CopiedFileReport* f : renamed) {
    cli::Emit({{"event", "renamed"}, {"path", f->discPath}, {"destination", Shown(f->destination)}});
  }
  for (const CopiedFileReport* f : notCreated) {
    cli::Emit({{"event", "not_created"}, {"path", f->discPath}, {"destination", Shown(f->destination)}});
  }
  for (const CopiedFileReport* f : incomplete) {
    nlohmann::json event{{"event", "incomplete"},
                         {"path", f->discPath},
                         {"destination", Shown(f->destination)},
                         {"finished", f->finished}};
    if (!f->finished) {
      const std::string& kept = keptAs[f->destination];
      if (kept.empty())
        event["removed"] = true;
      else
        event["kept_as"] = kept;
    }
    cli::Emit(event);
  }
  nlohmann::json summary = cli::SummaryEvent("copy", outcome, status);
  summary["files_listed"] = listed;
  summary["files_clean"] = clean;
  summary["files_damaged"] = damaged.size();
  summary["files_renamed"] = renamed.size();
  summary["files_not_created"] = notCreated.size();
  summary["files_incomplete"] = incomplete.size();
  summary["sectors_total"] = totalSectors;
  summary["sectors_done"] = doneSectors;
  cli::Emit(summary);
  return status;
}

int RunCopy(const CopyOptions& options) {
  CopyPlan plan;
  if (const int status = PlanCopy(options, &plan); status != kGoOn) return status;
  CopyRun run;
  if (const int status = ExecuteCopy(options, plan, &run); status != kGoOn) return status;
  return SummarizeCopy(options, plan, run);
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
  command->add_flag(
      "-f,--force", options->force,
      "Replace files of the disc's names that DEST holds already (without it they are named and "
      "nothing is copied)");
  command->callback([options] { cli::SetExitStatus(RunCopy(*options)); });
}
