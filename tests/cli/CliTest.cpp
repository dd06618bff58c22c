// The kvxdisc program as a user runs it: the built-in disc read and copied, a described disc with
// damage, Ctrl-C, and info on the image it wrote. Images are checked against the simulated drive
// and against outside ISO and UDF readers where they are installed.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string& kCli = testsupport::CliPath();
const std::string kDemoDisc = std::string(KVX_DATA_DIR) + "/kvxdisc-demo.iso";
// The folder the build makes the built-in disc from.
const fs::path kDemoFolder =
    fs::path(KVX_SOURCE_DIR) / "tools/kvxdisc/demo/disc";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }

  // Runs the program in the scratch folder; returns its exit status, its output in *out.
  int Run(const std::string& args, std::string* out = nullptr) {
    return testsupport::RunCliMerged(dir_.path(), args, out);
  }

  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
    return dir_.path() / name;
  }

  testsupport::TempDir dir_;
};

using testsupport::Installed;

using Tree = std::map<std::string, std::string>;  // path under the top ("DOCS/FORMATS.TXT"), bytes

Tree FilesUnder(const fs::path& top) {
  Tree files;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), top).generic_string()] = testsupport::ReadAll(entry.path());
    }
  }
  return files;
}

// What the built-in disc holds: the demo folder's files, and SECTORS.DAT, which is every sector
// of the disc that names its own address, in order. Taking it from the disc rather than from the
// file system pins down where the file lies as well as how long it is.
Tree BuiltInDiscFiles() {
  Tree files = FilesUnder(kDemoFolder);
  const std::string disc = testsupport::ReadAll(kDemoDisc);
  std::string& marked = files["SECTORS.DAT"];
  for (size_t at = 0; at + 2048 <= disc.size(); at += 2048) {
    if (disc.compare(at, 23, "kvxdisc demo disc, LBA ") == 0) marked += disc.substr(at, 2048);
  }
  return files;
}

// Compared name by name, so that a difference in a 3 MB file does not print the file.
void ExpectSameFiles(const Tree& got, const Tree& want) {
  std::vector<std::string> gotNames;
  std::vector<std::string> wantNames;
  for (const auto& [name, bytes] : got) gotNames.push_back(name);
  for (const auto& [name, bytes] : want) wantNames.push_back(name);
  EXPECT_EQ(gotNames, wantNames);
  for (const auto& [name, bytes] : want) {
    const auto it = got.find(name);
    if (it == got.end()) continue;
    EXPECT_EQ(it->second.size(), bytes.size()) << name;
    EXPECT_TRUE(it->second == bytes) << name << " differs from what the disc holds";
  }
}

TEST_F(CliTest, ReadsTheBuiltInDiscIntoAnIsoThatListsItsFiles) {
  std::string out;
  ASSERT_EQ(Run("read demo.iso", &out), 0) << out;
  EXPECT_NE(out.find("result: read\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zero-filled: none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("read mode: cooked (2048-byte user data)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log: " + (dir_.path() / "burn.log").string()), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_.path() / "burn.log"));

  // The image is the whole disc, sector for sector, up to its very last one (the built-in disc
  // has no run-out after its volume, and the drive is a reader).
  const std::string image = testsupport::ReadAll(dir_.path() / "demo.iso");
  const std::string disc = testsupport::ReadAll(kDemoDisc);
  ASSERT_GT(image.size(), 17u * 2048);
  EXPECT_TRUE(image == disc) << image.size() << " bytes read of " << disc.size();
  EXPECT_EQ(image.substr(16 * 2048 + 1, 5), "CD001");

  if (Installed("isoinfo")) {
    const std::string listing = dir_.str() + "/listing.txt";
    ASSERT_EQ(std::system(("isoinfo -l -i '" + dir_.str() + "/demo.iso' >'" + listing + "' 2>&1").c_str()), 0);
    const std::string text = testsupport::ReadAll(listing);
    for (const char* name : {"README.TXT;1", "SECTORS.DAT;1", "FORMATS.TXT;1", "RECOVERY.TXT;1"}) {
      EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    }
  }
  // The UDF side of the disc comes along whole: udfinfo warns when an anchor it looks for at the
  // image's end is missing.
  if (Installed("udfinfo")) {
    const std::string report = dir_.str() + "/udfinfo.txt";
    ASSERT_EQ(std::system(("udfinfo '" + dir_.str() + "/demo.iso' >'" + report + "' 2>&1").c_str()), 0);
    const std::string text = testsupport::ReadAll(report);
    EXPECT_NE(text.find("udfrev=1.02\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
  }
  if (Installed("7z")) {
    const std::string listing = dir_.str() + "/7z.txt";
    ASSERT_EQ(std::system(("7z l '" + dir_.str() + "/demo.iso' >'" + listing + "' 2>&1").c_str()), 0);
    const std::string text = testsupport::ReadAll(listing);
    for (const char* name : {"README.TXT", "SECTORS.DAT", "DOCS/FORMATS.TXT", "DOCS/RECOVERY.TXT"}) {
      EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    }
  }

  ASSERT_EQ(Run("info demo.iso", &out), 0) << out;
  EXPECT_NE(out.find("label: \"KVXDISC_DEMO\""), std::string::npos) << out;
  EXPECT_NE(out.find("size: " + std::to_string(image.size() / 2048) + " sectors of 2048 bytes"), std::string::npos)
      << out;
}

TEST_F(CliTest, CopiesTheBuiltInDiscsFilesWhenNoDriveIsNamed) {
  const Tree want = BuiltInDiscFiles();
  std::string out;
  ASSERT_EQ(Run("copy out", &out), 0) << out;
  EXPECT_NE(out.find("result: copied\n"), std::string::npos) << out;
  const std::string count = std::to_string(want.size());
  EXPECT_NE(out.find("files: " + count + " of " + count + " copied cleanly into out\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("unreadable: none\n"), std::string::npos) << out;
  ExpectSameFiles(FilesUnder(dir_.path() / "out"), want);
}

TEST_F(CliTest, BuiltInDiscsUdfVolumeUnpacksWithAnOutsideReader) {
  if (!Installed("7z")) GTEST_SKIP() << "7z is not installed";
  const std::string command =
      "7z x -tudf -y '-o" + dir_.str() + "/unpacked' '" + kDemoDisc + "' >'" + dir_.str() + "/7z.txt' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testsupport::ReadAll(dir_.path() / "7z.txt");
  ExpectSameFiles(FilesUnder(dir_.path() / "unpacked"), BuiltInDiscFiles());
}

// What the summary says when there is nothing to read or the format does not fit, and the read
// modes: the image at the path is left alone (even with --force, which lets a read replace it),
// audio is read raw whatever was asked, and a read mode the format cannot hold is a usage error.
TEST_F(CliTest, ReadModesAndRefusals) {
  Write("mixed.json", R"({
    "drive": { "kind": "cd-reader" },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 300, "content": { "pattern": 5 } },
                                              { "mode": "audio", "start": 450, "length": 150, "content": { "pattern": 6 } } ] }
  })");
  Write("blank.json", R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" } })");
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"read --sim blank.json --no-log --force old.iso",
       1,
       {"result: failed: the disc is blank; nothing written\n"}},
      {"read --sim mixed.json --no-log --force --read-mode cooked old.kvx",
       0,
       {"result: read\n", "read mode: raw (2352-byte sectors)\n",
        "sectors: 600 read, 0 zero-filled, of the disc's 600\n"}},
      // The audio track with its pause in front of it is kept as zeros.
      {"read --sim mixed.json --no-log --force old.iso",
       0,
       {"sectors: 300 read, 0 zero-filled, of the disc's 600\n",
        "audio: 300 sectors kept as zeros"}},
      {"read --no-log --force --read-mode raw old.iso", 2, {"--read-mode raw does not apply"}},
      {"read --no-log --force --read-mode cooked old.cue",
       2,
       {"--read-mode cooked does not apply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    for (const char* name : {"old.iso", "old.kvx", "old.cue"}) Write(name, "an older image");
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status) << out;
    for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
    if (c.status != 0) {
      for (const char* name : {"old.iso", "old.kvx", "old.cue"}) {
        EXPECT_EQ(testsupport::ReadAll(dir_.path() / name), "an older image") << name;
      }
    }
  }
}

TEST_F(CliTest, DamagedDiscIsSummarisedAndEverySectorKeepsItsPlace) {
  Write("damaged.json", testsupport::kDamagedCdJson);
  std::string out;
  // The image is kept and the status says it is damaged; the summary names exactly the sectors
  // that are zeros in it.
  ASSERT_EQ(Run("read --sim damaged.json --no-log copy.iso", &out), 3) << out;
  EXPECT_NE(out.find("result: read, with sectors that could not be read stored as zeros\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sectors: 298 read, 2 zero-filled, of the disc's 300\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zero-filled: LBA 40-41\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log: off\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "burn.log"));

  const auto disc = kvxsim::MakeDrive(kvxsim::ParseDescription(testsupport::kDamagedCdJson));
  const std::string image = testsupport::ReadAll(dir_.path() / "copy.iso");
  ASSERT_EQ(image.size(), 300u * 2048);
  for (u_int32_t lba = 0; lba < 300; ++lba) {
    const std::vector<uint8_t> want =
        lba == 40 || lba == 41 ? std::vector<uint8_t>(2048, 0) : disc->UserData(lba);
    ASSERT_EQ(image.substr(lba * 2048, 2048), std::string(want.begin(), want.end())) << "LBA " << lba;
  }
}

TEST_F(CliTest, CopySummaryNamesDamagedAndRenamedFiles) {
  if (!Installed("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
  // Two names that differ only in case, and a file with one unreadable sector.
  fs::create_directories(dir_.path() / "src");
  Write("src/readme.txt", "lower");
  Write("src/README.TXT", "upper");
  std::string big(200 * 2048, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
  Write("src/big.bin", big);
  // Clean files around them, which the summary counts but does not name.
  fs::create_directories(dir_.path() / "src" / "many");
  for (int i = 0; i < 30; ++i) Write("src/many/f" + std::to_string(i) + ".txt", std::to_string(i));
  ASSERT_EQ(std::system(("genisoimage -quiet -udf -o '" + dir_.str() + "/c.iso' '" + dir_.str() +
                         "/src' >/dev/null 2>&1").c_str()), 0);
  const std::string image = testsupport::ReadAll(dir_.path() / "c.iso");
  const size_t at = image.find(big.substr(0, 2048));
  ASSERT_NE(at, std::string::npos);
  const size_t lba = at / 2048 + 50;
  Write("c.json", R"({ "drive": { "kind": "dvd-reader" },
    "medium": { "type": "dvd-rom", "tracks": [ { "content": { "iso": "c.iso" } } ] },
    "faults": [ { "kind": "unreadable", "first": )" + std::to_string(lba) + R"(, "last": )" +
                      std::to_string(lba) + R"( } ] })");
  std::string out;
  EXPECT_EQ(Run("copy --sim c.json --no-log out", &out), 3) << out;
  EXPECT_NE(out.find("unreadable, zeros written in place of these sectors of each: 1 file\n  \\big.bin: 50\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("renamed (the name was taken in its folder): 1 file\n  \\"), std::string::npos)
      << out;
  // The renamed file is whole: only big.bin is not clean.
  EXPECT_NE(out.find("files: 32 of 33 copied cleanly into out\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("f7.txt"), std::string::npos) << out;
  EXPECT_EQ(FilesUnder(dir_.path() / "out").size(), 33u);

  // A disc without a UDF volume is no copy at all.
  Write("plain.json", R"({ "drive": { "kind": "dvd-reader" },
    "medium": { "type": "dvd-rom", "tracks": [ { "length": 1000, "content": { "pattern": 3 } } ] } })");
  EXPECT_EQ(Run("copy --sim plain.json --no-log none", &out), 1) << out;
  EXPECT_NE(out.find("result: failed: no readable UDF volume"), std::string::npos) << out;
}

TEST_F(CliTest, CtrlCStopsTheReadAndLeavesNothingUnderTheImagesName) {
  Write("slow.json", R"({
    "drive": { "kind": "burner", "sectorsPerSecond": 3000 },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 60000, "content": { "pattern": 1 } } ] }
  })");
  // Interrupted once the image is being written (in its staging folder beside it).
  const std::string script =
      "cd '" + dir_.str() + "' && ('" + kCli +
      "' read --sim slow.json big.iso >out.txt 2>&1 & pid=$!; "
      "n=0; while [ -z \"$(find . -path './.kvxdisc-*/big.iso' -size +0 2>/dev/null)\" ] && "
      "[ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done; "
      "kill -INT $pid; wait $pid; echo $? >rc.txt)";
  ASSERT_EQ(std::system(script.c_str()), 0);
  const std::string out = testsupport::ReadAll(dir_.path() / "out.txt");
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "rc.txt"), "130\n") << out << testsupport::ReadAll(dir_.path() / "burn.log");
  EXPECT_NE(out.find("result: aborted; nothing written\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "big.iso"));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind(".kvxdisc-", 0), 0u) << entry.path();
  }
}

TEST_F(CliTest, RefusesWhatItCannotDo) {
  std::string out;
  EXPECT_EQ(Run("read disc.img", &out), 2);
  EXPECT_NE(out.find("--format iso|cue|mds|kvx"), std::string::npos) << out;
  EXPECT_NE(Run("read --sim missing.json x.iso", &out), 0);
  Write("bad.json", R"({ "medium": { "type": "cd-rom", "tracks": [ { "lenght": 10 } ] } })");
  EXPECT_EQ(Run("read --sim bad.json x.iso", &out), 1);
  EXPECT_NE(out.find("lenght"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "x.iso"));
  EXPECT_EQ(Run("info nothing.iso", &out), 1);
}

// A data file cut short (or gone) after the image was made is found by info and burn, which name it.
TEST_F(CliTest, InfoNamesADataFileCutShort) {
  std::string out;
  ASSERT_EQ(Run("read --no-log disc.mds", &out), 0) << out;
  const fs::path mdf = dir_.path() / "disc.mdf";
  fs::resize_file(mdf, fs::file_size(mdf) - 2048);
  EXPECT_EQ(Run("info disc.mds", &out), 1);
  EXPECT_NE(out.find("info: disc.mds: " + mdf.string() + " is cut short: the tracks need "),
            std::string::npos)
      << out;
  // The burn finds it too, before it looks for a drive.
  EXPECT_EQ(Run("burn --no-log disc.mds", &out), 1);
  EXPECT_NE(out.find(mdf.string() + " is cut short"), std::string::npos) << out;
  EXPECT_EQ(out.find("onto"), std::string::npos) << out;
  fs::remove(mdf);
  EXPECT_EQ(Run("info disc.mds", &out), 1);
  EXPECT_NE(out.find("info: disc.mds: " + mdf.string() + ": "), std::string::npos) << out;
}

TEST_F(CliTest, SimShowLaysOutADescription) {
  Write("two.json", R"({
    "drive": { "kind": "cd-reader", "product": "TWO TRACKS" },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 1000, "content": { "pattern": 1 } },
                                              { "mode": "audio", "length": 500 } ] },
    "faults": [ { "kind": "unreadable", "first": 10, "last": 20 } ]
  })");
  std::string out;
  ASSERT_EQ(Run("sim show two.json", &out), 0) << out;
  EXPECT_NE(out.find("TWO TRACKS"), std::string::npos) << out;
  EXPECT_NE(out.find("LBA 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("LBA 1000 "), std::string::npos) << out;
  EXPECT_NE(out.find("unreadable: LBA 10-20"), std::string::npos) << out;
  ASSERT_EQ(Run("sim list", &out), 0) << out;
  EXPECT_NE(out.find("kvxdisc-demo.iso"), std::string::npos) << out;
}

}  // namespace

TEST_F(CliTest, SimSaveWritesADiscThatReadsBack) {
  // A 600-sector audio track from a file, then a second session: the track is as long as its
  // file, and the stretch up to the next session is lead-out, lead-in and pregap.
  std::string audio(600 * 2352, '\0');
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + 3);
  Write("audio.bin", audio);
  std::string iso(300 * 2048, '\0');
  for (size_t i = 0; i < iso.size(); ++i) iso[i] = static_cast<char>(i % 251);
  Write("data.iso", iso);
  Write("two.json", R"({
    "medium": { "type": "cd-rom", "sessions": [
      { "tracks": [ { "mode": "audio", "content": { "bin": "audio.bin" } } ] },
      { "tracks": [ { "content": { "iso": "data.iso" } } ] } ] }
  })");
  std::string out;
  ASSERT_EQ(Run("sim show two.json", &out), 0) << out;
  EXPECT_NE(out.find("LBA 0 ") , std::string::npos) << out;
  EXPECT_NE(out.find("     600 sectors"), std::string::npos) << out;
  EXPECT_NE(out.find("then 11400 sectors of lead-out, lead-in and pregap"), std::string::npos) << out;

  Write("one.json", R"({ "medium": { "type": "cd-rom", "tracks": [ { "content": { "iso": "data.iso" } } ] } })");
  ASSERT_EQ(Run("sim save one.json saved.json", &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir_.path() / "saved.raw"));
  ASSERT_EQ(Run("read --sim saved.json copy.iso", &out), 0) << out;
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "copy.iso"), iso);
  EXPECT_EQ(Run("sim save missing.json saved2.json", &out), 1);
}
