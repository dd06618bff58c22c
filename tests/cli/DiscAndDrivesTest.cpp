// `drives` and `disc` on the same simulated drive: one kind for the drive, whichever command
// asks, and a blank disc shown as what it is (no session, its free room, no label).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class DiscAndDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }

  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
    return dir_.path() / name;
  }

  testsupport::CliOutcome Run(const std::string& args, const std::string& prefix = "") {
    return testsupport::RunCli(dir_.path(), args, prefix);
  }

  // The JSON lines of a run whose "event" is `event`.
  static std::vector<nlohmann::json> Events(const std::string& out, const std::string& event) {
    std::vector<nlohmann::json> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json e = nlohmann::json::parse(line);
      if (e["event"] == event) found.push_back(e);
    }
    return found;
  }

  testsupport::TempDir dir_;
};

TEST_F(DiscAndDrivesTest, DrivesAndDiscAgreeOnTheDrivesKind) {
  struct Case {
    const char* name;
    const char* drive;  // the description's "drive"
    const char* kind;
    bool cd, dvd;
  } cases[] = {
      {"reader", R"({ "kind": "cd-reader" })", "reader", false, false},
      {"burner", R"({ "kind": "burner" })", "burner", true, true},
      // One CD writer profile among the read-only ones is a reader by the library's rule.
      {"one-cd-r", R"({ "kind": "cd-reader", "profiles": [8, 9] })", "reader", false, false},
      {"cd-burner", R"({ "kind": "burner", "profiles": [8, 9, 10, 16] })", "burner", true, false},
  };
  for (const Case& c : cases) {
    const std::string file = std::string(c.name) + ".json";
    Write(
        file,
        std::string(R"({ "drive": )") + c.drive +
            R"(, "medium": { "type": "cd-rom", "tracks": [ { "length": 300, "content": { "pattern": 5 } } ] } })");
    const std::string letter = "KVXSIM_DEVICE_kindtest='" + (dir_.path() / file).string() +
                               "' KVXDISC_DEVICE_Q=sim:kindtest ";
    const auto drives = Run("drives --json", letter);
    ASSERT_EQ(drives.status, 0) << c.name << drives.err;
    const auto disc = Run("disc --json --sim " + file);
    ASSERT_EQ(disc.status, 0) << c.name << disc.err;

    nlohmann::json listed;
    for (const nlohmann::json& e : Events(drives.out, "drive")) {
      if (e["use"] == "--drive Q") listed = e;
    }
    ASSERT_FALSE(listed.is_null()) << c.name << drives.out;
    const std::vector<nlohmann::json> shown = Events(disc.out, "disc");
    ASSERT_EQ(shown.size(), 1u) << c.name << disc.out;
    for (const nlohmann::json* e : {static_cast<const nlohmann::json*>(&listed), &shown[0]}) {
      EXPECT_EQ((*e)["kind"], c.kind) << c.name << " " << e->dump();
      EXPECT_EQ((*e)["writes_cd"], c.cd) << c.name << " " << e->dump();
      EXPECT_EQ((*e)["writes_dvd"], c.dvd) << c.name << " " << e->dump();
    }
    EXPECT_EQ(listed["burner"], std::string(c.kind) == "burner") << c.name;
    // The human text says the same word.
    EXPECT_NE(disc.err.find(std::string("drive kind: ") + c.kind + " ("), std::string::npos)
        << disc.err;
    EXPECT_NE(drives.err.find(std::string(", ") + c.kind + ", CD-ROM  (--drive Q)"),
              std::string::npos)
        << drives.err;
  }
}

TEST_F(DiscAndDrivesTest, ABlankCdRShowsNoSessionItsFreeRoomAndNoLabel) {
  Write("blank.json",
        R"({ "drive": { "kind": "burner" }, "medium": { "type": "cd-r", "state": "blank" } })");
  const auto text = Run("disc --sim blank.json");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line :
       {"status: blank, 0 complete session(s), 0 track(s)\n",
        "capacity: 359849 sectors free of 2048 bytes, 736970752 bytes\n", "label: (none)\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  EXPECT_EQ(text.out.find("session track"), std::string::npos) << text.out;  // no track table
  EXPECT_EQ(text.out.find("capacity: 1 sectors"), std::string::npos) << text.out;

  const auto json = Run("disc --json --sim blank.json");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::vector<nlohmann::json> shown = Events(json.out, "disc");
  ASSERT_EQ(shown.size(), 1u) << json.out;
  const nlohmann::json& d = shown[0];
  EXPECT_EQ(d["status"], "blank");
  EXPECT_EQ(d["sessions"], 0);
  EXPECT_EQ(d["tracks"], nlohmann::json::array());
  EXPECT_EQ(d["sectors"], 0);
  EXPECT_EQ(d["free_sectors"], 359849);
  EXPECT_EQ(d["capacity_bytes"], 359849ull * 2048);
  EXPECT_EQ(d["label"], "");
}

TEST_F(DiscAndDrivesTest, TheLabelComesFromTheDiscsOwnVolume) {
  // The built-in disc carries ISO 9660 and UDF; a pattern track carries neither, whatever its
  // bytes at the label's place hold.
  const auto demo = Run("disc");
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("label: \"KVXDISC_DEMO\"\n"), std::string::npos) << demo.out;
  Write("pattern.json", R"({ "drive": { "kind": "cd-reader" },
    "medium": { "type": "cd-rom", "tracks": [ { "length": 600, "content": { "pattern": 5 } } ] } })");
  const auto pattern = Run("disc --sim pattern.json");
  ASSERT_EQ(pattern.status, 0) << pattern.err;
  EXPECT_NE(pattern.out.find("label: (none)\n"), std::string::npos) << pattern.out;

  // A UDF volume without ISO 9660, made by mkudffs: the logical volume's name.
  const std::string mkudffs = "PATH=\"$PATH:/usr/sbin:/sbin\" mkudffs";
  if (std::system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkudffs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mkudffs is not installed";
  }
  const fs::path image = dir_.path() / "udf.img";
  std::ofstream(image, std::ios::binary).flush();
  fs::resize_file(image, 4u << 20);
  ASSERT_EQ(std::system((mkudffs + " --media-type=hd --blocksize=2048 --lvid='UDF ONLY' '" +
                         image.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  Write("udf.json", R"({ "drive": { "kind": "dvd-reader" },
    "medium": { "type": "dvd-rom", "tracks": [ { "content": { "iso": "udf.img" } } ] } })");
  const auto udf = Run("disc --sim udf.json");
  ASSERT_EQ(udf.status, 0) << udf.err;
  EXPECT_NE(udf.out.find("label: \"UDF ONLY\"\n"), std::string::npos) << udf.out;
}

}  // namespace
