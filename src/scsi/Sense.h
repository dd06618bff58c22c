// Sense data, named once: where fixed-format sense data keeps its fields, the sense keys and the
// additional sense codes the library acts on, and what each means for the command that drew it.
#pragma once

#include <cstddef>

#include "platform/Bytes.h"

namespace sense {

// Fixed-format sense data (SPC): byte offsets of the fields the library reads.
inline constexpr size_t kKeyByte = 2;  // low nibble
inline constexpr size_t kAdditionalLengthByte = 7;
inline constexpr size_t kAscByte = 12;
inline constexpr size_t kAscqByte = 13;
// Through the ASCQ: what a request asks for and what a session keeps.
inline constexpr size_t kFixedSize = 14;

// Sense keys.
inline constexpr u8 kNoSense = 0x00;
inline constexpr u8 kRecoveredError = 0x01;
inline constexpr u8 kNotReady = 0x02;
inline constexpr u8 kMediumError = 0x03;
inline constexpr u8 kHardwareError = 0x04;
inline constexpr u8 kIllegalRequest = 0x05;
inline constexpr u8 kUnitAttention = 0x06;
inline constexpr u8 kDataProtect = 0x07;
inline constexpr u8 kBlankCheck = 0x08;
inline constexpr u8 kVendorSpecific = 0x09;
inline constexpr u8 kCopyAborted = 0x0A;
inline constexpr u8 kAbortedCommand = 0x0B;
inline constexpr u8 kEqual = 0x0C;  // obsolete
inline constexpr u8 kVolumeOverflow = 0x0D;
inline constexpr u8 kMiscompare = 0x0E;

// Additional sense codes (ASC) and their qualifiers (ASCQ).
inline constexpr u8 kAscLogicalUnitNotReady = 0x04;
inline constexpr u8 kAscqCauseNotReportable = 0x00;
inline constexpr u8 kAscqBecomingReady = 0x01;
inline constexpr u8 kAscqOperationInProgress = 0x07;
inline constexpr u8 kAscqLongWriteInProgress = 0x08;
inline constexpr u8 kAscUnrecoveredReadError = 0x11;
inline constexpr u8 kAscInvalidOpcode = 0x20;
inline constexpr u8 kAscLbaOutOfRange = 0x21;
inline constexpr u8 kAscInvalidFieldInCdb = 0x24;
inline constexpr u8 kAscMediumNotPresent = 0x3A;
inline constexpr u8 kAscqTrayClosed = 0x01;
inline constexpr u8 kAscqTrayOpen = 0x02;

}  // namespace sense

// Fixed-format sense data, decoded in one place.
struct SenseFields {
  u8 key = 0;               // byte 2, low nibble
  u8 additionalLength = 0;  // byte 7
  u8 asc = 0;               // byte 12
  u8 ascq = 0;              // byte 13
};
// sense must hold at least sense::kFixedSize bytes.
inline SenseFields DecodeSense(const u8* sense) {
  return SenseFields{static_cast<u8>(sense[sense::kKeyByte] & 0x0F),
                     sense[sense::kAdditionalLengthByte], sense[sense::kAscByte],
                     sense[sense::kAscqByte]};
}

// What a drive says while it settles, and answers the same request once it has: a unit attention
// (a reset, a medium change; reported once, then cleared), and "not ready" while it is becoming
// ready (02/04 with 00, 01, 07 or 08: cause not reportable, becoming ready, an operation or a
// long write in progress).
inline bool IsUnitAttention(const SenseFields& s) { return s.key == sense::kUnitAttention; }
inline bool IsBecomingReady(const SenseFields& s) {
  return s.key == sense::kNotReady && s.asc == sense::kAscLogicalUnitNotReady &&
         (s.ascq == sense::kAscqCauseNotReportable || s.ascq == sense::kAscqBecomingReady ||
          s.ascq == sense::kAscqOperationInProgress || s.ascq == sense::kAscqLongWriteInProgress);
}
inline bool IsLongWriteInProgress(const SenseFields& s) {
  return s.key == sense::kNotReady && s.asc == sense::kAscLogicalUnitNotReady &&
         s.ascq == sense::kAscqLongWriteInProgress;
}
inline bool IsNoMedium(const SenseFields& s) {
  return s.key == sense::kNotReady && s.asc == sense::kAscMediumNotPresent;
}
inline bool IsTrayOpen(const SenseFields& s) {
  return IsNoMedium(s) && s.ascq == sense::kAscqTrayOpen;
}

// What a command's outcome asks of its caller.
//   Good   it completed.
//   Retry  the drive reported something it has now put behind it (a unit attention): the same
//          command sent again can complete at once.
//   Wait   the drive is at work (becoming ready, a long write): the same command completes once
//          it is done, so it is worth polling for a while.
//   Fail   anything else; sending it again as it is will not help. Medium errors are here too:
//          the readers have their own retry, sector by sector. So is an aborted command: a drive
//          aborts a read after a time-out on a bad area, which the same path handles.
enum class StatusClass : u8 { Good, Retry, Wait, Fail };

// The class of a command that failed with this sense.
inline StatusClass ClassOfSense(const SenseFields& s) {
  if (IsUnitAttention(s)) return StatusClass::Retry;
  if (IsBecomingReady(s)) return StatusClass::Wait;
  return StatusClass::Fail;
}

// The error code (ErrorCodeTable) that names a sense key; -1 for the keys the table has no text
// for (7 DATA PROTECT, 10 COPY ABORTED, 12 EQUAL, 15 reserved).
inline int ErrorCodeOfSenseKey(u8 senseKey) {
  static constexpr int kCodes[16] = {0, 1, 2, 3, 4, 5, 6, -1, 7, 8, -1, 9, -1, 10, 11, -1};
  return kCodes[senseKey & 0x0F];
}
