#include "Cli.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"

namespace cli {
namespace {

int gExitStatus = 1;
uint32_t* gAbortFlag = nullptr;
volatile std::sig_atomic_t gAbortCount = 0;

void OnInterrupt(int) {
  gAbortCount = gAbortCount + 1;
  if (gAbortCount > 1) std::_Exit(130);
  // The reader polls the flag between blocks; a plain store is what the host side of the
  // contract is.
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

void InstallAbortHandler(uint32_t* flag) {
  gAbortFlag = flag;
#if defined(_WIN32)
  // The C runtime calls the handler on a thread of its own when the console sees Ctrl-C.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#else
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

bool AbortRequested() { return gAbortCount > 0; }

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ProgressBar::ProgressBar() : enabled_(::isatty(STDERR_FILENO) != 0), startMs_(NowMs()) {}

void ProgressBar::Update(uint64_t done, uint64_t total, const std::string& label) {
  if (!enabled_) return;
  const uint64_t elapsedMs = NowMs() - startMs_;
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

}  // namespace cli

#include "platform/Paths.h"

namespace cli {

std::string LogHostPath() { return platform::HostPath("C:\\burn.log"); }

}  // namespace cli
