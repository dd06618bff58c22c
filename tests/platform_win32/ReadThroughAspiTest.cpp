// ReadCDImage on Windows from end to end, as a host calls it: kvxdisc.dll loaded by name, the
// simulated drive behind the real "wnaspi32.dll", the image on a drive letter of its own, the log
// at "C:\burn.log", the notifications in the calling thread's queue.
//
// The drive letter for the image comes from KVX_TEST_DRIVE (the Wine run maps one in its
// prefix); without it these tests write below the temporary folder's drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

using Scratch = testsupport::TempDir;

namespace {

constexpr u8 kHostAdapter = 1;
constexpr u8 kTarget = 0;
constexpr u32 kSectors = 300;
constexpr u32 kSeed = 11;

std::string TestRoot() {
  const char* letter = std::getenv("KVX_TEST_DRIVE");
  if (letter == nullptr || *letter == 0) return {};
  return std::string(1, letter[0]) + ":\\";
}

std::vector<std::pair<u32, u32>> TakeNotifications() {
  std::vector<std::pair<u32, u32>> seen;
  platform::Message m;
  while (platform::PeekWindowMessage(&m, true)) {
    if (m.message == WM_DISC_NOTIFY) {
      seen.emplace_back(static_cast<u32>(m.wParam), static_cast<u32>(m.lParam));
    }
  }
  return seen;
}

char UnusedLetter() {
  for (char letter = 'Y'; letter > 'D'; --letter) {
    if (platform::DriveFolder(letter).empty()) return letter;
  }
  return 0;
}

using ReadCDImageFn = decltype(&ReadCDImage);

class Win32ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeNotifications();
    library_ = platform::LoadModule("kvxdisc.dll");
    ASSERT_NE(library_, nullptr);
    readCDImage_ = reinterpret_cast<ReadCDImageFn>(platform::FindSymbol(library_, "ReadCDImage"));
    ASSERT_NE(readCDImage_, nullptr);
  }
  void TearDown() override {
    Unload();
    kvxsim::DetachAll();
  }
  void Unload() {
    if (library_ != nullptr) platform::FreeModule(library_);
    library_ = nullptr;
  }
  // The library keeps its log open, unshared, until its next call or until it is unloaded.
  std::string Log() {
    Unload();
    return testsupport::ReadAll("C:\\burn.log");
  }

  platform::ModuleHandle library_ = nullptr;
  ReadCDImageFn readCDImage_ = nullptr;
};

}  // namespace

TEST_F(Win32ReadTest, LibraryExportsItsThreeEntryPointsByName) {
  for (const char* name : {"ReadCDImage", "DebugBurnImage", "CopyDvdFiles"}) {
    EXPECT_NE(platform::FindSymbol(library_, name), nullptr) << name;
  }
  // By their plain names only: in the C calling convention, not __stdcall, whose x86 exports
  // carry the argument bytes (13, 1 and 15 arguments of 4 bytes).
  for (const char* name : {"ReadCDImage@52", "_ReadCDImage@52", "DebugBurnImage@4",
                           "_DebugBurnImage@4", "CopyDvdFiles@60", "_CopyDvdFiles@60"}) {
    EXPECT_EQ(platform::FindSymbol(library_, name), nullptr) << name;
  }
  // Nothing of the core beyond them.
  for (const char* name : {"ExecScsiCmd", "GetCDInfo", "InitASPI32Library", "_Z9GetCDInfoP8DiscInfo"}) {
    EXPECT_EQ(platform::FindSymbol(library_, name), nullptr) << name;
  }
}

TEST_F(Win32ReadTest, IsoThroughTheAspiModuleOntoAMappedLetter) {
  const std::string root = TestRoot();
  if (!root.empty()) {
    ASSERT_FALSE(platform::DriveFolder(root[0]).empty()) << root << " is not mapped";
  }
  Scratch dir(root);
  const std::string image = dir / "Disc.iso";
  kvxsim::AttachAspi(kHostAdapter, kTarget,
                     std::make_shared<kvxsim::Drive>(
                         kvxsim::Personality::Burner(),
                         kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, kSectors,
                                                     kvxsim::Content::MakePattern(kSeed))));

  u32 total = 0, done = 0, abortFlag = 0;
  const u32 result = readCDImage_(kHostAdapter, kTarget, 0, 'S', image.c_str(), "wnaspi32.dll",
                                  KVX_FORMAT_ISO, 100, &total, &done, 0, &abortFlag, 0);
  ASSERT_EQ(result, 1u) << Log();
  EXPECT_EQ(total, kSectors);
  EXPECT_EQ(done, kSectors);

  const std::string data = testsupport::ReadAll(image);
  ASSERT_EQ(data.size(), size_t{kSectors} * 2048);
  std::vector<u8> expected(2048);
  for (u32 lba = 0; lba < kSectors; ++lba) {
    kvxsim::FillPattern(kSeed, lba, expected);
    ASSERT_EQ(data.compare(size_t{lba} * 2048, 2048,
                           std::string(expected.begin(), expected.end())),
              0)
        << "sector " << lba;
  }

  // Posted with no window: the calling thread's own queue, read back with PeekMessageA.
  const auto seen = TakeNotifications();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (std::pair<u32, u32>{NOTIFY_READ_TOTAL, kSectors}));
  EXPECT_EQ(seen.back(), (std::pair<u32, u32>{NOTIFY_READ_RESULT, 1}));
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::pair<u32, u32>{NOTIFY_READ_PROGRESS, kSectors}),
            seen.end());

  const std::string log = Log();
  EXPECT_NE(log.find("*******************entry GetCDInfo****************** \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GetCDimageISO: Read image successful \r\n"), std::string::npos) << log;
  // The drive's own answers, through the module and back.
  EXPECT_NE(log.find("Door Status: Closed - has medium\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Sectors: 300(0:6:0) \r\n"), std::string::npos) << log;
}

TEST_F(Win32ReadTest, PassThroughToALetterWithoutDeviceFailsCleanly) {
  const char letter = UnusedLetter();
  ASSERT_NE(letter, 0);
  Scratch dir(TestRoot());
  const std::string image = dir / "none.iso";
  u32 total = 77, done = 77, abortFlag = 0;
  // The ASPI module cannot be loaded, so every command goes to pass-through on the letter, and
  // fails there at once. The drive then looks empty: the read fails and makes no image.
  const u32 result = readCDImage_(kHostAdapter, kTarget, 0, letter, image.c_str(),
                                  "no-such-aspi-layer.dll", KVX_FORMAT_ISO, 100, &total, &done, 0,
                                  &abortFlag, 0);
  const std::string log = Log();
  EXPECT_EQ(result, 0u) << log;
  EXPECT_EQ(total, 77u);
  EXPECT_EQ(done, 77u);
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_EQ(log.rfind("InitASPI32Library fault...\r\n", 0), 0u) << log;
  EXPECT_NE(log.find("no medium in door.<return> \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GetCDimageISO: no meidum or door opened \r\n"), std::string::npos) << log;
  // Nothing reached a device, so no command failed with a sense key of its own.
  for (size_t at = log.find("(Sense key="); at != std::string::npos;
       at = log.find("(Sense key=", at + 1)) {
    EXPECT_EQ(log.compare(at, 13, "(Sense key=0,"), 0) << log.substr(at, 40);
  }
  const auto seen = TakeNotifications();
  EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{NOTIFY_READ_RESULT, 0}}));
}
