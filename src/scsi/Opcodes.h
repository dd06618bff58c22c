// SCSI and MMC operation codes, named as the standards (SPC, MMC) name them.
#pragma once

#include "platform/Bytes.h"

namespace op {
inline constexpr u8 kTestUnitReady = 0x00;
inline constexpr u8 kRezeroUnit = 0x01;
inline constexpr u8 kInquiry = 0x12;
inline constexpr u8 kPreventAllow = 0x1E;
inline constexpr u8 kReadCapacity = 0x25;
inline constexpr u8 kRead10 = 0x28;
inline constexpr u8 kWrite10 = 0x2A;
inline constexpr u8 kSyncCache = 0x35;
inline constexpr u8 kReadToc = 0x43;
inline constexpr u8 kGetConfiguration = 0x46;
inline constexpr u8 kReadDiscInfo = 0x51;
inline constexpr u8 kReadTrackInfo = 0x52;
inline constexpr u8 kReserveTrack = 0x53;
inline constexpr u8 kSendOpcInformation = 0x54;
inline constexpr u8 kModeSelect10 = 0x55;
inline constexpr u8 kModeSense10 = 0x5A;
inline constexpr u8 kCloseTrackSession = 0x5B;
inline constexpr u8 kSendCueSheet = 0x5D;
inline constexpr u8 kSetStreaming = 0xB6;
inline constexpr u8 kSetCdSpeed = 0xBB;
inline constexpr u8 kMechanismStatus = 0xBD;
inline constexpr u8 kReadCd = 0xBE;
inline constexpr u8 kSendDvdStructure = 0xBF;
}  // namespace op
