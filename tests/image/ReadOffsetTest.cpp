#include "image/ReadOffset.h"

#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

constexpr u32 kSamples = 588;

// The disc's true audio: every sample distinct, so any shift is seen.
u32 TrueSample(i64 k) { return static_cast<u32>(k * 2654435761u + 12345); }

// What a drive needing a correction of `correction` samples returns for the stream: every sample
// `correction` samples early, zeros where that falls before the disc's first sample.
std::vector<u32> DriveStream(u32 sectors, i32 correction) {
  std::vector<u32> out(u64{sectors} * kSamples);
  for (std::size_t j = 0; j < out.size(); ++j) {
    const i64 k = static_cast<i64>(j) - correction;
    out[j] = k >= 0 && k < static_cast<i64>(out.size()) ? TrueSample(k) : 0;
  }
  return out;
}

class ReadOffsetTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('T', dir_.str()); }

  // Writes the stream as sectors of `stride` bytes after `lead` bytes of other data, each
  // sector's bytes past 2352 (sub-channel) filled with a marker.
  static std::vector<u8> Image(const std::vector<u32>& stream, u64 lead, u32 stride) {
    std::vector<u8> bytes(lead, 0xEE);
    for (std::size_t s = 0; s < stream.size() / kSamples; ++s) {
      for (u32 i = 0; i < kSamples; ++i) {
        u8 b[4];
        bytes::StoreLe32(b, stream[s * kSamples + i]);
        bytes.insert(bytes.end(), b, b + 4);
      }
      bytes.insert(bytes.end(), stride - 2352, static_cast<u8>(s));
    }
    return bytes;
  }
  void WriteImage(const std::vector<u32>& stream, u64 lead, u32 stride) {
    const std::vector<u8> bytes = Image(stream, lead, stride);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<u8> ReadImage() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool Correct(const AudioRun& run, i32 samples) {
    platform::File file;
    if (!file.Open("T:\\image.bin", platform::Access::ReadWrite, platform::Share::None,
                   platform::Disposition::OpenExisting)) {
      return false;
    }
    return CorrectReadOffset(file, run, samples);
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_ / "image.bin";
};

TEST_F(ReadOffsetTest, DrivesWithDifferentOffsetsGiveTheSameImage) {
  const u32 sectors = 600;  // more than one block of the correction, so block edges are crossed
  const struct {
    u32 stride;
    u64 lead;
  } layouts[] = {{2352, 0}, {2352, 4096}, {2448, 100}};
  for (const auto& layout : layouts) {
    for (const i32 correction : {-30, 0, 6, 667, -2400}) {
      WriteImage(DriveStream(sectors, correction), layout.lead, layout.stride);
      ASSERT_TRUE(Correct({layout.lead, sectors, layout.stride}, correction));
      // The drive never returned the samples past its own ends: they stay zeros. Sub-channel
      // bytes and the bytes before the run stay where they were.
      const i64 total = i64{sectors} * kSamples;
      std::vector<u32> expected(static_cast<std::size_t>(total));
      for (i64 k = 0; k < total; ++k) {
        const bool lost = correction > 0 ? k >= total - correction : k < -correction;
        expected[static_cast<std::size_t>(k)] = lost ? 0u : TrueSample(k);
      }
      EXPECT_TRUE(ReadImage() == Image(expected, layout.lead, layout.stride))
          << "correction " << correction << ", stride " << layout.stride;
    }
  }
}

TEST_F(ReadOffsetTest, OutOfRangeCorrectionsAreRefused) {
  WriteImage(DriveStream(4, 0), 0, 2352);
  EXPECT_FALSE(Correct({0, 4, 2352}, 3001));
  EXPECT_FALSE(Correct({0, 4, 2352}, -3001));
  EXPECT_FALSE(Correct({0, 8, 2352}, 5)) << "a run past the end of the file cannot be read";
}

}  // namespace
