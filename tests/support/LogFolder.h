// A test whose files and "C:\burn.log" live in one scratch folder, reached as T: and C:, with
// the log open for the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/ErrorLog.h"
#include "support/TempDir.h"

namespace testsupport {

class LogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MapDrive('T', dir_.str());
    MapDrive('C', dir_.str());
    theErrorLog.Open(0, "");
  }
  void TearDown() override { theErrorLog.Open(1, ""); }

  // Closes the log and reads it back; nothing later is logged.
  std::string LogText() {
    theErrorLog.Open(1, "");
    return ReadAll(dir_.path() / "burn.log");
  }
  // The same, then a fresh log for what follows.
  std::string LogTextAndReopen() {
    std::string text = LogText();
    theErrorLog.Open(0, "");
    return text;
  }

  TempDir dir_;
};

}  // namespace testsupport
