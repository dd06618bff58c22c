// Drives: type of a drive letter, SCSI address, and pass-through of one command.
//
// Behind this header: win32/Devices.cpp, and for a POSIX system posix/<system>/Devices.cpp
// (linux/: sg3_utils on sr/sg nodes), picked by the build from CMAKE_SYSTEM_NAME; a port to
// another system adds its folder there.
//
// POSIX: the device node of a letter is $KVXDISC_DEVICE_<L>, else D: -> /dev/sr0, E: -> /dev/sr1,
// ... for nodes that exist. A value "sim:<name>" routes the command to the simulated drive of
// that name through the simulator module's C entry point (KvxSimPassThrough in libkvxsim.so).
// KVXDISC_SCSI_ADDRESS_<L>=<port>:<target> sets the address GetScsiAddress reports for L; a
// simulated drive has none without it.
#pragma once

#include "platform/Bytes.h"

namespace platform {

enum class DriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CdRom, RamDisk };

DriveType QueryDriveType(char letter);

// Port (Windows SCSI port, Linux host number) and target of the drive behind a letter.
bool GetScsiAddress(char letter, u8* port, u8* target);

enum class DataDirection : u8 { Out = 0, In = 1, None = 2 };

struct PassThroughCommand {
  const u8* cdb = nullptr;
  u8 cdbLength = 0;
  DataDirection direction = DataDirection::None;
  void* data = nullptr;
  u32 dataLength = 0;
  u32 timeoutSeconds = 120;
  // Sense bytes the device may return into sense (at most 32; the rest stays zero).
  u8 senseLength = 32;
  // Outputs.
  u8 scsiStatus = 0;
  u8 sense[32] = {};
};

enum class PassThroughResult {
  NotOpened,  // no device behind the letter: nothing was sent
  Failed,     // the OS call itself failed (sense may be empty)
  Completed,  // the command ran; scsiStatus and sense tell how
};

PassThroughResult PassThrough(char letter, PassThroughCommand* command);

// An exported call holds a device session from its start to its end: PassThrough then opens a
// drive's device at its first command and sends every later command of the call through that
// one descriptor (an open of an optical drive's node re-checks the medium, which the tens of
// thousands of reads of a DVD would pay each time). Outside a session each command opens and
// closes the device. Sessions do not nest: the end closes every held device; a command still
// running on another thread keeps its descriptor until it returns. A device whose command
// failed in the OS is opened afresh for the next one.
void BeginDeviceSession();
void EndDeviceSession();

}  // namespace platform
