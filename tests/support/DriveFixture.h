// A simulated drive at ASPI host adapter 1, target 0, reached through the simulated ASPI module
// ("wnaspi32.dll" beside the test program), with "C:\burn.log" in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <kvxsim/Sim.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "scsi/Executor.h"
#include "support/TempDir.h"

class DriveFixture : public ::testing::Test {
 protected:
  static constexpr u8 kHostAdapter = 1;
  static constexpr u8 kTarget = 0;

  void Attach(kvxsim::Personality personality, kvxsim::Medium medium) {
    drive_ = std::make_shared<kvxsim::Drive>(std::move(personality), std::move(medium));
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive_);
  }

  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    Attach(kvxsim::Personality::Burner(),
           kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 20000,
                                       kvxsim::Content::MakePattern(7)));
    ASSERT_EQ(InitASPI32Library("wnaspi32.dll"), 1);
    theDeviceState.hostAdapter = kHostAdapter;
    theDeviceState.targetId = kTarget;
    theDeviceState.usePassThrough = 0;
    theDeviceState.skipSectors = 100;
    theErrorLog.Open(0, "");
  }

  void TearDown() override {
    theErrorLog.Open(1, "");
    ExitASPI32Library();
    theDeviceState.usePassThrough = 0;
    kvxsim::DetachAll();
  }

  // Closes the log and reads it back.
  std::string LogText() {
    theErrorLog.Open(1, "");
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }

  std::vector<kvxsim::LoggedCommand> Commands() const { return drive_->Log(); }

  testsupport::TempDir dir_;
  std::shared_ptr<kvxsim::Drive> drive_;
};
