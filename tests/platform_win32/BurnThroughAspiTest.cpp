// DebugBurnImage on Windows from end to end, as a host calls it: kvxdisc.dll loaded by name, the
// simulated burner behind the real "wnaspi32.dll" at host adapter 3, target 0, the image on a
// drive letter of its own; the disc read back with ReadCDImage through the same module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <kvxsim/Sim.h>

#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Modules.h"
#include "support/TempDir.h"

using Scratch = testsupport::TempDir;

namespace {

constexpr u32 kSectors = 400;

std::string TestRoot() {
  const char* letter = std::getenv("KVX_TEST_DRIVE");
  if (letter == nullptr || *letter == 0) return {};
  return std::string(1, letter[0]) + ":\\";
}

}  // namespace

TEST(Win32BurnTest, IsoBurnedThroughTheAspiModuleReadsBack) {
  Scratch dir(TestRoot());
  std::string data(size_t{kSectors} * 2048, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 5 + i / 2048 * 17 + (i >> 12)) & 0xFF);
  const std::string image = dir / "Burn.iso";
  std::ofstream(image, std::ios::binary) << data;

  auto burner = kvxsim::AttachAspi(
      3, 0, std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                            kvxsim::Medium::Blank(kvxsim::MediumType::CdR)));
  platform::ModuleHandle library = platform::LoadModule("kvxdisc.dll");
  ASSERT_NE(library, nullptr);
  auto debugBurnImage = reinterpret_cast<decltype(&DebugBurnImage)>(platform::FindSymbol(library, "DebugBurnImage"));
  auto readCDImage = reinterpret_cast<decltype(&ReadCDImage)>(platform::FindSymbol(library, "ReadCDImage"));
  ASSERT_NE(debugBurnImage, nullptr);
  ASSERT_NE(readCDImage, nullptr);

  EXPECT_EQ(debugBurnImage(image.c_str()), 1);
  EXPECT_FALSE(burner->State().locked);
  EXPECT_EQ(burner->State().syncCaches, 1u);

  const std::string back = dir / "Back.iso";
  u32 total = 0, done = 0, abortFlag = 0;
  EXPECT_EQ(readCDImage(3, 0, 0, 'S', back.c_str(), "wnaspi32.dll", KVX_FORMAT_ISO, 100, &total, &done, 0,
                        &abortFlag, 0),
            1u);
  platform::FreeModule(library);
  EXPECT_EQ(total, kSectors);
  EXPECT_TRUE(testsupport::ReadAll(back) == data) << "the disc read back differs from the image";
  kvxsim::DetachAll();
}
