// kvxdisc sim: the simulated drives the other commands can use with --sim. `sim list` names the
// sample discs; `sim show [DISC.json]` lays a description out as the drive reports it (the
// built-in disc when none is named); `sim save DISC.json OUT.json` writes the disc a description
// holds as a saved disc (a description plus one file of its sectors); `sim run DISC.json -- COMMAND`
// holds one drive while COMMAND and its children reach it through device paths that the preload
// library (libkvxsim-preload.so, beside libkvxsim.so) makes act as a Linux drive's nodes.
#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <kvxsim/RunProtocol.h>
#endif

#include <nlohmann/json.hpp>

#include <kvxsim/Sim.h>

#include "Cli.h"

namespace {

namespace fs = std::filesystem;

const char* KindText(kvxsim::Personality::Kind kind) {
  switch (kind) {
    case kvxsim::Personality::Kind::Burner: return "burner";
    case kvxsim::Personality::Kind::CdReader: return "CD reader";
    case kvxsim::Personality::Kind::DvdReader: return "DVD reader";
  }
  // Reached only by a value that matches none of the cases above.
  return "drive";
}

const char* ModeText(kvxsim::TrackMode mode) {
  switch (mode) {
    case kvxsim::TrackMode::Mode1: return "mode 1";
    case kvxsim::TrackMode::Mode2Form1: return "mode 2 form 1";
    case kvxsim::TrackMode::Audio: return "audio";
  }
  return "-";
}

std::string ContentText(const kvxsim::Content& c) {
  switch (c.kind) {
    case kvxsim::Content::Kind::Zeros: return "zeros";
    case kvxsim::Content::Kind::Pattern: return "pattern " + std::to_string(c.seed);
    case kvxsim::Content::Kind::IsoFile: return "ISO file " + c.path;
    case kvxsim::Content::Kind::BinFile: return "BIN file " + c.path;
    case kvxsim::Content::Kind::Recorded: return "recorded";
  }
  return "?";
}

std::string FaultText(const kvxsim::Fault& f) {
  using K = kvxsim::Fault::Kind;
  auto range = [&] {
    if (f.first == INT64_MIN && f.last == INT64_MAX) return std::string("every LBA");
    return "LBA " + std::to_string(f.first) + "-" + std::to_string(f.last);
  };
  auto times = [&] { return f.times == 0 ? std::string() : ", the first " + std::to_string(f.times) + " times"; };
  switch (f.kind) {
    case K::Unreadable: return "unreadable: " + range() + times();
    case K::Timeout: return "time-out: " + range() + times();
    case K::Refuse: return "refuses opcode " + std::to_string(f.opcode);
    case K::Slow: return "slow: " + range() + ", " + std::to_string(f.delayMs) + " ms a sector";
    case K::Script: return "scripted answers to opcode " + std::to_string(f.opcode);
    case K::NoAdapters: return "ASPI reports no adapters";
    case K::WriteError: return "write error: " + range() + times();
    case K::C2:
      return "misread audio with C2 errors: " + range() +
             (f.times == 0 ? std::string()
                           : ", the first " + std::to_string(f.times) + " reads of each sector");
  }
  return "fault";
}

// Each byte is widened to unsigned before its shift, because a first byte of 0x80 or more shifted
// as an int would run into the sign bit. Bytes 00 00 01 00 give 256.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A recorded track as READ TRACK INFORMATION reports it: start and length (the length stops
// where the track's own content does; what lies before the next track is its pregap).
struct TrackSpan {
  // Stays false when the drive did not answer well; start and length are then mere zeros and must
  // not be shown as a place on the disc.
  bool known = false;
  uint32_t start = 0, length = 0;
};
// Sends READ TRACK INFORMATION (0x52) with address type 1, so that the address field is a track
// number, of which only the low byte is filled. Byte 8 of the command is the room for the answer,
// 48 bytes; the track's start is read from byte 8 of that answer and its size from byte 24.
TrackSpan ReadTrackSpan(kvxsim::Drive& drive, int number) {
  std::array<uint8_t, 48> data{};
  const uint8_t cdb[10] = {0x52, 0x01, 0, 0, 0, static_cast<uint8_t>(number), 0, 0, sizeof data, 0};
  const kvxsim::Result r = drive.Execute(cdb, sizeof cdb, kvxsim::Direction::In, data.data(), sizeof data);
  if (!r.Good()) return {};
  return {true, Be32(&data[8]), Be32(&data[24])};
}

void Show(const kvxsim::Description& d, const std::string& name) {
  nlohmann::json event{{"event", "disc"}, {"name", name}};
  cli::Say(name);
  const kvxsim::Personality& p = d.personality;
  cli::Sayf("drive: %s %s %s, a %s%s", p.vendor, p.product, p.revision, KindText(p.kind),
            p.sectorsPerSecond != 0
                ? ", reading " + std::to_string(p.sectorsPerSecond) + " sectors a second"
                : "");
  event["drive"] = {{"vendor", p.vendor},
                    {"product", p.product},
                    {"revision", p.revision},
                    {"kind", KindText(p.kind)},
                    {"sectors_per_second", p.sectorsPerSecond}};
  if (d.aspi) {
    cli::Sayf("attached at: ASPI %u:%u", d.aspi->first, d.aspi->second);
    event["aspi"] = {{"host_adapter", d.aspi->first}, {"target", d.aspi->second}};
  }
  if (d.device) {
    cli::Sayf("attached as: sim:%s", *d.device);
    event["device"] = "sim:" + *d.device;
  }

  const kvxsim::Medium& m = d.medium;
  static const char* const kStates[] = {"blank", "appendable", "complete"};
  if (m.doorOpen) {
    cli::Say("medium: none, door open");
    event["medium"] = {{"door_open", true}};
  } else if (m.type == kvxsim::MediumType::None) {
    cli::Say("medium: none");
    event["medium"] = nullptr;
  } else {
    cli::Sayf("medium: profile %04Xh, %s, %zu session(s)", kvxsim::ProfileOf(m.type),
              kStates[static_cast<int>(m.state)], m.sessions.size());
    event["medium"] = {{"profile", kvxsim::ProfileOf(m.type)},
                       {"state", kStates[static_cast<int>(m.state)]},
                       {"sessions", m.sessions.size()}};
  }

  std::shared_ptr<kvxsim::Drive> drive = kvxsim::MakeDrive(d);
  nlohmann::json tracks = nlohmann::json::array();
  int session = 0;
  int number = 0;
  for (size_t si = 0; si < m.sessions.size(); ++si) {
    ++session;
    const kvxsim::Session& s = m.sessions[si];
    for (size_t ti = 0; ti < s.tracks.size(); ++ti) {
      const kvxsim::Track& t = s.tracks[ti];
      const TrackSpan span = ReadTrackSpan(*drive, ++number);
      const std::string where = span.known ? "LBA " + std::to_string(span.start) : "-";
      std::string gap;
      uint32_t gapSectors = 0;
      const TrackSpan next = ReadTrackSpan(*drive, number + 1);
      if (span.known && next.known && next.start > span.start + span.length) {
        gapSectors = next.start - (span.start + span.length);
        gap = ti + 1 < s.tracks.size()
                  ? ", then a pregap of " + std::to_string(gapSectors) + " sectors"
                  : ", then " + std::to_string(gapSectors) +
                        " sectors of lead-out, lead-in and pregap";
      }
      const uint32_t length = span.known ? span.length : t.length;
      cli::Sayf("  session %d track: %-13s %-12s %8u sectors  %s%s", session, ModeText(t.mode),
                where, length, ContentText(t.content), gap);
      nlohmann::json track{{"session", session},
                           {"number", number},
                           {"mode", ModeText(t.mode)},
                           {"sectors", length},
                           {"content", ContentText(t.content)}};
      track["start"] = span.known ? nlohmann::json(span.start) : nlohmann::json(nullptr);
      if (gapSectors != 0) track["gap_after"] = gapSectors;
      tracks.push_back(track);
    }
  }
  event["tracks"] = tracks;
  nlohmann::json faults = nlohmann::json::array();
  for (const kvxsim::Fault& f : d.faults) {
    cli::Say("fault: " + FaultText(f));
    faults.push_back(FaultText(f));
  }
  event["faults"] = faults;
  if (!d.saveTo.empty()) {
    cli::Say("saves what it records to: " + d.saveTo);
    event["saves_to"] = d.saveTo;
  }
  cli::Emit(event);
}

// A file that cannot be opened, is not valid JSON or has no text under "comment" gives an empty
// string, so one bad sample is still listed by path and does not stop the list.
std::string Comment(const fs::path& file) {
  try {
    std::ifstream in(file);
    const nlohmann::json j = nlohmann::json::parse(in);
    if (j.contains("comment") && j["comment"].is_string()) return j["comment"].get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

int RunList() {
  cli::Say("built-in: " + cli::DemoDiscPath());
  cli::Say("  The disc read when no drive is named: an ISO 9660 file system on a CD-ROM.");
  cli::Emit(
      {{"event", "disc"},
       {"name", "built-in"},
       {"path", cli::DemoDiscPath()},
       {"comment", "The disc read when no drive is named: an ISO 9660 file system on a CD-ROM."}});
  const fs::path dir = cli::SampleDiscFolder();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const std::string comment = Comment(f);
    cli::Say(f.string());
    cli::Say("  " + comment);
    cli::Emit({{"event", "disc"},
               {"name", f.stem().string()},
               {"path", f.string()},
               {"comment", comment}});
  }
  return 0;
}

// An empty name stands for the built-in disc. Loading and showing share one try block, so a
// failure in either becomes a message and a failed exit status.
int RunShow(const std::string& json) {
  try {
    if (json.empty()) {
      Show(cli::BuiltInDisc(), "the built-in disc");
    } else {
      Show(kvxsim::LoadDescriptionFile(json), json);
    }
  } catch (const std::exception& e) {
    // The simulator's message names the file already.
    cli::Error(json.empty() ? std::string("the built-in disc: ") + e.what() : std::string(e.what()));
    return cli::kExitFailed;
  }
  return 0;
}

int RunSave(const std::string& json, const std::string& out) {
  try {
    const kvxsim::Description d = kvxsim::LoadDescriptionFile(json);
    kvxsim::MakeDrive(d)->SaveMedium(out);
  } catch (const std::exception& e) {
    cli::Error(e.what());
    return cli::kExitFailed;
  }
  cli::Say(out);
  cli::Emit({{"event", "saved"}, {"path", out}});
  return 0;
}

// ---- sim run

struct RunOptions {
  std::string disc;
  std::string device = "/dev/sr-kvxsim";
  std::string sg = "/dev/sg-kvxsim";
  std::string saveDisc;
  std::string log;
  std::string report;
  std::vector<std::string> command;
};

#ifndef _WIN32

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The drive's log as text: one line a command (CDB, direction and length, the answer), with the
// first bytes a command sent.
bool WriteLog(const kvxsim::Drive& drive, const std::string& path) {
  std::ofstream out(path);
  static const char* const kDirections[] = {"out", "in", "none", "any"};
  for (const kvxsim::LoggedCommand& c : drive.Log()) {
    out << Hex(c.cdb.data(), c.cdb.size()) << " | "
        << kDirections[static_cast<int>(c.direction) & 3] << ' ' << c.dataLength << " | ";
    if (c.result.Good()) {
      out << "good " << c.result.transferred;
    } else {
      const kvxsim::Sense s = c.result.SenseCode();
      char text[32];
      std::snprintf(text, sizeof text, "%X/%02X/%02X", s.key, s.asc, s.ascq);
      out << text;
    }
    if (!c.dataOut.empty())
      out << " | " << Hex(c.dataOut.data(), std::min<size_t>(c.dataOut.size(), 64));
    out << '\n';
  }
  return static_cast<bool>(out);
}

// What the recording left in the drive, for comparing burns by different programs: the cue
// sheet, page 05h, reservations and closes, and how often each opcode came and was refused.
bool WriteReport(const kvxsim::Drive& drive, const std::string& path) {
  const kvxsim::DriveState st = drive.State();
  nlohmann::json j;
  j["cueSheet"] = Hex(st.cueSheet.data(), st.cueSheet.size());
  j["page05"] = Hex(st.writeParameters.data(), st.writeParameters.size());
  j["writeType"] = st.writePage.writeType;
  j["testWrite"] = st.writePage.testWrite;
  j["multiSession"] = st.writePage.multiSession;
  j["dataBlockType"] = st.writePage.dataBlockType;
  j["reservations"] = st.reservations;
  nlohmann::json closes = nlohmann::json::array();
  for (const kvxsim::CloseCommand& c : st.closes)
    closes.push_back({{"function", c.function}, {"number", c.number}});
  j["closes"] = closes;
  j["syncCaches"] = st.syncCaches;
  j["blocksWritten"] = st.blocksWritten;
  nlohmann::json counts = nlohmann::json::object(), refused = nlohmann::json::object();
  for (int op = 0; op < 256; ++op) {
    const size_t n = drive.CountOf(static_cast<uint8_t>(op));
    char key[8];
    std::snprintf(key, sizeof key, "%02Xh", op);
    if (n != 0) counts[key] = n;
  }
  for (const kvxsim::LoggedCommand& c : drive.Log()) {
    const kvxsim::Sense s = c.result.SenseCode();
    if (c.result.scsiStatus != 2 || s.key != 5 || (s.asc != 0x20 && s.asc != 0x24)) continue;
    char key[24];
    std::snprintf(key, sizeof key, "%02Xh %X/%02X/%02X", c.opcode(), s.key, s.asc, s.ascq);
    refused[key] = refused.value(key, 0) + 1;
  }
  j["commands"] = counts;
  j["refused"] = refused;
  std::ofstream out(path);
  out << j.dump(2) << '\n';
  return static_cast<bool>(out);
}

bool ReadAll(int fd, void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t k = recv(fd, p, length, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    length -= static_cast<size_t>(k);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t k = send(fd, p, length, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    length -= static_cast<size_t>(k);
  }
  return true;
}

bool WritePipe(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t k = ::write(fd, p, length);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    length -= static_cast<size_t>(k);
  }
  return true;
}

// The descriptors a hello carries: the memory file, then the answer pipe's write and read ends.
struct HelloFiles {
  int memory = -1, answers = -1, answersReader = -1;
  void Close() {
    for (int* fd : {&memory, &answers, &answersReader}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

// The first request header of a connection, and the files a hello carries with it.
bool ReadFirstHeader(int fd, KvxSimRunRequest* request, HelloFiles* files) {
  union {
    cmsghdr h;
    char room[CMSG_SPACE(3 * sizeof(int))];
  } control{};
  iovec v{request, sizeof *request};
  msghdr msg{};
  msg.msg_iov = &v;
  msg.msg_iovlen = 1;
  msg.msg_control = control.room;
  msg.msg_controllen = sizeof control.room;
  ssize_t k;
  do {
    k = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (k < 0 && errno == EINTR);
  if (k <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fds[3] = {-1, -1, -1};
    const size_t n = std::min<size_t>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int), 3);
    std::memcpy(fds, CMSG_DATA(c), n * sizeof(int));
    files->Close();
    files->memory = fds[0];
    files->answers = fds[1];
    files->answersReader = fds[2];
  }
  return ReadAll(fd, reinterpret_cast<uint8_t*>(request) + k,
                 sizeof *request - static_cast<size_t>(k));
}

// Keeps the calling thread on the CPU a node's program sent its command from, where the preload
// holds the program's thread while it waits for the answer. The two wait on each other, so on
// one CPU each wake-up hands the CPU over at once; the scheduler would rather wake a thread on
// another, idle CPU, and that costs tens of microseconds each way (an idle virtual CPU is asleep
// in the host): for a program reading 26 sectors a command, more than the drive's own time.
class CpuFollower {
 public:
  CpuFollower() { known_ = sched_getaffinity(0, sizeof allowed_, &allowed_) == 0; }

  void Follow(int32_t cpu) {
    if (!known_ || cpu < 0 || cpu >= CPU_SETSIZE || cpu == current_) return;
    current_ = cpu;  // once per change: a CPU this process may not use is not asked for again
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (!CPU_ISSET(cpu, &allowed_) || sched_setaffinity(0, sizeof one, &one) != 0)
      (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
  }

 private:
  cpu_set_t allowed_{};
  bool known_ = false;
  int32_t current_ = -1;
};

// One open node of a program: its commands, one after another, until it closes the node.
void Serve(int fd, kvxsim::Drive& drive) {
  std::vector<uint8_t> data;
  uint8_t* shared = nullptr;
  size_t sharedSize = 0;
  HelloFiles hello;
  CpuFollower cpu;
  for (bool first = true;; first = false) {
    KvxSimRunRequest request{};
    if (first ? !ReadFirstHeader(fd, &request, &hello) : !ReadAll(fd, &request, sizeof request))
      break;
    if (first && request.magic == KVXSIM_RUN_HELLO && hello.memory >= 0 &&
        request.dataLength != 0 && request.dataLength <= KVXSIM_RUN_MAX_DATA) {
      void* p =
          mmap(nullptr, request.dataLength, PROT_READ | PROT_WRITE, MAP_SHARED, hello.memory, 0);
      ::close(hello.memory);
      hello.memory = -1;
      if (p == MAP_FAILED) break;
      shared = static_cast<uint8_t*>(p);
      sharedSize = request.dataLength;
      continue;
    }
    if (request.magic != KVXSIM_RUN_MAGIC || request.cdbLength == 0 || request.cdbLength > 16 ||
        request.direction > 2 || request.dataLength > KVXSIM_RUN_MAX_DATA) {
      break;
    }
    cpu.Follow(request.cpu);
    const uint32_t length = request.direction == 2 ? 0 : request.dataLength;
    const bool inShared = (request.flags & KVXSIM_RUN_SHARED) != 0;
    if (inShared && (shared == nullptr || length > sharedSize)) break;
    // An answer on the pipe has nothing after it.
    const bool piped = (request.flags & KVXSIM_RUN_ANSWER_PIPE) != 0;
    if (piped && (hello.answers < 0 || (!inShared && request.direction == 1 && length > 0))) break;
    uint8_t* buffer = inShared ? shared : nullptr;
    if (!inShared) {
      // Only what goes out needs its bytes here; what comes in is written over.
      if (data.size() < length) data.resize(length);
      buffer = data.data();
      if (request.direction == 0 && length > 0 && !ReadAll(fd, buffer, length)) break;
    }
    const auto direction = static_cast<kvxsim::Direction>(request.direction);
    const auto t0 = std::chrono::steady_clock::now();
    const kvxsim::Result r =
        drive.Execute(request.cdb, request.cdbLength, direction, length ? buffer : nullptr, length,
                      kvxsim::Face::PassThrough);
    KvxSimRunAnswer answer{};
    answer.magic = KVXSIM_RUN_MAGIC;
    answer.scsiStatus = r.scsiStatus;
    answer.hostStatus = r.hostStatus;
    answer.transferred = request.direction == 1 ? std::min(r.transferred, length) : r.transferred;
    answer.micros = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    if (r.scsiStatus == 2) {
      answer.senseLength = static_cast<uint8_t>(r.sense.size());
      std::memcpy(answer.sense, r.sense.data(), r.sense.size());
    }
    if (piped ? !WritePipe(hello.answers, &answer, sizeof answer)
              : !WriteAll(fd, &answer, sizeof answer))
      break;
    if (!inShared && request.direction == 1 && answer.transferred > 0 &&
        !WriteAll(fd, buffer, answer.transferred))
      break;
  }
  if (shared != nullptr) munmap(shared, sharedSize);
  hello.Close();
}

// The drive's end of the run: accepts the nodes the programs open until told to stop.
class RunServer {
 public:
  RunServer(std::shared_ptr<kvxsim::Drive> drive) : drive_(std::move(drive)) {}
  ~RunServer() { Stop(); }

  // Listens in a fresh private folder; false with a message when it cannot.
  bool Start(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvxsim-run-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      *error = pattern + ": " + cli::Reason(errno);
      return false;
    }
    folder_ = buffer.data();
    path_ = folder_ + "/drive";
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) {
      *error = path_ + ": the path is too long for a socket";
      return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      *error = path_ + ": " + cli::Reason(errno);
      return false;
    }
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }

  const std::string& path() const { return path_; }

  // Ends every connection (a program still holding a node gets end of file) and the listener.
  void Stop() {
    if (acceptor_.joinable()) {
      const char c = 0;
      (void)!::write(wake_[1], &c, 1);
      acceptor_.join();
    }
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    for (int fd : connections_) ::close(fd);
    connections_.clear();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd, *drive_); });
    }
  }

  std::shared_ptr<kvxsim::Drive> drive_;
  std::string folder_, path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// Where the preload library is: beside libkvxsim.so, wherever the build or the install put it.
std::string PreloadPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kvxsim::LoadDescriptionFile), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return (fs::path(info.dli_fname).parent_path() / "libkvxsim-preload.so").string();
}

std::string Substitute(std::string arg, const RunOptions& o) {
  for (const auto& [word, value] :
       {std::pair<std::string, std::string>{"{dev}", o.device}, {"{sg}", o.sg}}) {
    for (size_t at = arg.find(word); at != std::string::npos;
         at = arg.find(word, at + value.size())) {
      arg.replace(at, word.size(), value);
    }
  }
  return arg;
}

int RunUnder(const RunOptions& o) {
  std::shared_ptr<kvxsim::Drive> drive;
  try {
    drive = kvxsim::MakeDrive(kvxsim::LoadDescriptionFile(o.disc));
  } catch (const std::exception& e) {
    cli::Error(e.what());
    return cli::kExitFailed;
  }
  const std::string preload = PreloadPath();
  std::error_code ec;
  if (preload.empty() || !fs::exists(preload, ec)) {
    cli::Error("the preload library was not found beside the simulated drive's library: " +
               preload);
    return cli::kExitFailed;
  }
  if (o.device.empty() || o.device == o.sg) {
    cli::Error("--device and --sg must be two different paths");
    return cli::kExitUsage;
  }
  RunServer server(drive);
  std::string error;
  if (!server.Start(&error)) {
    cli::Error(error);
    return cli::kExitFailed;
  }
  std::vector<std::string> args;
  for (const std::string& a : o.command) args.push_back(Substitute(a, o));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* old = std::getenv("LD_PRELOAD");
  const std::string preloads = old != nullptr && *old != '\0' ? preload + ":" + old : preload;

  // The child's environment is made here: after fork only async-signal-safe calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LD_PRELOAD=") || v.starts_with("KVXSIM_RUN_")) continue;
    env.emplace_back(v);
  }
  env.push_back("LD_PRELOAD=" + preloads);
  env.push_back("KVXSIM_RUN_SOCKET=" + server.path());
  env.push_back("KVXSIM_RUN_DEV=" + o.device);
  env.push_back("KVXSIM_RUN_SG=" + o.sg);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // INT and TERM reach the child through the terminal's process group; this process waits.
  struct sigaction ignore {
  }, oldInt{}, oldTerm{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGTERM, &ignore, &oldTerm);
  const pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    const int e = errno;
    const char prefix[] = "kvxdisc: cannot run the command: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, argv[0], std::strlen(argv[0]));
    (void)!::write(2, ": ", 2);
    const char* why = strerror(e);
    (void)!::write(2, why, std::strlen(why));
    (void)!::write(2, "\n", 1);
    _exit(127);
  }
  int status = 0;
  int exitStatus = cli::kExitFailed;
  if (pid < 0) {
    cli::Error("cannot start the command: " + cli::Reason(errno));
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    exitStatus = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : 1;
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  server.Stop();
  if (!o.log.empty() && !WriteLog(*drive, o.log)) cli::Error(o.log + ": " + cli::Reason(errno));
  if (!o.report.empty() && !WriteReport(*drive, o.report))
    cli::Error(o.report + ": " + cli::Reason(errno));
  if (!o.saveDisc.empty()) {
    try {
      drive->SaveMedium(o.saveDisc);
    } catch (const std::exception& e) {
      cli::Error(e.what());
      return exitStatus == 0 ? cli::kExitFailed : exitStatus;
    }
  }
  return exitStatus;
}
#endif

}  // namespace

void AddSimCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("sim", "The simulated drives: sample discs, and what a description holds");
  command->require_subcommand(1);
  CLI::App* list = command->add_subcommand("list", "Name the built-in disc and the sample discs");
  list->callback([] { cli::SetExitStatus(RunList()); });
  auto json = std::make_shared<std::string>();
  CLI::App* show = command->add_subcommand("show", "Lay a disc description out as the drive reports it");
  show->add_option("DISC", *json, "A JSON description (default: the built-in disc)");
  show->callback([json] { cli::SetExitStatus(RunShow(*json)); });
  auto from = std::make_shared<std::string>();
  auto to = std::make_shared<std::string>();
  CLI::App* save = command->add_subcommand("save", "Write a description's disc as a saved disc (JSON plus one file of sectors)");
  save->add_option("DISC", *from, "A JSON description")->required();
  save->add_option("OUT", *to, "The saved disc's JSON file (its sectors go beside it, as .raw)")->required();
  save->callback([from, to] { cli::SetExitStatus(RunSave(*from, *to)); });

  auto run = std::make_shared<RunOptions>();
  CLI::App* runner = command->add_subcommand(
      "run",
      "Run COMMAND with a simulated drive at a device path (Linux; dynamically linked programs)");
  runner->add_option("DISC", run->disc, "A JSON description of the drive and its disc")->required();
  runner->add_option("--device", run->device,
                     "The drive's block node (default /dev/sr-kvxsim; {dev} in ARGS)");
  runner->add_option("--sg", run->sg,
                     "The drive's generic node (default /dev/sg-kvxsim; {sg} in ARGS)");
  runner->add_option("--save-disc", run->saveDisc,
                     "Save the disc as it is once COMMAND has ended (JSON plus .raw)");
  runner->add_option("--log", run->log,
                     "Write the drive's command log (the last commands it keeps) as text");
  runner->add_option("--report", run->report,
                     "Write what the recording left in the drive (cue sheet, page 05h, closes, "
                     "command counts) as JSON");
  runner->add_option("COMMAND", run->command, "The program and its arguments, after --")
      ->required();
  runner->callback([run] {
#ifndef _WIN32
    cli::SetExitStatus(RunUnder(*run));
#else
    cli::Error("sim run needs Linux");
    cli::SetExitStatus(cli::kExitFailed);
#endif
  });
}
