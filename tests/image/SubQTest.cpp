// The Q sub-channel decoder of the read engine against the simulated drive's own encoder (an
// independent implementation of ECMA-130's Q frames): positions, catalogue number and ISRC come
// back as encoded, through the raw P-W interleave too, and a frame whose CRC fails is no answer.
#include <gtest/gtest.h>
#include <kvxsim/Encoder.h>

#include <array>
#include <string>

#include "image/ReadEngine.h"

namespace {

TEST(SubQ, DecodesWhatTheSimulatedDriveEncodes) {
  const std::array<uint8_t, 12> position = kvxsim::BuildSubQ(0x1, 1, 12, 0, 74, 4499);
  SubQ q = DecodeSubQ(position);
  EXPECT_TRUE(q.valid);
  EXPECT_EQ(q.adr, 1);
  EXPECT_EQ(q.control, 0x1);
  EXPECT_EQ(q.track, 12);
  EXPECT_EQ(q.index, 0);
  EXPECT_EQ(q.absoluteLba, 4499);

  q = DecodeSubQ(kvxsim::BuildSubQCatalogue(0x0, "0724384960650", 77));
  EXPECT_TRUE(q.valid);
  EXPECT_EQ(q.adr, 2);
  EXPECT_STREQ(q.text, "0724384960650");

  q = DecodeSubQ(kvxsim::BuildSubQIsrc(0x2, "GBAYE0000351", 78));
  EXPECT_TRUE(q.valid);
  EXPECT_EQ(q.adr, 3);
  EXPECT_EQ(q.control, 0x2);
  EXPECT_STREQ(q.text, "GBAYE0000351");

  std::array<uint8_t, 96> raw{};
  kvxsim::InterleaveSubchannel(true, kvxsim::BuildSubQIsrc(0x0, "USRC17607839", 5), raw);
  q = DecodeRawSubQ(raw);
  EXPECT_TRUE(q.valid);
  EXPECT_STREQ(q.text, "USRC17607839");

  for (size_t bit = 0; bit < 96; bit += 7) {
    std::array<uint8_t, 12> damaged = position;
    damaged[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    EXPECT_FALSE(DecodeSubQ(damaged).valid) << "bit " << bit;
  }
}

}  // namespace
