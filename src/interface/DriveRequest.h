// The drive a call addresses and the log it keeps, in the host's own terms: what a program that
// inspects, burns or verifies needs before it names an entry, without the library's own types.
#pragma once

#include <cstdint>
#include <string>

// The drive a ReadCDImage call reads and how it gets there: the export's parameters but the
// image's.
struct DriveRequest {
  uint8_t hostAdapter = 0;
  uint8_t targetId = 0;
  uint8_t lun = 0;
  char driveLetter = 0;
  const char* aspiLibrary = "wnaspi32.dll";
  uint32_t skipSectors = 100;
  uint32_t usePassThrough = 0;
  intptr_t logSwitch = 0;
};

// Points the device layer at a drive for the host's own look at it (INQUIRY, the disc, a verify):
// the ASPI module (or pass-through), the address, the drive letter unless it is 0; logSwitch as
// at the exports (1: no log). CloseDevice unloads the module again.
void OpenDevice(const DriveRequest& drive);
void CloseDevice();

// The file the log of the calls that follow goes to (a Windows path): a host that shows no log
// can still read why a call failed from a file of its own. The exports write "C:\burn.log"
// unless a host chose otherwise.
void UseLogFile(const std::string& windowsPath);
