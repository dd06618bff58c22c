// DVD recording by profile on the wire: write page, RESERVE TRACK, timestamps, sequential and
// in-place writes, CLOSE TRACK/SESSION functions, long-write polling.
#include <gtest/gtest.h>

#include "RecordingHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

const WritePage kIncremental{.writeType = 0, .linkSizeValid = true, .linkSize = 16};
const WritePage kDiscAtOnce{.writeType = 2};

Result SendTimestamp(Drive& d) {
  std::vector<uint8_t> list(4 + 4 + 14, 0);
  list[1] = static_cast<uint8_t>(list.size() - 2);
  const char* stamp = "20261224041500";
  std::copy(stamp, stamp + 14, list.begin() + 8);
  auto cdb = Cdb(12, {{0, 0xBF}, {7, 0x0F}});
  Put16(cdb, 8, static_cast<uint32_t>(list.size()));
  return Out(d, cdb, list);
}

int32_t Nwa(Drive& d) {
  auto a = TrackInfo(d, 0xFF);
  EXPECT_TRUE(a.good());
  EXPECT_EQ(a.data[7] & 0x01, 0x01) << "NWA valid";
  return static_cast<int32_t>(Be32(&a.data[12]));
}

uint8_t DiscStatus(Drive& d) { return DiscInfo(d).data[2] & 0x03; }

TEST(SimDvdRecording, DvdRIncrementalTrackThenClosedDisc) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::DvdR));
  EXPECT_EQ(Write(d, 0, 16, Blocks(1, 0, 16, 2048)).SenseCode(), (Sense{5, 0x64, 0}))
      << "track at once is no DVD-R write type";
  ASSERT_TRUE(SelectWritePage(d, {.writeType = 0}).Good());
  EXPECT_EQ(Write(d, 0, 16, Blocks(1, 0, 16, 2048)).SenseCode(), (Sense{5, 0x64, 0}))
      << "incremental without a link size of one ECC block";
  ASSERT_TRUE(SelectWritePage(d, kIncremental).Good());
  ASSERT_TRUE(SendTimestamp(d).Good());
  EXPECT_EQ(d.State().timestamp.size(), 22u);
  EXPECT_EQ(Nwa(d), 0);

  EXPECT_EQ(DiscInfo(d).data[2] & 0x0C, 0x00) << "empty session";
  ASSERT_TRUE(WriteRun(d, 1, 0, 96, 2048, 32));
  EXPECT_EQ(Nwa(d), 96);
  auto writing = DiscInfo(d);
  EXPECT_EQ(writing.data[2] & 0x0C, 0x04) << "incomplete session";
  EXPECT_EQ(writing.data[6], 1) << "the track being written is the last";
  EXPECT_EQ(Write(d, 100, 1, Blocks(1, 100, 1, 2048)).SenseCode(), (Sense{5, 0x21, 0})) << "not the NWA";
  EXPECT_EQ(Write(d, 96, 2, Blocks(1, 96, 1, 2048)).SenseCode(), (Sense{5, 0x24, 0})) << "short transfer";
  auto open = TrackInfo(d, 1);
  ASSERT_TRUE(open.good());
  EXPECT_EQ(open.data[6] & 0x40, 0) << "no longer blank";
  EXPECT_EQ(Be32(&open.data[28]), 95u) << "last recorded address";

  EXPECT_EQ(CloseTrackSession(d, 1, 2).SenseCode(), (Sense{5, 0x24, 0})) << "no track 2 is open";
  EXPECT_EQ(CloseTrackSession(d, 3, 0).SenseCode(), (Sense{5, 0x24, 0})) << "DVD-R has no function 3";
  ASSERT_TRUE(CloseTrackSession(d, 1, 1).Good());
  EXPECT_EQ(Write(d, 80, 16, Blocks(1, 80, 16, 2048)).SenseCode(), (Sense{5, 0x21, 0})) << "into the closed track";
  EXPECT_EQ(Nwa(d), 96) << "the next track starts after it";
  EXPECT_EQ(DiscInfo(d).data[6], 2);
  ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());

  EXPECT_EQ(DiscStatus(d), 2) << "multi-session 00b: the disc is closed";
  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[1].lba, 96);
  EXPECT_EQ(Capacity(d), 95u);
  EXPECT_EQ(In(d, Read10(50, 1), 2048).data, Pattern(1, 50));
  EXPECT_EQ(Write(d, 96, 1, Blocks(1, 96, 1, 2048)).SenseCode(), (Sense{5, 0x2C, 0}));
  const auto closes = d.State().closes;
  ASSERT_EQ(closes.size(), 4u);
  EXPECT_EQ(closes[2].function, 1);
  EXPECT_EQ(closes[2].number, 1);
  EXPECT_EQ(closes[1].answer, (Sense{5, 0x24, 0}));
}

TEST(SimDvdRecording, DvdRDiscAtOnceClosesOnTheLastFlush) {
  Personality p = Personality::Burner();
  p.closePolls = 3;
  Drive d(p, Medium::Blank(MediumType::DvdR));
  ASSERT_TRUE(SelectWritePage(d, kDiscAtOnce).Good());
  EXPECT_EQ(Write(d, 0, 16, Blocks(2, 0, 16, 2048)).SenseCode(), (Sense{5, 0x2C, 0})) << "reserve first";
  EXPECT_EQ(ReserveTrack(d, 0).SenseCode(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(ReserveTrack(d, DefaultCapacity(MediumType::DvdR) + 1).SenseCode(), (Sense{5, 0x24, 0}));
  ASSERT_TRUE(ReserveTrack(d, 200).Good());
  EXPECT_EQ(ReserveTrack(d, 100).SenseCode(), (Sense{5, 0x2C, 0})) << "disc at once holds one track";
  EXPECT_EQ(d.State().reservations, std::vector<uint32_t>{200});
  auto reserved = TrackInfo(d, 1);
  ASSERT_TRUE(reserved.good());
  EXPECT_EQ(reserved.data[6] & 0xC0, 0xC0) << "reserved and blank";
  EXPECT_EQ(Be32(&reserved.data[24]), 208u) << "rounded up to whole ECC blocks";

  ASSERT_TRUE(WriteRun(d, 2, 0, 192, 2048, 32));
  EXPECT_EQ(Write(d, 192, 32, Blocks(2, 192, 32, 2048)).SenseCode(), (Sense{5, 0x21, 0}))
      << "past the last ECC block";
  ASSERT_TRUE(SyncCache(d, true).Good()) << "not full yet: just a flush";
  EXPECT_EQ(DiscStatus(d), 1) << "incomplete, not closed";
  // The host's count, not the rounded one, ends the recording; the drive pads the last block.
  ASSERT_TRUE(WriteRun(d, 2, 192, 8, 2048));
  ASSERT_TRUE(SyncCache(d, true).Good());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DiscInfo(d).sense(), (Sense{2, 0x04, 0x08})) << i;
  EXPECT_EQ(d.State().longWritePolls, 3u);
  EXPECT_EQ(DiscStatus(d), 2);
  EXPECT_EQ(Toc(d).back().lba, 208);
  EXPECT_EQ(In(d, Read10(199, 1), 2048).data, Pattern(2, 199));
  EXPECT_EQ(In(d, Read10(207, 1), 2048).data, std::vector<uint8_t>(2048, 0)) << "padding";
}

TEST(SimDvdRecording, SequentialMediaAndTheirCloseFunctions) {
  struct Case {
    MediumType type;
    WritePage page;
    uint8_t sessionFunction;  // closes the session, leaves room for another
    uint8_t finalFunction;    // finalises
    std::vector<uint8_t> refused;
  };
  const Case cases[] = {
      {MediumType::DvdR, {.writeType = 0, .multiSession = 3, .linkSizeValid = true, .linkSize = 16}, 2, 0, {3, 5, 6}},
      {MediumType::DvdRwSequential, {.writeType = 0, .multiSession = 3, .fixedPacket = true, .packetSize = 16}, 2, 3,
       {5, 6}},
      {MediumType::DvdPlusR, {}, 2, 6, {3}},
      {MediumType::DvdPlusRDl, {}, 2, 5, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ProfileOf(c.type));
    Drive d(Personality::Burner(), Medium::Blank(c.type));
    ASSERT_TRUE(SelectWritePage(d, c.page).Good());
    for (uint8_t f : c.refused) EXPECT_EQ(CloseTrackSession(d, f, 0).SenseCode(), (Sense{5, 0x24, 0})) << int(f);
    EXPECT_EQ(CloseTrackSession(d, c.sessionFunction, 0).SenseCode(), (Sense{5, 0x2C, 0})) << "nothing to close";
    ASSERT_TRUE(WriteRun(d, 3, 0, 64, 2048, 32));
    ASSERT_TRUE(CloseTrackSession(d, 1, 1).Good());
    ASSERT_TRUE(CloseTrackSession(d, c.sessionFunction, 0).Good());
    EXPECT_EQ(DiscStatus(d), 1) << "appendable";
    const int32_t next = Nwa(d);
    EXPECT_GE(next, 64);
    ASSERT_TRUE(WriteRun(d, 4, next, 32, 2048, 32));
    ASSERT_TRUE(CloseTrackSession(d, 1, 2).Good());
    if (c.finalFunction != 0) {
      ASSERT_TRUE(CloseTrackSession(d, c.finalFunction, 0).Good());
      EXPECT_EQ(DiscStatus(d), 2) << "finalised";
    } else {
      ASSERT_TRUE(CloseTrackSession(d, c.sessionFunction, 0).Good());
    }
    const auto toc = Toc(d);
    ASSERT_EQ(toc.size(), 3u);
    EXPECT_EQ(toc[1].lba, next);
    EXPECT_EQ(In(d, Read10(static_cast<uint32_t>(next + 5), 1), 2048).data, Pattern(4, next + 5));
    EXPECT_EQ(In(d, Read10(10, 1), 2048).data, Pattern(3, 10));
  }
  // Two layers' worth on DVD+R DL.
  Drive dl(Personality::Burner(), Medium::Blank(MediumType::DvdPlusRDl));
  auto info = TrackInfo(dl, 0xFF);
  EXPECT_EQ(Be32(&info.data[16]), DefaultCapacity(MediumType::DvdPlusRDl));
  EXPECT_GT(DefaultCapacity(MediumType::DvdPlusRDl), 2 * DefaultCapacity(MediumType::DvdPlusR) - 500000);
  EXPECT_EQ(ReserveTrack(dl, DefaultCapacity(MediumType::DvdPlusRDl) + 16).SenseCode(), (Sense{5, 0x24, 0}));
  ASSERT_TRUE(ReserveTrack(dl, DefaultCapacity(MediumType::DvdPlusRDl) - 16).Good());
}

TEST(SimDvdRecording, MediaWrittenInPlace) {
  struct Case {
    MediumType type;
    std::vector<uint8_t> closeFunctions;  // accepted
    bool packets;                          // whole ECC blocks only
  };
  const Case cases[] = {
      {MediumType::DvdPlusRw, {2, 3}, false},
      {MediumType::DvdRam, {1, 2}, false},
      {MediumType::DvdRwRestricted, {1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ProfileOf(c.type));
    Drive d(Personality::Burner(), Medium::Blank(c.type));
    const uint32_t cap = DefaultCapacity(c.type);
    ASSERT_TRUE(WriteRun(d, 5, 1600, 32, 2048, 16));
    ASSERT_TRUE(WriteRun(d, 6, 0, 16, 2048, 16));
    EXPECT_EQ(In(d, Read10(1610, 1), 2048).data, Pattern(5, 1610)) << "readable at once";
    EXPECT_EQ(In(d, Read10(5, 1), 2048).data, Pattern(6, 5));
    EXPECT_EQ(In(d, Read10(100, 1), 2048).data, std::vector<uint8_t>(2048, 0)) << "formatted, all zeros";
    ASSERT_TRUE(WriteRun(d, 7, 1600, 16, 2048, 16)) << "written over";
    EXPECT_EQ(In(d, Read10(1600, 1), 2048).data, Pattern(7, 1600));
    // One read across never-written, rewritten and first-written sectors; then once more after
    // a write over the end of what was there and on past it.
    auto seedAt = [](int64_t l, bool later) {
      if (l < 1600) return 0u;
      if (l < 1616) return 7u;
      if (later) return l < 1648 ? 8u : 0u;
      return l < 1632 ? 5u : 0u;
    };
    for (const bool later : {false, true}) {
      if (later) {
        ASSERT_TRUE(WriteRun(d, 8, 1616, 32, 2048, 32));  // one command
      }
      const auto span = In(d, Read10(1590, 64), 64 * 2048);
      ASSERT_TRUE(span.good());
      for (int64_t l = 1590; l < 1654; ++l) {
        const uint32_t seed = seedAt(l, later);
        const auto expected = seed == 0 ? std::vector<uint8_t>(2048, 0) : Pattern(seed, l);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), span.data.begin() + (l - 1590) * 2048))
            << l << (later ? " after the overlapping write" : "");
      }
    }
    EXPECT_EQ(Write(d, cap - 16, 32, Blocks(0, cap - 16, 32, 2048)).SenseCode(), (Sense{5, 0x21, 0}));
    const Result odd = Write(d, 8, 8, Blocks(0, 8, 8, 2048));
    EXPECT_EQ(odd.Good(), !c.packets);
    if (c.packets) {
      EXPECT_EQ(odd.SenseCode(), (Sense{5, 0x21, 0}));
      EXPECT_EQ(Write(d, 16, 8, Blocks(0, 16, 8, 2048)).SenseCode(), (Sense{5, 0x24, 0}));
    }
    for (uint8_t f : c.closeFunctions) EXPECT_TRUE(CloseTrackSession(d, f, 0).Good()) << int(f);
    EXPECT_EQ(CloseTrackSession(d, 6, 0).SenseCode(), (Sense{5, 0x24, 0}));
    EXPECT_EQ(ReserveTrack(d, 100).SenseCode(), (Sense{5, 0x2C, 0}));
    EXPECT_EQ(SendTimestamp(d).SenseCode(), (Sense{5, 0x24, 0}));
  }
}

// The drive keeps what it is sent in a scratch file, in whole 1 MiB blocks (512 sectors): frames
// still waiting for their block are read, and written over, as any other.
TEST(SimDvdRecording, FramesReadBackWhereverTheScratchBlocksEnd) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::DvdPlusRw));
  ASSERT_TRUE(WriteRun(d, 3, 0, 700, 2048, 27));
  ASSERT_TRUE(WriteRun(d, 4, 500, 30, 2048, 30)) << "over the first block's end";
  EXPECT_EQ(In(d, Read10(690, 1), 2048).data, Pattern(3, 690)) << "its block not yet full";
  ASSERT_TRUE(WriteRun(d, 3, 700, 600, 2048, 27));
  for (uint32_t first = 0; first < 1300; first += 100) {
    const auto span = In(d, Read10(first, 100), 100 * 2048);
    ASSERT_TRUE(span.good());
    for (uint32_t l = first; l < first + 100; ++l) {
      const auto expected = Pattern(l >= 500 && l < 530 ? 4 : 3, l);
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.end(), span.data.begin() + (l - first) * 2048))
          << l;
    }
  }
}

TEST(SimDvdRecording, LongWriteInProgressWhileACloseRuns) {
  Personality p = Personality::Burner();
  p.closePolls = 4;
  Drive d(p, Medium::Blank(MediumType::DvdPlusR));
  ASSERT_TRUE(WriteRun(d, 1, 0, 32, 2048, 32));
  ASSERT_TRUE(CloseTrackSession(d, 1, 1, true).Good());
  EXPECT_EQ(NoData(d, Cdb(6, {})).SenseCode(), (Sense{2, 0x04, 0x08})) << "TEST UNIT READY";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(DiscInfo(d).sense(), (Sense{2, 0x04, 0x08})) << i;
  auto sense = In(d, Cdb(6, {{0, 0x03}, {4, 18}}), 18);
  ASSERT_TRUE(sense.good());
  EXPECT_EQ(sense.data[2] & 0x0F, 2) << "REQUEST SENSE tells the same";
  EXPECT_EQ(sense.data[12], 0x04);
  EXPECT_EQ(sense.data[13], 0x08);
  EXPECT_TRUE(NoData(d, Cdb(6, {})).Good());
  ASSERT_TRUE(CloseTrackSession(d, 6, 0, false).Good()) << "without the immediate bit it is done on return";
  EXPECT_EQ(DiscStatus(d), 2);
  EXPECT_EQ(d.State().longWritePolls, 4u);
}

TEST(SimDvdRecording, SpeedStreamingAndRezero) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::DvdPlusR));
  std::vector<uint8_t> descriptor(28, 0);
  Put32(descriptor, 8, DefaultCapacity(MediumType::DvdPlusR) - 1);  // end LBA
  Put32(descriptor, 12, 11080);                                        // read size (kB)
  Put32(descriptor, 16, 1000);                                         // read time (ms)
  Put32(descriptor, 20, 5540);                                         // write size
  Put32(descriptor, 24, 1000);                                         // write time
  auto streaming = Cdb(12, {{0, 0xB6}});
  Put16(streaming, 9, 28);
  ASSERT_TRUE(Out(d, streaming, descriptor).Good());
  EXPECT_EQ(d.State().streaming, descriptor);
  auto speed = Cdb(12, {{0, 0xBB}});
  Put16(speed, 2, 0xFFFF);
  Put16(speed, 4, 2822);
  ASSERT_TRUE(NoData(d, speed).Good());
  EXPECT_EQ(d.State().writeSpeed, 2822);
  ASSERT_TRUE(NoData(d, Cdb(6, {{0, 0x01}})).Good());
  ASSERT_TRUE(NoData(d, Cdb(10, {{0, 0x01}})).Good()) << "the 10-byte packet of an ATAPI host";
  EXPECT_EQ(d.State().rezeros, 2u);
}

}  // namespace
