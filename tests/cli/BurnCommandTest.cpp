// kvxdisc burn as a user runs it: the plan printed without writing, a burn onto a described
// blank CD-R checked by reading it back, the recorded disc saved and read again by a later run,
// Ctrl-C during a burn, and the exit status of a burn that lost data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs the command-line program as a separate process and judges burns by exit status, printed
// text and the files left behind. Each test puts a JSON description of a simulated drive and disc,
// plus an image, into its own scratch folder, then passes both to the program by relative name.
// Where a test needs a richer image than a plain ISO, it first has the program read a simulated
// disc into one. ASSERT guards steps that later ones depend on, and EXPECT checks the outcome.
const std::string& kCli = testsupport::CliPath();

class BurnCommandTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so drive C is mapped to a different folder each
  // time and files such as blank.json or burn.log never carry over between tests.
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }

  int Run(const std::string& args, std::string* out = nullptr) {
    return testsupport::RunCliMerged(dir_.path(), args, out);
  }

  // The stream is a temporary, so it is flushed and closed by the end of the statement and the
  // program sees the whole file. An existing file of that name is replaced.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }

  // sectors of 2048 bytes, each different.
  std::string Iso(const std::string& name, int sectors) {
    std::string data(static_cast<size_t>(sectors) * 2048, '\0');
    // The sector number shifts the pattern by 14 per sector: byte 0 of sector 0 is 0, and byte 0
    // of sector 1 is (14336 + 13 + 1) & 0xFF = 14. Data displaced by one sector therefore fails a
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 2048 * 13 + (i >> 11)) & 0xFF);
    std::ofstream(dir_.path() / name, std::ios::binary) << data;
    return data;
  }

  // sectors of 2352 bytes, each of its own value.
  void AudioBin(const std::string& name, int sectors) {
    std::string bin(static_cast<size_t>(sectors) * 2352, '\0');
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 7 / 2352);
    Write(name, bin);
  }

  // The extra text is pasted inside the drive object right after "kind", so it must begin with a
  // comma to keep the JSON valid.
  void BlankCdR(const std::string& name, const std::string& extra = "") {
    Write(name, R"({ "drive": { "kind": "burner" )" + extra + R"( }, "medium": { "type": "cd-r", "state": "blank" } })");
  }

  testsupport::TempDir dir_;
};

TEST_F(BurnCommandTest, DryRunPrintsThePlanAndWritesNothing) {
  Iso("disc.iso", 1000);
  BlankCdR("blank.json");
  std::string out;
  ASSERT_EQ(Run("burn --dry-run --sim blank.json disc.iso", &out), 0) << out;
  EXPECT_NE(out.find("1     0(0:2:0)      1000(0:15:25)  1        0      0    2048000 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("0x41     0x01   0x01   0x10(0x10)   0x00   00  02  00  \n"
                     "0x41     0xaa   0x01   0x14(0x14)   0x00   00  15  25  \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("frame size: 2048 bytes\n"), std::string::npos) << out;
  // The checks the burn makes of the medium, as the drive answers now.
  EXPECT_NE(out.find("checks before recording:\n  medium: CD-R, blank\n  room: the image needs "
                     "1000 sectors, the disc has "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  BUF: yes, BUFE on\n  write speed: 7056 kB/s (the drive's best)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("dry run: nothing was written\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "burn.log"));

  // A burner without BUF, a speed asked for, and a disc too small.
  Write(
      "nobuf.json",
      R"({ "drive": { "kind": "burner", "bufe": false }, "medium": { "type": "cd-r", "state": "blank", "capacity": 600 } })");
  EXPECT_EQ(Run("burn --dry-run --speed 8 --sim nobuf.json disc.iso", &out), 1) << out;
  EXPECT_NE(out.find("  room: the image needs 1000 sectors, the disc has 600 free blocks\n  BUF: "
                     "no, BUFE off\n"
                     "  write speed: 1411 kB/s (asked for)\nnot burnable: the image needs 1000 "
                     "sectors, the disc has 600\n"),
            std::string::npos)
      << out;
}

// A drive that does not finish the disc, or a write that fails: a failure that says which, and
// the sectors the drive took.
TEST_F(BurnCommandTest, UnfinishedDiscsAndWriteErrorsAreFailuresWithTrueCounts) {
  Iso("disc.iso", 300);
  Write("sync.json",
        R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
                          "faults": [ { "kind": "refuse", "opcode": "0x35" } ] })");
  std::string out;
  EXPECT_EQ(Run("burn --sim sync.json disc.iso", &out), 1) << out;
  EXPECT_NE(out.find("result: failed, the disc was not finished: the drive refused SYNCHRONIZE "
                     "CACHE (05/20/00)\n"
                     "sectors written: 300 of 300\n"),
            std::string::npos)
      << out;
  Write("last.json",
        R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
                          "faults": [ { "kind": "writeError", "first": 299, "last": 299 } ] })");
  EXPECT_EQ(Run("burn --sim last.json disc.iso", &out), 1) << out;
  EXPECT_NE(out.find("result: failed, the disc was finished without all of the image\nsectors "
                     "written: 299 of 300\n"),
            std::string::npos)
      << out;
}

TEST_F(BurnCommandTest, BurnVerifySaveAndReadTheSavedDiscBack) {
  const std::string data = Iso("disc.iso", 700);
  BlankCdR("blank.json");
  std::string out;
  ASSERT_EQ(Run("burn --sim blank.json --verify --save-disc burned.json disc.iso", &out), 0) << out;
  EXPECT_NE(out.find("result: burned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sectors written: 700 of 700\n"), std::string::npos) << out;
  EXPECT_NE(out.find("verify: track 1 matches (700 sectors)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("saved disc: burned.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("underruns: "), std::string::npos) << out;

  // A later run reads the saved disc like any other.
  ASSERT_EQ(Run("read --sim burned.json again.iso", &out), 0) << out;
  // Comparing with the generated bytes checks the whole round trip independently of the program's
  // own --verify.
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "again.iso"), data);
}

TEST_F(BurnCommandTest, LostDataIsAFailedBurn) {
  Iso("disc.iso", 300);
  // Two successive writes (opcode 0x2A) are answered with an error, and the burn is expected to go
  // on and finish the disc. Status 1 must still be returned, because a finished disc is not a
  // complete one.
  Write("bad.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
                         "faults": [ { "kind": "script", "opcode": "0x2A", "answers": [[3, "0x0C", 0], [3, "0x0C", 0]] } ] })");
  std::string out;
  EXPECT_EQ(Run("burn --sim bad.json disc.iso", &out), 1) << out;
  EXPECT_NE(out.find("result: failed, the disc was finished without all of the image\n"), std::string::npos) << out;
}

TEST_F(BurnCommandTest, CtrlCDoesNotStopAStartedBurn) {
  Iso("disc.iso", 1500);
  // 1500 sectors at 1000 a second: long enough to be interrupted.
  BlankCdR("slow.json", R"(, "sectorsPerSecond": 1000)");
  // The program runs in the background while the shell polls burn.log for the first CACHE_BURN
  // entry, up to 400 * 0.05 = 20 seconds, so that the signal arrives after burning has begun. A
  // second interrupt follows 0.2 seconds later, to show that repeating it does not stop the burn
  // either.
  const std::string script = "cd '" + dir_.str() + "' && ('" + kCli +
                             "' burn --sim slow.json disc.iso >out.txt 2>&1 & pid=$!; "
                             "n=0; while ! grep -q 'CACHE_BURN ' burn.log 2>/dev/null && [ $n -lt 400 ]; "
                             "do sleep 0.05; n=$((n+1)); done; "
                             "kill -INT $pid; sleep 0.2; kill -INT $pid; wait $pid; echo $? >rc.txt)";
  // This status is only that of the shell's last echo. The program's own status is read from
  // rc.txt.
  ASSERT_EQ(std::system(script.c_str()), 0);
  const std::string out = testsupport::ReadAll(dir_.path() / "out.txt");
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "rc.txt"), "0\n") << out;
  EXPECT_NE(out.find("cannot be stopped without ruining the disc"), std::string::npos) << out;
  EXPECT_NE(out.find("result: burned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sectors written: 1500 of 1500\n"), std::string::npos) << out;
}

TEST_F(BurnCommandTest, RefusesWhatItCannotBurn) {
  Write("notes.txt", "not an image");
  std::string out;
  EXPECT_EQ(Run("burn notes.txt", &out), 1) << out;
  EXPECT_NE(out.find("cannot describe"), std::string::npos) << out;
  // The image exists and is valid, so the status 2 below cannot come from a missing file.
  Iso("disc.iso", 10);
  EXPECT_EQ(Run("burn --aspi nothing.dll --save-disc x.json disc.iso", &out), 2) << out;
}

// A gap an image declares outside its data (a CUE sheet's PREGAP) is written by the burn as
// generated frames; they are not image sectors, so a complete burn is "all of all", with the gaps
// told apart.
TEST_F(BurnCommandTest, GapFramesAreCountedApartFromTheImagesSectors) {
  AudioBin("mixed.bin", 600);
  Write("mixed.cue",
        "FILE \"mixed.bin\" BINARY\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
        "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 01 00:04:00\r\n");
  std::string out;
  BlankCdR("blank.json");
  ASSERT_EQ(Run("burn --sim blank.json --no-log --json mixed.cue", &out), 0) << out;
  EXPECT_NE(out.find("result: burned\nsectors written: 600 of 600\ngap frames: 150 "), std::string::npos) << out;
  EXPECT_NE(out.find(R"("gap_frames":150,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("sectors_total":600,"sectors_written":600,)"), std::string::npos) << out;
}

// Verify holds the disc's Q against the image's indexes where the drive gives Q; a drive that
// gives none says the positions went unchecked, the sectors still compared.
TEST_F(BurnCommandTest, VerifySaysWhenTheDriveGivesNoQForTheIndexes) {
  AudioBin("idx.bin", 600);
  Write("idx.cue",
        "FILE \"idx.bin\" BINARY\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
        "  TRACK 02 AUDIO\r\n    INDEX 00 00:02:00\r\n    INDEX 01 00:04:00\r\n");
  const struct Case {
    const char* extra;
    bool checked;
  } cases[] = {{"", true}, {R"(, "readCd": { "rawPw": false })", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    BlankCdR("blank.json", c.extra);
    std::string out;
    ASSERT_EQ(Run("burn --sim blank.json --no-log --verify idx.cue", &out), 0) << out;
    EXPECT_NE(out.find("verify: track 2 matches (450 sectors)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("verify: where the indexes lie was not checked on 2 track(s): the drive "
                       "gives no Q sub-channel\n") == std::string::npos,
              c.checked)
        << out;
  }
}

// A burn that never started says why, from what the image and the drive tell or the library
// logged.
TEST_F(BurnCommandTest, ABurnThatDidNotStartSaysWhy) {
  const std::string discs = std::string(KVX_DATA_DIR) + "/discs/";
  std::string out;
  ASSERT_EQ(Run("read --no-log --sim '" + discs + "pressed-cd-extra.json' two.kvx", &out), 0) << out;
  ASSERT_EQ(Run("read --no-log --sim '" + discs + "dvd-rom-iso.json' dvd.kvx", &out), 0) << out;
  Write("cd.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom",
    "tracks": [ { "length": 100, "content": { "pattern": 5 } } ] } })");
  ASSERT_EQ(Run("read --no-log --sim cd.json cd.cue", &out), 0) << out;
  // An MDS whose second track starts 150 frames past where its sectors put it (the descriptor's
  // start sector of track block 2, at 352 + 80 + 36).
  Write("two.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rom", "tracks": [
    { "mode": "audio", "control": 0, "length": 100, "content": { "pattern": 5 } },
    { "mode": "audio", "control": 0, "length": 100, "content": { "pattern": 6 } } ] } })");
  ASSERT_EQ(Run("read --no-log --sim two.json off.mds", &out), 0) << out;
  {
    std::string mds = testsupport::ReadAll(dir_.path() / "off.mds");
    ASSERT_GT(mds.size(), 352u + 80 + 40);
    ASSERT_EQ(static_cast<unsigned char>(mds[352 + 80 + 36]), 100u);
    mds[352 + 80 + 36] = static_cast<char>(250);
    Write("off.mds", mds);
  }
  Iso("disc.iso", 1000);
  BlankCdR("blank.json");
  struct Case {
    const char* drive;  // the burner's description ("" for blank.json)
    const char* image;
    const char* says;
  };
  const Case cases[] = {
      {"", "two.kvx", "the image has 2 sessions; only an image of one session can be burned"},
      {"", "dvd.kvx", "a DVD image cannot be burned onto a CD"},
      {"", "off.mds",
       "the image's layout disagrees with its sectors: track 2: the image puts INDEX 01 at LBA "
       "250"},
      {"blank-dvd+r.json", "cd.cue", "a CD image cannot be burned onto a DVD"},
      {R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank", "capacity": 500 } })",
       "disc.iso", "the image needs 1000 sectors, the disc has 500"},
      {R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "complete",
            "tracks": [ { "length": 100, "content": { "pattern": 5 } } ] } })",
       "disc.iso", "the disc is not blank"},
      {R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-rw", "state": "complete",
            "tracks": [ { "length": 100, "content": { "pattern": 5 } } ] } })",
       "disc.iso", "the disc must be blanked first"},
      {R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
            "faults": [ { "kind": "refuse", "opcode": "0x5D" } ] })",
       "disc.iso", "the drive refused the cue sheet"},
      {R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" },
            "faults": [ { "kind": "refuse", "opcode": "0x55" } ] })",
       "disc.iso", "the drive refused the write parameters"},
  };
  for (const Case& c : cases) {
    std::string drive = "blank.json";
    if (std::string(c.drive) == "blank-dvd+r.json") {
      drive = "'" + discs + c.drive + "'";
    } else if (*c.drive != '\0') {
      Write("drive.json", c.drive);
      drive = "drive.json";
    }
    // --no-log keeps no log behind, and hides none of the reason.
    for (const std::string log : {"", " --no-log"}) {
      EXPECT_EQ(Run("burn --json" + log + " --sim " + drive + " " + c.image, &out), 1)
          << c.image << "\n"
          << out;
      EXPECT_NE(out.find(std::string("result: failed, the burn did not start: ") + c.says),
                std::string::npos)
          << c.image << log << "\n"
          << out;
      EXPECT_NE(out.find(std::string(R"("reason":")") + c.says), std::string::npos)
          << c.image << log << "\n"
          << out;
    }
  }
}

}  // namespace
