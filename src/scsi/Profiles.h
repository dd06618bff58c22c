// MMC profile numbers (GET CONFIGURATION's current profile) of the media the burn tells apart.
#pragma once

#include "platform/Bytes.h"

namespace profile {
inline constexpr u32 kCdR = 0x09;
inline constexpr u32 kCdRw = 0x0A;
inline constexpr u32 kDvdR = 0x11;                // DVD-R sequential recording
inline constexpr u32 kDvdRam = 0x12;
inline constexpr u32 kDvdRwRestricted = 0x13;     // DVD-RW restricted overwrite
inline constexpr u32 kDvdRwSequential = 0x14;
inline constexpr u32 kDvdPlusRw = 0x1A;
inline constexpr u32 kDvdPlusR = 0x1B;
inline constexpr u32 kDdcdR = 0x21;
inline constexpr u32 kDdcdRw = 0x22;
inline constexpr u32 kDvdPlusRDl = 0x2B;          // DVD+R dual layer
}  // namespace profile
