// kvxdisc burn onto DVDs: the plan read from the drive without writing, and burns read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {


class DvdBurnCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }

  int Run(const std::string& args, std::string* out) {
    return testsupport::RunCliMerged(dir_.path(), args, out);
  }

  std::string Iso(const std::string& name, int sectors) {
    std::string data(static_cast<size_t>(sectors) * 2048, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 5 + i / 2048 * 17 + (i >> 12)) & 0xFF);
    std::ofstream(dir_.path() / name, std::ios::binary) << data;
    return data;
  }

  void Blank(const std::string& name, const std::string& medium, const std::string& drive = "") {
    std::ofstream(dir_.path() / name) << R"({ "drive": { "kind": "burner")" + drive + R"( }, "medium": { "type": ")" +
                                             medium + R"(", "state": "blank" } })";
  }

  testsupport::TempDir dir_;
};

TEST_F(DvdBurnCommandTest, DryRunShowsProfileWritePageAndStreaming) {
  Iso("disc.iso", 3000);
  Blank("dvdr.json", "dvd-r", R"(, "writeSpeeds": [11080, 5540], "maxReadSpeed": 5540, "blockDescriptor": false)");
  std::string out;
  ASSERT_EQ(Run("burn --dry-run --sim dvdr.json disc.iso", &out), 0) << out;
  EXPECT_NE(out.find("medium: DVD-R (profile 17): 2048-byte frames from LBA 0, no cue sheet\n"), std::string::npos)
      << out;
  // The header as the drive gave it (no block descriptor), then the DVD-R page with BUFE.
  EXPECT_NE(out.find("write page (MODE SELECT(10), 60 bytes, the page from byte 8):\n"
                     "  00 00 00 00 00 00 00 00 05 32 60 25 08 10 00 00\n"
                     "  00 00 00 00 00 10 00 96 00 00"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("streaming (SET STREAMING): write 11080 kB/s -> 11522, read 5540 kB/s -> 5761, end LBA 3000:\n"
                     "  00 00 00 00 00 00 00 00 00 00 0B B8 00 00 16 81\n"
                     "  00 00 03 E8 00 00 2D 02 00 00 03 E8\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("reservation: 3000 sectors"), std::string::npos) << out;
  EXPECT_NE(out.find("  medium: DVD-R, blank\n  room: the image needs 3000 sectors, the disc has "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  BUF: yes, BUFE on\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dry run: nothing was written\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Dump cue"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_.path() / "burn.log"));
}

TEST_F(DvdBurnCommandTest, BurnsOntoDvdRAndDvdPlusR) {
  // (Media written in place read back as their whole formatted capacity: too long for here.)
  for (const char* medium : {"dvd-r", "dvd+r"}) {
    SCOPED_TRACE(medium);
    const std::string data = Iso("disc.iso", 2000);
    Blank("blank.json", medium);
    std::string out;
    ASSERT_EQ(Run("burn --sim blank.json --save-disc burned.json disc.iso", &out), 0) << out;
    EXPECT_NE(out.find("result: burned\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sectors written: 2000 of 2000\n"), std::string::npos) << out;
    // The saved disc, read back by a later run, is the image.
    fs::remove(dir_.path() / "again.iso");
    ASSERT_EQ(Run("read --sim burned.json again.iso", &out), 0) << out;
    EXPECT_EQ(testsupport::ReadAll(dir_.path() / "again.iso"), data);
  }
}

}  // namespace
