// One exported call at a time: a call made while another runs in the process (a read, a burn and
// its threads) returns its failure at once and leaves the running call's log, device state, drive
// and image as they would have been without it. Two threads, real exports, simulated drives.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvxdisc/kvxdisc.h"
#include "runtime/CallGate.h"
#include "runtime/DeviceState.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSectors = 200;
constexpr uint32_t kUntouched = 77;

class OneCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    testsupport::MapDrive('T', dir_.str());
  }
  void TearDown() override { kvxsim::DetachAll(); }

  // A reader at ASPI 1:0 whose every sector takes 3 ms more: the read lasts well over half a
  // second.
  std::shared_ptr<kvxsim::Drive> SlowDisc() {
    auto drive = std::make_shared<kvxsim::Drive>(
        kvxsim::Personality::Burner(),
        kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, kSectors, kvxsim::Content::MakePattern(4)));
    drive->AddFault(kvxsim::Fault::Slow(0, kSectors - 1, 3));
    kvxsim::AttachAspi(1, 0, drive);
    return drive;
  }

  uint32_t ReadFirst(const std::string& image) {
    uint32_t total = 0, done = 0, abortFlag = 0;
    return ReadCDImage(1, 0, 0, 0, image.c_str(), "wnaspi32.dll", KVX_FORMAT_ISO, 100, &total, &done, 0,
                       &abortFlag, 0);
  }

  std::string LogText() { return testsupport::ReadAll(dir_.path() / "burn.log"); }

  // Every export from this thread while `busy` says the other call runs; each must fail at once
  // and leave no trace. Returns false when the other call ended before the last of them, which
  // would make the check worthless.
  bool EveryExportIsRefused(const std::function<bool()>& busy) {
    auto other = std::make_shared<kvxsim::Drive>(
        kvxsim::Personality::Burner(),
        kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 600, kvxsim::Content::MakePattern(9)));
    kvxsim::AttachAspi(2, 0, other);
    // DebugBurnImage's drive, unless it is the one the running call burns on.
    if (kvxsim::FindAspi(3, 0) == nullptr) kvxsim::AttachAspi(3, 0, other);

    uint32_t total = kUntouched, done = kUntouched, abortFlag = 0, progress = kUntouched, errorSector = kUntouched;
    char currentPath[260] = "untouched";
    const std::string image = (dir_.path() / "second.iso").string();
    const std::string dest = (dir_.path() / "second-copy").string();
    const std::string burnImage = (dir_.path() / "first.iso").string();

    KvxMessage m;
    while (KvxPeekMessage(&m, 1)) {  // what this thread's own earlier calls posted
    }
    EXPECT_EQ(ReadCDImage(2, 0, 0, 0, image.c_str(), "wnaspi32.dll", KVX_FORMAT_ISO, 100, &total, &done, 0,
                          &abortFlag, 0),
              0u);
    EXPECT_EQ(CopyDvdFiles(2, 0, 0, 0, dest.c_str(), &progress, currentPath, &errorSector, 100, 10, &total,
                           &done, 0, &abortFlag, 0),
              0);
    EXPECT_EQ(DebugBurnImage(burnImage.c_str()), 0);
    const bool overlapped = busy();

    EXPECT_EQ(total, kUntouched);
    EXPECT_EQ(done, kUntouched);
    EXPECT_EQ(progress, kUntouched);
    EXPECT_EQ(errorSector, kUntouched);
    EXPECT_STREQ(currentPath, "untouched");
    EXPECT_TRUE(other->Log().empty()) << "a refused call reached a drive";
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(KvxPeekMessage(&m, 0), 0) << "a refused call posted a notification";
    return overlapped;
  }

  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(OneCallTest, CallsDuringAReadFailAtOnceAndTheReadIsUndisturbed) {
  auto drive = SlowDisc();
  const std::string first = (dir_.path() / "first.iso").string();
  // The same read alone, for its log and image.
  ASSERT_EQ(ReadFirst(first), 1u);
  const std::string soloLog = LogText();
  const std::string soloImage = testsupport::ReadAll(first);
  ASSERT_EQ(soloImage.size(), kSectors * 2048u);
  drive->ClearLog();
  fs::remove(first);

  std::atomic<bool> running{true};
  uint32_t result = 0;
  std::thread reader([&] {
    result = ReadFirst(first);
    running.store(false);
  });
  // Once the read is under way (the drive has been asked for data).
  while (drive->CountOf(0x28) == 0 && running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool overlapped = EveryExportIsRefused([&] { return running.load(); });
  reader.join();
  ASSERT_TRUE(overlapped) << "the read ended before the other calls were made";

  EXPECT_EQ(result, 1u);
  EXPECT_EQ(testsupport::ReadAll(first), soloImage);
  EXPECT_EQ(LogText(), soloLog);
  EXPECT_EQ(theDeviceState.hostAdapter, 1);
  // The gate opens again when the call is over.
  fs::remove(first);
  EXPECT_EQ(ReadFirst(first), 1u);
}

TEST_F(OneCallTest, CallsDuringABurnFailAtOnce) {
  // A burner at 3:0 writing at 100 sectors a second: a 200-sector image and its gap take about
  // three and a half seconds, room enough for the other calls on a loaded machine.
  kvxsim::Personality slow = kvxsim::Personality::Burner();
  slow.sectorsPerSecond = 100;
  auto burner = std::make_shared<kvxsim::Drive>(slow, kvxsim::Medium::Blank(kvxsim::MediumType::CdR));
  kvxsim::AttachAspi(3, 0, burner);
  const std::string image = (dir_.path() / "first.iso").string();
  {
    std::ofstream out(image, std::ios::binary);
    const std::string sector(2048, 'k');
    for (uint32_t i = 0; i < kSectors; ++i) out << sector;
  }

  std::atomic<bool> running{true};
  int32_t result = 0;
  std::thread burn([&] {
    result = DebugBurnImage(image.c_str());
    running.store(false);
  });
  while (burner->CountOf(0x2A) == 0 && running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool overlapped = EveryExportIsRefused([&] { return running.load(); });
  burn.join();
  ASSERT_TRUE(overlapped) << "the burn ended before the other calls were made";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(burner->UserData(kSectors - 1), std::vector<uint8_t>(2048, 'k'));
}

// The gate itself: a thread the running call started keeps it shut after the call has let go.
TEST(CallGate, ThreadsOfTheCallKeepItShut) {
  CCallTicket call = EnterExportedCall();
  ASSERT_TRUE(call);
  EXPECT_FALSE(EnterExportedCall());
  CCallTicket thread = ShareExportedCall();
  call.Release();
  EXPECT_FALSE(EnterExportedCall()) << "open while a thread of the call runs";
  thread.Release();
  thread.Release();  // a second release changes nothing
  CCallTicket next = EnterExportedCall();
  EXPECT_TRUE(next);
}
