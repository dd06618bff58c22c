// Raw 2352-byte CD-ROM sectors from user data: sync, header, EDC and the P/Q parity of the
// layered error correction (ECMA-130), for mode 1 and for mode 2 form 1 (CD-ROM XA).
//
// Everything here is pure computation over a caller-owned buffer: no state, no allocation, and
// the only failure is a sector kind the encoder does not build.
#pragma once

#include "platform/Bytes.h"
#include "scsi/RawSector.h"
#include "scsi/Sectors.h"

// Sector kinds the builders take.
inline constexpr i32 SECTOR_KIND_MODE1 = 1;
inline constexpr i32 SECTOR_KIND_MODE2_FORM1 = 3;

// Builds the whole sector at `lba` from 2048 bytes of user data. Kind 1 puts the data at 16,
// kind 3 at 24 behind an all-zero subheader. Any other kind returns false and leaves `sector`
// untouched. The address is lba + 150 frames in unsigned arithmetic, so the pregap before LBA 0
// (-150..-1 passed as u32) comes out as 00:00:00..00:01:74; lba + 150 must stay below 450,000
// for the minutes to fit two BCD digits.
bool BuildSectorFromData(i32 kind, u32 lba, const u8* userData, u8* sector);

// Completes a sector whose user data is already in place (16..2063 for kind 1, 24..2071 for
// kind 3); the three address bytes are stored as given. Same kinds and result as above.
bool BuildSectorFromHeader(i32 kind, u8 minutes, u8 seconds, u8 frames, u8* sector);

// Bytes 0..15: sync, the BCD address of `lba`, the mode byte.
void WriteSectorHeader(u8* sector, u8 mode, u32 lba);
// Bytes 0..15 with the three address bytes stored unchanged.
void WriteSectorHeader(u8* sector, u8 mode, u8 minutes, u8 seconds, u8 frames);

// The CD-ROM EDC (reflected CRC-32, polynomial 0xD8018001, initial 0, no final inversion) over
// bytes first..last inclusive; 0 when first > last.
u32 ComputeEdc(const u8* sector, u32 first, u32 last);

// P parity (bytes 2076..2247) over bytes 12..2075, then Q parity (2248..2351) over 12..2247.
// Q covers the P bytes, so P comes first. Both read bytes 12..15 as they are: a mode 2 sector's
// parity wants them zero while it is computed.
void ComputeEccP(u8* sector);
void ComputeEccQ(u8* sector);
