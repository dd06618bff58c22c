/*
 * Checks the error log's exact output bytes and its behaviour when files cannot be opened or
 * written. Most tests map drive letter T to a temporary folder, log through a path on that letter,
 * and read the file back from the host folder. They use a CErrorLog of their own, except the one
 * for LogFormat, which writes to the global theErrorLog. Where message boxes matter, a BoxRecorder
 * collects their texts, so a silent failure can be told from a reported one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/ErrorLog.h"
#include "kvxdisc/kvxdisc.h"
#include "support/TempDir.h"

using testsupport::MapDrive;
using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

// Registers itself as the user pointer of the process-wide message box handler, so it must stay at
// one address while alive; the destructor clears the handler before texts goes away.
struct BoxRecorder {
  std::vector<std::string> texts;
  BoxRecorder() {
    KvxSetMessageBoxHandler([](const char* t, void* u) { static_cast<BoxRecorder*>(u)->texts.push_back(t); },
                            this);
  }
  ~BoxRecorder() { KvxSetMessageBoxHandler(nullptr, nullptr); }
};

}  // namespace

TEST(ErrorLog, EachOpenStartsTheFileAfresh) {
  TempDir dir;
  MapDrive('T', dir.str());
  CErrorLog log;
  log.Open(0, "T:\\burn.log");
  log.Append("first call\r\n");
  log.Open(0, "");  // an empty path keeps the current one
  log.Printf("second %s %d\r\n", "call", 2);
  // The log is still open here, so the appended text must reach the file without waiting for a
  // close.
  EXPECT_EQ(ReadAll(dir.path() / "burn.log"), "second call 2\r\n");
}

TEST(ErrorLog, SwitchedOffLogTouchesNothing) {
  TempDir dir;
  MapDrive('T', dir.str());
  BoxRecorder boxes;
  CErrorLog log;
  log.Open(0, "T:\\burn.log");
  log.Append("kept");
  log.Open(1, "T:\\other.log");
  log.Append("dropped");
  log.HexDump(reinterpret_cast<const u8*>("ab"), 2);
  log.LogErrorCode(3);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));
  EXPECT_EQ(ReadAll(dir.path() / "burn.log"), "kept");
  EXPECT_TRUE(boxes.texts.empty());
  // The earlier file was closed: another exclusive open now succeeds.
  platform::File f;
  EXPECT_TRUE(f.Open("T:\\burn.log", platform::Access::Write, platform::Share::None,
                     platform::Disposition::OpenExisting));
}

TEST(ErrorLog, PiecesAreWrittenExactly) {
  TempDir dir;
  MapDrive('T', dir.str());
  CErrorLog log;
  log.Open(0, "T:\\burn.log");
  const u8 twelve[12] = {0x5A, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0xFF, 0x0F};
  log.HexDump(twelve, 12);
  std::string dump = ReadAll(dir.path() / "burn.log");
  // Each byte takes five characters, as in "0x5A,", trailing comma included: 12 * 5 = 60.
  EXPECT_EQ(dump.size(), 60u);
  EXPECT_EQ(dump, "0x5A,0x00,0x2A,0x00,0x00,0x00,0x00,0x04,0x00,0x00,0xFF,0x0F,");
  log.HexDump(twelve, 0);
  log.LogErrorCode(27);
  log.LogErrorCode(1000);
  EXPECT_EQ(ReadAll(dir.path() / "burn.log").size(), 60u) << "nothing for count 0 or codes of 27 and above";
  log.LogErrorCode(5);
  log.LogErrorCode(26);
  EXPECT_EQ(ReadAll(dir.path() / "burn.log").substr(60), "(ErrorCode=5)ILLEGAL REQUEST(ErrorCode=26)Can't read  file!");
}

TEST(ErrorLog, LogFormatContinuesTheLine) {
  TempDir dir;
  MapDrive('T', dir.str());
  theErrorLog.Open(0, "T:\\burn.log");
  LogFormat("UnKnown exception in LockCD");
  theErrorLog.Append("abc\r\n");
  // 9000000000 does not fit in 32 bits, so a narrowed argument would show.
  LogFormat("%lld sectors\r\n", static_cast<long long>(9000000000LL));
  EXPECT_EQ(ReadAll(dir.path() / "burn.log"), "UnKnown exception in LockCDabc\r\n9000000000 sectors\r\n");
  // The global log outlives this test; switching it off closes the file in the temporary folder.
  theErrorLog.Open(1, "");
}

TEST(ErrorLog, FailuresAreDiagnosticOnly) {
  BoxRecorder boxes;
  CErrorLog log;
  // Cannot be created: one message box, and the call goes on without a log.
  ::unsetenv("KVXDISC_DRIVE_Q");
  log.Open(0, "Q:\\burn.log");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Open error log engine fault"}));
  log.Append("goes nowhere\r\n");

  // A full disk: the write fails quietly and the rest of the call writes no more lines.
  if (std::filesystem::exists("/dev/full")) {
    log.Open(0, "Z:\\dev\\full");
    ASSERT_TRUE(log.IsOpen());
    log.Append("first\r\n");
    EXPECT_FALSE(log.IsOpen());
    log.Printf("%s", "second");
  }
  // Still the one box from the failed open: the failed write added none.
  EXPECT_EQ(boxes.texts.size(), 1u);
}
