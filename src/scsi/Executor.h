// The one path every command of the library (but the DVD copy's own) takes to the drive: the
// process-wide device session, addressed by DeviceState, which logs failed commands and resets a
// drive after an ASPI read time-out. ExecScsiCmd and DeviceState::lastSense are that session
// under the exports' own names.
#pragma once

#include "platform/Bytes.h"
#include "scsi/Device.h"
#include "scsi/ScsiRequest.h"  // the direction flags SRB_DIR_IN and SRB_DIR_OUT

// The session DeviceState describes. Its path is read from DeviceState at every command, and its
// last sense is copied into DeviceState::lastSense after every command.
ScsiDevice& TheDeviceSession();

int ExecScsiCmd(const u8* cdb, u8 cdbLength, void* buffer, u32 bufferLength, u8 direction,
                int report);
int InitASPI32Library(const char* libraryName);
int ExitASPI32Library();
u8 ExecPassThrough(char driveLetter, ScsiRequest* request);
int ResetDevice();
int RezeroUnit();
int GetScsiAddress(char driveLetter, u8* port, u8* target);
char FindDriveLetter(u8 port, u8 target);
