// The NRG/KVX parser over images made here byte by byte: both footers, pieces, the table-size
// limit, chunks it passes over, the label by mode code, every refusal with its log line, and
// tables that lie about their lengths. Plus the small encoders the writer shares with it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "image/NrgImage.h"
#include "scsi/Sectors.h"
#include "image/GetImageInfo.h"
#include "runtime/ErrorLog.h"
#include "support/TempDir.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<u8>;

void Be32(Bytes& b, u32 v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
void Be64(Bytes& b, u64 v) {
  Be32(b, static_cast<u32>(v >> 32));
  Be32(b, static_cast<u32>(v));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes Chunk(const char* id, const Bytes& data) {
  Bytes b(id, id + 4);
  Be32(b, static_cast<u32>(data.size()));
  Append(b, data);
  return b;
}

// A cue chunk as the writer lays it out: lead-in, index 0 and 1 of each track, lead-out.
Bytes Cue(const std::vector<i32>& starts, i32 leadOut) {
  Bytes d;
  auto entry = [&](u8 track, u8 index, i32 lba) {
    d.insert(d.end(), {0x41, track, index, 0});
    Be32(d, static_cast<u32>(lba));
  };
  entry(0, 0, starts.front() - 150);
  for (size_t i = 0; i < starts.size(); ++i) {
    entry(static_cast<u8>(i + 1), 0, starts[i] - 150);
    entry(static_cast<u8>(i + 1), 1, starts[i]);
  }
  entry(0xAA, 1, leadOut);
  return Chunk("CUEX", d);
}

struct DaoTrack {
  u32 sectorSize;
  u8 mode;
  u64 index0, index1, end;
};
Bytes Dao(u8 first, u8 last, const std::vector<DaoTrack>& tracks, const char* id = "DAOX") {
  Bytes d(22, 0);
  d[20] = first;
  d[21] = last;
  for (const DaoTrack& t : tracks) {
    Bytes e(10, 0);
    Be32(e, t.sectorSize);
    e.push_back(t.mode);
    e.insert(e.end(), {0, 0, 1});
    Be64(e, t.index0);
    Be64(e, t.index1);
    Be64(e, t.end);
    Append(d, e);
  }
  return Chunk(id, d);
}

Bytes Word(const char* id, u32 v) {
  Bytes d;
  Be32(d, v);
  return Chunk(id, d);
}

enum class Footer { Ner5, Nero, None };

// An image of `data` bytes (zeros, sparse where large) followed by the chunks and a footer.
class ImageMaker {
 public:
  explicit ImageMaker(fs::path path) : path_(std::move(path)) {}

  void Write(u64 dataBytes, const Bytes& chunks, Footer footer = Footer::Ner5,
             u64 offset = ~0ull) {
    if (offset == ~0ull) offset = dataBytes;
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(path_, dataBytes);
    Bytes tail = chunks;
    if (footer == Footer::Ner5) {
      tail.insert(tail.end(), {'N', 'E', 'R', '5'});
      Be64(tail, offset);
    } else if (footer == Footer::Nero) {
      tail.insert(tail.end(), {'N', 'E', 'R', 'O'});
      Be32(tail, static_cast<u32>(offset));
    }
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }

  void Poke(u64 at, const std::string& text) {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  fs::path path_;
};

// The table of a one-track mode 1 image of 1000 sectors in the layout the KVX reader writes.
Bytes OneTrackTable(u32 sectorSize = 2048, u8 mode = 0) {
  Bytes t;
  Append(t, Cue({0}, 1000));
  Append(t, Dao(1, 1, {{sectorSize, mode, 0, 150ull * sectorSize, 1150ull * sectorSize}}));
  Append(t, Word("SINF", 1));
  Append(t, Word("MTYP", 1));
  Append(t, Chunk("END!", {}));
  return t;
}

class NrgParseTest : public testsupport::LogFolderTest {
 protected:
  // Each look at the log starts a fresh one for what the test does next.
  std::string LogText() { return LogTextAndReopen(); }
  void SetUp() override {
    LogFolderTest::SetUp();
    info_ = std::make_unique<ImageInfo>();
  }


  ImageMaker Maker(const std::string& name) { return ImageMaker(dir_.path() / name); }
  int Parse(const std::string& name = "x.nrg") {
    return PraseFile(("T:\\" + name).c_str(), info_.get());
  }

  std::unique_ptr<ImageInfo> info_;
};

TEST_F(NrgParseTest, BothFootersAreAccepted) {
  for (Footer footer : {Footer::Ner5, Footer::Nero}) {
    Maker("x.nrg").Write(1150 * 2048, OneTrackTable(), footer);
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(info_->doorStatus, DOOR_HAS_MEDIUM);
    EXPECT_EQ(info_->discStatus, DISC_COMPLETE);
    EXPECT_EQ(info_->mediumType, MEDIUM_IMAGE);
    EXPECT_EQ(info_->imageKind, 2u);
    EXPECT_EQ(info_->discClass, DISC_CLASS_CD);
    EXPECT_EQ(info_->sectorCount, 1000u);
    EXPECT_EQ(info_->bytesPerSector, 2048u);
    EXPECT_EQ(info_->capacityBytes, 2048000u);
    EXPECT_EQ(info_->msfMinutes, 0u);
    EXPECT_EQ(info_->msfSeconds, 15u);
    EXPECT_EQ(info_->msfFrames, 25u);
    EXPECT_EQ(info_->sessionCount, 1u);
    EXPECT_EQ(info_->trackCount, 1u);
    const TrackEntry& row = info_->tracks[0];
    EXPECT_EQ(row.session, 1u);
    EXPECT_EQ(row.trackNo, 1);
    EXPECT_EQ(row.length, 1000u);
    EXPECT_EQ(row.dataMode, DATA_MODE_1);
    EXPECT_EQ(row.trackControl, 4);
    EXPECT_EQ(row.fpos2, 307200u);
    EXPECT_EQ(row.fpos3, 2355200u);
    EXPECT_STREQ(info_->imagePath[0], "T:\\x.nrg");
  }
}

// Each refusal: result 0, its own log line, doorStatus 2 and nothing else but the paths.
TEST_F(NrgParseTest, RefusalsAndTheirLogLines) {
  const u64 data = 1150 * 2048;
  const Bytes good = OneTrackTable();
  struct Case {
    const char* name;
    std::function<void(ImageMaker&)> make;
    const char* log;
  };
  const char* damaged = "PraseFile: This is a damage nrg image file \r\n";
  const std::vector<Case> cases = {
      // Nothing made: not even the piece paths are filled in.
      {"missing", nullptr, "PraseFile: Can't open nrg image to prase \r\n"},
      {"shorter than a footer", [](ImageMaker& m) { m.Write(0, Bytes(11, 'N'), Footer::None); },
       "PraseFile: Can't read the end 12 bytes \r\n"},
      {"no footer", [&](ImageMaker& m) { m.Write(data, good, Footer::None); },
       "PraseFile: This' isn't a real nrg image file \r\n"},
      {"offset past the end", [&](ImageMaker& m) { m.Write(data, good, Footer::Ner5, data * 2); },
       damaged},
      {"offset inside the footer",
       [&](ImageMaker& m) { m.Write(data, good, Footer::Ner5, data + good.size() + 4); }, damaged},
      {"chunk past the table",
       [&](ImageMaker& m) {
         Bytes t = good;
         t[4 + 3] += 200;  // the CUEX size
         m.Write(data, t);
       },
       damaged},
      {"size that would wrap the walk back",
       [&](ImageMaker& m) {
         Bytes t = Word("ZZZZ", 0);
         t[4] = t[5] = t[6] = 0xFF;
         t[7] = 0xF8;
         Append(t, good);
         m.Write(data, t);
       },
       damaged},
      {"stray bytes before the footer",
       [&](ImageMaker& m) {
         Bytes t = good;
         t.resize(t.size() - 8);  // "END!" dropped, 4 bytes of nothing instead
         t.insert(t.end(), {1, 2, 3, 4});
         m.Write(data, t);
       },
       damaged},
      {"DAO track 0",
       [&](ImageMaker& m) {
         Bytes t = Cue({0}, 1000);
         Append(t, Dao(0, 1, {{2048, 0, 0, 0, 0}, {2048, 0, 0, 0, 0}}));
         m.Write(data, t);
       },
       damaged},
      {"DAO track 100",
       [&](ImageMaker& m) {
         std::vector<DaoTrack> rows(2, {2048, 0, 0, 0, 0});
         m.Write(data, Dao(99, 100, rows));
       },
       damaged},
      {"DAO entries past the table",
       [&](ImageMaker& m) {
         Bytes t = Cue({0}, 1000);
         Append(t, Dao(1, 9, {{2048, 0, 0, 0, 0}}));
         m.Write(data, t);
       },
       damaged},
      {"more than 99 tracks",
       [&](ImageMaker& m) {
         std::vector<i32> starts;
         for (int i = 0; i < 50; ++i) starts.push_back(i * 10);
         Bytes t = Cue(starts, 500);
         Append(t, Cue(starts, 500));
         m.Write(data, t);
       },
       damaged},
      {"odd cue chunk at the table's end",
       [&](ImageMaker& m) {
         Bytes t = Cue({0}, 1000);
         t[7] += 8;  // five entries: the fifth is the footer's first half
         t.insert(t.end(), {0x41, 0xAA, 1, 0, 0, 0, 3, 0xE8});
         m.Write(data, t);
       },
       damaged},
      {"MTYP before any DAO entry",
       [&](ImageMaker& m) {
         Bytes t = Cue({0}, 1000);
         Append(t, Word("MTYP", 1));
         Append(t, Dao(1, 1, {{2048, 0, 0, 307200, 2355200}}));
         m.Write(data, t);
       },
       damaged},
      {"table of 16385 bytes",
       [&](ImageMaker& m) {
         Bytes t = Chunk("PADX", Bytes(16385 - 12 - 8 - good.size(), 0));
         Append(t, good);
         m.Write(data, t);
       },
       damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "x.nrg");
    ImageMaker m = Maker("x.nrg");
    if (c.make) c.make(m);
    LogText();  // starts the log afresh
    std::memset(info_.get(), 0x5A, sizeof(ImageInfo));
    EXPECT_EQ(Parse(), 0);
    EXPECT_EQ(LogText(), c.log);
    auto expected = std::make_unique<ImageInfo>();
    ClearDiscInfo(expected.get());
    expected->doorStatus = DOOR_NO_MEDIUM;
    if (c.make) std::strcpy(expected->imagePath[0], "T:\\x.nrg");
    EXPECT_EQ(std::memcmp(info_.get(), expected.get(), sizeof(ImageInfo)), 0);
  }
}

TEST_F(NrgParseTest, TableUpTo16384BytesIsRead) {
  const Bytes good = OneTrackTable();
  for (size_t length : {size_t{4097}, size_t{16384}}) {
    SCOPED_TRACE(length);
    Bytes t = Chunk("PADX", Bytes(length - 12 - 8 - good.size(), 0));
    Append(t, good);
    Maker("x.nrg").Write(1150 * 2048, t);
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(info_->trackCount, 1u);
    EXPECT_EQ(info_->sectorCount, 1000u);
  }
}

// Chunks of other ids are passed over by their size, wherever they stand; a table without cue
// chunks describes no tracks but still parses, and one without "END!" ends at the footer.
TEST_F(NrgParseTest, ChunksPassedOver) {
  Bytes t = Cue({0}, 1000);
  Append(t, Chunk("ABCD", Bytes(13, 0xEE)));
  Append(t, Dao(1, 1, {{2048, 0, 0, 307200, 2355200}}, "DAOI"));
  Append(t, Word("MTYP", 1));
  Maker("x.nrg").Write(1150 * 2048, t);
  ASSERT_EQ(Parse(), 1);
  EXPECT_EQ(info_->trackCount, 1u);
  EXPECT_EQ(info_->tracks[0].fpos3, 2355200u);
  EXPECT_EQ(info_->sectorCount, 1000u);

  Bytes noCue = Dao(1, 1, {{2352, 7, 0, 352800, 2704800}});
  Append(noCue, Word("MTYP", 1));
  Append(noCue, Chunk("END!", {}));
  Maker("x.nrg").Write(1150 * 2352, noCue);
  ASSERT_EQ(Parse(), 1);
  EXPECT_EQ(info_->sessionCount, 0u);
  EXPECT_EQ(info_->trackCount, 0u);
  EXPECT_EQ(info_->sectorCount, 1000u);
}

// The label: 30 bytes of the first track's sector 16 at byte 40 of its user data, trailing
// blanks kept, placed by the last DAO entry's mode code; audio gives "Audio".
TEST_F(NrgParseTest, LabelByModeCode) {
  struct Case {
    u8 mode;
    u32 sectorSize;
    u64 offset;
    u8 dataMode;
    u32 discType;
  } cases[] = {
      {0, 2048, 340008, 1, 0},   {2, 2048, 340008, 2, 32},  {3, 2336, 387824, 2, 32},
      {5, 2352, 390488, 1, 0},   {6, 2352, 390496, 2, 32},  {15, 2448, 406424, 1, 0},
      {17, 2448, 406432, 2, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    Bytes t = Cue({0}, 1000);
    const u64 s = c.sectorSize;
    Append(t, Dao(1, 1, {{c.sectorSize, c.mode, 0, 150 * s, 1150 * s}}));
    Append(t, Word("MTYP", 1));
    Append(t, Chunk("END!", {}));
    ImageMaker m = Maker("x.nrg");
    m.Write(1150 * s, t);
    m.Poke(c.offset - 1, "#KVX DISC LABEL" + std::string(16, ' ') + "#");
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(std::string(info_->volumeLabel), "KVX DISC LABEL" + std::string(16, ' '));
    EXPECT_EQ(info_->tracks[0].dataMode, c.dataMode);
    EXPECT_EQ(info_->discType, c.discType);
  }

  // The last entry decides: a data track followed by an audio track reads as "Audio".
  Bytes t = Cue({0, 1000}, 2000);
  Append(t, Dao(1, 2, {{2352, 5, 0, 352800, 2704800}, {2352, 7, 2704800, 3057600, 5409600}}));
  Append(t, Word("MTYP", 1));
  Maker("x.nrg").Write(5409600, t);
  ASSERT_EQ(Parse(), 1);
  EXPECT_STREQ(info_->volumeLabel, "Audio");
  EXPECT_EQ(info_->tracks[0].dataMode, DATA_MODE_1);
  EXPECT_EQ(info_->tracks[1].dataMode, DATA_MODE_UNKNOWN);
  // Row 0 runs to track 2's index 0.
  EXPECT_EQ(info_->tracks[0].length, 850u);
  EXPECT_EQ(info_->tracks[1].length, 1000u);
}

// Pieces: x.001 and x.002 beside x are read as one image, the footer and table from its end
// wherever the piece boundaries fall; a x.002 without x.001 is no piece of it.
TEST_F(NrgParseTest, PiecesBesideTheImage) {
  Bytes whole(1150 * 2048, 0);
  Append(whole, OneTrackTable());
  whole.insert(whole.end(), {'N', 'E', 'R', '5'});
  Be64(whole, 1150 * 2048);
  auto put = [&](const std::string& name, size_t from, size_t to) {
    std::ofstream out(dir_.path() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(whole.data() + from), static_cast<std::streamsize>(to - from));
  };
  put("x.kvx", 0, 1000000);
  put("x.kvx.001", 1000000, 2000000);
  put("x.kvx.002", 2000000, whole.size());
  ASSERT_EQ(Parse("x.kvx"), 1);
  EXPECT_STREQ(info_->imagePath[1], "T:\\x.kvx.001");
  EXPECT_STREQ(info_->imagePath[2], "T:\\x.kvx.002");
  EXPECT_EQ(info_->sectorCount, 1000u);
  EXPECT_EQ(info_->tracks[0].fpos3, 2355200u);

  // An image that ends just past a piece boundary: its table, even its footer, begins in the
  // piece before the last.
  fs::remove(dir_.path() / "x.kvx.002");
  for (size_t tail : {size_t{100}, size_t{5}}) {
    SCOPED_TRACE(tail);
    put("x.kvx", 0, whole.size() - tail);
    put("x.kvx.001", whole.size() - tail, whole.size());
    ASSERT_EQ(Parse("x.kvx"), 1);
    EXPECT_STREQ(info_->imagePath[1], "T:\\x.kvx.001");
    EXPECT_EQ(info_->sectorCount, 1000u);
    EXPECT_EQ(info_->trackCount, 1u);
  }

  put("x.nrg", 0, whole.size());
  put("x.nrg.002", 0, 100);
  ASSERT_EQ(Parse("x.nrg"), 1);
  EXPECT_STREQ(info_->imagePath[1], "");
  EXPECT_STREQ(info_->imagePath[2], "");
  EXPECT_EQ(info_->sectorCount, 1000u);
}

// A DVD image of 2,000,000 sectors: its table lies beyond 4 GiB.
TEST_F(NrgParseTest, DvdImageBeyondFourGiB) {
  const u64 offset = (2000000ull + 150) * 2048;
  ASSERT_EQ(offset, 4096307200u);
  Bytes t = Cue({0}, 2000000);
  Append(t, Dao(1, 1, {{2048, 0, 0, 307200, offset}}));
  Append(t, Word("MTYP", 28));
  Append(t, Chunk("END!", {}));
  Maker("x.kvx").Write(offset, t);
  ASSERT_EQ(Parse("x.kvx"), 1);
  EXPECT_EQ(info_->discClass, DISC_CLASS_DVD);
  EXPECT_EQ(info_->sectorCount, 2000000u);
  EXPECT_EQ(info_->capacityBytes, 4096000000u);
  EXPECT_EQ(info_->tracks[0].fpos3, offset);
}

TEST_F(NrgParseTest, GetImageInfoReachesTheParser) {
  Maker("x.kvx").Write(1150 * 2048, OneTrackTable());
  auto out = std::make_unique<ImageInfo>();
  EXPECT_EQ(GetImageInfo(out.get(), "T:\\x.kvx", 0), 1);
  EXPECT_EQ(out->sectorCount, 1000u);
  EXPECT_EQ(GetImageInfo(out.get(), "T:\\x.kvx", 4), 1);
  EXPECT_EQ(out->imageKind, 2u);
}

TEST(MakeCueEntry, TrackNumbersInBcd) {
  using E = std::array<u8, 8>;
  EXPECT_EQ(MakeCueEntry(0x41, 0, 0, -150), (E{0x41, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x6A}));
  EXPECT_EQ(MakeCueEntry(0x41, 12, 1, 1000), (E{0x41, 0x12, 0x01, 0x00, 0x00, 0x00, 0x03, 0xE8}));
  EXPECT_EQ(MakeCueEntry(0x01, 99, 0, 0x01020304), (E{0x01, 0x99, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(MakeCueEntry(0x41, 0xAA, 1, 2000), (E{0x41, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x07, 0xD0}));
}

TEST(NrgModeCode, ByDataModeAndReadMode) {
  struct Case {
    u8 dataMode;
    u8 codes[3];
  } cases[] = {{1, {0, 5, 15}}, {2, {2, 6, 17}}, {15, {7, 7, 16}}, {0, {0, 0, 0}}, {4, {0, 0, 0}}};
  for (const Case& c : cases) {
    for (i32 mode = 0; mode < 3; ++mode) {
      EXPECT_EQ(NrgModeCode(c.dataMode, mode), c.codes[mode]) << int{c.dataMode} << " " << mode;
    }
  }
}

}  // namespace

// The KVX reader's KVXD chunk says the pregaps in the file are the disc's own: the parser then
// takes each track's from its index 0 to its index 1 (the first track's after the two generated
// seconds), the true control bits, the MCN and the ISRCs. The same table without the chunk is an
// older image and keeps its meaning: every pregap generated, none of the disc's.
TEST_F(NrgParseTest, TheKvxdMarkMakesThePregapsTheDiscs) {
  DiscInfo disc{};
  disc.sessionCount = 1;
  disc.trackCount = 2;
  disc.discClass = DISC_CLASS_CD;
  std::strcpy(disc.mcn, "0724384960650");
  const u64 s = 2352;
  TrackEntry& a = disc.tracks[0];
  a = TrackEntry{};
  a.session = 1;
  a.trackNo = 1;
  a.startLba = 0;
  a.length = 300;
  a.dataMode = DATA_MODE_UNKNOWN;
  a.qControl = Q_CONTROL_PREEMPHASIS;
  a.qControlKnown = true;
  std::strcpy(a.isrc, "USRC17607839");
  a.fpos1 = 0;
  a.fpos2 = 150 * s;
  a.fpos3 = 450 * s;
  TrackEntry& b = disc.tracks[1];
  b = TrackEntry{};
  b.session = 1;
  b.trackNo = 2;
  b.startLba = 400;
  b.length = 200;
  b.pregapSectors = 100;
  b.dataMode = DATA_MODE_UNKNOWN;
  b.qControl = Q_CONTROL_COPY_PERMITTED;
  b.qControlKnown = true;
  b.fpos1 = 450 * s;
  b.fpos2 = 550 * s;
  b.fpos3 = 750 * s;
  disc.imageDataEnd = 750 * s;
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "older image");
    std::vector<u8> table;
    u32 length = 0;
    BuildNrgChunks(&table, &length, disc, READ_MODE_RAW, marked);
    ASSERT_EQ(length, NrgTableLength(disc, marked));
    // The footer is in the table already.
    Maker("x.kvx").Write(750 * s, Bytes(table.begin(), table.end() - 12), Footer::Ner5);
    ASSERT_EQ(Parse("x.kvx"), 1);
    ASSERT_EQ(info_->trackCount, 2u);
    const TrackEntry& one = info_->tracks[0];
    const TrackEntry& two = info_->tracks[1];
    EXPECT_EQ(two.startLba, 400u);
    EXPECT_EQ(two.fpos1, 450 * s);
    EXPECT_EQ(two.fpos2, 550 * s);
    if (marked) {
      EXPECT_EQ(one.length, 300u);
      EXPECT_EQ(one.pregapSectors, 0u);
      EXPECT_EQ(two.pregapSectors, 100u);
      EXPECT_EQ(info_->sectorCount, 600u);
      EXPECT_TRUE(one.qControlKnown);
      EXPECT_EQ(one.qControl, Q_CONTROL_PREEMPHASIS);
      EXPECT_EQ(two.qControl, Q_CONTROL_COPY_PERMITTED);
      EXPECT_STREQ(one.isrc, "USRC17607839");
      EXPECT_STREQ(two.isrc, "");
      EXPECT_STREQ(info_->mcn, "0724384960650");
    } else {
      // Index 0 is 150 before each start, as an older reader wrote it.
      EXPECT_EQ(one.length, 250u);
      EXPECT_EQ(two.pregapSectors, 0u);
      EXPECT_FALSE(one.qControlKnown);
      EXPECT_STREQ(info_->mcn, "");
      EXPECT_EQ(info_->sectorCount, 600u);
    }
  }
}
