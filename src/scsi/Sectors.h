// The sector numbers every floor from the commands up shares: sector sizes, the read modes of
// ReadSectors with the size each delivers, and CD addressing. An LBA counts sectors from 0; a CD
// time (MSF) counts 75 frames a second and starts 150 frames (two seconds) before LBA 0.
#pragma once

#include "platform/Bytes.h"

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

// The sector size a read mode delivers; any other mode reads as READ_MODE_USER_DATA.
constexpr u32 SectorSizeOfMode(int mode) {
  switch (mode) {
    case READ_MODE_RAW: return kRawSectorSize;
    case READ_MODE_RAW_PW: return kRawPwSectorSize;
    default: return kUserDataSize;
  }
}

// CD addressing.
inline constexpr u32 kFramesPerSecond = 75;
inline constexpr u32 kFramesPerMinute = 60 * kFramesPerSecond;  // 4500
inline constexpr u32 kPregapSectors = 150;                      // MSF 00:02:00 is LBA 0

// The last time a CD address can name (99:59:74): a cue sheet has one byte of minutes.
inline constexpr i64 kLastCdTimeLba = (99 * 60 + 59) * i64{kFramesPerSecond} + 74 - i64{kPregapSectors};

// Frames of a CD time, counted from 00:00:00 (not an LBA: that is kPregapSectors less).
constexpr u64 MsfToFrames(u64 minutes, u64 seconds, u64 frames) {
  return (minutes * 60 + seconds) * kFramesPerSecond + frames;
}

// The LBA of a CD time: its frames less the two-second lead. Signed, so a time written before
// 00:02:00 (or with a negative field) gives a negative LBA rather than a wrapped one.
constexpr i64 MsfToLba(i64 minutes, i64 seconds, i64 frames) {
  return (minutes * 60 + seconds) * i64{kFramesPerSecond} + frames - i64{kPregapSectors};
}

// A frame count split into minutes, seconds and frames. 64-bit, so that no address a drive or an
// image can name wraps (minutes exceed 99 for such addresses; they are not clamped).
struct Msf {
  u32 minutes;
  u32 seconds;
  u32 frames;
};
constexpr Msf FramesToMsf(u64 totalFrames) {
  return {static_cast<u32>(totalFrames / kFramesPerMinute),
          static_cast<u32>(totalFrames % kFramesPerMinute / kFramesPerSecond),
          static_cast<u32>(totalFrames % kFramesPerSecond)};
}

// The CD time of an LBA (lba + 150 frames). The u32 LBA of a pre-gap (-150 .. -1 as unsigned)
// is taken as negative, so it comes out as 00:00:00 .. 00:01:74.
constexpr Msf MsfOfLba(u32 lba) {
  const bool pregap = lba > 0xFFFFFFFFu - kPregapSectors;
  const i64 signedLba = pregap ? static_cast<i64>(lba) - (i64{1} << 32) : static_cast<i64>(lba);
  return FramesToMsf(static_cast<u64>(signedLba + kPregapSectors));
}

// MsfOfLba into three fields, as the records keep them. Always 1.
inline int LbaToMsf(u32 lba, u32* minutes, u32* seconds, u32* frames) {
  const Msf t = MsfOfLba(lba);
  *minutes = t.minutes;
  *seconds = t.seconds;
  *frames = t.frames;
  return 1;
}
