#include "image/IsoImage.h"

#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/ReaderSupport.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EndsWith;
using testsupport::Note;
using testsupport::TakeNotes;
using testsupport::ValuesOf;

class IsoReadTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    TakeNotes();
  }

  // A burner, whose track table comes from READ TRACK INFORMATION with each track's own length.
  void UseDisc(kvxsim::Medium medium, kvxsim::Personality personality = kvxsim::Personality::Burner()) {
    Attach(std::move(personality), std::move(medium));
  }

  i32 Read(const std::string& path = "T:\\disc.iso", i32 continueOnError = 1) {
    return GetCDimageISO({.imagePath = path,
                          .abortFlag = &abort_,
                          .totalSectors = &total_,
                          .doneSectors = &done_,
                          .continueOnError = continueOnError,
                          .report = &report_});
  }

  std::string Image(const std::string& name = "disc.iso") {
    return testsupport::ReadAll(dir_.path() / name);
  }

  // The image must hold the disc's own data for every LBA of [first, first + count), at
  // consecutive offsets from `offset`, except zeros exactly where `zeros` says.
  void ExpectSectors(const std::string& image, u64 offset, u32 first, u32 count,
                     const std::set<u32>& zeros = {}) {
    const std::string zero(2048, '\0');
    for (u32 i = 0; i < count; ++i) {
      const u32 lba = first + i;
      const u64 at = offset + static_cast<u64>(i) * 2048;
      ASSERT_LE(at + 2048, image.size()) << "image ends before LBA " << lba;
      const std::string got = image.substr(at, 2048);
      if (zeros.count(lba)) {
        ASSERT_EQ(got, zero) << "LBA " << lba << " should be zeros";
      } else {
        const std::vector<u8> want = drive_->UserData(lba);
        ASSERT_EQ(got, std::string(want.begin(), want.end())) << "LBA " << lba;
      }
    }
  }

  u32 abort_ = 0;
  ReadReport report_;
  u32 total_ = 0;
  u32 done_ = 0;
};

std::set<u32> Range(u32 first, u32 last) {
  std::set<u32> s;
  for (u32 l = first; l <= last; ++l) s.insert(l);
  return s;
}

TEST_F(IsoReadTest, CleanDiscIsReadInChunksOf32) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, kvxsim::Content::MakePattern(3)));
  ASSERT_EQ(Read(), 1);
  const std::vector<Note> notes = TakeNotes();
  const std::vector<Note> expected = {{9070, 100}, {9100, 0}, {9080, 32}, {9080, 64}, {9080, 96},
                                      {9080, 100}, {9080, 100}, {9110, 1}};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(total_, 100u);
  EXPECT_EQ(done_, 100u);
  const std::string image = Image();
  EXPECT_EQ(image.size(), 100u * 2048);
  ExpectSectors(image, 0, 0, 100);
  EXPECT_NE(LogText().find("GetCDimageISO: Read image successful \r\n"), std::string::npos);
}

// A reader-only drive's table gives a disc this short a track length below zero; the read still
// stops at the disc's last sector.
TEST_F(IsoReadTest, ShortDiscInAReaderOnlyDriveEndsAtTheLastSector) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, kvxsim::Content::MakePattern(3)),
          kvxsim::Personality::CdReader());
  ASSERT_EQ(Read(), 1);
  const std::string image = Image();
  EXPECT_EQ(image.size(), 100u * 2048);
  ExpectSectors(image, 0, 0, 100);
}

// Every data sector at its own LBA, what lies between the sessions as zeros: the second
// session's file system finds its sectors where its own addresses put them, and the report
// names where it starts.
TEST_F(IsoReadTest, SessionsKeepTheirAddresses) {
  using kvxsim::Content;
  using kvxsim::Track;
  UseDisc(kvxsim::Medium::Make(kvxsim::MediumType::CdRom, kvxsim::DiscState::Complete,
                               {kvxsim::Session{{Track::Data(70, Content::MakePattern(1))}},
                                kvxsim::Session{{Track::Data(45, Content::MakePattern(2))}}}));
  ASSERT_EQ(Read(), 1);
  const std::vector<u32> starts = ValuesOf(TakeNotes(), 9100);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_GT(starts[1], 70u);
  const std::string image = Image();
  EXPECT_EQ(image.size(), (u64{starts[1]} + 45) * 2048);
  ExpectSectors(image, 0, 0, 70);
  ExpectSectors(image, u64{starts[1]} * 2048, starts[1], 45);
  EXPECT_EQ(image.substr(70 * 2048, 100 * 2048), std::string(100 * 2048, '\0'));
  EXPECT_EQ(report_.isoStartLba, starts[1]);
  EXPECT_EQ(report_.zeroFilled, 0u);
}

// Every way of losing sectors keeps every other sector at its own offset (LBA * 2048 on a
// single-track disc). The probe halves the skip distance (100 at first) while the sector that far
// ahead reads, and stops at the first one that does not. After the pass every sector left as
// zeros is read once more on its own: only those that do not read stay zero, and the report
// names exactly them.
TEST_F(IsoReadTest, LossesLeaveEverySectorAtItsOwnOffset) {
  using kvxsim::Fault;
  struct Case {
    const char* name;
    u32 length;
    std::vector<Fault> faults;
    std::set<u32> zeros;
    std::vector<u32> errors;  // the 9090 values in order
    u32 lastProgress;         // the 9080 before the final one
  };
  auto lbas = [](u32 first, u32 last) {
    std::vector<u32> v;
    for (u32 l = first; l <= last; ++l) v.push_back(l);
    return v;
  };
  auto then = [](std::vector<u32> v, const std::vector<u32>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"one bad sector", 300, {Fault::Unreadable(40, 40)}, {40}, {40, 32, 40}, 300},
      // Chunk 64 fails and is retried sector by sector; chunk 96 fails right after it and is
      // skipped. The sector 100 ahead (196) fails once, for the probe, so the skip is 100; of
      // the sectors skipped, 128 to 195 read when they are tried on their own.
      {"probe answers 100",
       400,
       {Fault::Unreadable(64, 127), Fault::FailTimes(196, 196, 1)},
       Range(64, 127),
       then(then(lbas(64, 95), {64, 196}), lbas(64, 127)),
       400},
      // 196 and 146 read, so the probe ends at 25 and the skip is the chunk's own 32 sectors.
      {"probe answers 25", 400, {Fault::Unreadable(64, 127)}, Range(64, 127),
       then(then(lbas(64, 95), {64, 128}), lbas(64, 127)), 400},
      // The second failing chunk is 44 sectors from the end: the zeros stop there.
      {"run to the track's end",
       300,
       {Fault::Unreadable(240, 299)},
       Range(240, 299),
       then(then(lbas(240, 255), {224, 300}), lbas(240, 299)),
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, c.length,
                                        kvxsim::Content::MakePattern(11)));
    for (const Fault& f : c.faults) drive_->AddFault(f);
    ASSERT_EQ(Read(), 1);
    const std::vector<Note> notes = TakeNotes();
    EXPECT_EQ(ValuesOf(notes, 9090), c.errors);
    const std::vector<u32> progress = ValuesOf(notes, 9080);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2], c.lastProgress);
    EXPECT_EQ(progress.back(), c.length);
    EXPECT_EQ(notes.back(), (Note{9110, 1}));
    const std::string image = Image();
    EXPECT_EQ(image.size(), static_cast<u64>(c.length) * 2048);
    ExpectSectors(image, 0, 0, c.length, c.zeros);
    std::set<u32> reported;
    for (const LbaRange& r : report_.zeroRanges) {
      for (u32 l = r.first; l <= r.last; ++l) reported.insert(l);
    }
    EXPECT_EQ(reported, c.zeros);
  }
}

TEST_F(IsoReadTest, ReadErrorWithoutContinueDeletesTheImage) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 200, kvxsim::Content::MakePattern(5)));
  drive_->AddFault(kvxsim::Fault::Unreadable(100, 100));
  ASSERT_EQ(Read("T:\\disc.iso", 0), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "disc.iso"));
  const std::vector<Note> notes = TakeNotes();
  EXPECT_TRUE(ValuesOf(notes, 9090).empty());
  EXPECT_EQ(notes.back(), (Note{9110, 0}));
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageISO: becourse error return \r\n"));
}

TEST_F(IsoReadTest, AbortHalfwayDeletesTheImageAndClearsTheFlag) {
  using kvxsim::Content;
  using kvxsim::Track;
  UseDisc(kvxsim::Medium::Make(kvxsim::MediumType::CdRom, kvxsim::DiscState::Complete,
                               {kvxsim::Session{{Track::Data(320, Content::MakePattern(1)),
                                                 Track::Data(64, Content::MakePattern(2))}}}));
  // Slow enough that the host's abort lands well inside the first track.
  drive_->AddFault(kvxsim::Fault::Slow(0, 400, 1));
  std::thread host([this] {
    while (std::atomic_ref<u32>(done_).load() < 96) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic_ref<u32>(abort_).store(1);
  });
  const i32 result = Read();
  host.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(abort_, 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "disc.iso"));
  const std::vector<Note> notes = TakeNotes();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[notes.size() - 2], (Note{9080, 384}));
  EXPECT_EQ(notes.back(), (Note{9110, 2}));
  EXPECT_EQ(ValuesOf(notes, 9100).size(), 2u);  // the second track is still announced
  // A whole read posts 13 of them (12 chunks and the final count).
  EXPECT_LT(ValuesOf(notes, 9080).size(), 13u);
  EXPECT_EQ(done_, 384u);
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageISO: User abort! \r\n"));
}

TEST_F(IsoReadTest, ImageThatCannotBeCreated) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 1536, kvxsim::Content::MakePattern(5)));
  ASSERT_EQ(Read("T:\\missing\\disc.iso"), 0);
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{9110, 0}}));
  EXPECT_EQ(total_, 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Createfile fault T:\\missing\\disc.iso, errorcode = 3"
                     "GetCDimageISO: can't create file T:\\missing\\disc.iso(size:3M)  \r\n"),
            std::string::npos);
}

// A volume that is full: the image is no good, so it goes, as after a read error.
TEST_F(IsoReadTest, FailedWriteIsAFailure) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, kvxsim::Content::MakePattern(5)));
  fs::create_symlink("/dev/full", dir_.path() / "full.iso");
  ASSERT_EQ(Read("T:\\full.iso"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "full.iso")));
  EXPECT_TRUE(fs::exists("/dev/full"));
  const std::vector<Note> notes = TakeNotes();
  EXPECT_EQ(notes.back(), (Note{9110, 0}));
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageISO: becourse error return \r\n"));
}

TEST_F(IsoReadTest, OutOfMemoryDeletesTheImage) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, kvxsim::Content::MakePattern(5)));
  FailChunkAllocations(1);
  ASSERT_EQ(Read(), -3);
  FailChunkAllocations(0);
  EXPECT_FALSE(fs::exists(dir_.path() / "disc.iso"));
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{9070, 100}, {9110, 0}}));
  EXPECT_NE(LogText().find("GetCDimageISO: no enough memory \r\n"), std::string::npos);
}

// An outside tool's image on a DVD-ROM comes back byte for byte, through the export.
TEST_F(IsoReadTest, XorrisoImageFromDvdRomRoundTrips) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso not installed";
  const fs::path tree = dir_.path() / "tree";
  fs::create_directories(tree / "docs");
  std::ofstream(tree / "readme.txt") << "an ISO made by an outside tool\n";
  std::ofstream(tree / "docs" / "notes.txt") << std::string(70000, 'n');
  const fs::path source = dir_.path() / "source.iso";
  const std::string command = "xorriso -as mkisofs -quiet -V MY_DISC -o '" + source.string() + "' '" +
                              tree.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 0, kvxsim::Content::MakeIso(source.string())),
          kvxsim::Personality::DvdReader());
  const std::string target = (dir_.path() / "copy.iso").string();
  u32 total = 0, done = 0, abort = 0;
  EXPECT_EQ(ReadCDImage(kHostAdapter, kTarget, 0, ' ', target.c_str(), "wnaspi32.dll", KVX_FORMAT_ISO, 100,
                        &total, &done, 0, &abort, 0),
            1u);
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "copy.iso"), testsupport::ReadAll(source));
  EXPECT_EQ(total, fs::file_size(source) / 2048);
  EXPECT_EQ(done, total);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetISOImageInfo("T:\\copy.iso", info.get()), 1);
  EXPECT_EQ(std::string(info->volumeLabel), "MY_DISC" + std::string(23, ' '));
}

class IsoInfoTest : public testsupport::LogFolderTest {
 protected:
  void MakeSparse(const std::string& name, u64 size) {
    std::ofstream(dir_.path() / name).close();
    fs::resize_file(dir_.path() / name, size);
  }
};

TEST_F(IsoInfoTest, SizeDecidesTheClassAndTheTrack) {
  struct Case {
    u64 size;
    u32 discClass;
    u32 minutes, seconds, frames;
  };
  // 524,288 sectors + 150 = 116 minutes 32 seconds 38 frames.
  const Case cases[] = {
      {1073741824ull, DISC_CLASS_CD, 116, 32, 38},
      {1073743872ull, DISC_CLASS_DVD, 116, 32, 39},
      {2048, DISC_CLASS_CD, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MakeSparse("s.iso", c.size);
    auto info = std::make_unique<ImageInfo>();
    std::memset(info.get(), 0xAB, sizeof(ImageInfo));
    ASSERT_EQ(GetISOImageInfo("T:\\s.iso", info.get()), 1);
    const u32 sectors = static_cast<u32>(c.size / 2048);
    EXPECT_EQ(info->discClass, c.discClass);
    EXPECT_EQ(info->imageKind, 1u);
    EXPECT_STREQ(info->imagePath[0], "T:\\s.iso");
    EXPECT_EQ(info->sectorCount, sectors);
    EXPECT_EQ(info->capacityBytes, c.size);
    EXPECT_EQ(info->bytesPerSector, 2048u);
    EXPECT_EQ(info->discStatus, DISC_COMPLETE);
    EXPECT_EQ(info->doorStatus, 1u);
    EXPECT_EQ(info->mediumType, 255u);
    EXPECT_EQ(info->discType, 0u);
    EXPECT_EQ(info->sessionCount, 1u);
    EXPECT_EQ((std::vector<u32>{info->msfMinutes, info->msfSeconds, info->msfFrames}),
              (std::vector<u32>{c.minutes, c.seconds, c.frames}));
    ASSERT_EQ(info->trackCount, 1u);
    const TrackEntry& t = info->tracks[0];
    EXPECT_EQ((std::vector<u64>{t.session, t.trackNo, t.startLba, t.length, t.dataMode, t.trackControl,
                                t.fpos1, t.fpos2, t.fpos3}),
              (std::vector<u64>{1, 1, 0, sectors, 1, 4, 0, 0, c.size}));
    EXPECT_EQ(info->tracks[1].dataMode, 0u);  // the rest of the record is cleared
    EXPECT_EQ(info->volumeLabel[0], '\0');
  }
}

TEST_F(IsoInfoTest, LabelIsThe30BytesOfTheVolumeIdentifier) {
  std::string image(40 * 2048, '\0');
  const std::string id = "MY_DISC" + std::string(25, ' ');  // the field is 32 bytes on disc
  image.replace(16 * 2048 + 40, id.size(), id);
  std::ofstream(dir_.path() / "l.iso", std::ios::binary) << image;
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetISOImageInfo("T:\\l.iso", info.get()), 1);
  EXPECT_EQ(std::string(info->volumeLabel, 31), "MY_DISC" + std::string(23, ' ') + '\0');
  for (u32 i = 30; i < kVolumeLabelSize; ++i) ASSERT_EQ(info->volumeLabel[i], '\0') << i;
}

TEST_F(IsoInfoTest, UnusableFilesLeaveTheRecordAlone) {
  MakeSparse("odd.iso", 2047);
  auto info = std::make_unique<ImageInfo>();
  std::memset(info.get(), 0x5A, sizeof(ImageInfo));
  const auto before = std::make_unique<ImageInfo>(*info);
  EXPECT_EQ(GetISOImageInfo("T:\\odd.iso", info.get()), 2);
  EXPECT_EQ(GetISOImageInfo("T:\\absent.iso", info.get()), 0);
  EXPECT_EQ(std::memcmp(info.get(), before.get(), sizeof(ImageInfo)), 0);
  EXPECT_EQ(LogText(),
            "GetISOImageInfo: ISO image can't be devi by 2048 \r\n"
            "GetISOImageInfo: Can't open file T:\\absent.iso \r\n");
}

}  // namespace
