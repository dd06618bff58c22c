// The exported entry points' own steps: the device layer set-up, the reader result mapping, the
// image-file dispatch and the burn wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "interface/DeviceState.h"
#include "interface/Entry.h"
#include "interface/ErrorLog.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Sync.h"
#include "scsi/Executor.h"
#include "support/TempDir.h"

namespace {

// Points "C:\burn.log" into a scratch folder; Text() closes the log and reads it back.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }
  void TearDown() override {
    theErrorLog.Open(1, "");
    ExitASPI32Library();
    theDeviceState.usePassThrough = 0;
  }
  std::string LogText() {
    theErrorLog.Open(1, "");
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }
  testsupport::TempDir dir_;
};

}  // namespace

TEST(MapReaderResult, HostAbortAndFailures) {
  struct Case {
    i32 reader;
    u32 mapped;
  } cases[] = {{1, 1}, {2, 0xFFFFFFFFu}, {0, 0}, {-1, 0}, {-3, 0}, {-4, 0}};
  for (const Case& c : cases) EXPECT_EQ(MapReaderResult(c.reader), c.mapped) << c.reader;
}

TEST_F(EntryTest, AspiModuleThatCannotBeLoadedFallsBackToPassThrough) {
  EXPECT_EQ(InitDeviceLayer("no-such-aspi-layer.dll", 0, 0), 1);
  EXPECT_EQ(theDeviceState.usePassThrough, 1u);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(LogText(), "InitASPI32Library fault...\r\n");
}

TEST_F(EntryTest, UnknownExtensionLeavesTheRecordAlone) {
  theErrorLog.Open(0, "");
  ImageInfo out{};
  out.sectorCount = 1234;
  EXPECT_EQ(GetImageInfo(&out, "T:\\rips\\game.bin", 0), 0);
  EXPECT_EQ(out.sectorCount, 1234u);
  // No line break: the next piece of the log continues this line.
  EXPECT_EQ(LogText(), "Unknown Image format");
}

TEST_F(EntryTest, UnknownKindStillDumpsAndCopiesTheEmptyRecord) {
  theErrorLog.Open(0, "");
  ImageInfo out{};
  out.sectorCount = 1234;
  out.doorStatus = DOOR_HAS_MEDIUM;
  EXPECT_EQ(GetImageInfo(&out, "T:\\rips\\game.iso", 7), 0);
  ImageInfo zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof(ImageInfo)), 0);
  EXPECT_EQ(LogText(),
            "Unknown Image file ext"
            "****************entry GetImageInfo*************\r\n"
            "File: T:\\rips\\game.iso information:\r\n"
            "Door Status: Open\r\n");
}

TEST(WaitForBurnThread, DispatchesTheCallersMessagesAndDropsQuit) {
  struct Seen {
    std::vector<u32> messages;
    platform::Event done;
  } seen;
  KvxWindow window = KvxCreateWindow(
      [](KvxWindow, uint32_t message, uintptr_t, intptr_t, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->messages.push_back(message);
        if (message == 0x8001) s->done.Set();
      },
      &seen);
  // A quit first: dispatched, it would reach the window; the wait must take it and drop it.
  ASSERT_TRUE(platform::PostWindowMessage(window, platform::kQuitMessage, 0, 0));
  ASSERT_TRUE(platform::PostWindowMessage(window, 0x8001, 0, 0));
  // The writer ends only once the second message has been dispatched, so the wait needs at least
  // two rounds and has to keep the queue moving to finish at all.
  platform::Thread writer([&] { seen.done.Wait(10000); });
  WaitForBurnThread(writer);
  EXPECT_EQ(seen.messages, std::vector<u32>{0x8001});
  platform::Message left;
  EXPECT_FALSE(platform::PeekWindowMessage(&left, false));
  KvxDestroyWindow(window);
}
