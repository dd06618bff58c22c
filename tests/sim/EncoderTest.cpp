// The simulator's own sector encoder: known check values, the codeword checks of every P and Q
// codeword, and the Q sub-channel CRC.
#include <gtest/gtest.h>

#include <cstring>

#include "SimHelpers.h"

using namespace kvxsim;
using simtest::Le32;

namespace {

std::array<uint8_t, kRawSectorSize> Build(SectorKind kind, int64_t lba, const std::vector<uint8_t>& user,
                                          std::span<const uint8_t, 8> subheader = kForm1Subheader) {
  std::array<uint8_t, kRawSectorSize> s{};
  EncodeSector(kind, lba, user, s, subheader);
  return s;
}

// CRC-16 remainder of the message with its (re-inverted) CRC appended: zero for a valid Q.
uint16_t Remainder(std::array<uint8_t, 12> q) {
  q[10] = static_cast<uint8_t>(~q[10]);
  q[11] = static_cast<uint8_t>(~q[11]);
  uint16_t crc = 0;
  for (uint8_t b : q) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = (crc >> 15) ^ ((b >> bit) & 1);
      crc = static_cast<uint16_t>(crc << 1);
      if (top) crc ^= 0x1021;
    }
  }
  return crc;
}

}  // namespace

TEST(SimEncoder, EdcCheckValue) {
  const char* text = "123456789";
  EXPECT_EQ(Edc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), 9)), 0x6EC2EDC4u);
}

// The EDC of every length, against the polynomial worked bit by bit: the fast paths (whole
// 16-byte blocks, then the tail) must agree wherever a block or the tail ends.
TEST(SimEncoder, EdcOfAnyLengthMatchesTheBitwiseCrc) {
  std::vector<uint8_t> bytes(2400);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 151 + (i >> 5));
  auto bitwise = [&](size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
      crc ^= bytes[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0u);
    }
    return crc;
  };
  for (size_t n = 0; n <= 300; ++n) ASSERT_EQ(Edc(std::span<const uint8_t>(bytes.data(), n)), bitwise(n)) << n;
  for (size_t n : {2056u, 2064u, 2332u, 2400u}) EXPECT_EQ(Edc(std::span<const uint8_t>(bytes.data(), n)), bitwise(n)) << n;
}

// A mode 2 form 2 sector of zero user data with the form 2 subheader (submode 20h) has the EDC
// 0xBEB0133F, stored 3F 13 B0 BE, whatever its address: the EDC covers subheader and data only.
TEST(SimEncoder, ZeroForm2SectorHasTheKnownEdc) {
  const std::vector<uint8_t> zeros(2324, 0);
  for (int64_t lba : {-150, 0, 16, 123456}) {
    const auto s = Build(SectorKind::Mode2Form2, lba, zeros, kForm2Subheader);
    EXPECT_EQ(Le32(s.data() + 2348), 0xBEB0133Fu) << lba;
    EXPECT_EQ(s[2348], 0x3F);
    EXPECT_EQ(s[2351], 0xBE);
  }
}

TEST(SimEncoder, HeaderCarriesTheBcdAddressAndMode) {
  struct Case {
    int64_t lba;
    uint8_t m, s, f;
  };
  for (const Case c : {Case{0, 0x00, 0x02, 0x00}, Case{16, 0x00, 0x02, 0x16}, Case{4350, 0x01, 0x00, 0x00},
                       Case{359849, 0x79, 0x59, 0x74}}) {
    const auto s = Build(SectorKind::Mode1, c.lba, simtest::Pattern(1, c.lba));
    EXPECT_EQ(s[0], 0x00);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(s[i], 0xFF);
    EXPECT_EQ(s[11], 0x00);
    EXPECT_EQ(s[12], c.m) << c.lba;
    EXPECT_EQ(s[13], c.s) << c.lba;
    EXPECT_EQ(s[14], c.f) << c.lba;
    EXPECT_EQ(s[15], 1);
  }
}

TEST(SimEncoder, Mode1LayoutEdcAndParity) {
  for (int64_t lba : {0, 1, 4349, 250000}) {
    const auto user = simtest::Pattern(7, lba);
    const auto s = Build(SectorKind::Mode1, lba, user);
    EXPECT_EQ(std::memcmp(s.data() + 16, user.data(), 2048), 0);
    EXPECT_EQ(Le32(s.data() + 2064), Edc(std::span<const uint8_t>(s.data(), 2064)));
    for (int i = 2068; i < 2076; ++i) EXPECT_EQ(s[i], 0) << i;
    EXPECT_TRUE(ParityValid(s, false)) << lba;
  }
  const auto zero = Build(SectorKind::Mode1, 0, std::vector<uint8_t>(2048, 0));
  EXPECT_TRUE(ParityValid(zero, false));
}

TEST(SimEncoder, Form1LayoutEdcAndParityWithHeaderCountedAsZero) {
  for (int64_t lba : {0, 18900, 300000}) {
    const auto user = simtest::Pattern(9, lba);
    const auto s = Build(SectorKind::Mode2Form1, lba, user);
    EXPECT_EQ(s[15], 2);
    EXPECT_EQ(std::memcmp(s.data() + 16, kForm1Subheader.data(), 8), 0);
    EXPECT_EQ(std::memcmp(s.data() + 24, user.data(), 2048), 0);
    EXPECT_EQ(Le32(s.data() + 2072), Edc(std::span<const uint8_t>(s.data() + 16, 2056)));
    EXPECT_TRUE(ParityValid(s, true)) << lba;
    EXPECT_FALSE(ParityValid(s, false)) << "the header takes no part in form 1 parity";
  }
}

TEST(SimEncoder, ParityDependsOnTheHeaderOnlyInMode1) {
  const auto user = simtest::Pattern(3, 500);
  const auto a1 = Build(SectorKind::Mode1, 500, user), b1 = Build(SectorKind::Mode1, 501, user);
  EXPECT_NE(std::memcmp(a1.data() + 2076, b1.data() + 2076, 276), 0);
  const auto a2 = Build(SectorKind::Mode2Form1, 500, user), b2 = Build(SectorKind::Mode2Form1, 501, user);
  EXPECT_EQ(std::memcmp(a2.data() + 2072, b2.data() + 2072, 280), 0);
}

TEST(SimEncoder, AnySingleByteErrorBreaksACodeword) {
  const auto good = Build(SectorKind::Mode1, 1234, simtest::Pattern(5, 1234));
  // Header, user data, the zero field, P parity, Q parity, and the last byte of the sector.
  for (size_t at : {12u, 15u, 16u, 1000u, 2063u, 2070u, 2076u, 2161u, 2247u, 2248u, 2300u, 2351u}) {
    auto bad = good;
    bad[at] ^= 0x5A;
    EXPECT_FALSE(ParityValid(bad, false)) << at;
  }
}

TEST(SimEncoder, SubQCrcAndInterleaving) {
  const auto q = BuildSubQ(0x04, 1, 12, 1, 4500 + 75 + 3, 100000);
  EXPECT_EQ(q[0], 0x41);
  EXPECT_EQ(q[1], 0x12);
  EXPECT_EQ(q[3], 0x01);
  EXPECT_EQ(q[4], 0x01);
  EXPECT_EQ(q[5], 0x03);
  EXPECT_EQ(Remainder(q), 0);
  auto broken = q;
  broken[7] ^= 0x01;
  EXPECT_NE(Remainder(broken), 0);

  std::array<uint8_t, 96> raw{};
  InterleaveSubchannel(true, q, raw);
  for (uint8_t b : raw) EXPECT_EQ(b & 0xBF, 0x80);  // P set, R..W clear
  EXPECT_EQ(ExtractSubQ(raw), q);
}

TEST(SimEncoder, PatternDiffersBetweenSectorsAndSeeds) {
  EXPECT_EQ(simtest::Pattern(1, 10), simtest::Pattern(1, 10));
  EXPECT_NE(simtest::Pattern(1, 10), simtest::Pattern(1, 11));
  EXPECT_NE(simtest::Pattern(1, 10), simtest::Pattern(2, 10));
  // Not periodic inside a sector: the two halves of a sector differ.
  const auto p = simtest::Pattern(1, 10);
  EXPECT_NE(std::memcmp(p.data(), p.data() + 1024, 1024), 0);
}
