// Device sessions: what a sense value means for its command (the status class), the error code
// that names a sense key, a session's own last sense, and the drive-kind rule every caller shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/DriveFixture.h"
#include "scsi/Commands.h"
#include "scsi/Device.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sense.h"

namespace {

TEST(SenseClass, EachSenseValueHasItsClass) {
  struct Case {
    u8 key, asc, ascq;
    StatusClass expected;
  } cases[] = {
      {0x06, 0x28, 0x00, StatusClass::Retry},  // medium may have changed
      {0x06, 0x29, 0x00, StatusClass::Retry},  // power on, reset
      {0x02, 0x04, 0x00, StatusClass::Wait},   // not ready, cause not reportable
      {0x02, 0x04, 0x01, StatusClass::Wait},   // becoming ready
      {0x02, 0x04, 0x07, StatusClass::Wait},   // operation in progress
      {0x02, 0x04, 0x08, StatusClass::Wait},   // long write in progress
      {0x02, 0x04, 0x02, StatusClass::Fail},   // an initializing command is required
      {0x02, 0x3A, 0x00, StatusClass::Fail},   // no medium
      {0x02, 0x3A, 0x02, StatusClass::Fail},   // no medium, tray open
      {0x03, 0x11, 0x00, StatusClass::Fail},   // unrecovered read error: the readers retry
      {0x05, 0x20, 0x00, StatusClass::Fail},  {0x05, 0x24, 0x00, StatusClass::Fail},
      {0x08, 0x00, 0x00, StatusClass::Fail},  // blank check
      {0x0B, 0x3E, 0x02, StatusClass::Fail},  // aborted after a time-out on the unit
      {0x00, 0x00, 0x00, StatusClass::Fail},  // failed without sense (no device)
  };
  for (const Case& c : cases) {
    u8 raw[sense::kFixedSize] = {};
    raw[sense::kKeyByte] = static_cast<u8>(0xF0 | c.key);  // the high bits are flags, not the key
    raw[sense::kAdditionalLengthByte] = 10;
    raw[sense::kAscByte] = c.asc;
    raw[sense::kAscqByte] = c.ascq;
    const SenseFields s = DecodeSense(raw);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(ClassOfSense(s), c.expected) << int{c.key} << "/" << int{c.asc} << "/" << int{c.ascq};
  }
}

TEST(SenseClass, ErrorCodesOfSenseKeys) {
  const int expected[16] = {0, 1, 2, 3, 4, 5, 6, -1, 7, 8, -1, 9, -1, 10, 11, -1};
  for (u8 key = 0; key < 16; ++key) EXPECT_EQ(ErrorCodeOfSenseKey(key), expected[key]) << int{key};
}

TEST(DriveKindRule, TwoWriterProfilesOfAFamilyMakeAWriter) {
  struct Case {
    std::vector<u16> profiles;
    bool cd, dvd;
    const char* name;
  } cases[] = {
      {{0x08}, false, false, "reader"},
      {{0x08, 0x09}, false, false, "reader"},  // one CD writer profile is not enough
      {{0x08, 0x09, 0x0A}, true, false, "burner"},
      {{0x10, 0x12, 0x1A},
       false,
       false,
       "reader"},  // DVD-RAM does not count as a DVD writer profile
      {{0x10, 0x1A, 0x1B}, false, true, "burner"},
      {{0x21, 0x22, 0x11, 0x2B}, true, true, "burner"},
  };
  for (const Case& c : cases) {
    // A GET CONFIGURATION answer: header, then feature 0 with one descriptor per profile.
    std::vector<u8> answer(12 + 4 * c.profiles.size(), 0);
    bytes::StoreBe16(&answer[6], c.profiles.back());
    answer[11] = static_cast<u8>(4 * c.profiles.size());
    for (size_t i = 0; i < c.profiles.size(); ++i)
      bytes::StoreBe16(&answer[12 + 4 * i], c.profiles[i]);
    const ProfileList list = DecodeProfileList(answer);
    EXPECT_EQ(list.profiles, c.profiles);
    EXPECT_EQ(list.currentProfile, c.profiles.back());
    const DriveKind kind = DriveKindOf(list);
    EXPECT_EQ(kind.cdWriter, c.cd) << c.profiles.size();
    EXPECT_EQ(kind.dvdWriter, c.dvd) << c.profiles.size();
    EXPECT_STREQ(DriveKindName(kind), c.name);
  }
  // A count past the answer reads only what is there.
  std::vector<u8> cut(14, 0);
  cut[11] = 200;
  EXPECT_TRUE(DecodeProfileList(cut).profiles.empty());
}

class DeviceSessionTest : public DriveFixture {
 protected:
  // A session of its own on the simulated ASPI module, at a target of adapter kHostAdapter.
  static void Aim(ScsiDevice& device, u8 target) {
    ScsiPath path;
    path.kind = ScsiPath::Kind::Aspi;
    path.sendAspi = theDeviceState.sendASPI32Command;
    path.hostAdapter = kHostAdapter;
    path.target = target;
    device.SetPath(path);
  }
};

TEST_F(DeviceSessionTest, StatusCarriesTheSenseAndItsClass) {
  drive_->AddFault(
      kvxsim::Fault::Script(0x00, {{0x06, 0x28, 0x00}, {0x02, 0x04, 0x01}, {0x02, 0x3A, 0x01}}));
  ScsiDevice device;
  Aim(device, kTarget);
  const StatusClass expected[] = {StatusClass::Retry, StatusClass::Wait, StatusClass::Fail,
                                  StatusClass::Good};
  for (StatusClass e : expected) {
    const ScsiStatus s = mmc::TestUnitReady(device);
    EXPECT_EQ(s.kind, e);
    EXPECT_TRUE(s.sent);
    EXPECT_EQ(s.Good(), s.requestStatus == SS_COMP);
  }
  // The wait polls through Retry and Wait and stops at Fail.
  drive_->AddFault(
      kvxsim::Fault::Script(0x00, {{0x06, 0x29, 0x00}, {0x02, 0x04, 0x01}, {0x02, 0x04, 0x01}}));
  EXPECT_TRUE(mmc::WaitForUnitReady(device, 5000, 1));
  drive_->AddFault(kvxsim::Fault::Script(0x00, {{0x02, 0x04, 0x01}, {0x05, 0x24, 0x00}}));
  EXPECT_FALSE(mmc::WaitForUnitReady(device, 5000, 1));
  EXPECT_EQ(device.LastStatus().sense.key, sense::kIllegalRequest);
}

TEST_F(DeviceSessionTest, EachSessionKeepsItsOwnSense) {
  auto other =
      std::make_shared<kvxsim::Drive>(kvxsim::Personality::DvdReader(),
                                      kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 5000,
                                                                  kvxsim::Content::MakePattern(2)));
  kvxsim::AttachAspi(kHostAdapter, 3, other);
  drive_->AddFault(kvxsim::Fault::Unreadable(700, 700));
  ScsiDevice first;
  ScsiDevice second;
  Aim(first, kTarget);
  Aim(second, 3);
  std::vector<u8> sector(kUserDataSize);
  const ScsiStatus failed = mmc::ReadSectors(first, 700, 1, sector, READ_MODE_USER_DATA);
  EXPECT_FALSE(failed.Good());
  EXPECT_EQ(failed.sense.key, sense::kMediumError);
  EXPECT_EQ(failed.sense.asc, sense::kAscUnrecoveredReadError);
  ASSERT_TRUE(mmc::ReadSectors(second, 700, 1, sector, READ_MODE_USER_DATA).Good());
  // The other session's good read leaves the first one's sense where it was, and the
  // process-wide session (DeviceState's) has its own too.
  EXPECT_EQ(first.LastSense()[sense::kKeyByte] & 0x0F, sense::kMediumError);
  EXPECT_EQ(first.LastSense()[sense::kAscByte], sense::kAscUnrecoveredReadError);
  EXPECT_EQ(second.LastSense(), (std::array<u8, sense::kFixedSize>{}));
  u64 total = 0;
  u32 last = 0, block = 0;
  ASSERT_EQ(ReadCapacity(&total, &last, &block), 1);
  EXPECT_EQ(first.LastSense()[sense::kKeyByte] & 0x0F, sense::kMediumError);
  EXPECT_EQ(ReadSectors(700, 1, sector.data(), kUserDataSize, READ_MODE_USER_DATA), 0);
  EXPECT_EQ(theDeviceState.lastSense[sense::kKeyByte] & 0x0F, sense::kMediumError);
  ASSERT_TRUE(mmc::ReadSectors(second, 10, 1, sector, READ_MODE_USER_DATA).Good());
  EXPECT_EQ(theDeviceState.lastSense[sense::kKeyByte] & 0x0F, sense::kMediumError);
  EXPECT_EQ(std::memcmp(theDeviceState.lastSense, TheDeviceSession().LastSense().data(),
                        sense::kFixedSize),
            0);
}

TEST_F(DeviceSessionTest, OnlyASessionThatLogsWritesTheLog) {
  drive_->AddFault(kvxsim::Fault::Refuse(0x5A, {5, 0x24, 0}));
  ScsiDevice quiet;
  Aim(quiet, kTarget);
  std::vector<u8> page(1024);
  EXPECT_EQ(mmc::ModeSense(quiet, page, 0x2A).kind, StatusClass::Fail);
  ScsiDevice logging(ScsiDevice::Options{.logFailures = true});
  Aim(logging, kTarget);
  EXPECT_FALSE(mmc::ModeSense(logging, page, 0x2A).Good());
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x5A,0x00,0x2A,0x00,0x00,0x00,0x00,0x04,0x00,0x00,"
            "(ErrorCode=5)ILLEGAL REQUEST(Sense key=5,ASC=36,ASCQ=0)\r\n");
}

TEST_F(DeviceSessionTest, HeaderFirstAnswersAreSizedToWhatTheDriveHas) {
  ScsiDevice device;
  Aim(device, kTarget);
  ScsiStatus status;
  const std::vector<u8> config = mmc::GetConfigurationAnswer(device, 0, &status);
  ASSERT_TRUE(status.Good());
  ASSERT_GE(config.size(), 12u);
  EXPECT_EQ(config.size(), bytes::LoadBe32(config.data()) + 4u);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(bytes::LoadBe16(&log[0].cdb[7]), 12u);  // the header first
  EXPECT_EQ(bytes::LoadBe16(&log[1].cdb[7]), config.size());
  mmc::DriveProfiles profiles;
  ASSERT_TRUE(mmc::ReadDriveProfiles(device, &profiles).Good());
  EXPECT_EQ(profiles.list.currentProfile, 0x08u);
  EXPECT_TRUE(profiles.kind.cdWriter);
  EXPECT_TRUE(profiles.kind.dvdWriter);
}

}  // namespace
