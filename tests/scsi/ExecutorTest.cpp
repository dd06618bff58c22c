// The command executor: ASPI and pass-through sends, sense keeping, the failure log line and
// the reset after a read the ASPI layer timed out on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/DriveFixture.h"
#include "platform/Devices.h"
#include "scsi/Mmc.h"
#include "scsi/ScsiRequest.h"

namespace {

// Runs commands against the fixture's simulated drive. They go out through ASPI unless a test
// calls UsePassThroughTo, which finds the device through the environment variable of its drive
// letter.
class ExecutorTest : public DriveFixture {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left set would redirect letter S
    // in later tests.
    for (const char* var : {"KVXDISC_DEVICE_S", "KVXDISC_SCSI_ADDRESS_S"}) ::unsetenv(var);
    DriveFixture::TearDown();
  }
  // Routes letter S to a simulated drive of that name, reached by pass-through.
  void UsePassThroughTo(const char* name) {
    ::setenv("KVXDISC_DEVICE_S", (std::string("sim:") + name).c_str(), 1);
    // Both fields are needed: the flag picks the route, the letter picks the variable that names
    // the device.
    theDeviceState.usePassThrough = 1;
    theDeviceState.driveLetter = 'S';
  }
};

}  // namespace

// Pins the whole line. The CDB is in hex and its buffer size of 1024 shows as 0x04,0x00; the sense
// values are decimal, so ASC 0x24 appears as 36.
TEST_F(ExecutorTest, FailedModeSenseLineByteForByte) {
  drive_->AddFault(kvxsim::Fault::Refuse(0x5A, {5, 0x24, 0}));
  u8 buffer[1024];
  EXPECT_EQ(ModeSense(buffer, sizeof(buffer), 0x2A), 0);
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x5A,0x00,0x2A,0x00,0x00,0x00,0x00,0x04,0x00,0x00,"
            "(ErrorCode=5)ILLEGAL REQUEST(Sense key=5,ASC=36,ASCQ=0)\r\n");
  // The sense stays for the caller.
  EXPECT_EQ(theDeviceState.lastSense[2] & 0x0F, 5);
  // In fixed-format sense data the key is the low half of byte 2 and the ASC is byte 12.
  EXPECT_EQ(theDeviceState.lastSense[12], 0x24);
}

// Error codes are not sense keys. They agree up to 6, but keys 7, 10 and 12 have no code, so later
// ones shift: key 8 gives code 7, key 11 gives 9 and key 13 gives 10. The line ends with the real
// key, so both numbers can be checked.
TEST_F(ExecutorTest, ErrorCodeNamesTheSenseKey) {
  struct Case {
    u8 key;
    const char* piece;  // what stands between the CDB and the sense values
  } cases[] = {
      {8, "(ErrorCode=7)BLANK CHECK"},      {9, "(ErrorCode=8)VENDOR SPECIFIC"},
      {11, "(ErrorCode=9)ABORTED COMMAND"}, {13, "(ErrorCode=10)VOLUME OVERFLOW"},
      {14, "(ErrorCode=11)MISCOMPARE"},     {6, "(ErrorCode=6)UNIT ATTENTION"},
      // Keys without an error code leave the piece out.
      {7, ""}, {10, ""}, {12, ""}, {15, ""},
  };
  for (const Case& c : cases) {
    // An empty path keeps the current file but starts it afresh, so each case compares only its
    // own line.
    theErrorLog.Open(0, "");
    drive_->ClearFaults();
    drive_->AddFault(kvxsim::Fault::Script(0x51, {{c.key, 0x64, 0x01}}));
    u8 info[34];
    EXPECT_EQ(ReadDiscInfo(info, sizeof(info)), 0);
    EXPECT_EQ(LogText(), fmt::sprintf("ExecScsiCmd error:0x51,0x00,0x00,0x00,0x00,0x00,0x00,"
                                      "0x00,0x22,0x00,%s(Sense key=%d,ASC=100,ASCQ=1)\r\n",
                                      c.piece, c.key))
        << int{c.key};
  }
}

TEST_F(ExecutorTest, TestUnitReadyFailuresAreNeverLogged) {
  Attach(kvxsim::Personality::Burner(), kvxsim::Medium::NoMedium());
  EXPECT_EQ(TestUnitReady(), 0);
  const u8 tur[10] = {};
  // The same opcode sent straight through ExecScsiCmd is silent too, so the exemption does not
  // depend on the TestUnitReady wrapper.
  EXPECT_EQ(ExecScsiCmd(tur, sizeof(tur), nullptr, 0, SRB_DIR_IN, 1), 0);
  EXPECT_EQ(theDeviceState.lastSense[2] & 0x0F, 2);  // NOT READY, kept all the same
  EXPECT_EQ(drive_->CountOf(0x00), 2u);
  EXPECT_EQ(LogText(), "");
}

// Host statuses 9 and 11 both count as a timeout, and the reset follows for the plain read (0x28)
// as well as the raw one (0xBE).
TEST_F(ExecutorTest, ReadTimedOutByAspiResetsTheDevice) {
  struct Case {
    int mode;
    u8 opcode;
    u8 hostStatus;
  } cases[] = {{0, 0x28, 9}, {0, 0x28, 11}, {1, 0xBE, 11}};
  std::vector<u8> buffer(2448);
  for (const Case& c : cases) {
    // Attaching anew gives each case an empty command log and a reset count of 0, which the exact
    // counts below rely on.
    Attach(kvxsim::Personality::Burner(),
           kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 2000,
                                       kvxsim::Content::MakePattern(1)));
    drive_->AddFault(kvxsim::Fault::Timeout(c.opcode, 500, 500, c.hostStatus, 1));
    theErrorLog.Open(0, "");
    // Reads are sent with the report off: only the reset shows in the log.
    EXPECT_EQ(ReadSectors(500, 1, buffer.data(), 2448, c.mode), 0);
    EXPECT_EQ(LogText(), "Reset device .....\r\n") << int{c.hostStatus};
    EXPECT_EQ(drive_->State().resets, 1u);
    const auto log = Commands();
    // Just the read and the reset: the read is not tried again, and its caller gets 0.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].opcode(), c.opcode);
    EXPECT_EQ(log[1].cdb, (std::vector<u8>{0x01, 0, 0, 0, 0, 0}));  // REZERO UNIT
  }
}

// Here the drive itself answered, with sense key 3 (medium error). That is no timeout, so there is
// no reset and no second attempt, and the sense is left for the caller to judge.
TEST_F(ExecutorTest, UnreadableSectorIsNeitherLoggedNorReset) {
  drive_->AddFault(kvxsim::Fault::Unreadable(700, 700));
  std::vector<u8> buffer(2048);
  EXPECT_EQ(ReadSectors(700, 1, buffer.data(), 2048, 0), 0);
  EXPECT_EQ(theDeviceState.lastSense[2] & 0x0F, 3);
  EXPECT_EQ(drive_->State().resets, 0u);
  EXPECT_EQ(drive_->Log().size(), 1u);
  EXPECT_EQ(LogText(), "");
}

// Two drives share the host adapter and differ only in target ID. Their sizes tell them apart:
// 20000 sectors give a last LBA of 19999, 5000 give 4999.
TEST_F(ExecutorTest, CommandsGoToTheAddressedDrive) {
  auto other = std::make_shared<kvxsim::Drive>(
      kvxsim::Personality::DvdReader(),
      kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 5000,
                                  kvxsim::Content::MakePattern(2)));
  kvxsim::AttachAspi(kHostAdapter, 3, other);
  u64 total = 0;
  u32 last = 0, block = 0;
  ASSERT_EQ(ReadCapacity(&total, &last, &block), 1);
  EXPECT_EQ(last, 19999u);
  // The target is taken from the shared device state at each send, so changing it redirects the
  // next command without reloading the layer.
  theDeviceState.targetId = 3;
  ASSERT_EQ(ReadCapacity(&total, &last, &block), 1);
  EXPECT_EQ(last, 4999u);
  EXPECT_EQ(drive_->CountOf(0x25), 1u);
  EXPECT_EQ(other->CountOf(0x25), 1u);
  EXPECT_EQ(other->Log()[0].face, kvxsim::Face::Aspi);
}

// With aspiAsync the send call can return before the command is done. The executor has to wait for
// completion before it looks at the status, the data or the sense.
TEST_F(ExecutorTest, WaitsForALayerThatCompletesLater) {
  kvxsim::Personality p = kvxsim::Personality::Burner();
  p.aspiAsync = true;
  Attach(p, kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 1234,
                                        kvxsim::Content::MakePattern(3)));
  std::vector<u8> data(2048 * 4);
  ASSERT_EQ(ReadSectors(100, 4, data.data(), static_cast<u32>(data.size()), 0), 1);
  for (u32 i = 0; i < 4; ++i) {
    const auto expected = drive_->UserData(100 + i);
    ASSERT_EQ(std::memcmp(data.data() + i * 2048, expected.data(), 2048), 0) << i;
  }
  // The failing path must wait as well, since the sense is only there once the command has
  // completed.
  drive_->AddFault(kvxsim::Fault::Unreadable(200, 200));
  EXPECT_EQ(ReadSectors(200, 1, data.data(), 2048, 0), 0);
  EXPECT_EQ(theDeviceState.lastSense[2] & 0x0F, 3);
}

TEST_F(ExecutorTest, PassThroughReachesTheSimulatedDevice) {
  kvxsim::AttachDevice("cd0", drive_);
  UsePassThroughTo("cd0");
  std::vector<u8> data(2048 * 2);
  ASSERT_EQ(ReadSectors(10, 2, data.data(), static_cast<u32>(data.size()), 0), 1);
  // The second sector is the one compared: LBA 11 must lie 2048 bytes into the buffer, which also
  // proves the start address and the transfer length.
  EXPECT_EQ(std::memcmp(data.data() + 2048, drive_->UserData(11).data(), 2048), 0);
  drive_->AddFault(kvxsim::Fault::Refuse(0x5A, {5, 0x24, 0}));
  u8 page[1024];
  EXPECT_EQ(ModeSense(page, sizeof(page), 0x2A), 0);
  const auto log = Commands();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& c : log) EXPECT_EQ(c.face, kvxsim::Face::PassThrough);
  // The sense comes back through the pass-through block as it does through ASPI.
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x5A,0x00,0x2A,0x00,0x00,0x00,0x00,0x04,0x00,0x00,"
            "(ErrorCode=5)ILLEGAL REQUEST(Sense key=5,ASC=36,ASCQ=0)\r\n");
}

// With no device to open, each command fails before reaching a drive. The sense stays zero, which
// the log reports as error code 0 and key 0. Three commands fail but only two lines appear,
// because TEST UNIT READY is left out.
TEST_F(ExecutorTest, PassThroughToNoDeviceFailsAtOnce) {
  UsePassThroughTo("nobody");
  u64 total = 5;
  u32 last = 1, block = 1;
  EXPECT_EQ(ReadCapacity(&total, &last, &block), 0);
  EXPECT_EQ(TestUnitReady(), 0);
  theDeviceState.driveLetter = 'Q';  // no variable, no /dev node
  EXPECT_EQ(PreventMediumRemoval(1), 0);
  EXPECT_EQ(drive_->Log().size(), 0u);
  const u8 zeros[14] = {};
  EXPECT_EQ(std::memcmp(theDeviceState.lastSense, zeros, 14), 0);
  EXPECT_EQ(LogText(),
            "ExecScsiCmd error:0x25,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,"
            "(ErrorCode=0)NO SENSE(Sense key=0,ASC=0,ASCQ=0)\r\n"
            "ExecScsiCmd error:0x1E,0x00,0x00,0x00,0x01,0x00,"
            "(ErrorCode=0)NO SENSE(Sense key=0,ASC=0,ASCQ=0)\r\n");
}

// Loading and unloading must keep the module handle and the function pointers in step: after a
// failed load or an unload the pointers are null, so a null check tells whether a layer is there.
TEST_F(ExecutorTest, AspiLayerLoading) {
  ExitASPI32Library();
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(theDeviceState.sendASPI32Command, nullptr);
  EXPECT_EQ(InitASPI32Library("no-such-aspi-layer.dll"), 0);
  EXPECT_EQ(theDeviceState.sendASPI32Command, nullptr);

  // A layer that sees no adapters is still a layer.
  kvxsim::SetAspiNoAdapters(true);
  EXPECT_EQ(InitASPI32Library("wnaspi32.dll"), 1);
  EXPECT_NE(theDeviceState.sendASPI32Command, nullptr);
  kvxsim::SetAspiNoAdapters(false);
  EXPECT_EQ(ExitASPI32Library(), 1);
  EXPECT_EQ(theDeviceState.aspiModule, nullptr);
  EXPECT_EQ(theDeviceState.getASPI32SupportInfo, nullptr);
  // Unloading when nothing is loaded succeeds too, so callers may do it twice.
  EXPECT_EQ(ExitASPI32Library(), 1);
}

TEST_F(ExecutorTest, DriveLetterOfAScsiAddress) {
  kvxsim::AttachDevice("cd0", drive_);
  ::setenv("KVXDISC_DEVICE_S", "sim:cd0", 1);
  EXPECT_EQ(platform::QueryDriveType('S'), platform::DriveType::CdRom);
  // A simulated drive is on no bus until it is given an address.
  u8 port = 0, target = 0;
  EXPECT_EQ(GetScsiAddress('S', &port, &target), 0);
  ::setenv("KVXDISC_SCSI_ADDRESS_S", "2:5", 1);
  ASSERT_EQ(GetScsiAddress('S', &port, &target), 1);
  EXPECT_EQ(port, 2);
  EXPECT_EQ(target, 5);
  EXPECT_EQ(FindDriveLetter(2, 5), 'S');
  // A space means no letter was found. Port and target must both match: this query differs in the
  // target, the next in the port.
  EXPECT_EQ(FindDriveLetter(2, 6), ' ');
  EXPECT_EQ(FindDriveLetter(7, 5), ' ');
}

TEST_F(ExecutorTest, PassThroughOnADeviceNode) {
  ScsiRequest request;
  const u8 tur[10] = {};
  request.SetFlags(SRB_DIR_IN);
  request.SetSenseLength(14);
  request.SetCdb(tur, sizeof(tur));
  // A node that is not there: nothing is sent and the request stays as it was.
  ::setenv("KVXDISC_DEVICE_S", (dir_.str() + "/sr9").c_str(), 1);
  // 0 means the node could not be opened, which differs from SS_ERR below, where the node opened
  // and the command failed.
  EXPECT_EQ(ExecPassThrough('S', &request), 0);
  EXPECT_EQ(request.Status(), 0);
  // A node that opens but takes no SCSI commands: the command fails as sent.
  const std::string file = dir_.str() + "/not-a-drive";
  { std::ofstream(file) << "x"; }
  ::setenv("KVXDISC_DEVICE_S", file.c_str(), 1);
  EXPECT_EQ(ExecPassThrough('S', &request), SS_ERR);
  EXPECT_EQ(request.Status(), SS_ERR);
  // Host status 0 keeps this failure apart from the timeouts 9 and 11, which make the executor
  // reset the device after a read.
  EXPECT_EQ(request.HostAdapterStatus(), 0);
}

// Between InitASPI32Library and ExitASPI32Library (an export's whole call) every command to a
// drive goes through one open of its node; outside, each command opens and closes it.
TEST_F(ExecutorTest, ADeviceSessionOpensTheNodeOnce) {
  const std::string first = dir_.str() + "/drive-one", second = dir_.str() + "/drive-two";
  for (const std::string& f : {first, second}) std::ofstream(f) << "x";
  // Counts this process's open descriptors for a path by resolving the links in /proc/self/fd. The
  // error code overload skips a link that cannot be read instead of throwing.
  auto opens = [](const std::string& path) {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
    }
    return n;
  };
  // The target is an ordinary file, so each send opens it and then fails with SS_ERR. That is
  // enough to watch the node being opened and closed without a real drive.
  auto send = [] {
    ScsiRequest request;
    const u8 tur[6] = {};
    request.SetCdb(tur, sizeof(tur));
    return ExecPassThrough('S', &request);
  };
  ExitASPI32Library();  // the fixture's call is over
  ::setenv("KVXDISC_DEVICE_S", first.c_str(), 1);
  EXPECT_EQ(send(), SS_ERR);
  EXPECT_EQ(opens(first), 0) << "no session: closed after the command";

  // The session starts even though no such layer can be loaded, because pass-through does not need
  // ASPI.
  InitASPI32Library("no-such-layer.dll");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(), SS_ERR);
  // One descriptor after five sends: opening per command without closing would leave five.
  EXPECT_EQ(opens(first), 1);
  ::setenv("KVXDISC_DEVICE_S", second.c_str(), 1);
  EXPECT_EQ(send(), SS_ERR);
  // The kept node is tied to what the letter currently names. When the variable changes, the next
  // command closes the old node and opens the new one, so no command goes to the former drive.
  EXPECT_EQ(opens(first), 0) << "the letter now names another node";
  EXPECT_EQ(opens(second), 1);
  ExitASPI32Library();
  EXPECT_EQ(opens(second), 0);
}
