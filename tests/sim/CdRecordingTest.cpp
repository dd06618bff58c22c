// CD-R/RW session at once on the wire: page 05h, cue sheets built by hand, writes from the
// first pregap, and the disc that SYNCHRONIZE CACHE closes.
#include <gtest/gtest.h>

#include "RecordingHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

constexpr uint8_t kData = 0x41;   // CTL 4 (data), ADR 1
constexpr uint8_t kAudio = 0x01;  // CTL 0, ADR 1

// Lead-in, one mode 1 track of `blocks` user-data blocks after a 150-block pregap, lead-out.
std::vector<uint8_t> Mode1Sheet(uint32_t blocks, int64_t start = -150, uint8_t form = 0x10) {
  std::vector<uint8_t> s;
  CueEntry(s, kData, 0, 0, 0x14, -150);
  CueEntry(s, kData, 1, 0, form, start);
  CueEntry(s, kData, 1, 1, form, start + 150);
  CueEntry(s, kData, 0xAA, 1, 0x14, start + 150 + blocks);
  return s;
}

struct Burner {
  Drive drive{Personality::Burner(), Medium::Blank(MediumType::CdR)};
  explicit Burner(WritePage page = {}) { EXPECT_TRUE(SelectWritePage(drive, page).Good()); }
};

TEST(SimCdRecording, OneMode1TrackBecomesAReadableDisc) {
  Burner b;
  Drive& d = b.drive;
  // The invisible track of a blank disc under session at once: writing starts at -150.
  auto blank = TrackInfo(d, 0xFF);
  ASSERT_TRUE(blank.good());
  EXPECT_EQ(blank.data[6] & 0x40, 0x40);  // blank
  EXPECT_EQ(blank.data[7] & 0x01, 0x01);  // NWA valid
  EXPECT_EQ(static_cast<int32_t>(Be32(&blank.data[12])), -150);
  EXPECT_EQ(Be32(&blank.data[16]), DefaultCapacity(MediumType::CdR) + 150);

  ASSERT_TRUE(NoData(d, Cdb(10, {{0, 0x54}, {1, 0x01}})).Good());  // SEND OPC INFORMATION
  const auto sheet = Mode1Sheet(300);
  ASSERT_TRUE(SendCueSheet(d, sheet).Good());
  ASSERT_TRUE(WriteRun(d, 0, -150, 150, 2048));  // the pregap, zeros are as good as anything
  ASSERT_TRUE(WriteRun(d, 7, 0, 300, 2048));
  ASSERT_TRUE(SyncCache(d).Good());

  const DriveState st = d.State();
  EXPECT_EQ(st.opcCount, 1u);
  EXPECT_EQ(st.cueSheet, sheet);
  EXPECT_EQ(st.cueSheetsAccepted, 1u);
  EXPECT_EQ(st.blocksWritten, 450u);
  EXPECT_EQ(st.bytesWritten, 450u * 2048);
  EXPECT_EQ(st.syncCaches, 1u);
  EXPECT_FALSE(st.recording);
  EXPECT_EQ(d.WrittenFrame(-150).size(), 2048u);
  EXPECT_EQ(d.WrittenFrame(299), Pattern(7, 299));

  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[0].track, 1);
  EXPECT_EQ(toc[0].lba, 0);
  EXPECT_EQ(toc[0].adrControl, 0x14);
  EXPECT_EQ(toc[1].track, 0xAA);
  EXPECT_EQ(toc[1].lba, 300);
  EXPECT_EQ(Capacity(d), 299u);
  auto disc = DiscInfo(d);
  EXPECT_EQ(disc.data[2] & 0x03, 2);  // complete
  auto track = TrackInfo(d, 1);
  EXPECT_EQ(Be32(&track.data[8]), 0u);
  EXPECT_EQ(Be32(&track.data[24]), 300u);
  EXPECT_EQ(d.CurrentMedium().state, DiscState::Complete);

  auto user = In(d, Read10(123, 2), 4096);
  ASSERT_TRUE(user.good());
  EXPECT_EQ(std::vector<uint8_t>(user.data.begin(), user.data.begin() + 2048), Pattern(7, 123));
  // READ CD completes the 2048-byte frame with the sim's own encoder at the right address.
  auto raw = In(d, ReadCd(200, 1), 2352);
  ASSERT_TRUE(raw.good());
  std::vector<uint8_t> expected(2352);
  EncodeSector(SectorKind::Mode1, 200, Pattern(7, 200), std::span<uint8_t, 2352>(expected.data(), 2352));
  EXPECT_EQ(raw.data, expected);
  EXPECT_EQ(In(d, Read10(300, 1), 2048).sense(), (Sense{5, 0x21, 0}));
}

TEST(SimCdRecording, MixedModeWithAudioAndAnAppendableDisc) {
  Burner b({.multiSession = 3});
  Drive& d = b.drive;
  std::vector<uint8_t> sheet;
  CueEntry(sheet, kData, 0, 0, 0x14, -150);
  CueEntry(sheet, kData, 1, 0, 0x10, -150);
  CueEntry(sheet, kData, 1, 1, 0x10, 0);
  CueEntry(sheet, kAudio, 2, 0, 0x01, 100);  // a pregap the drive fills with silence
  CueEntry(sheet, kAudio, 2, 1, 0x00, 250);
  CueEntry(sheet, kAudio, 0xAA, 1, 0x01, 400);
  ASSERT_TRUE(SendCueSheet(d, sheet).Good());
  ASSERT_TRUE(WriteRun(d, 3, -150, 250, 2048));
  EXPECT_EQ(d.State().nextWritable, 250) << "the generated pregap is skipped";
  // Audio goes in 2352-byte frames; a write into the generated pregap is not the host's.
  EXPECT_EQ(Write(d, 100, 1, std::vector<uint8_t>(2352)).SenseCode(), (Sense{5, 0x21, 0}));
  ASSERT_TRUE(WriteRun(d, 4, 250, 150, 2352));
  ASSERT_TRUE(SyncCache(d).Good());

  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 3u);
  EXPECT_EQ(toc[0].adrControl, 0x14);
  EXPECT_EQ(toc[1].track, 2);
  EXPECT_EQ(toc[1].lba, 250);
  EXPECT_EQ(toc[1].adrControl, 0x10);
  EXPECT_EQ(toc[2].lba, 400);
  auto track1 = TrackInfo(d, 1);
  EXPECT_EQ(Be32(&track1.data[24]), 100u) << "track 1 ends where track 2's pregap begins";
  auto pregap = In(d, ReadCd(120, 1, 0xF8, 0x02), 2352 + 16);
  ASSERT_TRUE(pregap.good());
  EXPECT_EQ(pregap.data[2352 + 1], 0x02) << "the pregap is track 2's";
  EXPECT_EQ(pregap.data[2352 + 2], 0x00) << "index 0";
  auto audio = In(d, ReadCd(300, 1), 2352);
  ASSERT_TRUE(audio.good());
  EXPECT_EQ(audio.data, Pattern(4, 300, 2352));
  EXPECT_EQ(In(d, ReadCd(120, 1), 2352).data, std::vector<uint8_t>(2352, 0)) << "generated silence";
  EXPECT_EQ(In(d, Read10(300, 1), 2048).sense(), (Sense{5, 0x64, 0}));

  // Multi-session 11b leaves the disc appendable; the next session's pregap is where writing
  // resumes: after 6750 blocks of lead-out and 4500 of lead-in.
  auto disc = DiscInfo(d);
  EXPECT_EQ(disc.data[2] & 0x03, 1);
  auto next = TrackInfo(d, 0xFF);
  ASSERT_TRUE(next.good());
  EXPECT_EQ(next.data[2], 3);
  EXPECT_EQ(static_cast<int32_t>(Be32(&next.data[12])), 400 + 6750 + 4500);

  // A second session from there, numbered on.
  std::vector<uint8_t> second;
  const int64_t start = 400 + 6750 + 4500;
  CueEntry(second, kData, 0, 0, 0x14, -150);
  CueEntry(second, kData, 3, 0, 0x10, start);
  CueEntry(second, kData, 3, 1, 0x10, start + 150);
  CueEntry(second, kData, 0xAA, 1, 0x14, start + 250);
  ASSERT_TRUE(SendCueSheet(d, second).Good());
  ASSERT_TRUE(WriteRun(d, 5, start, 250, 2048));
  ASSERT_TRUE(SyncCache(d).Good());
  const auto toc2 = Toc(d);
  ASSERT_EQ(toc2.size(), 4u);
  EXPECT_EQ(toc2[2].track, 3);
  EXPECT_EQ(toc2[2].lba, start + 150);
  auto user = In(d, Read10(static_cast<uint32_t>(start + 200), 1), 2048);
  EXPECT_EQ(user.data, Pattern(5, start + 200));
}

TEST(SimCdRecording, FramesWithRawSubchannelAndXaForms) {
  Burner b({.dataBlockType = 8, .sessionFormat = 0x20});
  Drive& d = b.drive;
  std::vector<uint8_t> sheet;
  CueEntry(sheet, kAudio, 0, 0, 0x01, -150);
  CueEntry(sheet, kAudio, 1, 0, 0x40, -150);  // audio with 96 bytes of raw P-W: 2448 a frame
  CueEntry(sheet, kAudio, 1, 1, 0x40, 0);
  CueEntry(sheet, kData, 2, 0, 0x20, 50);     // CD-ROM XA: subheader and data, 2336 a frame
  CueEntry(sheet, kData, 2, 1, 0x20, 200);
  CueEntry(sheet, kData, 0xAA, 1, 0x24, 260);
  ASSERT_TRUE(SendCueSheet(d, sheet).Good());
  EXPECT_EQ(Write(d, -150, 2, std::vector<uint8_t>(2 * 2352)).SenseCode(), (Sense{5, 0x24, 0}));
  ASSERT_TRUE(WriteRun(d, 1, -150, 190, 2448));
  // XA frames: an 8-byte form 1 subheader, 2048 bytes of data, room for EDC/ECC.
  auto xa = [](int64_t first, int64_t end) {
    std::vector<uint8_t> out;
    for (int64_t l = first; l < end; ++l) {
      std::vector<uint8_t> frame(2336, 0);
      std::copy(kForm1Subheader.begin(), kForm1Subheader.end(), frame.begin());
      const auto user = Pattern(2, l);
      std::copy(user.begin(), user.end(), frame.begin() + 8);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  // A write across two forms sends each block in its own form's size.
  std::vector<uint8_t> across = Blocks(1, 40, 10, 2448);
  const auto first = xa(50, 60);
  across.insert(across.end(), first.begin(), first.end());
  EXPECT_EQ(Write(d, 40, 20, std::vector<uint8_t>(20 * 2448)).SenseCode(), (Sense{5, 0x24, 0}));
  ASSERT_TRUE(Write(d, 40, 20, across).Good());
  ASSERT_TRUE(Write(d, 60, 200, xa(60, 260)).Good());
  ASSERT_TRUE(SyncCache(d).Good());

  EXPECT_EQ(d.WrittenFrame(10).size(), 2448u);
  EXPECT_EQ(d.WrittenFrame(55).size(), 2336u);
  auto audio = In(d, ReadCd(10, 1), 2352);
  const auto sent = Pattern(1, 10, 2448);
  EXPECT_EQ(audio.data, std::vector<uint8_t>(sent.begin(), sent.begin() + 2352));
  auto raw = In(d, ReadCd(220, 1, 0xF8, 0, 4), 2352);  // expected sector type: mode 2 form 1
  ASSERT_TRUE(raw.good());
  std::vector<uint8_t> expected(2352);
  EncodeSector(SectorKind::Mode2Form1, 220, Pattern(2, 220), std::span<uint8_t, 2352>(expected.data(), 2352));
  EXPECT_EQ(raw.data, expected);
  EXPECT_EQ(In(d, Read10(220, 1), 2048).data, Pattern(2, 220));
  auto di = DiscInfo(d);
  EXPECT_EQ(di.data[8], 0x20) << "CD-ROM XA disc";
}

TEST(SimCdRecording, SheetsADriveRefuses) {
  const int64_t cap = DefaultCapacity(MediumType::CdR);
  auto sheet = [](std::initializer_list<std::array<int64_t, 5>> entries) {
    std::vector<uint8_t> s;
    for (const auto& e : entries)
      CueEntry(s, static_cast<uint8_t>(e[0]), static_cast<uint8_t>(e[1]), static_cast<uint8_t>(e[2]),
               static_cast<uint8_t>(e[3]), e[4]);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> sheet;
  };
  const Case cases[] = {
      {"track 2 before track 1", sheet({{kData, 0, 0, 0x14, -150}, {kData, 2, 0, 0x10, -150}, {kData, 2, 1, 0x10, 0},
                                        {kData, 0xAA, 1, 0x14, 100}})},
      {"tracks out of order", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150}, {kData, 1, 1, 0x10, 0},
                                     {kData, 3, 1, 0x10, 50}, {kData, 0xAA, 1, 0x14, 100}})},
      {"INDEX 1 before INDEX 0", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 1, 0x10, -150}, {kData, 1, 0, 0x10, 0},
                                        {kData, 0xAA, 1, 0x14, 100}})},
      {"no INDEX 1", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150}, {kData, 0xAA, 1, 0x14, 100}})},
      {"addresses going back", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150}, {kData, 1, 1, 0x10, 0},
                                      {kData, 2, 1, 0x10, -10}, {kData, 0xAA, 1, 0x14, 100}})},
      {"a form MMC does not define", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x12, -150},
                                            {kData, 1, 1, 0x12, 0}, {kData, 0xAA, 1, 0x14, 100}})},
      {"packed R-W sub-channel", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0xD0, -150}, {kData, 1, 1, 0xD0, 0},
                                        {kData, 0xAA, 1, 0x14, 100}})},
      {"lead-out beyond the capacity", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150},
                                              {kData, 1, 1, 0x10, 0}, {kData, 0xAA, 1, 0x14, cap + 1}})},
      {"no lead-in", sheet({{kData, 1, 0, 0x10, -150}, {kData, 1, 1, 0x10, 0}, {kData, 0xAA, 1, 0x14, 100}})},
      {"lead-out not last", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150}, {kData, 1, 1, 0x10, 0},
                                   {kData, 0xAA, 1, 0x14, 100}, {kData, 2, 1, 0x10, 120}})},
      {"ADR 2 (catalogue number)", sheet({{0x42, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150},
                                          {kData, 1, 1, 0x10, 0}, {kData, 0xAA, 1, 0x14, 100}})},
      {"not from the first pregap", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -100},
                                           {kData, 1, 1, 0x10, 50}, {kData, 0xAA, 1, 0x14, 100}})},
      {"first pregap under two seconds", sheet({{kData, 0, 0, 0x14, -150}, {kData, 1, 0, 0x10, -150},
                                                {kData, 1, 1, 0x10, -10}, {kData, 0xAA, 1, 0x14, 100}})},
      {"a partial entry", [] {
         auto s = Mode1Sheet(100);
         s.pop_back();
         return s;
       }()},
  };
  Burner b;
  Drive& d = b.drive;
  uint32_t refused = 0;
  for (const Case& c : cases) {
    // A good sheet first: a refused one must not leave it (or itself) behind.
    ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(100)).Good()) << c.what;
    EXPECT_EQ(SendCueSheet(d, c.sheet).SenseCode(), (Sense{5, 0x26, 0})) << c.what;
    EXPECT_EQ(d.State().cueSheetsRefused, ++refused) << c.what;
    EXPECT_EQ(Write(d, -150, 1, std::vector<uint8_t>(2048)).SenseCode(), (Sense{5, 0x2C, 0})) << c.what;
  }
}

TEST(SimCdRecording, WritesOutOfTurn) {
  Burner b;
  Drive& d = b.drive;
  const std::vector<uint8_t> block(2048);
  EXPECT_EQ(Write(d, -150, 1, block).SenseCode(), (Sense{5, 0x2C, 0})) << "before any cue sheet";
  ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(100)).Good());
  EXPECT_EQ(Write(d, 0, 1, block).SenseCode(), (Sense{5, 0x21, 0})) << "not from -150";
  ASSERT_TRUE(Write(d, -150, 1, block).Good());
  EXPECT_EQ(Write(d, -148, 1, block).SenseCode(), (Sense{5, 0x21, 0})) << "a block skipped";
  EXPECT_EQ(Write(d, -150, 1, block).SenseCode(), (Sense{5, 0x21, 0})) << "written again";
  EXPECT_EQ(Write(d, -149, 2, std::vector<uint8_t>(2 * 2352)).SenseCode(), (Sense{5, 0x24, 0}))
      << "frames of the wrong size";
  EXPECT_EQ(Write(d, -149, 2, std::vector<uint8_t>(2048)).SenseCode(), (Sense{5, 0x24, 0})) << "too few bytes";
  ASSERT_TRUE(WriteRun(d, 0, -149, 249, 2048));
  EXPECT_EQ(Write(d, 100, 1, block).SenseCode(), (Sense{5, 0x21, 0})) << "past the lead-out";
  EXPECT_EQ(SendCueSheet(d, Mode1Sheet(100)).SenseCode(), (Sense{5, 0x2C, 0})) << "a sheet while writing";
  ASSERT_TRUE(SyncCache(d).Good());
  EXPECT_EQ(Write(d, 100, 1, block).SenseCode(), (Sense{5, 0x2C, 0})) << "the disc is closed";
  EXPECT_EQ(SendCueSheet(d, Mode1Sheet(100)).SenseCode(), (Sense{5, 0x2C, 0}));

  // No cue sheet under track at once; raw recording is refused by the page itself.
  Burner tao({.writeType = 1});
  EXPECT_EQ(SendCueSheet(tao.drive, Mode1Sheet(100)).SenseCode(), (Sense{5, 0x2C, 0}));
  EXPECT_EQ(SelectWritePage(tao.drive, {.writeType = 3}).SenseCode(), (Sense{5, 0x26, 0}));
}

TEST(SimCdRecording, WhoMayRecord) {
  const std::vector<uint8_t> sheet = Mode1Sheet(100);
  Drive reader(Personality::CdReader(), Medium::Blank(MediumType::CdR));
  EXPECT_EQ(SendCueSheet(reader, sheet).SenseCode(), (Sense{5, 0x20, 0}));
  EXPECT_EQ(NoData(reader, Cdb(10, {{0, 0x54}})).SenseCode(), (Sense{5, 0x20, 0}));
  Drive pressed(Personality::Burner(), Medium::PressedData(MediumType::CdRom, 100, Content::MakeZeros()));
  EXPECT_EQ(SendCueSheet(pressed, sheet).SenseCode(), (Sense{5, 0x30, 0x05}));
  EXPECT_EQ(NoData(pressed, Cdb(10, {{0, 0x54}})).SenseCode(), (Sense{5, 0x30, 0x05}));
  EXPECT_EQ(pressed.State().opcCount, 0u);

  // The burner tells the host how it records CDs: session at once and track at once.
  Drive burner(Personality::Burner(), Medium::Blank(MediumType::CdRw));
  auto feature = [&](uint16_t code) {
    auto cdb = Cdb(10, {{0, 0x46}, {1, 0x02}});
    Put16(cdb, 2, code);
    Put16(cdb, 7, 64);
    return In(burner, cdb, 64);
  };
  const auto mastering = feature(0x002E);
  ASSERT_TRUE(mastering.good());
  ASSERT_EQ(Be16(&mastering.data[8]), 0x002E);
  EXPECT_EQ(mastering.data[10] & 0x01, 0x01) << "current";
  EXPECT_EQ(mastering.data[12] & 0x66, 0x66) << "BUF, SAO, test write, CD-RW";
  EXPECT_EQ(Be32(&mastering.data[0]), 4u + 8u) << "the header and nothing but this feature";
  const auto tao = feature(0x002D);
  ASSERT_EQ(Be32(&tao.data[0]), 4u + 8u);
  EXPECT_EQ(tao.data[10] & 0x01, 0x01) << "current";
  EXPECT_EQ(tao.data[12] & 0x46, 0x46) << "BUF, test write, CD-RW";
  EXPECT_EQ(Be16(&tao.data[14]), 0x3F09) << "data block types 0, 3 and 8 to 13";
}

TEST(SimCdRecording, FaultRulesForSheetsAndWrites) {
  Burner b;
  Drive& d = b.drive;
  d.AddFault(Fault::RefuseCueSheet());
  d.AddFault(Fault::WriteError(10, 12, 1));
  const auto sheet = Mode1Sheet(100);
  EXPECT_EQ(SendCueSheet(d, sheet).SenseCode(), (Sense{5, 0x26, 0}));
  ASSERT_TRUE(SendCueSheet(d, sheet).Good()) << "only the first sheet is refused";
  EXPECT_EQ(d.State().cueSheetsRefused, 1u);
  EXPECT_EQ(d.State().cueSheetsAccepted, 1u);
  ASSERT_TRUE(WriteRun(d, 0, -150, 155, 2048));
  const Result failed = Write(d, 5, 10, Blocks(9, 5, 10, 2048));
  EXPECT_EQ(failed.SenseCode(), (Sense{3, 0x0C, 0}));
  EXPECT_EQ(failed.sense[0] & 0x80, 0x80);
  EXPECT_EQ(Be32(&failed.sense[3]), 10u) << "the failing LBA";
  EXPECT_EQ(d.WrittenFrame(9), Pattern(9, 9)) << "the blocks before it are recorded";
  EXPECT_TRUE(d.WrittenFrame(10).empty());
  EXPECT_EQ(d.State().nextWritable, 10);
  ASSERT_TRUE(WriteRun(d, 9, 10, 90, 2048)) << "the rule fired once";
}

TEST(SimCdRecording, ClosedEarlyKeepsWhatWasWritten) {
  Burner b;
  Drive& d = b.drive;
  ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(100)).Good());
  ASSERT_TRUE(WriteRun(d, 6, -150, 190, 2048));  // 40 of the track's 100 blocks
  ASSERT_TRUE(SyncCache(d).Good());
  ASSERT_EQ(Toc(d).back().lba, 100) << "the TOC is the sheet's";
  EXPECT_EQ(In(d, Read10(39, 1), 2048).data, Pattern(6, 39));
  EXPECT_EQ(In(d, Read10(40, 1), 2048).sense(), (Sense{3, 0x11, 0}));
  EXPECT_EQ(In(d, ReadCd(99, 1), 2352).sense(), (Sense{3, 0x11, 0}));
}

TEST(SimCdRecording, TestWriteLeavesTheDiscBlank) {
  Burner b({.testWrite = true});
  Drive& d = b.drive;
  ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(100)).Good());
  ASSERT_TRUE(WriteRun(d, 0, -150, 250, 2048));
  ASSERT_TRUE(SyncCache(d).Good());
  EXPECT_EQ(d.State().blocksWritten, 250u);
  EXPECT_EQ(d.WrittenBlocks().size(), 250u) << "the frames are still listed as sent";
  EXPECT_EQ(DiscInfo(d).data[2] & 0x03, 0) << "blank";
  EXPECT_EQ(d.CurrentMedium().state, DiscState::Blank);
  // The real run afterwards.
  ASSERT_TRUE(SelectWritePage(d, {}).Good());
  ASSERT_TRUE(SendCueSheet(d, Mode1Sheet(100)).Good());
  ASSERT_TRUE(WriteRun(d, 3, -150, 250, 2048));
  ASSERT_TRUE(SyncCache(d, true).Good());
  EXPECT_EQ(In(d, Read10(50, 1), 2048).data, Pattern(3, 50));
}

}  // namespace
