#include "burn/BurnPlan.h"

#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <string>
#include <vector>

#include "burn/BurnTestSupport.h"
#include "support/DriveFixture.h"
#include "scsi/Opcodes.h"
#include "support/LogFolder.h"
#include "support/Notifications.h"

namespace {

using burntest::Hex;
using burntest::HexOf;
using burntest::MakeImage;
using burntest::RowSpec;

constexpr u8 M1 = DATA_MODE_1;
constexpr u8 M2 = DATA_MODE_2;
constexpr u8 AU = DATA_MODE_UNKNOWN;

struct CueCase {
  const char* name;
  std::vector<RowSpec> rows;
  u32 sectorBytes;
  u32 discType;
  bool fallback;
  u32 subchannel;
  const char* cue;  // empty: no sheet
  u32 frameSize;
};

class BurnPlanTest : public testsupport::LogFolderTest {
 protected:
  void TearDown() override {
    bSubchannel = 0;
    LogFolderTest::TearDown();
  }
};

TEST_F(BurnPlanTest, CueSheetsOfImages) {
  const std::vector<CueCase> cases = {
      {"mode 1 of 2048-byte sectors", {{M1, 1000}}, 2048, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 10 00 00 00 00  41 01 01 10 00 00 02 00  41 AA 01 14 00 00 0F 19",
       2048},
      {"mode 1 raw", {{M1, 1000}}, 2352, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 11 00 00 00 00  41 01 01 11 00 00 02 00  41 AA 01 14 00 00 0F 19",
       2352},
      {"mode 1 raw, fallback", {{M1, 1000}}, 2352, DISC_TYPE_CD, true, 0,
       "41 00 00 14 00 00 00 00  41 01 00 10 00 00 00 00  41 01 01 10 00 00 02 00  41 AA 01 14 00 00 0F 19",
       2048},
      {"mode 2 XA raw", {{M2, 1000}}, 2352, DISC_TYPE_CDXA, false, 0,
       "41 00 00 24 00 00 00 00  41 01 00 21 00 00 00 00  41 01 01 21 00 00 02 00  41 AA 01 24 00 00 0F 19",
       2352},
      {"mode 2 XA raw, fallback", {{M2, 1000}}, 2352, DISC_TYPE_CDXA, true, 0,
       "41 00 00 24 00 00 00 00  41 01 00 20 00 00 00 00  41 01 01 20 00 00 02 00  41 AA 01 24 00 00 0F 19",
       2336},
      {"mode 2 raw, not XA", {{M2, 1000}}, 2352, DISC_TYPE_CD, false, 0,
       "41 00 00 24 00 00 00 00  41 01 00 31 00 00 00 00  41 01 01 31 00 00 02 00  41 AA 01 24 00 00 0F 19",
       2352},
      {"mode 2 raw, not XA, fallback", {{M2, 1000}}, 2352, DISC_TYPE_CD, true, 0,
       "41 00 00 24 00 00 00 00  41 01 00 30 00 00 00 00  41 01 01 30 00 00 02 00  41 AA 01 24 00 00 0F 19",
       2336},
      {"mode 2 of 2048-byte sectors", {{M2, 1000}}, 2048, DISC_TYPE_CDXA, false, 0,
       "41 00 00 24 00 00 00 00  41 01 00 20 00 00 00 00  41 01 01 20 00 00 02 00  41 AA 01 24 00 00 0F 19",
       2336},
      {"2448-byte sectors with sub-channel", {{M1, 1000}}, 2448, DISC_TYPE_CD, false, 1,
       "41 00 00 14 00 00 00 00  41 01 00 51 00 00 00 00  41 01 01 51 00 00 02 00  41 AA 01 14 00 00 0F 19",
       2448},
      // Audio is marked audio (CONTROL 0), also in the lead-in and lead-out of an audio disc.
      {"audio", {{AU, 1000}}, 2352, DISC_TYPE_CD, false, 0,
       "01 00 00 01 00 00 00 00  01 01 00 00 00 00 00 00  01 01 01 00 00 00 02 00  01 AA 01 01 00 00 0F 19",
       2352},
      // 4274 is 00:58:74; 150 frames on, the seconds carry into the minutes.
      {"seconds carry into minutes", {{M1, 4274}, {M1, 100}}, 2048, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 10 00 00 00 00  41 01 01 10 00 00 02 00  "
       "41 02 00 10 00 00 3A 4A  41 02 01 10 00 01 00 4A  41 AA 01 14 00 01 02 18",
       2048},
      // Rows numbered without gaps, as a CUE/BIN's are: every later track starts 150 frames
      // further on than the one before ended, and the lead-out follows the last frame.
      {"gaps accumulate over three tracks", {{AU, 1000}, {AU, 500}, {AU, 300}}, 2352, DISC_TYPE_CD, false, 0,
       "01 00 00 01 00 00 00 00  01 01 00 00 00 00 00 00  01 01 01 00 00 00 02 00  "
       "01 02 00 00 00 00 0F 19  01 02 01 00 00 00 11 19  01 03 00 00 00 00 18 00  "
       "01 03 01 00 00 00 1A 00  01 AA 01 01 00 00 1E 00",
       2352},
      // The left-out row keeps its place (zeros) and its frames on the disc.
      {"row with track control 255", {{M1, 100}, {M1, 50, 255}, {M1, 100}}, 2048, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 10 00 00 00 00  41 01 01 10 00 00 02 00  "
       "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  41 03 00 10 00 00 06 00  "
       "41 03 01 10 00 00 08 00  41 AA 01 14 00 00 09 19",
       2048},
      {"last row audio sets the frame", {{M1, 100}, {AU, 100}}, 2352, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 11 00 00 00 00  41 01 01 11 00 00 02 00  "
       "01 02 00 00 00 00 03 19  01 02 01 00 00 00 05 19  41 AA 01 14 00 00 06 32",
       2352},
      // The lead-out at the last CD time is still a sheet; one frame more has no time.
      {"lead-out at 99:59:74", {{M1, 449849}}, 2048, DISC_TYPE_CD, false, 0,
       "41 00 00 14 00 00 00 00  41 01 00 10 00 00 00 00  41 01 01 10 00 00 02 00  "
       "41 AA 01 14 00 63 3B 4A",
       2048},
      {"frames past the last CD time", {{M1, 449850}}, 2048, DISC_TYPE_CD, false, 0, "", 0},
      {"frames that would wrap a 32-bit address", {{AU, 0xFFFFFFF0u}, {AU, 100}}, 2352, DISC_TYPE_CD, false, 0,
       "", 0},
      {"mode 1 of 2336-byte sectors", {{M1, 1000}}, 2336, DISC_TYPE_CD, false, 0, "", 0},
      {"data mode 3", {{3, 1000}}, 2048, DISC_TYPE_CD, false, 0, "", 0},
      {"mode 2 of 2340-byte sectors", {{M2, 1000}}, 2340, DISC_TYPE_CD, true, 0, "", 0},
  };
  for (const CueCase& c : cases) {
    SCOPED_TRACE(c.name);
    bSubchannel = c.subchannel;
    const ImageInfo image = MakeImage(c.rows, c.sectorBytes, c.discType);
    int length = -1;
    u32 form = 99;
    std::unique_ptr<u8[]> cue = BuildCueSheet(length, image, form, c.fallback);
    EXPECT_EQ(length, static_cast<int>(16 * (c.rows.size() + 1)));
    if (std::string(c.cue).empty()) {
      EXPECT_EQ(cue, nullptr);
      continue;
    }
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(HexOf(cue.get(), static_cast<size_t>(length)), HexOf(Hex(c.cue)));
    EXPECT_EQ(FrameSizeOfForm(form), c.frameSize);
  }
}

TEST_F(BurnPlanTest, DataFormTables) {
  const u8 track[kWriteFormCount] = {0x00, 0x10, 0x11, 0x30, 0x31, 0x20, 0x21};
  const u32 frame[kWriteFormCount] = {2352, 2048, 2352, 2336, 2352, 2336, 2352};
  for (u32 f = 0; f < kWriteFormCount; ++f) {
    bSubchannel = 0;
    EXPECT_EQ(TrackDataForm(f), track[f]) << f;
    EXPECT_EQ(FrameSizeOfForm(f), frame[f]) << f;
    bSubchannel = 1;
    EXPECT_EQ(TrackDataForm(f), track[f] | 0x40) << f;
    EXPECT_EQ(FrameSizeOfForm(f), 2448u) << f;
  }
  // The lead-in never carries the sub-channel bit.
  const std::vector<std::pair<u32, u8>> leadIn = {{LEAD_IN_AUDIO, 0x01}, {LEAD_IN_MODE1, 0x14},
                                                  {LEAD_IN_OTHER, 0x34}, {LEAD_IN_MODE2, 0x24}};
  for (const auto& [kind, form] : leadIn) EXPECT_EQ(LeadInDataForm(kind), form) << kind;
}

TEST_F(BurnPlanTest, WritePageBytes) {
  const std::string plain =
      "05 32 42 04 08 00 00 00 00 00 00 00 00 00 00 96 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  u8 page[kCDWritePageBytes];
  BuildCDWritePage(page, true);
  EXPECT_EQ(HexOf(page, sizeof(page)), HexOf(Hex(plain)));
  // A drive without BUF gets no BUFE, and the page is otherwise the same.
  BuildCDWritePage(page, false);
  EXPECT_EQ(page[2], 0x02);
  page[2] = 0x42;
  EXPECT_EQ(HexOf(page, sizeof(page)), HexOf(Hex(plain)));
  bSubchannel = 1;
  BuildCDWritePage(page, true);
  EXPECT_EQ(page[4], 3);
}

TEST_F(BurnPlanTest, Dumps) {
  const ImageInfo image = MakeImage({{M1, 1000}, {AU, 500}}, 2048);
  int length = 0;
  u32 form = 0;
  bSubchannel = 1;
  std::unique_ptr<u8[]> cue = BuildCueSheet(length, image, form, false);
  ASSERT_NE(cue, nullptr);
  DumpCue(cue.get(), length);
  DumpTrackInfo(image.tracks);
  TrackEntry none[kMaxTracks] = {};
  DumpTrackInfo(none);
  EXPECT_EQ(LogText(),
            "\r\nDump cue-----------------------------------------------\r\n"
            "CTL/ADR   TNO   IDX   DFORM        SCMS   AM   AS   AF \r\n"
            "0x41     0x00   0x00   0x14(0x14)   0x00   00  00  00  \r\n"
            "0x41     0x01   0x00   0x50(0x10)   0x00   00  00  00  \r\n"
            "0x41     0x01   0x01   0x50(0x10)   0x00   00  02  00  \r\n"
            "0x01     0x02   0x00   0x40(0x0)   0x00   00  15  25  \r\n"
            "0x01     0x02   0x01   0x40(0x0)   0x00   00  17  25  \r\n"
            "0x41     0xaa   0x01   0x14(0x14)   0x00   00  24  00  \r\n"
            "\r\nDump track info-----------------------------------------------\r\n"
            "Num   Start(M:S:F)  length(M:S:F)  Datamode  fpos1   fpos2   fpos3 \r\n"
            "1     0(0:2:0)      1000(0:15:25)  1        0      0    2048000 \r\n"
            "2     1000(0:15:25)      500(0:8:50)  15        0      2048000    3072000 \r\n"
            "\r\nDump track info-----------------------------------------------\r\n"
            "Num   Start(M:S:F)  length(M:S:F)  Datamode  fpos1   fpos2   fpos3 \r\n");
}

TEST_F(BurnPlanTest, DumpCueOfAShortSheetShowsNothingPastIt) {
  const std::vector<u8> cue = Hex("41 01 01 10 00 00 02 00  41 AA 01");
  DumpCue(cue.data(), static_cast<int>(cue.size()));
  const std::string log = LogText();
  EXPECT_TRUE(testsupport::EndsWith(log, "0x41     0xaa   0x01   0x0(0x0)   0x00   00  00  00  \r\n")) << log;
}

class WritePageTest : public DriveFixture {
 protected:
  void TearDown() override {
    bSubchannel = 0;
    DriveFixture::TearDown();
  }
};

TEST_F(WritePageTest, SentBehindTheDrivesHeader) {
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Blank));
  ASSERT_TRUE(SetCDWritePage(true));
  std::vector<u8> sent;
  for (const kvxsim::LoggedCommand& c : Commands()) {
    if (c.opcode() == op::kModeSelect10) sent = c.dataOut;
  }
  u8 page[kCDWritePageBytes];
  BuildCDWritePage(page, true);
  ASSERT_EQ(sent.size(), 8u + kCDWritePageBytes);
  EXPECT_EQ(HexOf(sent.data() + 8, kCDWritePageBytes), HexOf(page, kCDWritePageBytes));
  EXPECT_EQ(sent[6], 0);  // no block descriptor
  EXPECT_EQ(sent[7], 0);
}

TEST_F(WritePageTest, RefusalsAreLogged) {
  const std::vector<std::pair<int, std::string>> cases = {
      {op::kModeSense10, "GetModePage filed..........\r\n"}, {op::kModeSelect10, "SetModePage filed..........\r\n"}};
  for (const auto& [opcode, line] : cases) {
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Blank));
    drive_->AddFault(kvxsim::Fault::Refuse(opcode));
    theErrorLog.Open(0, "");
    EXPECT_FALSE(SetCDWritePage(true));
    EXPECT_TRUE(testsupport::EndsWith(LogText(), line)) << opcode;
  }
}

}  // namespace
