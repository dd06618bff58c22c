#include "burn/DvdBurn.h"

#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn/BurnTestSupport.h"
#include "burn/Burn.h"
#include "burn/Verify.h"
#include "disc/Guards.h"
#include "image/GetImageInfo.h"
#include "image/MdsImage.h"
#include "image/NrgImage.h"
#include "kvxdisc/kvxdisc.h"
#include "scsi/Opcodes.h"
#include "scsi/Profiles.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"

namespace {

using kvxsim::MediumType;
using testsupport::Note;
using testsupport::TakeNotes;

std::vector<u8> UserSector(u32 i, u32 seed = 0) {
  std::vector<u8> s(2048);
  for (u32 b = 0; b < s.size(); ++b) s[b] = static_cast<u8>(i * 29u + b * 7u + (b >> 8) + (i >> 8) + seed * 61u);
  return s;
}

// The polls of a closing drive, a millisecond apart instead of five seconds.
class FastClosePolls {
 public:
  FastClosePolls() : previous_(SetClosePollInterval(1)) {}
  ~FastClosePolls() { SetClosePollInterval(previous_); }

 private:
  u32 previous_;
};

class DvdBurnTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::DvdPlusR));
    window_ = platform::CreateMessageWindow();
    TakeNotes();
  }
  void TearDown() override {
    pBurnThread = {};
    pCacheThread.reset();
    platform::DestroyMessageWindow(window_);
    DriveFixture::TearDown();
  }

  std::string WriteIso(const std::string& name, u32 sectors, u32 seed = 0) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = 0; i < sectors; ++i) {
      const std::vector<u8> s = UserSector(i, seed);
      out.write(reinterpret_cast<const char*>(s.data()), 2048);
    }
    return "T:\\" + name;
  }

  // BurnImage, then both threads to their end. The writer's verdict, or -1 when no burn started.
  int Burn(const std::string& path) {
    if (BurnImage(path.c_str(), window_) != 1) return -1;
    pBurnThread.thread->Join(-1);
    pCacheThread->Join(-1);
    return static_cast<int>(pBurnThread.written->load());
  }

  // The last MODE SELECT(10) the drive received: its parameter list.
  std::vector<u8> LastModeSelect() const {
    std::vector<u8> list;
    for (const kvxsim::LoggedCommand& c : drive_->Log()) {
      if (c.opcode() == op::kModeSelect10) list = c.dataOut;
    }
    return list;
  }

  // Reads the disc back with the ISO reader and compares it with the image.
  void ExpectReadsBack(const std::string& path, u32 sectors) {
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(image.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
    theErrorLog.Open(0, "");
    drive_->ClearLog();
    const VerifyResult result = VerifyBurn(*image);
    TakeNotes();
    ASSERT_EQ(result.readResult, 1) << LogText();
    ASSERT_EQ(result.tracks.size(), 1u);
    EXPECT_EQ(result.tracks[0].sectors, sectors);
    EXPECT_TRUE(result.Matches()) << "first differing LBA " << result.tracks[0].firstDifferingLba;
    // Only the image's sectors are read back, whatever the medium holds beyond them.
    u64 readUpTo = 0;
    for (const kvxsim::LoggedCommand& c : drive_->Log()) {
      if (c.opcode() != op::kRead10) continue;
      readUpTo =
          std::max<u64>(readUpTo, u64{bytes::LoadBe32(&c.cdb[2])} + bytes::LoadBe16(&c.cdb[7]));
    }
    EXPECT_EQ(readUpTo, sectors);
  }

  // The disc's first sectors as READ(10) gives them are the image's.
  void ExpectDriveHolds(u32 sectors, u32 seed) {
    // A drive may still be busy with a close nobody polled (DVD-RAM): wait as a host would.
    for (int i = 0; i < 10 && TestUnitReady() != 1; ++i) {
    }
    std::vector<u8> block(32 * 2048);
    for (u32 lba = 0; lba < sectors; lba += 32) {
      const u32 n = std::min(32u, sectors - lba);
      ASSERT_EQ(ReadSectors(lba, n, block.data(), static_cast<u32>(block.size()), READ_MODE_USER_DATA), 1) << lba;
      for (u32 i = 0; i < n; ++i) {
        ASSERT_TRUE(std::equal(block.begin() + i * 2048, block.begin() + (i + 1) * 2048, UserSector(lba + i, seed).begin()))
            << "LBA " << lba + i;
      }
    }
  }

  platform::WindowHandle window_ = nullptr;
};

struct Close {
  u8 function;
  u16 number;
  bool immediate;
  bool refused = false;
  friend bool operator==(const Close&, const Close&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Close& c) {
    return out << "{" << int{c.function} << ", " << c.number << (c.immediate ? ", immed" : "")
               << (c.refused ? ", refused" : "") << "}";
  }
};

// The CLOSE TRACK/SESSION commands in the drive's log, refused ones too.
std::vector<Close> ClosesOf(const std::vector<kvxsim::LoggedCommand>& log) {
  std::vector<Close> out;
  for (const kvxsim::LoggedCommand& c : log) {
    if (c.opcode() != op::kCloseTrackSession) continue;
    out.push_back({static_cast<u8>(c.cdb[2] & 0x07), bytes::LoadBe16(&c.cdb[4]), (c.cdb[1] & 0x01) != 0,
                   !c.result.Good()});
  }
  return out;
}

TEST_F(DvdBurnTest, WritePageByProfile) {
  struct Row {
    u32 profile;
    u8 byte2;  // without BUFE
    u8 byte3;
    u8 linkSize;
    u32 packetSize;
  };
  const std::vector<Row> rows = {
      {profile::kDvdR, 0x20, 0x25, 16, 16},
      {profile::kDvdRwRestricted, 0x20, 0x05, 16, 16},
      {profile::kDvdRwSequential, 0x20, 0x05, 16, 16},
      {profile::kDvdPlusRw, 0x22, 0x04, 16, 0},
      {profile::kDvdPlusR, 0x22, 0x04, 0, 0},
      {profile::kDvdPlusRDl, 0x22, 0x04, 0, 0},
      {profile::kDdcdR, 0x02, 0x05, 0, 0},
      {profile::kDdcdRw, 0x02, 0x05, 0, 0},
      {profile::kDvdRam, 0x01, 0x04, 0, 0},
      {profile::kCdR, 0x01, 0x04, 0, 0},
  };
  for (const Row& row : rows) {
    for (bool blockDescriptor : {false, true}) {
      for (bool buf : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "profile " << row.profile << (blockDescriptor ? ", block descriptor" : "")
                                          << (buf ? ", BUF" : ""));
        kvxsim::Personality burner = kvxsim::Personality::Burner();
        burner.blockDescriptor = blockDescriptor;
        burner.bufe = buf;
        Attach(burner, kvxsim::Medium::Blank(MediumType::DvdPlusR));
        theErrorLog.Open(0, "");

        // What the drive answers, to compare the header and the page length with.
        std::vector<u8> sense(512, 0);
        ASSERT_EQ(ModeSense(sense.data(), 512, 0x05), 1);
        const size_t h = blockDescriptor ? 16 : 8;
        ASSERT_EQ(sense[h], 0x05);
        const u8 pageLength = sense[h + 1];
        drive_->ClearLog();

        EXPECT_TRUE(SetDVDWritePage(row.profile, buf));
        const std::vector<u8> list = LastModeSelect();
        ASSERT_EQ(list.size(), h + 2 + pageLength);
        // The header and block descriptor as the drive sent them, the mode data length cleared.
        EXPECT_EQ(list[0], 0);
        EXPECT_EQ(list[1], 0);
        EXPECT_TRUE(std::equal(list.begin() + 2, list.begin() + static_cast<std::ptrdiff_t>(h), sense.begin() + 2));
        std::vector<u8> page(2 + pageLength, 0);
        page[0] = 0x05;
        page[1] = pageLength;
        // BUFE wherever the drive has BUF, DVD+R DL included.
        page[2] = static_cast<u8>(row.byte2 | (buf ? 0x40 : 0));
        page[3] = row.byte3;
        page[4] = 8;
        page[5] = row.linkSize;
        bytes::StoreBe32(&page[10], row.packetSize);
        page[15] = 150;
        EXPECT_EQ(burntest::HexOf(list.data() + h, list.size() - h), burntest::HexOf(page));
        // The header, then the whole answer it announces.
        EXPECT_EQ(drive_->CountOf(op::kModeSense10), 2u);
        EXPECT_EQ(LogText(), fmt::sprintf("WriteType=%d,DB=8 \r\n", row.byte2 & 0x0F));
        const kvxsim::DriveState st = drive_->State();
        EXPECT_EQ(st.writePage.writeType, row.byte2 & 0x0F);
        EXPECT_EQ(st.writePage.bufe, buf);
      }
    }
  }
}

TEST_F(DvdBurnTest, WritePageFollowsTheHeadersBlockDescriptorLength) {
  // A drive that marks the page saveable (PS, bit 7 of the page code) and sends no block
  // descriptor: the page is still the one right after the header.
  std::vector<u8> answer(512, 0);
  const std::vector<u8> head = burntest::Hex("00 3A 00 00 00 00 00 00  85 32 01 04");
  std::copy(head.begin(), head.end(), answer.begin());
  DvdWritePageList list = BuildDvdWritePage(profile::kDvdPlusR, answer, true);
  ASSERT_EQ(list.pageOffset, 8u);
  ASSERT_EQ(list.bytes.size(), 8u + 2 + 0x32);
  EXPECT_EQ(burntest::HexOf(list.bytes.data(), 16), "00 00 00 00 00 00 00 00 05 32 62 04 08 00 00 00");

  // An answer that holds no page gives nothing to send.
  std::vector<u8> empty(512, 0);
  EXPECT_TRUE(BuildDvdWritePage(profile::kDvdPlusR, empty, true).bytes.empty());
}

TEST_F(DvdBurnTest, StreamingSizesInWholeMultiplesOfOneX) {
  struct Case {
    std::vector<u32> writeSpeeds;
    u32 currentRead;
    u32 w, r;
  };
  const std::vector<Case> cases = {
      {{11080, 8310}, 5540, 11522, 5761},
      {{}, 5540, 0, 5761},          // no write-speed descriptors
      {{1384}, 1385, 0, 1440},      // under 1x is none
      {{22160}, 0, 23044, 0},       // 16x
  };
  for (const Case& c : cases) {
    DriveCapabilities caps{};
    caps.currentReadSpeed = c.currentRead;
    caps.writeSpeedCount = static_cast<u32>(c.writeSpeeds.size());
    for (size_t i = 0; i < c.writeSpeeds.size(); ++i) caps.writeSpeeds[i] = c.writeSpeeds[i];
    const StreamingSizes s = DvdStreamingSizes(caps);
    EXPECT_EQ(s.writeSize, c.w);
    EXPECT_EQ(s.readSize, c.r);
    EXPECT_EQ(s.maxWriteSpeed, c.writeSpeeds.empty() ? 0 : c.writeSpeeds[0]);
  }
  EXPECT_EQ(burntest::HexOf(BuildPerformanceDescriptor(1008, 5761, 11522, 1000, 1000).data(), 28),
            "00 00 00 00 00 00 00 00 00 00 03 F0 00 00 16 81 00 00 03 E8 00 00 2D 02 00 00 03 E8");
}

TEST_F(DvdBurnTest, DvdRSetUpSendsSpeedsTimestampAndReservation) {
  kvxsim::Personality burner = kvxsim::Personality::Burner();
  burner.writeSpeeds = {11080, 5540};
  burner.maxReadSpeed = 5540;
  Attach(burner, kvxsim::Medium::Blank(MediumType::DvdR));
  const platform::UtcTime before = platform::GetUtcTime();
  ASSERT_EQ(Burn(WriteIso("disc.iso", 1008)), 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("Burn iso image to DVD medium...return BurnImageDVD \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WriteType=0,DB=8 \r\nWriteSpeed = (11080) 11522,ReadSpeed = (5540) 5761 \r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Repare burn T:\\disc.iso to DVD...\r\n"), std::string::npos) << log;

  const kvxsim::DriveState st = drive_->State();
  const auto descriptor = BuildPerformanceDescriptor(1008, 5761, 11522, 1000, 1000);
  EXPECT_EQ(st.streaming, std::vector<u8>(descriptor.begin(), descriptor.end()));
  EXPECT_EQ(st.reservations, std::vector<u32>{1008});
  EXPECT_EQ(st.opcCount, 1u);
  EXPECT_EQ(st.readSpeed, 5540);  // SET CD SPEED asked for the maximum
  ASSERT_EQ(st.timestamp.size(), 22u);
  EXPECT_EQ(bytes::LoadBe16(st.timestamp.data()), 0x14);
  const std::string stamp(st.timestamp.begin() + 8, st.timestamp.end());
  EXPECT_EQ(stamp.substr(0, 4), std::to_string(before.year)) << stamp;

  // The order of the set-up, as the drive saw it.
  std::vector<u8> order;
  for (const kvxsim::LoggedCommand& c : drive_->Log()) {
    const u8 o = c.opcode();
    if (o == op::kSyncCache || o == op::kRezeroUnit || o == op::kModeSelect10 || o == op::kSetCdSpeed ||
        o == op::kSetStreaming || o == op::kSendDvdStructure || o == op::kReserveTrack ||
        o == op::kSendOpcInformation) {
      order.push_back(o);
    }
    if (o == op::kWrite10) break;
  }
  EXPECT_EQ(order, (std::vector<u8>{op::kSyncCache, op::kRezeroUnit, op::kModeSelect10, op::kSetCdSpeed,
                                    op::kSetStreaming, op::kSendDvdStructure, op::kReserveTrack,
                                    op::kSendOpcInformation}));
}

TEST_F(DvdBurnTest, NoStreamingOnDvdRamAndNoneWithoutCapabilities) {
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::DvdRam));
  ASSERT_EQ(Burn(WriteIso("disc.iso", 64)), 1);
  EXPECT_EQ(drive_->CountOf(op::kSetStreaming), 0u);
  EXPECT_EQ(drive_->CountOf(op::kReserveTrack), 0u);

  // The capabilities page refused: the burn goes on without a streaming descriptor.
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::DvdPlusR));
  kvxsim::Fault refuse = kvxsim::Fault::Refuse(op::kModeSense10);
  drive_->AddFault(refuse);
  theErrorLog.Open(0, "");
  ASSERT_EQ(Burn(WriteIso("disc.iso", 64)), 1);
  EXPECT_EQ(drive_->CountOf(op::kSetStreaming), 0u);
  EXPECT_EQ(drive_->CountOf(op::kModeSelect10), 0u);
  EXPECT_EQ(LogText().find("WriteSpeed"), std::string::npos);
}

// Every recordable DVD: the ISO burned through BurnImage, the close commands of its profile as
// the drive received them, and the disc read back by the ISO reader.
TEST_F(DvdBurnTest, RoundTripAndCloseSequenceByProfile) {
  FastClosePolls fast;
  struct Case {
    const char* name;
    MediumType medium;
    std::vector<Close> closes;
    bool polls;
  };
  const std::vector<Case> cases = {
      // Track 2 does not exist: the drive refuses that one and the session close still goes.
      {"DVD-R", MediumType::DvdR, {{1, 1, false}, {1, 2, false, true}, {2, 3, false}}, true},
      {"DVD-RW sequential", MediumType::DvdRwSequential, {{1, 1, false}, {2, 0, true}}, true},
      {"DVD-RW restricted overwrite", MediumType::DvdRwRestricted, {{1, 1, false}, {2, 0, true}}, true},
      {"DVD+R", MediumType::DvdPlusR, {{1, 1, false}, {6, 0, false}}, true},
      {"DVD+R DL", MediumType::DvdPlusRDl, {{1, 1, false}, {6, 0, false}}, true},
      {"DVD+RW", MediumType::DvdPlusRw, {{3, 255, false}}, true},
      {"DVD-RAM", MediumType::DvdRam, {{1, 255, false}, {2, 0, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvxsim::Personality burner = kvxsim::Personality::Burner();
    burner.closePolls = 3;
    Attach(burner, kvxsim::Medium::Blank(c.medium));
    theErrorLog.Open(0, "");
    TakeNotes();
    // 63 ECC blocks: 31 blocks of 32 frames and a last one of 16.
    const std::string path = WriteIso("disc.iso", 1008, static_cast<u32>(c.medium));
    ASSERT_EQ(Burn(path), 1) << LogText();
    const std::vector<Note> notes = TakeNotes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), (Note{NOTIFY_BURN_START, 1008}));
    EXPECT_EQ(notes.back(), (Note{NOTIFY_BURN_RESULT, 1}));

    const kvxsim::DriveState st = drive_->State();
    EXPECT_EQ(ClosesOf(drive_->Log()), c.closes);
    EXPECT_FALSE(st.locked);
    EXPECT_EQ(st.blocksWritten, 1008u);
    // The polls come after the last close; a drive busy closing answers "long write in
    // progress" until it is done.
    std::vector<kvxsim::LoggedCommand> log = drive_->Log();
    size_t lastClose = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].opcode() == op::kCloseTrackSession) lastClose = i;
    }
    u32 busy = 0, answered = 0;
    for (size_t i = lastClose + 1; i < log.size(); ++i) {
      if (log[i].opcode() != op::kReadDiscInfo) continue;
      (log[i].result.Good() ? answered : busy) += 1;
    }
    if (c.polls) {
      EXPECT_EQ(answered, 1u);
      // Only a close with the immediate bit leaves the drive busy.
      const bool immediate = c.closes.back().immediate;
      EXPECT_EQ(busy, immediate ? 3u : 0u);
    } else {
      EXPECT_EQ(answered + busy, 0u);
    }
    // Then REZERO UNIT and TEST UNIT READY; the writer unlocks the drive last.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].opcode(), op::kRezeroUnit);
    EXPECT_EQ(log[log.size() - 2].opcode(), op::kTestUnitReady);
    EXPECT_EQ(log.back().opcode(), op::kPreventAllow);

    ExpectDriveHolds(1008, static_cast<u32>(c.medium));
    // Media written in place report their whole formatted capacity; the check reads the
    // image's sectors only.
    ExpectReadsBack(path, 1008);
  }
}

TEST_F(DvdBurnTest, RefusedClosesFallBack) {
  struct Case {
    const char* name;
    u32 profile;
    MediumType medium;
    std::vector<Close> closes;
  };
  // The drive refuses the first close of each sequence once.
  const std::vector<Case> cases = {
      {"DVD-RAM", profile::kDvdRam, MediumType::DvdRam, {{1, 255, false, true}, {1, 255, true}, {2, 0, true}}},
      {"CD-R", profile::kCdR, MediumType::CdR, {{2, 0, true, true}, {1, 255, true}, {2, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(c.medium));
    kvxsim::Fault refuse = kvxsim::Fault::Refuse(op::kCloseTrackSession);
    refuse.times = 1;
    drive_->AddFault(refuse);
    EXPECT_EQ(FinishDVD(c.profile), "");
    EXPECT_EQ(ClosesOf(drive_->Log()), c.closes);
  }
}

TEST_F(DvdBurnTest, ThePollGivesUpOnADriveThatNeverAnswers) {
  FastClosePolls fast;
  auto burner = kvxsim::Personality::Burner();
  burner.closePolls = kClosePollRounds + 10;
  // The host's window is told of the failure.
  Attach(burner, kvxsim::Medium::Blank(MediumType::DvdRwSequential));
  EXPECT_EQ(Burn(WriteIso("disc.iso", 64)), 0);
  EXPECT_EQ(TakeNotes().back(), (Note{NOTIFY_BURN_RESULT, 0}));

  // Through the export, which always burns on host adapter 3, target 0, and reports 0.
  auto drive = std::make_shared<kvxsim::Drive>(burner, kvxsim::Medium::Blank(MediumType::DvdRwSequential));
  kvxsim::AttachAspi(3, 0, drive);
  EXPECT_EQ(DebugBurnImage(WriteIso("disc.iso", 64).c_str()), 0u);
  u32 probes = 0;
  // After the close: one try and one more after each wait.
  const std::vector<kvxsim::LoggedCommand> commands = drive->Log();
  size_t firstClose = 0;
  while (firstClose < commands.size() && commands[firstClose].opcode() != op::kCloseTrackSession) ++firstClose;
  for (size_t i = firstClose; i < commands.size(); ++i) probes += commands[i].opcode() == op::kReadDiscInfo ? 1 : 0;
  EXPECT_EQ(probes, kClosePollRounds + 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("The drive has not answered for 30 minutes after the close, giving up \r\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(drive->State().locked);
}

TEST_F(DvdBurnTest, IsoThroughTheExport) {
  auto drive = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                               kvxsim::Medium::Blank(MediumType::DvdPlusR));
  kvxsim::AttachAspi(3, 0, drive);
  const std::string path = WriteIso("export.iso", 1000);
  EXPECT_EQ(DebugBurnImage(path.c_str()), 1u);
  for (u32 i = 0; i < 1000; i += 37) EXPECT_EQ(drive->UserData(i), UserSector(i)) << i;
  EXPECT_EQ(drive->UserData(999), UserSector(999));
  const std::string log = LogText();
  EXPECT_NE(log.find("State switch : CACHE_BURNOVER \r\nState switch : CACHE_FINISHED \r\n"), std::string::npos)
      << log;
}

TEST_F(DvdBurnTest, DvdImageGoesToTheDvdBurn) {
  DiscInfo dvd{};
  dvd.doorStatus = DOOR_HAS_MEDIUM;
  dvd.discClass = DISC_CLASS_DVD;
  dvd.sessionCount = 1;
  dvd.trackCount = 1;
  dvd.sectorCount = 320;
  dvd.bytesPerSector = 2048;
  dvd.capacityBytes = 320 * 2048;
  dvd.tracks[0] = TrackEntry{};
  dvd.tracks[0].session = 1;
  dvd.tracks[0].trackNo = 1;
  dvd.tracks[0].startLba = 0;
  dvd.tracks[0].length = 320;
  dvd.tracks[0].dataMode = DATA_MODE_1;
  dvd.tracks[0].trackControl = 0x14;
  ASSERT_EQ(WriteMdsDescriptor("T:\\dvd.mds", dvd), 1);
  WriteIso("dvd.mdf", 320, 5);
  ASSERT_EQ(Burn("T:\\dvd.mds"), 1) << LogText();
  const std::string log = LogText();
  EXPECT_NE(log.find("Burn DVD image to DVD medium... \r\n"), std::string::npos) << log;
  for (u32 i = 0; i < 320; ++i) ASSERT_EQ(drive_->UserData(i), UserSector(i, 5)) << i;
}

// A KVX image of a DVD that its read split at 4294967295 bytes on a volume without large files:
// the track's sectors run across the end of the first part (sparse up to its data) into the
// second, one sector straddling the boundary.
TEST_F(DvdBurnTest, ImageInTwoPartsIsOneRunOfFrames) {
  constexpr u64 kPart = 4294967295ull;
  constexpr u32 kSectors = 200;
  constexpr u64 kStart = kPart - 100 * 2048 - 1000;  // sector 100 straddles
  std::string data;
  for (u32 i = 0; i < kSectors; ++i) {
    const std::vector<u8> s = UserSector(i, 9);
    data.append(reinterpret_cast<const char*>(s.data()), s.size());
  }
  DiscInfo disc{};
  disc.doorStatus = DOOR_HAS_MEDIUM;
  disc.discClass = DISC_CLASS_DVD;
  disc.discType = DISC_TYPE_DVD;
  disc.sessionCount = 1;
  disc.trackCount = 1;
  disc.sectorCount = kSectors;
  disc.bytesPerSector = 2048;
  disc.tracks[0] = TrackEntry{};
  disc.tracks[0].session = 1;
  disc.tracks[0].trackNo = 1;
  disc.tracks[0].length = kSectors;
  disc.tracks[0].dataMode = DATA_MODE_1;
  disc.tracks[0].trackControl = 0x14;
  disc.tracks[0].fpos1 = kStart - 150 * 2048;
  disc.tracks[0].fpos2 = kStart;
  disc.tracks[0].fpos3 = kStart + u64{kSectors} * 2048;
  disc.imageDataEnd = kStart + u64{kSectors} * 2048;
  std::vector<u8> table;
  u32 tableLength = 0;
  ASSERT_EQ(BuildNrgChunks(&table, &tableLength, disc, READ_MODE_USER_DATA), 1);
  const size_t inFirst = static_cast<size_t>(kPart - kStart);
  {
    std::ofstream first(dir_.path() / "big.kvx", std::ios::binary);
    first.seekp(static_cast<std::streamoff>(kStart));
    first.write(data.data(), static_cast<std::streamsize>(inFirst));
  }
  ASSERT_EQ(std::filesystem::file_size(dir_.path() / "big.kvx"), kPart);
  {
    std::ofstream second(dir_.path() / "big.kvx.001", std::ios::binary);
    second.write(data.data() + inFirst, static_cast<std::streamsize>(data.size() - inFirst));
    second.write(reinterpret_cast<const char*>(table.data()), tableLength);
  }
  ASSERT_EQ(Burn("T:\\big.kvx"), 1) << LogText();
  EXPECT_EQ(drive_->State().blocksWritten, kSectors);
  for (u32 i = 0; i < kSectors; ++i) ASSERT_EQ(drive_->UserData(i), UserSector(i, 9)) << i;
  const std::string log = LogText();
  EXPECT_NE(log.find("Burn DVD image to DVD medium... \r\n"), std::string::npos) << log;
  // One read of a whole block runs over the part's end and goes on in the next part.
  const u64 blockStart = kStart + (kPart - kStart) / 65536 * 65536;
  EXPECT_NE(log.find(fmt::sprintf("End of file: readpos = %lld,dwRead = %d,readlen = 65536 \r\n",
                                  static_cast<long long>(blockStart),
                                  static_cast<int>(kPart - blockStart))),
            std::string::npos)
      << log;
}


// Restricted overwrite takes whole 16-frame packets only: an image that does not end on one gets
// its last packet filled with zero frames instead of losing its last sectors to a refused write.
TEST_F(DvdBurnTest, RestrictedOverwritePadsTheLastPacket) {
  FastClosePolls fast;
  for (MediumType m : {MediumType::DvdRwRestricted, MediumType::DvdPlusRw}) {
    SCOPED_TRACE(static_cast<int>(m));
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(m));
    theErrorLog.Open(0, "");
    ASSERT_EQ(Burn(WriteIso("odd.iso", 1001, 3)), 1) << LogText();
    ExpectDriveHolds(1001, 3);
    // Only restricted overwrite is padded; DVD+RW takes the 9 frames as they are.
    const bool padded = m == MediumType::DvdRwRestricted;
    EXPECT_EQ(drive_->State().blocksWritten, padded ? 1008u : 1001u);
    EXPECT_EQ(drive_->WrittenFrame(1007), padded ? std::vector<u8>(2048, 0) : std::vector<u8>{});
  }
}


TEST_F(DvdBurnTest, WriteErrorStopsTheDataAndTheDiscIsStillClosed) {
  FastClosePolls fast;
  drive_->AddFault(kvxsim::Fault::WriteError(200, 200));
  EXPECT_EQ(Burn(WriteIso("disc.iso", 640)), 0);
  EXPECT_EQ(TakeNotes().back(), (Note{NOTIFY_BURN_RESULT, 0}));
  // Nothing after the failed block of LBA 192 to 223; then the DVD+R is closed as usual.
  i64 last = -1;
  for (const kvxsim::LoggedCommand& c : drive_->Log()) {
    if (c.opcode() == op::kWrite10) last = static_cast<i64>(bytes::LoadBe32(&c.cdb[2]));
  }
  EXPECT_EQ(last, 192);
  EXPECT_EQ(ClosesOf(drive_->Log()), (std::vector<Close>{{1, 1, false}, {6, 0, false}}));
  EXPECT_FALSE(drive_->State().locked);
  const std::string log = LogText();
  EXPECT_NE(
      log.find("Write of 32 frames at LBA 192 failed (03/0C/00), 8 taken, no more data sent \r\n"),
      std::string::npos)
      << log;
}

}  // namespace
