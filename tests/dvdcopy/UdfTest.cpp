// The UDF reader over a simulated DVD-ROM: volumes made by genisoimage and by the test's own
// image writer, including the layouts and damage outside tools do not make.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CopyFixture.h"
#include "UdfImage.h"
#include "dvdcopy/Udf.h"
#include "platform/Bytes.h"

namespace copytest {
namespace {

using udftest::ImageBuilder;
using udftest::ImageOptions;

// Holds the fields of one listed file that the tests compare, copied out of listing_ so that a
// result stays usable after the next List. List fills it by position, so the order of the members
// has to match the braces there.
struct Listed {
  std::string name;
  uint32_t lba;
  uint64_t sectors;
  uint64_t size;
  uint32_t problems;
};

class UdfTest : public CopyFixture {
 protected:
  std::vector<Listed> List(const std::vector<uint8_t>& image) {
    image_ = image;
    InsertImage(SaveImage(image));
    EXPECT_EQ(DirectSelectPath(0), 1);
    UdfListFiles(kAspiAddress, &listing_);
    std::vector<Listed> out;
    for (size_t i = 0; i < listing_.FileCount(); ++i) {
      const UdfFileRecord r = listing_.File(i);
      out.push_back({r.name, r.FirstLba(), r.fileSectors, r.fileSize, r.problems});
    }
    return out;
  }

  // The listed extent holds the file's bytes, and is just long enough for them.
  void ExpectData(const Listed& file, const std::vector<uint8_t>& content) {
    EXPECT_EQ(file.size, content.size()) << file.name;
    // Rounded up to whole sectors: 5000 bytes give (5000 + 2047) / 2048 = 3, 777 give 1, an empty
    // file 0.
    EXPECT_EQ(file.sectors, (content.size() + 2047) / 2048) << file.name;
    // Fatal, because the memcmp below would read past image_ if the extent did not fit. The size_t
    // keeps the multiplication out of 32 bits.
    ASSERT_LE(size_t{file.lba} * 2048 + content.size(), image_.size()) << file.name;
    // An empty vector may have a null data(), which memcmp must not be given even for zero bytes.
    if (content.empty()) return;
    EXPECT_EQ(0, std::memcmp(image_.data() + size_t{file.lba} * 2048, content.data(), content.size()))
        << file.name;
  }

  std::vector<uint8_t> image_;
  // Kept whole for what Listed leaves out: volume, leftOut and unreadableDirectories.
  UdfListing listing_;
};

// Sizes chosen around the sector: whole sectors (12 and 300), a partly filled third sector (5000
// bytes), less than one (777) and none. The map iterates in byte order, capitals before small
// letters, and that becomes the order in which files are added to a built image.
std::map<std::string, std::vector<uint8_t>> SampleTree() {
  return {
      {"VIDEO_TS/VIDEO_TS.IFO", Pattern(1, 12 * 2048)},
      {"VIDEO_TS/VTS_01_1.VOB", Pattern(2, 300 * 2048)},
      {"A/B/C.DAT", Pattern(3, 5000)},
      {"small.bin", Pattern(4, 777)},
      {"empty.txt", {}},
  };
}

// Turns "A/B/C.DAT" into "\A\B\C.DAT", the form in which the reader lists names.
std::string DiscPath(const std::string& relative) {
  std::string p = std::string("\\") + relative;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

TEST_F(UdfTest, GenisoimageVolumeListsEveryFileWithItsExtentAndSize) {
  if (!HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage not installed";
  const auto tree = SampleTree();
  for (const auto& [path, content] : tree) WriteFile(dir_.path() / "src" / path, content);
  const fs::path iso = dir_.path() / "g.iso";
  ASSERT_TRUE(MakeUdfWithGenisoimage(dir_.path() / "src", iso));

  const auto files = List(ReadFile(iso));
  // Equal counts here, together with each path being found below, rule out extra and duplicate
  // names. The lookup goes by name, so the order genisoimage writes in does not matter.
  ASSERT_EQ(files.size(), tree.size());
  std::map<std::string, Listed> byName;
  for (const auto& f : files) byName.emplace(f.name, f);
  for (const auto& [path, content] : tree) {
    ASSERT_TRUE(byName.count(DiscPath(path))) << path;
    ExpectData(byName.at(DiscPath(path)), content);
  }
  // A subdirectory's files come at the place of its descriptor, never the parent entries.
  for (const auto& f : files) EXPECT_EQ(f.name.find("\\_"), std::string::npos) << f.name;
}

TEST_F(UdfTest, VolumesFoundWhereverTheirDescriptorsAre) {
  using MainLvd = ImageOptions::MainLvd;
  // The options are given by position, in the order ImageOptions declares them: anchor at 256,
  // anchor at the end, main LVD, block size, 16-bit names, allocation type. Members after those
  // keep their defaults, so a new member has to go behind them or these rows change their meaning.
  struct Case {
    const char* what;
    ImageOptions options;
    bool found;
  } cases[] = {
      {"plain", {}, true},
      {"anchor only at the last sector", {false, true, MainLvd::Usable, 2048, false, 0}, true},
      {"no anchor", {false, false, MainLvd::Usable, 2048, false, 0}, false},
      {"main sequence without LVD", {true, true, MainLvd::Missing, 2048, false, 0}, true},
      {"main LVD of 4096-byte blocks", {true, true, MainLvd::WrongBlockSize, 2048, false, 0}, true},
      {"4096-byte blocks only", {true, true, MainLvd::Usable, 4096, false, 0}, false},
      {"16-bit identifiers", {true, true, MainLvd::Usable, 2048, true, 0}, true},
      {"long_ad", {true, true, MainLvd::Usable, 2048, false, 1}, true},
      {"extended_ad", {true, true, MainLvd::Usable, 2048, false, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder builder(c.options);
    const auto tree = SampleTree();
    for (const auto& [path, content] : tree) builder.AddFile(path, content);
    const auto files = List(builder.Build());
    if (!c.found) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), tree.size());
    // Depth first, in descriptor order.
    const char* order[] = {"A/B/C.DAT", "VIDEO_TS/VIDEO_TS.IFO", "VIDEO_TS/VTS_01_1.VOB",
                           "empty.txt", "small.bin"};
    // The size check above also bounds this index: the tree and order[] both have five entries.
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].name, DiscPath(order[i]));
      ExpectData(files[i], tree.at(order[i]));
    }
  }
}

TEST_F(UdfTest, MkudffsEmptyVolumesWithTheRootInsideItsEntry) {
  if (!HaveTool("mkudffs")) GTEST_SKIP() << "mkudffs not installed";
  // mkudffs keeps the root directory inside its entry: a File Entry for UDF 1.02, an Extended
  // File Entry for 2.01 and later. Both are volumes, empty ones.
  for (const char* revision : {"0x0102", "0x0201"}) {
    SCOPED_TRACE(revision);
    const fs::path img = dir_.path() / (std::string("m") + revision + ".udf");
    { std::ofstream(img, std::ios::binary).close(); }
    // 20 MiB, or 10,240 sectors of 2048 bytes. resize_file needs an existing file, hence the empty
    // one created just before.
    fs::resize_file(img, 20u << 20);
    ASSERT_EQ(std::system((std::string("mkudffs --media-type=dvd --udfrev=") + revision + " -b 2048 " +
                           Quote(img) + " >/dev/null 2>&1").c_str()), 0);
    // An empty list is also what a disc without UDF gives. The volume flag tells the two apart,
    // and the zero count of unreadable directories shows that the embedded root did not count as a
    // failure.
    EXPECT_TRUE(List(ReadFile(img)).empty());
    EXPECT_TRUE(listing_.volume);
    EXPECT_EQ(listing_.unreadableDirectories, 0u);
  }
}

TEST_F(UdfTest, TransientErrorsInTheVolumesStructuresCostNothing) {
  // Each structure on the way to the files fails twice before it reads: the anchor (there is no
  // other one to fall back on), the root's entry and directory, a directory's entry, a file's.
  ImageOptions options;
  options.anchorAtEnd = false;
  ImageBuilder builder(options);
  for (const auto& [path, content] : SampleTree()) builder.AddFile(path, content);
  const std::vector<uint8_t> image = builder.Build();
  InsertImage(SaveImage(image));
  for (uint32_t sector : {256u, builder.EntrySector(""), builder.DirectorySector(""),
                          builder.EntrySector("A/B"), builder.EntrySector("small.bin")}) {
    drive_->AddFault(kvxsim::Fault::FailTimes(sector, sector, 2, 0x28));
  }
  image_ = image;
  ASSERT_EQ(DirectSelectPath(0), 1);
  UdfListFiles(kAspiAddress, &listing_);
  EXPECT_TRUE(listing_.volume);
  EXPECT_EQ(listing_.FileCount(), SampleTree().size());
  EXPECT_EQ(listing_.unreadableDirectories, 0u);
  for (size_t i = 0; i < listing_.FileCount(); ++i) {
    const UdfFileRecord r = listing_.File(i);
    EXPECT_EQ(r.problems, 0u) << r.name;
  }
}

// The records a walk gives, as text, and the entry sectors it read.
class Recorder : public UdfVisitor {
 public:
  bool File(const UdfFileRecord& r, std::span<const UdfFileRecord>) override {
    std::string line = fmt::format("{} {} {} {} {}", r.name, r.fileSize, r.fileSectors, r.problems,
                                   r.modifiedSeconds);
    for (const UdfExtent& e : r.extents) line += fmt::format(" {}", e.lba);
    records.push_back(line);
    return true;
  }
  std::vector<std::string> records;
};

// A second walk takes the entries the first one read from its memo, and gives the same files;
// an entry the first could not read is read again, and walks that part read every entry.
TEST_F(UdfTest, ASecondWalkTakesTheEntriesOfTheFirstFromItsMemo) {
  ImageBuilder builder;
  for (const auto& [path, content] : SampleTree()) builder.AddFile(path, content);
  InsertImage(SaveImage(builder.Build()));
  ASSERT_EQ(DirectSelectPath(0), 1);
  const uint32_t flaky = builder.EntrySector("small.bin");
  auto entryReads = [&] {
    size_t n = 0;
    for (const auto& [path, content] : SampleTree()) {
      const uint32_t at = builder.EntrySector(path);
      for (const auto& [lba, count] : Reads()) n += lba <= at && lba + count > at ? 1 : 0;
    }
    return n;
  };
  Recorder plain;
  UdfWalkFiles(kAspiAddress, &plain);
  ASSERT_EQ(plain.records.size(), SampleTree().size());

  // The first walk fails on one entry (as every attempt does); the second reads it whole.
  // (One more failure for a read of several entries that takes it along.)
  drive_->AddFault(kvxsim::Fault::FailTimes(flaky, flaky, kUdfMetadataAttempts + 1, 0x28));
  UdfEntryMemo memo;
  Recorder first;
  UdfWalkFiles(kAspiAddress, &first, nullptr, &memo);
  ASSERT_NE(first.records, plain.records);
  memo.Replay();
  drive_->ClearLog();
  Recorder second;
  UdfWalkFiles(kAspiAddress, &second, nullptr, &memo);
  EXPECT_EQ(second.records, plain.records);
  EXPECT_EQ(entryReads(), 1u) << "only the entry the first walk lost";

  // A memo of another walk: nothing of it is taken where the walks differ.
  UdfEntryMemo other;
  other.Keep(0x12345, nullptr);
  other.Replay();
  Recorder third;
  UdfWalkFiles(kAspiAddress, &third, nullptr, &other);
  EXPECT_EQ(third.records, plain.records);
}

TEST_F(UdfTest, AVolumeWithAMetadataPartitionIsReadThroughItsMetadataFileOrItsMirror) {
  struct Case {
    const char* name;
    bool extendedEntries;
    int failing;  // 0 none; 1 the metadata file's entry; 2 the main copy of the root's entry and directory
  };
  const Case cases[] = {
      {"file entries", false, 0},
      {"extended entries", true, 0},
      {"metadata file unreadable", true, 1},
      {"main copy of the root unreadable", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageOptions options;
    options.metadataPartition = true;
    options.extendedEntries = c.extendedEntries;
    ImageBuilder builder(options);
    for (const auto& [path, content] : SampleTree()) builder.AddFile(path, content);
    builder.AddDirectory("empty/inside");
    const std::vector<uint8_t> image = builder.Build();
    image_ = image;
    InsertImage(SaveImage(image));
    std::vector<uint32_t> failing;
    if (c.failing == 1) failing = {builder.MetadataFileSector()};
    if (c.failing == 2) failing = {builder.EntrySector(""), builder.DirectorySector("")};
    for (uint32_t sector : failing) drive_->AddFault(kvxsim::Fault::Unreadable(sector, sector));
    ASSERT_EQ(DirectSelectPath(0), 1);
    UdfListFiles(kAspiAddress, &listing_);
    ASSERT_TRUE(listing_.volume);
    EXPECT_EQ(listing_.unreadableDirectories, 0u);
    EXPECT_EQ(listing_.emptyDirectories, std::vector<std::string>({"\\empty\\inside"}));
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const auto& [path, content] : SampleTree()) expected[DiscPath(path)] = content;
    ASSERT_EQ(listing_.FileCount(), expected.size());
    for (size_t i = 0; i < listing_.FileCount(); ++i) {
      const UdfFileRecord r = listing_.File(i);
      ASSERT_EQ(expected.count(r.name), 1u) << r.name;
      EXPECT_EQ(r.problems, 0u) << r.name;
      ExpectData({r.name, r.FirstLba(), r.fileSectors, r.fileSize, r.problems}, expected[r.name]);
    }
  }
}

TEST_F(UdfTest, AMetadataPartitionWithNeitherCopyReadableIsNoVolume) {
  ImageOptions options;
  options.metadataPartition = true;
  ImageBuilder builder(options);
  builder.AddFile("a.bin", Pattern(1, 5000));
  InsertImage(SaveImage(builder.Build()));
  for (uint32_t sector : {builder.MetadataFileSector(), builder.MirrorFileSector()}) {
    drive_->AddFault(kvxsim::Fault::Unreadable(sector, sector));
  }
  ASSERT_EQ(DirectSelectPath(0), 1);
  UdfListFiles(kAspiAddress, &listing_);
  EXPECT_FALSE(listing_.volume);
}

// With 200 sectors there is no sector 256 to hold an anchor; with 1000 there is one, but it holds
// filler and no descriptor tag.
TEST_F(UdfTest, DiscsTooSmallOrWithoutUdfListNothing) {
  std::vector<uint8_t> small(200 * 2048);
  EXPECT_TRUE(List(small).empty());
  std::vector<uint8_t> plain(1000 * 2048, 0x5A);
  EXPECT_TRUE(List(plain).empty());
}

// The first byte says how the rest is stored: 8 for one byte a character, 16 for two bytes, high
// byte first. So 16, 00 41, 00 62 is "Ab", while 16 followed by a single byte holds no whole
// character and gives an empty name.
TEST(UdfNames, IdentifiersDecodedAsStored) {
  struct Case {
    std::vector<uint8_t> id;
    std::string name;
  } cases[] = {
      {{16, 0x00, 0x41, 0x00, 0x62}, "Ab"},
      {{16, 0x01, 0x41}, "\xC5\x81"},  // U+0141 whole, in UTF-8
      {{16, 0x54, 0x0D, 0x52, 0x4D, 0x00, 0x2E, 0x00, 0x74}, "\xE5\x90\x8D\xE5\x89\x8D.t"},
      {{16, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {{16, 0xD8, 0x3D, 0x00, 0x41}, "_A"},                  // a lone half is none
      {{8, 'c', 'a', 'f', 0xE9}, "caf\xC3\xA9"},             // 8-bit names are Latin-1
      {{8, 'V', 'T', 'S'}, "VTS"},
      {{8}, ""},
      {{16, 0}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UdfDecodeIdentifier(c.id.data(), c.id.size()), c.name);
}

// Replacement is one underscore for each offending character, so "name. " becomes "name__" and the
// length stays; only the empty name grows, to "_". A device name counts when it is the whole part
// before the dot: "com1.txt" changes, "console" does not.
TEST(UdfNames, UnsafeComponentsAreReplaced) {
  struct Case {
    // Rows with control characters give their length, since a plain literal would end at the NUL.
    // The literal with \x1f is split because "ab" would otherwise be read as more hex digits.
    std::string raw;
    std::string safe;
  } cases[] = {
      {"VTS_01_1.VOB", "VTS_01_1.VOB"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"a\\b", "a_b"},
      {"a/b", "a_b"},
      {"C:x", "C_x"},
      {"what?*<>|\"", "what______"},
      {std::string("t\x01\x1f" "ab", 5), "t__ab"},
      {std::string("nul\0x", 5), "nul_x"},
      {"name. ", "name__"},
      {".. ", "___"},
      {"CON", "___"},
      {"com1.txt", "____.txt"},
      {"console", "console"},
      {"caf\xE9", "caf\xE9"},
  };
  for (const Case& c : cases) EXPECT_EQ(UdfSafeName(c.raw), c.safe) << c.raw;
}

TEST_F(UdfTest, NamesFromTheDiscBecomeSafeComponents) {
  ImageBuilder builder;
  // AddFileAt is needed here: AddFile would take the "/" in a name as a separator.
  builder.AddFileAt({"..", "up.txt"}, Pattern(1, 100));
  builder.AddFileAt({"a/b", "x:y"}, Pattern(2, 100));
  builder.AddFileAt({"", "."}, Pattern(3, 100));
  const auto files = List(builder.Build());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "\\__\\up.txt");
  EXPECT_EQ(files[1].name, "\\a_b\\x_y");
  EXPECT_EQ(files[2].name, "\\_\\_");
}

TEST_F(UdfTest, LongPathsAreListedWhole) {
  // Five levels of 60 make a listed path of 334 characters with the file name, while each
  // component stays well below 255.
  const std::string level(60, 'd');
  const std::string dirs = level + "/" + level + "/" + level + "/" + level + "/" + level;
  ImageBuilder builder;
  builder.AddFile(dirs + "/file-name-past-255-bytes.dat", Pattern(1, 3000));
  builder.AddFile("short.dat", Pattern(3, 10));
  const auto files = List(builder.Build());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, DiscPath(dirs) + "\\file-name-past-255-bytes.dat");
  ExpectData(files[0], Pattern(1, 3000));
  EXPECT_EQ(files[1].name, "\\short.dat");
}

TEST_F(UdfTest, ThousandsOfFilesInOneDirectoryAreAllListed) {
  // 3,100 files: past the old fixed list, in a directory of many chunks.
  ImageBuilder builder;
  // With names this long a descriptor takes 44 or 48 bytes, so the directory fills about 73
  // sectors and cannot be read in fewer than three chunks of 32. Contents are 1 to 3 bytes long.
  for (int i = 0; i < 3100; ++i) builder.AddFile(std::string("F/") + std::to_string(i) + ".bin", Pattern(static_cast<uint32_t>(i), 1 + i % 3));
  const auto files = List(builder.Build());
  ASSERT_EQ(files.size(), 3100u);
  EXPECT_EQ(listing_.leftOut, 0u);
  EXPECT_EQ(files.front().name, "\\F\\0.bin");
  // Descriptor order, not name order: sorted as text, the last name would be "999.bin".
  EXPECT_EQ(files.back().name, "\\F\\3099.bin");
  ExpectData(files.back(), Pattern(3099, 1 + 3099 % 3));
  // Directory data goes in chunks of 32 sectors at most.
  for (const auto& [lba, count] : Reads()) EXPECT_LE(count, 32u) << lba;
}

TEST_F(UdfTest, NestingPastTheDepthBoundIsCountedNotWalked) {
  std::string deep;
  // The <= makes kUdfMaxDepth + 1 nested directories, one more than the bound.
  for (u32 i = 0; i <= kUdfMaxDepth; ++i) deep += "d/";
  ImageBuilder builder;
  builder.AddFile(deep + "bottom.txt", Pattern(1, 10));
  builder.AddFile("d/top.txt", Pattern(2, 10));
  const auto files = List(builder.Build());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "\\d\\top.txt");
  // Counts the directory that was refused; bottom.txt inside it is never seen, so it adds nothing.
  EXPECT_EQ(listing_.leftOut, 1u);
}

// Patches of a built image, each in its own case: what the walk keeps, and that it ends.
class HostileUdfTest : public UdfTest {
 protected:
  void SetUp() override {
    UdfTest::SetUp();
    // The order matters: in A, the directory B lies between the two files, so a test can see
    // whether the walk goes on after a patched descriptor.
    builder_.AddFile("A/one.dat", Pattern(1, 3000));
    builder_.AddDirectory("A/B");
    builder_.AddFile("A/two.dat", Pattern(2, 5000));
    builder_.AddFile("last.dat", Pattern(3, 100));
    image_ = builder_.Build();
  }

  // The File Identifier Descriptor of `name` in the directory data of `dir`.
  uint8_t* Fid(const std::string& dir, const std::string& name) {
    // Searches just the first sector of the directory's data, which is enough for the few short
    // names here.
    uint8_t* data = image_.data() + size_t{builder_.DirectorySector(dir)} * 2048;
    // 38 bytes is the fixed part of a descriptor; the bound keeps that part, with the length at
    // offset 19, inside the sector.
    for (size_t at = 0; at + 38 < 2048;) {
      uint8_t* fid = data + at;
      const size_t lfi = fid[19];
      // The stored identifier starts with its compression ID, so it is one byte longer than the
      // name and its text begins at 38 + 1. This fits the 8-bit names the builder writes by
      // default.
      if (lfi == name.size() + 1 && std::memcmp(fid + 39, name.data(), name.size()) == 0) return fid;
      // Descriptors are padded to four bytes: "one.dat" has an identifier of 8, and 38 + 8 = 46
      // becomes 48. The implementation use length is not added, so look up descriptors before
      // patching that field.
      at += (38 + lfi + 3) & ~size_t{3};
    }
    ADD_FAILURE() << "no descriptor for " << name;
    // Still a pointer into the image, so the caller's store after a failed lookup does not go
    // through null.
    return data;
  }
  // The pointer is good until image_ is assigned a new image; take it again after a rebuild.
  uint8_t* Entry(const std::string& path) {
    return image_.data() + size_t{builder_.EntrySector(path)} * 2048;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& f : List(image_)) names.push_back(f.name);
    return names;
  }

  // Kept after Build because it knows the sectors to patch, and because it can build an unpatched
  // image again.
  ImageBuilder builder_;
};

// The baseline for the patches below: B is empty and contributes no name, so a name missing
// elsewhere is the patch's doing.
TEST_F(HostileUdfTest, IntactImageListsEverything) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"\\A\\one.dat", "\\A\\two.dat", "\\last.dat"}));
}

// Offset 24 of the descriptor is the block number of the entry it points to. Blocks are counted
// from the start of the partition, hence the subtraction from the absolute sector.
TEST_F(HostileUdfTest, DirectoryLinkedIntoItselfIsWalkedOnce) {
  // B's descriptor points at A's own File Entry.
  bytes::StoreLe32(Fid("A", "B") + 24, builder_.EntrySector("A") - builder_.PartitionStart());
  EXPECT_EQ(Names(), (std::vector<std::string>{"\\A\\one.dat", "\\A\\two.dat", "\\last.dat"}));
  EXPECT_EQ(listing_.leftOut, 1u) << "the second visit is counted, not made";
}

TEST_F(HostileUdfTest, IdentifierRunningPastTheDirectoryEndsItsWalk) {
  // two.dat's descriptor claims an implementation use area far beyond the directory's data.
  bytes::StoreLe16(Fid("A", "two.dat") + 36, 0xFFFF);
  // Only the rest of A is lost: one.dat comes before the bad descriptor, and last.dat belongs to
  // the root, whose walk goes on.
  EXPECT_EQ(Names(), (std::vector<std::string>{"\\A\\one.dat", "\\last.dat"}));
}

TEST_F(HostileUdfTest, EntryLengthsPastTheSectorLeaveTheFileEmpty) {
  // Allocation descriptors follow the 176 fixed bytes and the extended attributes: 176 + 1900 =
  // 2076, and a short_ad of 8 bytes then ends at 2084, past 2048.
  bytes::StoreLe32(Entry("A/one.dat") + 168, 1900);  // L_EA: the descriptor would end at 2084
  const auto files = List(image_);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "\\A\\one.dat");
  EXPECT_EQ(files[0].sectors, 0u);
  EXPECT_EQ(files[0].size, 0u);
  EXPECT_EQ(files[0].problems, UDF_ENTRY_UNREADABLE);
  ExpectData(files[1], Pattern(2, 5000));
}

TEST_F(HostileUdfTest, DirectoryExtentsBeyondTheDiscOrTheLimitAreRefused) {
  // Block 0 means that the original location is kept, so the first case changes nothing but the
  // length, to one sector over the limit.
  struct Case {
    const char* what;
    uint32_t length;
    uint32_t block;
  } cases[] = {
      {"larger than 16 MiB", (16u << 20) + 2048, 0},
      {"past the disc's end", 2048 * 4, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an unpatched image; otherwise the previous case's length and block
    // would still be in it.
    image_ = builder_.Build();
    uint8_t* ad = Entry("A") + 176;
    bytes::StoreLe32(ad, c.length);
    // The entry's own information length follows the extent's, so the two do not disagree and the
    // refusal comes from the extent itself.
    bytes::StoreLe64(Entry("A") + 56, c.length);
    if (c.block != 0) bytes::StoreLe32(ad + 4, c.block);
    EXPECT_EQ(Names(), (std::vector<std::string>{"\\last.dat"}));
    // Either counter may take the refusal; the sum asserts that it is counted exactly once.
    EXPECT_EQ(listing_.leftOut + listing_.unreadableDirectories, 1u);
    // The refused extent is not even asked for: every read is of one sector.
    for (const auto& [lba, count] : Reads()) EXPECT_EQ(count, 1u) << lba;
  }
}

TEST_F(UdfTest, AllocationDescriptorOfLengthZeroEndsTheList) {
  ImageBuilder builder;
  builder.AddFile("z.dat", Pattern(1, 10));
  std::vector<uint8_t> image = builder.Build();
  uint8_t* fe = image.data() + size_t{builder.EntrySector("z.dat")} * 2048;
  // Clears the length of the first allocation descriptor but leaves the entry's information length
  // at ten bytes, which is the mismatch expected below.
  bytes::StoreLe32(fe + 176, 0);
  const auto files = List(image);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sectors, 0u);
  EXPECT_EQ(files[0].size, 0u);
  EXPECT_EQ(files[0].problems, UDF_EXTENTS_SHORT) << "ten bytes promised, none described";
}

}  // namespace
}  // namespace copytest

namespace copytest {
namespace {

// Seeded damage to the volume's structures: whatever the bytes say, the walk ends, stays in
// its buffers (the sanitizers watch), and every listed path is made of safe components.
TEST_F(UdfTest, DamagedStructuresNeverYieldUnsafePaths) {
  ImageBuilder builder;
  builder.AddFile("VIDEO_TS/VTS_01_1.VOB", Pattern(1, 40 * 2048));
  builder.AddFile("A/B/C/deep.dat", Pattern(2, 5000));
  builder.AddFile("A/side.dat", Pattern(3, 100));
  builder.AddDirectory("empty");
  const std::vector<uint8_t> pristine = builder.Build();
  // The anchor at 256, other fixed sectors before the partition and the partition's first block;
  // the loops below add the places that depend on the layout.
  std::vector<uint32_t> targets = {256, 32, 33, 34, 48, 49, 50, builder.PartitionStart()};
  for (const char* p : {"", "VIDEO_TS", "A", "A/B", "A/B/C", "empty"}) {
    targets.push_back(builder.EntrySector(p));
    targets.push_back(builder.DirectorySector(p));
  }
  // For files just the entry is a target: the walk does not depend on their contents.
  for (const char* p : {"VIDEO_TS/VTS_01_1.VOB", "A/B/C/deep.dat", "A/side.dat"}) {
    targets.push_back(builder.EntrySector(p));
  }

  // A fixed seed makes each run do the same damage, so a failing round can be repeated. It must
  // not be zero, since shifts and XORs would then give zero forever.
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    // A fresh copy, so damage does not pile up: a round differs from the intact image in at most
    // four bytes.
    std::vector<uint8_t> image = pristine;
    const int hits = 1 + static_cast<int>(next() % 4);
    for (int h = 0; h < hits; ++h) {
      const uint32_t sector = targets[next() % targets.size()];
      // Offsets where lengths, locations and identifiers live are hit more often than not.
      const size_t offset = (next() % 2) ? next() % 512 : next() % 2048;
      // The offset falls in the first 512 bytes about five times in eight: half the draws go there
      // directly, and a quarter of the others land there too.
      image[size_t{sector} * 2048 + offset] = static_cast<uint8_t>(next());
    }
    const auto files = List(image);
    ASSERT_LE(files.size(), kUdfMaxFiles);
    for (const Listed& f : files) {
      // Fatal and first, because the next check reads the first character.
      ASSERT_FALSE(f.name.empty());
      ASSERT_EQ(f.name[0], '\\') << f.name;
      size_t start = 1;
      // The <= lets a trailing backslash produce an empty last component, which fails below
      // because UdfSafeName turns "" into "_". For "\A\x" the components are "A" (1 to 2) and "x"
      // (3 to 4), and start = 5 ends the loop.
      while (start <= f.name.size()) {
        // Without a further backslash find gives npos, and min turns that into the end of the
        // name.
        const size_t end = std::min(f.name.find('\\', start), f.name.size());
        const std::string component = f.name.substr(start, end - start);
        // A component passes when UdfSafeName has nothing left to replace in it.
        EXPECT_EQ(UdfSafeName(component), component) << f.name;
        start = end + 1;
      }
    }
  }
}

}  // namespace
}  // namespace copytest
