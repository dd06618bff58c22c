// The one byte stream over an image's parts: a CUE sheet's FILEs read as one run, at and across
// the FILE boundaries, by the parser's description; sequential reads continue where positioned
// ones end; part sizes are those taken at the open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disc/DiscInfo.h"
#include "image/CueImage.h"
#include "image/ImageStream.h"
#include "scsi/Sectors.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

using ImageStreamTest = testsupport::LogFolderTest;

// Byte i of the run, whichever FILE holds it.
u8 RunByte(u64 i) { return static_cast<u8>(i * 13 + (i >> 11)); }

std::vector<u8> RunBytes(u64 from, u64 count) {
  std::vector<u8> out(count);
  for (u64 i = 0; i < count; ++i) out[i] = RunByte(from + i);
  return out;
}

TEST_F(ImageStreamTest, SheetFilesReadAsOneRunAcrossTheirBoundaries) {
  // FILEs of 3, 5 and 2 raw sectors: tracks 2 and 3 begin at the starts of files 2 and 3.
  const std::vector<u64> sectors = {3, 5, 2};
  std::string sheet;
  u64 at = 0;
  for (size_t f = 0; f < sectors.size(); ++f) {
    const std::string name = fmt::format("t{}.bin", f);
    const std::vector<u8> bytes = RunBytes(at, sectors[f] * kRawSectorSize);
    std::ofstream(dir_.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    at += bytes.size();
    sheet += fmt::format(
        "FILE \"{}\" BINARY\r\n  TRACK {:02} MODE1/2352\r\n    INDEX 01 00:00:00\r\n", name, f + 1);
  }
  std::ofstream(dir_.path() / "t.cue") << sheet;
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetCUEImageInfo("T:\\t.cue", info.get()), 1) << LogText();
  ASSERT_EQ(info->trackCount, 3u);
  EXPECT_EQ(info->tracks[1].fpos2, 3 * kRawSectorSize);
  EXPECT_EQ(info->tracks[2].fpos3, 10 * kRawSectorSize);

  std::vector<std::string> paths;
  for (u32 i = 0; i < kMaxImageFiles && info->imagePath[i][0] != '\0'; ++i)
    paths.emplace_back(info->imagePath[i]);
  CImageStream run;
  ASSERT_TRUE(run.Open(paths));
  ASSERT_EQ(run.PartCount(), 3u);
  ASSERT_EQ(run.Size(), 10 * kRawSectorSize);

  const u64 boundary1 = 3 * kRawSectorSize;
  const u64 boundary2 = 8 * kRawSectorSize;
  const struct {
    u64 offset;
    u32 length;
    u32 delivered;
    size_t part;  // the part the offset lies in
  } cases[] = {
      {boundary1 - kRawSectorSize, kRawSectorSize, kRawSectorSize, 0},  // last sector of FILE 1
      {boundary1, kRawSectorSize, kRawSectorSize, 1},                   // first of FILE 2
      {boundary1 - 1176, kRawSectorSize, kRawSectorSize, 0},            // half in each
      {boundary1 - 10, 6 * kRawSectorSize, 6 * kRawSectorSize,
       0},  // over the whole of FILE 2 into 3
      {boundary2 + kRawSectorSize, 2 * kRawSectorSize, kRawSectorSize, 2},  // cut at the run's end
  };
  for (const auto& c : cases) {
    std::vector<u8> out(c.length);
    u32 got = 0;
    size_t part = 99;
    ASSERT_TRUE(run.PartOf(c.offset, &part));
    EXPECT_EQ(part, c.part) << c.offset;
    ASSERT_TRUE(run.ReadAt(c.offset, out.data(), c.length, &got)) << c.offset;
    ASSERT_EQ(got, c.delivered) << c.offset;
    out.resize(got);
    EXPECT_EQ(out, RunBytes(c.offset, got)) << c.offset;
  }

  // A sequential read goes on from where the last one ended, over the next boundary.
  ASSERT_TRUE(run.Seek(boundary2 - 100));
  std::vector<u8> a(60), b(80);
  u32 got = 0;
  ASSERT_TRUE(run.Read(a.data(), 60, &got));
  ASSERT_TRUE(run.Read(b.data(), 80, &got));
  EXPECT_EQ(a, RunBytes(boundary2 - 100, 60));
  EXPECT_EQ(b, RunBytes(boundary2 - 40, 80));
  EXPECT_EQ(run.Tell(), boundary2 + 40);
  EXPECT_FALSE(run.Seek(run.Size() + 1));
}

TEST_F(ImageStreamTest, WhatIsNotAFileIsNoPart) {
  std::ofstream(dir_.path() / "a.bin") << "abc";
  fs::create_directory(dir_.path() / "folder");
  const struct {
    std::vector<std::string> parts;
    ImagePartProblem problem;
    std::string at;
  } cases[] = {
      {{"T:\\a.bin", "T:\\missing.bin"}, ImagePartProblem::Missing, "T:\\missing.bin"},
      {{"T:\\a.bin", "T:\\folder"}, ImagePartProblem::NotRegular, "T:\\folder"},
      {{"Z:\\dev\\null"}, ImagePartProblem::NotRegular, "Z:\\dev\\null"},
  };
  for (const auto& c : cases) {
    CImageStream stream;
    EXPECT_FALSE(stream.Open(c.parts)) << c.at;
    EXPECT_EQ(stream.Problem(), c.problem) << c.at;
    EXPECT_EQ(stream.ProblemPath(), c.at);
    EXPECT_FALSE(stream.IsOpen());
  }
}

}  // namespace
