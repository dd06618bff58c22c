// The DVD copy's own command path. It does not go through ExecScsiCmd or DeviceState: the copy
// names its drive in its own arguments, loads the ASPI module for itself, logs nothing and keeps
// only the status of the last request. Its requests are built, sent and decoded by the command
// layer (scsi/Commands.h) on a device session of its own that neither logs nor resets.
#pragma once

#include "platform/Bytes.h"
#include "platform/Modules.h"
#include "runtime/AspiEntryPoints.h"

struct ScsiRequest;

// Under ASPI: host adapter << 16 | target << 8 | logical unit (the unit sent is always 0).
// Under pass-through: the drive letter's character code in the low byte.
using DirectAddress = u32;

inline constexpr u32 kDirectDefaultTimeoutSeconds = 120;
inline constexpr u16 kDirectReadSectors = 32;

// Process-wide values of this path, shared without a lock: one copy runs at a time.
struct DirectPathState {
  u32 spti = 1;  // 1 pass-through, 0 ASPI
  u32 sptiTimeout = kDirectDefaultTimeoutSeconds;
  platform::ModuleHandle aspiModule = nullptr;
  AspiSupportInfoFn getASPI32SupportInfo = nullptr;
  AspiSendCommandFn sendASPI32Command = nullptr;
  u32 lastSrbStatus = 0;
  // Sense key and additional sense code of the last request that failed with sense data.
  u8 lastSenseKey = 0;
  u8 lastAsc = 0;
  u8 lastAscq = 0;
  // The most sectors one READ(10) may ask for: 32, less once the drive or the ASPI layer has
  // refused a transfer of that size. Back to 32 with every DirectSelectPath.
  u16 readSectors = kDirectReadSectors;
  // The host's abort flag while a copy runs (null otherwise): it ends a wait for the drive.
  const u32* abortFlag = nullptr;
};

extern DirectPathState DirectState;

// Chooses the path. ASPI loads "wnaspi32.dll" unless it is loaded already; 0 when it cannot be
// loaded or reports no support. Pass-through always succeeds.
int DirectSelectPath(u32 spti);
// Pass-through: 1. ASPI: the raw GetASPI32SupportInfo value (0 without the entry point).
u32 DirectAspiSupported();
// Under ASPI frees the module; under pass-through there is nothing to undo. Forgets the abort
// flag.
void DirectUnload();

// One request; true when it ended with status 1.
bool DirectExec(DirectAddress address, const u8* cdb, u8 cdbLength, void* data, u32 dataLength,
                u8 direction);
// Sends a filled request through the OS pass-through on a drive letter. Returns the status it
// wrote into the request: 1 done, 4 failed (a letter without a device included).
u8 DirectPassThrough(char driveLetter, ScsiRequest* request);

bool DirectReadCapacity(DirectAddress address, u32* blockLength, u32* lastLba);
// count sectors at lba. The data length is count * 2048 when size is 2048, else size itself. A
// read that meets a unit attention or "becoming ready" is sent again once the drive has settled
// (DirectWaitForUnitReady), a few times at most and within kDirectSettleLimitMs: a drive that
// spins up or was reset loses no sector for it. The last status is the last read's.
bool DirectRead10(DirectAddress address, u32 lba, u16 count, u32 size, void* buffer);
inline constexpr int kDirectSettleRetries = 8;
inline constexpr u32 kDirectSettleLimitMs = 20000;
inline constexpr u32 kDirectSettlePollMs = 100;
bool DirectTestUnitReady(DirectAddress address);
// Gives the drive the time it needs after a medium was inserted or a reset: TEST UNIT READY is
// repeated while the drive reports a unit attention (a few in a row) or that it is becoming
// ready (pollMs apart, for at most limitMs), or until DirectState.abortFlag is set. true when the
// drive is ready.
bool DirectWaitForUnitReady(DirectAddress address, u32 limitMs, u32 pollMs);
// Pass-through: the time-out of later requests. ASPI: the module's time-out for every target
// of the adapter.
bool DirectSetTimeout(DirectAddress address, u32 value);
u32 DirectLastStatus();
// Whether the last request failed for asking too much at once (the ASPI layer's buffer limit, or
// the drive's "invalid field in CDB" for the transfer length). A read of `count` sectors so
// refused lowers readSectors to half of it and returns true; false for any other failure, or
// when count is already 1.
bool DirectTransferRefused(u16 count);
