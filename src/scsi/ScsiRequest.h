// The ASPI request records, byte for byte as an ASPI module reads them. These records are the
// only place that knows their offsets: the executor, the DVD copy's own command path and anything
// else that talks to an ASPI module fill and read them through the named accessors below.
//
// All three records are little-endian. Pointers and event handles take 8 bytes whatever the
// host's pointer size, so a 32-bit build stores them zero-extended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Bytes.h"

// ASPI command codes (byte 0 of every record).
inline constexpr u8 SC_EXEC_SCSI_CMD = 0x02;
inline constexpr u8 SC_RESET_DEV = 0x04;
inline constexpr u8 SC_GETSET_TIMEOUTS = 0x08;

// Request status (byte 1), written by the ASPI module or the pass-through path.
inline constexpr u8 SS_PENDING = 0x00;
inline constexpr u8 SS_COMP = 0x01;
inline constexpr u8 SS_ERR = 0x04;
// Support status of GetASPI32SupportInfo (bits 8 to 15 of its result): no host adapters.
inline constexpr u8 SS_NO_ADAPTERS = 0xE8;

// Flags (byte 3), the data direction among them.
inline constexpr u8 SRB_DIR_IN = 0x08;
inline constexpr u8 SRB_DIR_OUT = 0x10;
inline constexpr u8 SRB_EVENT_NOTIFY = 0x40;
inline constexpr u8 SRB_FLAG_SET = 0x10;  // the time-out record: set, not get

// Host adapter statuses that mean the ASPI layer gave up waiting for the command.
inline constexpr u8 HASTAT_TIMEOUT = 0x09;
inline constexpr u8 HASTAT_COMMAND_TIMEOUT = 0x0B;

// Sense bytes the library asks for.
inline constexpr u8 kRequestSenseLength = 14;

namespace detail {
inline void StorePointer(u8* p, const void* pointer) {
  bytes::StoreLe64(p, static_cast<u64>(reinterpret_cast<uintptr_t>(pointer)));
}
inline void* LoadPointer(const u8* p) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bytes::LoadLe64(p)));
}
}  // namespace detail

// Execute-command request (code 2). Length: 108 bytes.
//   0  u8      command code (2)
//   1  u8      status
//   2  u8      host adapter
//   3  u8      flags: direction (08h in, 10h out or none) | 40h event notify
//   4  u32     reserved
//   8  u8      target
//   9  u8      logical unit
//  10  u16     reserved
//  12  u32     data length
//  16  ptr(8)  data pointer
//  24  u8      sense length
//  25  u8      CDB length
//  26  u8      host adapter status
//  27  u8      target status (SCSI status byte)
//  28  ptr(8)  completion event handle
//  36  24      reserved
//  60  16      CDB
//  76  32      sense area (fixed-format sense data)
struct ScsiRequest {
  static constexpr size_t kSize = 108;
  static constexpr size_t kCdbSize = 16;
  static constexpr size_t kSenseSize = 32;
  // Everything before the sense area: the DVD copy clears only this much.
  static constexpr size_t kHeaderSize = 76;

  alignas(4) std::array<u8, kSize> bytes{};

  u8* Data() { return bytes.data(); }
  const u8* Data() const { return bytes.data(); }
  void Clear() { bytes.fill(0); }
  void ClearHeader() { std::memset(bytes.data(), 0, kHeaderSize); }

  u8 CommandCode() const { return bytes[0]; }
  void SetCommandCode(u8 v) { bytes[0] = v; }
  u8 Status() const { return bytes[1]; }
  void SetStatus(u8 v) { bytes[1] = v; }
  u8 HostAdapter() const { return bytes[2]; }
  void SetHostAdapter(u8 v) { bytes[2] = v; }
  u8 Flags() const { return bytes[3]; }
  void SetFlags(u8 v) { bytes[3] = v; }
  u8 Target() const { return bytes[8]; }
  void SetTarget(u8 v) { bytes[8] = v; }
  u8 Lun() const { return bytes[9]; }
  void SetLun(u8 v) { bytes[9] = v; }
  u32 DataLength() const { return bytes::LoadLe32(&bytes[12]); }
  void SetDataLength(u32 v) { bytes::StoreLe32(&bytes[12], v); }
  void* DataPointer() const { return detail::LoadPointer(&bytes[16]); }
  void SetDataPointer(const void* p) { detail::StorePointer(&bytes[16], p); }
  u8 SenseLength() const { return bytes[24]; }
  void SetSenseLength(u8 v) { bytes[24] = v; }
  u8 CdbLength() const { return bytes[25]; }
  u8 HostAdapterStatus() const { return bytes[26]; }
  void SetHostAdapterStatus(u8 v) { bytes[26] = v; }
  u8 TargetStatus() const { return bytes[27]; }
  void SetTargetStatus(u8 v) { bytes[27] = v; }
  void* EventHandle() const { return detail::LoadPointer(&bytes[28]); }
  void SetEventHandle(void* h) { detail::StorePointer(&bytes[28], h); }

  const u8* Cdb() const { return &bytes[60]; }
  // Stores the CDB and its length. A CDB never exceeds the 16 bytes of the record; anything
  // longer is cut there, and the length says what was kept.
  void SetCdb(const u8* cdb, u8 length) {
    const size_t n = length < kCdbSize ? length : kCdbSize;
    std::memset(&bytes[60], 0, kCdbSize);
    if (n != 0) std::memcpy(&bytes[60], cdb, n);
    bytes[25] = static_cast<u8>(n);
  }

  const u8* Sense() const { return &bytes[76]; }
  u8* Sense() { return &bytes[76]; }
  void SetSense(const u8* sense, size_t length) {
    const size_t n = length < kSenseSize ? length : kSenseSize;
    std::memset(&bytes[76], 0, kSenseSize);
    if (n != 0) std::memcpy(&bytes[76], sense, n);
  }
};
static_assert(sizeof(ScsiRequest) == ScsiRequest::kSize);

// Bus-device-reset request (code 4). Length: 72 bytes.
//   0  u8      command code (4)
//   1  u8      status
//   2  u8      host adapter
//   3  u8      flags (50h: event notify | 10h)
//   4  u32     reserved
//   8  u8      target
//   9  u8      logical unit
//  10  14      reserved
//  24  ptr(8)  completion event handle
//  32  40      reserved
struct AspiResetRequest {
  static constexpr size_t kSize = 72;
  static constexpr u8 kFlags = 0x50;

  alignas(8) std::array<u8, kSize> bytes{};

  u8* Data() { return bytes.data(); }
  const u8* Data() const { return bytes.data(); }
  void Clear() { bytes.fill(0); }

  u8 CommandCode() const { return bytes[0]; }
  void SetCommandCode(u8 v) { bytes[0] = v; }
  u8 Status() const { return bytes[1]; }
  void SetStatus(u8 v) { bytes[1] = v; }
  u8 HostAdapter() const { return bytes[2]; }
  void SetHostAdapter(u8 v) { bytes[2] = v; }
  u8 Flags() const { return bytes[3]; }
  void SetFlags(u8 v) { bytes[3] = v; }
  u8 Target() const { return bytes[8]; }
  void SetTarget(u8 v) { bytes[8] = v; }
  u8 Lun() const { return bytes[9]; }
  void SetLun(u8 v) { bytes[9] = v; }
  void* EventHandle() const { return detail::LoadPointer(&bytes[24]); }
  void SetEventHandle(void* h) { detail::StorePointer(&bytes[24], h); }
};
static_assert(sizeof(AspiResetRequest) == AspiResetRequest::kSize);

// Get/set time-outs request (code 8). Carries no event: the module answers it at once.
// Length: 16 bytes.
//   0  u8   command code (8)
//   1  u8   status
//   2  u8   host adapter
//   3  u8   flags (10h: set)
//   4  u32  reserved
//   8  u8   target (FFh: every target of the adapter)
//   9  u8   logical unit (FFh: every unit)
//  10  u16  reserved
//  12  u32  time-out value
struct AspiTimeoutRequest {
  static constexpr size_t kSize = 16;
  static constexpr u8 kAllTargets = 0xFF;
  static constexpr u8 kAllLuns = 0xFF;

  alignas(8) std::array<u8, kSize> bytes{};

  u8* Data() { return bytes.data(); }
  const u8* Data() const { return bytes.data(); }
  void Clear() { bytes.fill(0); }

  u8 CommandCode() const { return bytes[0]; }
  void SetCommandCode(u8 v) { bytes[0] = v; }
  u8 Status() const { return bytes[1]; }
  void SetStatus(u8 v) { bytes[1] = v; }
  u8 HostAdapter() const { return bytes[2]; }
  void SetHostAdapter(u8 v) { bytes[2] = v; }
  u8 Flags() const { return bytes[3]; }
  void SetFlags(u8 v) { bytes[3] = v; }
  u8 Target() const { return bytes[8]; }
  void SetTarget(u8 v) { bytes[8] = v; }
  u8 Lun() const { return bytes[9]; }
  void SetLun(u8 v) { bytes[9] = v; }
  u32 Timeout() const { return bytes::LoadLe32(&bytes[12]); }
  void SetTimeout(u32 v) { bytes::StoreLe32(&bytes[12], v); }
};
static_assert(sizeof(AspiTimeoutRequest) == AspiTimeoutRequest::kSize);

// Fixed-format sense data, decoded in one place.
struct SenseFields {
  u8 key = 0;               // byte 2, low nibble
  u8 additionalLength = 0;  // byte 7
  u8 asc = 0;               // byte 12
  u8 ascq = 0;              // byte 13
};
// sense must hold at least 14 bytes.
inline SenseFields DecodeSense(const u8* sense) {
  return SenseFields{static_cast<u8>(sense[2] & 0x0F), sense[7], sense[12], sense[13]};
}
