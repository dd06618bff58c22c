// Every disc reader and the DVD copy against every kind of fault the simulated drive raises, with
// and without going on after unreadable sectors, through the exports and through the program.
// Whatever the fault, a sector the drive answered is in the image (or the copied file) at its own
// offset (where a run without faults puts it), zeros stand only where the drive never answered,
// the result and the exit status say what happened, and a failed read leaves nothing behind. The
// expected outcome is not written per case: it follows from what the drive did, read back from
// its command log, and from whether the fault is one the drive recovers from.
//
// A case named in kAwaitingMends is skipped with the reason given there, so that the rest keeps
// guarding; KVX_FAULT_MATRIX_ALL=1 runs it as well.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dvdcopy/UdfImage.h"
#include "image/Formats.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kvxsim::Fault;

namespace {

constexpr uint8_t kHostAdapter = 1;
constexpr uint8_t kTarget = 0;
constexpr uint32_t kSectors = 400;  // of the CD the readers read
constexpr uint32_t kSeed = 5;

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kReadCd = 0xBE;

// --- what is read, and the faults ---------------------------------------------------------------

struct Format {
  std::string name;
  uint32_t number;    // 0: the copy
  std::string data;   // the file that holds the sectors
  std::string sheet;  // its descriptor, or empty
};
// Every format a disc can be read into, as the registry has them, and the copy.
std::vector<Format> Formats() {
  std::vector<Format> formats;
  for (const ImageFormat& f : ImageFormats()) {
    if (f.reader == nullptr) continue;
    const std::string image = std::string("disc") + f.extension;
    if (f.companion != nullptr) {
      formats.push_back({f.name, f.number, std::string("disc") + f.companion, image});
    } else {
      formats.push_back({f.name, f.number, image, ""});
    }
  }
  formats.push_back({"copy", 0, "", ""});
  return formats;
}

// Something that happens to the drive once it has been read a third of the way (a hundred
// sectors into the big file, for the copy): what a fault rule, which looks at one command at a
// time, cannot say.
enum class Midway { None, DriveGone };

// Fault LBAs are offsets into what is read: from LBA 0 of the CD, from the first data sector of
// the big file on the DVD.
struct FaultKind {
  const char* name;
  std::vector<Fault> faults;
  Midway midway = Midway::None;
  // The drive answers every sector in the end (after retries): nothing may be lost.
  bool recoverable = false;
  std::string json;  // the same rules for the program's --sim description; empty: not expressible
};

std::vector<FaultKind> FaultKinds() {
  std::vector<FaultKind> kinds;
  kinds.push_back({"unreadable run", {Fault::Unreadable(100, 140)}, Midway::None, false,
                   R"({"kind": "unreadable", "first": 100, "last": 140})"});
  kinds.push_back({"sector failing once", {Fault::FailTimes(77, 77, 1)}, Midway::None, true,
                   R"({"kind": "unreadable", "first": 77, "last": 77, "times": 1})"});
  kinds.push_back({"time-out once", {Fault::Timeout(kvxsim::kAnyRead, 200, 200, 9, 1)}, Midway::None, true,
                   R"({"kind": "timeout", "opcode": "anyRead", "first": 200, "last": 200, "times": 1, "hostStatus": 9})"});
  // The first read of each kind meets "power on, reset" (06/29/00) instead of data.
  kinds.push_back({"unit attention",
                   {Fault::Script(kRead10, {{6, 0x29, 0}}), Fault::Script(kReadCd, {{6, 0x29, 0}})},
                   Midway::None, true,
                   R"({"kind": "script", "opcode": 40, "answers": [[6, 41, 0]]}, )"
                   R"({"kind": "script", "opcode": 190, "answers": [[6, 41, 0]]})"});
  // "Becoming ready" twice, as a drive still spinning up says it.
  kinds.push_back({"scripted sense",
                   {Fault::Script(kRead10, {{2, 4, 1}, {2, 4, 1}}), Fault::Script(kReadCd, {{2, 4, 1}, {2, 4, 1}})},
                   Midway::None, true,
                   R"({"kind": "script", "opcode": 40, "answers": [[2, 4, 1], [2, 4, 1]]}, )"
                   R"({"kind": "script", "opcode": 190, "answers": [[2, 4, 1], [2, 4, 1]]})"});
  kinds.push_back({"slow", {Fault::Slow(10, 40, 1)}, Midway::None, true,
                   R"({"kind": "slow", "first": 10, "last": 40, "delayMs": 1})"});
  kinds.push_back({"drive gone", {}, Midway::DriveGone, false, ""});
  return kinds;
}

// The rules moved by `by` sectors (a file's place on the DVD).
std::vector<Fault> Shifted(std::vector<Fault> faults, int64_t by) {
  for (Fault& f : faults) {
    if (f.first != INT64_MIN) f.first += by;
    if (f.last != INT64_MAX) f.last += by;
  }
  return faults;
}

struct Case {
  Format format;
  FaultKind kind;
  bool continueOnError = true;
  friend void PrintTo(const Case& c, std::ostream* out) {
    *out << c.format.name << " / " << c.kind.name << (c.continueOnError ? "" : " / stop at errors");
  }
};

std::string CaseName(const Case& c) {
  std::string name = std::string(c.format.name) + "_" + c.kind.name + (c.continueOnError ? "" : "_stop");
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Cases skipped, by CaseName, with what the matrix sees in them: none.
const std::map<std::string, const char*> kAwaitingMends = {};

// --- what the drive did ---------------------------------------------------------------------

// First LBA and sector count of a read command, or count 0 for anything else.
std::pair<int64_t, uint32_t> ReadSpan(const kvxsim::LoggedCommand& c) {
  const auto& b = c.cdb;
  auto be = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
  };
  switch (c.opcode()) {
    case kRead10: return {static_cast<int32_t>(be(2, 4)), be(7, 2)};
    case kRead12: return {static_cast<int32_t>(be(2, 4)), be(6, 4)};
    case kReadCd: return {static_cast<int32_t>(be(2, 4)), be(6, 3)};
    default: return {0, 0};
  }
}

// The LBAs the drive gave good data for.
std::set<int64_t> Answered(const kvxsim::Drive& drive) {
  std::set<int64_t> lbas;
  for (const auto& c : drive.Log()) {
    const auto [first, count] = ReadSpan(c);
    if (count == 0 || !c.result.Good()) continue;
    for (uint32_t i = 0; i < count; ++i) lbas.insert(first + i);
  }
  return lbas;
}

// "3-7, 12" for a set of LBAs.
std::string Ranges(const std::set<int64_t>& lbas) {
  std::string out;
  for (auto it = lbas.begin(); it != lbas.end();) {
    const int64_t first = *it;
    int64_t last = first;
    while (++it != lbas.end() && *it == last + 1) ++last;
    if (!out.empty()) out += ", ";
    out += std::to_string(first);
    if (last != first) {
      out += '-';
      out += std::to_string(last);
    }
  }
  return out;
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t size) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Once the drive has given data from `after` on, it leaves its ASPI address (drive gone). Its
// own log says how far the work has come, whatever the format's counters count.
class Watcher {
 public:
  Watcher(Midway midway, const std::shared_ptr<kvxsim::Drive>& drive, int64_t after) {
    if (midway != Midway::DriveGone) return;
    thread_ = std::thread([this, drive, after] {
      while (!over_.load()) {
        const std::set<int64_t> answered = Answered(*drive);
        if (!answered.empty() && *answered.rbegin() >= after) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      kvxsim::DetachAspi(kHostAdapter, kTarget);
    });
  }
  ~Watcher() {
    over_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// --- the runs -------------------------------------------------------------------------------

struct Outcome {
  uint32_t result = 0;
  std::string data;   // the sector file, empty when it is not there
  std::string sheet;  // the descriptor
  std::vector<uint32_t> lost;  // 9090 values
  std::set<int64_t> answered;
  bool leftovers = false;  // any file in the folder after the run
  std::map<std::string, std::string> files;  // the copy: what it wrote, by path under its folder
};

class FaultMatrixTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    const Case& c = GetParam();
    const auto pending = kAwaitingMends.find(CaseName(c));
    if (pending != kAwaitingMends.end() && std::getenv("KVX_FAULT_MATRIX_ALL") == nullptr) {
      GTEST_SKIP() << "awaits a mend: " << pending->second;
    }
  }
  void TearDown() override { kvxsim::DetachAll(); }

  static kvxsim::Medium Cd() {
    return kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, kSectors, kvxsim::Content::MakePattern(kSeed));
  }

  fs::path Fresh(const std::string& name) {
    const fs::path folder = dir_.path() / (name + "-" + std::to_string(++runs_));
    fs::create_directories(folder);
    return folder;
  }

  // One read through ReadCDImage (on past errors, as the export always reads) or, to stop at
  // errors, through the same steps with the reader's switch off.
  Outcome Read(const Format& format, const FaultKind& kind, bool continueOnError) {
    auto drive = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(), Cd());
    for (const Fault& f : kind.faults) drive->AddFault(f);
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive);
    const fs::path folder = Fresh(format.name);
    const std::string path = (folder / format.data).string();
    const std::string image = !format.sheet.empty() ? (folder / format.sheet).string() : path;

    uint32_t total = 0, done = 0, abortFlag = 0;
    Outcome out;
    {
      Watcher watcher(kind.midway, drive, kSectors / 3);
      if (continueOnError) {
        out.result = ReadCDImage(kHostAdapter, kTarget, 0, 0, image.c_str(), "wnaspi32.dll", format.number, 100,
                                 &total, &done, 0, &abortFlag, 0);
      } else {
        DriveRequest request;
        request.hostAdapter = kHostAdapter;
        request.targetId = kTarget;
        ReadRequest read = ReadCDImageRequest(image.c_str(), &abortFlag, &total, &done);
        read.continueOnError = 0;
        out.result = ReadCDImageWith(DiscReaderForFormat(format.number), request, read);
      }
    }
    KvxMessage m;
    while (KvxPeekMessage(&m, 1)) {
      if (m.message == WM_DISC_NOTIFY && m.wParam == NOTIFY_READ_ERROR) out.lost.push_back(static_cast<uint32_t>(m.lParam));
    }
    if (fs::exists(path)) out.data = testsupport::ReadAll(path);
    if (!format.sheet.empty() && fs::exists(image)) out.sheet = testsupport::ReadAll(image);
    out.answered = Answered(*drive);
    out.leftovers = !fs::is_empty(folder);
    return out;
  }

  // The DVD of the copy: a big file whose data the faults hit, and a small one after it.
  struct Dvd {
    fs::path image;
    uint32_t bigFirst = 0;  // LBA of the big file's first data sector
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<std::string, uint32_t> firstLba;  // of each file's data
  };
  const Dvd& TheDvd() {
    if (dvd_.image.empty()) {
      udftest::ImageBuilder builder;
      dvd_.files["VIDEO_TS/VTS_01_1.VOB"] = Pattern(1, 300 * 2048 + 100);
      dvd_.files["VIDEO_TS/VIDEO_TS.IFO"] = Pattern(2, 5000);
      for (const auto& [path, content] : dvd_.files) builder.AddFile(path, content);
      const std::vector<uint8_t> bytes = builder.Build();
      for (const auto& [path, content] : dvd_.files) dvd_.firstLba[path] = builder.DirectorySector(path);
      dvd_.bigFirst = dvd_.firstLba.at("VIDEO_TS/VTS_01_1.VOB");
      dvd_.image = dir_.path() / "dvd.iso";
      std::ofstream(dvd_.image, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return dvd_;
  }
  std::shared_ptr<kvxsim::Drive> DvdDrive() {
    return std::make_shared<kvxsim::Drive>(
        kvxsim::Personality::DvdReader(),
        kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom,
                                    static_cast<uint32_t>(fs::file_size(TheDvd().image) / 2048),
                                    kvxsim::Content::MakeIso(TheDvd().image.string(), 0)));
  }

  Outcome Copy(const FaultKind& kind) {
    auto drive = DvdDrive();
    for (const Fault& f : Shifted(kind.faults, TheDvd().bigFirst)) drive->AddFault(f);
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive);
    const fs::path folder = Fresh("copy");
    uint32_t progress = 0, errorSector = 0, total = 0, done = 0, abortFlag = 0;
    char current[260] = {};
    Outcome out;
    {
      Watcher watcher(kind.midway, drive, TheDvd().bigFirst + 100);
      out.result = static_cast<uint32_t>(CopyDvdFiles(kHostAdapter, kTarget, 0, 0, folder.string().c_str(), &progress,
                                                      current, &errorSector, 100, 10, &total, &done, 0,
                                                      &abortFlag, 0));
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        out.files[fs::relative(entry.path(), folder).generic_string()] = testsupport::ReadAll(entry.path());
      }
    }
    out.answered = Answered(*drive);
    return out;
  }

  // The program on the same disc and rules described in JSON; its exit status.
  int RunCli(const Format& format, const FaultKind& kind) {
    const fs::path folder = Fresh("cli");
    std::string faults = kind.json;
    std::ofstream json(folder / "disc.json");
    if (format.number == 0) {
      // The rules' LBAs move to the big file, as in the export's run.
      json << R"({"drive": {"kind": "dvd-reader"}, "medium": {"type": "dvd-rom", "tracks": [)"
           << R"({"mode": "mode1", "length": )" << fs::file_size(TheDvd().image) / 2048 << R"(, "content": {"iso": ")"
           << TheDvd().image.string() << R"("}}]}, )"
           << R"("faults": [)" << ShiftJson(kind.json, TheDvd().bigFirst) << "]}";
    } else {
      json << R"({"drive": {"kind": "burner"}, "medium": {"type": "cd-rom", "tracks": [)"
           << R"({"mode": "mode1", "length": )" << kSectors << R"(, "content": {"pattern": )" << kSeed
           << R"(}}]}, "faults": [)" << kind.json << "]}";
    }
    json.close();
    const std::string args = format.number == 0
                                 ? std::string("copy --sim disc.json --no-log out")
                                 : std::string("read --sim disc.json --no-log ") +
                                       (!format.sheet.empty() ? format.sheet : format.data);
    return testsupport::RunCliMerged(folder, args, nullptr);
  }

  // "first": n and "last": n of the rules' JSON moved by `by`.
  static std::string ShiftJson(std::string text, int64_t by) {
    for (const char* key : {"\"first\": ", "\"last\": "}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t from = at + std::strlen(key);
        size_t to = from;
        while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to]))) ++to;
        const int64_t value = std::stoll(text.substr(from, to - from)) + by;
        text.replace(from, to - from, std::to_string(value));
      }
    }
    return text;
  }

  testsupport::TempDir dir_;
  int runs_ = 0;
  Dvd dvd_;
};

// Where a read without faults puts every sector's user data; every one must be found there.
struct Layout {
  size_t first = 0;
  size_t stride = 0;
};

Layout Locate(const std::string& image, const kvxsim::Drive& drive) {
  Layout layout;
  auto find = [&](int64_t lba) {
    const std::vector<uint8_t> want = drive.UserData(lba);
    return image.find(std::string(want.begin(), want.end()));
  };
  const size_t a = find(0);
  const size_t b = find(1);
  if (a == std::string::npos || b == std::string::npos || b <= a) {
    ADD_FAILURE() << "the clean image does not hold LBA 0 and 1 in order";
    return layout;
  }
  layout.first = a;
  layout.stride = b - a;
  for (uint32_t lba = 0; lba < kSectors; ++lba) {
    const std::vector<uint8_t> want = drive.UserData(lba);
    const size_t at = layout.first + lba * layout.stride;
    if (at + want.size() > image.size() || std::memcmp(image.data() + at, want.data(), want.size()) != 0) {
      ADD_FAILURE() << "the clean image does not hold LBA " << lba << " at " << at;
      layout.stride = 0;
      break;
    }
  }
  return layout;
}

const std::string kZeros(2048, '\0');

void CheckRead(const Format& format, const FaultKind& kind, bool continueOnError,
               const Outcome& clean, const Outcome& got, int exitStatus) {
  const kvxsim::Drive reference(kvxsim::Personality::Burner(),
                                kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, kSectors,
                                                            kvxsim::Content::MakePattern(kSeed)));
  const Layout layout = Locate(clean.data, reference);
  ASSERT_NE(layout.stride, 0u);
  // A kept sector is compared whole with the clean read's (header and EDC included).
  const size_t lead = layout.stride == 2048 ? 0 : 16;

  if (got.result != 1) {
    EXPECT_EQ(got.result, 0u);
    EXPECT_FALSE(kind.recoverable) << "a fault the drive recovers from failed the read";
    EXPECT_FALSE(got.leftovers) << "a failed read left files behind";
    if (exitStatus != -1) {
      EXPECT_EQ(exitStatus, 1) << "the program's exit status";
    }
    return;
  }
  ASSERT_EQ(got.data.size(), clean.data.size());
  if (!format.sheet.empty()) {
    EXPECT_EQ(got.sheet, clean.sheet);
  }
  std::set<int64_t> zeroed, readButZeros, wrong;
  for (uint32_t lba = 0; lba < kSectors; ++lba) {
    const size_t at = layout.first + lba * layout.stride;
    if (got.data.compare(at, 2048, kZeros) == 0) {
      zeroed.insert(lba);
      if (got.answered.count(lba)) readButZeros.insert(lba);
    } else if (got.data.compare(at - lead, layout.stride, clean.data, at - lead, layout.stride) != 0) {
      wrong.insert(lba);
    }
  }
  EXPECT_TRUE(readButZeros.empty()) << "read by the drive but zeros in the image: " << Ranges(readButZeros);
  EXPECT_TRUE(wrong.empty()) << "neither their data nor zeros: " << Ranges(wrong);
  // Outside the sectors (tables, gaps) the image is what a clean read gives.
  const size_t end = layout.first - lead + kSectors * layout.stride;
  EXPECT_EQ(got.data.compare(0, layout.first - lead, clean.data, 0, layout.first - lead), 0);
  EXPECT_EQ(got.data.compare(end, std::string::npos, clean.data, end, std::string::npos), 0);
  if (kind.recoverable) {
    EXPECT_TRUE(zeroed.empty()) << "lost to a fault the drive recovers from: " << Ranges(zeroed);
  }
  if (!continueOnError) {
    EXPECT_TRUE(zeroed.empty()) << "told to stop at errors, the read kept zeros: " << Ranges(zeroed);
  }
  if (!zeroed.empty()) {
    EXPECT_FALSE(got.lost.empty()) << "sectors lost without a 9090";
  }
  if (exitStatus != -1) {
    EXPECT_EQ(exitStatus, zeroed.empty() ? 0 : 3) << "the program's exit status";
  }
}

TEST_P(FaultMatrixTest, GoodDataStaysInPlaceAndLossesAreReported) {
  const Case& c = GetParam();
  const bool cliToo = !c.kind.json.empty() && c.continueOnError;

  if (c.format.number != 0) {
    const Outcome clean = Read(c.format, FaultKind{"none", {}, Midway::None, true, ""}, true);
    ASSERT_EQ(clean.result, 1u);
    ASSERT_TRUE(clean.lost.empty());
    const Outcome got = Read(c.format, c.kind, c.continueOnError);
    CheckRead(c.format, c.kind, c.continueOnError, clean, got, cliToo ? RunCli(c.format, c.kind) : -1);
    return;
  }

  // The copy: every file the disc holds, each sector of it its own data or zeros where the
  // drive never answered; the rest of the files whole.
  const Dvd& dvd = TheDvd();
  const Outcome got = Copy(c.kind);
  const int exitStatus = cliToo ? RunCli(c.format, c.kind) : -1;
  std::set<int64_t> zeroed, readButZeros, wrong;
  for (const auto& [path, content] : dvd.files) {
    SCOPED_TRACE(path);
    const auto found = got.files.find(path);
    if (found == got.files.end()) {
      EXPECT_NE(got.result, 1u) << "a file is missing, yet the copy reports success";
      continue;
    }
    const std::string& file = found->second;
    // A copy that failed (the drive went away) may have ended inside a file; what is there
    // still obeys the rules.
    if (got.result == 1) {
      ASSERT_EQ(file.size(), content.size());
    } else {
      ASSERT_LE(file.size(), content.size());
    }
    const uint32_t first = dvd.firstLba.at(path);
    for (size_t at = 0; at < file.size(); at += 2048) {
      const size_t n = std::min<size_t>(2048, file.size() - at);
      const bool same = std::memcmp(file.data() + at, content.data() + at, n) == 0;
      const bool zeros = file.compare(at, n, kZeros, 0, n) == 0;
      const int64_t lba = int64_t{first} + static_cast<int64_t>(at / 2048);
      if (same) continue;
      if (!zeros) {
        wrong.insert(lba);
      } else {
        zeroed.insert(lba);
        if (got.answered.count(lba)) readButZeros.insert(lba);
      }
    }
  }
  EXPECT_TRUE(readButZeros.empty()) << "read by the drive but zeros in the file: " << Ranges(readButZeros);
  EXPECT_TRUE(wrong.empty()) << "neither their data nor zeros: " << Ranges(wrong);
  if (c.kind.recoverable) {
    EXPECT_EQ(got.result, 1u);
    EXPECT_TRUE(zeroed.empty()) << "lost to a fault the drive recovers from: " << Ranges(zeroed);
    EXPECT_EQ(got.files.size(), dvd.files.size());
  }
  if (exitStatus != -1) {
    EXPECT_EQ(exitStatus, got.result != 1 ? 1 : zeroed.empty() ? 0 : 3) << "the program's exit status";
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Format& format : Formats()) {
    for (const FaultKind& kind : FaultKinds()) {
      cases.push_back({format, kind, true});
      // The copy always goes on past unreadable sectors; the readers can be told to stop.
      if (format.number != 0) cases.push_back({format, kind, false});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrixTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return CaseName(info.param); });

}  // namespace
