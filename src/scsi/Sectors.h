// The sector numbers every floor from the commands up shares: sector sizes and the read modes of
// ReadSectors with the size each delivers. CD addressing is scsi/Msf.h, the raw sector's layout
// scsi/RawSector.h.
#pragma once

#include "platform/Bytes.h"
#include "scsi/Msf.h"

// Sector sizes.
inline constexpr u32 kUserDataSize = 2048;      // user data of a mode 1 or form 1 sector; a DVD sector
inline constexpr u32 kMode2SectorSize = 2336;   // a mode 2 sector without sync and header
inline constexpr u32 kRawSectorSize = 2352;     // a raw CD sector
inline constexpr u32 kSubchannelSize = 96;      // raw P-W sub-channel of one sector
inline constexpr u32 kRawPwSectorSize = 2448;   // a raw CD sector with its P-W sub-channel
static_assert(kRawPwSectorSize == kRawSectorSize + kSubchannelSize);

// The read modes of ReadSectors, which are also the disc readers' readMode.
inline constexpr int READ_MODE_USER_DATA = 0;  // READ(10), kUserDataSize a sector
inline constexpr int READ_MODE_RAW = 1;        // READ CD, kRawSectorSize
inline constexpr int READ_MODE_RAW_PW = 2;     // READ CD with raw P-W, kRawPwSectorSize

// READ CD with the C2 error pointers of each sector (294 bytes, bit 7 of the first for the
// sector's byte 0) after its 2352 bytes, and before its P-W in the second; the disc readers' check
// of audio asks for them, no reader's readMode is one of them.
inline constexpr int READ_MODE_RAW_C2 = 0x101;
inline constexpr int READ_MODE_RAW_PW_C2 = 0x102;
inline constexpr u32 kC2PointerSize = 294;

// The sector size a read mode delivers; any other mode reads as READ_MODE_USER_DATA.
constexpr u32 SectorSizeOfMode(int mode) {
  switch (mode) {
    case READ_MODE_RAW: return kRawSectorSize;
    case READ_MODE_RAW_PW: return kRawPwSectorSize;
    default: return kUserDataSize;
  }
}

// CD addressing: scsi/Msf.h.
