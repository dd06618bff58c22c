// CopyDvdFiles on Windows through kvxdisc.dll loaded by name: the copy's own command path loads
// the simulated drive's "wnaspi32.dll", reads the disc's UDF volume and makes the folder tree on
// the test drive letter (KVX_TEST_DRIVE), or below the temporary folder without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kvxsim/Sim.h>

#include "dvdcopy/UdfImage.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Modules.h"
#include "support/TempDir.h"

using Scratch = testsupport::TempDir;

namespace {

std::vector<uint8_t> Bytes(uint32_t seed, size_t size) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string TestRoot() {
  const char* letter = std::getenv("KVX_TEST_DRIVE");
  if (letter == nullptr || *letter == 0) return {};
  return std::string(1, letter[0]) + ":\\";
}

}  // namespace

TEST(Win32Copy, DvdFilesThroughTheAspiModuleOntoAMappedLetter) {
  const std::vector<uint8_t> vob = Bytes(1, 5 * 2048 + 100);
  const std::vector<uint8_t> ifo = Bytes(2, 300);
  udftest::ImageBuilder builder;
  builder.AddFile("VIDEO_TS/VTS_01_1.VOB", vob);
  builder.AddFile("VIDEO_TS/VTS_01_0.IFO", ifo);
  const std::vector<uint8_t> image = builder.Build();

  Scratch source;
  const std::filesystem::path iso = source.path() / "disc.iso";
  std::ofstream(iso, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                             static_cast<std::streamsize>(image.size()));
  kvxsim::AttachAspi(1, 0,
                     std::make_shared<kvxsim::Drive>(
                         kvxsim::Personality::DvdReader(),
                         kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 0,
                                                     kvxsim::Content::MakeIso(iso.string()))));

  platform::ModuleHandle library = platform::LoadModule("kvxdisc.dll");
  ASSERT_NE(library, nullptr);
  auto copy = reinterpret_cast<decltype(&CopyDvdFiles)>(platform::FindSymbol(library, "CopyDvdFiles"));
  ASSERT_NE(copy, nullptr);

  Scratch dest(TestRoot());
  const std::string out = dest / "copy";  // made by the copy
  uint32_t progress = 0, errorSector = 0, total = 0, done = 0, abortFlag = 0;
  char current[260] = {};
  const int32_t result = copy(1, 0, 0, 'S', out.c_str(), &progress, current, &errorSector, 16, 0,
                              &total, &done, 0, &abortFlag, 0);
  platform::FreeModule(library);
  kvxsim::DetachAll();

  EXPECT_EQ(result, 1);
  EXPECT_EQ(total, 6u + 1u);
  EXPECT_EQ(done, total);
  EXPECT_EQ(errorSector, 0u);
  EXPECT_EQ(testsupport::ReadAll(dest.path() / "copy" / "VIDEO_TS" / "VTS_01_1.VOB"), Text(vob));
  EXPECT_EQ(testsupport::ReadAll(dest.path() / "copy" / "VIDEO_TS" / "VTS_01_0.IFO"), Text(ifo));
  // A Windows path of the file last copied, below the destination.
  EXPECT_EQ(std::string(current).rfind(out + "\\VIDEO_TS\\", 0), 0u) << current;
}
