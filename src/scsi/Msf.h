// CD addressing, the one home of MSF arithmetic. An LBA counts sectors from 0; a CD time (MSF)
// counts 75 frames a second and 60 seconds a minute, and starts 150 frames (two seconds) before
// LBA 0: frames = LBA + 150.
//
// One time type, MsfTime: the signed one the disc record and the burn plan use (negative LBAs
// of a first pre-gap down to -150 give 0:0:0). The unsigned conversions of the records' u32
// LBAs (LbaToMsf, MsfOfLba, FramesToMsf) give the same type.
#pragma once

#include "platform/Bytes.h"

inline constexpr u32 kFramesPerSecond = 75;
inline constexpr u32 kFramesPerMinute = 60 * kFramesPerSecond;  // 4500
inline constexpr u32 kPregapSectors = 150;                      // MSF 00:02:00 is LBA 0

// The last time a CD address can name (99:59:74): a cue sheet has one byte of minutes.
inline constexpr i64 kLastCdTimeLba =
    (99 * 60 + 59) * i64{kFramesPerSecond} + 74 - i64{kPregapSectors};

// Frames of a CD time, counted from 00:00:00 (not an LBA: that is kPregapSectors less).
constexpr u64 MsfToFrames(u64 minutes, u64 seconds, u64 frames) {
  return (minutes * 60 + seconds) * kFramesPerSecond + frames;
}

// The LBA of a CD time: its frames less the two-second lead. Signed, so a time written before
// 00:02:00 (or with a negative field) gives a negative LBA rather than a wrapped one.
constexpr i64 MsfToLba(i64 minutes, i64 seconds, i64 frames) {
  return (minutes * 60 + seconds) * i64{kFramesPerSecond} + frames - i64{kPregapSectors};
}

// A CD time made from an LBA with signed division rounding toward zero: minutes = (lba + 150) /
// 4500; seconds = (lba - minutes * 4500 + 150) / 75; frames = (2 - minutes * 60 - seconds) * 75 +
// lba. lba keeps the address it was made from (for the unsigned conversions: the LBA's 32 bits).
struct MsfTime {
  i32 minutes = 0;
  i32 seconds = 0;
  i32 frames = 0;
  i32 lba = 0;

  MsfTime() = default;
  explicit MsfTime(i32 fromLba) : lba(fromLba) { Recompute(); }
  // Derives minutes, seconds and frames again after lba was changed.
  void Recompute() {
    // 64-bit: lba + 150 leaves 32 bits for a start near 2^31, which a drive may answer. Each
    // field fits 32 bits again.
    constexpr i64 kLead = kPregapSectors;
    constexpr i64 kPerSecond = kFramesPerSecond;
    constexpr i64 kPerMinute = kFramesPerMinute;
    const i64 m = (i64{lba} + kLead) / kPerMinute;
    const i64 s = (i64{lba} - m * kPerMinute + kLead) / kPerSecond;
    minutes = static_cast<i32>(m);
    seconds = static_cast<i32>(s);
    frames = static_cast<i32>((kLead / kPerSecond - m * 60 - s) * kPerSecond + lba);
  }
};

// A frame count split into minutes, seconds and frames, in unsigned arithmetic so that no count
// a drive or an image can name wraps (minutes exceed 99 for such counts; they are not clamped).
constexpr MsfTime FramesToMsf(u64 totalFrames) {
  MsfTime t;
  t.minutes = static_cast<i32>(totalFrames / kFramesPerMinute);
  t.seconds = static_cast<i32>(totalFrames % kFramesPerMinute / kFramesPerSecond);
  t.frames = static_cast<i32>(totalFrames % kFramesPerSecond);
  t.lba = static_cast<i32>(static_cast<u32>(totalFrames - kPregapSectors));
  return t;
}

// The CD time of a record's u32 LBA (lba + 150 frames). The LBA of a pre-gap (-150 .. -1 as
// unsigned) is taken as negative, so it comes out as 00:00:00 .. 00:01:74.
constexpr MsfTime MsfOfLba(u32 lba) {
  const bool pregap = lba > 0xFFFFFFFFu - kPregapSectors;
  const i64 signedLba = pregap ? static_cast<i64>(lba) - (i64{1} << 32) : static_cast<i64>(lba);
  return FramesToMsf(static_cast<u64>(signedLba + kPregapSectors));
}

// MsfOfLba into three fields, as the records keep them. Always 1.
inline int LbaToMsf(u32 lba, u32* minutes, u32* seconds, u32* frames) {
  const MsfTime t = MsfOfLba(lba);
  *minutes = static_cast<u32>(t.minutes);
  *seconds = static_cast<u32>(t.seconds);
  *frames = static_cast<u32>(t.frames);
  return 1;
}

// The name the image parsers know the time by.
using Msf = MsfTime;
