// CopyDvdFiles against simulated DVD-ROMs: whole trees compared with what 7z extracts from the
// same image, the chunk loop's counters and zero fill around unreadable sectors, and the ways a
// copy ends early.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CopyFixture.h"
#include "UdfImage.h"
#include "dvdcopy/DvdCopy.h"
#include "dvdcopy/Udf.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Paths.h"

namespace copytest {
namespace {

using udftest::ImageBuilder;
using udftest::ImageOptions;
using Tree = std::map<std::string, std::vector<uint8_t>>;

// Files a DVD might hold, with sizes on and off sector and chunk boundaries.
Tree VideoTree() {
  return {
      {"VIDEO_TS/VIDEO_TS.IFO", Pattern(1, 12 * 2048)},
      {"VIDEO_TS/VTS_01_1.VOB", Pattern(2, 300 * 2048)},
      {"VIDEO_TS/VTS_01_0.BUP", Pattern(3, 64 * 2048 + 1)},
      {"AUDIO_TS/notes/deep/readme.txt", Pattern(4, 777)},
      {"extra/big.bin", Pattern(5, 1000001)},
      {"empty.txt", {}},
  };
}

void WriteTree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) WriteFile(root / path, content);
}

struct MessageBoxes {
  std::vector<std::string> texts;
  static void Record(const char* text, void* user) {
    static_cast<MessageBoxes*>(user)->texts.push_back(text);
  }
};

// The host's side of a call: its counters, path buffer and abort flag.
struct Host {
  uint32_t progress = 0xFFFFFFFF;
  char currentPath[kCopyCurrentPathSize + 64];
  uint32_t errorSector = 0xFFFFFFFF;
  uint32_t totalSectors = 0xFFFFFFFF;
  uint32_t doneSectors = 0xFFFFFFFF;
  uint32_t abortFlag = 0;
  Host() { std::memset(currentPath, '#', sizeof currentPath); }
};

// The counters as the host sees them after each chunk; can also play the host pressing abort.
class Recorder : public CopyObserver {
 public:
  explicit Recorder(Host* host) : host_(host) {}
  struct Snapshot {
    uint32_t progress, errorSector, doneSectors;
  };
  void ChunkDone(const CopiedFile&) override {
    chunks.push_back({host_->progress, host_->errorSector, host_->doneSectors});
    if (abortAfterChunk != 0 && chunks.size() == abortAfterChunk) host_->abortFlag = 1;
  }
  void FileDone(const CopiedFile& file) override { files.push_back(file); }

  std::vector<Snapshot> chunks;
  std::vector<CopiedFile> files;
  size_t abortAfterChunk = 0;

 private:
  Host* host_;
};

class CopyTest : public CopyFixture {
 protected:
  void SetUp() override {
    CopyFixture::SetUp();
    KvxSetMessageBoxHandler(&MessageBoxes::Record, &boxes_);
  }
  void TearDown() override {
    KvxSetMessageBoxHandler(nullptr, nullptr);
    CopyFixture::TearDown();
  }

  // The export, as a host calls it.
  int32_t Copy(const std::string& destFolder, uint32_t usePassThrough = 0, uint32_t skip = 0,
               int32_t timeout = 0) {
    return CopyDvdFiles(kHostAdapter, kTarget, 0, kLetter, destFolder.c_str(), &host_.progress,
                        host_.currentPath, &host_.errorSector, skip, timeout, &host_.totalSectors,
                        &host_.doneSectors, usePassThrough, &host_.abortFlag, 0);
  }
  // The same loop with the recorder watching.
  int32_t CopyWatched(const std::string& destFolder, uint32_t skip = 0) {
    return CopyDvdFilesWith({.hostAdapter = kHostAdapter,
                             .target = kTarget,
                             .driveLetter = kLetter,
                             .destFolder = platform::PathFromHost(destFolder.c_str()),
                             .progress = &host_.progress,
                             .currentPath = host_.currentPath,
                             .errorSector = &host_.errorSector,
                             .skipSectors = skip,
                             .totalSectors = &host_.totalSectors,
                             .doneSectors = &host_.doneSectors,
                             .abortFlag = &host_.abortFlag,
                             .observer = &recorder_});
  }

  Host host_;
  Recorder recorder_{&host_};
  MessageBoxes boxes_;
};

uint32_t SectorsOf(const Tree& tree) {
  uint32_t total = 0;
  for (const auto& [path, content] : tree) total += static_cast<uint32_t>((content.size() + 2047) / 2048);
  return total;
}

TEST_F(CopyTest, GenisoimageDiscCopiedAsSevenZipExtractsIt) {
  if (!HaveTool("genisoimage") || !HaveTool("7z")) GTEST_SKIP() << "genisoimage or 7z missing";
  const Tree tree = VideoTree();
  WriteTree(dir_.path() / "src", tree);
  const fs::path iso = dir_.path() / "g.iso";
  ASSERT_TRUE(MakeUdfWithGenisoimage(dir_.path() / "src", iso));
  ASSERT_TRUE(ExtractWith7z(iso, dir_.path() / "7z"));
  const Tree extracted = ReadTree(dir_.path() / "7z");
  ASSERT_EQ(extracted, tree);  // the oracle itself reads the image as written
  InsertImage(iso);

  struct Route {
    const char* what;
    uint32_t usePassThrough;
    kvxsim::Face face;
  } routes[] = {{"ASPI", 0, kvxsim::Face::Aspi}, {"pass-through on V", 1, kvxsim::Face::PassThrough}};
  for (const Route& r : routes) {
    SCOPED_TRACE(r.what);
    drive_->ClearLog();
    // A native host path for the destination, with folders still to be made.
    const fs::path out = Dest() / r.what / "copy";
    ASSERT_EQ(Copy(out.string(), r.usePassThrough), 1);
    EXPECT_EQ(ReadTree(out), extracted);
    EXPECT_EQ(host_.totalSectors, SectorsOf(tree));
    EXPECT_EQ(host_.doneSectors, SectorsOf(tree));
    EXPECT_EQ(host_.errorSector, 0u);
    for (const auto& c : drive_->Log()) EXPECT_EQ(c.face, r.face);
  }
  EXPECT_TRUE(boxes_.texts.empty());
}

TEST_F(CopyTest, HandMadeLayoutsCopiedAsWritten) {
  using MainLvd = ImageOptions::MainLvd;
  struct Case {
    const char* what;
    ImageOptions options;
  } cases[] = {
      {"plain", {}},
      {"anchor only at the last sector", {false, true, MainLvd::Usable, 2048, false, 0}},
      {"usable LVD only in the reserve sequence", {true, true, MainLvd::Missing, 2048, false, 0}},
      {"16-bit identifiers", {true, true, MainLvd::Usable, 2048, true, 0}},
      {"long_ad", {true, true, MainLvd::Usable, 2048, false, 1}},
      {"extended_ad", {true, true, MainLvd::Usable, 2048, false, 2}},
  };
  const Tree tree = VideoTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder(c.options);
    for (const auto& [path, content] : tree) builder.AddFile(path, content);
    const fs::path iso = SaveImage(builder.Build(), std::string(c.what) + ".iso");
    InsertImage(iso);
    const fs::path out = Dest() / c.what;
    ASSERT_EQ(Copy(out.string()), 1);
    const Tree copied = ReadTree(out);
    EXPECT_EQ(copied, tree);
    // 7z reads only some of these layouts (not the reserve sequence, the last-sector anchor or
    // extended_ad); where it does, it must agree.
    const fs::path extracted = dir_.path() / "7z" / c.what;
    if (HaveTool("7z") && ExtractWith7z(iso, extracted)) {
      EXPECT_EQ(copied, ReadTree(extracted));
    }
  }
}

TEST_F(CopyTest, VolumeWithoutUdfIsAFailureThatSaysWhy) {
  InsertImage(SaveImage(Pattern(9, 2000 * 2048)));
  ASSERT_EQ(Copy(Dest().string() + "/none"), 0);
  EXPECT_NE(LogText().find("CopyDvdFiles: no UDF volume could be read on the disc\r\n"), std::string::npos);
  EXPECT_EQ(host_.totalSectors, 0u);
  EXPECT_EQ(host_.doneSectors, 0u);
  EXPECT_FALSE(fs::exists(Dest() / "none"));
}

// One file of `sectors` sectors (and `bytes` bytes) at the start of the partition's data.
class ChunkTest : public CopyTest {
 protected:
  void MakeDisc(uint32_t sectors, uint32_t bytes, std::vector<std::pair<uint32_t, uint32_t>> bad = {}) {
    content_ = Pattern(7, bytes);
    ImageBuilder builder;
    builder.AddFile("VIDEO_TS/VTS_01_1.VOB", content_);
    builder.AddFile("next.dat", Pattern(8, 4096));
    InsertImage(SaveImage(builder.Build()));
    // Find the file's first sector the way a reader of the image would: through the copy.
    fileLba_ = 0;
    UdfListing listing;
    DirectSelectPath(0);
    UdfListFiles(kAspiAddress, &listing);
    ASSERT_EQ(listing.FileCount(), 2u);
    ASSERT_EQ(listing.File(0).fileSectors, sectors);
    fileLba_ = listing.File(0).FirstLba();
    sectors_ = sectors;
    for (auto [first, last] : bad) drive_->AddFault(kvxsim::Fault::Unreadable(fileLba_ + first, fileLba_ + last));
    drive_->ClearLog();
  }

  // READ(10)s of the file's data, relative to its first sector.
  std::vector<std::pair<uint32_t, uint32_t>> FileReads() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto [lba, count] : Reads()) {
      if (lba >= fileLba_ && lba < fileLba_ + sectors_) out.emplace_back(lba - fileLba_, count);
    }
    return out;
  }

  std::vector<uint8_t> content_;
  uint32_t fileLba_ = 0;
  uint32_t sectors_ = 0;
};

TEST_F(ChunkTest, ChunksAndCountersAroundUnreadableSectors) {
  using Reads = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* what;
    uint32_t sectors;
    uint32_t bytes;
    std::vector<std::pair<uint32_t, uint32_t>> bad;  // unreadable, relative to the file
    uint32_t skip;
    Reads reads;                     // the chunk reads
    std::vector<uint32_t> rereads;   // chunks read again sector by sector (first sectors)
    std::vector<uint32_t> progress;
    std::vector<uint32_t> errorSector;
    std::vector<uint32_t> done;
    std::vector<std::pair<uint32_t, uint32_t>> zeros;  // sector ranges written as zeros
  } cases[] = {
      {"clean", 100, 100 * 2048, {}, 0,
       {{0, 32}, {32, 32}, {64, 32}, {96, 4}}, {},
       {0, 32, 64, 96}, {0, 0, 0, 0}, {32, 64, 96, 100}, {}},
      {"one bad sector in the third chunk, no jump", 100, 100 * 2048, {{70, 70}}, 0,
       {{0, 32}, {32, 32}, {64, 32}, {96, 4}}, {64},
       {0, 32, 64, 96}, {0, 0, 70, 0}, {32, 64, 96, 100}, {{70, 71}}},
      {"third chunk fails, jump of 16", 200, 200 * 2048, {{64, 64}}, 16,
       {{0, 32}, {32, 32}, {64, 32}, {112, 32}, {144, 32}, {176, 24}}, {64},
       {0, 16, 40, 56, 72, 88}, {0, 0, 64, 0, 0, 0}, {32, 64, 112, 144, 176, 200},
       {{64, 65}, {96, 112}}},
      {"jump stops at the end of the file", 40, 40 * 2048 - 100, {{0, 0}}, 100,
       {{0, 32}}, {0},
       {20}, {0}, {40}, {{0, 1}, {32, 40}}},
      {"real size kept, last sector not padded", 37, 36 * 2048 + 5, {}, 0,
       {{0, 32}, {32, 5}}, {},
       {0, 86}, {0, 0}, {32, 37}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDisc(c.sectors, c.bytes, c.bad);
    recorder_.chunks.clear();
    const fs::path out = Dest() / c.what;
    // Sectors lost to the disc make the copy incomplete, not failed.
    ASSERT_EQ(CopyWatched(out.string(), c.skip), 1);

    Reads chunks;
    std::map<uint32_t, int> singles;
    for (auto [lba, count] : FileReads()) {
      if (count == 1 && !(c.reads.size() > chunks.size() && c.reads[chunks.size()].first == lba &&
                          c.reads[chunks.size()].second == 1)) {
        singles[lba] += 1;
      } else {
        chunks.emplace_back(lba, count);
      }
    }
    EXPECT_EQ(chunks, c.reads);
    // Every sector of a failed chunk once more, the bad ones twice.
    std::map<uint32_t, int> expectedSingles;
    for (uint32_t first : c.rereads) {
      for (uint32_t s = first; s < std::min(first + 32, c.sectors); ++s) expectedSingles[s] = 1;
    }
    for (auto [first, last] : c.bad) {
      for (uint32_t s = first; s <= last; ++s) expectedSingles[s] = 2;
    }
    EXPECT_EQ(singles, expectedSingles);

    std::vector<uint32_t> progress, errorSector, done;
    // The first file's chunks; the second file (two sectors) adds one more at the end.
    ASSERT_EQ(recorder_.chunks.size(), c.progress.size() + 1);
    for (size_t i = 0; i < c.progress.size(); ++i) {
      progress.push_back(recorder_.chunks[i].progress);
      errorSector.push_back(recorder_.chunks[i].errorSector);
      done.push_back(recorder_.chunks[i].doneSectors);
    }
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(errorSector, c.errorSector);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(host_.doneSectors, c.sectors + 2);
    EXPECT_EQ(host_.totalSectors, c.sectors + 2);

    std::vector<uint8_t> expected = content_;
    std::vector<std::pair<u64, u64>> runs;
    for (auto [from, to] : c.zeros) {
      const size_t end = std::min<size_t>(size_t{to} * 2048, expected.size());
      std::fill(expected.begin() + from * 2048, expected.begin() + static_cast<long>(end), 0);
      runs.emplace_back(from, to - 1);
    }
    const auto copied = ReadFile(out / "VIDEO_TS" / "VTS_01_1.VOB");
    EXPECT_EQ(copied.size(), c.bytes);
    EXPECT_TRUE(copied == expected);
    EXPECT_EQ(ReadFile(out / "next.dat"), Pattern(8, 4096));
    ASSERT_EQ(recorder_.files.size(), 2u);
    EXPECT_EQ(recorder_.files[0].zeroRuns, runs);
    EXPECT_EQ(recorder_.files.back().failedChunks, 0u);
    recorder_.files.clear();
  }
}

TEST_F(ChunkTest, SectorsThatFailOnceLoseNothing) {
  // A transient error, a unit attention or one time-out: the sector is read again.
  MakeDisc(100, 100 * 2048);
  drive_->AddFault(kvxsim::Fault::FailTimes(fileLba_ + 40, fileLba_ + 40, 2));
  drive_->AddFault(kvxsim::Fault::Script(0x28, {{6, 0x29, 0}}));  // a unit attention, once
  drive_->AddFault(kvxsim::Fault::Timeout(0x28, fileLba_ + 80, fileLba_ + 80, 9, 1));
  ASSERT_EQ(CopyWatched(Dest().string()), 1);
  EXPECT_EQ(ReadFile(Dest() / "VIDEO_TS" / "VTS_01_1.VOB"), content_);
  ASSERT_EQ(recorder_.files.size(), 2u);
  EXPECT_TRUE(recorder_.files[0].zeroRuns.empty());
  EXPECT_EQ(recorder_.files[0].failedChunks, 0u);
  EXPECT_EQ(host_.errorSector, 0u);
  EXPECT_EQ(LogText().find("read error"), std::string::npos);
}

TEST_F(ChunkTest, OneReadErrorLineAndOneTimeOutLinePerFile) {
  MakeDisc(100, 100 * 2048, {{5, 5}, {40, 40}});
  ASSERT_EQ(Copy(Dest().string(), 0, 0, 5), 1);
  const std::string log = LogText();
  const std::string head =
      "CopyDvdFiles...SPTI = 0\r\n"
      "\\VIDEO_TS\\VTS_01_1.VOB: [Timeout 5s,return: 0x4] \r\n"
      "read error: SRB status=0x4 (use time:";
  ASSERT_EQ(log.substr(0, head.size()), head);
  // The sectors that stayed unreadable, by name.
  const std::string tail =
      "ms)\r\n"
      "\\VIDEO_TS\\VTS_01_1.VOB: sectors 5 written as zeros\r\n"
      "\\VIDEO_TS\\VTS_01_1.VOB: sectors 40 written as zeros\r\n"
      "\\next.dat: [Timeout 5s,return: 0x1] \r\n";
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  EXPECT_EQ(log.find("read error", head.size()), std::string::npos);
  // Twice the host's time-out, for every target of the adapter.
  EXPECT_EQ(kvxsim::AspiTimeout(kHostAdapter, kTarget), 10u);
  EXPECT_EQ(host_.errorSector, 0u);
}

TEST_F(ChunkTest, AbortSeenAfterAChunkEndsTheCopy) {
  MakeDisc(100, 100 * 2048);
  recorder_.abortAfterChunk = 1;
  EXPECT_EQ(CopyWatched(Dest().string()), -1);
  // The chunk after the host's abort is still copied; the file is left as it is.
  EXPECT_EQ(ReadFile(Dest() / "VIDEO_TS" / "VTS_01_1.VOB").size(), 2u * 65536);
  EXPECT_FALSE(fs::exists(Dest() / "next.dat"));
  ASSERT_EQ(recorder_.files.size(), 1u);
  EXPECT_FALSE(recorder_.files[0].finished);
}

TEST_F(ChunkTest, AbortSetBeforeTheCopyStopsTheListing) {
  MakeDisc(100, 100 * 2048);
  host_.abortFlag = 1;
  EXPECT_EQ(Copy(Dest().string() + "/x"), -1);
  EXPECT_EQ(host_.totalSectors, 0u);
  EXPECT_EQ(host_.doneSectors, 0u);
  EXPECT_FALSE(fs::exists(Dest() / "x"));
}

TEST_F(ChunkTest, DriveThatStopsAnsweringEndsTheCopyWithZero) {
  MakeDisc(100, 100 * 2048, {{40, 40}});
  // The first answer meets the wait for the drive before the copy, which goes on all the same;
  // the second the check after the failed chunk.
  drive_->AddFault(kvxsim::Fault::Script(0x00, {{2, 0x3A, 0}, {2, 0x3A, 0}}));
  EXPECT_EQ(Copy(Dest().string(), 0, 0), 0);
  // Copied up to and with the failed chunk, its one bad sector as zeros.
  const auto copied = ReadFile(Dest() / "VIDEO_TS" / "VTS_01_1.VOB");
  ASSERT_EQ(copied.size(), 64u * 2048);
  std::vector<uint8_t> expected(content_.begin(), content_.begin() + 64 * 2048);
  std::fill(expected.begin() + 40 * 2048, expected.begin() + 41 * 2048, 0);
  EXPECT_TRUE(copied == expected);
  EXPECT_FALSE(fs::exists(Dest() / "next.dat"));
  EXPECT_EQ(host_.errorSector, 40u);
}

TEST_F(ChunkTest, DestinationThatCannotBeCreatedIsPassedOver) {
  MakeDisc(100, 100 * 2048);
  fs::create_directories(Dest() / "VIDEO_TS" / "VTS_01_1.VOB");
  // The others are copied; the result says that not all were.
  EXPECT_EQ(Copy(Dest().string()), 0);
  ASSERT_EQ(boxes_.texts.size(), 1u);
  EXPECT_EQ(boxes_.texts[0], "Access is denied.");
  EXPECT_TRUE(fs::is_directory(Dest() / "VIDEO_TS" / "VTS_01_1.VOB"));
  EXPECT_EQ(ReadFile(Dest() / "next.dat"), Pattern(8, 4096));
  // Nothing was read for the file passed over; its sectors still count as done.
  EXPECT_TRUE(FileReads().empty());
  EXPECT_EQ(host_.doneSectors, host_.totalSectors);
}

TEST_F(ChunkTest, FailedWriteEndsTheCopyWithZero) {
  MakeDisc(100, 100 * 2048);
  // Files may grow to 100 KiB: the first file's second chunk cannot be written.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 100 * 1024;
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int result = Copy(Dest().string());
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, handler);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(fs::exists(Dest() / "next.dat"));
}

TEST_F(ChunkTest, ALinkOrADeviceInTheDestinationIsNeverWrittenThrough) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  MakeDisc(100, 100 * 2048);
  const fs::path outside = Dest().parent_path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(Dest());
  fs::create_directory_symlink(outside, Dest() / "VIDEO_TS");
  std::ofstream(outside / "keep") << "keep";
  fs::create_symlink(outside / "keep", Dest() / "next.dat");
  EXPECT_EQ(Copy(Dest().string()), 1);
  // Beside the link, under a name of their own; nothing reached the folder outside.
  EXPECT_EQ(ReadFile(Dest() / "VIDEO_TS (2)" / "VTS_01_1.VOB"), content_);
  EXPECT_EQ(ReadFile(Dest() / "next (2).dat"), Pattern(8, 4096));
  EXPECT_EQ(ReadFile(outside / "keep"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(Dest() / "next.dat"));
}

TEST_F(ChunkTest, CurrentPathIsCutToTheConventionalBufferSize) {
  MakeDisc(100, 100 * 2048);
  const fs::path longFolder = Dest() / std::string(150, 'f') / std::string(100, 'g');
  const std::string destFolder = std::string("T:\\") + std::string(150, 'f') + "\\" + std::string(100, 'g');
  ASSERT_EQ(Copy(destFolder), 1);
  const std::string last = destFolder + "\\next.dat";
  EXPECT_EQ(std::string(host_.currentPath), last.substr(0, kCopyCurrentPathSize - 1));
  EXPECT_TRUE(std::all_of(host_.currentPath + kCopyCurrentPathSize, std::end(host_.currentPath),
                          [](char c) { return c == '#'; }));
  EXPECT_EQ(ReadFile(longFolder / "next.dat"), Pattern(8, 4096));
}

TEST_F(ChunkTest, DestinationGivenWithATrailingBackslash) {
  MakeDisc(100, 100 * 2048);
  ASSERT_EQ(Copy("T:\\"), 1);
  EXPECT_EQ(std::string(host_.currentPath), "T:\\next.dat");
  EXPECT_EQ(ReadFile(Dest() / "VIDEO_TS" / "VTS_01_1.VOB"), content_);
}

TEST_F(CopyTest, NamesFromTheDiscStayInsideTheDestination) {
  ImageBuilder builder;
  builder.AddFileAt({"..", "..", "escape.txt"}, Pattern(1, 10));
  builder.AddFileAt({"a\\..\\..", "b.txt"}, Pattern(2, 20));
  builder.AddFileAt({"c:", "d"}, Pattern(3, 30));
  InsertImage(SaveImage(builder.Build()));
  const fs::path out = Dest() / "inner" / "dest";
  ASSERT_EQ(Copy(out.string()), 1);
  const Tree expected = {
      {"__/__/escape.txt", Pattern(1, 10)},
      {"a_..___/b.txt", Pattern(2, 20)},
      {"c_/d", Pattern(3, 30)},
  };
  EXPECT_EQ(ReadTree(out), expected);
  // Nothing beside the destination, at any level above it.
  EXPECT_EQ(ReadTree(Dest()).size(), expected.size());
  EXPECT_EQ(ReadTree(dir_.path() / "t" / "inner").size(), expected.size());
}

}  // namespace
}  // namespace copytest
