// READ(10) and READ CD: user data from every content source, raw sectors checked by their own
// EDC and parity, the raw P-W sub-channel's Q, and the answers at the edges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "SimHelpers.h"
#include "support/TempDir.h"

using namespace kvxsim;
using namespace simtest;

namespace {

Medium MixedCd() {
  // Track 1 mode 1 (seed 11), track 2 mode 2 form 1 (seed 12), track 3 audio (seed 13).
  return Medium::Make(MediumType::CdRom, DiscState::Complete,
                      {Session{{Track::Data(300, Content::MakePattern(11)),
                                Track::Data(200, Content::MakePattern(12), TrackMode::Mode2Form1),
                                Track::Audio(100, Content::MakePattern(13))}}});
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

}  // namespace

TEST(SimRead, Read10ReturnsEachSectorsOwnUserData) {
  Drive drive(Personality::Burner(), MixedCd());
  auto a = In(drive, Read10(290, 20), 20 * 2048);  // across the mode 1 / mode 2 boundary
  ASSERT_TRUE(a.good());
  EXPECT_EQ(a.result.transferred, 20u * 2048);
  for (int i = 0; i < 20; ++i) {
    const int64_t lba = 290 + i;
    EXPECT_EQ(Slice(a.data, i * 2048, 2048), Pattern(lba < 300 ? 11 : 12, lba)) << lba;
  }
  EXPECT_EQ(drive.UserData(295), Pattern(11, 295));

  auto cdb12 = Cdb(12, {{0, 0xA8}});
  Put32(cdb12, 2, 290);
  Put32(cdb12, 6, 20);
  auto twelve = In(drive, cdb12, 20 * 2048);
  ASSERT_TRUE(twelve.good());
  EXPECT_EQ(twelve.data, a.data);
}

TEST(SimRead, ReadCdBuildsCheckableRawSectors) {
  Drive drive(Personality::Burner(), MixedCd());
  auto a = In(drive, ReadCd(298, 4), 4 * 2352);
  ASSERT_TRUE(a.good());
  for (int i = 0; i < 4; ++i) {
    const int64_t lba = 298 + i;
    std::array<uint8_t, 2352> s{};
    std::memcpy(s.data(), a.data.data() + i * 2352, 2352);
    const Msf m = LbaToMsf(lba);
    EXPECT_EQ(s[12], ToBcd(m.minutes));
    EXPECT_EQ(s[13], ToBcd(m.seconds));
    EXPECT_EQ(s[14], ToBcd(m.frames));
    if (lba < 300) {
      EXPECT_EQ(s[15], 1);
      EXPECT_EQ(std::vector<uint8_t>(s.begin() + 16, s.begin() + 2064), Pattern(11, lba));
      EXPECT_EQ(Le32(s.data() + 2064), Edc(std::span<const uint8_t>(s.data(), 2064)));
      EXPECT_TRUE(ParityValid(s, false)) << lba;
    } else {
      EXPECT_EQ(s[15], 2);
      EXPECT_EQ(s[18], 0x08) << "form 1 data subheader";
      EXPECT_EQ(std::vector<uint8_t>(s.begin() + 24, s.begin() + 2072), Pattern(12, lba));
      EXPECT_EQ(Le32(s.data() + 2072), Edc(std::span<const uint8_t>(s.data() + 16, 2056)));
      EXPECT_TRUE(ParityValid(s, true)) << lba;
    }
    EXPECT_EQ(Slice(a.data, i * 2352, 2352), drive.RawSector(lba));
  }
}

TEST(SimRead, ReadCdPassesAudioThroughAndSelectsFields) {
  Drive drive(Personality::Burner(), MixedCd());
  auto audio = In(drive, ReadCd(500, 2), 2 * 2352);
  ASSERT_TRUE(audio.good());
  EXPECT_EQ(Slice(audio.data, 2352, 2352), Pattern(13, 501, 2352));

  auto userOnly = In(drive, ReadCd(10, 2, 0x10), 2 * 2048);
  ASSERT_TRUE(userOnly.good());
  EXPECT_EQ(userOnly.result.transferred, 2u * 2048);
  EXPECT_EQ(Slice(userOnly.data, 2048, 2048), Pattern(11, 11));

  auto form1Headers = In(drive, ReadCd(300, 1, 0x78), 2352);  // headers, user data, EDC/ECC
  ASSERT_TRUE(form1Headers.good());
  EXPECT_EQ(form1Headers.result.transferred, 4u + 8 + 2048 + 280);
  EXPECT_EQ(form1Headers.data[4 + 2], 0x08);
}

TEST(SimRead, SubchannelQCarriesPositionsAndAValidCrc) {
  Drive drive(Personality::Burner(), MixedCd());
  auto a = In(drive, ReadCd(298, 4, 0xF8, 0x01), 4 * 2448);
  ASSERT_TRUE(a.good());
  EXPECT_EQ(a.result.transferred, 4u * 2448);
  for (int i = 0; i < 4; ++i) {
    const int64_t lba = 298 + i;
    std::array<uint8_t, 96> raw{};
    std::memcpy(raw.data(), a.data.data() + i * 2448 + 2352, 96);
    const auto q = ExtractSubQ(raw);
    const bool second = lba >= 300;
    EXPECT_EQ(q[0], 0x41);
    EXPECT_EQ(q[1], second ? 0x02 : 0x01);
    EXPECT_EQ(q[2], 0x01);
    const int64_t relative = second ? lba - 300 : lba;
    EXPECT_EQ(q[5], ToBcd(static_cast<unsigned>(relative % 75)));
    const Msf m = LbaToMsf(lba);
    EXPECT_EQ(q[7], ToBcd(m.minutes));
    EXPECT_EQ(q[8], ToBcd(m.seconds));
    EXPECT_EQ(q[9], ToBcd(m.frames));
    const uint16_t crc = SubQCrc(std::span<const uint8_t, 10>(q.data(), 10));
    EXPECT_EQ(q[10], crc >> 8);
    EXPECT_EQ(q[11], crc & 0xFF);
  }
  auto formatted = In(drive, ReadCd(500, 1, 0xF8, 0x02), 2352 + 16);
  ASSERT_TRUE(formatted.good());
  EXPECT_EQ(formatted.data[2352], 0x01);  // audio, ADR 1
  EXPECT_EQ(formatted.data[2352 + 1], 0x03);
}

TEST(SimRead, BinAndIsoFilesBackTracks) {
  testsupport::TempDir dir;
  std::vector<uint8_t> bin(20 * 2352);
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 7 + i / 2352);
  std::ofstream(dir.path() / "t.bin", std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), bin.size());
  Drive cd(Personality::Burner(),
           Medium::Make(MediumType::CdRom, DiscState::Complete,
                        {Session{{Track::Data(0, Content::MakeBin((dir.path() / "t.bin").string()))}}}));
  auto raw = In(cd, ReadCd(0, 20), 20 * 2352);
  ASSERT_TRUE(raw.good());
  EXPECT_EQ(raw.data, bin);
  auto user = In(cd, Read10(3, 4), 4 * 2048);  // several sectors out of one read of the file
  ASSERT_TRUE(user.good());
  for (size_t k = 0; k < 4; ++k)
    EXPECT_EQ(Slice(user.data, k * 2048, 2048), Slice(bin, (3 + k) * 2352 + 16, 2048)) << k;
  EXPECT_EQ(Be32(In(cd, Cdb10(0x25, 0, 0, 0, 0), 8).data.data()), 19u);
  {
    // A BIN that ends inside the user data of its last sector: what is missing reads as zeros.
    const size_t size = 2 * 2352 - 500;
    std::ofstream(dir.path() / "short.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bin.data()), size);
    Drive shortCd(
        Personality::Burner(),
        Medium::Make(
            MediumType::CdRom, DiscState::Complete,
            {Session{{Track::Data(0, Content::MakeBin((dir.path() / "short.bin").string()))}}}));
    auto both = In(shortCd, Read10(0, 2), 2 * 2048);
    ASSERT_TRUE(both.good());
    std::vector<uint8_t> expected(2 * 2048, 0);
    std::copy(bin.begin() + 16, bin.begin() + 16 + 2048, expected.begin());
    std::copy(bin.begin() + 2352 + 16, bin.begin() + size, expected.begin() + 2048);
    EXPECT_EQ(both.data, expected);
  }

  std::vector<uint8_t> iso(5000);  // a partial last sector reads as zero-padded
  for (size_t i = 0; i < iso.size(); ++i) iso[i] = static_cast<uint8_t>(i ^ (i >> 8));
  std::ofstream(dir.path() / "t.iso", std::ios::binary).write(reinterpret_cast<const char*>(iso.data()), iso.size());
  Drive dvd(Personality::DvdReader(),
            Medium::PressedData(MediumType::DvdRom, 0, Content::MakeIso((dir.path() / "t.iso").string())));
  auto all = In(dvd, Read10(0, 3), 3 * 2048);
  ASSERT_TRUE(all.good());
  EXPECT_EQ(Slice(all.data, 0, 5000), iso);
  EXPECT_EQ(Slice(all.data, 5000, 3 * 2048 - 5000), std::vector<uint8_t>(3 * 2048 - 5000, 0));

  // A long READ CD of an ISO-backed CD with fields picked out and Q appended, sector by sector
  // the same as single reads (the drive builds the raw sectors a stretch at a time).
  std::vector<uint8_t> data(150 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 2048);
  std::ofstream(dir.path() / "c.iso", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  Drive isoCd(Personality::CdReader(),
              Medium::PressedData(MediumType::CdRom, 0, Content::MakeIso((dir.path() / "c.iso").string())));
  const uint32_t each = 4 + 2048 + 288 + 16;  // header, user data, EDC/ECC, then formatted Q
  auto longRead = In(isoCd, ReadCd(0, 150, 0x78, 0x02), 150 * each);
  ASSERT_TRUE(longRead.good());
  for (uint32_t l = 0; l < 150; l += 7) {
    auto one = In(isoCd, ReadCd(l, 1, 0x78, 0x02), each);
    ASSERT_TRUE(one.good());
    EXPECT_EQ(Slice(longRead.data, l * each, each), one.data) << l;
    EXPECT_EQ(Slice(one.data, 4, 2048), Slice(data, l * 2048, 2048)) << l;
  }
}

TEST(SimRead, XorrisoImageReadsBackByteForByte) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso not installed";
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "tree" / "sub");
  std::ofstream(dir.path() / "tree" / "sub" / "hello.txt") << "hello from the simulated disc\n";
  const std::string iso = (dir.path() / "x.iso").string();
  const std::string command = "xorriso -as mkisofs -quiet -V SIMREAD -o '" + iso + "' '" +
                              (dir.path() / "tree").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = testsupport::ReadAll(iso);
  ASSERT_EQ(bytes.size() % 2048, 0u);
  const uint32_t sectors = static_cast<uint32_t>(bytes.size() / 2048);

  Drive drive(Personality::DvdReader(), Medium::PressedData(MediumType::DvdRom, 0, Content::MakeIso(iso)));
  auto capacity = In(drive, Cdb10(0x25, 0, 0, 0, 0), 8);
  EXPECT_EQ(Be32(capacity.data.data()) + 1, sectors);
  auto all = In(drive, Read10(0, static_cast<uint16_t>(sectors)), sectors * 2048);
  ASSERT_TRUE(all.good());
  EXPECT_EQ(std::string(all.data.begin(), all.data.end()), bytes);
  EXPECT_EQ(std::string(all.data.begin() + 16 * 2048 + 40, all.data.begin() + 16 * 2048 + 47), "SIMREAD");
}

TEST(SimRead, EdgesAnswerWithTheirSense) {
  Drive drive(Personality::Burner(),
              Medium::Make(MediumType::CdRom, DiscState::Complete,
                           {Session{{Track::Data(300, Content::MakePattern(1))}}, Session{{Track::Audio(100)}}}));
  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t length;
    Sense sense;
  };
  const std::vector<Case> cases = {
      {"past the last track", Read10(11800, 1), 2048, {5, 0x21, 0}},
      {"between the sessions", Read10(305, 1), 2048, {5, 0x21, 0}},
      {"READ(10) of audio", Read10(11700, 1), 2048, {5, 0x64, 0}},
      {"READ CD asking for mode 1 on audio", ReadCd(11700, 1, 0xF8, 0, 2), 2352, {5, 0x64, 0}},
      {"READ CD asking for audio on data", ReadCd(0, 1, 0xF8, 0, 1), 2352, {5, 0x64, 0}},
      {"READ CD with C2 information", ReadCd(0, 1, 0xFA), 2646, {5, 0x24, 0}},
      {"buffer smaller than the transfer", Read10(0, 2), 2048, {0x0B, 0x4B, 0}},
  };
  for (const Case& c : cases) {
    auto a = In(drive, c.cdb, c.length);
    EXPECT_FALSE(a.good()) << c.name;
    EXPECT_EQ(a.sense(), c.sense) << c.name;
  }
  auto past = In(drive, Read10(299, 2), 2 * 2048);
  EXPECT_EQ(past.data.size(), 2u * 2048);
  EXPECT_EQ(past.result.sense[0], 0xF0) << "information field valid";
  EXPECT_EQ(Be32(past.result.sense.data() + 3), 300u);

  // Probes hand over buffers bigger than the transfer; only the transfer is written.
  auto probe = In(drive, Read10(0, 32), 32 * 2448);
  ASSERT_TRUE(probe.good());
  EXPECT_EQ(probe.result.transferred, 32u * 2048);
  EXPECT_EQ(probe.data[32 * 2048], 0);
  EXPECT_TRUE(In(drive, Read10(0, 0), 0).good());
}

TEST(SimRead, DrivePersonalityLimitsTransfersAndForms) {
  Personality p = Personality::CdReader();
  p.maxTransferSectors = 20;
  p.readCdRawPw = false;
  Drive drive(p, MixedCd());
  EXPECT_TRUE(In(drive, ReadCd(0, 20), 20 * 2352).good());
  EXPECT_EQ(In(drive, ReadCd(0, 21), 21 * 2352).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(In(drive, Read10(0, 21), 21 * 2048).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(In(drive, ReadCd(0, 1, 0xF8, 0x01), 2448).sense(), (Sense{5, 0x24, 0}));

  Personality bytes = Personality::Burner();
  bytes.maxTransferBytes = 65536;
  Drive limited(bytes, MixedCd());
  EXPECT_TRUE(In(limited, Read10(0, 32), 65536).good());
  EXPECT_EQ(In(limited, ReadCd(0, 28), 28 * 2352).sense(), (Sense{5, 0x24, 0}));
  EXPECT_TRUE(In(limited, ReadCd(0, 27), 27 * 2352).good());

  Drive dvd(Personality::Burner(), Medium::PressedData(MediumType::DvdRom, 100, Content::MakeZeros()));
  EXPECT_EQ(In(dvd, ReadCd(0, 1), 2352).sense(), (Sense{5, 0x64, 0}));

  // The speed model paces reads: 50 sectors at 1000 a second take about 50 ms (unpaced, well
  // under one). The margin is for clocks of coarse grain, such as Wine's.
  Personality paced = Personality::DvdReader();
  paced.sectorsPerSecond = 1000;
  Drive slow(paced, Medium::PressedData(MediumType::DvdRom, 100, Content::MakeZeros()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(In(slow, Read10(0, 50), 50 * 2048).good());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}
