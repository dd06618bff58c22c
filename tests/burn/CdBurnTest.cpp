#include "burn/CdBurn.h"
#include "burn/Burn.h"

#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <fmt/printf.h>
#include <kvxsim/Encoder.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn/BurnPlan.h"
#include "burn/BurnTestSupport.h"
#include "burn/Verify.h"
#include "disc/Guards.h"
#include "image/GetImageInfo.h"
#include "image/KvxImage.h"
#include "image/MdsImage.h"
#include "kvxdisc/kvxdisc.h"
#include "support/DriveFixture.h"
#include "scsi/Opcodes.h"
#include "support/Notifications.h"

namespace {

using testsupport::Note;
using testsupport::TakeNotes;

using op::kWrite10;

std::vector<u8> UserSector(u32 i) {
  std::vector<u8> s(2048);
  for (u32 b = 0; b < s.size(); ++b) s[b] = static_cast<u8>(i * 13u + b * 3u + (b >> 9) + (i >> 8));
  return s;
}

class CdBurnTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
    window_ = platform::CreateMessageWindow();
    TakeNotes();
  }
  void TearDown() override {
    pBurnThread = {};
    pCacheThread.reset();
    platform::DestroyMessageWindow(window_);
    bSubchannel = 0;
    DriveFixture::TearDown();
  }

  std::string WriteIso(const std::string& name, u32 sectors) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = 0; i < sectors; ++i) {
      const std::vector<u8> s = UserSector(i);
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

  struct Write {
    i64 lba;
    u32 count;
  };
  std::vector<Write> Writes() const {
    std::vector<Write> out;
    for (const kvxsim::LoggedCommand& c : drive_->Log()) {
      if (c.opcode() != kWrite10) continue;
      out.push_back({static_cast<i32>(bytes::LoadBe32(&c.cdb[2])), bytes::LoadBe16(&c.cdb[7])});
    }
    return out;
  }

  // The writer and reader threads on a job built from these rows of one ISO-like file, after
  // the set-up BurnImage does (write page, cue sheet). The writer's verdict.
  int RunThreads(const std::vector<burntest::RowSpec>& rows) {
    u32 total = 0;
    for (const auto& r : rows) total += r.length;
    auto* job = new BurnJob;
    job->image = burntest::MakeImage(rows, 2048, DISC_TYPE_CD, WriteIso("rows.iso", total));
    job->frameSize = 2048;
    job->startAddress = -150;
    job->hWndHost = window_;
    EXPECT_TRUE(SetCDWritePage(true));
    int length = 0;
    u32 form = 0;
    std::unique_ptr<u8[]> cue = BuildCueSheet(length, job->image, form, false);
    EXPECT_TRUE(SendCueSheet(cue.get(), static_cast<u32>(length)));
    SetCdGaps(*job, *PlanCdLayout(job->image));
    EXPECT_TRUE(PrepareCache(*job, "T:\\rows.iso"));
    drive_->ClearLog();
    StartBurnThreads(job, MakeCdStrategy(150));
    pBurnThread.thread->Join(-1);
    pCacheThread->Join(-1);
    return static_cast<int>(pBurnThread.written->load());
  }

  platform::WindowHandle window_ = nullptr;
};

// Expected writes: a run of single-frame gap writes, or one write of count frames.
struct Step {
  i64 lba;
  u32 count;
  bool gap = false;
};
std::vector<std::pair<i64, u32>> Expand(const std::vector<Step>& steps) {
  std::vector<std::pair<i64, u32>> out;
  for (const Step& s : steps) {
    if (!s.gap) {
      out.push_back({s.lba, s.count});
      continue;
    }
    for (u32 i = 0; i < s.count; ++i) out.push_back({s.lba + i, 1});
  }
  return out;
}

TEST_F(CdBurnTest, WriterBlocksAndTrackGaps) {
  struct Case {
    const char* name;
    std::vector<u32> tracks;  // lengths
    std::vector<Step> writes;
  };
  const Step leadIn{-150, 150, true};
  const std::vector<Case> cases = {
      {"100 frames", {100}, {leadIn, {0, 32}, {32, 32}, {64, 32}, {96, 4}}},
      {"one more than a multiple of 32", {65}, {leadIn, {0, 32}, {32, 32}, {64, 1}}},
      {"second track at cache index 40", {40, 60},
       {leadIn, {0, 32}, {32, 8}, {40, 150, true}, {190, 24}, {214, 32}, {246, 4}}},
      {"second track at cache index 64", {64, 36},
       {leadIn, {0, 32}, {32, 32}, {64, 150, true}, {214, 32}, {246, 4}}},
      // A track shorter than a block: both starts in one block get their gaps.
      {"two track starts in one block", {40, 10, 50},
       {leadIn, {0, 32}, {32, 8}, {40, 150, true}, {190, 10}, {200, 150, true}, {350, 14}, {364, 32},
        {396, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
    std::vector<burntest::RowSpec> rows;
    for (u32 len : c.tracks) rows.push_back({DATA_MODE_1, len});
    ASSERT_EQ(RunThreads(rows), 1);
    std::vector<std::pair<i64, u32>> got;
    for (const Write& w : Writes()) got.push_back({w.lba, w.count});
    EXPECT_EQ(got, Expand(c.writes));
    // Every image sector where the layout puts it, zeros in the gaps.
    u32 sector = 0;
    for (const Step& s : c.writes) {
      for (u32 i = 0; i < s.count; ++i) {
        const std::vector<u8> frame = drive_->WrittenFrame(s.lba + i);
        ASSERT_EQ(frame, s.gap ? std::vector<u8>(2048, 0) : UserSector(sector)) << "LBA " << s.lba + i;
        if (!s.gap) ++sector;
      }
    }
    EXPECT_EQ(drive_->CountOf(op::kSyncCache), 1u);  // SYNCHRONIZE CACHE
    EXPECT_FALSE(drive_->State().locked);
    EXPECT_EQ(TakeNotes().back(), (Note{NOTIFY_BURN_RESULT, 1}));
  }
}

// Message boxes the burn shows, recorded instead of shown.
struct BoxRecorder {
  BoxRecorder() {
    KvxSetMessageBoxHandler([](const char* t, void* u) { static_cast<BoxRecorder*>(u)->texts.push_back(t); },
                            this);
  }
  ~BoxRecorder() { KvxSetMessageBoxHandler(nullptr, nullptr); }
  std::vector<std::string> texts;
};

TEST_F(CdBurnTest, WritePageRefusedEndsTheBurn) {
  drive_->AddFault(kvxsim::Fault::Refuse(op::kModeSelect10));
  EXPECT_EQ(Burn(WriteIso("disc.iso", 100)), -1);
  EXPECT_TRUE(testsupport::EndsWith(LogText(), "SetModePage filed..........\r\nSAO: send write page failed \r\n"));
  EXPECT_EQ(drive_->CountOf(op::kSendCueSheet), 0u);
  EXPECT_EQ(drive_->CountOf(kWrite10), 0u);
}

TEST_F(CdBurnTest, TrackTheBurnCannotWriteSendsNoSheet) {
  // Mode 1 in 2336-byte sectors has no write form.
  burntest::WriteMdsImage(dir_.path(), "odd", {{DATA_MODE_1, 100}}, 2336);
  EXPECT_EQ(Burn("T:\\odd.mds"), -1);
  const std::string log = LogText();
  EXPECT_EQ(log.find("Dump cue"), std::string::npos) << log;
  EXPECT_NE(log.find("Dump track info"), std::string::npos) << log;
  EXPECT_EQ(log.find("send write page failed"), std::string::npos) << log;
  EXPECT_EQ(drive_->CountOf(op::kSendCueSheet), 0u);
  EXPECT_EQ(drive_->CountOf(kWrite10), 0u);
}

TEST_F(CdBurnTest, MultiSessionImageIsRefused) {
  // A two-session KVX image, read from a disc by the library's own reader.
  Attach(kvxsim::Personality::Burner(),
         kvxsim::Medium::Make(kvxsim::MediumType::CdRom, kvxsim::DiscState::Complete,
                              {kvxsim::Session{{kvxsim::Track::Data(300, kvxsim::Content::MakePattern(1))}},
                               kvxsim::Session{{kvxsim::Track::Data(100, kvxsim::Content::MakePattern(2))}}}));
  ReadRequest read;
  read.imagePath = "T:\\two.kvx";
  ASSERT_EQ(GetCDImage(read), 1);
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  theErrorLog.Open(0, "");
  EXPECT_EQ(Burn("T:\\two.kvx"), -1);
  EXPECT_TRUE(testsupport::EndsWith(LogText(), "Can't support mutil session burn!"));
  EXPECT_EQ(drive_->Log().size(), 0u);
}

TEST_F(CdBurnTest, ImageAndMediumMustBothBeCdOrDvd) {
  BoxRecorder boxes;
  // A CD image with a DVD in the drive.
  burntest::WriteMdsImage(dir_.path(), "cd", {{DATA_MODE_1, 100}}, 2048);
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::DvdR));
  theErrorLog.Open(0, "");
  EXPECT_EQ(Burn("T:\\cd.mds"), -1);
  EXPECT_TRUE(testsupport::EndsWith(LogText(), "Cannot burn a CD image to DVD \r\n"));

  // A DVD image with a CD in the drive.
  DiscInfo dvd{};
  dvd.doorStatus = DOOR_HAS_MEDIUM;
  dvd.discClass = DISC_CLASS_DVD;
  dvd.sessionCount = 1;
  dvd.trackCount = 1;
  dvd.sectorCount = 1000;
  dvd.bytesPerSector = 2048;
  dvd.capacityBytes = 1000 * 2048;
  dvd.tracks[0] = TrackEntry{};
  dvd.tracks[0].session = 1;
  dvd.tracks[0].trackNo = 1;
  dvd.tracks[0].startLba = 0;
  dvd.tracks[0].length = 1000;
  dvd.tracks[0].dataMode = DATA_MODE_1;
  dvd.tracks[0].trackControl = 0x14;
  ASSERT_EQ(WriteMdsDescriptor("T:\\dvd.mds", dvd), 1);
  std::ofstream(dir_.path() / "dvd.mdf", std::ios::binary) << std::string(1000 * 2048, 'd');
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  theErrorLog.Open(0, "");
  EXPECT_EQ(Burn("T:\\dvd.mds"), -1);
  EXPECT_TRUE(testsupport::EndsWith(LogText(), "Cannot burn a DVD image to CD \r\n"));
  EXPECT_EQ(drive_->CountOf(op::kSendCueSheet), 0u);

  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Cannot burn a CD image to DVD medium",
                                                   "Cannot burn a DVD image to CD medium"}));
}

TEST_F(CdBurnTest, IsoWithADvdInTheDriveGoesToTheDvdBurn) {
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::DvdR));
  Burn(WriteIso("disc.iso", 100));
  const std::string log = LogText();
  EXPECT_NE(log.find("Burn iso image to DVD medium...return BurnImageDVD \r\n"), std::string::npos) << log;
  EXPECT_EQ(drive_->CountOf(op::kSendCueSheet), 0u);
}

// Burns the image, reads the disc back with the reader that matches it and compares every
// track with what the image holds.
class RoundTripTest : public CdBurnTest {
 protected:
  void ExpectRoundTrip(const std::string& path, u32 expectTracks, u32 expectFrameSize) {
    ASSERT_EQ(Burn(path), 1) << LogText();
    notes_ = TakeNotes();
    ASSERT_FALSE(notes_.empty());
    EXPECT_EQ(notes_.back(), (Note{NOTIFY_BURN_RESULT, 1}));
    const std::string burnLog = LogText();
    EXPECT_NE(burnLog.find(",FrameSize = " + std::to_string(expectFrameSize) + " bytes \r\n"), std::string::npos)
        << burnLog;
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(image.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
    theErrorLog.Open(0, "");
    const VerifyResult result = VerifyBurn(*image);
    TakeNotes();
    ASSERT_EQ(result.readResult, 1) << LogText();
    ASSERT_EQ(result.tracks.size(), expectTracks);
    for (const TrackCheck& t : result.tracks) {
      EXPECT_EQ(t.firstDifferingLba, -1) << "track " << t.track;
      EXPECT_FALSE(t.shortOnDisc) << "track " << t.track;
      const TrackEntry& row = image->tracks[t.track - 1];
      EXPECT_EQ(t.sectors, RowFrames(row, RowSectorSize(row, *image))) << "track " << t.track;
      EXPECT_EQ(t.unreadable, 0u) << "track " << t.track;
    }
    // Audio stays audio in the disc's table of contents.
    auto disc = std::make_unique<DiscInfo>();
    ClearDiscInfo(disc.get());
    ASSERT_EQ(GuardedGetCDInfo(disc.get()), 1);
    ASSERT_EQ(disc->trackCount, expectTracks);
    for (u32 t = 0; t < expectTracks; ++t) {
      const bool audio = image->tracks[t].dataMode == DATA_MODE_UNKNOWN;
      EXPECT_EQ((disc->tracks[t].trackControl & 0x04) == 0, audio) << "track " << t + 1;
    }
  }

  // A CUE sheet and its BIN of raw sectors, tracks back to back in the BIN.
  std::string WriteCueBin(const std::string& name, const std::vector<burntest::RowSpec>& rows) {
    std::ofstream bin(dir_.path() / (name + ".bin"), std::ios::binary);
    std::string sheet = "FILE \"" + name + ".bin\" BINARY \r\n";
    u32 at = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const kvxsim::Msf msf = kvxsim::LbaToMsf(static_cast<i64>(at) - 150);
      sheet += fmt::sprintf("  TRACK %02d %s \r\n", i + 1, rows[i].dataMode == DATA_MODE_UNKNOWN ? "AUDIO" : "MODE1/2352");
      sheet += fmt::sprintf("    INDEX 01 %02d:%02d:%02d \r\n", msf.minutes, msf.seconds, msf.frames);
      for (u32 j = 0; j < rows[i].length; ++j) {
        const std::vector<u8> s = burntest::TestSector(rows[i].dataMode, 2352, at + j);
        bin.write(reinterpret_cast<const char*>(s.data()), 2352);
      }
      at += rows[i].length;
    }
    std::ofstream(dir_.path() / (name + ".cue"), std::ios::binary) << sheet;
    return "T:\\" + name + ".cue";
  }

  std::vector<Note> notes_;  // what the last burn posted
};

TEST_F(RoundTripTest, IsoThroughTheExport) {
  // DebugBurnImage always burns on the drive at host adapter 3, target 0.
  auto burner = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                                kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  kvxsim::AttachAspi(3, 0, burner);
  const std::string path = WriteIso("export.iso", 300);
  EXPECT_EQ(DebugBurnImage(path.c_str()), 1);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  for (u32 i = 0; i < 300; i += 37) EXPECT_EQ(burner->UserData(i), UserSector(i)) << i;
  EXPECT_TRUE(burner->UserData(300).empty());
  EXPECT_FALSE(burner->State().locked);
  const std::string log = LogText();
  EXPECT_NE(log.find("SAO: GetNWA = 0xffffff6a \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Image Sectror = 2048 bytes,FrameSize = 2048 bytes \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("State switch : CACHE_BURNOVER \r\nState switch : CACHE_FINISHED \r\n"), std::string::npos)
      << log;
}

TEST_F(RoundTripTest, Iso) { ExpectRoundTrip(WriteIso("disc.iso", 300), 1, 2048); }

TEST_F(RoundTripTest, VerifyNamesTheFirstSectorThatDiffers) {
  const std::string path = WriteIso("disc.iso", 300);
  ASSERT_EQ(Burn(path), 1);
  // The image changes after the burn, in sector 123 and later.
  {
    std::fstream image(dir_.path() / "disc.iso", std::ios::in | std::ios::out | std::ios::binary);
    for (int at : {123 * 2048 + 5, 200 * 2048}) {
      image.seekp(at);
      image.put('\x7F');
    }
  }
  auto image = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(image.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
  const VerifyResult result = VerifyBurn(*image);
  TakeNotes();
  ASSERT_EQ(result.tracks.size(), 1u);
  EXPECT_EQ(result.tracks[0].firstDifferingLba, 123);
  EXPECT_FALSE(result.Matches());
}

// The index positions the image declares are compared with the disc's Q: the burn of a sheet
// with INDEX 00 and 02 matches; the same disc against the image with an index moved, added or
// left out differs, naming the track, the index and the sector whose Q tells.
TEST_F(RoundTripTest, VerifyComparesTheIndexesOfQ) {
  {
    std::ofstream bin(dir_.path() / "idx.bin", std::ios::binary);
    for (u32 lba = 0; lba < 875; ++lba) {
      const std::vector<u8> s = burntest::TestSector(DATA_MODE_UNKNOWN, 2352, lba);
      bin.write(reinterpret_cast<const char*>(s.data()), 2352);
    }
  }
  // Track 2: INDEX 00 at 300, 01 at 375, 02 at 475; track 3: 01 at 675, 02 at 700.
  std::ofstream(dir_.path() / "idx.cue", std::ios::binary)
      << "FILE \"idx.bin\" BINARY\r\n"
         "  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
         "  TRACK 02 AUDIO\r\n    INDEX 00 00:04:00\r\n    INDEX 01 00:05:00\r\n"
         "    INDEX 02 00:06:25\r\n"
         "  TRACK 03 AUDIO\r\n    INDEX 01 00:09:00\r\n    INDEX 02 00:09:25\r\n";
  ASSERT_EQ(Burn("T:\\idx.cue"), 1) << LogText();
  TakeNotes();
  struct Case {
    const char* name;
    void (*change)(ImageInfo&);
    u32 track;
    i32 index;
    i64 lba;  // where Q tells
  };
  const Case cases[] = {
      {"as burnt", [](ImageInfo&) {}, 0, -1, -1},
      {"index 02 later", [](ImageInfo& i) { i.tracks[1].indexLba[0] = 480; }, 2, 2, 479},
      {"index 02 earlier", [](ImageInfo& i) { i.tracks[1].indexLba[0] = 470; }, 2, 2, 470},
      {"an index 03 the disc lacks",
       [](ImageInfo& i) {
         i.tracks[1].indexLba[1] = 600;
         i.tracks[1].indexCount = 2;
       },
       2, 3, 600},
      {"index 02 left out", [](ImageInfo& i) { i.tracks[2].indexCount = 0; }, 3, 2, 874},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(image.get(), "T:\\idx.cue", IMAGE_KIND_BY_EXTENSION), 1);
    ASSERT_EQ(image->tracks[1].indexCount, 1u);
    ASSERT_EQ(image->tracks[1].indexLba[0], 475u);
    c.change(*image);
    const VerifyResult result = VerifyBurn(*image);
    TakeNotes();
    ASSERT_EQ(result.tracks.size(), 3u);
    for (const TrackCheck& t : result.tracks) {
      EXPECT_EQ(t.firstDifferingLba, -1) << "track " << t.track;
      EXPECT_EQ(t.qIndex, t.track == c.track ? c.index : -1) << "track " << t.track;
      EXPECT_EQ(t.qIndexLba, t.track == c.track ? c.lba : -1) << "track " << t.track;
    }
    EXPECT_EQ(result.Matches(), c.track == 0);
  }
}

TEST_F(RoundTripTest, CueBinWithAModeOneTrackAndAudioTracks) {
  ExpectRoundTrip(WriteCueBin("mixed", {{DATA_MODE_1, 400}, {DATA_MODE_UNKNOWN, 300}, {DATA_MODE_UNKNOWN, 300}}), 3,
                  2352);
}

TEST_F(RoundTripTest, MdsOfUserData) {
  burntest::WriteMdsImage(dir_.path(), "user", {{DATA_MODE_1, 350}}, 2048);
  ExpectRoundTrip("T:\\user.mds", 1, 2048);
}

TEST_F(RoundTripTest, MdsOfRawSectors) {
  burntest::WriteMdsImage(dir_.path(), "raw", {{DATA_MODE_1, 320}, {DATA_MODE_UNKNOWN, 310}}, 2352);
  ExpectRoundTrip("T:\\raw.mds", 2, 2352);
}

TEST_F(RoundTripTest, ModeTwoUserDataGoesAs2336ByteFrames) {
  burntest::WriteMdsImage(dir_.path(), "xa", {{DATA_MODE_2, 330}}, 2048);
  ExpectRoundTrip("T:\\xa.mds", 1, 2336);
  // The frames are form 1 sectors built for their own addresses.
  const std::vector<u8> frame = drive_->WrittenFrame(100);
  ASSERT_EQ(frame.size(), 2336u);
  std::array<u8, 2352> want{};
  const std::vector<u8> user = burntest::TestSector(DATA_MODE_2, 2048, 100);
  const std::array<u8, 8> zeroSubheader{};
  kvxsim::EncodeSector(kvxsim::SectorKind::Mode2Form1, 100, user, want, zeroSubheader);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), want.begin() + 16));
}

TEST_F(RoundTripTest, SubchannelSectorsGoWithTheirPw) {
  burntest::WriteMdsImage(dir_.path(), "pw", {{DATA_MODE_1, 300}, {DATA_MODE_UNKNOWN, 300}}, 2448);
  ExpectRoundTrip("T:\\pw.mds", 2, 2448);
  const std::vector<u8> sheet = drive_->State().cueSheet;
  ASSERT_EQ(sheet.size(), 32u + 16u);
  EXPECT_EQ(sheet[8 + 3], 0x14);   // the first pregap, made by the drive
  EXPECT_EQ(sheet[16 + 3], 0x51);  // mode 1 raw with raw P-W
  EXPECT_EQ(sheet[24 + 3], 0x40);  // audio with raw P-W: the pregap the image holds
  EXPECT_EQ(sheet[32 + 3], 0x40);
  EXPECT_EQ(drive_->State().writePage.dataBlockType, 3);
}

TEST_F(RoundTripTest, SingleSessionKvx) {
  Attach(kvxsim::Personality::Burner(),
         kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 400, kvxsim::Content::MakePattern(9)));
  ReadRequest read;
  read.imagePath = "T:\\disc.kvx";
  ASSERT_EQ(GetCDImage(read), 1);
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  theErrorLog.Open(0, "");
  ExpectRoundTrip("T:\\disc.kvx", 1, 2048);
}

TEST_F(RoundTripTest, RefusedCueSheetFallsBackToCookedFrames) {
  drive_->AddFault(kvxsim::Fault::RefuseCueSheet(1));
  burntest::WriteMdsImage(dir_.path(), "fb", {{DATA_MODE_1, 300}}, 2448);
  ExpectRoundTrip("T:\\fb.mds", 1, 2048);
  const kvxsim::DriveState st = drive_->State();
  EXPECT_EQ(st.cueSheetsRefused, 1u);
  EXPECT_EQ(st.cueSheetsAccepted, 1u);
  ASSERT_EQ(st.cueSheet.size(), 32u);
  EXPECT_EQ(st.cueSheet[8 + 3], 0x14);   // the first pregap, made by the drive
  EXPECT_EQ(st.cueSheet[16 + 3], 0x10);  // no sub-channel on the fallback
  EXPECT_EQ(bSubchannel, 0u);
}

TEST_F(CdBurnTest, BothCueSheetsRefused) {
  drive_->AddFault(kvxsim::Fault::RefuseCueSheet(2));
  EXPECT_EQ(Burn(WriteIso("disc.iso", 100)), -1);
  const std::string log = LogText();
  const std::string line = "WARINING: cue cannot be received!!! \r\n";
  EXPECT_TRUE(testsupport::EndsWith(log, line)) << log;
  EXPECT_NE(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(drive_->CountOf(kWrite10), 0u);
}

TEST_F(CdBurnTest, WriteErrorMidBurnIsAFailureOnAFinishedDisc) {
  auto burner = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                                kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  burner->AddFault(kvxsim::Fault::WriteError(200, 200));
  kvxsim::AttachAspi(3, 0, burner);
  EXPECT_EQ(DebugBurnImage(WriteIso("disc.iso", 300).c_str()), 0);
  const kvxsim::DriveState st = burner->State();
  EXPECT_EQ(st.syncCaches, 1u);
  EXPECT_FALSE(st.locked);
  // Nothing is sent after the failed write.
  i64 last = -1000;
  for (const kvxsim::LoggedCommand& c : burner->Log()) {
    if (c.opcode() == kWrite10) last = static_cast<i32>(bytes::LoadBe32(&c.cdb[2]));
  }
  EXPECT_EQ(last, 192);  // the block holding LBA 200
  const std::string log = LogText();
  EXPECT_NE(
      log.find("Write of 32 frames at LBA 192 failed (03/0C/00), 8 taken, no more data sent \r\n"),
      std::string::npos)
      << log;
  // The first answer, which names the medium error, is logged before the retry's.
  const size_t first = log.find(
      "ExecScsiCmd error:0x2A,0x00,0x00,0x00,0x00,0xC0,0x00,0x00,0x20,0x00,(ErrorCode=3)MEDIUM "
      "ERROR(Sense key=3,ASC=12,ASCQ=0)\r\n");
  const size_t retry =
      log.find("ExecScsiCmd error:0x2A,0x00,0x00,0x00,0x00,0xC0,0x00,0x00,0x20,0x00,(ErrorCode=5)");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, retry) << log;
}

TEST_F(CdBurnTest, DataFileShorterThanItsDescriptorIsRefusedBeforeTheDrive) {
  burntest::WriteMdsImage(dir_.path(), "cut", {{DATA_MODE_1, 300}}, 2048);
  // The data file lost its last 100 sectors after the descriptor was written.
  std::filesystem::resize_file(dir_.path() / "cut.mdf", 200 * 2048);
  drive_->ClearLog();
  EXPECT_EQ(Burn("T:\\cut.mds"), -1);
  // Found while the image is described: not a command reached the drive, the blank is untouched.
  EXPECT_TRUE(drive_->Log().empty());
  EXPECT_TRUE(drive_->WrittenFrame(0).empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("GetImageInfo: T:\\cut.mdf ends at 409600, the tracks need 614400 bytes \r\n"),
            std::string::npos)
      << log;
}

TEST_F(CdBurnTest, ProgressAndResultAreNotified) {
  ASSERT_EQ(Burn(WriteIso("disc.iso", 100)), 1) << LogText();
  const std::vector<Note> notes = TakeNotes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), (Note{NOTIFY_BURN_START, 100}));
  EXPECT_EQ(notes.back(), (Note{NOTIFY_BURN_RESULT, 1}));
  EXPECT_EQ(testsupport::ValuesOf(notes, NOTIFY_BURN_PROGRESS), (std::vector<u32>{32, 64, 96, 100}));
}

TEST_F(RoundTripTest, ImageLargerThanTheRing) {
  // 1000 frames more than the 16416 the ring holds: the ring wraps, the writer starts on a full
  // ring, and the frames after the wrap land where they belong.
  const u32 sectors = 17416;
  ExpectRoundTrip(WriteIso("big.iso", sectors), 1, 2048);
  for (u32 lba : {0u, 16415u, 16416u, 16417u, sectors - 1}) EXPECT_EQ(drive_->UserData(lba), UserSector(lba)) << lba;
  // After the first block the ring is still all but full.
  const std::vector<u32> fill = testsupport::ValuesOf(notes_, NOTIFY_CACHE_LEVEL);
  ASSERT_FALSE(fill.empty());
  EXPECT_GE(fill.front(), 99u);
  EXPECT_EQ(fill.back(), 0u);
}

}  // namespace
