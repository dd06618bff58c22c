// CD times of an LBA: 75 frames a second, 150 frames ahead of the LBA; the pre-gap's LBAs as
// unsigned numbers, and every other 32-bit LBA without wrapping.
#include <gtest/gtest.h>

#include "scsi/Msf.h"

TEST(LbaToMsf, KnownAnswers) {
  struct Case {
    u32 lba, minutes, seconds, frames;
  } cases[] = {
      {0, 0, 2, 0},
      {74, 0, 2, 74},
      {75, 0, 3, 0},
      {4349, 0, 59, 74},   // the last frame before the first full minute
      {4350, 1, 0, 0},
      {332800, 73, 59, 25},
      {449850, 100, 0, 0},
      {0xFFFFFF6Au, 0, 0, 0},  // -150 wraps to the start of the lead-in pre-gap
      {0xFFFFFFFFu, 0, 1, 74},  // -1
      {0x7FFFFFFFu, 477218, 37, 22},
      {0xFFFFFF69u, 954437, 10, 45},  // the largest LBA that is no pre-gap
  };
  for (const Case& c : cases) {
    u32 m = 99, s = 99, f = 99;
    EXPECT_EQ(LbaToMsf(c.lba, &m, &s, &f), 1);
    EXPECT_EQ(m, c.minutes) << c.lba;
    EXPECT_EQ(s, c.seconds) << c.lba;
    EXPECT_EQ(f, c.frames) << c.lba;
    const MsfTime t = MsfOfLba(c.lba);
    EXPECT_EQ(MsfToLba(t.minutes, t.seconds, t.frames), c.lba >= 0xFFFFFF6Au ? i64{c.lba} - (i64{1} << 32) : i64{c.lba})
        << c.lba;
  }
}

// The signed time of the disc record and the burn plan, and the unsigned conversions of the
// records' u32 LBAs, are one type and agree wherever both apply.
TEST(LbaToMsf, SignedAndUnsignedTimesAgree) {
  for (i32 lba : {-150, -149, -1, 0, 74, 75, 4349, 4350, 332800, 449849}) {
    const MsfTime fromSigned(lba);
    const MsfTime fromUnsigned = MsfOfLba(static_cast<u32>(lba));
    EXPECT_EQ(fromSigned.minutes, fromUnsigned.minutes) << lba;
    EXPECT_EQ(fromSigned.seconds, fromUnsigned.seconds) << lba;
    EXPECT_EQ(fromSigned.frames, fromUnsigned.frames) << lba;
    EXPECT_EQ(fromUnsigned.lba, lba);
  }
}
