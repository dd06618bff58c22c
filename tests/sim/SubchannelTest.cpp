// What the sub-channel tells: indexes and the pause before index 1, the catalogue number and
// ISRCs in their share of Q, control bits, READ SUB-CHANNEL, and a burned disc that keeps it all.
// Expected Q frames are written out byte for byte from ECMA-130's layouts, their CRCs computed
// apart from the sim (CRC-16 x^16+x^12+x^5+1, initial 0, inverted; the catalogue check value
// of that CRC over "123456789" is CE3Ch).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

#include "RecordingHelpers.h"
#include "support/TempDir.h"

using namespace kvxsim;
using namespace simtest;

namespace {

using Q = std::array<uint8_t, 12>;

// Audio 1 (pre-emphasis, ISRC) 0..299; a gap `start` leaves, 300..449, as track 2's pause;
// audio 3 (copy permitted) with 75 sectors of its own content before index 1 and indexes 2, 3;
// a mode 1 track after a 150-sector pause. The disc has a catalogue number.
Medium Disc() {
  Track a1 = Track::Audio(300, Content::MakePattern(1));
  a1.control = 0x1;
  a1.isrc = "USRC17607839";
  Track a2 = Track::Audio(300, Content::MakePattern(2));
  a2.start = 450;
  Track a3 = Track::Audio(400, Content::MakePattern(3));
  a3.control = 0x2;
  a3.pregap = 75;
  a3.indexes = {100, 250};
  Track d4 = Track::Data(200, Content::MakePattern(4));
  d4.start = 825 + 400 + 150;
  Medium m = Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{a1, a2, a3, d4}}});
  m.mcn = "0123456789012";
  return m;
}

Q FormattedQ(Drive& d, int64_t lba) {
  auto a = In(d, ReadCd(static_cast<uint32_t>(lba), 1, 0xF8, 0x02), 2352 + 16);
  EXPECT_TRUE(a.good()) << lba;
  Q q{};
  std::memcpy(q.data(), a.data.data() + 2352, 12);
  return q;
}

Q RawQ(Drive& d, int64_t lba) {
  auto a = In(d, ReadCd(static_cast<uint32_t>(lba), 1, 0xF8, 0x01), 2448);
  EXPECT_TRUE(a.good()) << lba;
  std::array<uint8_t, 96> raw{};
  std::memcpy(raw.data(), a.data.data() + 2352, 96);
  return ExtractSubQ(raw);
}

unsigned Bcd(uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); }
int64_t Relative(const Q& q) { return (Bcd(q[3]) * 60 + Bcd(q[4])) * 75 + Bcd(q[5]); }

Answer SubChannel(Drive& d, uint8_t format, uint8_t track = 0, bool msf = false, bool subQ = true) {
  auto cdb = Cdb(10, {{0, 0x42},
                      {1, static_cast<uint8_t>(msf ? 0x02 : 0)},
                      {2, static_cast<uint8_t>(subQ ? 0x40 : 0)},
                      {3, format},
                      {6, track}});
  Put16(cdb, 7, 64);
  return In(d, cdb, 64);
}

}  // namespace

TEST(SimSubchannel, KnownQFrames) {
  Drive d(Personality::CdReader(), Disc());
  struct Case {
    const char* what;
    int64_t lba;
    Q q;
  };
  const Case cases[] = {
      // ADR 2: N1..N13 in BCD, twelve zero bits, AFRAME 13 (LBA 13 is 00:02:13).
      {"catalogue", 13, {0x12, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x20, 0x00, 0x13, 0x86, 0x43}},
      // ADR 3: U S R C 1 as 25h 23h 22h 13h 01h in six bits, 00b, 7607839 in BCD, 0000b, AFRAME 63.
      {"ISRC", 63, {0x13, 0x96, 0x38, 0x93, 0x04, 0x76, 0x07, 0x83, 0x90, 0x63, 0xD1, 0xCF}},
      // Track 2, index 0: the pause's first sector counts 00:01:74 down, its last one 00:00:00.
      {"pause start",
       300,
       {0x01, 0x02, 0x00, 0x00, 0x01, 0x74, 0x00, 0x00, 0x06, 0x00, 0x2D, 0x5B}},
      {"pause end", 449, {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x74, 0xF1, 0x59}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormattedQ(d, c.lba), c.q) << c.what;
    EXPECT_EQ(RawQ(d, c.lba), c.q) << c.what << " (raw P-W)";
  }
  // P is set through the pause and clear elsewhere; R-W stay clear.
  for (const auto& [lba, pause] : {std::pair{299, false}, {300, true}, {449, true}, {450, false}}) {
    auto a = In(d, ReadCd(static_cast<uint32_t>(lba), 1, 0xF8, 0x01), 2448);
    ASSERT_TRUE(a.good());
    for (size_t i = 2352; i < 2448; ++i)
      ASSERT_EQ(a.data[i] & 0xBF, pause ? 0x80 : 0x00) << lba << " " << i;
  }
}

TEST(SimSubchannel, PregapsReadAndCountDownToIndex1) {
  Drive d(Personality::CdReader(), Disc());
  struct Stretch {
    int64_t first, end;
    uint8_t track, index, control;
    int64_t index1;
  };
  const Stretch stretches[] = {
      {0, 300, 1, 1, 0x1, 0},       {300, 450, 2, 0, 0x0, 450},    {450, 750, 2, 1, 0x0, 450},
      {750, 825, 3, 0, 0x2, 825},   {825, 925, 3, 1, 0x2, 825},    {925, 1075, 3, 2, 0x2, 825},
      {1075, 1225, 3, 3, 0x2, 825}, {1225, 1375, 4, 0, 0x4, 1375}, {1375, 1575, 4, 1, 0x4, 1375},
  };
  for (const Stretch& s : stretches) {
    for (int64_t lba = s.first; lba < s.end; ++lba) {
      const Q q = FormattedQ(d, lba);
      if ((q[0] & 0x0F) != 1) continue;  // the codes' share, checked elsewhere
      ASSERT_EQ(q[0], 0x01 | s.control << 4) << lba;
      ASSERT_EQ(q[1], ToBcd(s.track)) << lba;
      ASSERT_EQ(q[2], ToBcd(s.index)) << lba;
      ASSERT_EQ(Relative(q), lba < s.index1 ? s.index1 - 1 - lba : lba - s.index1) << lba;
      const Msf m = LbaToMsf(lba);
      ASSERT_EQ(q[7], ToBcd(m.minutes));
      ASSERT_EQ(q[8], ToBcd(m.seconds));
      ASSERT_EQ(q[9], ToBcd(m.frames));
    }
  }
  // The gap `start` left is a pressed disc's pause: silence; the pregap given as the track's
  // own holds its content; a data track's pause is mode 1 with zero user data, READ(10) too.
  EXPECT_EQ(In(d, ReadCd(320, 1), 2352).data, std::vector<uint8_t>(2352, 0));
  EXPECT_EQ(In(d, ReadCd(760, 1), 2352).data, Pattern(3, 760, 2352));
  auto pause = In(d, ReadCd(1300, 1), 2352);
  ASSERT_TRUE(pause.good());
  std::vector<uint8_t> expected(2352);
  EncodeSector(SectorKind::Mode1, 1300, std::vector<uint8_t>(2048, 0),
               std::span<uint8_t, 2352>(expected.data(), 2352));
  EXPECT_EQ(pause.data, expected);
  auto user = In(d, Read10(1374, 2), 4096);
  ASSERT_TRUE(user.good());
  EXPECT_EQ(std::vector<uint8_t>(user.data.begin(), user.data.begin() + 2048),
            std::vector<uint8_t>(2048, 0));
  EXPECT_EQ(std::vector<uint8_t>(user.data.begin() + 2048, user.data.end()), Pattern(4, 1375));
  EXPECT_EQ(In(d, Read10(1300, 1), 2048).data, std::vector<uint8_t>(2048, 0));
}

TEST(SimSubchannel, HiddenTrackOneAudioReadsFromLba0) {
  Track t = Track::Audio(1000, Content::MakePattern(8));
  t.pregap = 600;
  Drive d(Personality::CdReader(),
          Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{t}}}));
  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[0].lba, 600) << "index 1 after the hidden audio";
  EXPECT_EQ(In(d, ReadCd(0, 1), 2352).data, Pattern(8, 0, 2352));
  const Q first = FormattedQ(d, 0);
  EXPECT_EQ(first[1], 0x01);
  EXPECT_EQ(first[2], 0x00);
  EXPECT_EQ(Relative(first), 599);
  EXPECT_EQ(FormattedQ(d, 600)[2], 0x01);
  EXPECT_EQ(In(d, ReadCd(1600, 1), 2352).sense(), (Sense{5, 0x21, 0}));
}

TEST(SimSubchannel, AFilesPregapComesFirstInIt) {
  testsupport::TempDir dir;
  const std::string bin = (dir.path() / "t.bin").string();
  {
    std::ofstream out(bin, std::ios::binary);
    for (int64_t i = 0; i < 10; ++i) {
      const auto sector = Pattern(11, i, 2352);
      out.write(reinterpret_cast<const char*>(sector.data()), 2352);
    }
  }
  Track t = Track::Audio(0, Content::MakeBin(bin));
  t.pregap = 4;
  Drive d(Personality::CdReader(),
          Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{t}}}));
  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[0].lba, 4);
  EXPECT_EQ(toc[1].lba, 10) << "the file's 10 sectors: 4 of pregap, 6 of track";
  EXPECT_EQ(In(d, ReadCd(0, 1), 2352).data, Pattern(11, 0, 2352));
  EXPECT_EQ(In(d, ReadCd(4, 1), 2352).data, Pattern(11, 4, 2352));
  EXPECT_EQ(FormattedQ(d, 3)[2], 0x00);
}

TEST(SimSubchannel, CodesTakeTheirShareOfEveryHundredBlocks) {
  Drive d(Personality::CdReader(), Disc());
  // Over track 1 (ISRC from index 1) every window of 100 blocks holds the catalogue number and
  // the ISRC at least once and positions in at least 9 of every 10 blocks.
  std::vector<Q> qs;
  for (int64_t lba = 0; lba < 300; ++lba) qs.push_back(FormattedQ(d, lba));
  for (size_t from = 0; from + 100 <= qs.size(); ++from) {
    int adr[4] = {};
    for (size_t i = from; i < from + 100; ++i) ++adr[qs[i][0] & 0x03];
    ASSERT_GE(adr[1], 90) << from;
    ASSERT_GE(adr[2], 1) << from;
    ASSERT_GE(adr[3], 1) << from;
  }
  for (size_t from = 0; from + 10 <= qs.size(); ++from) {
    int positions = 0;
    for (size_t i = from; i < from + 10; ++i) positions += (qs[i][0] & 0x0F) == 1;
    ASSERT_GE(positions, 9) << from;
  }
  for (const Q& q : qs) {
    const uint16_t crc = SubQCrc(std::span<const uint8_t, 10>(q.data(), 10));
    ASSERT_EQ(q[10] << 8 | q[11], crc);
  }
  // Track 2 has no ISRC: its share holds positions; a disc without codes has positions only.
  for (int64_t lba = 450; lba < 750; ++lba) ASSERT_NE(FormattedQ(d, lba)[0] & 0x0F, 3) << lba;
  Drive plain(Personality::CdReader(),
              Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{Track::Audio(300)}}}));
  for (int64_t lba = 0; lba < 300; ++lba) ASSERT_EQ(FormattedQ(plain, lba)[0], 0x01) << lba;

  // A track or index that begins where a code would go keeps its position there; the code
  // follows in the next sector.
  Track second = Track::Audio(300);
  second.isrc = "USRC17607839";
  second.indexes = {50};
  Medium m =
      Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{Track::Audio(413), second}}});
  m.mcn = "0123456789012";
  Drive edges(Personality::CdReader(), m);
  const Q start = FormattedQ(edges, 413);
  EXPECT_EQ(start[0], 0x01);
  EXPECT_EQ(start[1], 0x02);
  EXPECT_EQ(FormattedQ(edges, 414)[0], 0x02);
  const Q index2 = FormattedQ(edges, 463);
  EXPECT_EQ(index2[0], 0x01);
  EXPECT_EQ(index2[2], 0x02);
  EXPECT_EQ(FormattedQ(edges, 464)[0], 0x03);
  EXPECT_EQ(FormattedQ(edges, 513)[0], 0x02) << "elsewhere in their usual place";
  EXPECT_EQ(FormattedQ(edges, 563)[0], 0x03);
}

TEST(SimSubchannel, ControlBitsInTheTocAndQ) {
  Track four = Track::Audio(200);
  four.control = 0x8;
  Track both = Track::Audio(200);
  both.control = 0x3;
  Medium m = Disc();
  m.sessions[0].tracks.push_back(four);
  m.sessions[0].tracks.push_back(both);
  Drive d(Personality::CdReader(), m);
  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 7u);
  const uint8_t expected[] = {0x11, 0x10, 0x12, 0x14, 0x18, 0x13};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(toc[i].adrControl, expected[i]) << "track " << i + 1;
  EXPECT_EQ(FormattedQ(d, 1575)[0], 0x81);
  EXPECT_EQ(FormattedQ(d, 1775)[0], 0x31);
  // Full TOC: the track points carry the same control.
  auto f = In(d, Cdb(10, {{0, 0x43}, {1, 0x02}, {2, 0x02}, {7, 0x04}}), 1024);
  ASSERT_TRUE(f.good());
  const size_t length = Be16(f.data.data()) + 2u;
  int found = 0;
  for (size_t at = 4; at + 11 <= length; at += 11) {
    const uint8_t point = f.data[at + 3];
    if (point >= 1 && point <= 6) {
      EXPECT_EQ(f.data[at + 1], expected[point - 1]) << "point " << int(point);
      ++found;
    }
  }
  EXPECT_EQ(found, 6);
}

TEST(SimSubchannel, ReadSubChannelFormats) {
  Drive d(Personality::CdReader(), Disc());
  ASSERT_TRUE(In(d, ReadCd(310, 1), 2352).good());  // the head now rests in track 2's pause
  auto position = SubChannel(d, 1);
  ASSERT_TRUE(position.good());
  EXPECT_EQ(position.result.transferred, 16u);
  EXPECT_EQ(position.data[1], 0x15) << "no audio status";
  EXPECT_EQ(Be16(&position.data[2]), 12);
  EXPECT_EQ(position.data[4], 0x01);
  EXPECT_EQ(position.data[5], 0x10);  // ADR 1, control 0
  EXPECT_EQ(position.data[6], 2);
  EXPECT_EQ(position.data[7], 0);
  EXPECT_EQ(Be32(&position.data[8]), 310u);
  EXPECT_EQ(static_cast<int32_t>(Be32(&position.data[12])), 310 - 450);
  auto msf = SubChannel(d, 1, 0, true);
  ASSERT_TRUE(msf.good());
  EXPECT_EQ(std::vector<uint8_t>(msf.data.begin() + 8, msf.data.begin() + 16),
            (std::vector<uint8_t>{0, 0, 6, 10, 0, 0, 1, 64}));  // 00:06:10, 139 frames to go

  auto mcn = SubChannel(d, 2);
  ASSERT_TRUE(mcn.good());
  EXPECT_EQ(mcn.result.transferred, 24u);
  EXPECT_EQ(Be16(&mcn.data[2]), 20);
  EXPECT_EQ(mcn.data[4], 0x02);
  EXPECT_EQ(mcn.data[8], 0x80) << "MCVal";
  EXPECT_EQ(std::string(mcn.data.begin() + 9, mcn.data.begin() + 22), "0123456789012");

  auto isrc = SubChannel(d, 3, 1);
  ASSERT_TRUE(isrc.good());
  EXPECT_EQ(isrc.data[4], 0x03);
  EXPECT_EQ(isrc.data[5], 0x11);
  EXPECT_EQ(isrc.data[6], 1);
  EXPECT_EQ(isrc.data[8], 0x80) << "TCVal";
  EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), "USRC17607839");
  auto none = SubChannel(d, 3, 2);
  ASSERT_TRUE(none.good());
  EXPECT_EQ(none.data[8], 0x00) << "track 2 has no ISRC";
  EXPECT_EQ(none.data[9], 0x00);

  auto header = SubChannel(d, 1, 0, false, false);
  ASSERT_TRUE(header.good());
  EXPECT_EQ(header.result.transferred, 4u);
  EXPECT_EQ(Be16(&header.data[2]), 0);
  EXPECT_EQ(SubChannel(d, 3, 9).sense(), (Sense{5, 0x24, 0})) << "no track 9";
  EXPECT_EQ(SubChannel(d, 0).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(SubChannel(d, 4).sense(), (Sense{5, 0x24, 0}));
  Drive plain(Personality::CdReader(),
              Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{Track::Audio(300)}}}));
  EXPECT_EQ(SubChannel(plain, 2).data[8], 0x00) << "no catalogue number";
  Drive blank(Personality::Burner(), Medium::Blank(MediumType::CdR));
  EXPECT_EQ(SubChannel(blank, 1).sense(), (Sense{5, 0x24, 0})) << "nothing recorded";
  EXPECT_TRUE(SubChannel(blank, 2).good());
}

TEST(SimSubchannel, DescriptionKeysAndTheirChecks) {
  const Description ok = ParseDescription(R"({"medium": {"type": "cd-rom", "mcn": "0123456789012",
      "tracks": [{"mode": "audio", "length": 300, "isrc": "GBAYE0000351", "pregap": 150, "indexes": [20, 40]},
                 {"mode": "audio", "length": 300, "start": 600}]}})",
                                          "");
  const Track& t = ok.medium.sessions[0].tracks[0];
  EXPECT_EQ(ok.medium.mcn, "0123456789012");
  EXPECT_EQ(t.isrc, "GBAYE0000351");
  EXPECT_EQ(t.pregap, 150u);
  EXPECT_EQ(t.indexes, (std::vector<uint32_t>{20, 40}));
  const char* bad[] = {
      R"({"medium": {"type": "cd-rom", "mcn": "12345", "tracks": [{"length": 10}]}})",
      R"({"medium": {"type": "cd-rom", "tracks": [{"mode": "audio", "length": 10, "isrc": "US-RC1760783"}]}})",
      R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10, "indexes": [5, 5]}]}})",
      R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10, "indexes": [10]}]}})",
      R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10}, {"length": 10, "start": 15, "pregap": 6}]}})",
      R"({"medium": {"type": "dvd-rom", "tracks": [{"length": 10, "pregap": 2}]}})",
  };
  for (const char* text : bad)
    EXPECT_THROW(ParseDescription(text, ""), std::invalid_argument) << text;
}

TEST(SimSubchannel, ABurnedDiscKeepsItsIndexesCodesAndControlThroughSaveAndLoad) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::CdR));
  ASSERT_TRUE(SelectWritePage(d, {}).Good());
  std::vector<uint8_t> sheet;
  auto row = [&](std::initializer_list<uint8_t> bytes) { sheet.insert(sheet.end(), bytes); };
  CueEntry(sheet, 0x11, 0, 0, 0x01, -150);
  row({0x02, '0', '1', '2', '3', '4', '5', '6'});  // catalogue number, 7 + 6 digits
  row({0x02, '7', '8', '9', '0', '1', '2', 0});
  row({0x13, 1, 'U', 'S', 'R', 'C', '1', '7'});  // track 1's ISRC, 6 + 6 characters
  row({0x13, 1, '6', '0', '7', '8', '3', '9'});
  CueEntry(sheet, 0x11, 1, 0, 0x00, -150);
  CueEntry(sheet, 0x11, 1, 1, 0x00, 0);
  CueEntry(sheet, 0x11, 1, 2, 0x00, 100);
  CueEntry(sheet, 0x21, 2, 0, 0x00, 300);  // 75 frames of written pregap, copy permitted
  CueEntry(sheet, 0x21, 2, 1, 0x00, 375);
  CueEntry(sheet, 0x01, 0xAA, 1, 0x01, 500);
  ASSERT_TRUE(SendCueSheet(d, sheet).Good());
  ASSERT_TRUE(WriteRun(d, 9, -150, 650, 2352));
  ASSERT_TRUE(SyncCache(d).Good());

  auto check = [](Drive& drive, const char* which) {
    SCOPED_TRACE(which);
    const auto toc = Toc(drive);
    ASSERT_EQ(toc.size(), 3u);
    EXPECT_EQ(toc[0].adrControl, 0x11);
    EXPECT_EQ(toc[1].lba, 375);
    EXPECT_EQ(toc[1].adrControl, 0x12);
    EXPECT_EQ(FormattedQ(drive, 50)[2], 0x01);
    EXPECT_EQ(FormattedQ(drive, 120)[2], 0x02);
    const Q pause = FormattedQ(drive, 310);
    EXPECT_EQ(pause[0], 0x21);
    EXPECT_EQ(pause[1], 0x02);
    EXPECT_EQ(pause[2], 0x00);
    EXPECT_EQ(Relative(pause), 64);
    EXPECT_EQ(Relative(FormattedQ(drive, 374)), 0);
    EXPECT_EQ(FormattedQ(drive, 375)[2], 0x01);
    EXPECT_EQ(FormattedQ(drive, 13),
              (Q{0x12, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x20, 0x00, 0x13, 0x86, 0x43}));
    EXPECT_EQ(FormattedQ(drive, 63),
              (Q{0x13, 0x96, 0x38, 0x93, 0x04, 0x76, 0x07, 0x83, 0x90, 0x63, 0xD1, 0xCF}));
    EXPECT_EQ(FormattedQ(drive, 363)[0] & 0x0F, 1) << "track 2 has no ISRC";
    for (int64_t lba : {0, 99, 100, 310, 374, 375, 499})
      EXPECT_EQ(In(drive, ReadCd(static_cast<uint32_t>(lba), 1), 2352).data, Pattern(9, lba, 2352))
          << lba;
    const auto isrc = SubChannel(drive, 3, 1);
    EXPECT_EQ(std::string(isrc.data.begin() + 9, isrc.data.begin() + 21), "USRC17607839");
    EXPECT_EQ(SubChannel(drive, 2).data[8], 0x80);
  };
  check(d, "burned");
  const Medium burned = d.CurrentMedium();
  EXPECT_EQ(burned.mcn, "0123456789012");
  ASSERT_EQ(burned.sessions.at(0).tracks.size(), 2u);
  EXPECT_EQ(burned.sessions[0].tracks[0].indexes, (std::vector<uint32_t>{100}));
  EXPECT_EQ(burned.sessions[0].tracks[1].pregap, 75u);

  testsupport::TempDir dir;
  const std::string json = (dir.path() / "burned.json").string();
  d.SaveMedium(json);
  std::shared_ptr<Drive> loaded = MakeDrive(LoadDescriptionFile(json));
  check(*loaded, "saved and loaded");
}

TEST(SimSubchannel, CueSheetCodeRowsAreChecked) {
  struct Case {
    const char* what;
    std::vector<std::array<uint8_t, 8>> rows;
  };
  const Case cases[] = {
      {"catalogue number with a letter",
       {{0x02, '0', '1', '2', '3', '4', '5', 'X'}, {0x02, '7', '8', '9', '0', '1', '2', 0}}},
      {"catalogue number's second row missing", {{0x02, '0', '1', '2', '3', '4', '5', '6'}}},
      {"ISRC of a track not on the sheet",
       {{0x03, 5, 'U', 'S', 'R', 'C', '1', '7'}, {0x03, 5, '6', '0', '7', '8', '3', '9'}}},
      {"ISRC rows of two tracks",
       {{0x03, 1, 'U', 'S', 'R', 'C', '1', '7'}, {0x03, 2, '6', '0', '7', '8', '3', '9'}}},
      {"ISRC with a letter among its digits",
       {{0x03, 1, 'U', 'S', 'R', 'C', '1', '7'}, {0x03, 1, '6', 'A', '7', '8', '3', '9'}}},
  };
  for (const Case& c : cases) {
    Drive d(Personality::Burner(), Medium::Blank(MediumType::CdR));
    ASSERT_TRUE(SelectWritePage(d, {}).Good());
    std::vector<uint8_t> sheet;
    CueEntry(sheet, 0x01, 0, 0, 0x01, -150);
    for (const auto& r : c.rows) sheet.insert(sheet.end(), r.begin(), r.end());
    CueEntry(sheet, 0x01, 1, 0, 0x00, -150);
    CueEntry(sheet, 0x01, 1, 1, 0x00, 0);
    CueEntry(sheet, 0x01, 0xAA, 1, 0x01, 300);
    EXPECT_EQ(SendCueSheet(d, sheet).SenseCode(), (Sense{5, 0x26, 0})) << c.what;
  }
}
