// The layout of a raw 2352-byte CD sector (ECMA-130 14; CD-ROM XA for mode 2), named once:
//
//    0  12  sync: 00h, ten FFh, 00h
//   12   3  address: minutes, seconds, frames (BCD)
//   15   1  mode byte (1 or 2)
//   16      mode 1: 2048 bytes of user data, EDC at 2064, zero 2068..2075, P parity at 2076,
//           Q parity at 2248
//   16   8  mode 2 (XA): sub-header (file, channel, sub-mode, coding; twice)
//   24      mode 2 form 1: 2048 bytes of user data, EDC at 2072, P and Q parity as mode 1
#pragma once

#include <cstddef>

#include "platform/Bytes.h"
#include "scsi/Sectors.h"

namespace raw {
inline constexpr size_t kSyncOffset = 0;
inline constexpr size_t kSyncSize = 12;
inline constexpr size_t kHeaderOffset = 12;  // address bytes 12..14, mode byte 15
inline constexpr size_t kModeByte = 15;
inline constexpr size_t kMode1UserData = 16;
inline constexpr size_t kMode1Edc = 2064;      // EDC over 0..2063
inline constexpr size_t kMode2SubHeader = 16;  // eight bytes, 16..23
inline constexpr size_t kMode2SubHeaderSize = 8;
inline constexpr size_t kForm1UserData = 24;
inline constexpr size_t kForm1Edc = 2072;  // EDC over 16..2071
inline constexpr size_t kPParity = 2076;   // 172 bytes
inline constexpr size_t kQParity = 2248;   // 104 bytes
static_assert(kMode1UserData + kUserDataSize == kMode1Edc);
static_assert(kForm1UserData + kUserDataSize == kForm1Edc);
static_assert(kQParity + 104 == kRawSectorSize);

// Bytes 0..11 summed: the sync pattern sums to 10 * FFh.
inline constexpr u32 kSyncSum = 10 * 0xFF;

// Whether a raw sector starts with the sync pattern, by its sum as drives' own checks do.
inline bool HasSyncPattern(const u8* sector) {
  u32 sum = 0;
  for (size_t i = 0; i < kSyncSize; ++i) sum += sector[kSyncOffset + i];
  return sum == kSyncSum;
}
}  // namespace raw
