// The exported entry points' own steps: the device layer set-up, the reader result mapping and
// the burn wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <kvxsim/Sim.h>

#include "disc/DiscInfo.h"
#include "runtime/DeviceState.h"
#include "interface/Entry.h"
#include "runtime/ErrorLog.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Sync.h"
#include "scsi/Executor.h"
#include "support/TempDir.h"

namespace {

// Points "C:\burn.log" into a scratch folder; Text() closes the log and reads it back.
class EntryTest : public ::testing::Test {
 protected:
  // The C: mapping has to be in place before a test's first log line, because the log path is
  // resolved through it.
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }
  // The log, the ASPI library and the device state belong to the process, not to the fixture. They
  // are put back after each test, or the pass-through flag left by a fallback test would still be
  // set in the next one.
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

// A reader's 1 passes through, its 2 becomes 0xFFFFFFFF (which is -1 seen as unsigned), and zero
// or a negative code becomes 0. A caller can therefore tell a read that ended with 2 from one that
// failed, but not one failure from another.
TEST(MapReaderResult, HostAbortAndFailures) {
  struct Case {
    i32 reader;
    u32 mapped;
  } cases[] = {{1, 1}, {2, 0xFFFFFFFFu}, {0, 0}, {-1, 0}, {-3, 0}, {-4, 0}};
  for (const Case& c : cases) EXPECT_EQ(MapReaderResult(c.reader), c.mapped) << c.reader;
}

// A missing ASPI module is no failure of the set-up: the call still returns 1, switches the
// pass-through flag on, keeps no module handle and leaves one line in the log.
TEST_F(EntryTest, AspiModuleThatCannotBeLoadedFallsBackToPassThrough) {
  EXPECT_EQ(InitDeviceLayer("no-such-aspi-layer.dll", 0, 0), 1);
  EXPECT_EQ(theDeviceState.usePassThrough, 1u);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(LogText(), "InitASPI32Library fault...\r\n");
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
        // The event is set only from inside the dispatched callback, so the writer thread's
        // progress depends on WaitForBurnThread pumping this queue.
        if (message == 0x8001) s->done.Set();
      },
      &seen);
  // A quit first: dispatched, it would reach the window; the wait must take it and drop it.
  ASSERT_TRUE(platform::PostWindowMessage(window, platform::kQuitMessage, 0, 0));
  ASSERT_TRUE(platform::PostWindowMessage(window, 0x8001, 0, 0));
  // The writer ends only once the second message has been dispatched, so the wait needs at least
  // two rounds and has to keep the queue moving to finish at all.
  platform::Thread writer([&] { seen.done.Wait(10000); });
  // If the wait did not dispatch, the writer would still end after its own 10 second limit. The
  // test would then fail on the message list below instead of hanging.
  WaitForBurnThread(writer);
  // One entry proves two things: the quit never reached the window, and 0x8001 was dispatched
  // exactly once.
  EXPECT_EQ(seen.messages, std::vector<u32>{0x8001});
  platform::Message left;
  // Peeking without removing shows that the quit was really taken off the queue, not just skipped.
  EXPECT_FALSE(platform::PeekWindowMessage(&left, false));
  KvxDestroyWindow(window);
}

namespace {

// A simulated drive at ASPI 1:0 behind the simulated "wnaspi32.dll".
class ExportTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    drive_ = kvxsim::AttachAspi(
        1, 0,
        std::make_shared<kvxsim::Drive>(
            kvxsim::Personality::Burner(),
            kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 3000,
                                        kvxsim::Content::MakePattern(5))));
  }
  // The device variable is cleared for every test, including those that never set it, because an
  // environment setting would outlive the test that made it.
  void TearDown() override {
    ::unsetenv("KVXDISC_DEVICE_S");
    kvxsim::DetachAll();
    EntryTest::TearDown();
  }
  // The PREVENT ALLOW MEDIUM REMOVAL values the drive saw, in order.
  std::vector<int> LockSequence() const {
    std::vector<int> seen;
    for (const auto& c : drive_->Log()) {
      // Byte 4 of this command carries the prevent flag: 1 locks the door, 0 releases it. A read
      // that cleans up after itself gives {1, 0}.
      if (c.opcode() == 0x1E) seen.push_back(c.cdb[4]);
    }
    return seen;
  }
  // As ReadCDImage(1, 0, 0, 'S', "T:\out\disc.iso", aspi, format, 64, ...) with the reader given.
  u32 Read(DiscReaderFn reader, const char* aspi = "wnaspi32.dll", u32 usePassThrough = 0) {
    DriveRequest drive;
    drive.hostAdapter = 1;
    drive.driveLetter = 'S';
    drive.aspiLibrary = aspi;
    // This value goes in through the request and is looked for in theDeviceState while the reader
    // runs.
    drive.skipSectors = 64;
    drive.usePassThrough = usePassThrough;
    return ReadCDImageWith(reader, drive, ReadCDImageRequest("T:\\out\\disc.iso", &abort_, &total_, &done_));
  }

  std::shared_ptr<kvxsim::Drive> drive_;
  // The export gets the addresses of these members, so a test can check that the reader received
  // the caller's own variables and not copies.
  u32 total_ = 0, done_ = 0, abort_ = 0;
};

// What the fake readers were called with.
struct ReaderCall {
  // The starting values differ from what a correct call passes, so a field that is not handed over
  // shows up: the mode and the continue setting start at -1, and the window starts as a non-null
  // pointer because null is expected. That pointer is only compared, never followed.
  int calls = 0;
  i32 readMode = -1;
  std::string path;
  platform::WindowHandle window = &calls;
  u32* abortFlag = nullptr;
  i32 continueOnError = -1;
  u32* totalSectors = nullptr;
  u32* doneSectors = nullptr;
  u32 skipSectorsSeen = 0;
  std::vector<int> locksBefore;
} lastCall;

// Set by a test before the call, and returned unchanged by FakeReader.
i32 readerResult = 0;

i32 FakeReader(const ReadRequest& request) {
  lastCall.calls++;
  lastCall.readMode = request.readMode;
  lastCall.path = request.imagePath;
  lastCall.window = request.window;
  lastCall.abortFlag = request.abortFlag;
  lastCall.continueOnError = request.continueOnError;
  lastCall.totalSectors = request.totalSectors;
  lastCall.doneSectors = request.doneSectors;
  // Read from the global state at the moment of the call, which proves that the state was filled
  // in before the reader started.
  lastCall.skipSectorsSeen = theDeviceState.skipSectors;
  return readerResult;
}

i32 ThrowingReader(const ReadRequest&) {
  throw std::runtime_error("reader failed");
}

}  // namespace

// Format 5 selects no reader, so the export returns 0, yet the door is still locked and released
// around the empty step.
TEST_F(ExportTest, FormatWithoutReaderLocksAndUnlocks) {
  u32 total = 0, done = 0, abort = 0;
  EXPECT_EQ(ReadCDImage(1, 0, 0, 'S', "T:\\out\\disc.img", "wnaspi32.dll", 5, 100, &total, &done,
                        0, &abort, 0),
            0u);
  EXPECT_EQ(LockSequence(), (std::vector<int>{1, 0}));
  // Two commands in all means that the lock and the unlock were the only things sent to the drive.
  EXPECT_EQ(drive_->Log().size(), 2u);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(LogText(), "");
}

TEST_F(ExportTest, ReaderGetsTheCallersArgumentsAndItsResultIsMapped) {
  struct Case {
    i32 reader;
    u32 exported;
  } cases[] = {{1, 1}, {2, 0xFFFFFFFFu}, {0, 0}, {-1, 0}, {-3, 0}, {-4, 0}};
  for (const Case& c : cases) {
    // The drive's log and the recorded call are cleared in each round, so the checks see this
    // round alone.
    drive_->ClearLog();
    lastCall = ReaderCall{};
    readerResult = c.reader;
    EXPECT_EQ(Read(&FakeReader), c.exported) << c.reader;
    EXPECT_EQ(lastCall.calls, 1);
    EXPECT_EQ(LockSequence(), (std::vector<int>{1, 0})) << c.reader;
    EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  }
  // These checks look at the call of the last round. The arguments do not depend on the result the
  // fake returns, so one round is enough.
  EXPECT_EQ(lastCall.readMode, READ_MODE_BY_DISC);  // the disc chooses: raw when it has audio or mode 2
  EXPECT_EQ(lastCall.path, "T:\\out\\disc.iso");
  EXPECT_EQ(lastCall.window, nullptr);
  EXPECT_EQ(lastCall.abortFlag, &abort_);
  // The Read helper passes neither a window nor a continue setting, so both values come from how
  // the request is built.
  EXPECT_EQ(lastCall.continueOnError, 1);
  EXPECT_EQ(lastCall.totalSectors, &total_);
  EXPECT_EQ(lastCall.doneSectors, &done_);
  EXPECT_EQ(lastCall.skipSectorsSeen, 64u);
  EXPECT_EQ(theDeviceState.driveLetter, 'S');
}

// A throwing reader must not skip the clean-up: the unlock is still sent, the module is released
// and the caller gets 0, not an exception.
TEST_F(ExportTest, ReaderExceptionIsCaughtAtTheExport) {
  EXPECT_EQ(Read(&ThrowingReader), 0u);
  EXPECT_EQ(LockSequence(), (std::vector<int>{1, 0}));
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(LogText(), "UnKnown exception in ReadCDImage");
}

// The same drive object is attached twice, at ASPI 1:0 and as device "cd0", which the environment
// variable assigns to letter S. The caller asks for ASPI (the last argument is 0), and the failed
// module load alone causes the switch.
TEST_F(ExportTest, WithoutAspiEveryCommandGoesThroughPassThrough) {
  kvxsim::AttachDevice("cd0", drive_);
  ::setenv("KVXDISC_DEVICE_S", "sim:cd0", 1);
  lastCall = ReaderCall{};
  readerResult = 1;
  EXPECT_EQ(Read(&FakeReader, "no-such-aspi-layer.dll", 0), 1u);
  EXPECT_EQ(LockSequence(), (std::vector<int>{1, 0}));
  // Both routes end in one drive and one log, so only the recorded face tells which way a command
  // came.
  for (const auto& c : drive_->Log()) EXPECT_EQ(c.face, kvxsim::Face::PassThrough);
  EXPECT_EQ(LogText(), "InitASPI32Library fault...\r\n");
}

// DebugBurnImage takes no drive argument and works on 3:0, so the burner is attached there. With
// the door open it returns 0 before any data is written.
TEST_F(ExportTest, BurnNotStartedWithTheDoorOpen) {
  auto burner = kvxsim::AttachAspi(
      3, 0, std::make_shared<kvxsim::Drive>(kvxsim::Personality::Burner(),
                                            kvxsim::Medium::DoorOpen()));
  EXPECT_EQ(DebugBurnImage("T:\\images\\disc.iso"), 0);
  EXPECT_EQ(theDeviceState.hostAdapter, 3);
  EXPECT_EQ(theDeviceState.targetId, 0);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  // 0x2A is WRITE (10), the command that would carry image data to the disc.
  EXPECT_EQ(burner->CountOf(0x2A), 0u);
  const std::string log = LogText();
  const std::string tail = "Door Status: Open\r\n";
  // Without this guard, a log shorter than the tail would make the subtraction below wrap, and
  // substr would throw.
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}
