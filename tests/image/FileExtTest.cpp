#include "image/FileExt.h"
#include "image/ImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "runtime/ErrorLog.h"
#include "support/TempDir.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

bool FatVolume(const std::string&, platform::VolumeInfo* info) {
  info->flags = 0;  // what a FAT volume reports: no persistent ACLs
  return true;
}
bool NtfsVolume(const std::string&, platform::VolumeInfo* info) {
  info->flags = platform::kFilePersistentAcls;
  return true;
}
bool UnqueryableVolume(const std::string&, platform::VolumeInfo* info) {
  info->flags = 0;
  return false;
}

// Byte i of the test image: a function of its logical offset, so a misplaced byte shows.
u8 ImageByte(u64 offset) { return static_cast<u8>((offset * 7 + offset / 251) & 0xFF); }

std::vector<u8> ImageBytes(u64 from, u32 length) {
  std::vector<u8> out(length);
  for (u32 i = 0; i < length; ++i) out[i] = ImageByte(from + i);
  return out;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Concatenated(const std::vector<fs::path>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += testsupport::ReadAll(p);
  return all;
}

class FileExtTest : public testsupport::LogFolderTest {
 protected:

  fs::path Host(const std::string& name) const { return dir_.path() / name; }

};

TEST_F(FileExtTest, NewObjectState) {
  CFileExt file;
  EXPECT_EQ(file.largeFileSupport, 0);
  EXPECT_EQ(file.pieceNumber, 1);
  EXPECT_EQ(file.basePath, "Untitle");
  char byte = 0;
  EXPECT_EQ(file.Write(&byte, 1), 0);  // nothing open
}

// A test-sized limit keeps the arithmetic of the real one: an odd limit that no sector size
// divides, writes of whole sectors straddling it, and an image of two full pieces plus a rest.
TEST_F(FileExtTest, PiecesFollowTheLimitAndReadBackAsOneStream) {
  constexpr u64 kLimit = 100003;
  constexpr u64 kTotal = 2 * kLimit + 41041;
  CFileExt file({kLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\x.kvx", kTotal, 1), 1);
  EXPECT_EQ(file.largeFileSupport, 0);
  u64 written = 0;
  while (written < kTotal) {
    const u32 n = static_cast<u32>(std::min<u64>(2352, kTotal - written));
    ASSERT_EQ(file.Write(ImageBytes(written, n).data(), n), 1);
    written += n;
    ASSERT_EQ(file.Tell(), written);
  }
  EXPECT_EQ(file.pieceNumber, 3);
  file.Close();

  EXPECT_EQ(fs::file_size(Host("x.kvx")), kLimit);
  EXPECT_EQ(fs::file_size(Host("x.kvx.001")), kLimit);
  EXPECT_EQ(fs::file_size(Host("x.kvx.002")), 41041u);
  EXPECT_FALSE(fs::exists(Host("x.kvx.003")));
  const std::vector<u8> expected = ImageBytes(0, static_cast<u32>(kTotal));
  EXPECT_EQ(Concatenated({Host("x.kvx"), Host("x.kvx.001"), Host("x.kvx.002")}),
            std::string(expected.begin(), expected.end()));
}

// What the writer split, the image stream joins again, from any offset: inside one piece, across
// a boundary, over a whole piece; past the end it is short, and a piece gone is no stream.
TEST_F(FileExtTest, PiecesReadBackFromAnyOffset) {
  constexpr u64 kLimit = 10007;
  constexpr u64 kTotal = 2 * kLimit + 3001;
  CFileExt file({kLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\x.kvx", kTotal, 1), 1);
  const std::vector<u8> all = ImageBytes(0, static_cast<u32>(kTotal));
  ASSERT_EQ(file.Write(all.data(), static_cast<u32>(kTotal)), 1);
  file.Close();
  const std::vector<std::string> pieces = {"T:\\x.kvx", "T:\\x.kvx.001", "T:\\x.kvx.002"};
  CImageStream stream;
  ASSERT_TRUE(stream.Open(pieces));
  ASSERT_EQ(stream.Size(), kTotal);
  ASSERT_EQ(stream.PartCount(), 3u);
  EXPECT_EQ(stream.PartStart(1), kLimit);
  EXPECT_EQ(stream.PartStart(2), 2 * kLimit);

  const struct {
    u64 start, length, delivered;
  } cases[] = {
      {0, 2352, 2352},
      {kLimit - 100, 2352, 2352},            // piece 1 into piece 2
      {kLimit - 1, kLimit + 2, kLimit + 2},  // over the whole of piece 2
      {kTotal - 12, 12, 12},                 // the tail, as the NRG footer is read
      {kTotal - 12, 13, 12},                 // one byte past the end
      {kTotal, 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<u8> out(c.length, 0);
    u32 got = 0;
    ASSERT_TRUE(stream.ReadAt(c.start, out.data(), static_cast<u32>(c.length), &got)) << c.start;
    ASSERT_EQ(got, c.delivered) << c.start;
    out.resize(got);
    EXPECT_EQ(out, ImageBytes(c.start, got)) << c.start;
  }
  stream.Close();

  fs::remove(Host("x.kvx.001"));
  EXPECT_FALSE(stream.Open(pieces));
  EXPECT_EQ(stream.Problem(), ImagePartProblem::Missing);
  EXPECT_EQ(stream.ProblemPath(), "T:\\x.kvx.001");
}

TEST_F(FileExtTest, WriteCrossingTheLimitSplitsAtIt) {
  constexpr u64 kLimit = 10000;
  CFileExt file({kLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\a.iso", 0, 0), 1);
  ASSERT_EQ(file.Write(ImageBytes(0, 9000).data(), 9000), 1);  // 1000 bytes before the limit
  ASSERT_EQ(file.Write(ImageBytes(9000, 2048).data(), 2048), 1);
  EXPECT_EQ(file.Tell(), 11048u);
  file.Close();
  EXPECT_EQ(fs::file_size(Host("a.iso")), kLimit);
  EXPECT_EQ(fs::file_size(Host("a.iso.001")), 1048u);
  const std::vector<u8> tail = ImageBytes(kLimit, 1048);
  EXPECT_EQ(testsupport::ReadAll(Host("a.iso.001")), std::string(tail.begin(), tail.end()));
}

TEST_F(FileExtTest, WriteEndingAtTheLimitStaysInItsPiece) {
  CFileExt file({4096, &FatVolume});
  ASSERT_EQ(file.Create("T:\\a.kvx", 0, 1), 1);
  ASSERT_EQ(file.Write(ImageBytes(0, 4096).data(), 4096), 1);
  EXPECT_EQ(file.pieceNumber, 1);
  EXPECT_FALSE(fs::exists(Host("a.kvx.001")));
  ASSERT_EQ(file.Write(ImageBytes(4096, 10).data(), 10), 1);
  EXPECT_EQ(file.pieceNumber, 2);
  file.Close();
  EXPECT_EQ(fs::file_size(Host("a.kvx")), 4096u);
  EXPECT_EQ(fs::file_size(Host("a.kvx.001")), 10u);
}

// The full-size limit, on a sparse file: 9,000,000,000 bytes give pieces of 4,294,967,295,
// 4,294,967,295 and 410,065,410 bytes. Only the bytes around the boundaries are really written.
TEST_F(FileExtTest, NineGigabytesOnFatGiveThreePieces) {
  CFileExt file({kPieceLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\x.kvx", 9000000000LL, 1), 1);
  auto writeAt = [&](u64 offset, u32 length) {
    while (file.Tell() < offset) {
      const u64 gap = std::min<u64>(offset - file.Tell(), 0x7FFFFFFF);
      ASSERT_EQ(file.Seek(static_cast<i32>(gap), 1), 1);
    }
    ASSERT_EQ(file.Tell(), offset);
    ASSERT_EQ(file.Write(ImageBytes(offset, length).data(), length), 1);
  };
  writeAt(kPieceLimit - 1000, 2048);
  writeAt(2 * kPieceLimit - 1, 2048);
  writeAt(9000000000ull - 2048, 2048);
  EXPECT_EQ(file.Tell(), 9000000000ull);
  file.Close();
  EXPECT_EQ(fs::file_size(Host("x.kvx")), 4294967295ull);
  EXPECT_EQ(fs::file_size(Host("x.kvx.001")), 4294967295ull);
  EXPECT_EQ(fs::file_size(Host("x.kvx.002")), 410065410ull);
}

TEST_F(FileExtTest, LargeFileVolumeKeepsOneFile) {
  CFileExt file({1000, &NtfsVolume});
  ASSERT_EQ(file.Create("T:\\big.iso", 6000000000LL, 0), 1);
  EXPECT_EQ(file.largeFileSupport, 1);
  ASSERT_EQ(file.Write(ImageBytes(0, 3000).data(), 3000), 1);
  EXPECT_EQ(file.Tell(), 3000u);
  file.Close();
  EXPECT_EQ(fs::file_size(Host("big.iso")), 3000u);
  EXPECT_FALSE(fs::exists(Host("big.iso.001")));
}

TEST_F(FileExtTest, ImagesThatWouldNeedPiecesAreRefusedUnlessAllowed) {
  struct Case {
    CFileExt::VolumeQuery volume;
    i64 expected;
    int allowPieces;
    int created;
  };
  const Case cases[] = {
      {&FatVolume, 4294967296LL, 0, 0},
      {&FatVolume, 4294967295LL, 0, 1},
      {&FatVolume, 4294967296LL, 1, 1},
      {&NtfsVolume, 4294967296LL, 0, 1},
      // A root that cannot be asked (a network path) counts as a volume without large files.
      {&UnqueryableVolume, 4294967296LL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expected << " allow " << c.allowPieces);
    fs::remove(Host("r.iso"));
    CFileExt file({kPieceLimit, c.volume});
    EXPECT_EQ(file.Create("T:\\r.iso", c.expected, c.allowPieces), c.created);
    EXPECT_EQ(fs::exists(Host("r.iso")), c.created == 1);
    file.Close();
  }
  EXPECT_EQ(LogText(), "");  // a refusal is the caller's to report
}

// Every piece of an older image of the name goes, however many there were: a reader of the new
// image would take a leftover for its own next piece.
TEST_F(FileExtTest, CreateRemovesEveryLeftoverPiece) {
  for (const char* name : {"x.kvx.001", "x.kvx.002", "x.kvx.003", "x.kvx.004"}) WriteFile(Host(name), "old piece");
  WriteFile(Host("x.kvx.bak"), "not a piece");
  CFileExt file({kPieceLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\x.kvx", 10, 1), 1);
  file.Close();
  for (const char* name : {"x.kvx.001", "x.kvx.002", "x.kvx.003", "x.kvx.004"}) EXPECT_FALSE(fs::exists(Host(name))) << name;
  EXPECT_TRUE(fs::exists(Host("x.kvx.bak")));
}

TEST_F(FileExtTest, CreateFailureIsLoggedWithTheSystemCode) {
  CFileExt file;
  EXPECT_EQ(file.Create("T:\\no such folder\\x.iso", 10, 0), 0);
  EXPECT_EQ(LogText(), "Createfile fault T:\\no such folder\\x.iso, errorcode = 3");
}

// Stepping back over a chunk written across a boundary reaches its start in the earlier piece and
// rewrites it in place; the later piece is reopened, not emptied.
TEST_F(FileExtTest, SeekBackAcrossAPieceBoundaryRewritesInPlace) {
  constexpr u64 kLimit = 5000;
  CFileExt file({kLimit, &FatVolume});
  ASSERT_EQ(file.Create("T:\\s.kvx", 0, 1), 1);
  std::vector<u8> junk(3000, 0xEE);
  ASSERT_EQ(file.Write(ImageBytes(0, 4000).data(), 4000), 1);
  ASSERT_EQ(file.Write(junk.data(), 3000), 1);  // 1000 bytes in piece 1, 2000 in piece 2
  ASSERT_EQ(file.pieceNumber, 2);
  ASSERT_EQ(file.Seek(-3000, 1), 1);
  EXPECT_EQ(file.pieceNumber, 1);
  EXPECT_EQ(file.Tell(), 4000u);
  ASSERT_EQ(file.Write(ImageBytes(4000, 3000).data(), 3000), 1);
  EXPECT_EQ(file.Tell(), 7000u);
  ASSERT_EQ(file.Write(ImageBytes(7000, 500).data(), 500), 1);
  file.Close();
  const std::vector<u8> expected = ImageBytes(0, 7500);
  EXPECT_EQ(Concatenated({Host("s.kvx"), Host("s.kvx.001")}),
            std::string(expected.begin(), expected.end()));

  // Nothing before the image's start, nor a piece that was never written.
  CFileExt other({kLimit, &FatVolume});
  ASSERT_EQ(other.Create("T:\\t.kvx", 0, 1), 1);
  ASSERT_EQ(other.Write(ImageBytes(0, 100).data(), 100), 1);
  EXPECT_EQ(other.Seek(-101, 1), 0);
  EXPECT_EQ(other.Seek(static_cast<i32>(kLimit) + 1, 0), 0);
  EXPECT_EQ(other.Tell(), 100u);
  EXPECT_EQ(other.Seek(7, 3), 0);  // not an origin
  EXPECT_EQ(other.Seek(-40, 2), 1);
  EXPECT_EQ(other.Tell(), 60u);
}

TEST_F(FileExtTest, SeekInALargeFile) {
  CFileExt file({kPieceLimit, &NtfsVolume});
  ASSERT_EQ(file.Create("T:\\l.iso", 0, 0), 1);
  ASSERT_EQ(file.Write(ImageBytes(0, 6000).data(), 6000), 1);
  ASSERT_EQ(file.Seek(-2048, 1), 1);
  EXPECT_EQ(file.Tell(), 3952u);
  ASSERT_EQ(file.Seek(100, 0), 1);
  EXPECT_EQ(file.Tell(), 100u);
  ASSERT_EQ(file.Seek(0, 2), 1);
  EXPECT_EQ(file.Tell(), 6000u);
}

// A failed write is reported, on both paths: a volume that is full (at the latest when the
// image is closed, which sends what is still held), and a piece that cannot be created (which
// also stops every later write).
TEST_F(FileExtTest, FailedWritesReturnZero) {
  fs::create_symlink("/dev/full", Host("full.iso"));
  CFileExt full({kPieceLimit, &NtfsVolume});
  ASSERT_EQ(full.Create("T:\\full.iso", 0, 0), 1);
  full.Write(ImageBytes(0, 2048).data(), 2048);
  EXPECT_EQ(full.Close(), 0);

  CFileExt pieces({1000, &FatVolume});
  ASSERT_EQ(pieces.Create("T:\\p.kvx", 0, 1), 1);
  fs::create_directory(Host("p.kvx.001"));  // the second piece's name is taken by a folder
  EXPECT_EQ(pieces.Write(ImageBytes(0, 1500).data(), 1500), 0);
  EXPECT_EQ(pieces.Write(ImageBytes(0, 10).data(), 10), 0);
  EXPECT_EQ(pieces.Close(), 0);
  EXPECT_EQ(fs::file_size(Host("p.kvx")), 1000u);
}

// What the readers do to an image, as a script: writes of their chunk sizes, a header that puts
// the sector data mid-block, a repair that steps back and rewrites sectors in place, a table at
// the end. Every byte must land at its offset, in the piece that offset belongs to, whatever the
// blocks the writes were gathered into. A rewrite carries another generation of bytes, so one
// that is lost or misplaced shows.
struct Step {
  // Fill: the bytes put in place through Room and Commit, as the readers read a chunk.
  enum Kind { Write, Fill, SeekTo, BackFromEnd } kind;
  u64 value;  // a length, a position, a distance back from the piece's end
  u8 generation = 0;
};

u8 Generated(u64 offset, u8 generation) {
  return static_cast<u8>(ImageByte(offset) ^ (generation * 0x5B));
}

std::vector<Step> Repeat(u32 count, u64 length, Step::Kind kind = Step::Write) {
  return std::vector<Step>(count, Step{kind, length});
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(FileExtTest, EveryLayoutPutsEveryByteAtItsOffset) {
  constexpr u64 kMiB = kWriteBlock;
  constexpr u64 kOddLimit = 2 * kMiB + 4097;  // no block and no sector size divides it
  const struct Case {
    const char* name;
    u64 pieceLimit;  // 0: a volume that takes large files
    std::vector<Step> steps;
  } cases[] = {
      {"aligned chunks of 32 user sectors", 0, Join({Repeat(48, 65536), {{Step::Write, 5000}}})},
      {"data starting 307,200 bytes in, raw chunks, a repair, a table", 0,
       Join({{{Step::Write, 307200}},
             Repeat(40, 75264),
             {{Step::SeekTo, 307200 + 5 * 2352},
              {Step::Write, 2352, 1},
              {Step::Write, 2352, 1},
              {Step::SeekTo, 307200 + 39 * 75264 + 100},
              {Step::Write, 2352, 2},
              {Step::SeekTo, 307200 + 40 * 75264},
              {Step::Write, 1000}}})},
      {"one write of several blocks from mid-block",
       0,
       {{Step::Write, 1000}, {Step::Write, 3 * kMiB + kMiB / 2 + 17}, {Step::Write, 2 * kMiB}}},
      {"held bytes counted by a seek from the end",
       0,
       {{Step::Write, kMiB + 300},
        {Step::BackFromEnd, 200},
        {Step::Write, 50, 3},
        {Step::BackFromEnd, 0},
        {Step::Write, 10}}},
      {"raw chunks split at an odd piece limit, a repair across it", kOddLimit,
       Join({Repeat(100, 75264),
             {{Step::SeekTo, kOddLimit - 1000},
              {Step::Write, 2352, 1},
              {Step::SeekTo, 100 * 75264},
              {Step::Write, 333}}})},
      {"raw chunks filled in place across blocks and an odd piece limit, a repair between",
       kOddLimit,
       Join({{{Step::Write, 1000}},
             Repeat(60, 75264, Step::Fill),
             {{Step::SeekTo, 1000 + 3 * 75264},
              {Step::Write, 2352, 1},
              {Step::SeekTo, 1000 + 60 * 75264}},
             Repeat(40, 65536, Step::Fill),
             {{Step::Write, 10}}})},
      {"one write across two piece limits",
       kOddLimit,
       {{Step::Write, 4096}, {Step::Write, 5 * kMiB + 3}, {Step::Write, 7}}},
      {"a write ending exactly at the limit",
       kOddLimit,
       {{Step::Write, kOddLimit},
        {Step::SeekTo, kOddLimit - 10},
        {Step::Write, 10, 1},
        {Step::Write, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pieces = c.pieceLimit != 0;
    CFileExt file(pieces ? CFileExt::PieceRule{c.pieceLimit, &FatVolume}
                         : CFileExt::PieceRule{kPieceLimit, &NtfsVolume});
    ASSERT_EQ(file.Create("T:\\layout.img", 0, 1), 1);
    std::vector<u8> model;
    u64 position = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Write: {
          std::vector<u8> bytes(step.value);
          for (u64 i = 0; i < step.value; ++i) bytes[i] = Generated(position + i, step.generation);
          ASSERT_EQ(file.Write(bytes.data(), static_cast<u32>(bytes.size())), 1);
          if (model.size() < position + step.value) model.resize(position + step.value);
          std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<i64>(position));
          position += step.value;
          break;
        }
        case Step::Fill: {
          u8* room = file.Room(static_cast<u32>(step.value));
          ASSERT_NE(room, nullptr);
          for (u64 i = 0; i < step.value; ++i) room[i] = Generated(position + i, step.generation);
          ASSERT_EQ(file.Commit(static_cast<u32>(step.value)), 1);
          if (model.size() < position + step.value) model.resize(position + step.value);
          for (u64 i = 0; i < step.value; ++i)
            model[position + i] = Generated(position + i, step.generation);
          position += step.value;
          break;
        }
        case Step::SeekTo:
          ASSERT_EQ(file.SeekTo(step.value), 1);
          position = step.value;
          break;
        case Step::BackFromEnd:
          ASSERT_EQ(file.Seek(-static_cast<i32>(step.value), 2), 1);
          position = model.size() - step.value;
          break;
      }
      ASSERT_EQ(file.Tell(), position);
    }
    ASSERT_EQ(file.Close(), 1);

    const u64 limit = pieces ? c.pieceLimit : model.size();
    std::vector<fs::path> names;
    for (u64 start = 0; start < model.size(); start += limit) {
      const fs::path name = Host(ImagePieceName("layout.img", static_cast<int>(names.size()) + 1));
      ASSERT_TRUE(fs::exists(name)) << name;
      EXPECT_EQ(fs::file_size(name), std::min(limit, model.size() - start)) << name;
      names.push_back(name);
    }
    EXPECT_FALSE(
        fs::exists(Host(ImagePieceName("layout.img", static_cast<int>(names.size()) + 1))));
    const std::string all = Concatenated(names);
    ASSERT_EQ(all.size(), model.size());
    for (u64 i = 0; i < model.size(); ++i) {
      ASSERT_EQ(static_cast<u8>(all[i]), model[i]) << "offset " << i;
    }
  }
}

#if !defined(_WIN32)
// A volume that fills up partway, as a file-size limit makes it: the write that sends the block
// the volume has no room for fails, and so does every write after it; bytes still held when the
// volume fills fail Close. Either way the failure is reported, never lost.
TEST_F(FileExtTest, AVolumeThatFillsMidwayFailsTheWriteOrTheClose) {
  constexpr u64 kMiB = kWriteBlock;
  const struct Case {
    u64 room;
    u32 chunks;        // of 65,536 bytes
    int firstFailure;  // the chunk whose Write returns 0; -1 when every Write succeeds
    int closeResult;
  } cases[] = {
      {kMiB + kMiB / 2, 40, 31, 0},  // the second block does not fit
      {2 * kMiB + 5000, 40, -1, 0},  // the blocks fit, the last held bytes do not
      {40 * 65536, 40, -1, 1},       // exactly enough room
  };
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    CFileExt file({kPieceLimit, &NtfsVolume});
    ASSERT_EQ(file.Create("T:\\filling.iso", 0, 0), 1);
    rlimit room = saved;
    room.rlim_cur = c.room;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
    int firstFailure = -1;
    for (u32 k = 0; k < c.chunks; ++k) {
      const int result = file.Write(ImageBytes(u64{k} * 65536, 65536).data(), 65536);
      if (result == 0 && firstFailure < 0) firstFailure = static_cast<int>(k);
      if (firstFailure >= 0) {
        EXPECT_EQ(result, 0) << "chunk " << k << " after a failure";
      }
    }
    const int closed = file.Close();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(firstFailure, c.firstFailure);
    EXPECT_EQ(closed, c.closeResult);
    if (c.closeResult == 1) {
      const std::vector<u8> expected = ImageBytes(0, c.chunks * 65536);
      EXPECT_EQ(testsupport::ReadAll(Host("filling.iso")),
                std::string(expected.begin(), expected.end()));
    }
  }
  sigaction(SIGXFSZ, &previous, nullptr);
}
#endif

#if !defined(_WIN32)
// An image that ends up smaller than the caller said (a read cut short, an estimate too high):
// the room set aside for it on the volume while it is written is given back when it is closed,
// in every piece, and no byte moves.
TEST_F(FileExtTest, RoomSetAsideForTheImageIsGivenBackAtClose) {
  constexpr u64 kMiB = 1u << 20;
  const auto allocated = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_blocks) * 512 : ~u64{0};
  };
  const struct Case {
    u64 pieceLimit;
    bool largeFiles;
    u64 written;
    int pieces;
  } cases[] = {
      {kPieceLimit, true, 3 * kMiB + 2352, 1},
      {5 * kMiB + 1, false, 12 * kMiB, 3},  // the last piece short of its limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    CFileExt file({c.pieceLimit, c.largeFiles ? &NtfsVolume : &FatVolume});
    ASSERT_EQ(file.Create("T:\\room.iso", 64 * kMiB, 1), 1);
    for (u64 at = 0; at < c.written; at += 65536) {
      const u32 n = static_cast<u32>(std::min<u64>(65536, c.written - at));
      ASSERT_EQ(file.Write(ImageBytes(at, n).data(), n), 1);
    }
    // The piece being written has room up to the image's expected end, or its own.
    const u64 lastStart = c.largeFiles ? 0 : (c.pieces - 1) * c.pieceLimit;
    const u64 room = std::min<u64>(64 * kMiB - lastStart, c.largeFiles ? ~u64{0} : c.pieceLimit);
    if (allocated(Host(ImagePieceName("room.iso", c.pieces))) < room) {
      GTEST_SKIP() << "the volume of " << Host("").string() << " sets no room aside";
    }
    ASSERT_EQ(file.Close(), 1);
    std::vector<fs::path> pieces;
    for (int k = 1; k <= c.pieces; ++k) pieces.push_back(Host(ImagePieceName("room.iso", k)));
    EXPECT_FALSE(fs::exists(Host(ImagePieceName("room.iso", c.pieces + 1))));
    for (const fs::path& piece : pieces) {
      // The piece's own blocks, and a few for the file system's records of them.
      EXPECT_LE(allocated(piece), (fs::file_size(piece) + 4095) / 4096 * 4096 + 16 * 4096) << piece;
    }
    const std::vector<u8> expected = ImageBytes(0, static_cast<u32>(c.written));
    EXPECT_EQ(Concatenated(pieces), std::string(expected.begin(), expected.end()));
  }
}
#endif

TEST_F(FileExtTest, DestructorClosesAPieceLeftOpen) {
  {
    CFileExt file;
    ASSERT_EQ(file.Create("T:\\open.iso", 0, 0), 1);
  }
  // The image was opened without sharing: while open, it could not be opened or deleted.
  platform::File again;
  EXPECT_TRUE(again.Open("T:\\open.iso", platform::Access::Write, platform::Share::None,
                         platform::Disposition::OpenExisting));
}

TEST_F(FileExtTest, DeleteImageFilesByFormat) {
  struct Case {
    std::string path;
    u32 format;
    std::vector<std::string> deleted;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"T:\\a.cue", 3, {"a.cue", "a.bin"}, {"a.cue.001"}},
      {"T:\\Rips\\Game.CUE", 3, {"Rips/Game.CUE", "Rips/Game.bin"}, {"Rips/game.cue.bin"}},
      {"T:\\a.iso", 2, {"a.iso", "a.iso.001", "a.iso.002", "a.iso.003", "a.iso.004", "a.iso.005"}, {"a.bin"}},
      {"T:\\a.mdf", 4, {"a.mdf", "a.mdf.001", "a.mdf.002", "a.mdf.003"}, {"a.bin"}},
      {"T:\\a.kvx", 1, {"a.kvx"}, {"a.kvx.001", "a.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& name : c.deleted) WriteFile(Host(name), "x");
    for (const auto& name : c.kept) WriteFile(Host(name), "x");
    DeleteImageFiles(c.path, c.format);
    for (const auto& name : c.deleted) EXPECT_FALSE(fs::exists(Host(name))) << name;
    for (const auto& name : c.kept) EXPECT_TRUE(fs::exists(Host(name))) << name;
    for (const auto& name : c.kept) fs::remove(Host(name));
  }
  // Missing files are passed over.
  DeleteImageFiles("T:\\none.iso", 2);
  DeleteImageFiles("T:\\none.cue", 3);
}

}  // namespace
