// kvxdisc read and copy before and after the library's read: a drive still becoming ready is
// waited for, a refused read does not pass an older file off as its image, the CUE and MDS
// names, and a read mode the disc does not allow is said.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Checks what the read and copy commands do around the actual transfer: waiting for a drive,
// refusing a request, choosing file names and reporting the mode used. Tests write a JSON
// description of a simulated drive into the scratch folder, run the program on it and compare
// status, output and files. The demo image named here serves both as the content of a simulated
// disc and as the expected result.
const std::string kDemoDisc = std::string(KVX_DATA_DIR) + "/kvxdisc-demo.iso";

// A CD-ROM drive whose TEST UNIT READY gives these answers first (JSON sense triples).
std::string Waking(const std::string& answers) {
  // The answers are pasted in as raw JSON, so the caller must pass a complete array. Opcode 0x00
  // is TEST UNIT READY, so other commands are not touched by the script.
  return R"({ "drive": { "kind": "cd-reader" },
    "medium": { "type": "cd-rom", "tracks": [ { "content": { "iso": ")" + kDemoDisc + R"(" } } ] },
    "faults": [ { "kind": "script", "opcode": "0x00", "answers": )" + answers + R"( } ] })";
}

class ReadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }

  using Outcome = testsupport::CliOutcome;

  Outcome Run(const std::string& args) {
    return testsupport::RunCli(dir_.path(), args);
  }

  // The temporary stream closes when the statement ends, so the file is complete before the
  // program is started.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }
  fs::path At(const std::string& name) const { return dir_.path() / name; }

  testsupport::TempDir dir_;
};

TEST_F(ReadCommandTest, ADriveBecomingReadyIsWaitedForBeforeItIsCalledEmpty) {
  struct Case {
    const char* name;
    const char* answers;
  };
  // Sense 2/4/1 means that the unit is becoming ready and is given three times; 6/0x28/0 reports a
  // possible change of medium and is given once. One answer of either kind must not be taken for
  // an empty drive.
  const Case cases[] = {
      {"becoming ready", "[[2, 4, 1], [2, 4, 1], [2, 4, 1]]"},
      {"unit attention", R"([[6, "0x28", 0]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("waking.json", Waking(c.answers));
    // The second case finds the disc.iso of the first, hence --force.
    const Outcome read = Run("read --sim waking.json --no-log --force disc.iso");
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("result: read\n"), std::string::npos) << read.out;
    EXPECT_EQ(testsupport::ReadAll(At("disc.iso")), testsupport::ReadAll(kDemoDisc));

    // A README.TXT left by the first case would let the last check pass without a copy.
    fs::remove_all(At("files"));
    // The copy is a new process that loads the description again, so it has to do its own waiting.
    const Outcome copy = Run("copy --sim waking.json --no-log files");
    EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_NE(copy.out.find("result: copied"), std::string::npos) << copy.out;
    EXPECT_TRUE(fs::exists(At("files/README.TXT"))) << copy.out;
  }
}

// The disc holds only audio, which an ISO image cannot take. --force permits overwriting, but a
// refused read must leave the old file alone.
TEST_F(ReadCommandTest, ARefusedReadDoesNotDescribeTheOlderFileAsItsImage) {
  Write("audio.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom",
    "tracks": [ { "mode": "audio", "control": 0, "length": 300, "content": { "pattern": 5 } } ] } })");
  Write("aud.iso", "old!\n");
  const Outcome o = Run("read --sim audio.json --no-log --force aud.iso");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("result: refused: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("image: none written\n"), std::string::npos) << o.out;
  // The file exists, so a summary that merely looked for it on disk would name it here as the
  // result.
  EXPECT_EQ(o.out.find("aud.iso"), std::string::npos) << o.out;
  // Unchanged content shows that the file was not opened for writing before the refusal.
  EXPECT_EQ(testsupport::ReadAll(At("aud.iso")), "old!\n");
}

TEST_F(ReadCommandTest, CueAndMdsImagesNeedTheirSheetsExtension) {
  struct Case {
    const char* args;
    const char* says;
  };
  // x.bin as the sheet's name would be the BIN's own name as well.
  const Case cases[] = {
      {"--format cue out.img", "a CUE/BIN image needs a .cue path"},
      {"--format cue out", "a CUE/BIN image needs a .cue path"},
      {"--format cue out.bin", "a CUE/BIN image needs a .cue path"},
      {"--format mds out.mdf", "an MDS/MDF image needs a .mds path"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(std::string("read --no-log ") + c.args);
    // The name is wrong whatever disc is in the drive, so this counts as a command line error with
    // status 2.
    EXPECT_EQ(o.status, 2) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << "\n" << o.err;
    // All four names are checked after each case, which also catches a data file written under a
    // name derived from the one given.
    for (const char* name : {"out", "out.img", "out.bin", "out.mdf"}) EXPECT_FALSE(fs::exists(At(name))) << c.args;
  }
  // The sheet's extension is taken in either case of letters.
  Write("small.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom",
    "tracks": [ { "length": 100, "content": { "pattern": 5 } } ] } })");
  const Outcome upper = Run("read --sim small.json --no-log --format cue OUT.CUE");
  EXPECT_EQ(upper.status, 0) << upper.err;
  // The base name keeps its capitals while the data file gets a lower-case extension, which
  // matters where file names are case-sensitive.
  EXPECT_TRUE(fs::exists(At("OUT.bin")));
}

// The disc has a data track followed by an audio track. The mode asked for cannot serve both, so
// the program falls back to raw and has to say so.
TEST_F(ReadCommandTest, AReadModeTheDiscDoesNotAllowIsSaid) {
  Write("mixed.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom", "tracks": [
    { "length": 300, "content": { "pattern": 5 } },
    { "mode": "audio", "control": 0, "length": 300, "content": { "pattern": 6 } } ] } })");
  const Outcome o = Run("read --json --sim mixed.json --no-log --read-mode cooked mixed.kvx");
  // Falling back is not an error, so a script learns of it from the output and not from the
  // status.
  EXPECT_EQ(o.status, 0) << o.err;
  // Under --json the text for people is on standard error. Both lines are in one search string, so
  // the reason has to follow the mode directly.
  EXPECT_NE(o.err.find("read mode: raw (2352-byte sectors)\n"
                       "--read-mode cooked not used: the disc has audio tracks, which have no 2048-byte form\n"),
            std::string::npos)
      << o.err;
  std::istringstream lines(o.out);
  nlohmann::json summary;
  // Each line replaces the one before, which leaves the last line, the summary.
  for (std::string line; std::getline(lines, line);) summary = nlohmann::json::parse(line);
  EXPECT_EQ(summary["read_mode"], "raw");
  EXPECT_EQ(summary["read_mode_asked"], "cooked");

  // Asked for what the disc is read in, nothing is said.
  const Outcome raw = Run("read --sim mixed.json --no-log --read-mode raw raw.kvx");
  EXPECT_EQ(raw.status, 0) << raw.err;
  // Without --json the same text goes to standard output, so that is the stream to search here.
  EXPECT_EQ(raw.out.find("not used"), std::string::npos) << raw.out;
}

}  // namespace
