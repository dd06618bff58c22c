// What a burn checks and counts: the medium before anything is recorded, the finishing commands
// after the last frame, what the drive took when a write fails, each track in its own frame size,
// the fallback cue sheet against the frames sent, BUFE and the write speed by the drive, and a
// verify that tells unreadable sectors from differing ones.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn/Burn.h"
#include "burn/BurnPlan.h"
#include "burn/BurnTestSupport.h"
#include "burn/Verify.h"
#include "image/GetImageInfo.h"
#include "image/NrgImage.h"
#include "kvxdisc/kvxdisc.h"
#include "scsi/Opcodes.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"

namespace {

using kvxsim::MediumType;
using testsupport::Note;
using testsupport::TakeNotes;

class BurnChecksTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::CdR));
    window_ = platform::CreateMessageWindow();
    previousPoll_ = SetClosePollInterval(1);
    TakeNotes();
  }
  void TearDown() override {
    SetClosePollInterval(previousPoll_);
    SetBurnWriteSpeed(0);
    pBurnThread = {};
    pCacheThread.reset();
    platform::DestroyMessageWindow(window_);
    bSubchannel = 0;
    DriveFixture::TearDown();
  }

  // sectors of user data, sector i from TestSector(mode 1, 2048, i), except zeros in [zeroFrom,
  // zeroTo).
  std::string WriteIso(const std::string& name, u32 sectors, u32 zeroFrom = 0, u32 zeroTo = 0) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = 0; i < sectors; ++i) {
      std::vector<u8> s = burntest::TestSector(DATA_MODE_1, 2048, i);
      if (i >= zeroFrom && i < zeroTo) std::fill(s.begin(), s.end(), u8{0});
      out.write(reinterpret_cast<const char*>(s.data()), 2048);
    }
    return "T:\\" + name;
  }

  // BurnImage, then both threads to their end: the writer's verdict, or -1 when no burn started.
  int Burn(const std::string& path) {
    if (BurnImage(path.c_str(), window_) != 1) return -1;
    pBurnThread.thread->Join(-1);
    pCacheThread->Join(-1);
    return static_cast<int>(pBurnThread.written->load());
  }

  platform::WindowHandle window_ = nullptr;
  u32 previousPoll_ = 0;
};

// Each finishing command refused, or still at work when the poll's bound is reached, fails the
// burn and names the command; "becoming ready" answers within the bound are waited out.
TEST_F(BurnChecksTest, FinishingIsChecked) {
  const kvxsim::Sense refused{5, 0x20, 0};
  const kvxsim::Sense becomingReady{2, 4, 1};
  struct Case {
    const char* name;
    MediumType medium;
    kvxsim::Fault fault;
    const char* failure;  // "" when the burn succeeds
  };
  const std::vector<Case> cases = {
      {"CD-R, SYNCHRONIZE CACHE refused", MediumType::CdR,
       kvxsim::Fault::Refuse(op::kSyncCache, refused),
       "the drive refused SYNCHRONIZE CACHE (05/20/00)"},
      {"CD-R, becoming ready five times", MediumType::CdR,
       kvxsim::Fault::Script(op::kSyncCache, std::vector<kvxsim::Sense>(5, becomingReady)), ""},
      {"CD-R, long write in progress for ever", MediumType::CdR,
       kvxsim::Fault::Refuse(op::kSyncCache, {2, 4, 8}),
       "the drive had not finished SYNCHRONIZE CACHE after 30 minutes"},
      {"CD-RW, operation in progress for ever", MediumType::CdRw,
       kvxsim::Fault::Refuse(op::kSyncCache, {2, 4, 7}),
       "the drive had not finished SYNCHRONIZE CACHE after 30 minutes"},
      {"DVD+R, close refused", MediumType::DvdPlusR,
       kvxsim::Fault::Refuse(op::kCloseTrackSession, refused),
       "the drive refused CLOSE TRACK 1 (05/20/00)"},
      {"DVD+R DL, close refused", MediumType::DvdPlusRDl,
       kvxsim::Fault::Refuse(op::kCloseTrackSession, refused),
       "the drive refused CLOSE TRACK 1 (05/20/00)"},
      {"DVD-R, close refused", MediumType::DvdR,
       kvxsim::Fault::Refuse(op::kCloseTrackSession, refused),
       "the drive refused CLOSE TRACK 1 (05/20/00)"},
      {"DVD-RW, close refused", MediumType::DvdRwSequential,
       kvxsim::Fault::Refuse(op::kCloseTrackSession, refused),
       "the drive refused CLOSE TRACK 1 (05/20/00)"},
      {"DVD+RW, close refused", MediumType::DvdPlusRw,
       kvxsim::Fault::Refuse(op::kCloseTrackSession, refused),
       "the drive refused CLOSE (stop the background format) (05/20/00)"},
      {"DVD+R, SYNCHRONIZE CACHE refused", MediumType::DvdPlusR,
       kvxsim::Fault::Refuse(op::kSyncCache, refused),
       "the drive refused SYNCHRONIZE CACHE (05/20/00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(c.medium));
    drive_->AddFault(c.fault);
    theErrorLog.Open(0, "");
    TakeNotes();
    const bool fails = *c.failure != '\0';
    EXPECT_EQ(Burn(WriteIso("disc.iso", 100)), fails ? 0 : 1) << LogText();
    EXPECT_EQ(pBurnThread.counts->finishFailure, c.failure);
    EXPECT_EQ(TakeNotes().back(), (Note{NOTIFY_BURN_RESULT, fails ? 0u : 1u}));
    // Every frame went out before the finish.
    EXPECT_EQ(pBurnThread.counts->framesAccepted.load(), 100u);
    EXPECT_FALSE(drive_->State().locked);
  }

  // Through the export: 0.
  auto burner = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                                kvxsim::Medium::Blank(MediumType::CdR));
  burner->AddFault(kvxsim::Fault::Refuse(op::kSyncCache));
  kvxsim::AttachAspi(3, 0, burner);
  EXPECT_EQ(DebugBurnImage(WriteIso("export.iso", 100).c_str()), 0);
}

std::vector<u8> FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A medium that cannot take the image gets nothing but questions, and is saved unchanged.
TEST_F(BurnChecksTest, MediaThatCannotTakeTheImageAreLeftAsTheyWere) {
  const kvxsim::Session written{{kvxsim::Track::Data(300, kvxsim::Content::MakePattern(4))}};
  struct Case {
    const char* name;
    kvxsim::Medium medium;
    u32 sectors;  // of the ISO
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"complete CD-R",
       kvxsim::Medium::Make(MediumType::CdR, kvxsim::DiscState::Complete, {written}), 100,
       "the disc is not blank"},
      {"appendable CD-R", kvxsim::Medium::Appendable(MediumType::CdR, {written}), 100,
       "the disc is not blank"},
      {"complete CD-RW",
       kvxsim::Medium::Make(MediumType::CdRw, kvxsim::DiscState::Complete, {written}), 100,
       "the disc must be blanked first"},
      {"appendable DVD+R", kvxsim::Medium::Appendable(MediumType::DvdPlusR, {written}), 100,
       "the disc is not blank"},
      {"small CD-R", kvxsim::Medium::Blank(MediumType::CdR, 250), 300,
       "the image needs 300 sectors, the disc has 250"},
      {"small DVD+R", kvxsim::Medium::Blank(MediumType::DvdPlusR, 500), 1000,
       "the image needs 1000 sectors, the disc has 500"},
      {"small DVD+RW", kvxsim::Medium::Blank(MediumType::DvdPlusRw, 512), 1000,
       "the image needs 1000 sectors, the disc has 512"},
  };
  const std::string path = WriteIso("disc.iso", 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string iso = WriteIso("part.iso", c.sectors);
    Attach(kvxsim::Personality::Burner(), c.medium);
    drive_->SaveMedium((dir_.path() / "before.json").string());
    drive_->ClearLog();
    theErrorLog.Open(0, "");
    EXPECT_EQ(Burn(iso), -1);
    EXPECT_NE(LogText().find("Medium check: " + c.reason + " \r\n"), std::string::npos)
        << LogText();
    for (const kvxsim::LoggedCommand& cmd : drive_->Log()) {
      const int o = cmd.opcode();
      EXPECT_TRUE(o != op::kWrite10 && o != op::kSendCueSheet && o != op::kModeSelect10 &&
                  o != op::kCloseTrackSession && o != op::kReserveTrack &&
                  o != op::kSendOpcInformation && o != op::kSetStreaming && o != op::kSyncCache)
          << "opcode " << o;
    }
    drive_->SaveMedium((dir_.path() / "after.json").string());
    EXPECT_EQ(FileBytes(dir_.path() / "before.json").size() != 0, true);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("before", 0) != 0) continue;
      const std::filesystem::path other = dir_.path() / ("after" + name.substr(6));
      std::vector<u8> a = FileBytes(entry.path());
      std::vector<u8> b = FileBytes(other);
      // The description names its own data file.
      if (name == "before.json") {
        std::string text(a.begin(), a.end());
        for (size_t at = text.find("before"); at != std::string::npos;
             at = text.find("before", at)) {
          text.replace(at, 6, "after");
        }
        a.assign(text.begin(), text.end());
      }
      EXPECT_EQ(a, b) << name;
    }
  }

  // An overwritable medium is taken as it is: a second burn goes over the first.
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::DvdPlusRw));
  ASSERT_EQ(Burn(WriteIso("first.iso", 200, 0, 200)), 1);
  ASSERT_EQ(Burn(path), 1) << LogText();
  for (u32 lba : {0u, 199u, 999u})
    EXPECT_EQ(drive_->UserData(lba), burntest::TestSector(DATA_MODE_1, 2048, lba));
}

// The count is what the drive took: a write error at a sector leaves exactly the sectors before
// it, and a disc that took no frame is not closed.
TEST_F(BurnChecksTest, WriteErrorsCountWhatTheDriveTook) {
  struct Case {
    MediumType medium;
    i64 failAt;
    u32 closes;
  };
  const std::vector<Case> cases = {
      {MediumType::CdR, 0, 0},      {MediumType::CdR, 150, 0},      {MediumType::CdR, 299, 0},
      {MediumType::DvdPlusR, 0, 0}, {MediumType::DvdPlusR, 150, 2}, {MediumType::DvdPlusR, 299, 2},
  };
  const std::string path = WriteIso("disc.iso", 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.medium) << " at " << c.failAt);
    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(c.medium));
    drive_->AddFault(kvxsim::Fault::WriteError(c.failAt, c.failAt));
    TakeNotes();
    EXPECT_EQ(Burn(path), 0);
    EXPECT_EQ(pBurnThread.counts->framesAccepted.load(), static_cast<u32>(c.failAt));
    EXPECT_EQ(drive_->State().blocksWritten - pBurnThread.counts->gapFramesSent.load(),
              static_cast<u64>(c.failAt));
    EXPECT_EQ(drive_->State().closes.size(), c.closes);
    // The host's last word on progress is the same count.
    EXPECT_EQ(testsupport::ValuesOf(TakeNotes(), NOTIFY_BURN_PROGRESS).back(),
              static_cast<u32>(c.failAt));
  }
}

// An NRG or KVX whose data track has 2048-byte sectors and whose audio tracks have 2352: each
// track goes in its own frames, and each reads back as it is in the image.
TEST_F(BurnChecksTest, MixedSectorSizesBurnEachTrackInItsOwnFrames) {
  struct RowOfImage {
    u8 dataMode;
    u32 length;
    u32 size;
  };
  const std::vector<RowOfImage> rows = {
      {DATA_MODE_1, 300, 2048}, {DATA_MODE_UNKNOWN, 200, 2352}, {DATA_MODE_UNKNOWN, 100, 2352}};
  DiscInfo disc{};
  disc.doorStatus = DOOR_HAS_MEDIUM;
  disc.discClass = DISC_CLASS_CD;
  disc.sessionCount = 1;
  std::string data;
  u32 lba = 0;
  std::vector<u32> discLba;  // where each track lands: 150 gap frames in front of each later one
  u32 onDisc = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    TrackEntry& t = disc.tracks[i];
    t.session = 1;
    t.trackNo = static_cast<u8>(i + 1);
    t.startLba = lba;
    t.length = rows[i].length;
    t.dataMode = rows[i].dataMode;
    t.fpos1 = t.fpos2 = data.size();
    if (i != 0) onDisc += 150;
    discLba.push_back(onDisc);
    for (u32 j = 0; j < rows[i].length; ++j) {
      const std::vector<u8> s = burntest::TestSector(rows[i].dataMode, rows[i].size, onDisc + j);
      data.append(s.begin(), s.end());
    }
    t.fpos3 = data.size();
    lba += rows[i].length;
    onDisc += rows[i].length;
  }
  disc.trackCount = static_cast<u32>(rows.size());
  disc.sectorCount = lba;
  disc.imageDataEnd = data.size();
  std::vector<u8> table;
  u32 tableLength = 0;
  ASSERT_EQ(BuildNrgChunks(&table, &tableLength, disc, READ_MODE_USER_DATA), 1);
  // Give every DAO entry its own sector size and mode code.
  const std::string chunks(table.begin(), table.end());
  const size_t dao = chunks.find("DAOX");
  ASSERT_NE(dao, std::string::npos);
  for (size_t i = 0; i < rows.size(); ++i) {
    u8* e = table.data() + dao + nrg::kChunkHeaderBytes + nrg::kDaoHeaderBytes +
            i * nrg::kDaoEntryBytes;
    bytes::StoreBe32(e + nrg::kDaoEntrySectorSize, rows[i].size);
    e[nrg::kDaoEntryMode] =
        rows[i].dataMode == DATA_MODE_UNKNOWN ? nrg::kModeAudio : nrg::kModeMode1;
  }
  for (const char* name : {"mixed.nrg", "mixed.kvx"}) {
    SCOPED_TRACE(name);
    {
      std::ofstream out(dir_.path() / name, std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.write(reinterpret_cast<const char*>(table.data()), tableLength);
    }
    const std::string path = std::string("T:\\") + name;
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(image.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
    ASSERT_EQ(image->tracks[0].sectorSize, 2048u);
    ASSERT_EQ(image->tracks[1].sectorSize, 2352u);

    Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::CdR));
    ASSERT_EQ(Burn(path), 1) << LogText();
    for (size_t i = 0; i < rows.size(); ++i) {
      for (u32 j : {0u, rows[i].length / 2, rows[i].length - 1}) {
        const std::vector<u8> want =
            burntest::TestSector(rows[i].dataMode, rows[i].size, discLba[i] + j);
        ASSERT_EQ(drive_->WrittenFrame(discLba[i] + j), want)
            << "track " << i + 1 << " sector " << j;
      }
    }
    const VerifyResult v = VerifyBurn(*image);
    ASSERT_EQ(v.tracks.size(), rows.size());
    for (const TrackCheck& t : v.tracks) EXPECT_EQ(t.sectors, rows[t.track - 1].length) << t.track;
    EXPECT_TRUE(v.Matches());
  }
}

// A refused first cue sheet: the fallback's data forms are the frames the writer sends, for an
// ISO and for raw sectors beside audio.
TEST_F(BurnChecksTest, FallbackSheetMatchesTheFramesSent) {
  // An ISO: 2048-byte frames either way.
  drive_->AddFault(kvxsim::Fault::RefuseCueSheet(1));
  ASSERT_EQ(Burn(WriteIso("disc.iso", 200)), 1) << LogText();
  EXPECT_EQ(drive_->State().cueSheet[16 + 3], 0x10);
  EXPECT_EQ(drive_->WrittenFrame(10).size(), 2048u);

  // Raw mode 1 sectors then audio: the data track goes cooked (2048), the audio raw (2352).
  burntest::WriteMdsImage(dir_.path(), "raw", {{DATA_MODE_1, 300}, {DATA_MODE_UNKNOWN, 200}}, 2352);
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::CdR));
  drive_->AddFault(kvxsim::Fault::RefuseCueSheet(1));
  ASSERT_EQ(Burn("T:\\raw.mds"), 1) << LogText();
  const std::vector<u8> sheet = drive_->State().cueSheet;
  ASSERT_EQ(sheet.size(), 48u);
  EXPECT_EQ(sheet[8 + 3], 0x14);  // the first pregap, made by the drive
  EXPECT_EQ(sheet[16 + 3], 0x10);
  EXPECT_EQ(sheet[24 + 3], 0x00);
  const std::vector<u8> data = burntest::TestSector(DATA_MODE_1, 2352, 100);
  EXPECT_EQ(drive_->WrittenFrame(100),
            std::vector<u8>(data.begin() + 16, data.begin() + 16 + 2048));
  EXPECT_EQ(drive_->WrittenFrame(450 + 7), burntest::TestSector(DATA_MODE_UNKNOWN, 2352, 457));
  auto image = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(image.get(), "T:\\raw.mds", IMAGE_KIND_BY_EXTENSION), 1);
  EXPECT_TRUE(VerifyBurn(*image).Matches());
}

// BUFE only where the drive reports BUF, on a CD and on every DVD profile; SET CD SPEED with the
// drive's best write speed unless one is asked for.
TEST_F(BurnChecksTest, WriteParametersFromTheDrive) {
  for (MediumType medium :
       {MediumType::CdR, MediumType::DvdPlusR, MediumType::DvdPlusRDl, MediumType::DvdR}) {
    for (bool buf : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(medium) << (buf ? " BUF" : " no BUF"));
      kvxsim::Personality burner = kvxsim::Personality::Burner();
      burner.bufe = buf;
      Attach(burner, kvxsim::Medium::Blank(medium));
      ASSERT_EQ(Burn(WriteIso("disc.iso", 100)), 1) << LogText();
      EXPECT_EQ(drive_->State().writePage.bufe, buf);
    }
  }
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::CdR));
  ASSERT_EQ(Burn(WriteIso("disc.iso", 100)), 1);
  EXPECT_EQ(drive_->State().writeSpeed, kvxsim::Personality::Burner().writeSpeeds.front());
  SetBurnWriteSpeed(1411);
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::Blank(MediumType::CdR));
  ASSERT_EQ(Burn(WriteIso("disc.iso", 100)), 1);
  EXPECT_EQ(drive_->State().writeSpeed, 1411);
}

// A sector the drive cannot read is unreadable, not a match, even where the image holds zeros.
TEST_F(BurnChecksTest, VerifyTellsUnreadableSectors) {
  const std::string path = WriteIso("disc.iso", 200, 100, 110);
  ASSERT_EQ(Burn(path), 1);
  drive_->AddFault(kvxsim::Fault::Unreadable(100, 104));
  auto image = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(image.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
  const VerifyResult v = VerifyBurn(*image);
  ASSERT_EQ(v.tracks.size(), 1u);
  EXPECT_EQ(v.tracks[0].unreadable, 5u);
  EXPECT_EQ(v.tracks[0].firstUnreadableLba, 100);
  EXPECT_EQ(v.tracks[0].firstDifferingLba, -1);
  EXPECT_EQ(v.tracks[0].sectors, 200u);
  EXPECT_FALSE(v.Matches());
}

}  // namespace
