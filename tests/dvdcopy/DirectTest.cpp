// The copy's own command path against the simulated drive, through the ASPI module and through
// the pass-through route of a drive letter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CopyFixture.h"
#include "dvdcopy/Direct.h"

namespace copytest {
namespace {

// Replaces the base fixture's start with one that also inserts a disc of 3000 sectors. Sector n
// holds Pattern(n, 2048), so a test can tell from the data which sector was really read.
class DirectTest : public CopyFixture {
 protected:
  void SetUp() override {
    CopyFixture::SetUp();
    std::vector<uint8_t> image(3000 * 2048);
    for (size_t i = 0; i < image.size(); i += 2048) {
      const auto sector = Pattern(static_cast<uint32_t>(i / 2048), 2048);
      std::memcpy(&image[i], sector.data(), 2048);
    }
    InsertImage(SaveImage(image));
  }
};

TEST_F(DirectTest, Read10AsksForCountSectorsAndGivesTheDataLengthAsked) {
  ASSERT_EQ(DirectSelectPath(0), 1);
  struct Case {
    u16 count;
    u32 size;
    // Bytes the request must name as its data length. A size of 2048 is multiplied by the count (3
    // * 2048 = 6144), while 65536 goes out as it stands, although four sectors fill only 8192
    // bytes.
    u32 dataLength;
  } cases[] = {{4, 65536, 65536}, {3, 2048, 6144}, {1, 2048, 2048}};
  for (const Case& c : cases) {
    drive_->ClearLog();
    std::vector<uint8_t> buffer(65536, 0xEE);
    ASSERT_TRUE(DirectRead10(kAspiAddress, 100, c.count, c.size, buffer.data())) << c.count;
    const auto log = drive_->Log();
    ASSERT_EQ(log.size(), 1u);
    // Bytes 2 to 5 are the start sector and bytes 7 and 8 the count, both big-endian. The command
    // is expected with twelve bytes although READ(10) itself uses ten.
    const std::vector<uint8_t> expectedCdb = {0x28, 0, 0, 0, 0, 100, 0, 0, static_cast<uint8_t>(c.count), 0, 0, 0};
    EXPECT_EQ(log[0].cdb, expectedCdb);
    EXPECT_EQ(log[0].dataLength, c.dataLength);
    EXPECT_EQ(log[0].face, kvxsim::Face::Aspi);
    for (u32 s = 0; s < c.count; ++s) {
      EXPECT_EQ(0, std::memcmp(buffer.data() + s * 2048, Pattern(100 + s, 2048).data(), 2048)) << s;
    }
    EXPECT_EQ(DirectLastStatus(), 1u);
  }
}

TEST_F(DirectTest, CapacityAndUnitReadyOnBothRoutes) {
  struct Route {
    u32 spti;
    DirectAddress address;
    kvxsim::Face face;
  } routes[] = {{0, kAspiAddress, kvxsim::Face::Aspi},
                {1, static_cast<DirectAddress>(kLetter), kvxsim::Face::PassThrough}};
  // Both routes must send the same three commands in this order, because the log is checked by
  // position: capacity first, then unit ready, then the read.
  for (const Route& r : routes) {
    drive_->ClearLog();
    ASSERT_EQ(DirectSelectPath(r.spti), 1);
    u32 blockLength = 0;
    u32 lastLba = 0;
    ASSERT_TRUE(DirectReadCapacity(r.address, &blockLength, &lastLba)) << r.spti;
    EXPECT_EQ(blockLength, 2048u);
    // The capacity reply names the last sector, not the number of sectors: 3000 - 1 = 2999.
    EXPECT_EQ(lastLba, 2999u);
    EXPECT_TRUE(DirectTestUnitReady(r.address));
    std::vector<uint8_t> sector(2048);
    ASSERT_TRUE(DirectRead10(r.address, 2999, 1, 2048, sector.data()));
    EXPECT_EQ(sector, Pattern(2999, 2048));
    const auto log = drive_->Log();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& c : log) EXPECT_EQ(c.face, r.face);
    EXPECT_EQ(log[0].cdb.size(), 10u);
    EXPECT_EQ(log[0].dataLength, 800u);
    // TEST UNIT READY has operation code 0, so the command is all zeros, here sent with ten bytes.
    EXPECT_EQ(log[1].cdb, std::vector<uint8_t>(10, 0));
  }
}

TEST_F(DirectTest, FailedRequestsKeepTheirStatus) {
  // A letter with no device behind it: status 4, as for any failed pass-through request.
  ::unsetenv("KVXDISC_DEVICE_W");
  ASSERT_EQ(DirectSelectPath(1), 1);
  u32 blockLength = 0;
  u32 lastLba = 0;
  EXPECT_FALSE(DirectReadCapacity('W', &blockLength, &lastLba));
  EXPECT_EQ(DirectLastStatus(), 4u);

  // An unreadable sector through ASPI: the module's error status.
  drive_->AddFault(kvxsim::Fault::Unreadable(10, 10));
  ASSERT_EQ(DirectSelectPath(0), 1);
  std::vector<uint8_t> buffer(65536);
  // Sectors 8 to 11 include the unreadable sector 10, so the whole request fails. The next one
  // covers 11 to 14 and succeeds, which also shows that a good request replaces the earlier error
  // status.
  EXPECT_FALSE(DirectRead10(kAspiAddress, 8, 4, 65536, buffer.data()));
  EXPECT_EQ(DirectLastStatus(), 4u);
  EXPECT_TRUE(DirectRead10(kAspiAddress, 11, 4, 65536, buffer.data()));
  EXPECT_EQ(DirectLastStatus(), 1u);

  drive_->InsertMedium(kvxsim::Medium::NoMedium());
  EXPECT_FALSE(DirectTestUnitReady(kAspiAddress));
}

TEST_F(DirectTest, RequestsCompletedLaterAreAwaited) {
  // With this setting a request may still be running when the send call returns. The data and
  // status checked below are right only if DirectRead10 waits for completion.
  kvxsim::Personality async = kvxsim::Personality::DvdReader();
  async.aspiAsync = true;
  std::vector<uint8_t> image(300 * 2048);
  // The byte value wraps at sector 256. The test reads sectors 200 to 203, where it still equals
  // the sector number.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i / 2048);
  InsertImage(SaveImage(image, "small.iso"), async);
  ASSERT_EQ(DirectSelectPath(0), 1);
  std::vector<uint8_t> buffer(4 * 2048);
  ASSERT_TRUE(DirectRead10(kAspiAddress, 200, 4, 2048, buffer.data()));
  for (size_t s = 0; s < 4; ++s) EXPECT_EQ(buffer[s * 2048 + 7], 200 + s);
  EXPECT_EQ(DirectLastStatus(), 1u);
}

TEST_F(DirectTest, TimeOutsGoToTheModuleOrToLaterPassThroughRequests) {
  ASSERT_EQ(DirectSelectPath(0), 1);
  EXPECT_TRUE(DirectSetTimeout(kAspiAddress, 240));
  EXPECT_EQ(kvxsim::AspiTimeout(kHostAdapter, kTarget), 240u);

  // The pass-through route keeps its time-out in DirectState for later requests. The value differs
  // from the 240 above, so storing it in the wrong place would show.
  ASSERT_EQ(DirectSelectPath(1), 1);
  EXPECT_TRUE(DirectSetTimeout(kLetter, 90));
  EXPECT_EQ(DirectState.sptiTimeout, 90u);
  // The ASPI module's value stays what it was.
  EXPECT_EQ(kvxsim::AspiTimeout(kHostAdapter, kTarget), 240u);
}

TEST_F(DirectTest, SelectingAspiTwiceLoadsTheModuleOnce) {
  ASSERT_EQ(DirectSelectPath(0), 1);
  const platform::ModuleHandle first = DirectState.aspiModule;
  ASSERT_NE(first, nullptr);
  EXPECT_NE(DirectAspiSupported(), 0u);
  ASSERT_EQ(DirectSelectPath(0), 1);
  // The same handle shows that the second selection reused the loaded module.
  EXPECT_EQ(DirectState.aspiModule, first);

  DirectUnload();
  EXPECT_EQ(DirectState.aspiModule, nullptr);
  EXPECT_EQ(DirectState.sendASPI32Command, nullptr);
  // Nothing to send through any more: the request fails at once instead of waiting.
  std::vector<uint8_t> buffer(2048);
  EXPECT_FALSE(DirectRead10(kAspiAddress, 0, 1, 2048, buffer.data()));
  // The failure came before the drive was reached: no READ(10) was logged.
  EXPECT_EQ(drive_->CountOf(0x28), 0u);
}

// A drive that spins up or was reset answers a read once it has settled; one that keeps saying
// so, or fails for another reason, is not asked forever.
TEST_F(DirectTest, ReadsMeetingASettlingDriveAreSentAgainWithinBounds) {
  struct Case {
    const char* name;
    kvxsim::Fault fault;
    bool read;
    // The first attempt counts too. Two scripted refusals followed by success make three, and a
    // drive that stays unsettled gets kDirectSettleRetries more after the first.
    size_t reads;  // READ(10) commands sent
    u8 senseKey;   // of the read, after it
  };
  // The script must hold more answers than kDirectSettleRetries + 1. If it ran out earlier, a
  // retry would succeed and the case would no longer test the bound.
  const std::vector<kvxsim::Sense> settling(20, kvxsim::Sense{2, 4, 1});
  const Case cases[] = {
      {"a reset, then becoming ready", kvxsim::Fault::Script(0x28, {{6, 0x29, 0}, {2, 4, 1}}), true, 3, 0},
      {"becoming ready for good", kvxsim::Fault::Script(0x28, settling), false, kDirectSettleRetries + 1, 2},
      {"no medium", kvxsim::Fault::Script(0x28, {{2, 0x3A, 0}}), false, 1, 2},
      {"an unreadable sector", kvxsim::Fault::Unreadable(100, 100), false, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The disc is inserted anew for each case, since the command count below is meant to hold this
    // case's reads alone.
    InsertImage(SaveImage(std::vector<uint8_t>(300 * 2048)));
    drive_->AddFault(c.fault);
    ASSERT_EQ(DirectSelectPath(0), 1);
    std::vector<uint8_t> buffer(2048);
    EXPECT_EQ(DirectRead10(kAspiAddress, 100, 1, 2048, buffer.data()), c.read);
    EXPECT_EQ(drive_->CountOf(0x28), c.reads);
    EXPECT_EQ(DirectLastStatus(), c.read ? 1u : 4u);
    // A success after retries must leave 0 here, not the 6 or 2 of the refused attempts.
    EXPECT_EQ(DirectState.lastSenseKey, c.senseKey);
  }
}

TEST_F(DirectTest, WaitForTheDriveEndsWhenReadyOrStopped) {
  struct Case {
    const char* name;
    size_t becomingReady;  // TEST UNIT READY answers "becoming ready" this often
    u32 limitMs;
    u32 abortFlag;
    bool ready;
    // Three refusals and one success make four. A limit of 0 or a raised abort flag still allows
    // one command, so both are acted on only after the first answer.
    size_t asked;  // TEST UNIT READY commands sent
  };
  const Case cases[] = {
      {"ready at once", 0, 1000, 0, true, 1},
      {"ready after a while", 3, 1000, 0, true, 4},
      {"not within the limit", 50, 0, 0, false, 1},
      {"the host's abort", 50, 1000, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InsertImage(SaveImage(std::vector<uint8_t>(300 * 2048)));
    // With no refusals wanted, no fault is added and the drive answers ready at once.
    if (c.becomingReady != 0) {
      drive_->AddFault(kvxsim::Fault::Script(0x00, std::vector<kvxsim::Sense>(c.becomingReady, {2, 4, 1})));
    }
    ASSERT_EQ(DirectSelectPath(0), 1);
    DirectState.abortFlag = &c.abortFlag;
    EXPECT_EQ(DirectWaitForUnitReady(kAspiAddress, c.limitMs, 1), c.ready);
    // DirectState outlives the local cases, so the pointer into them is taken back before they go
    // out of scope.
    DirectState.abortFlag = nullptr;
    EXPECT_EQ(drive_->CountOf(0x00), c.asked);
  }
}

}  // namespace
}  // namespace copytest
