// Mode pages, drive state commands and the shared checks before dispatch.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

std::vector<uint8_t> ModeSense(uint8_t page, uint8_t b1 = 0, uint8_t control = 0) {
  auto cdb = Cdb(10, {{0, 0x5A}, {1, b1}, {2, static_cast<uint8_t>(control << 6 | page)}});
  Put16(cdb, 7, 1024);
  return cdb;
}

std::vector<uint8_t> ModeSelect(uint16_t length) {
  auto cdb = Cdb(10, {{0, 0x55}, {1, 0x10}});
  Put16(cdb, 7, length);
  return cdb;
}

// The current page 05h as MODE SENSE gives it (the drive keeps no block descriptor here).
std::vector<uint8_t> Page05(Drive& drive) {
  auto a = In(drive, ModeSense(0x05, 0x08), 1024);
  EXPECT_TRUE(a.good());
  return std::vector<uint8_t>(a.data.begin() + 8, a.data.begin() + 8 + 52);
}

// A MODE SELECT parameter list: an 8-byte header of zeros, then the pages. Sized once and copied
// into, because GCC 12 at -O3 misreads the growth of an 8-byte vector by insert as an overflow.
std::vector<uint8_t> List(const std::vector<uint8_t>& pages) {
  std::vector<uint8_t> list(8 + pages.size(), 0);
  std::copy(pages.begin(), pages.end(), list.begin() + 8);
  return list;
}

}  // namespace

TEST(SimModes, BlockDescriptorPlacesThePage) {
  Personality p = Personality::Burner();
  p.blockDescriptor = true;
  Drive with(p, Medium::Make(MediumType::CdR, DiscState::Blank));
  auto a = In(with, ModeSense(0x2A), 1024);
  ASSERT_TRUE(a.good());
  EXPECT_EQ(Be16(a.data.data() + 6), 8);
  EXPECT_EQ(a.data[16] & 0x3F, 0x2A);
  EXPECT_EQ(Be16(a.data.data()) + 2u, 16u + a.data[17] + 2);
  EXPECT_EQ(a.data[8 + 7], 0x00);  // block length 2048 = 00 08 00
  EXPECT_EQ(a.data[8 + 6], 0x08);

  auto dbd = In(with, ModeSense(0x2A, 0x08), 1024);
  EXPECT_EQ(Be16(dbd.data.data() + 6), 0);
  EXPECT_EQ(dbd.data[8] & 0x3F, 0x2A);

  // The default: no block descriptor, as MMC drives answer and programs expect.
  Drive without(Personality::Burner(), Medium::Make(MediumType::CdR, DiscState::Blank));
  auto b = In(without, ModeSense(0x2A), 1024);
  EXPECT_EQ(Be16(b.data.data() + 6), 0);
  EXPECT_EQ(b.data[8] & 0x3F, 0x2A);
}

TEST(SimModes, CapabilitiesPageReflectsPersonalityAndSpeeds) {
  Personality p = Personality::Burner();
  p.writeSpeeds = {7056, 2822, 706};
  p.bufe = true;
  p.audioPlay = false;
  Drive drive(p, Medium::Make(MediumType::CdR, DiscState::Blank));
  auto page = [&] {
    auto a = In(drive, ModeSense(0x2A, 0x08), 1024);
    EXPECT_TRUE(a.good());
    return std::vector<uint8_t>(a.data.begin() + 8, a.data.end());
  };
  auto pg = page();
  EXPECT_EQ(pg[1], 30 + 4 * 3);
  EXPECT_EQ(pg[4] & 0x81, 0x80) << "BUF set, audio play clear";
  EXPECT_EQ(Be16(pg.data() + 30), 3);
  EXPECT_EQ(Be16(pg.data() + 32 + 2), 7056);
  EXPECT_EQ(Be16(pg.data() + 40 + 2), 706);

  auto speed = Cdb(10, {{0, 0xBB}});  // sent in 10 bytes, as hosts do; the packet is padded
  Put16(speed, 2, 1411);
  Put16(speed, 4, 3000);
  ASSERT_TRUE(NoData(drive, speed).Good());
  pg = page();
  EXPECT_EQ(Be16(pg.data() + 14), 1411);
  EXPECT_EQ(Be16(pg.data() + 28), 2822) << "fastest supported speed not above the request";
  Put16(speed, 2, 0xFFFF);
  Put16(speed, 4, 0xFFFF);
  ASSERT_TRUE(NoData(drive, speed).Good());
  EXPECT_EQ(drive.State().readSpeed, 7056);
  EXPECT_EQ(drive.State().writeSpeed, 7056);

  Drive reader(Personality::CdReader(), Medium::NoMedium());
  EXPECT_EQ(In(reader, ModeSense(0x05), 1024).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(In(reader, ModeSense(0x2A, 0, 3), 1024).sense(), (Sense{5, 0x39, 0}));
}

TEST(SimModes, ModeSelectValidatesTheWholeListBeforeApplying) {
  Drive drive(Personality::Burner(), Medium::Make(MediumType::CdR, DiscState::Blank));
  const auto original = Page05(drive);
  auto changed = original;
  changed[2] = static_cast<uint8_t>((changed[2] & 0xF0) | 0x02);  // session at once
  changed[4] = 0x08;
  changed[8] = 0x20;

  // A good page 05h followed by an attempt to change the fixed page 2Ah: nothing is applied.
  auto cap = In(drive, ModeSense(0x2A, 0x08), 1024);
  std::vector<uint8_t> page2a(cap.data.begin() + 8, cap.data.begin() + 8 + cap.data[9] + 2);
  page2a[8] ^= 0x01;
  auto both = changed;
  both.insert(both.end(), page2a.begin(), page2a.end());
  auto bad = List(both);
  EXPECT_EQ(Out(drive, ModeSelect(static_cast<uint16_t>(bad.size())), bad).SenseCode(), (Sense{5, 0x26, 0}));
  EXPECT_EQ(Page05(drive), original);

  auto badType = changed;
  badType[4] = 0x05;  // reserved data block type
  auto list = List(badType);
  EXPECT_EQ(Out(drive, ModeSelect(static_cast<uint16_t>(list.size())), list).SenseCode(), (Sense{5, 0x26, 0}));
  EXPECT_EQ(Page05(drive), original);

  auto good = List(changed);
  ASSERT_TRUE(Out(drive, ModeSelect(static_cast<uint16_t>(good.size())), good).Good());
  EXPECT_EQ(Page05(drive), changed);
  EXPECT_EQ(drive.State().writeParameters, changed);

  auto noPf = Cdb(10, {{0, 0x55}});
  Put16(noPf, 7, static_cast<uint16_t>(good.size()));
  EXPECT_EQ(Out(drive, noPf, good).SenseCode(), (Sense{5, 0x24, 0}));
  auto truncated = good;
  truncated.resize(30);
  EXPECT_EQ(Out(drive, ModeSelect(30), truncated).SenseCode(), (Sense{5, 0x1A, 0}));
}

TEST(SimModes, LockSpeedsStreamingAndHousekeeping) {
  Drive drive(Personality::Burner(), Medium::Make(MediumType::DvdPlusR, DiscState::Blank));
  ASSERT_TRUE(NoData(drive, Cdb(6, {{0, 0x1E}, {4, 1}})).Good());
  EXPECT_TRUE(drive.State().locked);
  EXPECT_FALSE(drive.OpenDoor());
  auto cap = In(drive, ModeSense(0x2A, 0x08), 1024);
  EXPECT_EQ(cap.data[8 + 6] & 0x02, 0x02) << "lock state";
  ASSERT_TRUE(NoData(drive, Cdb(6, {{0, 0x1E}, {4, 0}})).Good());
  ASSERT_TRUE(NoData(drive, Cdb(6, {{0, 0x1E}, {4, 1}})).Good());
  ASSERT_TRUE(NoData(drive, Cdb(6, {{0, 0x1E}, {4, 0}})).Good());
  const DriveState s = drive.State();
  EXPECT_FALSE(s.locked);
  EXPECT_EQ(s.preventCount, 2u);
  EXPECT_EQ(s.allowCount, 2u);

  std::vector<uint8_t> perf(28, 0);
  perf[11] = 0xFF;  // end LBA
  perf[15] = 0x10;  // read size
  perf[19] = 0x01;  // read time
  auto streaming = Cdb(12, {{0, 0xB6}, {10, 28}});
  ASSERT_TRUE(Out(drive, streaming, perf).Good());
  EXPECT_EQ(drive.State().streaming, perf);
  std::vector<uint8_t> backwards = perf;
  backwards[7] = 0xFF;
  backwards[6] = 0x01;  // start above end
  EXPECT_EQ(Out(drive, streaming, backwards).SenseCode(), (Sense{5, 0x26, 0}));

  EXPECT_TRUE(NoData(drive, Cdb(6, {{0, 0x01}})).Good());
  EXPECT_TRUE(NoData(drive, Cdb(10, {{0, 0x01}})).Good());
  EXPECT_TRUE(NoData(drive, Cdb(10, {{0, 0x35}})).Good());
}

TEST(SimModes, SharedChecksComeBeforeTheHandler) {
  Drive drive(Personality::Burner(), Medium::NoMedium());
  EXPECT_EQ(NoData(drive, Cdb(12, {{0, 0xA3}})).SenseCode(), (Sense{5, 0x20, 0}));
  auto sense = In(drive, Cdb(6, {{0, 0x03}, {4, 18}}), 18);
  ASSERT_TRUE(sense.good());
  EXPECT_EQ(sense.data[0], 0x70);
  EXPECT_EQ(sense.data[2], 0x02);
  EXPECT_EQ(sense.data[12], 0x3A);

  drive.InsertMedium(Medium::Make(MediumType::CdR, DiscState::Blank));
  auto inquiry = In(drive, Cdb(6, {{0, 0x12}, {4, 36}}), 36);
  EXPECT_TRUE(inquiry.good()) << "INQUIRY is not held up by a unit attention";
  EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 14), "KVXSIM");
  EXPECT_EQ(NoData(drive, Cdb(6, {})).SenseCode(), (Sense{6, 0x28, 0}));
  EXPECT_TRUE(NoData(drive, Cdb(6, {})).Good());

  drive.InsertMedium(Medium::Make(MediumType::DvdPlusR, DiscState::Blank));
  auto reported = In(drive, Cdb(6, {{0, 0x03}, {4, 18}}), 18);
  EXPECT_EQ(reported.data[2], 0x06) << "REQUEST SENSE reports and clears the attention";
  EXPECT_TRUE(NoData(drive, Cdb(6, {})).Good());

  drive.InsertMedium(Medium::Make(MediumType::CdR, DiscState::Blank), false);
  EXPECT_TRUE(NoData(drive, Cdb(6, {})).Good());
  ASSERT_TRUE(drive.OpenDoor());
  EXPECT_EQ(NoData(drive, Cdb(6, {})).SenseCode(), (Sense{2, 0x3A, 0x02}));
  drive.CloseDoor();
  EXPECT_EQ(NoData(drive, Cdb(6, {})).SenseCode(), (Sense{6, 0x28, 0}));
}

TEST(SimModes, CommandLogKeepsWhatTheHostSent) {
  Drive drive(Personality::Burner(), Medium::Make(MediumType::CdR, DiscState::Blank));
  const auto page = Page05(drive);
  auto list = List(page);
  drive.ClearLog();
  ASSERT_TRUE(Out(drive, ModeSelect(static_cast<uint16_t>(list.size())), list).Good());
  In(drive, Read10(5, 1), 2048);
  const auto log = drive.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb, ModeSelect(static_cast<uint16_t>(list.size())));
  EXPECT_EQ(log[0].direction, Direction::Out);
  EXPECT_EQ(log[0].dataOut, list);
  EXPECT_EQ(log[1].opcode(), 0x28);
  EXPECT_EQ(log[1].dataLength, 2048u);
  EXPECT_EQ(log[1].result.SenseCode(), (Sense{5, 0x21, 0}));
  EXPECT_EQ(drive.CountOf(0x55), 1u);
}

// However long the drive runs, the log holds the last logCommands commands and at most
// kLogDataBytes of what they sent; the counts cover every command.
TEST(SimModes, CommandLogIsBoundedButCountsEverything) {
  Personality p = Personality::Burner();
  p.logCommands = 100;
  Drive drive(p, Medium::Blank(MediumType::DvdPlusRw));
  const uint32_t blocks = 32;
  const uint32_t writes = static_cast<uint32_t>(kLogDataBytes / (blocks * 2048)) + 20;
  for (uint32_t i = 0; i < writes; ++i) {
    auto cdb = Cdb10(0x2A, 0, i * blocks, 0, static_cast<uint16_t>(blocks));
    std::vector<uint8_t> data(blocks * 2048, static_cast<uint8_t>(i));
    ASSERT_TRUE(Out(drive, cdb, data).Good()) << i;
    if (i % 2 == 0) NoData(drive, Cdb(6, {}));
  }
  auto log = drive.Log();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(drive.CountOf(0x2A), writes);
  EXPECT_EQ(drive.CountOf(0x00), (writes + 1) / 2);
  size_t kept = 0;
  for (const LoggedCommand& c : log) kept += c.dataOut.size();
  EXPECT_LE(kept, kLogDataBytes);
  const LoggedCommand& last = log.back().opcode() == 0x2A ? log.back() : log[log.size() - 2];
  EXPECT_EQ(last.dataOut, std::vector<uint8_t>(blocks * 2048, static_cast<uint8_t>(writes - 1)));
  const auto dropped = std::find_if(log.begin(), log.end(), [](const LoggedCommand& c) {
    return c.opcode() == 0x2A && c.dataOut.empty();
  });
  ASSERT_NE(dropped, log.end()) << "the oldest writes' bytes are let go";
  EXPECT_EQ(dropped->dataLength, blocks * 2048) << "and keep their length";

  drive.ClearLog();
  EXPECT_TRUE(drive.Log().empty());
  EXPECT_EQ(drive.CountOf(0x2A), 0u);
}
