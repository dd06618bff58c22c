// What scripts rely on: exit statuses, messages that name the cause, no silent overwrite, signals,
// JSON lines whose counts match the image, map files that ddrescue's tools read, hashes that
// sha256sum agrees with, and the drive listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <kvxsim/Sim.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs the kvxdisc program as a child process and checks what a calling script would see: exit
// status, the two output streams and the files left behind. The fixture gives a test its own
// scratch folder, fills it with JSON descriptions of simulated drives, and Run hands a command
// line to the support library and returns status, output and errors together. Tests then compare
// these with the folder's contents, often reading an image back with an outside tool or a second
// simulated drive. Within one test the order matters, since later runs reuse or must not find
// files that earlier runs made.
const std::string& kCli = testsupport::CliPath();

using testsupport::Installed;
using testsupport::kDamagedCdJson;

class ConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    Write("damaged.json", kDamagedCdJson);
    Write("empty.json", R"({ "drive": { "kind": "cd-reader" }, "medium": { "type": "none" } })");
    Write("open.json", R"({ "drive": { "kind": "cd-reader" }, "medium": { "door": "open" } })");
    Write("noraw.json", R"({ "drive": { "kind": "cd-reader", "readCd": { "raw": false, "rawPw": false } },
      "medium": { "type": "cd-rom", "tracks": [ { "length": 300, "content": { "pattern": 5 } } ] } })");
    Write("blank.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" } })");
  }

  using Outcome = testsupport::CliOutcome;

  // Runs the program in the scratch folder (through `prefix`, e.g. a namespace wrapper).
  Outcome Run(const std::string& args, const std::string& prefix = "") {
    // The prefix may also hold environment assignments. Callers end it with a space, so that it
    // stays apart from the program's path.
    return testsupport::RunCli(dir_.path(), args, prefix);
  }

  fs::path Write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a program started next opens it.
    std::ofstream(dir_.path() / name) << text;
    return dir_.path() / name;
  }

  fs::path At(const std::string& name) const { return dir_.path() / name; }

  // The reads' staging folders (".kvxdisc-...") in the scratch folder, by name.
  std::vector<std::string> StagingFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".kvxdisc-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir_;
};

// Status 2 stands for a command line that is wrong in itself, status 1 for a request that the
// drive, the disc or the file system turns down, and status 3 for a run that finished with
// something missing.
TEST_F(ConventionsTest, EachOutcomeHasItsStatusAndAMessageNamingTheCause) {
  struct Case {
    const char* args;
    int status;
    const char* cause;  // in what the program printed
    const char* mustNotExist;
  };
  // A null last field means that there is no output name to look for, or that its folder could not
  // have taken the file anyway.
  const Case cases[] = {
      {"frobnicate x.iso", 2, "unknown command \"frobnicate\"", nullptr},
      {"read --no-such-flag x.iso", 2, "--no-such-flag", "x.iso"},
      {"read --skip 2000000 x.iso", 2, "--skip", "x.iso"},
      {"copy --timeout -5 out", 2, "--timeout", "out"},
      {"read x.img", 2, "--format iso|cue|mds|kvx", "x.img"},
      {"read --sim empty.json x.iso", 1, "no disc in drive", "x.iso"},
      {"read --sim open.json x.cue", 1, "the drive's door is open", "x.cue"},
      {"read --sim blank.json x.iso", 1, "the disc is blank", "x.iso"},
      {"read --sim noraw.json x.cue", 1, "this drive cannot read CDs raw", "x.cue"},
      {"copy --sim empty.json out", 1, "no disc in drive", "out"},
      {"read --drive 12 x.iso", 1, "expected a drive letter (D) or a device path", "x.iso"},
      {"read --drive /dev/no-such-drive x.iso", 1, "/dev/no-such-drive: No such file or directory", "x.iso"},
      {"read --drive /dev/null x.iso", 1, "no drive answers at /dev/null", "x.iso"},
      {"disc --drive Q", 1, "no drive answers as Q:", nullptr},
      {"read --aspi no-such-module.dll x.iso", 1, "cannot load the ASPI module no-such-module.dll", "x.iso"},
      {"copy --aspi no-such-module.dll out", 1, "cannot load the ASPI module no-such-module.dll", "out"},
      {"read missing/x.iso", 1, "missing: No such file or directory", nullptr},
      // /proc takes no new files, whoever asks: the folder check is made, not guessed.
      {"read /proc/x.iso", 1, "cannot write /proc/x.iso: /proc:", nullptr},
      {"copy /proc/out", 1, "cannot copy into /proc/out: /proc:", nullptr},
      {"info nothing.iso", 1, "nothing.iso: No such file or directory", nullptr},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    // Both streams are searched together, because a cause may be printed as part of the result on
    // standard output or as an error.
    EXPECT_NE((o.out + o.err).find(c.cause), std::string::npos) << c.args << "\n" << o.out << o.err;
    if (c.mustNotExist != nullptr) {
      // A leftover would also spoil later rows: many of them ask for x.iso again, and an existing
      // image is itself a reason to refuse.
      EXPECT_FALSE(fs::exists(At(c.mustNotExist))) << c.args;
    }
  }
  // A log that cannot be made is not named as written.
  const Outcome noLog = Run("read --sim damaged.json x.iso", "KVXDISC_DRIVE_C=/proc/no-log-here ");
  // The 3 comes from the two unreadable sectors; a log that cannot be made does not turn the read
  // into a failure with status 1.
  EXPECT_EQ(noLog.status, 3) << noLog.err;
  EXPECT_NE(noLog.out.find("log: none written (could not create /proc/no-log-here/burn.log)"), std::string::npos)
      << noLog.out;
  // That read did write its image. Left in place, it could make the next read of x.iso stop for
  // the wrong reason.
  fs::remove(At("x.iso"));

  // The --sim message names the file once.
  Write("bad.json", R"({ "medium": { "type": "cd-rom", "tracks": [ { "lenght": 10 } ] } })");
  // The description spells a key in a way the parser does not accept, so the run ends while
  // loading it, before there is a drive to read.
  const Outcome bad = Run("read --sim bad.json x.iso");
  EXPECT_EQ(bad.status, 1);
  const size_t first = bad.err.find("bad.json");
  ASSERT_NE(first, std::string::npos) << bad.err;
  // The second search starts one character past the first match, so finding nothing means that the
  // name appears exactly once.
  EXPECT_EQ(bad.err.find("bad.json", first + 1), std::string::npos) << bad.err;

  const Outcome help = Run("--help");
  EXPECT_EQ(help.status, 0);
  // The spaces around the numbers keep a 3 inside some other number from passing for the table's
  // entry.
  for (const char* status : {"Exit status", "  3 ", "  130 ", "  143 ", "  129 "}) {
    EXPECT_NE(help.out.find(status), std::string::npos) << help.out;
  }
  const Outcome version = Run("--version");
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(version.out.rfind("kvxdisc ", 0), 0u) << version.out;
}

// The check has to cover the files that are really written, which for three of the four formats
// are not the name given on the command line.
TEST_F(ConventionsTest, AnExistingImageIsKeptUnlessForced) {
  struct Case {
    const char* image;
    const char* existing;  // the file already there
  };
  // A CUE or MDS sheet is small and the data sits beside it: asking for old.cue must notice
  // old.bin, and asking for old.kvx must notice its first part, old.kvx.001.
  const Case cases[] = {{"old.iso", "old.iso"}, {"old.cue", "old.bin"}, {"old.mds", "old.mdf"}, {"old.kvx", "old.kvx.001"}};
  for (const Case& c : cases) {
    Write(c.existing, "keep me");
    const Outcome o = Run(std::string("read --sim damaged.json --no-log ") + c.image);
    EXPECT_EQ(o.status, 1) << c.image;
    EXPECT_NE(o.err.find(std::string(c.existing) + " exists already; --force overwrites it"), std::string::npos)
        << o.err;
    // Comparing the content, not just the presence, catches a program that empties the file before
    // it refuses.
    EXPECT_EQ(testsupport::ReadAll(At(c.existing)), "keep me") << c.image;
    // The drive is not reached: no notification of a read, no summary.
    EXPECT_EQ(o.out.find("result:"), std::string::npos) << o.out;
    fs::remove(At(c.existing));
  }
  Write("old.iso", "keep me");
  const Outcome forced = Run("read --sim damaged.json --no-log --force old.iso");
  EXPECT_EQ(forced.status, 3) << forced.err;
  // 300 sectors of 2048 bytes make 614400 bytes. The two unreadable sectors keep their place in
  // the image, so the size is that of an undamaged disc.
  EXPECT_EQ(fs::file_size(At("old.iso")), 300u * 2048);
}

TEST_F(ConventionsTest, SignalsStopTheReadSetTheirStatusAndLeaveAnOlderImageAsItWas) {
  Write("slow.json", R"({
    "drive": { "kind": "burner", "sectorsPerSecond": 3000 },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 60000, "content": { "pattern": 1 } } ] }
  })");
  struct Case {
    const char* signal;
    int status;
  };
  for (const Case& c : {Case{"INT", 130}, Case{"TERM", 143}, Case{"HUP", 129}}) {
    Write("big.iso", "the old image");
    const std::string script =
        "cd '" + dir_.str() + "' && ('" + kCli +
        "' read --json --force --sim slow.json big.iso >out.txt 2>err.txt & pid=$!; "
        "n=0; while [ -z \"$(find . -path './.kvxdisc-*/big.iso' -size +1M 2>/dev/null)\" ] && "
        "[ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
        "kill -" +
        std::string(c.signal) + " $pid; wait $pid; echo $? >rc.txt)";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const std::string err = testsupport::ReadAll(At("err.txt"));
    EXPECT_EQ(testsupport::ReadAll(At("rc.txt")), std::to_string(c.status) + "\n")
        << c.signal << "\n"
        << err;
    EXPECT_NE(err.find("result: aborted; nothing written, an older image is as it was\n"),
              std::string::npos)
        << c.signal << "\n"
        << err;
    EXPECT_EQ(testsupport::ReadAll(At("big.iso")), "the old image") << c.signal;
    // The summary counts what was read, not the total the reader's counter ends on.
    std::istringstream lines(testsupport::ReadAll(At("out.txt")));
    nlohmann::json last;
    for (std::string line; std::getline(lines, line);) last = nlohmann::json::parse(line);
    ASSERT_EQ(last["event"], "summary") << c.signal;
    EXPECT_EQ(last["sectors_total"], 60000) << c.signal;
    EXPECT_GT(last["sectors_done"].get<int>(), 512) << c.signal;
    EXPECT_LT(last["sectors_done"].get<int>(), 60000) << c.signal;
    EXPECT_NE(err.find("sectors: " + std::to_string(last["sectors_done"].get<int>()) +
                       " of 60000 read before it ended"),
              std::string::npos)
        << err;
  }
}

TEST_F(ConventionsTest, AKilledReadLeavesNoCompleteLookingImage) {
  Write("slow.json", R"({
    "drive": { "kind": "burner", "sectorsPerSecond": 3000 },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 60000, "content": { "pattern": 1 } } ] }
  })");
  struct Case {
    const char* image;
    const char* data;                // the file written while the read goes on
    std::vector<const char*> names;  // none of them may exist afterwards
  };
  const Case cases[] = {
      {"k.iso", "k.iso", {"k.iso"}},
      {"k.cue", "k.bin", {"k.cue", "k.bin"}},
      {"k.mds", "k.mdf", {"k.mds", "k.mdf"}},
      {"k.kvx", "k.kvx", {"k.kvx", "k.kvx.001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string script =
        "cd '" + dir_.str() + "' && ('" + kCli + "' read --no-log --sim slow.json " + c.image +
        " >out.txt 2>&1 & pid=$!; n=0; while [ -z \"$(find . -path './.kvxdisc-*/" + c.data +
        "' -size +1M 2>/dev/null)\" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
        "kill -KILL $pid; wait $pid; echo $? >rc.txt)";
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(testsupport::ReadAll(At("rc.txt")), "137\n");
    for (const char* name : c.names) EXPECT_FALSE(fs::exists(At(name))) << name;
    const Outcome info = Run(std::string("info ") + c.image);
    EXPECT_NE(info.status, 0) << info.out;
    // Each read removed the folder the one killed before it left.
    const std::vector<std::string> left = StagingFolders();
    EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    if (&c != &cases[0]) {
      EXPECT_NE(testsupport::ReadAll(At("out.txt")).find("read: removed "), std::string::npos);
    }
  }
  // The next read removes the last one, and names it. A folder whose owner still runs (its lock
  // held), and one without an owner file (being made, or from an older build), stay.
  const std::vector<std::string> killed = StagingFolders();
  ASSERT_EQ(killed.size(), 1u);
  fs::create_directory(At(".kvxdisc-1"));
  fs::create_directory(At(".kvxdisc-2-1"));
  const int owner = ::open(At(".kvxdisc-2-1/.owner").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(::flock(owner, LOCK_EX), 0);
  const Outcome next = Run("read --no-log after.iso");
  ::close(owner);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("read: removed " + At(killed[0]).string() +
                          ", what an earlier read that did not end left ("),
            std::string::npos)
      << next.err;
  EXPECT_EQ(StagingFolders(), (std::vector<std::string>{".kvxdisc-1", ".kvxdisc-2-1"}));
}

TEST_F(ConventionsTest, AFullDiskIsNamedWithHowFarTheReadGot) {
  if (!Installed("unshare")) GTEST_SKIP() << "unshare is not installed";
  fs::create_directories(At("small"));
  // A 1 MiB file system of its own, in a mount namespace that ends with the program.
  const std::string probe = "unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs small' 2>/dev/null";
  if (std::system(("cd '" + dir_.str() + "' && " + probe).c_str()) != 0) GTEST_SKIP() << "no tmpfs mount here";
  const Outcome o = Run("read small/demo.iso", "unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs small && exec \"$0\" \"$@\"' ");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("no space left on the disk holding"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("small/demo.iso (it stopped after "), std::string::npos) << o.out;
  // The copy could not keep what it was asked (status 1), says why, and names the file it was
  // inside under the name that says it is unfinished.
  const Outcome copy = Run("copy small/out", "unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs small && exec \"$0\" \"$@\"' ");
  EXPECT_EQ(copy.status, 1) << copy.out << copy.err;
  EXPECT_NE(copy.out.find("result: incomplete: no space left on the disk holding "), std::string::npos) << copy.out;
  EXPECT_NE(copy.out.find("SECTORS.DAT: the copy ended inside it; kept as "), std::string::npos)
      << copy.out;
  EXPECT_NE(copy.out.find("SECTORS.DAT.part\n"), std::string::npos) << copy.out;

  // --force over an older image on a disk that fills: the older image is as it was, and no
  // staging folder is left.
  const std::string script =
      "cd '" + dir_.str() +
      "' && unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs small && "
      "printf keep > small/old.iso && \"$0\" read --no-log --force small/old.iso >out.txt 2>&1; "
      "echo $? >rc.txt; cat small/old.iso >kept.txt; ls -A small >left.txt' '" +
      kCli + "'";
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(testsupport::ReadAll(At("rc.txt")), "1\n") << testsupport::ReadAll(At("out.txt"));
  EXPECT_EQ(testsupport::ReadAll(At("kept.txt")), "keep");
  EXPECT_EQ(testsupport::ReadAll(At("left.txt")), "old.iso\n");
}

// The three commands are run in order on purpose: the burn takes the copy.iso that the first read
// leaves behind.
TEST_F(ConventionsTest, JsonLinesParseAndTheirCountsMatchTheImage) {
  const Outcome o = Run("read --json --sim damaged.json --no-log copy.iso");
  ASSERT_EQ(o.status, 3) << o.err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // A line that does not parse ends the test here, which keeps the checks below from working on
    // an incomplete list.
    ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
  }
  // The first and last events are taken next, and on an empty list that would be undefined
  // behaviour.
  ASSERT_GE(events.size(), 2u) << o.out;
  EXPECT_EQ(events.front()["event"], "start");
  const nlohmann::json& summary = events.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["status"], 3);
  EXPECT_EQ(summary["result"], "damaged");
  // Sectors done counts the zero-filled ones as well: 298 read plus 2 filled make 300, and 300
  // times 2048 is the file's 614400 bytes.
  EXPECT_EQ(summary["sectors_done"].get<uint64_t>() * 2048, fs::file_size(At("copy.iso")));
  EXPECT_EQ(summary["sectors_zero_filled"], 2);
  EXPECT_EQ(summary["sectors_read"], 298);
  // Every damaged range is a line of its own: exactly the unreadable sectors.
  std::vector<uint32_t> damaged;
  for (const nlohmann::json& e : events) {
    if (e["event"] != "damaged") continue;
    // Both ends of a range belong to it, so an event with first 40 and last 41 adds two sectors.
    for (uint32_t lba = e["first"]; lba <= e["last"].get<uint32_t>(); ++lba) damaged.push_back(lba);
  }
  EXPECT_EQ(damaged, (std::vector<uint32_t>{40, 41}));
  // Neighbouring sectors count as one range, hence 1 here against 2 zero-filled sectors above.
  EXPECT_EQ(summary["damaged_ranges"], 1);
  // The human text went to standard error.
  EXPECT_NE(o.err.find("result: "), std::string::npos) << o.err;

  // The copy's library writes a line of its own to standard output; under --json that goes to
  // standard error, so that every line of standard output parses.
  const Outcome copy = Run("copy --json --no-log files");
  ASSERT_EQ(copy.status, 0) << copy.err;
  std::istringstream copied(copy.out);
  nlohmann::json last;
  for (std::string line; std::getline(copied, line);) {
    ASSERT_NO_THROW(last = nlohmann::json::parse(line)) << line;
  }
  // Only the last line parsed is kept. Had nothing been printed, the value would still be null and
  // this comparison would fail.
  EXPECT_EQ(last["event"], "summary");
  size_t files = 0;
  // The walk also returns folders, which the summary's file counts do not include.
  for (const auto& entry : fs::recursive_directory_iterator(At("files"))) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(last["files_clean"].get<size_t>(), files);
  EXPECT_EQ(last["files_listed"].get<size_t>(), files);

  // The burn keeps the same stream: its library's own words go to standard error too.
  const Outcome burn = Run("burn --json --no-log copy.iso");
  // The damaged read still gave an image of full length, so it can be burned like any other and
  // the burn ends with status 0.
  ASSERT_EQ(burn.status, 0) << burn.err;
  std::istringstream burned(burn.out);
  for (std::string line; std::getline(burned, line);) {
    ASSERT_NO_THROW(last = nlohmann::json::parse(line)) << line;
  }
  EXPECT_EQ(last["event"], "summary");
  // Until a line of the burn is parsed, the variable still holds the copy's summary. Checking the
  // command tells the two apart.
  EXPECT_EQ(last["command"], "burn");
  EXPECT_EQ(last["sectors_written"].get<uint64_t>() * 2048, fs::file_size(At("copy.iso")));

  // The image from the first read is still there, so --force is needed. With --quiet the damage
  // shows in the status alone.
  const Outcome quiet = Run("read --quiet --sim damaged.json --no-log --force copy.iso");
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // The copy's library line to standard output is kept out too.
  const Outcome quietCopy = Run("copy -q --no-log quiet-files");
  EXPECT_EQ(quietCopy.status, 0) << quietCopy.err;
  EXPECT_EQ(quietCopy.out, "");
}

TEST_F(ConventionsTest, MapFileIsReadByDdrescueToolsAndMarksExactlyTheUnreadableSectors) {
  const Outcome o = Run("read --sim damaged.json --no-log --mapfile copy.map copy.iso");
  ASSERT_EQ(o.status, 3) << o.err;
  const std::string map = testsupport::ReadAll(At("copy.map"));
  if (Installed("ddrescuelog")) {
    const std::string check = "ddrescuelog -t '" + At("copy.map").string() + "' >'" + At("t.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << testsupport::ReadAll(At("t.txt")) << map;
    // ddrescuelog's own list of bad blocks (in sectors of 2048 bytes).
    const std::string list = "ddrescuelog -b 2048 -l- '" + At("copy.map").string() + "' >'" + At("bad.txt").string() + "'";
    ASSERT_EQ(std::system(list.c_str()), 0);
    std::istringstream bad(testsupport::ReadAll(At("bad.txt")));
    std::vector<uint32_t> lbas;
    for (uint32_t lba; bad >> lba;) lbas.push_back(lba);
    EXPECT_EQ(lbas, (std::vector<uint32_t>{40, 41})) << map;
    // Every sector the map calls finished holds the disc's data.
    const auto disc = kvxsim::MakeDrive(kvxsim::ParseDescription(kDamagedCdJson));
    const std::string image = testsupport::ReadAll(At("copy.iso"));
    ASSERT_EQ(image.size(), 300u * 2048);
    for (uint32_t lba = 0; lba < 300; ++lba) {
      if (std::find(lbas.begin(), lbas.end(), lba) != lbas.end()) continue;
      const std::vector<uint8_t> want = disc->UserData(lba);
      EXPECT_EQ(image.substr(lba * 2048, 2048), std::string(want.begin(), want.end())) << "LBA " << lba;
    }
  }
  // The map covers the image and nothing more.
  std::istringstream lines(map);
  uint64_t end = 0;
  int blocks = 0;
  bool statusLine = true;  // the first line that is not a comment: current position and pass
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (statusLine) {
      statusLine = false;
      continue;
    }
    std::istringstream fields(line);
    std::string pos, size, status;
    fields >> pos >> size >> status;
    ++blocks;
    EXPECT_EQ(std::stoull(pos, nullptr, 16), end) << line;
    end += std::stoull(size, nullptr, 16);
  }
  EXPECT_EQ(blocks, 3);  // finished, bad (40-41), finished
  EXPECT_EQ(end, 300u * 2048);
}

TEST_F(ConventionsTest, HashesAreThoseOfTheFilesWritten) {
  if (!Installed("sha256sum") || !Installed("md5sum")) GTEST_SKIP() << "coreutils hashes are missing";
  const Outcome o = Run("read --hash --sim damaged.json --no-log copy.cue");
  ASSERT_EQ(o.status, 3) << o.err;
  // The sheet is hashed as well as the data, so a hash taken before the sheet was complete would
  // show up.
  for (const char* file : {"copy.cue", "copy.bin"}) {
    for (const char* tool : {"sha256sum", "md5sum"}) {
      const std::string command =
          std::string(tool) + " '" + At(file).string() + "' >'" + At("sum.txt").string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
      // A SHA-256 digest fills all 64 characters, so no space is found and the whole text is kept.
      // An MD5 digest has 32 and is cut at the space after it.
      const std::string sum = testsupport::ReadAll(At("sum.txt")).substr(0, 64);
      const std::string digest = sum.substr(0, sum.find(' '));
      // Digest, two spaces and path are the layout the tools themselves print in text mode.
      EXPECT_NE(o.out.find(digest + "  " + At(file).string()), std::string::npos) << tool << " " << file << "\n"
                                                                                 << o.out;
    }
  }
}

// info shows the control a sheet states: audio 0 (with PRE 1), data 4, not one value for all.
TEST_F(ConventionsTest, InfoShowsEachTracksOwnControl) {
  Write("x.bin", std::string(20 * 2352, '\0'));
  Write("c.cue",
        "FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:05\n"
        "  TRACK 03 MODE1/2352\n    INDEX 01 00:00:10\n");
  const Outcome o = Run("info --json c.cue");
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json e = nlohmann::json::parse(o.out.substr(0, o.out.find('\n')));
  ASSERT_EQ(e["track_table"].size(), 3u) << o.out;
  EXPECT_EQ(e["track_table"][0]["control"], 0) << o.out;
  EXPECT_EQ(e["track_table"][1]["control"], 1) << o.out;
  EXPECT_EQ(e["track_table"][2]["control"], 4) << o.out;
}

// A sheet that is refused is named with its line, as cdrdao names it ("x.cue:1: ...").
TEST_F(ConventionsTest, RefusedSheetsNameTheirLine) {
  Write("x.bin", std::string(10 * 2352, '\0'));
  const struct {
    const char* sheet;
    const char* says;
  } cases[] = {
      {"garbage line\nFILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n",
       "bad.cue:1: unknown command \"garbage\""},
      {"FILE \"x.bin\" BINARY\n  TRACK 01 WEIRD\n    INDEX 01 00:00:00\n",
       "bad.cue:2: unsupported track type WEIRD"},
      {"FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:99\n",
       "bad.cue:3: bad time 00:00:99"},
      {"FILE \"x.bin\" BINARY\n  TRACK 01 AUDIO\n", "bad.cue: track 1 has no INDEX 01"},
  };
  for (const auto& c : cases) {
    Write("bad.cue", c.sheet);
    const Outcome info = Run("info bad.cue");
    EXPECT_EQ(info.status, 1) << c.sheet;
    EXPECT_NE(info.err.find(std::string("info: ") + c.says), std::string::npos)
        << c.sheet << info.err;
    const Outcome burn = Run("burn --dry-run bad.cue");
    EXPECT_EQ(burn.status, 1) << c.sheet;
    EXPECT_NE(burn.err.find(c.says), std::string::npos) << c.sheet << burn.err;
  }
}

TEST_F(ConventionsTest, InfoSpeaksNativePathsAndReadableLabels) {
  // A volume descriptor whose label holds a code page 1252 byte (0xC9, É) and a control byte.
  std::string image(20 * 2048, '\0');
  image.replace(16 * 2048, 6, "\x01" "CD001");
  image[16 * 2048 + 6] = 1;
  image.replace(16 * 2048 + 40, 32, std::string("CAF" "\xC9" "\x07" "DISC").append(23, ' '));
  Write("label.iso", image);
  const Outcome o = Run("info label.iso");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("image: label.iso (ISO image)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("data file 1: " + At("label.iso").string() + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("label: \"CAF\u00C9?DISC\"\n"), std::string::npos) << o.out;
  const Outcome json = Run("info --json label.iso");
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json e = nlohmann::json::parse(json.out);
  EXPECT_EQ(e["sectors"], 20);
  EXPECT_EQ(e["label"], "CAF\u00C9?DISC");
  EXPECT_EQ(e["data_files"][0], At("label.iso").string());

  // Bytes where a label would sit, on a track with no volume descriptor: no label.
  std::string garbage(20 * 2048, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0x80 + (i * 31) % 97);
  Write("garbage.iso", garbage);
  const Outcome none = Run("info garbage.iso");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("label: (none)\n"), std::string::npos) << none.out;
}

TEST_F(ConventionsTest, ReadAndCopyTakeTheSameAspiModule) {
  // The simulated ASPI module by its path, with the DVD sample at 0:0.
  const std::string module = std::string(KVX_BIN_DIR) + "/wnaspi32.so";
  // The variable gives the module its simulated device and reaches it through the program's
  // environment. The quotes allow spaces in the path.
  const std::string env = "KVXSIM_ASPI_0_0='" + std::string(KVX_DATA_DIR) + "/discs/dvd-rom-iso.json' ";
  const Outcome read = Run("read --no-log --aspi '" + module + "' dvd.iso", env);
  EXPECT_EQ(read.status, 0) << read.err;
  const Outcome copy = Run("copy --no-log --aspi '" + module + "' files", env);
  EXPECT_EQ(copy.status, 0) << copy.err;
  // A status of 0 alone would not show that files came through the module.
  EXPECT_TRUE(fs::exists(At("files/README.TXT")));
}

TEST_F(ConventionsTest, DrivesAndDiscDescribeWhatIsThere) {
  const Outcome drives = Run("drives --json");
  ASSERT_EQ(drives.status, 0) << drives.err;
  // Without this flag, a listing that lacks the built-in drive would pass, as the checks in the
  // loop would not run.
  bool builtIn = false;
  std::istringstream lines(drives.out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["device"] == "sim:builtin") {
      builtIn = true;
      EXPECT_EQ(e["product"], "DEMO CD-ROM");
      EXPECT_EQ(e["burner"], false);
      EXPECT_EQ(e["medium"], "CD-ROM");
    }
    if (e["device"] == "sim:blank-cd-r") {
      EXPECT_EQ(e["burner"], true);
      EXPECT_EQ(e["medium"], "CD-R");
    }
  }
  EXPECT_TRUE(builtIn) << drives.out;

  // A configured letter is listed and read by pass-through like any drive.
  const std::string letter = "KVXSIM_DEVICE_clitest='" + At("damaged.json").string() + "' KVXDISC_DEVICE_Q=sim:clitest ";
  // One variable defines the device sim:clitest from a description, the other gives it the letter
  // Q. Both are needed, and both apply to this one run only.
  const Outcome listed = Run("drives", letter);
  EXPECT_NE(listed.out.find("Q: sim:clitest: KVXSIM "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("burner, CD-ROM  (--drive Q)"), std::string::npos) << listed.out;
  // The letter is given in lower case and with a colon here, and has to reach the same drive as Q.
  const Outcome read = Run("read --no-log --drive q: byletter.iso", letter);
  EXPECT_EQ(read.status, 3) << read.err;
  EXPECT_NE(read.out.find("zero-filled: LBA 40-41\n"), std::string::npos) << read.out;

  const Outcome disc = Run("disc --sim damaged.json");
  ASSERT_EQ(disc.status, 0) << disc.err;
  for (const char* line : {"door: closed, a disc in it", "profile: CD-ROM (8)", "capacity: 300 sectors of 2048 bytes"}) {
    EXPECT_NE(disc.out.find(line), std::string::npos) << line << "\n" << disc.out;
  }
  const Outcome empty = Run("disc --sim open.json");
  // An open door is an answer for disc, so the status is 0, whereas a read from the same
  // description ends with 1.
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("door: open"), std::string::npos) << empty.out;
}

}  // namespace
