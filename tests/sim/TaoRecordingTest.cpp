// CD-R/RW track at once on the wire: page 05h's data forms written at the NWA track after track,
// the gaps the drive leaves between them, closing, and the disc that comes of it.
#include <gtest/gtest.h>

#include "RecordingHelpers.h"
#include "support/TempDir.h"

using namespace kvxsim;
using namespace simtest;

namespace {

constexpr Sense kInvalidAddressForWrite{5, 0x21, 0x02};
constexpr Sense kUnreadable{3, 0x11, 0};

WritePage Tao(uint8_t dataBlockType, uint8_t trackMode, uint8_t multiSession = 0) {
  WritePage w;
  w.writeType = 1;
  w.dataBlockType = dataBlockType;
  w.trackMode = trackMode;
  w.multiSession = multiSession;
  return w;
}

int32_t Nwa(Drive& d) { return static_cast<int32_t>(Be32(&TrackInfo(d, 0xFF).data[12])); }
uint8_t DiscStatus(Drive& d) { return DiscInfo(d).data[2] & 0x03; }
uint8_t LastSessionState(Drive& d) { return (DiscInfo(d).data[2] >> 2) & 0x03; }

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return {v.begin() + static_cast<ptrdiff_t>(at), v.begin() + static_cast<ptrdiff_t>(at + n)};
}

struct TrackCase {
  uint8_t blockType;
  uint8_t trackMode;
  uint32_t blocks;
  uint32_t frameBytes;  // what the host sends per block
  int64_t start;        // where the drive puts it
};

// What a track's first and last blocks read as: the host's bytes where the block keeps them.
void ExpectTrackReads(Drive& d, const TrackCase& t, uint32_t seed, const std::string& where) {
  for (int64_t lba : {t.start, t.start + t.blocks - 1}) {
    const auto raw = In(d, ReadCd(static_cast<uint32_t>(lba), 1), 2352);
    ASSERT_TRUE(raw.good()) << where << " LBA " << lba;
    switch (t.blockType) {
      case 0: EXPECT_EQ(raw.data, Pattern(seed, lba, 2352)) << where; break;
      case 8:
      case 10:
        EXPECT_EQ(In(d, Read10(static_cast<uint32_t>(lba), 1), 2048).data, Pattern(seed, lba))
            << where;
        EXPECT_EQ(raw.data[15], t.blockType == 8 ? 1 : 2) << where << ": the header's mode";
        break;
      case 9: EXPECT_EQ(Bytes(raw.data, 16, 2336), Pattern(seed, lba, 2336)) << where; break;
      case 12:
        EXPECT_EQ(Bytes(raw.data, 24, 2324), Pattern(seed, lba, 2324)) << where;
        EXPECT_EQ(raw.data[18] & 0x20, 0x20) << where << ": form 2 by the subheader";
        break;
      default: FAIL() << "no check for block type " << int(t.blockType);
    }
  }
}

TEST(SimTao, TrackLayouts) {
  struct Case {
    const char* name;
    std::vector<TrackCase> tracks;
    int64_t leadOut;
    uint8_t sessionFormat = 0;
  };
  // Each track ends with two run-out blocks; the next one's user data follow a pre-gap of 150.
  const Case cases[] = {
      {"one mode 1 track", {{8, 4, 300, 2048, 0}}, 302},
      {"data, then two audio tracks",
       {{8, 4, 300, 2048, 0}, {0, 0, 400, 2352, 452}, {0, 0, 350, 2352, 1004}},
       1356},
      {"audio, then data", {{0, 0, 300, 2352, 0}, {8, 4, 320, 2048, 452}}, 774},
      {"mode 2 formless, XA form 1, XA form 2",
       {{9, 4, 300, 2336, 0}, {10, 4, 300, 2048, 452}, {12, 4, 300, 2324, 904}},
       1206,
       0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d(Personality::Burner(), Medium::Blank(MediumType::CdR));
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      const TrackCase& t = c.tracks[i];
      WritePage page = Tao(t.blockType, t.trackMode);
      page.sessionFormat = c.sessionFormat;
      page.subheader = {1, 2, 0x08, 0};
      ASSERT_TRUE(SelectWritePage(d, page).Good());
      // The invisible track: blank, numbered on, its NWA where the track's user data go.
      const auto invisible = TrackInfo(d, 0xFF);
      ASSERT_TRUE(invisible.good());
      EXPECT_EQ(invisible.data[2], i + 1);
      EXPECT_EQ(invisible.data[6] & 0x40, 0x40) << "blank";
      EXPECT_EQ(invisible.data[7] & 0x01, 0x01) << "NWA valid";
      EXPECT_EQ(static_cast<int32_t>(Be32(&invisible.data[8])), t.start);
      EXPECT_EQ(static_cast<int32_t>(Be32(&invisible.data[12])), t.start);
      EXPECT_EQ(Be32(&invisible.data[16]), DefaultCapacity(MediumType::CdR) - t.start)
          << "free blocks";

      ASSERT_TRUE(WriteRun(d, static_cast<uint32_t>(i + 1), t.start, t.blocks, t.frameBytes));
      // Being written: the incomplete track of an incomplete session on an incomplete disc.
      const auto open = TrackInfo(d, static_cast<uint32_t>(i + 1));
      ASSERT_TRUE(open.good());
      EXPECT_EQ(open.data[6] & 0x40, 0) << "not blank";
      EXPECT_EQ(open.data[5] & 0x0F, t.trackMode);
      EXPECT_EQ(static_cast<int32_t>(Be32(&open.data[12])), t.start + t.blocks);
      EXPECT_EQ(DiscStatus(d), 1);
      EXPECT_EQ(LastSessionState(d), 1);
      EXPECT_EQ(DiscInfo(d).data[6], i + 1) << "last track of the last session";
      ASSERT_TRUE(SyncCache(d).Good()) << "the drive closes the track";
      EXPECT_EQ(TrackInfo(d, static_cast<uint32_t>(i + 1)).data[7] & 0x01, 0) << "closed: no NWA";
    }
    EXPECT_EQ(TrackInfo(d, 0xFF).data[2], c.tracks.size() + 1);
    EXPECT_TRUE(Toc(d).empty()) << "no TOC before the session is closed";
    ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());

    EXPECT_EQ(DiscStatus(d), 2) << "multi-session 00b: finalised";
    const auto toc = Toc(d);
    ASSERT_EQ(toc.size(), c.tracks.size() + 1);
    for (size_t i = 0; i < c.tracks.size(); ++i) {
      EXPECT_EQ(toc[i].track, static_cast<int>(i + 1));
      EXPECT_EQ(toc[i].lba, c.tracks[i].start);
      EXPECT_EQ(toc[i].adrControl, 0x10 | c.tracks[i].trackMode);
      const int64_t end = i + 1 < c.tracks.size() ? c.tracks[i + 1].start - 150 : c.leadOut;
      EXPECT_EQ(Be32(&TrackInfo(d, static_cast<uint32_t>(i + 1)).data[24]), end - c.tracks[i].start)
          << "track " << i + 1 << " holds its run-out";
    }
    EXPECT_EQ(toc.back().lba, c.leadOut);
    EXPECT_EQ(Capacity(d), c.leadOut - 1);

    for (size_t i = 0; i < c.tracks.size(); ++i) {
      const TrackCase& t = c.tracks[i];
      ExpectTrackReads(d, t, static_cast<uint32_t>(i + 1), "track " + std::to_string(i + 1));
      const bool audio = t.trackMode == 0;
      const int64_t runOut = t.start + t.blocks;
      const auto out = In(d, ReadCd(static_cast<uint32_t>(runOut), 2), 2 * 2352);
      if (audio) {
        EXPECT_EQ(out.data, std::vector<uint8_t>(2 * 2352, 0)) << "an audio run-out is silence";
      } else {
        EXPECT_EQ(out.sense(), kUnreadable) << "a data run-out carries no user data";
      }
      if (i + 1 < c.tracks.size()) {
        // The next pre-gap: link and run-in first, then blocks in the next track's mode.
        const TrackCase& n = c.tracks[i + 1];
        const auto link = In(d, ReadCd(static_cast<uint32_t>(n.start - 150), 5), 5 * 2352);
        if (n.trackMode == 0) {
          EXPECT_EQ(link.data, std::vector<uint8_t>(5 * 2352, 0));
        } else {
          EXPECT_EQ(link.sense(), kUnreadable);
        }
        EXPECT_TRUE(In(d, ReadCd(static_cast<uint32_t>(n.start - 145), 145), 145 * 2352).good());
      }
    }

    // Saved and loaded again, the disc has its tracks where they were written.
    testsupport::TempDir dir;
    const std::string json = dir.str() + "/tao.json";
    d.SaveMedium(json);
    std::shared_ptr<Drive> loaded = MakeDrive(LoadDescriptionFile(json));
    const auto again = Toc(*loaded);
    ASSERT_EQ(again.size(), toc.size());
    for (size_t i = 0; i < toc.size(); ++i) {
      EXPECT_EQ(again[i].lba, toc[i].lba);
      EXPECT_EQ(again[i].adrControl, toc[i].adrControl);
    }
    for (size_t i = 0; i < c.tracks.size(); ++i)
      ExpectTrackReads(*loaded, c.tracks[i], static_cast<uint32_t>(i + 1),
                       "loaded track " + std::to_string(i + 1));
    if (c.tracks.back().trackMode != 0) {
      EXPECT_EQ(In(*loaded, ReadCd(static_cast<uint32_t>(c.leadOut - 1), 1), 2352).sense(),
                kUnreadable);
    }
  }
}

TEST(SimTao, RefusedWrites) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::CdRw, 2000));
  ASSERT_TRUE(SelectWritePage(d, Tao(8, 4)).Good());
  const std::vector<uint8_t> block(2048);
  EXPECT_EQ(Write(d, 1, 1, block).SenseCode(), kInvalidAddressForWrite) << "not at the NWA";
  EXPECT_EQ(Write(d, -150, 1, block).SenseCode(), kInvalidAddressForWrite)
      << "the pre-gap is the drive's";
  EXPECT_EQ(Write(d, 0, 1, std::vector<uint8_t>(2352)).SenseCode(), (Sense{5, 0x24, 0}))
      << "frame size";
  EXPECT_EQ(Write(d, 0, 2, block).SenseCode(), (Sense{5, 0x24, 0})) << "too few bytes";
  EXPECT_EQ(Write(d, 0, 2, std::vector<uint8_t>(2 * 2352)).SenseCode(), (Sense{5, 0x24, 0}));
  // Forms that do not fit the track mode, and raw blocks with P-Q or packed P-W sub-channel.
  ASSERT_TRUE(SelectWritePage(d, Tao(8, 0)).Good());
  EXPECT_EQ(Write(d, 0, 1, block).SenseCode(), (Sense{5, 0x64, 0})) << "mode 1 blocks, audio track";
  for (uint8_t type : {1, 2}) {
    ASSERT_TRUE(SelectWritePage(d, Tao(type, 0)).Good());
    EXPECT_EQ(Write(d, 0, 1, std::vector<uint8_t>(type == 1 ? 2368 : 2448)).SenseCode(),
              (Sense{5, 0x64, 0}));
  }
  EXPECT_EQ(d.State().blocksWritten, 0u);
  EXPECT_EQ(DiscStatus(d), 0) << "nothing written: still blank";

  ASSERT_TRUE(SelectWritePage(d, Tao(8, 4)).Good());
  // A write error keeps the blocks before it; the NWA is the failing block.
  d.AddFault(Fault::WriteError(100, 100, 1));
  const Result failed = Write(d, 0, 200, Blocks(1, 0, 200, 2048));
  EXPECT_EQ(failed.SenseCode(), (Sense{3, 0x0C, 0}));
  EXPECT_EQ(Be32(&failed.sense[3]), 100u);
  EXPECT_EQ(Nwa(d), 100);
  ASSERT_TRUE(WriteRun(d, 1, 100, 200, 2048));
  EXPECT_EQ(d.WrittenFrame(99), Pattern(1, 99));
  EXPECT_EQ(Write(d, 299, 1, block).SenseCode(), kInvalidAddressForWrite) << "written again";
  EXPECT_EQ(Write(d, 301, 1, block).SenseCode(), kInvalidAddressForWrite) << "a block skipped";
  ASSERT_TRUE(SelectWritePage(d, Tao(9, 4)).Good());
  EXPECT_EQ(Write(d, 300, 1, std::vector<uint8_t>(2336)).SenseCode(), (Sense{5, 0x64, 0}))
      << "another form inside a track";
  ASSERT_TRUE(SelectWritePage(d, Tao(8, 4)).Good());
  ASSERT_TRUE(SyncCache(d).Good());
  EXPECT_EQ(Write(d, 300, 1, block).SenseCode(), kInvalidAddressForWrite)
      << "into the run-out and pre-gap";
  EXPECT_EQ(SendCueSheet(d, std::vector<uint8_t>(24)).SenseCode(), (Sense{5, 0x2C, 0}))
      << "no cue sheet in a track at once session";
  // The user data and their run-out must end before the last possible lead-out.
  const int64_t room = 2000 - 452 - 2;
  EXPECT_EQ(Write(d, 452, 1, block).SenseCode(), (Sense{}));
  EXPECT_EQ(
      Write(d, 453, static_cast<uint16_t>(room), std::vector<uint8_t>(room * 2048)).SenseCode(),
      (Sense{5, 0x21, 0}));
  ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());
  EXPECT_EQ(Write(d, 455, 1, block).SenseCode(), (Sense{5, 0x2C, 0})) << "the disc is closed";
}

TEST(SimTao, CloseSequences) {
  Personality p = Personality::Burner();
  p.closePolls = 2;
  Drive d(p, Medium::Blank(MediumType::CdR));
  ASSERT_TRUE(SelectWritePage(d, Tao(0, 0, 3)).Good());
  EXPECT_TRUE(CloseTrackSession(d, 1, 1).Good()) << "the blank invisible track: nothing to close";
  EXPECT_TRUE(CloseTrackSession(d, 2, 0).Good()) << "an empty session: nothing to close";
  EXPECT_EQ(DiscStatus(d), 0);

  ASSERT_TRUE(WriteRun(d, 1, 0, 300, 2352));
  EXPECT_EQ(CloseTrackSession(d, 1, 5).SenseCode(), (Sense{5, 0x24, 0})) << "no such track";
  ASSERT_TRUE(CloseTrackSession(d, 1, 1, true).Good()) << "the open track by its number";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(DiscInfo(d).sense(), (Sense{2, 0x04, 0x08})) << i;
  EXPECT_EQ(Nwa(d), 452);
  EXPECT_TRUE(CloseTrackSession(d, 1, 1).Good()) << "closed already";
  EXPECT_TRUE(SyncCache(d).Good()) << "nothing open: a flush";
  EXPECT_EQ(Nwa(d), 452);

  ASSERT_TRUE(WriteRun(d, 2, 452, 300, 2352));
  ASSERT_TRUE(CloseTrackSession(d, 1, 0xFF).Good()) << "FFh: the incomplete track";
  ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());
  // Multi-session 11b: appendable, the next session after lead-out, lead-in and pre-gap.
  EXPECT_EQ(DiscStatus(d), 1);
  EXPECT_EQ(LastSessionState(d), 0);
  EXPECT_EQ(Toc(d).back().lba, 754);
  EXPECT_EQ(Nwa(d), 754 + 6750 + 4500 + 150);
  EXPECT_EQ(d.CurrentMedium().state, DiscState::Appendable);

  // A second session track at once, numbered on; a test write reaches nothing of the medium
  // though the drive steps on as if it did.
  const int64_t second = 754 + 6750 + 4500 + 150;
  WritePage test = Tao(8, 4);
  test.testWrite = true;
  ASSERT_TRUE(SelectWritePage(d, test).Good());
  ASSERT_TRUE(WriteRun(d, 3, second, 300, 2048));
  ASSERT_TRUE(SyncCache(d).Good());
  EXPECT_EQ(Nwa(d), second + 452);
  ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good());
  EXPECT_EQ(Toc(d).size(), 3u) << "the test session left no track";
  EXPECT_EQ(Nwa(d), second);

  ASSERT_TRUE(SelectWritePage(d, Tao(8, 4)).Good());
  ASSERT_TRUE(WriteRun(d, 3, second, 300, 2048));
  EXPECT_EQ(TrackInfo(d, 0xFF).data[2], 3);
  ASSERT_TRUE(CloseTrackSession(d, 2, 0).Good()) << "closes the open track first";
  const auto toc = Toc(d);
  ASSERT_EQ(toc.size(), 4u);
  EXPECT_EQ(toc[2].track, 3);
  EXPECT_EQ(toc[2].lba, second);
  EXPECT_EQ(toc[3].lba, second + 302);
  EXPECT_EQ(DiscStatus(d), 2) << "multi-session 00b finalises";
  EXPECT_EQ(In(d, Read10(static_cast<uint32_t>(second + 299), 1), 2048).data,
            Pattern(3, second + 299));
  EXPECT_EQ(In(d, ReadCd(751, 1), 2352).data, Pattern(2, 751, 2352))
      << "the first session reads as before";
}

}  // namespace
