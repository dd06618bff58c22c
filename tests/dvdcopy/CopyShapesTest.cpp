// The copy against every shape a UDF file takes and against volumes made to hurt: each file
// comes out as its source (or as 7z extracts it), names keep their characters and never
// overwrite each other, and what the copy cannot give is in its result.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CopyFixture.h"
#include "UdfImage.h"
#include "dvdcopy/DvdCopy.h"
#include "dvdcopy/Udf.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Paths.h"

namespace copytest {
namespace {

using udftest::ImageBuilder;
using udftest::ImageOptions;
using Tree = std::map<std::string, std::vector<uint8_t>>;

// Keeps a copy of each report in the order the copy makes them, so a test can look at problems,
// zeroRuns or renamed after the call has returned.
class Files : public CopyObserver {
 public:
  void FileDone(const CopiedFile& file) override { done.push_back(file); }
  std::vector<CopiedFile> done;
};

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A path that can't be read gives -1, so a missing file shows up as a wrong time in the
// comparison. Fractions of a second are dropped.
int64_t ModifiedSeconds(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

class CopyShapesTest : public CopyFixture {
 protected:
  void SetUp() override {
    CopyFixture::SetUp();
    // The text of a message box is thrown away: these tests judge by the result, the log and the
    // observer's reports.
    KvxSetMessageBoxHandler([](const char*, void*) {}, nullptr);
  }
  void TearDown() override {
    KvxSetMessageBoxHandler(nullptr, nullptr);
    CopyFixture::TearDown();
  }

  // The reports are cleared first, so after several copies in one test files_ describes the
  // latest. The counters are not reset here; they keep their old values until the copy writes
  // them.
  int32_t Copy(const fs::path& out, uint32_t skip = 0) {
    files_.done.clear();
    return CopyDvdFilesWith({.hostAdapter = kHostAdapter,
                             .target = kTarget,
                             .driveLetter = kLetter,
                             .destFolder = platform::PathFromHost(out.string().c_str()),
                             .progress = &progress_,
                             .currentPath = currentPath_,
                             .errorSector = &errorSector_,
                             .skipSectors = skip,
                             .totalSectors = &totalSectors_,
                             .doneSectors = &doneSectors_,
                             .abortFlag = &abortFlag_,
                             .observer = &files_});
  }

  uint32_t progress_ = 0;
  char currentPath_[kCopyCurrentPathSize] = {};
  uint32_t errorSector_ = 0;
  uint32_t totalSectors_ = 0;
  uint32_t doneSectors_ = 0;
  // Stays zero in all of these tests, so no copy here ends because the host asked for it.
  uint32_t abortFlag_ = 0;
  Files files_;
};

// Sizes around every boundary the shapes have: empty, inside an entry, one sector, a chunk.
Tree ShapeTree() {
  // Only the 100-byte file and the empty one fit under an embedUpTo of 1500. odd.bin takes 6
  // sectors with 7 bytes in the last, chunked.bin is two chunks of 32 sectors and one byte more,
  // and big.bin takes 301 sectors, so at 3 sectors an extent it needs 101 extents.
  return {
      {"tiny.txt", Pattern(1, 100)},
      {"empty.txt", {}},
      {"sub/one-sector.bin", Pattern(2, 2048)},
      {"sub/deeper/odd.bin", Pattern(3, 5 * 2048 + 7)},
      {"sub/chunked.bin", Pattern(4, 64 * 2048 + 1)},
      {"big.bin", Pattern(5, 300 * 2048 + 999)},
  };
}

TEST_F(CopyShapesTest, EveryFileShapeCopiedWhole) {
  struct Case {
    const char* what;
    ImageOptions options;
  } cases[] = {
      {"extended entries", {.extendedEntries = true}},
      {"data inside the entries", {.embedUpTo = 1500}},
      {"extended entries with data inside", {.allocationType = 1, .extendedEntries = true, .embedUpTo = 1500}},
      {"extents of 3 sectors, short_ad", {.maxExtentBytes = 3 * 2048}},
      {"extents of 3 sectors continued, short_ad", {.maxExtentBytes = 3 * 2048, .descriptorsInEntry = 2}},
      {"extents continued, long_ad", {.allocationType = 1, .maxExtentBytes = 4 * 2048, .descriptorsInEntry = 1}},
      {"extents continued, extended_ad, EFE",
       {.allocationType = 2, .extendedEntries = true, .maxExtentBytes = 2048, .descriptorsInEntry = 3}},
  };
  const Tree tree = ShapeTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder(c.options);
    for (const auto& [path, content] : tree) builder.AddFile(path, content);
    // ReadTree lists regular files alone, so a folder with nothing in it would not be missed by
    // the tree comparison. It gets its own check after the copy.
    builder.AddDirectory("sub/empty/inner");
    const fs::path iso = SaveImage(builder.Build(), std::string(c.what) + ".iso");
    InsertImage(iso);
    const fs::path out = Dest() / c.what;
    ASSERT_EQ(Copy(out), 1);
    EXPECT_EQ(ReadTree(out), tree);
    EXPECT_TRUE(fs::is_directory(out / "sub" / "empty" / "inner"));
    for (const auto& [path, content] : tree) {
      EXPECT_EQ(ModifiedSeconds(out / path), ImageBuilder::kModifiedSeconds) << path;
    }
    // 7z reads some of these shapes; where it does it must agree.
    const fs::path extracted = dir_.path() / "7z" / c.what;
    // A shape that 7z refuses is passed over without failing the test; the comparison with the
    // source tree above has already judged the copy.
    if (HaveTool("7z") && ExtractWith7z(iso, extracted)) {
      EXPECT_EQ(ReadTree(extracted), tree);
    }
  }
}

TEST_F(CopyShapesTest, ExtentsNotRecordedAreZerosWithoutReads) {
  // Twelve sectors at four to an extent give three extents, each with its own descriptor in the
  // entry.
  ImageBuilder builder({.maxExtentBytes = 4 * 2048});
  const std::vector<uint8_t> content = Pattern(1, 12 * 2048);
  builder.AddFile("sparse.bin", content);
  std::vector<uint8_t> image = builder.Build();
  // The short_ads begin at byte 176 of the entry and take 8 bytes each, length first and block
  // second, so ad + 8 and ad + 16 are the lengths of the second and third. The top two bits of a
  // length are the extent's type and the low 30 its bytes, which stay at 8192.
  uint8_t* ad = image.data() + size_t{builder.EntrySector("sparse.bin")} * 2048 + 176;
  // The second of three extents: allocated but not recorded; the third: not even allocated.
  bytes::StoreLe32(ad + 8, 0x40000000u | (4 * 2048));
  bytes::StoreLe32(ad + 16, 0x80000000u | (4 * 2048));
  InsertImage(SaveImage(image));
  // Asked for a file, this gives the sector of the image where the file's data starts.
  const uint32_t fileLba = builder.DirectorySector("sparse.bin");
  ASSERT_EQ(Copy(Dest()), 1);
  std::vector<uint8_t> expected = content;
  std::fill(expected.begin() + 4 * 2048, expected.end(), 0);
  EXPECT_TRUE(ReadFile(Dest() / "sparse.bin") == expected);
  // The total counts what has to be read: 4 of the file's 12 sectors. The other 8 are zeros in the
  // output without adding to it.
  EXPECT_EQ(totalSectors_, 4u);
  // A read touches the unrecorded part if it ends after sector 4 of the file and starts before
  // sector 12. Four sectors from fileLba end exactly at the border and pass; a full chunk of 32
  // from there would fail.
  for (const auto& [lba, count] : Reads()) EXPECT_FALSE(lba + count > fileLba + 4 && lba < fileLba + 12) << lba;
}

// pycdlib writes UDF 2.60 (with a 2.60 entity on every descriptor); 7z reads it too.
TEST_F(CopyShapesTest, PycdlibUdf260CopiedAsSevenZipExtractsIt) {
  if (std::system("/usr/bin/python3 -c 'import pycdlib' >/dev/null 2>&1") != 0 || !HaveTool("7z")) {
    GTEST_SKIP() << "python3-pycdlib or 7z missing";
  }
  const fs::path script = dir_.path() / "make.py";
  const fs::path iso = dir_.path() / "p.iso";
  {
    std::ofstream py(script);
    // The term i * 7 repeats after 256 bytes, which would make all sectors of a file alike. Adding
    // i >> 11, the sector number, makes neighbouring sectors differ, so one copied to the wrong
    // place is noticed. The stream's block ends before Python starts, so the script is complete on
    // disk by then.
    py << "import io, pycdlib, sys\n"
          "iso = pycdlib.PyCdlib()\n"
          "iso.new(udf='2.60')\n"
          "def data(seed, n):\n"
          "    return bytes((seed * 131 + i * 7 + (i >> 11)) & 255 for i in range(n))\n"
          "iso.add_directory('/DIR1', udf_path='/dir1')\n"
          "iso.add_directory('/DIR1/DEEP', udf_path='/dir1/deep')\n"
          "for k, (p, u, n) in enumerate([('/A.;1', '/a.txt', 1), ('/B.;1', '/b.bin', 70000),\n"
          "        ('/DIR1/C.;1', '/dir1/c.dat', 4096), ('/DIR1/DEEP/D.;1', '/dir1/deep/d.dat', 200001),\n"
          "        ('/E.;1', '/empty', 0)]):\n"
          "    d = data(k, n)\n"
          "    iso.add_fp(io.BytesIO(d), len(d), p, udf_path=u)\n"
          "iso.write(sys.argv[1])\n";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + Quote(script) + " " + Quote(iso)).c_str()), 0);
  ASSERT_TRUE(ExtractWith7z(iso, dir_.path() / "7z"));
  const Tree extracted = ReadTree(dir_.path() / "7z");
  // The extraction is the expected result, so it has to be whole itself: five files, the empty one
  // included.
  ASSERT_EQ(extracted.size(), 5u);
  InsertImage(iso);
  ASSERT_EQ(Copy(Dest()), 1);
  EXPECT_EQ(ReadTree(Dest()), extracted);
  for (const auto& [path, content] : extracted) {
    // The expected time comes from the extracted file, as the image is not made by ImageBuilder
    // and has no fixed time to compare with.
    EXPECT_EQ(ModifiedSeconds(Dest() / path), ModifiedSeconds(dir_.path() / "7z" / path)) << path;
  }
}

// A file of more than 1 GiB takes several extents; every byte of it comes out, none past it.
TEST_F(CopyShapesTest, FileOverOneGibibyteFromGenisoimageEqualsItsSource) {
  if (!HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
  // An extent's length has 30 bits, so one extent can't hold a full GiB; the longest in whole
  // sectors is 2048 bytes short of it. The second mark runs from 4096 bytes before the GiB to 904
  // after it and so lies across that border.
  const uint64_t size = (uint64_t{1} << 30) + (3u << 20) + 123;
  const fs::path source = dir_.path() / "src" / "huge.bin";
  fs::create_directories(source.parent_path());
  // Sparse but for marks at the start, around the first extent's end and at the end.
  const std::vector<std::pair<uint64_t, uint32_t>> marks = {
      {0, 1}, {(uint64_t{1} << 30) - 4096, 2}, {(uint64_t{1} << 30) + 1000, 3}, {size - 5000, 4}};
  {
    std::fstream f(source, std::ios::binary | std::ios::out);
    for (auto [at, seed] : marks) {
      const std::vector<uint8_t> mark = Pattern(seed, 5000);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(reinterpret_cast<const char*>(mark.data()), static_cast<std::streamsize>(mark.size()));
    }
  }
  fs::resize_file(source, size);
  const fs::path iso = dir_.path() / "huge.iso";
  ASSERT_TRUE(MakeUdfWithGenisoimage(source.parent_path(), iso));
  // The source is no longer needed: the check below builds the expected bytes again from the
  // marks.
  fs::remove(source);
  InsertImage(iso);
  ASSERT_EQ(Copy(Dest()), 1);
  const fs::path copied = Dest() / "huge.bin";
  ASSERT_EQ(fs::file_size(copied), size);
  std::ifstream in(copied, std::ios::binary);
  std::vector<char> piece(1u << 20);
  std::vector<char> want(piece.size());
  for (uint64_t at = 0; at < size;) {
    // The size is 1027 MiB and 123 bytes, so the last piece is 123 bytes long.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    in.read(piece.data(), static_cast<std::streamsize>(n));
    std::fill(want.begin(), want.end(), 0);
    for (auto [mark, seed] : marks) {
      const std::vector<uint8_t> bytes = Pattern(seed, 5000);
      // Takes the part of the mark that lies in this piece; with no overlap the start is not below
      // the end and nothing is written. The second mark puts its first 4096 bytes at the end of
      // one piece and its other 904, from bytes[4096], at the start of the next.
      for (uint64_t b = std::max(mark, at); b < std::min(mark + 5000, at + n); ++b) {
        want[b - at] = static_cast<char>(bytes[b - mark]);
      }
    }
    ASSERT_EQ(std::memcmp(piece.data(), want.data(), n), 0) << "in the MiB at " << at;
    at += n;
  }
  ASSERT_EQ(files_.done.size(), 1u);
  EXPECT_EQ(files_.done[0].problems, 0u);
  // Rounded up to whole sectors: 525,824 full ones and one for the last 123 bytes.
  EXPECT_EQ(files_.done[0].sectors, (size + 2047) / 2048);
}

TEST_F(CopyShapesTest, DirectoryOfManyChunksUnderASmallTransferLimit) {
  // 1,500 entries fill 36 sectors of directory: more than one READ(10) of 64 KiB.
  ImageBuilder builder;
  Tree tree;
  for (int i = 0; i < 1500; ++i) {
    // Counting from 10000 keeps all names the same length, so the directory's entries are equally
    // long.
    const std::string name = std::string("many/f") + std::to_string(10000 + i) + ".bin";
    tree[name] = Pattern(static_cast<uint32_t>(i), 10 + i % 7);
    builder.AddFile(name, tree[name]);
  }
  kvxsim::Personality personality = kvxsim::Personality::DvdReader();
  personality.maxTransferBytes = 65536;
  InsertImage(SaveImage(builder.Build()), personality);
  ASSERT_EQ(Copy(Dest()), 1);
  EXPECT_EQ(ReadTree(Dest()), tree);
}

TEST_F(CopyShapesTest, DriveThatTakesFewerSectorsAtOnceIsReadInSmallerChunks) {
  const Tree tree = ShapeTree();
  ImageBuilder builder;
  for (const auto& [path, content] : tree) builder.AddFile(path, content);
  kvxsim::Personality personality = kvxsim::Personality::DvdReader();
  personality.maxTransferSectors = 8;
  InsertImage(SaveImage(builder.Build()), personality);
  ASSERT_EQ(Copy(Dest()), 1);
  EXPECT_EQ(ReadTree(Dest()), tree);
  // A read refused for its size is not a bad sector: it must be repeated in smaller parts and
  // leave no zeros in the file.
  for (const CopiedFile& f : files_.done) EXPECT_TRUE(f.zeroRuns.empty()) << f.discPath;
  // Refused twice (32, then 16 sectors), then never asked too much again.
  size_t refused = 0;
  // The count is for the whole copy, not per file. Two refusals in all show that the size of 8
  // sectors, once found, is kept for the files that follow.
  for (const auto& [lba, count] : Reads()) refused += count > 8 ? 1 : 0;
  EXPECT_EQ(refused, 2u);
}

TEST_F(CopyShapesTest, NamesKeepTheirCharactersAndNeverOverwriteEachOther) {
  ImageBuilder builder({.sixteenBitNames = true});
  // Each row is a name on the disc and the path expected for it. The order matters: the first file
  // to claim a name gets it, and later ones that differ only in case get a number before the
  // extension. Three unusable names turn into ___ first, so the file really called ___ comes
  // fourth. In the last row 85 characters of 3 bytes make 255 bytes, the most a host name holds.
  const std::vector<std::pair<std::vector<std::string>, std::string>> disc = {
      {{"readme.txt"}, "readme.txt"},
      {{"README.TXT"}, "README (2).TXT"},
      {{"Readme.txt"}, "Readme (3).txt"},
      {{"CON"}, "___"},
      {{"..."}, "___ (2)"},
      {{". ."}, "___ (3)"},
      {{"___"}, "___ (4)"},
      {{"Dir", "a.txt"}, "Dir/a.txt"},
      {{"DIR", "a.txt"}, "DIR (2)/a.txt"},
      {{"\xE5\x90\x8D\xE5\x89\x8D.txt"}, "\xE5\x90\x8D\xE5\x89\x8D.txt"},
      {{"\xC3\x89t\xC3\xA9.txt"}, "\xC3\x89t\xC3\xA9.txt"},
      {{"\xC3\xA9T\xC3\x89.TXT"}, "\xC3\xA9T\xC3\x89 (2).TXT"},  // the same name, other case
      // 120 characters of three bytes: more than a host name takes, cut between characters.
      {{Repeat("\xE5\x90\x8D", 120)}, Repeat("\xE5\x90\x8D", 85)},
  };
  Tree expected;
  uint32_t seed = 1;
  for (const auto& [components, host] : disc) {
    // Size and bytes both depend on the seed, so two files swapped or written over each other
    // can't compare equal. Dir/a.txt is the eighth row and has 108 bytes.
    builder.AddFileAt(components, Pattern(seed, 100 + seed));
    expected[host] = Pattern(seed, 100 + seed);
    ++seed;
  }
  InsertImage(SaveImage(builder.Build()));
  // The folder holds a file of an earlier copy: the disc's file of that name replaces it.
  WriteFile(Dest() / "dir" / "A.TXT", Pattern(99, 10));
  // The existing folder dir and file A.TXT match the disc's names but for case, so the copy writes
  // into them and their spelling on the host stays.
  expected.erase("Dir/a.txt");
  expected["dir/A.TXT"] = Pattern(8, 108);
  expected.erase("DIR (2)/a.txt");
  expected["DIR (2)/a.txt"] = Pattern(9, 109);

  ASSERT_EQ(Copy(Dest()), 1);
  EXPECT_EQ(ReadTree(Dest()), expected);
  std::set<std::string> renamed;
  for (const CopiedFile& f : files_.done) {
    if (f.renamed) renamed.insert(f.discPath);
  }
  // A file counts as renamed if a number was added or its name was cut, and also if just its
  // folder got the number, as with \DIR\a.txt. Taking over the spelling of an existing file does
  // not count: \Dir\a.txt is not in the set.
  EXPECT_EQ(renamed, (std::set<std::string>{"\\README.TXT", "\\Readme.txt", "\\___", "\\DIR\\a.txt",
                                            "\\\xC3\xA9T\xC3\x89.TXT",
                                            fmt::format("\\{}", Repeat("\xE5\x90\x8D", 120))}));
  EXPECT_NE(LogText().find("\\README.TXT: written as "), std::string::npos);
}

TEST_F(CopyShapesTest, ThreeThousandOneHundredFilesInOneFolder) {
  ImageBuilder builder;
  Tree tree;
  for (int i = 0; i < 3100; ++i) {
    const std::string name = std::string("all/") + std::to_string(i) + ".dat";
    tree[name] = Pattern(static_cast<uint32_t>(i), 1 + i % 5);
    builder.AddFile(name, tree[name]);
  }
  InsertImage(SaveImage(builder.Build()));
  ASSERT_EQ(Copy(Dest()), 1);
  EXPECT_EQ(ReadTree(Dest()), tree);
  // One report for each file, so none was dropped or reported twice.
  EXPECT_EQ(files_.done.size(), 3100u);
}

// Small files are read together, many in one READ(10); a sector that cannot be read costs its
// own file that sector and no other file anything, and is not asked for again file after file.
TEST_F(CopyShapesTest, SmallFilesAreReadTogetherAndADamagedOneLosesOnlyItsOwn) {
  constexpr int kFiles = 300;
  ImageBuilder builder;
  Tree tree;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("all/{:03}.dat", i);
    tree[name] = Pattern(static_cast<uint32_t>(i), 100 + size_t(i % 3) * 2048);
    builder.AddFile(name, tree[name]);
  }
  const fs::path iso = SaveImage(builder.Build());
  uint32_t first = 0xFFFFFFFFu;
  uint32_t last = 0;
  for (int i = 0; i < kFiles; ++i) {
    const uint32_t at = builder.DirectorySector(fmt::format("all/{:03}.dat", i));
    first = std::min(first, at);
    last = std::max(last, at + 2);
  }
  auto dataReads = [&](uint32_t from, uint32_t to) {
    size_t n = 0;
    for (const auto& [lba, count] : Reads()) n += lba <= to && lba + count > from ? 1 : 0;
    return n;
  };
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "one sector unreadable" : "clean");
    InsertImage(iso);
    const std::string victim = "all/123.dat";
    const uint32_t bad = builder.DirectorySector(victim);
    if (damaged) drive_->AddFault(kvxsim::Fault::Unreadable(bad, bad));
    Copy(Dest() / (damaged ? "damaged" : "clean"));
    Tree expected = tree;
    if (damaged) std::fill(expected[victim].begin(), expected[victim].end(), 0);
    EXPECT_EQ(ReadTree(Dest() / (damaged ? "damaged" : "clean")), expected);
    ASSERT_EQ(files_.done.size(), size_t{kFiles});
    for (const CopiedFile& f : files_.done) {
      const bool hit = damaged && f.discPath == "\\all\\123.dat";
      EXPECT_EQ(f.zeroRuns.empty(), !hit) << f.discPath;
    }
    // Each entry just before its file's data: an entry read per file and walk and a data read
    // per file would be 900 reads.
    EXPECT_LT(dataReads(first, last), size_t{kFiles / 2});
    // Taken along by the entries' reads of both walks and by the read ahead of the data, then
    // read as the file's chunk and sector by sector as any damaged chunk is: never again for
    // the files after it.
    if (damaged) {
      EXPECT_LE(dataReads(bad, bad), 2u + 1u + 1u + kUdfSectorAttempts);
    }
  }
}

TEST_F(CopyShapesTest, NoVolumeNoDiscNoDriveAreFailures) {
  struct Case {
    const char* what;
    bool medium;
    char letter;
  } cases[] = {{"no UDF volume", true, kLetter}, {"no disc", false, kLetter}, {"no drive", true, 'W'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pattern bytes instead of a file system: the drive reads them without error, but they hold no
    // volume.
    InsertImage(SaveImage(Pattern(9, 600 * 2048)));
    if (!c.medium) {
      ASSERT_TRUE(drive_->OpenDoor());
    }
    ::unsetenv("KVXDISC_DEVICE_W");
    // The 1 before the abort flag selects the pass-through, so the drive is looked up by letter.
    // Adapter 0 would not lead to it, since it is attached at kHostAdapter, which is 1.
    EXPECT_EQ(CopyDvdFiles(0, 0, 0, c.letter, (Dest().string() + "/x").c_str(), &progress_,
                           currentPath_, &errorSector_, 0, 0, &totalSectors_, &doneSectors_, 1,
                           &abortFlag_, 0),
              0);
    EXPECT_EQ(totalSectors_, 0u);
    EXPECT_NE(LogText().find("no UDF volume"), std::string::npos);
  }
  // An empty volume is a volume: nothing to copy, and that is done.
  ImageBuilder empty;
  empty.AddDirectory("nothing");
  InsertImage(SaveImage(empty.Build()));
  EXPECT_EQ(Copy(Dest() / "y"), 1);
}

// Volumes made to hurt. The bounds are checked by what is read, not by the clock.
class HostileCopyTest : public CopyShapesTest {
 protected:
  // A File Identifier Descriptor for a directory whose entry is at `block`.
  static std::vector<uint8_t> DirectoryFid(const std::string& name, uint32_t block) {
    // 38 fixed bytes, one byte for the character code and the name, rounded up to a multiple of 4:
    // for d10 that is 42, so 44.
    std::vector<uint8_t> fid((38 + name.size() + 1 + 3) & ~size_t{3}, 0);
    // Marks the entry as a directory. The length in the next byte includes the character code
    // stored before the name.
    fid[18] = 0x02;
    fid[19] = static_cast<uint8_t>(name.size() + 1);
    bytes::StoreLe32(&fid[20], 2048);
    bytes::StoreLe32(&fid[24], block);
    fid[38] = 8;
    std::memcpy(&fid[39], name.data(), name.size());
    // Sealed last, when all other bytes are in place. 257 is the tag identifier of a File
    // Identifier Descriptor.
    udftest::SealTag(fid.data(), 257, 0, fid.size());
    return fid;
  }
  static std::string DirName(int i) { return fmt::format("d{}", i); }
  // Rewrites the entry's data size and its first short_ad, so that all its data is one extent. The
  // block counts from the partition's start, not from the disc's. The type sits in the top two
  // bits of length, so a plain byte count below 1 GiB means a recorded extent.
  static void PointAt(uint8_t* entry, uint32_t length, uint32_t block) {
    bytes::StoreLe64(entry + 56, length);
    bytes::StoreLe32(entry + 176, length);
    bytes::StoreLe32(entry + 180, block);
  }
};

TEST_F(HostileCopyTest, DirectoriesSharingOneExtentAreReadOnce) {
  struct Case {
    const char* what;
    int directories;
    uint32_t extentBytes;
  } cases[] = {{"130 nested through one 16 MiB extent", 130, 16u << 20},
               {"25 entries sharing one extent", 25, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder;
    builder.AddFile("shared.bin", std::vector<uint8_t>(c.extentBytes, 0));
    for (int i = 0; i < c.directories; ++i) builder.AddDirectory(DirName(i));
    builder.AddFile("last.txt", Pattern(1, 10));
    std::vector<uint8_t> image = builder.Build();
    // The shared extent lists every one of the directories, and each of them has it as its data.
    const uint32_t shared = builder.DirectorySector("shared.bin");
    const uint32_t start = builder.PartitionStart();
    size_t at = size_t{shared} * 2048;
    for (int i = 0; i < c.directories; ++i) {
      const std::string name = DirName(i);
      const auto fid = DirectoryFid(name, builder.EntrySector(name) - start);
      if (at + fid.size() > size_t{shared} * 2048 + c.extentBytes) break;
      std::memcpy(image.data() + at, fid.data(), fid.size());
      at += fid.size();
    }
    for (int i = 0; i < c.directories; ++i) {
      PointAt(image.data() + size_t{builder.EntrySector(DirName(i))} * 2048,
              c.extentBytes, shared - start);
    }
    InsertImage(SaveImage(image, std::string(c.what) + ".iso"));
    EXPECT_EQ(Copy(Dest() / c.what), 0) << "entries were left out";
    EXPECT_TRUE(fs::exists(Dest() / c.what / "last.txt"));
    // The shared extent once as a directory in each of the copy's two walks (the one that
    // counts, the one that copies) and once as the file it also is, and one entry sector per
    // directory and walk: nothing grows with nesting.
    uint64_t sectors = 0;
    for (const auto& [lba, count] : Reads()) sectors += count;
    EXPECT_LT(sectors, 3 * (c.extentBytes / 2048) + 1000u);
    EXPECT_LT(drive_->CountOf(0x28), 3 * (c.extentBytes / 2048 / 32) + 1000u);
  }
}

TEST_F(HostileCopyTest, FileExtentsPastTheDiscAreNotWritten) {
  struct Case {
    const char* what;
    // The longest length in whole sectors that 30 bits can hold; in the third case the type bits
    // above it say allocated but not recorded.
    uint32_t lengthAndType;
    uint32_t block;
  } cases[] = {
      {"recorded past the disc's end", (1u << 30) - 2048, 100},
      {"recorded far outside the partition", 2048 * 4, 0x7FFFFFFF},
      {"a GiB not recorded on a small disc", 0x40000000u | ((1u << 30) - 2048), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder;
    builder.AddFile("bad.bin", Pattern(1, 4096));
    builder.AddFile("good.bin", Pattern(2, 4096));
    std::vector<uint8_t> image = builder.Build();
    uint8_t* entry = image.data() + size_t{builder.EntrySector("bad.bin")} * 2048;
    // The file size gets the extent's length without the type bits, so size and extent agree and
    // the extent's place or length on the disc is all that is wrong.
    bytes::StoreLe64(entry + 56, c.lengthAndType & 0x3FFFFFFF);
    bytes::StoreLe32(entry + 176, c.lengthAndType);
    bytes::StoreLe32(entry + 180, c.block);
    InsertImage(SaveImage(image, std::string(c.what) + ".iso"));
    const fs::path out = Dest() / c.what;
    EXPECT_EQ(Copy(out), 0);
    // The file is still created, but its claimed GiB must not be written out: it may not grow past
    // the size of the whole image.
    EXPECT_LE(fs::file_size(out / "bad.bin"), image.size());
    EXPECT_EQ(ReadFile(out / "good.bin"), Pattern(2, 4096));
    ASSERT_EQ(files_.done.size(), 2u);
    // bad.bin was added first and is reported first, so the problem has to be noted on it.
    EXPECT_NE(files_.done[0].problems, 0u);
  }
}

}  // namespace
}  // namespace copytest
