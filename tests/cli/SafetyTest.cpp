// What the program will not do to the user's files: write a map file over its image, write
// through a link or into a device node, copy over files of the disc's names without --force; and
// what it says: JSON lines of the documented schema, a progress line that fits 80 columns.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Installed;
using testsupport::kDamagedCdJson;

class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    Write("damaged.json", kDamagedCdJson);
  }

  using Outcome = testsupport::CliOutcome;
  Outcome Run(const std::string& args, const std::string& prefix = "") {
    return testsupport::RunCli(dir_.path(), args, prefix);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
  }
  fs::path At(const std::string& name) const { return dir_.path() / name; }
  // The names in the scratch folder, but for the program's own output files.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name != "stdout.txt" && name != "stderr.txt" && name != "damaged.json")
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir_;
};

TEST_F(SafetyTest, AMapFileNamingAFileOfTheImageIsAUsageError) {
  fs::create_directories(At("sub"));
  struct Case {
    const char* image;
    const char* mapfile;
  };
  const Case cases[] = {
      {"x.iso", "x.iso"}, {"x.iso", "sub/../x.iso"}, {"y.cue", "y.cue"},
      {"y.cue", "y.bin"}, {"z.mds", "z.mdf"},        {"z.mds", "z.mds"},
      {"k.kvx", "k.kvx"}, {"k.kvx", "k.kvx.001"},    {"sub/k.kvx", "sub/k.kvx.012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " --mapfile " + c.mapfile);
    for (const char* force : {"", "--force "}) {
      const Outcome o = Run(std::string("read --sim damaged.json --no-log ") + force + c.image +
                            " --mapfile " + c.mapfile);
      EXPECT_EQ(o.status, 2) << o.err;
      EXPECT_NE(
          o.err.find(std::string("the map file ") + c.mapfile + " would be a file of the image"),
          std::string::npos)
          << o.err;
      // Refused before the drive is touched: no read began, nothing was made.
      EXPECT_EQ(o.err.find(" from simulated"), std::string::npos) << o.err;
      EXPECT_EQ(Names(), std::vector<std::string>({"sub"}));
    }
  }
  // A map file of its own beside the image is what it is for.
  const Outcome o = Run("read --sim damaged.json --no-log x.iso --mapfile x.iso.map");
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_TRUE(fs::exists(At("x.iso.map")));
}

TEST_F(SafetyTest, ATargetThatIsNotARegularFileIsRefusedForceOrNot) {
  const fs::path outside = At("outside.iso");
  struct Case {
    const char* name;
    const char* kind;
    std::function<bool(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"link.iso", "a symbolic link",
       [&](const fs::path& p) {
         std::ofstream(outside) << "outside";
         fs::create_symlink(outside, p);
         return true;
       }},
      {"dangling.iso", "a symbolic link",
       [](const fs::path& p) {
         fs::create_symlink("nowhere.iso", p);
         return true;
       }},
      {"fifo.iso", "a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"folder.iso", "a folder", [](const fs::path& p) { return fs::create_directory(p); }},
      // The same numbers as /dev/null: a node that writes go nowhere, if this system lets us make one.
      {"node.iso", "a character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"piece.kvx", "a symbolic link",
       [&](const fs::path& p) {
         std::ofstream(p) << "old";
         fs::create_symlink(outside, p.string() + ".001");
         return true;
       }},
      {"sheet.cue", "a FIFO",
       [](const fs::path& p) {
         return ::mkfifo((p.parent_path() / "sheet.bin").c_str(), 0644) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make(At(c.name))) {
      std::cout << "skipped " << c.name << ": cannot be made here\n";
      continue;
    }
    for (const char* force : {"", "--force "}) {
      const Outcome o = Run(std::string("read --sim damaged.json --no-log ") + force + c.name);
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_NE(o.err.find(std::string(" is ") + c.kind + "; only a regular file is written over"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(o.err.find(" from simulated"), std::string::npos) << o.err;
    }
  }
  EXPECT_EQ(testsupport::ReadAll(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(At("link.iso")));
  EXPECT_TRUE(fs::is_fifo(At("fifo.iso")));
  EXPECT_TRUE(fs::is_directory(At("folder.iso")));
  EXPECT_EQ(testsupport::ReadAll(At("piece.kvx")), "old");
  // The map file is a target like the others.
  fs::create_symlink(outside, At("map.txt"));
  const Outcome o = Run("read --sim damaged.json --no-log --force new.iso --mapfile map.txt");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_FALSE(fs::exists(At("new.iso")));
}

TEST_F(SafetyTest, AForcedReadReplacesTheOlderImageWholeOnlyWhenComplete) {
  // An older KVX image in pieces, and an older CUE/BIN: the new images take their places whole,
  // and pieces the new image has not are gone with the old one.
  for (const char* name : {"k.kvx", "k.kvx.001", "k.kvx.002", "c.cue", "c.bin"}) Write(name, "old");
  EXPECT_EQ(Run("read --sim damaged.json --no-log --force k.kvx").status, 3);
  EXPECT_FALSE(fs::exists(At("k.kvx.001")));
  EXPECT_FALSE(fs::exists(At("k.kvx.002")));
  EXPECT_GT(fs::file_size(At("k.kvx")), 300u * 2048);
  const Outcome info = Run("info k.kvx");
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(Run("read --sim damaged.json --no-log --force c.cue").status, 3);
  EXPECT_EQ(fs::file_size(At("c.bin")), 300u * 2352);
  EXPECT_NE(testsupport::ReadAll(At("c.cue")).find("FILE \"c.bin\" BINARY"), std::string::npos);
  for (const std::string& name : Names()) EXPECT_NE(name.rfind(".kvxdisc-", 0), 0u) << name;
}

TEST_F(SafetyTest, ACopyRefusesADestinationHoldingTheDiscsNamesUnlessForced) {
  fs::create_directories(At("dest/DOCS"));
  fs::create_directories(At("outside"));
  Write("dest/readme.txt", "mine");  // README.TXT on the disc, another case here
  Write("dest/DOCS/FORMATS.TXT", "mine too");
  Write("outside/x", "outside");
  fs::create_symlink(At("outside/x"), At("dest/SECTORS.DAT"));
  Write("dest/other.txt", "not the disc's");

  const Outcome refused = Run("copy --no-log dest");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  for (const char* name : {"dest/readme.txt", "dest/DOCS/FORMATS.TXT", "dest/SECTORS.DAT"}) {
    EXPECT_NE(refused.err.find(At(name).string() + " exists already; --force overwrites it"),
              std::string::npos)
        << name << "\n"
        << refused.err;
  }
  EXPECT_NE(refused.out.find(
                "result: refused: dest holds 3 files of the disc's names already; nothing copied"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(testsupport::ReadAll(At("dest/readme.txt")), "mine");
  EXPECT_FALSE(fs::exists(At("dest/DOCS/RECOVERY.TXT")));

  // --force replaces the regular files; the link is passed by, never written through.
  const Outcome forced = Run("copy --no-log --force dest");
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_NE(testsupport::ReadAll(At("dest/readme.txt")), "mine");
  EXPECT_NE(testsupport::ReadAll(At("dest/DOCS/FORMATS.TXT")), "mine too");
  EXPECT_EQ(testsupport::ReadAll(At("outside/x")), "outside");
  EXPECT_TRUE(fs::is_symlink(At("dest/SECTORS.DAT")));
  EXPECT_EQ(fs::file_size(At("dest/SECTORS (2).DAT")), 3072000u);
  EXPECT_NE(forced.out.find("\\SECTORS.DAT -> " + At("dest/SECTORS (2).DAT").string()),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(testsupport::ReadAll(At("dest/other.txt")), "not the disc's");
}

TEST_F(SafetyTest, ABurnedDiscWhoseVerifyFailsHasAStatusOfItsOwn) {
  ASSERT_EQ(Run("read --sim damaged.json --no-log img.iso").status, 3);
  // The disc burns; two of its sectors never read back.
  Write("burner.json",
        R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
    "faults": [ { "kind": "unreadable", "opcode": "anyRead", "first": 100, "last": 101 } ] })");
  const Outcome o = Run("burn --json --sim burner.json --no-log --verify img.iso");
  EXPECT_EQ(o.status, 4) << o.err;
  EXPECT_NE(o.err.find("result: burned\n"), std::string::npos) << o.err;
  std::istringstream lines(o.out);
  nlohmann::json last;
  for (std::string line; std::getline(lines, line);) last = nlohmann::json::parse(line);
  EXPECT_EQ(last["status"], 4) << o.out;
  EXPECT_EQ(last["verify"]["result"], "differs") << o.out;
  // Without the faults the same burn verifies, status 0.
  Write("clean.json",
        R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" } })");
  EXPECT_EQ(Run("burn --sim clean.json --no-log --verify img.iso").status, 0);
}

// The documented schema (version 1): each event's fields that must be there, and their JSON
// types. Fields an event may carry besides these are documented as optional.
const std::map<std::string, std::map<std::string, nlohmann::json::value_t>>& Schema() {
  using T = nlohmann::json::value_t;
  static const std::map<std::string, std::map<std::string, T>> schema = {
      {"start", {{"command", T::string}, {"schema", T::number_unsigned}, {"drive", T::string}}},
      {"progress",
       {{"done", T::number_unsigned},
        {"total", T::number_unsigned},
        {"percent", T::number_float},
        {"rate", T::number_unsigned},
        {"elapsed_ms", T::number_unsigned}}},
      {"damaged",
       {{"first", T::number_unsigned},
        {"last", T::number_unsigned},
        {"sectors", T::number_unsigned}}},
      {"damaged_file", {{"path", T::string}, {"destination", T::string}, {"zero_runs", T::array}}},
      {"renamed", {{"path", T::string}, {"destination", T::string}}},
      {"not_created", {{"path", T::string}, {"destination", T::string}}},
      {"incomplete", {{"path", T::string}, {"destination", T::string}, {"finished", T::boolean}}},
      {"error", {{"message", T::string}, {"schema", T::number_unsigned}}},
      {"disc", {{"name", T::string}}},
      {"summary", {{"command", T::string}, {"result", T::string}, {"status", T::number_unsigned}}},
  };
  return schema;
}

// Every line an object of a known event with its fields; the events, in order.
std::vector<std::string> Validate(const std::string& out) {
  std::vector<std::string> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event;
    EXPECT_NO_THROW(event = nlohmann::json::parse(line)) << line;
    if (!event.is_object() || !event.contains("event")) {
      ADD_FAILURE() << "not an event: " << line;
      continue;
    }
    const std::string name = event["event"];
    events.push_back(name);
    const auto it = Schema().find(name);
    if (it == Schema().end()) {
      ADD_FAILURE() << "undocumented event: " << line;
      continue;
    }
    for (const auto& [field, type] : it->second) {
      EXPECT_TRUE(event.contains(field)) << field << " missing: " << line;
      if (!event.contains(field)) continue;
      const auto got = event[field].type();
      // A whole number is a number wherever a float is documented (JSON has one number type).
      const bool number = type == nlohmann::json::value_t::number_float && event[field].is_number();
      EXPECT_TRUE(got == type || number) << field << " of the wrong type: " << line;
    }
    if (name == "start" || name == "error") {
      EXPECT_EQ(event["schema"], 1) << line;
    }
  }
  return events;
}

TEST_F(SafetyTest, EveryJsonLineFollowsTheDocumentedSchema) {
  struct Case {
    const char* args;
    int status;
    const char* first;  // the first event
    const char* last;
  };
  const Case cases[] = {
      {"read --json --sim damaged.json --no-log a.iso", 3, "start", "summary"},
      {"read --json --sim damaged.json --no-log a.iso", 1, "error", "error"},  // exists already
      {"read --json --sim missing.json --no-log b.iso", 2, "error", "error"},
      {"read --json --sim damaged.json --no-log c.iso --mapfile c.iso", 2, "error", "error"},
      {"read --json --nonsense c.iso", 2, "error", "error"},
      {"frobnicate --json", 2, "error", "error"},
      {"burn --json --dry-run a.iso", 0, "summary", "summary"},
      {"burn --json --no-log --verify a.iso", 0, "start", "summary"},
      {"copy --json --no-log files", 0, "start", "summary"},
      {"copy --json --no-log files", 1, "start", "summary"},  // holds the disc's names now
      {"sim list --json", 0, "disc", "disc"},
      {"sim show --json", 0, "disc", "disc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::vector<std::string> events = Validate(o.out);
    ASSERT_FALSE(events.empty()) << o.err;
    EXPECT_EQ(events.front(), c.first) << o.out;
    EXPECT_EQ(events.back(), c.last) << o.out;
  }
  // The burn's summary holds the verify's result.
  const Outcome burn = Run("burn --json --no-log --verify a.iso");
  std::istringstream lines(burn.out);
  nlohmann::json last;
  for (std::string line; std::getline(lines, line);) last = nlohmann::json::parse(line);
  EXPECT_EQ(last["verify"]["result"], "matched") << burn.out;
  EXPECT_EQ(last["status"], 0) << burn.out;
}

TEST_F(SafetyTest, TheProgressLineFitsAnEightyColumnTerminal) {
  if (!Installed("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  Write("slow.json", R"({ "drive": { "kind": "burner", "sectorsPerSecond": 20000 },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 20000, "content": { "pattern": 1 } } ] } })");
  // A terminal of 80 columns, as `script` gives the program one.
  const std::string command =
      "cd '" + dir_.str() + "' && COLUMNS=80 script -qec \"stty cols 80 rows 24; '" +
      testsupport::CliPath() + "' read --sim slow.json --no-log p.iso\" /dev/null >tty.txt";
  ASSERT_EQ(testsupport::ExitStatus(std::system(command.c_str())), 0);
  const std::string tty = testsupport::ReadAll(At("tty.txt"));
  // The bar is redrawn in place after a carriage return; each drawing stays below 80 columns.
  size_t drawings = 0;
  for (size_t at = tty.find('\r'); at != std::string::npos; at = tty.find('\r', at + 1)) {
    const size_t end = tty.find_first_of("\r\n", at + 1);
    const std::string drawn =
        tty.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (drawn.rfind("[", 0) != 0) continue;
    ++drawings;
    EXPECT_LT(drawn.size(), 80u) << drawn;
  }
  EXPECT_GT(drawings, 2u) << tty;
  // One line for the bar however long the read: the lines before the summary are few.
  EXPECT_LT(std::count(tty.begin(), tty.end(), '\n'), 15) << tty;
}

}  // namespace
