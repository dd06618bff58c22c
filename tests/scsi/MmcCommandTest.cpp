// What each MMC wrapper puts on the wire, as the simulated drive received it, and how the
// wrappers with logic read the drive's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/DriveFixture.h"
#include "scsi/Mmc.h"
#include "scsi/ScsiRequest.h"

using kvxsim::Direction;

namespace {

using Bytes = std::vector<u8>;

struct WireCase {
  const char* name;
  std::function<void(u8* buffer)> call;
  Bytes cdb;
  Direction direction;
  u32 dataLength;
  bool rewritable = false;  // sent to a DVD+RW: a blank CD-R takes writes only after a cue sheet
};

std::string Hex(const Bytes& b) {
  std::string s;
  for (u8 v : b) s += fmt::sprintf("%02X ", v);
  return s;
}

class MmcCommandTest : public DriveFixture {
 protected:
  // A burner with a blank CD-R.
  void AttachBlankCdR() {
    Attach(kvxsim::Personality::Burner(),
           kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Blank));
  }
  // A burner with a DVD+RW, which takes writes anywhere without preparation.
  void AttachDvdPlusRw() {
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::DvdPlusRw));
  }
};

}  // namespace

TEST_F(MmcCommandTest, EveryWrapperSendsItsCdb) {
  const WireCase cases[] = {
      {"ReadToc", [](u8* b) { ReadToc(b, 804, 0, 1); },
       {0x43, 0, 0, 0, 0, 0, 0x01, 0x03, 0x24, 0}, Direction::In, 804},
      {"ReadToc session info ignores the track", [](u8* b) { ReadToc(b, 12, 1, 5); },
       {0x43, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0x0C, 0}, Direction::In, 12},
      {"ReadDiscInfo", [](u8* b) { ReadDiscInfo(b, 34); },
       {0x51, 0, 0, 0, 0, 0, 0, 0x00, 0x22, 0}, Direction::In, 34},
      {"ReadDiscInfoProbe", [](u8*) { ReadDiscInfoProbe(); },
       {0x51, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0}, Direction::In, 2},
      {"ReadTrackInfo", [](u8* b) { ReadTrackInfo(b, 36, 0x05, 0x01020304); },
       {0x52, 0x01, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x24, 0}, Direction::In, 36},
      {"GetConfiguration", [](u8* b) { GetConfiguration(b, 8, 0x0107); },
       {0x46, 0x02, 0x01, 0x07, 0, 0, 0, 0x00, 0x08, 0}, Direction::In, 8},
      {"ModeSense", [](u8* b) { ModeSense(b, 1024, 0xEA); },
       {0x5A, 0, 0x2A, 0, 0, 0, 0, 0x04, 0x00, 0}, Direction::In, 1024},
      {"ModeSelect", [](u8* b) { ModeSelect(b, 60); },
       {0x55, 0x10, 0, 0, 0, 0, 0, 0x00, 0x3C, 0}, Direction::Out, 60},
      {"MechanismStatus", [](u8* b) { MechanismStatus(b, 8); },
       {0xBD, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0, 0}, Direction::In, 8},
      {"SendCueSheet", [](u8* b) { SendCueSheet(b, 88); },
       {0x5D, 0, 0, 0, 0, 0, 0x00, 0x00, 0x58, 0}, Direction::Out, 88},
      {"SendDvdStructure", [](u8* b) { SendDvdStructure(0x0F, b, 22); },
       {0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0x00, 0x16, 0, 0}, Direction::Out, 22},
      {"SetStreaming sends 28 whatever the length", [](u8* b) { SetStreaming(b, 40); },
       {0xB6, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x1C, 0}, Direction::Out, 40},
      {"SetCDSpeed", [](u8*) { SetCDSpeed(1764, 706); },
       {0xBB, 0, 0x06, 0xE4, 0x02, 0xC2, 0, 0, 0, 0}, Direction::Out, 0},
      {"SetCDSpeed 0 is the maximum", [](u8*) { SetCDSpeed(0, 0); },
       {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, Direction::Out, 0},
      {"PreventMediumRemoval on", [](u8*) { PreventMediumRemoval(5); },
       {0x1E, 0, 0, 0, 0x01, 0}, Direction::Out, 0},
      {"PreventMediumRemoval off", [](u8*) { PreventMediumRemoval(0); },
       {0x1E, 0, 0, 0, 0x00, 0}, Direction::Out, 0},
      {"TestUnitReady", [](u8*) { TestUnitReady(); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::In, 0},
      {"Rezero10", [](u8*) { Rezero10(); },
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::Out, 0},
      {"RezeroUnit", [](u8*) { RezeroUnit(); },
       {0x01, 0, 0, 0, 0, 0}, Direction::Out, 0},
      {"SyncCache", [](u8*) { SyncCache(); },
       {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::Out, 0},
      {"SendOpc", [](u8*) { SendOpc(); },
       {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::Out, 0},
      {"ReserveTrack", [](u8*) { ReserveTrack(0x00012345); },
       {0x53, 0, 0, 0, 0, 0x00, 0x01, 0x23, 0x45, 0}, Direction::Out, 0},
      {"CloseTrackSession", [](u8*) { CloseTrackSession(7, 2, 3, 4, 5); },
       {0x5B, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0, 0}, Direction::Out, 0},
      {"CloseTrackOrSession track", [](u8*) { CloseTrackOrSession(3, 0); },
       {0x5B, 0x00, 0x01, 0, 0, 0xFF, 0, 0, 0, 0}, Direction::Out, 0},
      {"CloseTrackOrSession session", [](u8*) { CloseTrackOrSession(0, 9); },
       {0x5B, 0x01, 0x02, 0, 0, 0x00, 0, 0, 0, 0}, Direction::Out, 0},
      {"ReadCapacity", [](u8*) { u64 n; u32 l, b; ReadCapacity(&n, &l, &b); },
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::In, 8},
      {"ReadSectors user data", [](u8* b) { ReadSectors(0x10, 32, b, 65536, 0); },
       {0x28, 0, 0, 0, 0, 0x10, 0, 0x00, 0x20, 0, 0, 0}, Direction::In, 65536},
      {"ReadSectors raw", [](u8* b) { ReadSectors(0x01020304, 2, b, 4704, 1); },
       {0xBE, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x02, 0xF8, 0, 0}, Direction::In, 4704},
      {"ReadSectors raw with P-W", [](u8* b) { ReadSectors(300, 1, b, 2448, 2); },
       {0xBE, 0, 0, 0, 0x01, 0x2C, 0, 0x00, 0x01, 0xF8, 0x01, 0}, Direction::In, 2448},
      {"WriteSectors", [](u8* b) { WriteSectors(0x20, 2, b, 4096); },
       {0x2A, 0, 0, 0, 0, 0x20, 0, 0x00, 0x02, 0}, Direction::Out, 4096, true},
      {"GetNWA", [](u8*) { i32 nwa; GetNWA(&nwa); },
       {0x52, 0x01, 0, 0, 0, 0xFF, 0, 0x00, 0x10, 0}, Direction::In, 16},
  };
  AttachBlankCdR();
  std::vector<u8> buffer(65536);
  for (const WireCase& c : cases) {
    drive_->InsertMedium(kvxsim::Medium::Blank(c.rewritable ? kvxsim::MediumType::DvdPlusRw : kvxsim::MediumType::CdR),
                         false);
    drive_->ClearLog();
    c.call(buffer.data());
    const auto log = Commands();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(Hex(log[0].cdb), Hex(c.cdb)) << c.name;
    EXPECT_EQ(log[0].direction, c.direction) << c.name;
    EXPECT_EQ(log[0].dataLength, c.dataLength) << c.name;
  }
}

TEST_F(MmcCommandTest, DvdTimestampIsFourteenDigitsBehindTheHeader) {
  SendDvdTimestamp(2024, 1, 2, 3, 4, 5);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb[7], 0x0F);
  const Bytes expected = {0x00, 0x14, 0, 0, 0, 0, 0, 0, '2', '0', '2', '4', '0',
                          '1',  '0',  '2', '0', '3', '0', '4', '0', '5'};
  EXPECT_EQ(Hex(log[0].dataOut), Hex(expected));
}

TEST_F(MmcCommandTest, SetModePageClearsTheLengthsTheDriveOwns) {
  const u8 page[] = {0x05, 0x06, 0x41, 0x02, 0x04, 0x08, 0x00, 0x00};
  const u8 header[8] = {0x00, 0x12, 0x70, 0x00, 0xAB, 0xCD, 0x00, 0x08};
  const u8 descriptor[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  SetModePage(page, header, nullptr);
  SetModePage(page, header, descriptor);
  SetModePage(page, nullptr, nullptr);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 3u);

  // Bytes 0-1 and 4-5 zero whatever the header said; 6-7 say whether a descriptor follows.
  EXPECT_EQ(Hex(log[0].dataOut),
            Hex({0, 0, 0x70, 0, 0, 0, 0, 0, 0x05, 0x06, 0x41, 0x02, 0x04, 0x08, 0, 0}));
  EXPECT_EQ(log[0].dataLength, 16u);
  EXPECT_EQ(Hex(log[1].dataOut), Hex({0, 0, 0x70, 0, 0, 0, 0, 0x08, 1, 2, 3, 4, 5, 6, 7, 8,
                                      0x05, 0x06, 0x41, 0x02, 0x04, 0x08, 0, 0}));
  EXPECT_EQ(Hex(log[2].dataOut),
            Hex({0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x06, 0x41, 0x02, 0x04, 0x08, 0, 0}));
  for (const auto& c : log) EXPECT_EQ(Hex(Bytes(c.cdb.begin(), c.cdb.begin() + 2)), "55 10 ");
}

TEST_F(MmcCommandTest, ModePageFoundBehindTheBlockDescriptorOrWithout) {
  for (bool withDescriptor : {true, false}) {
    kvxsim::Personality p = kvxsim::Personality::Burner();
    p.blockDescriptor = withDescriptor;
    Attach(p, kvxsim::Medium::NoMedium());
    u8 out[64];
    std::memset(out, 0xEE, sizeof(out));
    u8 header[8];
    u8 descriptor[8];
    std::memset(descriptor, 0xEE, sizeof(descriptor));
    ASSERT_EQ(GetModePage(0x2A, out, sizeof(out), header, descriptor), 1) << withDescriptor;

    // The drive's own answer, for comparison.
    u8 raw[200] = {};
    ASSERT_EQ(ModeSense(raw, sizeof(raw), 0x2A), 1);
    const u32 bdLength = bytes::LoadBe16(&raw[6]);
    EXPECT_EQ(bdLength, withDescriptor ? 8u : 0u);
    const u8* page = raw + 8 + bdLength;
    ASSERT_EQ(page[0] & 0x3F, 0x2A);
    const u32 pageSize = std::min<u32>(page[1] + 2u, sizeof(out));
    EXPECT_EQ(std::memcmp(out, page, pageSize), 0) << withDescriptor;
    // Past the page the caller's buffer was cleared.
    for (u32 i = pageSize; i < sizeof(out); ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(std::memcmp(header, raw, 8), 0);
    u8 zeros[8] = {};
    EXPECT_EQ(std::memcmp(descriptor, withDescriptor ? raw + 8 : zeros, 8), 0) << withDescriptor;
  }
}

TEST_F(MmcCommandTest, ModePageCutToTheCallersBuffer) {
  u8 out[6];
  std::memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(GetModePage(0x2A, out, sizeof(out), nullptr, nullptr), 1);
  EXPECT_EQ(out[0] & 0x3F, 0x2A);
  EXPECT_GT(out[1], 4);  // the page is longer than what was asked for ...
  // ... and asked for whole: the header first, then all its mode data length says.
  const auto log = Commands();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].dataLength, 8u);
  EXPECT_GE(log[1].dataLength, 8u + out[1] + 2u);
}

TEST_F(MmcCommandTest, ModePageRefusedReturnsZero) {
  drive_->AddFault(kvxsim::Fault::Refuse(0x5A, {5, 0x24, 0}));
  u8 out[32];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(GetModePage(0x2A, out, sizeof(out), nullptr, nullptr), 0);
  for (u8 v : out) ASSERT_EQ(v, 0);
}

TEST_F(MmcCommandTest, ReadCapacityOfTheDisc) {
  u64 total = 0;
  u32 lastLba = 0, blockLength = 0;
  ASSERT_EQ(ReadCapacity(&total, &lastLba, &blockLength), 1);
  EXPECT_EQ(lastLba, 19999u);
  EXPECT_EQ(blockLength, 2048u);
  EXPECT_EQ(total, 20000ull * 2048);
}

TEST_F(MmcCommandTest, ReadCapacityFailureTouchesOnlyTheByteCount) {
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::NoMedium());
  u64 total = 77;
  u32 lastLba = 0xAAAA, blockLength = 0xBBBB;
  EXPECT_EQ(ReadCapacity(&total, &lastLba, &blockLength), 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(lastLba, 0xAAAAu);
  EXPECT_EQ(blockLength, 0xBBBBu);
}

TEST_F(MmcCommandTest, NextWritableAddress) {
  // A blank CD-R's invisible track starts at 0: that is reported as the pre-gap start, -150.
  Attach(kvxsim::Personality::Burner(),
         kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Blank));
  i32 nwa = 1;
  EXPECT_EQ(GetNWA(&nwa), 1);
  EXPECT_EQ(nwa, -150);

  // An appendable disc: the invisible track is blank and its address is valid and past 0.
  Attach(kvxsim::Personality::Burner(),
         kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Appendable,
                              {kvxsim::Session{{kvxsim::Track::Data(3000)}}}));
  u8 info[16] = {};
  ASSERT_EQ(ReadTrackInfo(info, sizeof(info), 1, 0xFF), 1);
  const i32 expected = static_cast<i32>(bytes::LoadBe32(&info[12]));
  ASSERT_GT(expected, 3000);
  EXPECT_EQ(GetNWA(&nwa), 1);
  EXPECT_EQ(nwa, expected);
  EXPECT_EQ(GetNWA(nullptr), 1);
  EXPECT_EQ(LogText(), "");
}

TEST_F(MmcCommandTest, NextWritableAddressOfAFailedQuery) {
  drive_->AddFault(kvxsim::Fault::Refuse(0x52, {5, 0x24, 0}));
  i32 nwa = 1;
  EXPECT_EQ(GetNWA(&nwa), 1);
  EXPECT_EQ(nwa, -150);
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x52,0x01,0x00,0x00,0x00,0xFF,0x00,0x00,0x10,0x00,"
            "(ErrorCode=5)ILLEGAL REQUEST(Sense key=5,ASC=36,ASCQ=0)\r\n"
            "Execute GetNWA failed,force = -150 \r\n");
}

TEST_F(MmcCommandTest, WriteWaitsOutALongWrite) {
  AttachDvdPlusRw();
  const kvxsim::Sense busy{2, 0x04, 0x08};
  drive_->AddFault(kvxsim::Fault::Script(0x2A, {busy, busy, busy, busy}));
  std::vector<u8> data(2048 * 2, 0x5A);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteSectors(0, 2, data.data(), static_cast<u32>(data.size())), 1);
  // Four waits of 50 ms between the five tries.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * kLongWriteWaitMs));
  EXPECT_EQ(drive_->CountOf(0x2A), 5u);
  EXPECT_EQ(LogText(), "");
}

TEST_F(MmcCommandTest, WriteGivesUpOnADriveThatStaysBusy) {
  // The full patience of WriteSectors (2001 answers 50 ms apart) without the waiting.
  AttachDvdPlusRw();
  const kvxsim::Sense busy{2, 0x04, 0x08};
  std::vector<u8> data(2048, 0x5A);
  for (int answers : {kLongWriteRetries - 1, kLongWriteRetries}) {
    drive_->ClearFaults();
    drive_->ClearLog();
    drive_->AddFault(kvxsim::Fault::Script(0x2A, std::vector<kvxsim::Sense>(answers, busy)));
    const int expected = answers < kLongWriteRetries ? 1 : 0;
    EXPECT_EQ(WriteSectorsRetrying(0, 1, data.data(), 2048, kLongWriteRetries, 0), expected)
        << answers;
    EXPECT_EQ(drive_->CountOf(0x2A), static_cast<size_t>(kLongWriteRetries)) << answers;
  }
  EXPECT_EQ(LogText(), "");
}

TEST_F(MmcCommandTest, WriteErrorOtherThanBusyIsSentOnceMoreAndLogged) {
  drive_->AddFault(kvxsim::Fault::Script(0x2A, {{3, 0x0C, 0x00}, {3, 0x0C, 0x00}}));
  std::vector<u8> data(2048, 0x5A);
  EXPECT_EQ(WriteSectors(0x20, 1, data.data(), 2048), 0);
  EXPECT_EQ(drive_->CountOf(0x2A), 2u);
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x2A,0x00,0x00,0x00,0x00,0x20,0x00,0x00,0x01,0x00,"
            "(ErrorCode=3)MEDIUM ERROR(Sense key=3,ASC=12,ASCQ=0)\r\n");
}

TEST_F(MmcCommandTest, SkipDistanceProbe) {
  struct Case {
    const char* name;
    u32 skipSectors;
    std::vector<i64> unreadable;
    u32 expected;
    std::vector<u32> probed;  // LBAs read, in order
  } cases[] = {
      {"stops where the sector fails", 100, {1050}, 50, {1100, 1050}},
      {"halves below 32 when all read", 100, {}, 25, {1100, 1050}},
      {"first try fails", 100, {1100}, 100, {1100}},
      {"32 or less reads nothing", 32, {}, 32, {}},
      {"odd steps halve downwards", 99, {}, 24, {1099, 1049}},
  };
  for (const Case& c : cases) {
    drive_->ClearFaults();
    drive_->ClearLog();
    for (i64 lba : c.unreadable) drive_->AddFault(kvxsim::Fault::Unreadable(lba, lba));
    theDeviceState.skipSectors = c.skipSectors;
    EXPECT_EQ(ProbeSkipDistance(1000, 0), c.expected) << c.name;
    std::vector<u32> probed;
    for (const auto& cmd : Commands()) {
      EXPECT_EQ(cmd.opcode(), 0x28) << c.name;
      EXPECT_EQ(bytes::LoadBe16(&cmd.cdb[7]), 1) << c.name;
      probed.push_back(bytes::LoadBe32(&cmd.cdb[2]));
    }
    EXPECT_EQ(probed, c.probed) << c.name;
  }
  // Raw mode probes with READ CD.
  drive_->ClearFaults();
  drive_->ClearLog();
  theDeviceState.skipSectors = 40;
  EXPECT_EQ(ProbeSkipDistance(1000, 1), 20u);
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0].opcode(), 0xBE);
  EXPECT_EQ(LogText(), "");
}

namespace {

// A layer that answers every READ TRACK INFORMATION with one scripted record: the bit patterns
// of reserved and packet-written tracks that no medium of the simulated drive shows.
u8 scriptedTrackInfo[16];

u32 AnswerTrackInfo(void* record) {
  ScsiRequest request;
  std::memcpy(request.Data(), record, ScsiRequest::kSize);
  const u32 n = std::min<u32>(request.DataLength(), sizeof(scriptedTrackInfo));
  std::memcpy(request.DataPointer(), scriptedTrackInfo, n);
  static_cast<u8*>(record)[1] = SS_COMP;
  return SS_COMP;
}

}  // namespace

TEST_F(MmcCommandTest, NextWritableAddressOnlyFromABlankSequentialTrack) {
  struct Case {
    const char* name;
    u8 byte6, byte7;
    u32 address;
    i32 expected;
  } cases[] = {
      {"blank, address valid", 0x40, 0x01, 1000, 1000},
      {"data mode bits do not matter", 0x4F, 0x01, 0x7FFFFFFF, 0x7FFFFFFF},
      {"address not valid", 0x40, 0x00, 1000, -150},
      {"not blank", 0x00, 0x01, 1000, -150},
      {"reserved", 0xC0, 0x01, 1000, -150},
      {"packet written", 0x60, 0x01, 1000, -150},
      {"fixed packet", 0x50, 0x01, 1000, -150},
      {"address 0", 0x40, 0x01, 0, -150},
  };
  theDeviceState.sendASPI32Command = &AnswerTrackInfo;
  for (const Case& c : cases) {
    std::memset(scriptedTrackInfo, 0, sizeof(scriptedTrackInfo));
    scriptedTrackInfo[6] = c.byte6;
    scriptedTrackInfo[7] = c.byte7;
    bytes::StoreBe32(&scriptedTrackInfo[12], c.address);
    i32 nwa = 12345;
    EXPECT_EQ(GetNWA(&nwa), 1) << c.name;
    EXPECT_EQ(nwa, c.expected) << c.name;
  }
  EXPECT_EQ(LogText(), "");
}
