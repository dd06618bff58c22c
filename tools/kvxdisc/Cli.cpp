/*
 * Gives the commands their shared plumbing: where text and JSON go, how a stop signal reaches a
 * running job, what is checked before writing, and where new files are built. The parsed options
 * fill the output globals, BeginOutput then picks the streams, and later output is written under
 * one mutex. RunJob puts the work on a second thread with the library's printing sent aside, while
 * the calling thread ticks. New files go through Staging: Begin makes a folder beside the
 * destination, PathFor names files in it, Commit renames them into place, and Discard removes what
 * is left.
 */
#include "Cli.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Host.h"
#include "interface/HostEntry.h"

namespace cli {

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0    complete and clean\n"
    "  1    failed, or could not keep all it was asked for (a map file, a copied\n"
    "       file); what was not kept is named\n"
    "  2    usage error: a bad or missing argument, an unknown option or command\n"
    "  3    finished with damage (sectors stored as zeros, files damaged or\n"
    "       cut short by the disc); the result is kept\n"
    "  4    burn --verify: the disc was burned, but does not match the image or\n"
    "       could not be read back\n"
    "  130  stopped by SIGINT (Ctrl-C)\n"
    "  143  stopped by SIGTERM\n"
    "  129  stopped by SIGHUP\n"
    "A stopped command ends cleanly: an older image of that name is as it was,\n"
    "and nothing unfinished is left under the image's names.\n"
    "With --json, standard output carries one JSON object per line (start,\n"
    "progress, damaged ranges or files, errors, the summary; schema 1, in the man\n"
    "page) and the human text goes to standard error.";

namespace {

// Starts as failed, so a path that never calls SetExitStatus does not read as success.
int gExitStatus = kExitFailed;
bool gJson = false;
bool gQuiet = false;
std::FILE* gJsonOut = nullptr;  // the JSON stream (the original standard output) under --json
std::FILE* gTextOut =
    nullptr;  // the human text: a stream of its own on the original standard output
// Owned by the caller of InstallAbortHandler; it must outlive the job and the handler, which
// writes through it.
uint32_t* gAbortFlag = nullptr;
volatile std::sig_atomic_t gAbortCount = 0;
volatile std::sig_atomic_t gAbortSignal = 0;
std::mutex gOutputMutex;

// The first signal asks, the second forces: one Ctrl-C sets the job's flag, another ends the
// process at once. The first signal decides the status, so SIGINT followed by SIGTERM gives 128 +
// 2 = 130. _Exit runs no destructors, so a staging folder can stay behind for a later Begin to
// sweep up.
void OnSignal(int signal) {
  if (gAbortCount == 0) gAbortSignal = signal;
  gAbortCount = gAbortCount + 1;
  if (gAbortCount > 1) std::_Exit(128 + gAbortSignal);
  // The job polls the flag between blocks; a plain atomic store is the host's side of that.
  if (gAbortFlag) __atomic_store_n(gAbortFlag, 1u, __ATOMIC_RELAXED);
}

// Minutes run on without hours: 3725 seconds gives "62:05".
std::string FormatDuration(uint64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return buf;
}

}  // namespace

void SetExitStatus(int status) { gExitStatus = status; }

nlohmann::json SummaryEvent(const std::string& command, const std::string& result, int status) {
  return {{"event", "summary"}, {"command", command}, {"result", result}, {"status", status}};
}

// Say and Emit each drop their half when their mode is off, so both are called without a test. The
// status is returned and not stored in gExitStatus; the caller has to pass it on.
int FailedBeforeStart(const std::string& command, const std::string& because,
                      const std::string& nothing) {
  Say("result: failed: " + because + "; " + nothing);
  nlohmann::json event = SummaryEvent(command, "failed", kExitFailed);
  event["reason"] = because;
  Emit(event);
  return kExitFailed;
}
int ExitStatus() { return gExitStatus; }

void AddOutputOptions(CLI::App& app) {
  app.add_flag("--json", gJson,
               "One JSON object per line on standard output; human text goes to standard error");
  app.add_flag("-q,--quiet", gQuiet, "No progress and no summary; the exit status tells the outcome");
}

// Call this after the options are parsed and before the first output, since it reads gJson and
// gQuiet. Once a stream is set, another call does nothing.
void BeginOutput() {
  if (gQuiet && !gJson) {
    // Quiet means no text on standard output, the library's own lines ("using ASPI ...")
    // included; errors still reach standard error.
    std::fflush(stdout);
    std::FILE* null = std::freopen(host::NullDevice(), "w", stdout);
    (void)null;
    return;
  }
  if (gJsonOut != nullptr || gTextOut != nullptr) return;
  // Text already buffered has to leave through the original descriptor before descriptor 1 can be
  // pointed elsewhere.
  std::fflush(stdout);
  // The copy keeps the original output reachable after descriptor 1 changes. If dup or fdopen
  // fails, stream is null and plain stdout takes its place.
  const int own = ::dup(STDOUT_FILENO);
  std::FILE* stream = own >= 0 ? ::fdopen(own, "w") : nullptr;
  if (!gJson) {
    // The text has a stream of its own, so that the library's lines can be sent aside while
    // it runs (RouteLibraryOutput) without taking the summary with them.
    gTextOut = stream != nullptr ? stream : stdout;
    return;
  }
  // Standard output is the JSON stream only: the program's other output to standard output
  // goes to standard error with the rest of the text.
  gJsonOut = stream != nullptr ? stream : stdout;
  // Skipped when the copy failed: gJsonOut is then stdout itself, and moving its descriptor to
  // standard error would take the JSON along.
  if (stream != nullptr) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// The descriptor belongs to the whole process, so other threads' prints to standard output vanish
// too during the call, and two calls must not overlap. If the copy or the null device cannot be
// had, the call still runs, with its output left where it was.
void RouteLibraryOutput(const std::function<void()>& call) {
  // Standard output (the descriptor, which the library's printf shares) goes to the null device
  // for the call; the program's own text and JSON have streams of their own.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::FILE* null = saved >= 0 ? std::fopen(host::NullDevice(), "w") : nullptr;
  if (null != nullptr) ::dup2(::fileno(null), STDOUT_FILENO);
  // A destructor does the restoring so that it also happens when the call throws.
  struct Restore {
    int saved;
    std::FILE* null;
    ~Restore() {
      // The flush comes before the descriptor is put back: library text still in the buffer would
      // otherwise come out on the real output.
      std::fflush(stdout);
      if (null != nullptr) {
        ::dup2(saved, STDOUT_FILENO);
        std::fclose(null);
      }
      if (saved >= 0) ::close(saved);
    }
  } restore{saved, null};
  call();
}

// COLUMNS counts only if the whole value is a number from 20 to 1000; "80x" or "5" falls through
// to the terminal's own width. A width below 20 from there becomes 80.
size_t TerminalColumns() {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(columns, &end, 10);
    if (end != columns && *end == '\0' && n >= 20 && n <= 1000) return n;
  }
  const size_t n = host::StderrColumns();
  return n >= 20 ? n : 80;
}

bool JsonOutput() { return gJson; }
bool Quiet() { return gQuiet; }

// The flush of stdout comes first so that text printed there earlier keeps its place before this
// line.
void Say(const std::string& line) {
  if (gQuiet) return;
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fflush(stdout);
  std::FILE* to = gJson ? stderr : gTextOut != nullptr ? gTextOut : stdout;
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

namespace {

// Shares the mutex with Say and Emit, so lines from the worker and from the ticking thread do not
// mix. Callers must not hold it already, as std::mutex is not recursive.
void ToStderr(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// Not silenced by gQuiet, unlike Say and Note.
void Error(const std::string& line) {
  ToStderr(line);
  // "read: ..." names its command; the event says it apart from the message.
  nlohmann::json event{{"event", "error"}, {"schema", kJsonSchemaVersion}, {"message", line}};
  // A prefix counts as a command only if no space comes before the colon: "read: no disc" gives
  // "read", while "cannot open: x" gives no command field.
  const size_t colon = line.find(": ");
  if (colon != std::string::npos && colon > 0 && line.find(' ') > colon)
    event["command"] = line.substr(0, colon);
  Emit(event);
}

void Note(const std::string& line) {
  if (gQuiet) return;
  ToStderr(line);
}

// The event must be a JSON object, because value() throws on other kinds. The copy lets the schema
// be added to a start event without touching the caller's object. Line breaks inside strings are
// escaped by dump, which keeps one object to one line.
void Emit(const nlohmann::json& given) {
  if (!gJson) return;
  nlohmann::json event = given;
  if (event.value("event", "") == "start") event["schema"] = kJsonSchemaVersion;
  // Names and labels from a disc may hold bytes that are not UTF-8: replaced, never thrown on.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::FILE* to = gJsonOut != nullptr ? gJsonOut : stdout;
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string Reason(int error) { return std::strerror(error); }

void InstallAbortHandler(uint32_t* flag) {
  // Set before the handler goes in, so that a signal arriving right after finds the flag.
  gAbortFlag = flag;
  host::InstallStopSignals(OnSignal);
}

bool AbortRequested() { return gAbortCount > 0; }

// 128 plus the signal, so SIGTERM (15) gives 143; with no signal recorded it answers as for
// SIGINT, 130.
int AbortExitStatus() { return 128 + (gAbortSignal != 0 ? gAbortSignal : SIGINT); }

// Blocks until the job has ended. tick runs on the calling thread while the job runs on the
// worker, so whatever both touch needs its own protection. Neither may let an exception out: from
// job it would leave the thread function, from tick it would destroy a joinable thread, and both
// end in std::terminate.
void RunJob(const std::function<void()>& job, const std::function<void()>& tick, uint32_t intervalMs) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    RouteLibraryOutput(job);
    {
      // Setting done under the mutex closes the gap between the waiter's check and its sleep,
      // where a notification would be lost.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // wait_for returns the value of done, so false means the interval passed and a tick is due. A
  // job that ends within the first interval gets no tick.
  while (!ended.wait_for(lock, std::chrono::milliseconds(intervalMs), [&] { return done; })) {
    // Released during tick so that a slow one does not hold up the worker. If the job ends
    // meanwhile, the next wait_for sees done and returns at once.
    lock.unlock();
    tick();
    lock.lock();
  }
  lock.unlock();
  worker.join();
}

// True means go on. The loop does not stop at the first hit, so the user sees every existing file
// in one run. A path that cannot be examined counts as not there.
bool RefuseExisting(const std::vector<std::string>& hostPaths, bool force, const std::string& command) {
  if (force) return true;
  bool clear = true;
  for (const std::string& path : hostPaths) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      Error(command + ": " + path + " exists already; --force overwrites it");
      clear = false;
    }
  }
  return clear;
}

namespace {

const char* KindOf(const std::filesystem::file_status& status) {
  namespace fs = std::filesystem;
  switch (status.type()) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

}  // namespace

// Takes no force argument because --force does not lift this rule. A path that is missing, or
// whose status cannot be read, passes.
bool RefuseNonRegular(const std::vector<std::string>& hostPaths, const std::string& command) {
  namespace fs = std::filesystem;
  bool clear = true;
  for (const std::string& path : hostPaths) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file is refused as a link.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) continue;
    Error(command + ": " + path + " is " + KindOf(status) +
          "; only a regular file is written over, --force or not");
    clear = false;
  }
  return clear;
}

// When both exist, the filesystem decides, so two hard links to one file count as the same.
// Otherwise the names are compared, made absolute and normalized: "x/../a.bin" and "a.bin" match
// even before either exists, provided x is not a link.
bool SameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  const std::string x = fs::weakly_canonical(fs::absolute(a, ec), ec).string();
  const std::string y = fs::weakly_canonical(fs::absolute(b, ec), ec).string();
  return FoldedName(x) == FoldedName(y);
}

namespace {

// Begin builds names from this and IsStagingName recognizes them by it; after a change, folders
// left under the old prefix are no longer swept.
constexpr const char* kStagingPrefix = ".kvxdisc-";
constexpr const char* kOwnerFile = ".owner";

// ".kvxdisc-<pid>" or ".kvxdisc-<pid>-<k>", as Begin names its folders.
bool IsStagingName(const std::string& name) {
  // ".kvxdisc-812" and ".kvxdisc-812-3" pass; ".kvxdisc-812-" fails for want of a last digit, and
  // the probe file of CanCreateIn fails at the "p". The test is strict because a match makes a
  // folder a candidate for deletion.
  const std::string prefix = kStagingPrefix;
  if (name.rfind(prefix, 0) != 0) return false;
  size_t i = prefix.size();
  // Moves i past a run of digits and tells whether there was at least one.
  const auto digits = [&] {
    const size_t from = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i == name.size()) return true;
  if (name[i++] != '-') return false;
  return digits() && i == name.size();
}

uint64_t BytesUnder(const std::filesystem::path& folder) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return bytes;
}

// A staging folder whose owner is gone: a read killed before it could remove it (a kill -9, a
// crash, the power). Its owner holds its owner file for as long as it runs, so a file nobody holds
// is proof the folder is nobody's; a folder without that file (being made, or from an older
// build) or on a volume without locks is left alone.
bool Abandoned(const std::filesystem::path& folder) {
  return host::FileIsUnowned((folder / kOwnerFile).string());
}

// Folders are collected first and removed afterwards, so the directory does not change under its
// iterator. One that cannot be removed is passed over without a message, and a later Begin tries
// it again.
void RemoveAbandonedStaging(const std::filesystem::path& parent, const std::string& command) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (IsStagingName(it->path().filename().string()) && it->is_directory(ec)) {
      found.push_back(it->path());
    }
  }
  for (const fs::path& folder : found) {
    if (!Abandoned(folder)) continue;
    // Measured now, since nothing is left to measure after the removal.
    const uint64_t bytes = BytesUnder(folder);
    fs::remove_all(folder, ec);
    if (ec) continue;
    Note(fmt::format("{}: removed {}, what an earlier read that did not end left ({:.1f} MiB)",
                     command, folder.string(), static_cast<double>(bytes) / (1 << 20)));
  }
}

}  // namespace

// The folder is made in the destination's own parent so that Commit can rename files instead of
// copying them across volumes. Discard comes first so that a reused object does not lose track of
// an earlier folder.
bool Staging::Begin(const std::string& finalHostPath, const std::string& command) {
  namespace fs = std::filesystem;
  Discard();
  std::error_code ec;
  // Made absolute first: a bare "a.iso" has no parent path of its own and so gets the current
  // directory.
  fs::path parent = fs::absolute(finalHostPath, ec).parent_path();
  RemoveAbandonedStaging(parent, command);
  // For process 812 the names tried are ".kvxdisc-812", ".kvxdisc-812-1" and so on.
  // create_directory returning false without an error means the name is taken, so the next is
  // tried; a real error ends the loop. ec being clear after the loop therefore means that all 1000
  // were taken.
  for (int k = 0; k < 1000; ++k) {
    const fs::path folder =
        parent / (kStagingPrefix + std::to_string(::getpid()) + (k ? "-" + std::to_string(k) : ""));
    if (fs::create_directory(folder, ec)) {
      folder_ = folder.string();
      TakeOwnership(folder_);
      return true;
    }
    if (ec) break;
  }
  Error(command + ": cannot make a folder for the new files in " + parent.string() + ": " +
        (ec ? ec.message() : std::string("too many there already")));
  return false;
}

void Staging::TakeOwnership(const std::string& folderPath) {
  const std::filesystem::path folder(folderPath);
  ownerHandle_ = host::OwnFile((folder / ".owner-making").string(), (folder / kOwnerFile).string());
}

// Valid only after Begin. Just the file name is kept, so destinations with equal names in
// different folders would share one staged file.
std::string Staging::PathFor(const std::string& finalHostPath) const {
  return (std::filesystem::path(folder_) / std::filesystem::path(finalHostPath).filename())
      .string();
}

// Files move one at a time in the order given, so the set is not atomic: after a failure the
// earlier ones stay in place and the message names them. The staging folder is then kept until
// Discard or the next Begin. Stale files go only after every move has succeeded.
bool Staging::Commit(const std::vector<std::string>& finalHostPaths,
                     const std::vector<std::string>& stale, const std::string& command) {
  namespace fs = std::filesystem;
  std::string moved;
  for (const std::string& final : finalHostPaths) {
    const std::string from = PathFor(final);
    std::error_code ec;
    // A file that was never staged is skipped and is no error.
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, final, ec);
    if (ec) {
      Error(command + ": cannot move the new " + fs::path(final).filename().string() + " to " +
            final + ": " + ec.message() + (moved.empty() ? "" : " (moved already: " + moved + ")"));
      return false;
    }
    moved += (moved.empty() ? "" : ", ") + final;
  }
  for (const std::string& old : stale) {
    // A stale name that is also a destination now holds the new file and must stay. The strings
    // are compared exactly, so both lists need the same spelling.
    if (std::find(finalHostPaths.begin(), finalHostPaths.end(), old) != finalHostPaths.end())
      continue;
    std::error_code ec;
    fs::remove(old, ec);
  }
  Discard();
  return true;
}

void Staging::Discard() {
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
  // Only once the folder is gone: until then a lock that could be taken would let another run
  // remove it.
  host::ReleaseFile(ownerHandle_);
  ownerHandle_ = -1;
}

// An empty path means the current directory. *reason is written only when the answer is false.
bool CanCreateIn(const std::string& folderPath, std::string* reason) {
  namespace fs = std::filesystem;
  const fs::path folder = folderPath.empty() ? fs::path(".") : fs::path(folderPath);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *reason = fs::exists(folder, ec) ? "not a folder" : Reason(ENOENT);
    return false;
  }
  // Permissions alone do not tell (root passes them, a read-only mount does not show in them):
  // a file is made there and removed again.
  const fs::path probe = folder / (".kvxdisc-probe-" + std::to_string(::getpid()));
  std::FILE* file = host::CreateNewFile(probe.string());
  if (file == nullptr) {
    *reason = Reason(errno);
    return false;
  }
  std::fclose(file);
  fs::remove(probe, ec);
  return true;
}

// The destination's folder may not exist yet, so the path is climbed to the nearest one that does.
// If the space cannot be read, the answer is UINT64_MAX, so that a comparison with the needed size
// does not refuse the job.
uint64_t FreeSpace(const std::string& hostPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::absolute(hostPath, ec);
  while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.root_path()) folder = folder.parent_path();
  const fs::space_info space = fs::space(folder, ec);
  return ec ? UINT64_MAX : space.available;
}

// Tests the folder only; what may already be at hostPath is for RefuseExisting and
// RefuseNonRegular.
bool CheckWritableFolder(const std::string& hostPath, const std::string& command) {
  std::string folder = std::filesystem::path(hostPath).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string reason;
  if (CanCreateIn(folder, &reason)) return true;
  Error(command + ": cannot write " + hostPath + ": " + folder + ": " + reason);
  return false;
}

// The steady clock does not jump when the system time is set; only differences between two values
// mean anything.
uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// enabled_ governs the drawn bar alone; progress events under --json go out without a terminal
// too.
ProgressBar::ProgressBar() : enabled_(!gQuiet && host::StderrIsTerminal()), startMs_(NowMs()) {}

void ProgressBar::Update(uint64_t done, uint64_t total, const std::string& label) {
  const uint64_t now = NowMs();
  const uint64_t elapsedMs = now - startMs_;
  const double pct = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // The average since the bar was constructed, not the current speed.
  const double rate =
      elapsedMs ? static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  // At most one event per 250 ms, and none while done stands still.
  if (gJson && done != lastJsonDone_ && now - lastJsonMs_ >= 250) {
    // The percentage is cut, not rounded: 99.97 becomes 99.9, so 100 does not show early.
    nlohmann::json event{{"event", "progress"},
                         {"done", done},
                         {"total", total},
                         {"percent", static_cast<double>(static_cast<int64_t>(pct * 10)) / 10},
                         {"rate", static_cast<int64_t>(rate)},
                         {"elapsed_ms", elapsedMs}};
    if (!label.empty()) event["at"] = label;
    // update() replaces equal keys, so a field in extra_ wins over one set above.
    if (extra_.is_object()) event.update(extra_);
    Emit(event);
    lastJsonMs_ = now;
    lastJsonDone_ = done;
  }
  if (!enabled_) return;
  std::string left = "--:--";
  // With 300 of 1200 done in 60 seconds the rate is 5, and 900 / 5 = 180 seconds shows as "3:00".
  // The test on total keeps the unsigned subtraction from wrapping.
  if (rate > 0 && total >= done) left = FormatDuration(static_cast<uint64_t>(static_cast<double>(total - done) / rate));
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, " %5.1f%% %llu/%llu %.0f/s %s", pct,
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                left.c_str());
  // One line, updated in place: never as wide as the terminal (its last column wraps). The
  // label gives way first, then the bar.
  const size_t room = TerminalColumns() - 1;
  const size_t fixed = std::string(numbers).size();
  constexpr size_t kWidest = 30;
  constexpr size_t kNarrowest = 10;
  std::string tail = label.empty() ? std::string() : " " + label;
  size_t width = kWidest;
  // The 2 is for the brackets. With room 79, 40 characters of numbers and a tail of 20, the full
  // bar would need 92, so it narrows to 79 - 40 - 2 - 20 = 17. It stops at 10, and room is
  // compared first because the subtraction is unsigned.
  if (fixed + 2 + width + tail.size() > room) {
    width = room > fixed + 2 + tail.size() ? std::max(kNarrowest, room - fixed - 2 - tail.size())
                                           : kNarrowest;
  }
  // Reached with the bar at its narrowest. With a tail of 40 in the same case, 79 - 40 - 2 - 10 =
  // 27 characters remain: 24 of the tail and three dots. With 4 or fewer left, the label is
  // dropped.
  if (fixed + 2 + width + tail.size() > room) {
    const size_t keep = room > fixed + 2 + width ? room - fixed - 2 - width : 0;
    tail = keep > 4 ? tail.substr(0, keep - 3) + "..." : std::string();
  }
  std::string text;
  // If even the narrowest bar does not fit, it is left out and the numbers stand alone.
  if (fixed + 2 + width <= room) {
    size_t filled =
        total ? static_cast<size_t>(static_cast<double>(width) * static_cast<double>(done) /
                                    static_cast<double>(total))
              : 0;
    // done may pass total; without the limit, width - filled would wrap to a huge count.
    filled = std::min(filled, width);
    text = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
  }
  text += numbers;
  text += tail;
  if (text.size() > room) text.resize(room);
  const size_t shown = text.size();
  // A carriage return erases nothing, so spaces cover the end of a longer previous line.
  // lastWidth_ keeps the length without that padding.
  if (shown < lastWidth_) text.append(lastWidth_ - shown, ' ');
  lastWidth_ = shown;
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fputc('\r', stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Ends the line only if one was drawn. Resetting lastWidth_ makes a second call print nothing and
// spares the next Update the padding.
void ProgressBar::Finish() {
  if (enabled_ && lastWidth_) std::fputs("\n", stderr);
  lastWidth_ = 0;
}

std::vector<Notification> DrainNotifications() {
  std::vector<Notification> out;
  for (const DiscNotification& n : TakeDiscNotifications())
    out.push_back(Notification{n.code, n.value});
  return out;
}

std::string LogHostPath() { return HostPathOf("C:\\burn.log"); }

// kNoLog stands both for an unmapped path and for a file whose time cannot be read. The count is
// in the file clock's own units, fit for comparing two stamps but not for display.
int64_t LogStamp() {
  const std::string path = LogHostPath();
  if (path.empty()) return kNoLog;
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return kNoLog;
  return static_cast<int64_t>(time.time_since_epoch().count());
}

// stampBefore has to be taken with LogStamp before the work starts: a changed stamp is the sign
// that the log was written since, so an older log left untouched is not reported as new.
void SayLog(bool noLog, int64_t stampBefore) {
  if (noLog) {
    Say("log: off");
    return;
  }
  const int64_t now = LogStamp();
  if (now != kNoLog && now != stampBefore) {
    Say("log: " + LogHostPath());
  } else {
    const std::string path = LogHostPath();
    Say("log: none written (" + (path.empty() ? std::string("drive C: is not mapped") : "could not create " + path) +
        ")");
  }
}

}  // namespace cli
