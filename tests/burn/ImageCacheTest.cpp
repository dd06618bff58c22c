#include "burn/ImageCache.h"

#include <gtest/gtest.h>
#include <kvxsim/Encoder.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "burn/BurnTestSupport.h"
#include "burn/CdBurn.h"
#include "support/LogFolder.h"
#include "support/Notifications.h"

namespace {

using burntest::MakeImage;
using testsupport::Note;
using testsupport::TakeNotes;

// Sector i of a test image: every byte depends on i and its place, so a frame from the wrong
// sector or offset never matches.
std::vector<u8> SectorBytes(u32 i, u32 size) {
  std::vector<u8> s(size);
  for (u32 b = 0; b < size; ++b) s[b] = static_cast<u8>((i * 131u + b * 7u + (b >> 8)) ^ (i >> 8));
  return s;
}

class ImageCacheTest : public testsupport::LogFolderTest {
 protected:
  void SetUp() override {
    LogFolderTest::SetUp();
    window_ = platform::CreateMessageWindow();
    TakeNotes();
  }
  void TearDown() override {
    platform::DestroyMessageWindow(window_);
    LogFolderTest::TearDown();
  }

  // count sectors of `size` bytes into T:\name, returns its Windows path.
  std::string WriteImage(const std::string& name, u32 count, u32 size) {
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = 0; i < count; ++i) {
      const std::vector<u8> s = SectorBytes(i, size);
      out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    return "T:\\" + name;
  }

  // A prepared job over a one-file image with these rows.
  BurnJob* Job(const std::vector<burntest::RowSpec>& rows, u32 sectorBytes, u32 frameSize) {
    u32 total = 0;
    for (const auto& r : rows) total += r.length;
    const std::string path = WriteImage("image.bin", total, sectorBytes);
    auto* job = new BurnJob;
    job->image = MakeImage(rows, sectorBytes, DISC_TYPE_CD, path);
    job->frameSize = frameSize;
    job->hWndHost = window_;
    job->ringWaitMs = 1;
    EXPECT_TRUE(PrepareCache(*job, path.c_str()));
    return job;
  }

  struct Drained {
    std::vector<i32> blocks;
    std::vector<u8> frames;
    u32 cachedAtStart = 0;
    u32 stateAtStart = 0;
  };

  // Plays the writer's part of the hand-off without a drive: waits for the ring, takes every
  // block, and lets the reader end. The reader frees the job.
  Drained Drain(BurnJob* job) {
    Drained d;
    std::thread reader([job] { CacheThread(job); });
    job->hCacheReady->Wait(-1);
    d.cachedAtStart = job->cached.load();
    d.stateAtStart = job->state.load();
    job->state.store(CACHE_BURN);
    std::vector<u8> block(kBlockSectors * job->frameSize);
    for (;;) {
      const i32 r = FetchBlock(block.data(), *job);
      if (r == FETCH_RETRY) continue;
      if (r == FETCH_END) break;
      d.blocks.push_back(r);
      d.frames.insert(d.frames.end(), block.begin(), block.begin() + r * job->frameSize);
    }
    job->state.store(CACHE_BURNOVER);
    reader.join();
    return d;
  }

  void ExpectFrames(const std::vector<u8>& frames, u32 count, u32 size) {
    ASSERT_EQ(frames.size(), static_cast<size_t>(count) * size);
    for (u32 i = 0; i < count; ++i) {
      const std::vector<u8> want = SectorBytes(i, size);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), frames.begin() + static_cast<long>(i) * size))
          << "frame " << i;
    }
  }

  platform::WindowHandle window_ = nullptr;
};

TEST_F(ImageCacheTest, SlotCounts) {
  const std::vector<std::pair<u32, u32>> cases = {{2048, 16416}, {2336, 14368}, {2352, 14272}, {2448, 13728}};
  for (const auto& [frame, slots] : cases) {
    EXPECT_EQ(CacheSlotCount(frame), slots) << frame;
    EXPECT_EQ(slots % kBlockSectors, 0u);
  }
}

TEST_F(ImageCacheTest, PrepareOpensThePartsAndFreeClosesThem) {
  BurnJob* job = Job({{DATA_MODE_1, 10}}, 2048, 2048);
  EXPECT_EQ(job->slotCount, 16416u);
  EXPECT_EQ(job->blockSectors, 32u);
  EXPECT_EQ(job->fillPtr, job->ring.get());
  EXPECT_EQ(job->readPtr, job->ring.get());
  EXPECT_EQ(job->state.load(), CACHE_IDLE);
  EXPECT_TRUE(job->hImageFile[0].IsOpen());
  EXPECT_FALSE(job->hImageFile[1].IsOpen());
  ASSERT_NE(job->hCacheReady, nullptr);
  EXPECT_FALSE(job->hCacheReady->Wait(0));
  EXPECT_TRUE(FreeCache(*job));
  EXPECT_FALSE(job->hImageFile[0].IsOpen());
  EXPECT_EQ(job->ring, nullptr);
  delete job;
}

TEST_F(ImageCacheTest, PrepareFailsOnAMissingPart) {
  BurnJob job;
  job.image = MakeImage({{DATA_MODE_1, 10}}, 2048, DISC_TYPE_CD, WriteImage("a.iso", 10, 2048));
  std::snprintf(job.image.imagePath[1], kImagePathSize, "T:\\missing.002");
  job.frameSize = 2048;
  EXPECT_FALSE(PrepareCache(job, "T:\\a.iso"));
  EXPECT_EQ(job.ring, nullptr);
  EXPECT_FALSE(job.hImageFile[0].IsOpen());
  EXPECT_EQ(LogText(), "Repare cache: can't open file T:\\a.iso");
}

TEST_F(ImageCacheTest, ReadAcrossParts) {
  // Two parts of 5000 and 3000 bytes standing in for the DVD path's 4294967295-byte pieces.
  std::vector<u8> all(8000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<u8>(i * 7 + (i >> 8));
  {
    std::ofstream a(dir_.path() / "d.iso", std::ios::binary);
    a.write(reinterpret_cast<const char*>(all.data()), 5000);
    std::ofstream b(dir_.path() / "d.iso.001", std::ios::binary);
    b.write(reinterpret_cast<const char*>(all.data() + 5000), 3000);
  }
  BurnJob job;
  std::snprintf(job.image.imagePath[0], kImagePathSize, "T:\\d.iso");
  std::snprintf(job.image.imagePath[1], kImagePathSize, "T:\\d.iso.001");
  job.frameSize = 2048;
  ASSERT_TRUE(PrepareCache(job, "T:\\d.iso"));
  job.partSize = 5000;

  std::vector<u8> got(2048);
  for (u64 at : {u64{0}, u64{2048}, u64{4096}, u64{6144}}) {
    const i32 n = ReadImageData(job, got.data(), at, 2048);
    const u32 want = static_cast<u32>(std::min<u64>(2048, 8000 - at));
    ASSERT_EQ(n, static_cast<i32>(want)) << at;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, all.begin() + static_cast<long>(at))) << at;
  }
  EXPECT_EQ(job.curFile, 1);
  FreeCache(job);
  EXPECT_EQ(LogText(),
            "End of file: readpos = 4096,dwRead = 904,readlen = 2048 \r\n"
            "End of file: readpos = 1144,dwRead = 1856,readlen = 2048 \r\n");
}

TEST_F(ImageCacheTest, ReadInsideEveryFileOfASheet) {
  // A CUE sheet's FILEs of 3, 5 and 2 raw sectors, one run of 10; tracks start inside a file
  // (an INDEX 01 after the file's own pregap), and the rows are read in any order.
  const std::vector<u32> sizes = {3, 5, 2};
  BurnJob job;
  u32 first = 0;
  for (size_t f = 0; f < sizes.size(); ++f) {
    char name[16];
    std::snprintf(name, sizeof name, "t%d.bin", static_cast<int>(f));
    std::ofstream out(dir_.path() / name, std::ios::binary);
    for (u32 i = first; i < first + sizes[f]; ++i) {
      const std::vector<u8> s = SectorBytes(i, kRawSectorSize);
      out.write(reinterpret_cast<const char*>(s.data()), kRawSectorSize);
    }
    first += sizes[f];
    std::snprintf(job.image.imagePath[f], kImagePathSize, "T:\\%s", name);
  }
  job.frameSize = kRawSectorSize;
  ASSERT_TRUE(PrepareCache(job, "T:\\t.cue"));

  std::vector<u8> got(kRawSectorSize);
  for (u32 sector : {4u, 5u, 9u, 0u, 3u, 8u, 7u, 2u}) {
    ASSERT_EQ(ReadImageData(job, got.data(), u64{sector} * kRawSectorSize, kRawSectorSize),
              static_cast<i32>(kRawSectorSize)) << sector;
    EXPECT_EQ(got, SectorBytes(sector, kRawSectorSize)) << sector;
  }
  EXPECT_EQ(ReadImageData(job, got.data(), u64{10} * kRawSectorSize, kRawSectorSize), 0);
  FreeCache(job);
}

TEST_F(ImageCacheTest, SlotContents) {
  const std::vector<u8> raw = SectorBytes(5, 2448);
  const std::vector<u8> user = SectorBytes(6, 2048);
  struct Case {
    const char* name;
    u8 mode;
    u32 frame;
    const std::vector<u8>* sector;
    u32 sectorBytes;
    u32 from;  // offset of the frame in the sector
  };
  const std::vector<Case> cases = {
      {"mode 1 as read", DATA_MODE_1, 2048, &user, 2048, 0},
      {"mode 1 raw to user data", DATA_MODE_1, 2048, &raw, 2352, 16},
      {"mode 1 raw with sub-channel to user data", DATA_MODE_1, 2048, &raw, 2448, 16},
      {"mode 1 raw kept raw", DATA_MODE_1, 2352, &raw, 2352, 0},
      {"mode 2 raw past the header", DATA_MODE_2, 2336, &raw, 2352, 16},
      {"sub-channel frames whole", DATA_MODE_UNKNOWN, 2448, &raw, 2448, 0},
      {"audio main channel of a 2448-byte sector", DATA_MODE_UNKNOWN, 2352, &raw, 2448, 0},
  };
  for (const Case& c : cases) {
    std::vector<u8> slot(c.frame, 0xEE);
    FillSlot(slot.data(), c.frame, c.sector->data(), c.sectorBytes, c.mode, 0);
    EXPECT_TRUE(std::equal(slot.begin(), slot.end(), c.sector->begin() + c.from)) << c.name;
  }

  // A frame longer than the image's sector: the sector, then zeros.
  std::vector<u8> slot(2352, 0xEE);
  FillSlot(slot.data(), 2352, user.data(), 2048, DATA_MODE_UNKNOWN, 0);
  EXPECT_TRUE(std::equal(user.begin(), user.end(), slot.begin()));
  EXPECT_EQ(std::count(slot.begin() + 2048, slot.end(), 0), 304);

  // Mode 2 user data becomes a form 1 sector for its LBA: the simulated drive's own encoder
  // (zero subheader) is the oracle.
  std::vector<u8> frame(2336);
  FillSlot(frame.data(), 2336, user.data(), 2048, DATA_MODE_2, 1234);
  std::array<u8, 2352> want{};
  const std::array<u8, 8> zeroSubheader{};
  kvxsim::EncodeSector(kvxsim::SectorKind::Mode2Form1, 1234, user, want, zeroSubheader);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), want.begin() + 16));
}

TEST_F(ImageCacheTest, RingHandsOutBlocksOf32AndTheShortLast) {
  struct Case {
    u32 frames;
    std::vector<i32> blocks;
  };
  const std::vector<Case> cases = {{100, {32, 32, 32, 4}}, {65, {32, 32, 1}}, {64, {32, 32}}, {0, {}}};
  for (const Case& c : cases) {
    BurnJob* job = Job({{DATA_MODE_1, c.frames}}, 2048, 2048);
    const Drained d = Drain(job);
    EXPECT_EQ(d.blocks, c.blocks) << c.frames;
    // An image smaller than the ring starts the writer only once it is all in.
    EXPECT_EQ(d.cachedAtStart, c.frames);
    ExpectFrames(d.frames, c.frames, 2048);
    EXPECT_EQ(TakeNotes(), (std::vector<Note>{{NOTIFY_BURN_RESULT, 1}})) << c.frames;
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("State switch : CACHE_IN \r\nState switch : CACHE_OVER \r\nState switch : CACHE_FINISHED \r\n"),
            std::string::npos)
      << log;
}

TEST_F(ImageCacheTest, EmptyTrackTableEndsInOrder) {
  BurnJob* job = Job({}, 2048, 2048);
  const Drained d = Drain(job);
  EXPECT_TRUE(d.blocks.empty());
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{NOTIFY_BURN_RESULT, 1}}));
}

TEST_F(ImageCacheTest, ImageLargerThanTheRing) {
  BurnJob* job = Job({{DATA_MODE_1, 150}, {DATA_MODE_1, 77}}, 2048, 2048);
  // A ring of two blocks, so that the reader laps it many times.
  job->slotCount = 64;
  const Drained d = Drain(job);
  // The writer is let go the first time the ring is full, while the reader still fills.
  EXPECT_EQ(d.cachedAtStart, 64u);
  EXPECT_EQ(d.stateAtStart, CACHE_IN);
  std::vector<i32> want(7, 32);
  want.push_back(3);
  EXPECT_EQ(d.blocks, want);
  ExpectFrames(d.frames, 227, 2048);
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{NOTIFY_BURN_RESULT, 1}}));
}

TEST_F(ImageCacheTest, TrackStartsInCacheFrames) {
  BurnJob* job = Job({{DATA_MODE_1, 40}, {DATA_MODE_1, 24}, {DATA_MODE_1, 36}}, 2048, 2048);
  std::thread reader([job] { CacheThread(job); });
  job->hCacheReady->Wait(-1);
  std::vector<u32> starts;
  for (const auto& s : job->trackStarts) starts.push_back(s.load());
  EXPECT_EQ(std::vector<u32>(starts.begin(), starts.begin() + 4), (std::vector<u32>{0, 40, 64, 0}));
  EXPECT_EQ(FindTrackBound(job->trackStarts, 0, 32), 0u);
  EXPECT_EQ(FindTrackBound(job->trackStarts, 32, 32), 40u);
  EXPECT_EQ(FindTrackBound(job->trackStarts, 64, 32), 64u);
  EXPECT_EQ(FindTrackBound(job->trackStarts, 41, 23), 0u);
  EXPECT_EQ(FindTrackBound(job->trackStarts, 96, 4), 0u);
  job->state.store(CACHE_BURN);
  std::vector<u8> block(kBlockSectors * 2048);
  while (FetchBlock(block.data(), *job) != FETCH_END) {
  }
  job->state.store(CACHE_BURNOVER);
  reader.join();
  TakeNotes();
}

TEST_F(ImageCacheTest, ImageShorterThanItsTableIsAFailure) {
  BurnJob* job = Job({{DATA_MODE_1, 40}}, 2048, 2048);
  // The description promises 50 sectors; the file holds 40 and half of a 41st.
  job->image.tracks[0].fpos3 = 50 * 2048;
  job->hImageFile[0].Close();
  {
    std::ofstream out(dir_.path() / "image.bin", std::ios::binary | std::ios::app);
    const std::vector<u8> half(1024, 0x5A);
    out.write(reinterpret_cast<const char*>(half.data()), 1024);
  }
  ASSERT_TRUE(job->hImageFile[0].Open("T:\\image.bin", platform::Access::Read, platform::Share::Read,
                                      platform::Disposition::OpenExisting));
  const Drained d = Drain(job);
  // What was there is delivered, the cut sector zero-filled; the burn is reported as failed.
  ASSERT_EQ(d.frames.size(), 41u * 2048);
  ExpectFrames(std::vector<u8>(d.frames.begin(), d.frames.begin() + 40 * 2048), 40, 2048);
  EXPECT_EQ(std::count(d.frames.begin() + 40 * 2048, d.frames.begin() + 40 * 2048 + 1024, 0x5A), 1024);
  EXPECT_EQ(std::count(d.frames.begin() + 40 * 2048 + 1024, d.frames.end(), 0), 1024);
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{NOTIFY_BURN_RESULT, 0}}));
  // The reader asks for the 18 sectors left of the row in one read (after a first block of 32).
  EXPECT_NE(LogText().find("End of file: readpos = 65536,dwRead = 17408,readlen = 36864 \r\n"),
            std::string::npos)
      << LogText();
}

TEST_F(ImageCacheTest, UnderrunIsLoggedOnlyWhenFramesWait) {
  BurnJob job;
  job.frameSize = 2048;
  job.slotCount = 64;
  job.blockSectors = 32;
  job.ring = std::make_unique<u8[]>(64 * 2048);
  job.readPtr = job.ring.get();
  job.ringWaitMs = 1;
  job.state.store(CACHE_BURN);
  std::vector<u8> block(32 * 2048);
  EXPECT_EQ(FetchBlock(block.data(), job), FETCH_RETRY);
  job.cached.store(5);
  EXPECT_EQ(FetchBlock(block.data(), job), FETCH_RETRY);
  EXPECT_EQ(job.consumed.load(), 0u);
  // One stall of the host's ring, however many looks it took; the drive saw none of it.
  EXPECT_EQ(job.ringStalls.load(), 1u);
  job.state.store(CACHE_OVER);
  EXPECT_EQ(FetchBlock(block.data(), job), 5);
  EXPECT_EQ(FetchBlock(block.data(), job), FETCH_END);
  EXPECT_EQ(LogText(), "buf-underrun in = 5 ,out = 0 \r\n");

  // Once the reader has stored its last frame, the short tail is no underrun: it goes out before
  // the reader gets round to CACHE_OVER, with no log line and no long pause.
  BurnJob tail;
  tail.frameSize = 2048;
  tail.slotCount = 64;
  tail.blockSectors = 32;
  tail.ring = std::make_unique<u8[]>(64 * 2048);
  tail.readPtr = tail.ring.get();
  tail.ringWaitMs = 60000;
  tail.state.store(CACHE_BURN);
  tail.cached.store(7);
  tail.allCached.store(1);
  EXPECT_EQ(FetchBlock(block.data(), tail), 7);
  EXPECT_EQ(FetchBlock(block.data(), tail), FETCH_RETRY);
  tail.state.store(CACHE_OVER);
  EXPECT_EQ(FetchBlock(block.data(), tail), FETCH_END);
  EXPECT_EQ(LogText(), "buf-underrun in = 5 ,out = 0 \r\n");
}

}  // namespace
