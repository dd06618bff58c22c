// Audio as drives read it: C2 error pointers and misread samples under a C2 rule, the drive's
// read offset, and the CD-Text packs of READ TOC format 5.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "SimHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

Medium AudioDisc() {
  return Medium::Make(MediumType::CdRom, DiscState::Complete,
                      {Session{{Track::Audio(100, Content::MakePattern(5)),
                                Track::Audio(100, Content::MakePattern(6))}}});
}

Personality WithC2(bool c2 = true, int32_t offset = 0) {
  Personality p = Personality::CdReader();
  p.c2 = c2;
  p.readOffset = offset;
  return p;
}

// What the disc holds, sector after sector, as one stream of bytes.
std::vector<uint8_t> DiscStream(Drive& d, int64_t sectors) {
  std::vector<uint8_t> all;
  for (int64_t l = 0; l < sectors; ++l) {
    const auto raw = d.RawSector(l);
    all.insert(all.end(), raw.begin(), raw.end());
  }
  return all;
}

bool Bit(const uint8_t* bits, size_t at) { return bits[at / 8] & (0x80 >> (at % 8)); }

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ p[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

}  // namespace

TEST(SimAudioRead, C2PointersMarkEveryChangedByteForTheFirstReads) {
  Drive d(WithC2(), AudioDisc());
  d.AddFault(Fault::C2(100, 102, 2));
  const std::vector<uint8_t> truth = DiscStream(d, 200);
  std::vector<std::vector<uint8_t>> damaged;  // sector 101 at each read
  for (int read = 0; read < 3; ++read) {
    SCOPED_TRACE(read);
    auto a = In(d, ReadCd(98, 6, 0xFA), 6 * (2352 + 294));
    ASSERT_TRUE(a.good()) << "a misread is no error";
    for (int i = 0; i < 6; ++i) {
      const int64_t lba = 98 + i;
      const uint8_t* main = a.data.data() + i * (2352 + 294);
      const uint8_t* bits = main + 2352;
      const bool hit = lba >= 100 && lba <= 102 && read < 2;
      size_t changed = 0;
      for (size_t j = 0; j < 2352; ++j) {
        const bool differs = main[j] != truth[lba * 2352 + j];
        ASSERT_EQ(differs, Bit(bits, j)) << lba << " byte " << j;
        changed += differs;
      }
      EXPECT_EQ(changed != 0, hit) << lba;
      if (lba == 101) damaged.emplace_back(main, main + 2352);
    }
  }
  EXPECT_NE(damaged[0], damaged[1]) << "each read misreads differently";
  EXPECT_EQ(damaged[2],
            std::vector<uint8_t>(truth.begin() + 101 * 2352, truth.begin() + 102 * 2352));
  EXPECT_EQ(d.Faults().at(0).hits, 2u);

  // times 0: every read; 10b adds the block error byte (all C2 bytes ORed) and a pad byte; the
  // sub-channel follows the error field.
  Drive always(WithC2(), AudioDisc());
  always.AddFault(Fault::C2(150, 150, 0));
  std::vector<uint8_t> previous;
  for (int read = 0; read < 4; ++read) {
    auto a = In(always, ReadCd(149, 2, 0xFC, 0x02), 2 * (2352 + 296 + 16));
    ASSERT_TRUE(a.good());
    const uint8_t* clean = a.data.data();
    const uint8_t* hit = clean + 2352 + 296 + 16;
    EXPECT_EQ(clean[2352 + 294], 0x00);
    EXPECT_NE(hit[2352 + 294], 0x00) << read;
    EXPECT_EQ(hit[2352 + 295], 0x00) << "pad";
    EXPECT_EQ(hit[2352 + 296 + 1], 0x02) << "Q after the error field: track 2";
    std::vector<uint8_t> samples(hit, hit + 2352);
    EXPECT_NE(samples, previous) << read;
    EXPECT_NE(samples, always.RawSector(150)) << read;
    previous = samples;
  }
}

TEST(SimAudioRead, C2PointersAreAdvertisedWhereTheDriveHasThem) {
  for (const bool c2 : {false, true}) {
    Drive d(WithC2(c2), AudioDisc());
    auto page = In(d, Cdb(10, {{0, 0x5A}, {1, 0x08}, {2, 0x2A}, {8, 0xFF}}), 255);
    ASSERT_TRUE(page.good());
    EXPECT_EQ((page.data[8 + 5] & 0x10) != 0, c2) << "page 2Ah: C2 pointers supported";
    auto feature = In(d, Cdb(10, {{0, 0x46}, {1, 0x02}, {3, 0x1E}, {8, 0xFF}}), 255);
    ASSERT_TRUE(feature.good());
    ASSERT_EQ(Be16(&feature.data[8]), 0x1E);
    EXPECT_EQ((feature.data[12] & 0x02) != 0, c2) << "CD Read feature: C2 flags";
    EXPECT_EQ(feature.data[12] & 0x01, 0x01) << "CD-Text";
  }
}

TEST(SimAudioRead, C2AskedOfADriveWithoutItAndOtherEdges) {
  Drive plain(WithC2(false), AudioDisc());
  plain.AddFault(Fault::C2(10, 10, 0));
  EXPECT_EQ(In(plain, ReadCd(10, 1, 0xFA), 2352 + 294).sense(), (Sense{5, 0x24, 0}));
  // It cannot tell, and misreads all the same.
  EXPECT_NE(In(plain, ReadCd(10, 1), 2352).data, plain.RawSector(10));
  EXPECT_EQ(In(plain, ReadCd(11, 1), 2352).data, plain.RawSector(11));

  Drive d(WithC2(),
          Medium::Make(MediumType::CdRom, DiscState::Complete,
                       {Session{{Track::Data(50, Content::MakePattern(1)), Track::Audio(50)}}}));
  EXPECT_EQ(In(d, ReadCd(0, 1, 0xFE), 2352 + 296).sense(), (Sense{5, 0x24, 0}))
      << "error field 11b";
  d.AddFault(Fault::C2(0, 60, 0));
  auto data = In(d, ReadCd(5, 1, 0xFA), 2352 + 294);
  ASSERT_TRUE(data.good());
  EXPECT_EQ(std::vector<uint8_t>(data.data.begin(), data.data.begin() + 2352), d.RawSector(5))
      << "data corrects itself";
  EXPECT_EQ(std::vector<uint8_t>(data.data.begin() + 2352, data.data.end()),
            std::vector<uint8_t>(294, 0));
  // User data only with pointers: 2048 + 294 per data sector.
  auto user = In(d, ReadCd(5, 1, 0x12), 2048 + 294);
  ASSERT_TRUE(user.good());
  EXPECT_EQ(user.result.transferred, 2048u + 294);

  const Description described = ParseDescription(
      R"({"drive": {"kind": "cd-reader", "c2": true, "readOffset": -667},
          "medium": {"type": "cd-rom", "tracks": [{"mode": "audio", "length": 100}]},
          "faults": [{"kind": "c2", "first": 3, "last": 9, "times": 1}]})");
  EXPECT_TRUE(described.personality.c2);
  EXPECT_EQ(described.personality.readOffset, -667);
  ASSERT_EQ(described.faults.size(), 1u);
  EXPECT_EQ(described.faults[0].kind, Fault::Kind::C2);
  EXPECT_EQ(described.faults[0].times, 1u);
  EXPECT_THROW(ParseDescription(R"({"drive": {"readOffset": 3001}})"), std::invalid_argument);
  EXPECT_THROW(ParseDescription(R"({"faults": [{"kind": "c2", "sense": [3, 17, 0]}]})"),
               std::invalid_argument);
}

TEST(SimAudioRead, ReadOffsetShiftsTheDiscsSamplesWithZerosAtItsEdges) {
  for (const int32_t offset : {-3000, -30, 6, 667, 3000}) {
    SCOPED_TRACE(offset);
    Drive d(WithC2(true, offset), AudioDisc());
    const std::vector<uint8_t> truth = DiscStream(d, 200);
    auto expected = [&](int64_t lba) {
      std::vector<uint8_t> v(2352, 0);
      for (int64_t j = 0; j < 2352; ++j) {
        const int64_t at = lba * 2352 - int64_t{offset} * 4 + j;
        if (at >= 0 && at < static_cast<int64_t>(truth.size())) v[j] = truth[at];
      }
      return v;
    };
    auto all = In(d, ReadCd(0, 200), 200 * 2352);
    ASSERT_TRUE(all.good());
    for (int64_t lba = 0; lba < 200; ++lba) {
      ASSERT_EQ(
          std::vector<uint8_t>(all.data.begin() + lba * 2352, all.data.begin() + (lba + 1) * 2352),
          expected(lba))
          << lba;
    }
    for (int64_t lba : {0, 99, 100, 199})
      EXPECT_EQ(In(d, ReadCd(static_cast<uint32_t>(lba), 1), 2352).data, expected(lba));
    // The edges by hand: a positive offset starts the disc with silence, a negative one ends it so.
    const auto first = In(d, ReadCd(0, 1), 2352).data;
    const auto last = In(d, ReadCd(199, 1), 2352).data;
    if (offset > 0) {
      EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + std::min(offset * 4, 2352)),
                std::vector<uint8_t>(std::min(offset * 4, 2352), 0));
    } else {
      const size_t zeros = std::min<size_t>(static_cast<size_t>(-offset) * 4, 2352);
      EXPECT_EQ(std::vector<uint8_t>(last.end() - static_cast<std::ptrdiff_t>(zeros), last.end()),
                std::vector<uint8_t>(zeros, 0));
    }
    // Q still names the sector asked for.
    auto q = In(d, ReadCd(100, 1, 0xF8, 0x02), 2352 + 16);
    EXPECT_EQ(q.data[2352 + 1], 0x02);
  }
  // Data is not audio: its sectors come whole, and the audio next to it reads zeros from it.
  Drive mixed(WithC2(true, 100),
              Medium::Make(MediumType::CdRom, DiscState::Complete,
                           {Session{{Track::Data(50, Content::MakePattern(1)),
                                     Track::Audio(50, Content::MakePattern(2))}}}));
  EXPECT_EQ(In(mixed, ReadCd(49, 1), 2352).data, mixed.RawSector(49));
  const auto audio = In(mixed, ReadCd(50, 1), 2352).data;
  EXPECT_EQ(std::vector<uint8_t>(audio.begin(), audio.begin() + 400), std::vector<uint8_t>(400, 0));
  const auto raw50 = mixed.RawSector(50);
  EXPECT_EQ(std::vector<uint8_t>(audio.begin() + 400, audio.end()),
            std::vector<uint8_t>(raw50.begin(), raw50.end() - 400));
}

TEST(SimAudioRead, CdTextPacksAsTheLeadInHoldsThem) {
  std::array<uint8_t, 9> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(Crc16(check.data(), check.size()), 0xCE3C) << "the catalogue's check value of this CRC";
  Medium m = AudioDisc();
  m.cdText.title = "Album";
  m.cdText.performer = "Band";
  m.cdText.tracks = {{"One", "", ""}, {"Two", "Solo", ""}};
  Drive d(Personality::CdReader(), m);
  auto a = In(d, Cdb(10, {{0, 0x43}, {2, 0x05}, {7, 0x10}}), 4096);
  ASSERT_TRUE(a.good());
  // Titles: "Album\0One\0Tw", then "o\0" (track 2, two characters in); performers "Band\0\0Solo\0";
  // then size information: ISO 8859-1, tracks 1-2, 2 title, 1 performer and 3 size packs,
  // last sequence number 5, English.
  const std::vector<std::array<uint8_t, 18>> expected = {
      {0x80, 0x00, 0x00, 0x00, 0x41, 0x6C, 0x62, 0x75, 0x6D, 0x00, 0x4F, 0x6E, 0x65, 0x00, 0x54,
       0x77, 0xF6, 0x70},
      {0x80, 0x02, 0x01, 0x02, 0x6F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0xEB, 0xF3},
      {0x81, 0x00, 0x02, 0x00, 0x42, 0x61, 0x6E, 0x64, 0x00, 0x00, 0x53, 0x6F, 0x6C, 0x6F, 0x00,
       0x00, 0x31, 0xE6},
      {0x8F, 0x00, 0x03, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x32, 0x33},
      {0x8F, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00,
       0x00, 0x8F, 0x5A},
      {0x8F, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x1C, 0x80},
  };
  ASSERT_EQ(Be16(a.data.data()), 2 + 18 * expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint8_t* p = a.data.data() + 4 + 18 * i;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 18),
              std::vector<uint8_t>(expected[i].begin(), expected[i].end()))
        << i;
    EXPECT_EQ(Crc16(p, 16), Be16(p + 16)) << i;
  }

  Drive none(Personality::CdReader(), AudioDisc());
  auto empty = In(none, Cdb(10, {{0, 0x43}, {2, 0x05}, {7, 0x10}}), 4096);
  ASSERT_TRUE(empty.good());
  EXPECT_EQ(Be16(empty.data.data()), 2) << "no CD-Text: the header alone";
  const Description described = ParseDescription(
      R"({"medium": {"type": "cd-rom", "tracks": [{"mode": "audio", "length": 100}],
          "cdText": {"title": "Caf\u00e9", "songwriter": "W", "tracks": [{"title": "T", "performer": "P"}]}}})");
  EXPECT_EQ(described.medium.cdText.title, "Caf\xC3\xA9");
  EXPECT_EQ(described.medium.cdText.tracks.at(0).performer, "P");
  Drive latin(Personality::CdReader(), described.medium);
  auto l = In(latin, Cdb(10, {{0, 0x43}, {2, 0x05}, {7, 0x10}}), 4096);
  EXPECT_EQ(std::string(l.data.begin() + 8, l.data.begin() + 13), std::string("Caf\xE9", 4) + '\0')
      << "ISO 8859-1";
  EXPECT_THROW(ParseDescription(R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10}],
                                    "cdText": {"tracks": [{}, {"title": "more tracks than the disc"}]}}})"),
               std::invalid_argument);
  EXPECT_THROW(
      ParseDescription(
          R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10}], "cdText": {"album": "x"}}})"),
      std::invalid_argument);
}
