// What recording leaves: the buffer's pauses and underruns at a real speed, and a recorded
// medium saved, loaded again elsewhere and read back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "RecordingHelpers.h"
#include "support/TempDir.h"

using namespace kvxsim;
using namespace simtest;

namespace {

// Control and ADR bytes for the cue sheets: the high half is 4 for data and 0 for audio, and ADR
// is 1 in both.
constexpr uint8_t kData = 0x41;
constexpr uint8_t kAudio = 0x01;

// 1000 blocks a second through a buffer of 128 blocks of 2048 bytes: 128 ms of data.
Personality Slow() {
  Personality p = Personality::Burner();
  p.sectorsPerSecond = 1000;
  p.bufferKiB = 256;
  return p;
}

// The track's index 0 is at -150, so the host sends the pregap itself: for 300 blocks it writes
// 450, starting at -150. The AAh entry places the lead-out at the end of the track.
std::vector<uint8_t> Mode1Sheet(uint32_t blocks) {
  std::vector<uint8_t> s;
  CueEntry(s, kData, 0, 0, 0x14, -150);
  CueEntry(s, kData, 1, 0, 0x10, -150);
  CueEntry(s, kData, 1, 1, 0x10, 0);
  CueEntry(s, kData, 0xAA, 1, 0x14, blocks);
  return s;
}

TEST(SimRecordingBuffer, WritesWaitForRoomAndAnEmptyBufferPausesOrRuins) {
  // Both settings get the same writes and the same stall on a fresh drive, so only BUFE can
  // account for the different outcome.
  for (const bool bufe : {true, false}) {
    SCOPED_TRACE(bufe ? "BUFE on" : "BUFE off");
    Drive d(Slow(), Medium::Blank(MediumType::CdR));
    ASSERT_TRUE(SelectWritePage(d, {.bufe = bufe}).Good());
    ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(300)).Good());
    // 256 blocks into a 128-block buffer: the command returns once the last 128 fit, 128 ms on.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Write(d, -150, 256, Blocks(0, -150, 256, 2048)).Good());
    // 8 ms below the expected 128 allow for the clock's grain.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    // The run so far ended at 105, and writing must go on at exactly the next block.
    ASSERT_TRUE(Write(d, 106, 16, Blocks(0, 106, 16, 2048)).Good()) << "kept fed: no pause";
    EXPECT_EQ(d.State().bufePauses, 0u);
    // The host stalls far longer than the buffer lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Result late = Write(d, 122, 16, Blocks(0, 122, 16, 2048));
    // Taken before further writes, so the counts belong to the stall alone.
    const DriveState st = d.State();
    if (bufe) {
      EXPECT_TRUE(late.Good());
      EXPECT_EQ(st.bufePauses, 1u);
      EXPECT_EQ(st.underruns, 0u);
      // Blocks 138 to 299 finish what the cue sheet promised.
      ASSERT_TRUE(WriteRun(d, 0, 138, 162, 2048, 64));
      ASSERT_TRUE(SyncCache(d).Good());
      // 450 blocks at 1000 a second, the pause not counted as recording but as time taken.
      EXPECT_GE(d.State().writeMicros, 450000u);
      // The last block reads back, so the pause has not shifted what followed it.
      EXPECT_EQ(In(d, Read10(299, 1), 2048).data, Pattern(0, 299));
    } else {
      EXPECT_EQ(late.SenseCode(), (Sense{3, 0x0C, 0x09})) << "loss of streaming";
      EXPECT_EQ(st.underruns, 1u);
      EXPECT_TRUE(st.ruined);
      // A ruined disc takes no more: even the same blocks again are refused, now as a command out
      // of sequence.
      EXPECT_EQ(Write(d, 122, 16, Blocks(0, 122, 16, 2048)).SenseCode(), (Sense{5, 0x2C, 0}));
    }
  }
}

TEST(SimRecordingBuffer, DvdInPlaceWritesJustWait) {
  Drive d(Slow(), Medium::Blank(MediumType::DvdPlusRw));
  ASSERT_TRUE(Write(d, 0, 16, Blocks(1, 0, 16, 2048)).Good());
  // 16 blocks last 16 ms at this speed, so the drive has run dry long before the next write.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(Write(d, 16, 16, Blocks(1, 16, 16, 2048)).Good()) << "random-access media simply stop";
  EXPECT_EQ(d.State().underruns, 0u);
  EXPECT_EQ(d.State().bytesWritten, 32u * 2048);
}

// Burns a CD of a mode 1 track, a generated pregap and an audio track, stopping 20 blocks short.
void BurnMixedCd(Drive& d) {
  // The function returns void, as gtest's ASSERT macros need. A failure in it ends this helper,
  // not the test that called it.
  ASSERT_TRUE(SelectWritePage(d, {}).Good());
  std::vector<uint8_t> sheet;
  CueEntry(sheet, kData, 0, 0, 0x14, -150);
  CueEntry(sheet, kData, 1, 0, 0x10, -150);
  CueEntry(sheet, kData, 1, 1, 0x10, 0);
  // Form 01h at index 0 makes the drive produce the pause from 200 to 349 itself. Index 1 has form
  // 00h, so the audio from 350 comes from the host.
  CueEntry(sheet, kAudio, 2, 0, 0x01, 200);
  CueEntry(sheet, kAudio, 2, 1, 0x00, 350);
  CueEntry(sheet, kAudio, 0xAA, 1, 0x01, 500);
  ASSERT_TRUE(SendCueSheet(d, sheet).Good());
  // This run ends at 199 and the next starts at 350, skipping the pause. The audio stops at 479,
  // although the sheet goes on to 499.
  ASSERT_TRUE(WriteRun(d, 8, -150, 350, 2048, 50));
  ASSERT_TRUE(WriteRun(d, 9, 350, 130, 2352, 50));
  ASSERT_TRUE(SyncCache(d).Good());
}

TEST(SimRecordedDisc, SavedCdLoadsAsTheSameDisc) {
  testsupport::TempDir dir;
  const std::string json = dir.str() + "/burned.json";
  Drive d(Personality::Burner(), Medium::Blank(MediumType::CdR));
  BurnMixedCd(d);
  d.SaveMedium(json);
  // The sectors go into a second file beside the JSON, with the same base name.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "burned.raw"));

  // The second drive is built from the saved files alone and shares nothing with the first, which
  // stays usable for comparison.
  std::shared_ptr<Drive> loaded = MakeDrive(LoadDescriptionFile(json));
  const auto before = Toc(d);
  const auto after = Toc(*loaded);
  // An ASSERT, because the loop indexes both lists by the length of one.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].track, before[i].track);
    EXPECT_EQ(after[i].lba, before[i].lba);
    EXPECT_EQ(after[i].adrControl, before[i].adrControl);
  }
  EXPECT_EQ(In(*loaded, Read10(150, 2), 4096).data, In(d, Read10(150, 2), 4096).data);
  EXPECT_EQ(In(*loaded, Read10(150, 1), 2048).data, Pattern(8, 150));
  // The first and last blocks of the data track, one inside the generated pause, and the last
  // block written.
  for (uint32_t lba : {0u, 199u, 250u, 479u}) {
    const auto raw = In(*loaded, ReadCd(lba, 1), 2352);
    ASSERT_TRUE(raw.good()) << lba;
    EXPECT_EQ(raw.data, In(d, ReadCd(lba, 1), 2352).data) << lba;
  }
  EXPECT_EQ(In(*loaded, ReadCd(400, 1), 2352).data, Pattern(9, 400, 2352));
  // What the recording never wrote stays unreadable.
  EXPECT_EQ(In(*loaded, ReadCd(480, 1), 2352).sense(), (Sense{3, 0x11, 0}));
  EXPECT_EQ(In(*loaded, ReadCd(499, 1), 2352).sense(), (Sense{3, 0x11, 0}));
  // Stopping short does not leave the disc open: it loads as complete, with unreadable blocks at
  // its end.
  EXPECT_EQ(loaded->CurrentMedium().state, DiscState::Complete);
}

TEST(SimRecordedDisc, SavedDvdsLoadAsTheSameDiscs) {
  testsupport::TempDir dir;
  for (MediumType type : {MediumType::DvdPlusR, MediumType::DvdPlusRw}) {
    SCOPED_TRACE(ProfileOf(type));
    // The profile number keeps the two discs' files apart in the shared folder.
    const std::string json = dir.str() + "/dvd" + std::to_string(ProfileOf(type)) + ".json";
    Drive d(Personality::Burner(), Medium::Blank(type));
    ASSERT_TRUE(WriteRun(d, 2, 0, 64, 2048, 32));
    if (type == MediumType::DvdPlusR) {
      // The track is closed before its session. DVD+RW needs neither step here.
      ASSERT_TRUE(CloseTrackSession(d, 1, 1).Good());
      ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());
    }
    d.SaveMedium(json);
    std::shared_ptr<Drive> loaded = MakeDrive(LoadDescriptionFile(json));
    EXPECT_EQ(In(*loaded, Read10(0, 32), 65536).data, In(d, Read10(0, 32), 65536).data);
    EXPECT_EQ(In(*loaded, Read10(63, 1), 2048).data, Pattern(2, 63));
    EXPECT_EQ(Capacity(*loaded), Capacity(d));
    EXPECT_EQ(DiscInfo(*loaded).data[2] & 0x03, DiscInfo(d).data[2] & 0x03);
    if (type == MediumType::DvdPlusR) {
      // Still appendable: the loaded disc takes the next session where the first left off.
      EXPECT_EQ(static_cast<int32_t>(Be32(&TrackInfo(*loaded, 0xFF).data[12])), 64);
    } else {
      // Block 100 was never written, yet on DVD+RW it reads as zeros, where the CD above gave a
      // read error.
      EXPECT_EQ(In(*loaded, Read10(100, 1), 2048).data, std::vector<uint8_t>(2048, 0));
    }
  }
}

TEST(SimRecordedDisc, DescriptionSavesEachFinishedRecording) {
  testsupport::TempDir dir;
  {
    std::ofstream(dir.path() / "blank.json") << R"({"drive": {"kind": "burner"}, "medium": {"type": "cd-r"},
                                                   "save": "out/burned.json"})";
  }
  // The folder must exist before the burn, as saving into a missing one throws; the last check
  // shows it.
  std::filesystem::create_directories(dir.path() / "out");
  const Description description = LoadDescriptionFile(dir.str() + "/blank.json");
  // The relative path is resolved against the description's own folder, not the working directory.
  EXPECT_EQ(description.saveTo, dir.str() + "/out/burned.json");
  std::shared_ptr<Drive> d = MakeDrive(description);
  // Nothing here calls SaveMedium: the files appear because the burn finishes with a cache flush
  // and the description names a place to save to.
  BurnMixedCd(*d);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "out" / "burned.json"));
  std::shared_ptr<Drive> loaded = MakeDrive(LoadDescriptionFile(dir.str() + "/out/burned.json"));
  EXPECT_EQ(In(*loaded, Read10(42, 1), 2048).data, Pattern(8, 42));
  EXPECT_THROW(d->SaveMedium(dir.str() + "/missing/folder/x.json"), std::runtime_error);
}

}  // namespace
