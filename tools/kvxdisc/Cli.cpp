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

#include "image/GetImageInfo.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Paths.h"

namespace cli {

const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0    complete and clean\n"
    "  1    failed; nothing was kept\n"
    "  2    usage error: a bad or missing argument, an unknown option or command\n"
    "  3    finished with damage (sectors stored as zeros, files damaged, renamed or not\n"
    "       created); the result is kept\n"
    "  130  stopped by SIGINT (Ctrl-C)\n"
    "  143  stopped by SIGTERM\n"
    "  129  stopped by SIGHUP\n"
    "A stopped command ends cleanly and deletes an unfinished image.\n"
    "With --json, standard output carries one JSON object per line (start, progress, each\n"
    "damaged range or file, the summary) and the human text goes to standard error.";

namespace {

int gExitStatus = kExitFailed;
bool gJson = false;
bool gQuiet = false;
std::FILE* gJsonOut = nullptr;  // the JSON stream (the original standard output) under --json
uint32_t* gAbortFlag = nullptr;
volatile std::sig_atomic_t gAbortCount = 0;
volatile std::sig_atomic_t gAbortSignal = 0;
std::mutex gOutputMutex;

void OnSignal(int signal) {
  if (gAbortCount == 0) gAbortSignal = signal;
  gAbortCount = gAbortCount + 1;
  if (gAbortCount > 1) std::_Exit(128 + gAbortSignal);
  // The job polls the flag between blocks; a plain atomic store is the host's side of that.
  if (gAbortFlag) __atomic_store_n(gAbortFlag, 1u, __ATOMIC_RELAXED);
}

std::string FormatDuration(uint64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return buf;
}

}  // namespace

void SetExitStatus(int status) { gExitStatus = status; }
int ExitStatus() { return gExitStatus; }

void AddOutputOptions(CLI::App& app) {
  app.add_flag("--json", gJson,
               "One JSON object per line on standard output; human text goes to standard error");
  app.add_flag("-q,--quiet", gQuiet, "No progress and no summary; the exit status tells the outcome");
}

void BeginOutput() {
  if (gQuiet && !gJson) {
    // Quiet means no text on standard output, the library's own lines ("using ASPI ...")
    // included; errors still reach standard error.
    std::fflush(stdout);
#if defined(_WIN32)
    std::FILE* null = std::freopen("NUL", "w", stdout);
#else
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
#endif
    (void)null;
    return;
  }
  if (!gJson || gJsonOut != nullptr) return;
  // Standard output is the JSON stream only: the library's own lines to standard output (the
  // copy names its command path there) are sent to standard error with the rest of the text.
  std::fflush(stdout);
  const int json = ::dup(STDOUT_FILENO);
  if (json >= 0) gJsonOut = ::fdopen(json, "w");
  if (gJsonOut == nullptr) {
    gJsonOut = stdout;
    return;
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

bool JsonOutput() { return gJson; }
bool Quiet() { return gQuiet; }

void Say(const std::string& line) {
  if (gQuiet) return;
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::FILE* to = gJson ? stderr : stdout;
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

void Error(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Note(const std::string& line) {
  if (gQuiet) return;
  Error(line);
}

void Emit(const nlohmann::json& event) {
  if (!gJson) return;
  // Names and labels from a disc may hold bytes that are not UTF-8: replaced, never thrown on.
  const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::FILE* to = gJsonOut != nullptr ? gJsonOut : stdout;
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string Reason(int error) { return std::strerror(error); }

std::string DataFileFault(const ImageInfo& image) {
  const ImageDataCheck check = CheckImageData(image);
  const std::string host = platform::HostPath(check.path);
  const std::string file = host.empty() ? check.path : host;
  switch (check.problem) {
    case ImageDataProblem::None: return {};
    case ImageDataProblem::Missing: return file + ": " + Reason(ENOENT);
    case ImageDataProblem::NotRegular: return file + " is not a regular file";
    case ImageDataProblem::CannotOpen: return file + " cannot be opened";
    case ImageDataProblem::Short:
      return file + " is cut short: the tracks need " + std::to_string(check.needed) + " bytes, the data holds " +
             std::to_string(check.size);
  }
  return {};
}

void InstallAbortHandler(uint32_t* flag) {
  gAbortFlag = flag;
#if defined(_WIN32)
  // The C runtime calls the handler on a thread of its own when the console sees Ctrl-C.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#else
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
  // A reader of our output that goes away (`kvxdisc read --json | head -1`) must not end the
  // program in the middle of an image: the lines are lost, the job finishes.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool AbortRequested() { return gAbortCount > 0; }

int AbortExitStatus() { return 128 + (gAbortSignal != 0 ? gAbortSignal : SIGINT); }

void RunJob(const std::function<void()>& job, const std::function<void()>& tick, uint32_t intervalMs) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread worker([&] {
    job();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  while (!ended.wait_for(lock, std::chrono::milliseconds(intervalMs), [&] { return done; })) {
    lock.unlock();
    tick();
    lock.lock();
  }
  lock.unlock();
  worker.join();
}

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
#if defined(_WIN32)
  std::FILE* file = fs::exists(probe, ec) ? nullptr : std::fopen(probe.string().c_str(), "wb");
#else
  std::FILE* file = std::fopen(probe.string().c_str(), "wbx");
#endif
  if (file == nullptr) {
    *reason = Reason(errno);
    return false;
  }
  std::fclose(file);
  fs::remove(probe, ec);
  return true;
}

uint64_t FreeSpace(const std::string& hostPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::absolute(hostPath, ec);
  while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.root_path()) folder = folder.parent_path();
  const fs::space_info space = fs::space(folder, ec);
  return ec ? UINT64_MAX : space.available;
}

bool CheckWritableFolder(const std::string& hostPath, const std::string& command) {
  std::string folder = std::filesystem::path(hostPath).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string reason;
  if (CanCreateIn(folder, &reason)) return true;
  Error(command + ": cannot write " + hostPath + ": " + folder + ": " + reason);
  return false;
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ProgressBar::ProgressBar() : enabled_(!gQuiet && ::isatty(STDERR_FILENO) != 0), startMs_(NowMs()) {}

void ProgressBar::Update(uint64_t done, uint64_t total, const std::string& label) {
  const uint64_t now = NowMs();
  if (gJson && done != lastJsonDone_ && now - lastJsonMs_ >= 250) {
    nlohmann::json event{{"event", "progress"}, {"done", done}, {"total", total}};
    if (!label.empty()) event["at"] = label;
    Emit(event);
    lastJsonMs_ = now;
    lastJsonDone_ = done;
  }
  if (!enabled_) return;
  const uint64_t elapsedMs = now - startMs_;
  const double pct = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0;
  const double rate = elapsedMs ? static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
  std::string left = "--:--";
  if (rate > 0 && total >= done) left = FormatDuration(static_cast<uint64_t>(static_cast<double>(total - done) / rate));
  constexpr int kWidth = 30;
  int filled = total ? static_cast<int>(kWidth * static_cast<double>(done) / static_cast<double>(total)) : 0;
  if (filled > kWidth) filled = kWidth;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  char line[512];
  std::snprintf(line, sizeof line, "\r[%s] %5.1f%% %llu/%llu sectors %.0f/s left %s %s", bar.c_str(), pct,
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                left.c_str(), label.c_str());
  std::string text = line;
  if (text.size() < lastWidth_) text.append(lastWidth_ - text.size(), ' ');
  lastWidth_ = std::string(line).size();
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (enabled_ && lastWidth_) std::fputs("\n", stderr);
  lastWidth_ = 0;
}

std::vector<Notification> DrainNotifications() {
  std::vector<Notification> out;
  // The platform layer's queue is the thread's own: PeekMessageA on Windows.
  platform::Message m;
  while (platform::PeekWindowMessage(&m, true)) {
    if (m.message == WM_DISC_NOTIFY)
      out.push_back(Notification{static_cast<uint32_t>(m.wParam), static_cast<uint32_t>(m.lParam)});
  }
  return out;
}

std::string LogHostPath() { return platform::HostPath("C:\\burn.log"); }

int64_t LogStamp() {
  const std::string path = LogHostPath();
  if (path.empty()) return kNoLog;
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return kNoLog;
  return static_cast<int64_t>(time.time_since_epoch().count());
}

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
