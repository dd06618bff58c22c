// The burn's entries as a host drives them: the watch polled on the host's thread while the burn
// runs on another, the report that carries what the writer counted, the verify of the burned
// disc, and why a burn did not start; and what InspectImage says of an image that cannot be
// described.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burn/BurnWriter.h"
#include "burn/BurnTestSupport.h"
#include "interface/BurnEntry.h"
#include "interface/Entry.h"
#include "interface/HostEntry.h"
#include "interface/ImageEntry.h"
#include "runtime/ErrorLog.h"
#include "support/TempDir.h"

namespace {

using kvxsim::MediumType;

class BurnEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    testsupport::MapDrive('T', dir_.str());
    previousPoll_ = SetClosePollInterval(1);
  }
  void TearDown() override {
    SetClosePollInterval(previousPoll_);
    theErrorLog.Open(1, "");
    pBurnThread = {};
    pCacheThread.reset();
    kvxsim::DetachAll();
  }

  void Attach(kvxsim::Medium medium) {
    drive_ = std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(), std::move(medium));
    kvxsim::AttachAspi(1, 0, drive_);
  }

  static DriveRequest Request() {
    DriveRequest request;
    request.hostAdapter = 1;
    request.targetId = 0;
    request.aspiLibrary = "wnaspi32.dll";
    request.logSwitch = 0;
    return request;
  }

  // An ISO of mode 1 test sectors; its host path.
  std::string WriteIso(const std::string& name, u32 sectors) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = 0; i < sectors; ++i) {
      const std::vector<u8> s = burntest::TestSector(DATA_MODE_1, 2048, i);
      out.write(reinterpret_cast<const char*>(s.data()), 2048);
    }
    return (dir_.path() / name).string();
  }

  std::unique_ptr<BurnSource> Describe(const std::string& hostPath) {
    std::string why;
    std::unique_ptr<BurnSource> source = BurnSource::Describe(hostPath, &why);
    EXPECT_NE(source, nullptr) << why;
    return source;
  }

  // The burn on a worker, the watch polled here until it ends, as a host's loop would.
  struct Watched {
    BurnReport report;
    BurnProgress last;
    std::vector<BurnProgress> seen;
  };
  Watched BurnAndWatch(const BurnSource& source) {
    Watched w;
    BurnWatch watch(source);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      w.report = BurnImageOnto(Request(), source, watch, 0);
      done = true;
    });
    while (!done) {
      w.seen.push_back(watch.Poll());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    w.last = watch.Poll();
    return w;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<kvxsim::Drive> drive_;
  u32 previousPoll_ = 0;
};

// The counts come back in the report and agree with what the drive itself took; the progress
// reaches this thread through the watch alone, and the disc reads back as the image.
TEST_F(BurnEntryTest, TheReportCarriesTheWritersCountsAndTheWatchItsProgress) {
  Attach(kvxsim::Medium::Blank(MediumType::CdR));
  const std::unique_ptr<BurnSource> source = Describe(WriteIso("disc.iso", 300));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Facts().imageSectors, 300u);
  EXPECT_EQ(ImageNotBurnable(*source), "");

  const Watched w = BurnAndWatch(*source);
  EXPECT_TRUE(w.report.burned);
  ASSERT_TRUE(w.report.counted);
  EXPECT_EQ(w.report.framesAccepted, 300u);
  const kvxsim::DriveState state = drive_->State();
  EXPECT_EQ(u64{w.report.framesAccepted} + w.report.gapFrames, state.blocksWritten);
  EXPECT_EQ(w.report.underruns, state.underruns);
  EXPECT_EQ(w.report.finishFailure, "");
  EXPECT_TRUE(w.last.started);
  EXPECT_EQ(w.last.written, w.last.total);
  EXPECT_GE(w.last.total, 300u);
  for (size_t i = 1; i < w.seen.size(); ++i) EXPECT_GE(w.seen[i].written, w.seen[i - 1].written);

  const VerifyReport verify = VerifyBurnedDisc(Request(), *source);
  EXPECT_TRUE(verify.tocRead);
  EXPECT_TRUE(verify.matches);
  ASSERT_EQ(verify.tracks.size(), 1u);
  EXPECT_EQ(verify.tracks[0].sectors, 300u);
  EXPECT_EQ(verify.tracks[0].firstDifferingLba, -1);
}

// An index the image states and the disc's Q puts elsewhere reaches the host with its track, its
// number and the sector whose Q tells, and the disc does not match.
TEST_F(BurnEntryTest, AnIndexMovedOnTheDiscIsNamedInTheVerifyReport) {
  Attach(kvxsim::Medium::Blank(MediumType::CdR));
  {
    std::ofstream bin(dir_.path() / "idx.bin", std::ios::binary);
    for (u32 lba = 0; lba < 700; ++lba) {
      const std::vector<u8> s = burntest::TestSector(DATA_MODE_UNKNOWN, 2352, lba);
      bin.write(reinterpret_cast<const char*>(s.data()), 2352);
    }
  }
  const auto sheet = [&](const char* name, const char* index2) {
    std::ofstream(dir_.path() / name, std::ios::binary)
        << "FILE \"idx.bin\" BINARY\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
           "  TRACK 02 AUDIO\r\n    INDEX 01 00:05:00\r\n    INDEX 02 "
        << index2 << "\r\n";
    return (dir_.path() / name).string();
  };
  const std::unique_ptr<BurnSource> burned = Describe(sheet("idx.cue", "00:06:25"));  // LBA 475
  ASSERT_NE(burned, nullptr);
  ASSERT_TRUE(BurnAndWatch(*burned).report.burned);
  EXPECT_TRUE(VerifyBurnedDisc(Request(), *burned).matches);

  const std::unique_ptr<BurnSource> moved = Describe(sheet("moved.cue", "00:06:30"));  // LBA 480
  ASSERT_NE(moved, nullptr);
  const VerifyReport verify = VerifyBurnedDisc(Request(), *moved);
  EXPECT_FALSE(verify.matches);
  ASSERT_EQ(verify.tracks.size(), 2u);
  EXPECT_EQ(verify.tracks[0].qIndex, -1);
  EXPECT_EQ(verify.tracks[1].qIndex, 2);
  EXPECT_EQ(verify.tracks[1].qIndexLba, 479);
  EXPECT_EQ(verify.tracks[1].firstDifferingLba, -1);
}

// A medium the burn refuses: nothing is counted, and the reason comes from the drive when it
// answers, else from what the library logged.
TEST_F(BurnEntryTest, ABurnThatDidNotStartSaysWhyFromTheDriveOrTheLog) {
  const kvxsim::Session written{{kvxsim::Track::Data(300, kvxsim::Content::MakePattern(4))}};
  Attach(kvxsim::Medium::Make(MediumType::CdR, kvxsim::DiscState::Complete, {written}));
  const std::unique_ptr<BurnSource> source = Describe(WriteIso("disc.iso", 100));
  ASSERT_NE(source, nullptr);
  const Watched w = BurnAndWatch(*source);
  EXPECT_FALSE(w.report.burned);
  EXPECT_FALSE(w.report.counted);
  EXPECT_FALSE(w.last.started);
  EXPECT_EQ(drive_->State().blocksWritten, 0u);
  EXPECT_EQ(BurnNotStartedBecause(*source, Request(), true, ""), "the disc is not blank");

  struct Case {
    const char* logged;
    const char* says;
  } cases[] = {
      {"SAO: cue cannot be received\r\n",
       "the drive refused the cue sheet (the track layout the image asks for)"},
      {"SetDVDWritePage: no write page\r\n",
       "the drive refused the write parameters (its write page)"},
      {"Cannot burn a CD image to DVD\r\n", "a CD image cannot be burned onto a DVD"},
      {"something else\r\n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BurnNotStartedBecause(*source, Request(), false, c.logged), c.says);
}

// An image that cannot be described says why in the user's words: a data file that is not
// there, a sheet refused at its line.
TEST_F(BurnEntryTest, AnImageThatCannotBeDescribedSaysWhy) {
  std::ofstream(dir_.path() / "gone.cue") << "FILE \"gone.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
                                             "    INDEX 01 00:00:00\r\n";
  std::ofstream(dir_.path() / "x.bin") << std::string(2352 * 10, '\0');
  std::ofstream(dir_.path() / "noindex.cue")
      << "FILE \"x.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n";
  const std::string gone = LibraryPathOf((dir_.path() / "gone.cue").string());
  const ImageReport missing = InspectImage(gone, ImageFormatOfName(gone)->kind, "gone.cue");
  EXPECT_EQ(missing.outcome, ImageReport::Outcome::Undescribed);
  EXPECT_EQ(missing.faults.dataFile,
            (dir_.path() / "gone.bin").string() + ": No such file or directory");
  const std::string noIndex = LibraryPathOf((dir_.path() / "noindex.cue").string());
  const ImageReport refused =
      InspectImage(noIndex, ImageFormatOfName(noIndex)->kind, "noindex.cue");
  EXPECT_EQ(refused.outcome, ImageReport::Outcome::Undescribed);
  EXPECT_EQ(refused.faults.dataFile, "");
  EXPECT_EQ(refused.faults.sheet, "noindex.cue: track 1 has no INDEX 01");

  std::string why;
  EXPECT_EQ(BurnSource::Describe((dir_.path() / "noindex.cue").string(), &why), nullptr);
  EXPECT_EQ(why, "cannot describe \"" + (dir_.path() / "noindex.cue").string() +
                     "\" as an image (ISO, CUE/BIN, MDS/MDF, NRG or KVX): " +
                     (dir_.path() / "noindex.cue").string() + ": track 1 has no INDEX 01");
}

}  // namespace
