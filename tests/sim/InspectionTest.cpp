// What each medium answers to the commands a disc inspection sends, as MMC lays the answers out.
#include <gtest/gtest.h>

#include "SimHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

// A table pairs a drive and a medium with the answers expected from them, and one loop sends the
// same inspection commands to each pair. The later tests take single discs and look deeper into
// track information, the table of contents formats, missing or incompatible media and the feature
// list. Answers are checked at fixed byte offsets, with multi-byte fields read as big-endian.
// Length fields leave out their own bytes, which explains many of the odd-looking totals.
struct Case {
  const char* name;
  Personality personality;
  Medium medium;
  uint16_t profile;
  uint8_t discStatus;
  bool erasable;
  uint8_t sessions, firstLast, lastLast;  // READ DISC INFORMATION bytes 4, 5, 6
  uint32_t lastLba;                       // READ CAPACITY
  bool invisible;                         // READ TRACK INFORMATION of track FFh answers
  // This and the free block count are compared only when the invisible track answers; the other
  // rows hold 0 as filler.
  int64_t nwa;
  uint32_t freeBlocks;
  // Whether the plain table of contents and the ATIP can be read. Blank discs have no table, and
  // only the recordable CDs have an ATIP.
  bool toc, atip;
};

// Builds DVD media as well. The state is what the medium is made with, not always what the drive
// reports: DVD+RW and restricted overwrite discs made as blank answer as complete with their full
// capacity.
Medium Cd(MediumType type, DiscState state, std::vector<Session> sessions) {
  return Medium::Make(type, state, std::move(sessions));
}

std::vector<Case> Cases() {
  const auto burner = Personality::Burner();
  const Session oneTrack{{Track::Data(1000)}};
  // On the appendable CD-R the next address is 1000 + 11400: a lead-out of 6750, a lead-in of 4500
  // and a pregap of 150 follow the first session. The free space shrinks by the same 12400. The
  // appendable DVD-RW has no such gap and goes on at 5000. An appendable disc already counts the
  // open session and its track, hence 2, 2, 2 after one recorded track. Blank discs report a last
  // address of 0.
  return {
      {"pressed CD-ROM", Personality::CdReader(), Medium::PressedData(MediumType::CdRom, 300000, Content::MakePattern(1)),
       0x08, 2, false, 1, 1, 1, 299999, false, 0, 0, true, false},
      {"blank CD-R", burner, Cd(MediumType::CdR, DiscState::Blank, {}), 0x09, 0, false, 1, 1, 1, 0, true, 0, 359849,
       false, true},
      {"appendable CD-R", burner, Cd(MediumType::CdR, DiscState::Appendable, {oneTrack}), 0x09, 1, false, 2, 2, 2, 999,
       true, 1000 + 11400, 359849 - 12400, true, true},
      {"complete CD-RW", burner,
       Cd(MediumType::CdRw, DiscState::Complete, {Session{{Track::Data(1000), Track::Audio(2000)}}}), 0x0A, 2, true, 1,
       1, 2, 2999, false, 0, 0, true, true},
      {"DVD-ROM", Personality::DvdReader(), Medium::PressedData(MediumType::DvdRom, 100000, Content::MakeZeros()), 0x10,
       2, false, 1, 1, 1, 99999, false, 0, 0, true, false},
      {"blank DVD-R", burner, Cd(MediumType::DvdR, DiscState::Blank, {}), 0x11, 0, false, 1, 1, 1, 0, true, 0, 2298496,
       false, false},
      {"appendable DVD-RW", burner,
       Cd(MediumType::DvdRwSequential, DiscState::Appendable, {Session{{Track::Data(5000)}}}), 0x14, 1, true, 2, 2, 2,
       4999, true, 5000, 2297888 - 5000, true, false},
      {"DVD-RW restricted overwrite", burner, Cd(MediumType::DvdRwRestricted, DiscState::Blank, {}), 0x13, 2, true, 1,
       1, 1, 2297887, false, 0, 0, true, false},
      {"blank DVD+R", burner, Cd(MediumType::DvdPlusR, DiscState::Blank, {}), 0x1B, 0, false, 1, 1, 1, 0, true, 0,
       2295104, false, false},
      {"DVD+RW", burner, Cd(MediumType::DvdPlusRw, DiscState::Blank, {}), 0x1A, 2, true, 1, 1, 1, 2295103, false, 0,
       0, true, false},
      {"complete DVD+R DL", burner, Cd(MediumType::DvdPlusRDl, DiscState::Complete, {oneTrack}), 0x2B, 2, false, 1, 1,
       1, 999, false, 0, 0, true, false},
      {"DVD-RAM", burner, Cd(MediumType::DvdRam, DiscState::Blank, {}), 0x12, 3, true, 1, 1, 1, 2236703, false, 0, 0,
       true, false},
      {"CD-R in a DVD reader", Personality::DvdReader(), Cd(MediumType::CdR, DiscState::Complete, {oneTrack}), 0x08, 2,
       false, 1, 1, 1, 999, false, 0, 0, true, true},
  };
}

}  // namespace

TEST(SimInspection, EachMediumAnswersAsMmcSays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Drive drive(c.personality, c.medium);
    // A blank disc counts as ready too; only a missing or unreadable medium fails here.
    EXPECT_TRUE(NoData(drive, Cdb(6, {})).Good());

    // Request type 2 returns just the named feature after an 8-byte header. The current profile
    // sits in the header at byte 6, so the first feature starts at byte 8.
    auto config = In(drive, Cdb10(0x46, 0x02, 0, 0, 2048));
    ASSERT_TRUE(config.good());
    EXPECT_EQ(Be16(config.data.data() + 6), c.profile);
    EXPECT_EQ(Be16(config.data.data() + 8), 0x0000);  // profile list feature

    auto info = In(drive, Cdb10(0x51, 0, 0, 0, 2048));
    ASSERT_TRUE(info.good());
    // The answer is 34 bytes long and the length does not count its own two.
    EXPECT_EQ(Be16(info.data.data()), 32);
    EXPECT_EQ(info.data[2] & 0x03, c.discStatus);
    EXPECT_EQ((info.data[2] >> 4) & 1, c.erasable ? 1 : 0);
    EXPECT_EQ(info.data[4], c.sessions);
    EXPECT_EQ(info.data[5], c.firstLast);
    EXPECT_EQ(info.data[6], c.lastLast);

    // The answer is the last address and not the number of sectors: 300000 sectors give 299999.
    auto capacity = In(drive, Cdb10(0x25, 0, 0, 0, 0), 8);
    ASSERT_TRUE(capacity.good());
    EXPECT_EQ(Be32(capacity.data.data()), c.lastLba);
    EXPECT_EQ(Be32(capacity.data.data() + 4), 2048u);

    // Address type 1 selects by track number. FFh names the invisible track, which exists only
    // while the disc can still take data; otherwise the number itself is a bad field.
    auto invisible = In(drive, Cdb10(0x52, 0x01, 0xFF, 0, 2048));
    EXPECT_EQ(invisible.good(), c.invisible);
    if (c.invisible) {
      const uint8_t* t = invisible.data.data();
      EXPECT_EQ(t[2], c.lastLast);
      EXPECT_TRUE(t[6] & 0x40) << "blank";
      EXPECT_TRUE(t[7] & 0x01) << "NWA valid";
      EXPECT_EQ(Be32(t + 12), c.nwa);
      EXPECT_EQ(Be32(t + 16), c.freeBlocks);
    } else {
      EXPECT_EQ(invisible.sense(), (Sense{5, 0x24, 0}));
    }

    EXPECT_EQ(In(drive, Cdb10(0x43, 0, 0, 1, 2048)).good(), c.toc);
    // The third argument fills packet bytes 2 to 5, so its top byte selects the format: 4 is the
    // ATIP here, 1 and 2 are used further down.
    auto atip = In(drive, Cdb10(0x43, 0, 0x04000000, 0, 2048));
    EXPECT_EQ(atip.good(), c.atip);
    if (c.atip) {
      EXPECT_EQ(atip.data[12], 79);  // last possible lead-out 79:59:74
      EXPECT_EQ(atip.data[13], 59);
      EXPECT_EQ(atip.data[14], 74);
    }
  }
}

TEST(SimInspection, TrackInformationByNumberAndByLba) {
  Drive drive(Personality::Burner(),
              Medium::Make(MediumType::CdR, DiscState::Complete,
                           {Session{{Track::Audio(4500), Track::Data(3000, Content::MakePattern(1), TrackMode::Mode2Form1)}}}));
  // Address type 1 reads the next argument as a track number, type 0 as a sector address.
  auto first = In(drive, Cdb10(0x52, 0x01, 1, 0, 2048));
  ASSERT_TRUE(first.good());
  // 48 bytes without the two of the length field.
  EXPECT_EQ(Be16(first.data.data()), 46);
  EXPECT_EQ(first.data[2], 1);
  EXPECT_EQ(first.data[3], 1);
  EXPECT_EQ(first.data[5] & 0x0F, 0);     // audio control
  EXPECT_EQ(first.data[6] & 0x0F, 0x0F);  // no data mode for audio
  EXPECT_EQ(Be32(first.data.data() + 24), 4500u);

  // Track 2 covers 4500 to 7499, so address 5000 must resolve to it and report its start and size,
  // not the address asked for.
  auto byLba = In(drive, Cdb10(0x52, 0x00, 5000, 0, 2048));
  ASSERT_TRUE(byLba.good());
  EXPECT_EQ(byLba.data[2], 2);
  EXPECT_EQ(byLba.data[5] & 0x0F, 4);
  EXPECT_EQ(byLba.data[6] & 0x0F, 2);  // mode 2
  EXPECT_EQ(Be32(byLba.data.data() + 8), 4500u);
  EXPECT_EQ(Be32(byLba.data.data() + 24), 3000u);

  // A track number that does not exist is a bad field (24h), while a sector beyond the end at 7500
  // is a bad address (21h).
  EXPECT_EQ(In(drive, Cdb10(0x52, 0x01, 3, 0, 2048)).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(In(drive, Cdb10(0x52, 0x00, 9000, 0, 2048)).sense(), (Sense{5, 0x21, 0}));
}

TEST(SimInspection, TocFormatsOfATwoSessionDisc) {
  Drive drive(Personality::CdReader(),
              Medium::Make(MediumType::CdRom, DiscState::Complete,
                           {Session{{Track::Audio(4500), Track::Audio(3000)}},
                            Session{{Track::Data(6000, Content::MakePattern(3), TrackMode::Mode2Form1)}}}));
  // The first session ends at 7500. Lead-out, lead-in and pregap put track 3 at 18900, and its
  // 6000 sectors put the last lead-out at 24900.
  const int64_t third = 7500 + 6750 + 4500 + 150, leadOut = third + 6000;

  auto toc = In(drive, Cdb10(0x43, 0x02, 0, 1, 2048));  // MSF form
  ASSERT_TRUE(toc.good());
  // Two bytes for the first and last track number, then four descriptors of 8 bytes: three tracks
  // and the lead-out.
  EXPECT_EQ(Be16(toc.data.data()), 2 + 4 * 8);
  // 18900 plus the 150-frame offset is 19050 frames, which is 04:14:00.
  const Msf start3 = LbaToMsf(third);
  EXPECT_EQ(toc.data[4 + 2 * 8 + 2], 3);
  EXPECT_EQ(toc.data[4 + 2 * 8 + 1], 0x14);
  EXPECT_EQ(toc.data[4 + 2 * 8 + 5], start3.minutes);
  EXPECT_EQ(toc.data[4 + 2 * 8 + 6], start3.seconds);
  EXPECT_EQ(toc.data[4 + 3 * 8 + 2], 0xAA);

  auto from2 = In(drive, Cdb10(0x43, 0, 0, 2, 2048));  // starting at track 2
  ASSERT_TRUE(from2.good());
  // The list now begins with track 2, so the lead-out moves from the fourth descriptor to the
  // third.
  EXPECT_EQ(from2.data[4 + 2], 2);
  EXPECT_EQ(Be32(from2.data.data() + 4 + 2 * 8 + 4), static_cast<uint32_t>(leadOut));

  // Format 1 describes the last session only: byte 3 is its number, byte 6 its first track, and
  // bytes 8 to 11 the start of that track.
  auto sessions = In(drive, Cdb10(0x43, 0, 0x01000000, 0, 2048));
  ASSERT_TRUE(sessions.good());
  EXPECT_EQ(Be16(sessions.data.data()), 10);
  EXPECT_EQ(sessions.data[3], 2);
  EXPECT_EQ(sessions.data[6], 3);
  EXPECT_EQ(Be32(sessions.data.data() + 8), static_cast<uint32_t>(third));

  auto full = In(drive, Cdb10(0x43, 0, 0x02000000, 1, 2048));
  ASSERT_TRUE(full.good());
  const unsigned length = Be16(full.data.data());
  // The length covers two session numbers plus entries of 11 bytes each. Checking this first keeps
  // the loop below in step with the entries.
  ASSERT_EQ((length - 2) % 11, 0u);
  struct Point {
    uint8_t session, adrControl, point, pm, ps, pf;
  };
  std::vector<Point> points;
  // Entries start after the 4-byte header. The end is length + 2 because the length leaves out its
  // own two bytes.
  for (unsigned at = 4; at < length + 2; at += 11) {
    const uint8_t* d = full.data.data() + at;
    points.push_back({d[0], d[1], d[3], d[8], d[9], d[10]});
  }
  // Looks up by session and point together, since A0h to A2h occur once in each session. It
  // returns null when there is no such entry, which the B0h check on the last session relies on.
  auto find = [&](uint8_t session, uint8_t point) -> const Point* {
    for (const Point& p : points)
      if (p.session == session && p.point == point) return &p;
    return nullptr;
  };
  // These must stop the test on failure, because the results are dereferenced below.
  for (uint8_t s : {1, 2}) {
    ASSERT_NE(find(s, 0xA0), nullptr);
    ASSERT_NE(find(s, 0xA1), nullptr);
    ASSERT_NE(find(s, 0xA2), nullptr);
  }
  // A0h carries the first track of its session, A1h the last, and A2h the start of the lead-out.
  EXPECT_EQ(find(1, 0xA0)->pm, 1);
  EXPECT_EQ(find(1, 0xA1)->pm, 2);
  EXPECT_EQ(find(2, 0xA0)->pm, 3);
  EXPECT_EQ(find(2, 0xA0)->ps, 0x20);  // CD-ROM XA
  // 7500 becomes 01:42:00 and 24900 becomes 05:34:00, both with the 150-frame offset.
  const Msf leadOut1 = LbaToMsf(7500), leadOut2 = LbaToMsf(leadOut);
  EXPECT_EQ(find(1, 0xA2)->pm, leadOut1.minutes);
  EXPECT_EQ(find(1, 0xA2)->ps, leadOut1.seconds);
  EXPECT_EQ(find(1, 0xA2)->pf, leadOut1.frames);
  EXPECT_EQ(find(2, 0xA2)->pm, leadOut2.minutes);
  EXPECT_EQ(find(2, 0xA2)->ps, leadOut2.seconds);
  EXPECT_EQ(find(2, 0xA2)->pf, leadOut2.frames);
  ASSERT_NE(find(1, 2), nullptr);
  EXPECT_EQ(MsfToLba({find(1, 2)->pm, find(1, 2)->ps, find(1, 2)->pf}), 4500);
  EXPECT_EQ(find(2, 3)->adrControl, 0x14);
  ASSERT_NE(find(1, 0xB0), nullptr) << "first session points at the next program area";
  // The upper four bits are the ADR value: 5 for this pointer, 1 for the track entries such as
  // 14h.
  EXPECT_EQ(find(1, 0xB0)->adrControl >> 4, 5);
  EXPECT_EQ(find(2, 0xB0), nullptr);

  auto info = In(drive, Cdb10(0x51, 0, 0, 0, 2048));
  EXPECT_EQ(info.data[8], 0x20);
  // A complete disc has no further session to begin, so the field is all ones.
  EXPECT_EQ(Be32(info.data.data() + 16), 0xFFFFFFFFu);
}

TEST(SimInspection, NoMediumDoorOpenAndIncompatibleMedia) {
  Drive empty(Personality::Burner(), Medium::NoMedium());
  // The last sense byte tells the two cases apart: 01h for no medium with the tray closed, 02h for
  // an open tray.
  EXPECT_EQ(In(empty, Cdb(6, {})).sense(), (Sense{2, 0x3A, 0x01}));
  // MECHANISM STATUS must answer without a medium, as its bit 10h is how a host sees the open
  // door. GET CONFIGURATION answers as well, with profile 0.
  auto mech = In(empty, Cdb(12, {{0, 0xBD}, {9, 8}}), 8);
  ASSERT_TRUE(mech.good());
  EXPECT_EQ(mech.data[1] & 0x10, 0);
  auto config = In(empty, Cdb10(0x46, 0x02, 0, 0, 2048));
  ASSERT_TRUE(config.good());
  EXPECT_EQ(Be16(config.data.data() + 6), 0);

  Drive open(Personality::Burner(), Medium::DoorOpen());
  EXPECT_EQ(In(open, Cdb10(0x25, 0, 0, 0, 0), 8).sense(), (Sense{2, 0x3A, 0x02}));
  auto openMech = In(open, Cdb(12, {{0, 0xBD}, {9, 8}}), 8);
  ASSERT_TRUE(openMech.good());
  EXPECT_EQ(openMech.data[1] & 0x10, 0x10);

  // A medium is present but of a kind this reader cannot handle, so the code is 30h rather than
  // 3Ah.
  Drive cdOnly(Personality::CdReader(), Medium::PressedData(MediumType::DvdRom, 1000, Content::MakeZeros()));
  EXPECT_EQ(In(cdOnly, Cdb(6, {})).sense(), (Sense{2, 0x30, 0x00}));
}

TEST(SimInspection, ConfigurationProfileListAndCurrentFeatures) {
  Drive drive(Personality::Burner(), Medium::Make(MediumType::DvdPlusR, DiscState::Blank));
  auto list = In(drive, Cdb10(0x46, 0x02, 0, 0, 2048));
  ASSERT_TRUE(list.good());
  const uint8_t* d = list.data.data();
  // An 8-byte header, a 4-byte feature header and 11 profiles of 4 bytes make 56; less the 4-byte
  // length field, that is 52.
  EXPECT_EQ(Be32(d), 8u + 4 + 11 * 4 - 4);
  ASSERT_EQ(d[8 + 3], 11 * 4);
  // The list names each profile the burner supports, whatever is loaded, and exactly one may carry
  // the current bit: that of the loaded DVD+R.
  int current = 0;
  for (int i = 0; i < 11; ++i) {
    const uint8_t* p = d + 12 + 4 * i;
    if (p[2] & 1) {
      ++current;
      EXPECT_EQ(Be16(p), 0x1B);
    }
  }
  EXPECT_EQ(current, 1);

  auto currentOnly = In(drive, Cdb10(0x46, 0x01, 0x00100000, 0, 2048));  // RT 1 from feature 0010h
  ASSERT_TRUE(currentOnly.good());
  // The length does not count its own 4 bytes.
  const uint32_t end = Be32(currentOnly.data.data()) + 4;
  std::vector<uint16_t> codes;
  // Features differ in size: byte 3 of each gives the bytes after its 4-byte header, so a wrong
  // value there would derail the rest of the walk.
  for (uint32_t at = 8; at < end; at += 4 + currentOnly.data[at + 3]) {
    EXPECT_EQ(currentOnly.data[at + 2] & 1, 1);
    codes.push_back(Be16(currentOnly.data.data() + at));
  }
  // Starting at 0010h leaves out the lower-numbered features, the profile list among them. The
  // comparison fixes both the set and the ascending order.
  EXPECT_EQ(codes, (std::vector<uint16_t>{0x0010, 0x001F, 0x002B}));
}
