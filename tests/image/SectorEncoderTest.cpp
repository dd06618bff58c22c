// Raw sector encoder: layout, address bytes, refusal of unknown kinds, the EDC against a
// bit-by-bit CRC and known answers, the P/Q parity against the code's own checks (worked out
// here straight from the codeword geometry with a plain shift-and-add field multiply), and
// whole sectors against the simulated drive's separately written encoder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "image/SectorEncoder.h"
#include "kvxsim/Encoder.h"

namespace {

using Sector = std::array<u8, kRawSectorSize>;
using UserData = std::array<u8, kUserDataSize>;

UserData RandomData(std::mt19937& rng) {
  UserData d;
  for (auto& b : d) b = static_cast<u8>(rng());
  return d;
}

// CRC of ECMA-130, one bit at a time: no tables shared with the encoder.
u32 BitwiseEdc(const u8* p, size_t n) {
  u32 crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
  }
  return crc;
}

u8 Mul(u8 a, u8 b) {
  u32 r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<u8>(r);
}

// Both checks of a codeword c_0..c_(n-1): sum c_i = 0 and sum alpha^(n-1-i) c_i = 0, the
// weighted sum taken Horner style.
bool CodewordChecks(const std::vector<u8>& c) {
  u8 sum = 0, weighted = 0;
  for (u8 v : c) {
    sum ^= v;
    weighted = static_cast<u8>(Mul(weighted, 2) ^ v);
  }
  return sum == 0 && weighted == 0;
}

// Walks every P and Q codeword of the parity region (from byte 12; for mode 2 form 1 with the
// header zeroed) and returns how many fail their checks.
int FailingCodewords(const Sector& sector, bool headerCountsAsZero) {
  Sector s = sector;
  if (headerCountsAsZero) std::memset(s.data() + 12, 0, 4);
  const u8* region = s.data() + 12;
  int failing = 0;
  for (int plane = 0; plane < 2; ++plane) {
    for (int c = 0; c < 43; ++c) {
      std::vector<u8> word;
      for (int r = 0; r < 24; ++r) word.push_back(region[86 * r + 2 * c + plane]);
      word.push_back(region[2064 + 2 * c + plane]);
      word.push_back(region[2150 + 2 * c + plane]);
      failing += !CodewordChecks(word);
    }
    for (int d = 0; d < 26; ++d) {
      std::vector<u8> word;
      for (int i = 0; i < 43; ++i) word.push_back(region[(86 * d + 88 * i) % 2236 + plane]);
      word.push_back(region[2236 + 2 * d + plane]);
      word.push_back(region[2288 + 2 * d + plane]);
      failing += !CodewordChecks(word);
    }
  }
  return failing;
}

Sector Build(i32 kind, u32 lba, const UserData& data) {
  Sector s;
  s.fill(0xA5);
  EXPECT_TRUE(BuildSectorFromData(kind, lba, data.data(), s.data()));
  return s;
}

TEST(SectorEncoder, AddressBytesAreTheBcdTimeOfLbaPlus150) {
  struct Case {
    u32 lba;
    u8 m, s, f;
  } cases[] = {
      {0, 0x00, 0x02, 0x00},      {16, 0x00, 0x02, 0x16},     {4350, 0x01, 0x00, 0x00},
      {74, 0x00, 0x02, 0x74},     {449849, 0x99, 0x59, 0x74},  // the last time two digits hold
      {static_cast<u32>(-150), 0x00, 0x00, 0x00},             // the pregap before LBA 0
      {static_cast<u32>(-1), 0x00, 0x01, 0x74},
  };
  UserData zero{};
  for (const Case& c : cases) {
    for (i32 kind : {SECTOR_KIND_MODE1, SECTOR_KIND_MODE2_FORM1}) {
      SCOPED_TRACE(testing::Message() << "lba " << c.lba << " kind " << kind);
      Sector s = Build(kind, c.lba, zero);
      EXPECT_EQ(s[12], c.m);
      EXPECT_EQ(s[13], c.s);
      EXPECT_EQ(s[14], c.f);
      EXPECT_EQ(s[15], kind == SECTOR_KIND_MODE1 ? 1 : 2);

      Sector h;
      h.fill(0x5A);
      WriteSectorHeader(h.data(), 7, c.lba);
      EXPECT_EQ(0, std::memcmp(h.data(), s.data(), 15));
      EXPECT_EQ(h[15], 7);
      EXPECT_EQ(h[16], 0x5A);  // nothing past the header
    }
  }
}

TEST(SectorEncoder, LayoutOfBothKinds) {
  std::mt19937 rng(7);
  const UserData data = RandomData(rng);
  const u8 sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

  Sector m1 = Build(SECTOR_KIND_MODE1, 1234, data);
  EXPECT_EQ(0, std::memcmp(m1.data(), sync, 12));
  EXPECT_EQ(0, std::memcmp(m1.data() + 16, data.data(), 2048));
  EXPECT_EQ(bytes::LoadLe32(m1.data() + 2064), BitwiseEdc(m1.data(), 2064));
  for (int i = 2068; i < 2076; ++i) EXPECT_EQ(m1[i], 0) << i;

  Sector m2 = Build(SECTOR_KIND_MODE2_FORM1, 1234, data);
  EXPECT_EQ(0, std::memcmp(m2.data(), sync, 12));
  EXPECT_EQ(0, std::memcmp(m2.data() + 12, m1.data() + 12, 3));  // same address
  for (int i = 16; i < 24; ++i) EXPECT_EQ(m2[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(m2.data() + 24, data.data(), 2048));
  EXPECT_EQ(bytes::LoadLe32(m2.data() + 2072), BitwiseEdc(m2.data() + 16, 2056));
}

TEST(SectorEncoder, UnknownKindsLeaveTheBufferUntouched) {
  UserData data;
  data.fill(0x33);
  for (i32 kind : {2, 0, 4, -1}) {
    Sector s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<u8>(i * 7);
    const Sector before = s;
    EXPECT_FALSE(BuildSectorFromData(kind, 100, data.data(), s.data())) << kind;
    EXPECT_FALSE(BuildSectorFromHeader(kind, 0, 2, 0, s.data())) << kind;
    EXPECT_EQ(s, before) << kind;
  }
}

TEST(SectorEncoder, BothBuildersMakeTheSameSector) {
  std::mt19937 rng(11);
  for (i32 kind : {SECTOR_KIND_MODE1, SECTOR_KIND_MODE2_FORM1}) {
    for (u32 lba : {0u, 16u, 4350u, 333000u}) {
      const UserData data = RandomData(rng);
      const Sector fromData = Build(kind, lba, data);

      // Only the user data is in place; everything around it is stale.
      Sector fromHeader;
      fromHeader.fill(0xEE);
      std::memcpy(fromHeader.data() + (kind == SECTOR_KIND_MODE1 ? 16 : 24), data.data(), 2048);
      ASSERT_TRUE(BuildSectorFromHeader(kind, fromData[12], fromData[13], fromData[14],
                                        fromHeader.data()));
      EXPECT_EQ(fromHeader, fromData) << "kind " << kind << " lba " << lba;
    }
  }
}

TEST(SectorEncoder, EveryCodewordPassesBothChecks) {
  std::mt19937 rng(3);
  std::vector<UserData> inputs = {UserData{}, RandomData(rng), RandomData(rng)};
  UserData ones;
  ones.fill(0xFF);
  inputs.push_back(ones);
  for (const UserData& data : inputs) {
    for (u32 lba : {0u, 4350u, 271828u}) {
      EXPECT_EQ(FailingCodewords(Build(SECTOR_KIND_MODE1, lba, data), false), 0) << lba;
      EXPECT_EQ(FailingCodewords(Build(SECTOR_KIND_MODE2_FORM1, lba, data), true), 0) << lba;
    }
  }
  // And the checks do notice a single wrong byte anywhere in the region.
  Sector s = Build(SECTOR_KIND_MODE1, 16, inputs[1]);
  for (u32 offset : {12u, 15u, 1000u, 2063u, 2075u, 2076u, 2247u, 2248u, 2351u}) {
    Sector bad = s;
    bad[offset] ^= 0x01;
    EXPECT_GT(FailingCodewords(bad, false), 0) << offset;
  }
}

// The zero-user-data case is the one the image reader builds from address bytes alone.
TEST(SectorEncoder, HeaderOnlyZeroSectorPassesChecks) {
  Sector s{};
  ASSERT_TRUE(BuildSectorFromHeader(SECTOR_KIND_MODE1, 0x00, 0x02, 0x16, s.data()));
  EXPECT_EQ(FailingCodewords(s, false), 0);
  EXPECT_EQ(bytes::LoadLe32(s.data() + 2064), BitwiseEdc(s.data(), 2064));
}

TEST(SectorEncoder, Mode2ParityAndEdcIgnoreTheHeader) {
  std::mt19937 rng(5);
  const UserData data = RandomData(rng);
  const Sector a = Build(SECTOR_KIND_MODE2_FORM1, 0, data);
  const Sector b = Build(SECTOR_KIND_MODE2_FORM1, 271828, data);
  Sector c;
  std::memcpy(c.data() + 24, data.data(), 2048);
  ASSERT_TRUE(BuildSectorFromHeader(SECTOR_KIND_MODE2_FORM1, 0xFF, 0xFF, 0xFF, c.data()));
  for (const Sector* other : {&b, static_cast<const Sector*>(&c)}) {
    ASSERT_NE(0, std::memcmp(a.data() + 12, other->data() + 12, 3));
    // Everything from the subheader on: EDC, P and Q.
    EXPECT_EQ(0, std::memcmp(a.data() + 16, other->data() + 16, kRawSectorSize - 16));
  }
}

TEST(SectorEncoder, Mode1ParityDependsOnTheHeader) {
  std::mt19937 rng(6);
  const UserData data = RandomData(rng);
  const Sector a = Build(SECTOR_KIND_MODE1, 0, data);
  const Sector b = Build(SECTOR_KIND_MODE1, 1, data);
  EXPECT_NE(0, std::memcmp(a.data() + 2064, b.data() + 2064, 4));    // EDC
  EXPECT_NE(0, std::memcmp(a.data() + 2076, b.data() + 2076, 172));  // P
  EXPECT_NE(0, std::memcmp(a.data() + 2248, b.data() + 2248, 104));  // Q
}

TEST(SectorEncoder, EdcKnownAnswers) {
  const char* check = "123456789";
  EXPECT_EQ(ComputeEdc(reinterpret_cast<const u8*>(check), 0, 8), 0x6EC2EDC4u);

  // A mode 2 form 2 sector with zero user data: subheader 00 00 20 00 00 00 20 00, EDC over
  // 16..2347.
  Sector form2{};
  const u8 subheader[8] = {0, 0, 0x20, 0, 0, 0, 0x20, 0};
  std::memcpy(form2.data() + 16, subheader, 8);
  EXPECT_EQ(ComputeEdc(form2.data(), 16, 2347), 0xBEB0133Fu);

  EXPECT_EQ(ComputeEdc(form2.data(), 5, 4), 0u);
  EXPECT_EQ(ComputeEdc(form2.data(), 2351, 0), 0u);
}

TEST(SectorEncoder, EdcMatchesBitwiseCrcForEveryLengthAndStart) {
  std::mt19937 rng(9);
  std::vector<u8> buf(256);
  for (auto& b : buf) b = static_cast<u8>(rng());
  for (u32 first = 0; first < 20; ++first) {
    for (u32 length = 1; first + length <= buf.size(); ++length) {
      ASSERT_EQ(ComputeEdc(buf.data(), first, first + length - 1),
                BitwiseEdc(buf.data() + first, length))
          << "first " << first << " length " << length;
    }
  }
}

// The simulated drive builds the sectors a burned disc reads back as; both encoders must agree
// on every byte, across the whole address range and the pregap before LBA 0.
TEST(SectorEncoder, AgreesWithTheSimulatedDrivesEncoder) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int64_t> lbas(-150, 449849);
  const std::array<u8, 8> zeroSubheader{};
  int mismatches = 0;
  for (int n = 0; n < 4000 && mismatches < 5; ++n) {
    const bool mode1 = n % 2 == 0;
    const int64_t lba = n < 4 ? -150 + n : lbas(rng);
    const UserData data = RandomData(rng);

    const Sector ours = Build(mode1 ? SECTOR_KIND_MODE1 : SECTOR_KIND_MODE2_FORM1,
                              static_cast<u32>(lba), data);
    Sector theirs{};
    kvxsim::EncodeSector(mode1 ? kvxsim::SectorKind::Mode1 : kvxsim::SectorKind::Mode2Form1, lba,
                         data, theirs, zeroSubheader);
    if (ours != theirs) {
      size_t at = 0;
      while (ours[at] == theirs[at]) ++at;
      ADD_FAILURE() << (mode1 ? "mode 1" : "mode 2 form 1") << " lba " << lba
                    << ": first difference at byte " << at;
      ++mismatches;
    }
  }
  // The EDC alone, over arbitrary stretches.
  for (int n = 0; n < 200; ++n) {
    const UserData data = RandomData(rng);
    const u32 first = rng() % 2048;
    const u32 last = first + rng() % (2048 - first);
    ASSERT_EQ(ComputeEdc(data.data(), first, last),
              kvxsim::Edc(std::span<const u8>(data.data() + first, last - first + 1)))
        << first << ".." << last;
  }
}

}  // namespace
