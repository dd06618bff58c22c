// Process-wide device values an exported call sets before the device layer runs. Plain
// variables: the library serves one exported call at a time.
#pragma once

#include "platform/Bytes.h"
#include "platform/Modules.h"
#include "runtime/AspiEntryPoints.h"

struct DeviceState {
  u8 hostAdapter = 0;
  u8 targetId = 0;
  u8 lun = 0;
  char driveLetter = 0;
  u32 skipSectors = 100;
  u32 usePassThrough = 0;
  // The loaded ASPI module and its two entry points (null while not loaded).
  platform::ModuleHandle aspiModule = nullptr;
  AspiSupportInfoFn getASPI32SupportInfo = nullptr;
  AspiSendCommandFn sendASPI32Command = nullptr;
  u8 lastSense[14] = {};
};

extern DeviceState theDeviceState;
