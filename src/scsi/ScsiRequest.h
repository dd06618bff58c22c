// The ASPI request records, byte for byte as an ASPI module reads them. These records are the
// only place that knows their offsets: the executor, the DVD copy's own command path and anything
// else that talks to an ASPI module fill and read them through the named accessors below.
//
// All three records are little-endian and packed. They are those of the ASPI layer of the build's
// own architecture: a 64-bit process can only load a 64-bit layer and a 32-bit process a 32-bit
// one, and the two lay their records out differently. Pointer-sized fields (the data buffer, the
// completion event) take 8 bytes on x64 and 4 on x86, and every field after one moves with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Bytes.h"
#include "scsi/Sense.h"

// ASPI command codes (byte 0 of every record).
inline constexpr u8 SC_EXEC_SCSI_CMD = 0x02;
inline constexpr u8 SC_RESET_DEV = 0x04;
inline constexpr u8 SC_GETSET_TIMEOUTS = 0x08;

// Request status (byte 1), written by the ASPI module or the pass-through path.
inline constexpr u8 SS_PENDING = 0x00;
inline constexpr u8 SS_COMP = 0x01;
inline constexpr u8 SS_ERR = 0x04;
// The ASPI layer refused a transfer larger than its adapter takes.
inline constexpr u8 SS_BUFFER_TO_BIG = 0xE6;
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
inline constexpr u8 kRequestSenseLength = sense::kFixedSize;

namespace detail {
inline constexpr size_t kPointerSize = sizeof(void*);
static_assert(kPointerSize == 8 || kPointerSize == 4, "ASPI records exist for x64 and x86 only");
inline constexpr bool kX86 = kPointerSize == 4;

inline void StorePointer(u8* p, const void* pointer) {
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  if constexpr (kX86) {
    bytes::StoreLe32(p, static_cast<u32>(value));
  } else {
    bytes::StoreLe64(p, static_cast<u64>(value));
  }
}
inline void* LoadPointer(const u8* p) {
  if constexpr (kX86) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bytes::LoadLe32(p)));
  } else {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bytes::LoadLe64(p)));
  }
}

// The first ten bytes every record shares (command code, status, host adapter, flags, target,
// logical unit) and the whole record as bytes, over the `bytes` array of the record.
template <typename Record>
struct AspiRecord {
  u8* Data() { return Bytes().data(); }
  const u8* Data() const { return Bytes().data(); }
  void Clear() { Bytes().fill(0); }

  u8 CommandCode() const { return Bytes()[0]; }
  void SetCommandCode(u8 v) { Bytes()[0] = v; }
  u8 Status() const { return Bytes()[1]; }
  void SetStatus(u8 v) { Bytes()[1] = v; }
  u8 HostAdapter() const { return Bytes()[2]; }
  void SetHostAdapter(u8 v) { Bytes()[2] = v; }
  u8 Flags() const { return Bytes()[3]; }
  void SetFlags(u8 v) { Bytes()[3] = v; }
  u8 Target() const { return Bytes()[8]; }
  void SetTarget(u8 v) { Bytes()[8] = v; }
  u8 Lun() const { return Bytes()[9]; }
  void SetLun(u8 v) { Bytes()[9] = v; }

 private:
  auto& Bytes() { return static_cast<Record&>(*this).bytes; }
  const auto& Bytes() const { return static_cast<const Record&>(*this).bytes; }
};
}  // namespace detail

// Execute-command request (code 2). Length: 108 bytes on x64, 80 on x86.
//   x64 x86
//    0   0  u8    command code (2)
//    1   1  u8    status
//    2   2  u8    host adapter
//    3   3  u8    flags: direction (08h in, 10h out or none) | 40h event notify
//    4   4  u32   reserved
//    8   8  u8    target
//    9   9  u8    logical unit
//   10  10  u16   reserved
//   12  12  u32   data length
//   16  16  ptr   data pointer
//   24  20  u8    sense length
//   25  21  u8    CDB length
//   26  22  u8    host adapter status
//   27  23  u8    target status (SCSI status byte)
//   28  24  ptr   completion event handle
//   36  28  24/20 reserved
//   60  48  16    CDB
//   76  64  32/16 sense area (fixed-format sense data)
struct ScsiRequest : detail::AspiRecord<ScsiRequest> {
  static constexpr size_t kPointer = detail::kPointerSize;
  static constexpr size_t kDataPointerOffset = 16;
  static constexpr size_t kSenseLengthOffset = kDataPointerOffset + kPointer;
  static constexpr size_t kCdbLengthOffset = kSenseLengthOffset + 1;
  static constexpr size_t kHostAdapterStatusOffset = kSenseLengthOffset + 2;
  static constexpr size_t kTargetStatusOffset = kSenseLengthOffset + 3;
  static constexpr size_t kEventOffset = kSenseLengthOffset + 4;
  static constexpr size_t kCdbOffset = detail::kX86 ? 48 : 60;
  static constexpr size_t kCdbSize = 16;
  static constexpr size_t kSenseOffset = kCdbOffset + kCdbSize;
  static constexpr size_t kSenseSize = detail::kX86 ? 16 : 32;
  static constexpr size_t kSize = kSenseOffset + kSenseSize;
  // Everything before the sense area: the DVD copy clears only this much.
  static constexpr size_t kHeaderSize = kSenseOffset;

  alignas(4) std::array<u8, kSize> bytes{};

  void ClearHeader() { std::memset(bytes.data(), 0, kHeaderSize); }

  u32 DataLength() const { return bytes::LoadLe32(&bytes[12]); }
  void SetDataLength(u32 v) { bytes::StoreLe32(&bytes[12], v); }
  void* DataPointer() const { return detail::LoadPointer(&bytes[kDataPointerOffset]); }
  void SetDataPointer(const void* p) { detail::StorePointer(&bytes[kDataPointerOffset], p); }
  u8 SenseLength() const { return bytes[kSenseLengthOffset]; }
  void SetSenseLength(u8 v) { bytes[kSenseLengthOffset] = v; }
  u8 CdbLength() const { return bytes[kCdbLengthOffset]; }
  u8 HostAdapterStatus() const { return bytes[kHostAdapterStatusOffset]; }
  void SetHostAdapterStatus(u8 v) { bytes[kHostAdapterStatusOffset] = v; }
  u8 TargetStatus() const { return bytes[kTargetStatusOffset]; }
  void SetTargetStatus(u8 v) { bytes[kTargetStatusOffset] = v; }
  void* EventHandle() const { return detail::LoadPointer(&bytes[kEventOffset]); }
  void SetEventHandle(void* h) { detail::StorePointer(&bytes[kEventOffset], h); }

  const u8* Cdb() const { return &bytes[kCdbOffset]; }
  // Stores the CDB and its length. A CDB never exceeds the 16 bytes of the record; anything
  // longer is cut there, and the length says what was kept.
  void SetCdb(const u8* cdb, u8 length) {
    const size_t n = length < kCdbSize ? length : kCdbSize;
    std::memset(&bytes[kCdbOffset], 0, kCdbSize);
    if (n != 0) std::memcpy(&bytes[kCdbOffset], cdb, n);
    bytes[kCdbLengthOffset] = static_cast<u8>(n);
  }

  const u8* Sense() const { return &bytes[kSenseOffset]; }
  u8* Sense() { return &bytes[kSenseOffset]; }
  // Keeps what fits in the sense area: all 32 bytes on x64, 16 on x86.
  void SetSense(const u8* sense, size_t length) {
    const size_t n = length < kSenseSize ? length : kSenseSize;
    std::memset(&bytes[kSenseOffset], 0, kSenseSize);
    if (n != 0) std::memcpy(&bytes[kSenseOffset], sense, n);
  }
};
static_assert(sizeof(ScsiRequest) == ScsiRequest::kSize);
static_assert(ScsiRequest::kSize == (detail::kX86 ? 80 : 108));
static_assert(kRequestSenseLength <= ScsiRequest::kSenseSize);

// Bus-device-reset request (code 4). Length: 72 bytes on x64, 64 on x86.
//   0  u8      command code (4)
//   1  u8      status
//   2  u8      host adapter
//   3  u8      flags (50h: event notify | 10h)
//   4  u32     reserved
//   8  u8      target
//   9  u8      logical unit
//  10  12      reserved
//  22  u8      host adapter status
//  23  u8      target status
//  24  ptr     completion event handle
//  32  40      reserved (x64); 28 36 reserved (x86)
struct AspiResetRequest : detail::AspiRecord<AspiResetRequest> {
  static constexpr size_t kEventOffset = 24;
  static constexpr size_t kSize = detail::kX86 ? 64 : 72;
  static constexpr u8 kFlags = 0x50;

  alignas(8) std::array<u8, kSize> bytes{};

  void* EventHandle() const { return detail::LoadPointer(&bytes[kEventOffset]); }
  void SetEventHandle(void* h) { detail::StorePointer(&bytes[kEventOffset], h); }
};
static_assert(sizeof(AspiResetRequest) == AspiResetRequest::kSize);

// Get/set time-outs request (code 8). Carries no event: the module answers it at once.
// Length: 16 bytes on x64, 14 on x86, where the value follows the logical unit unaligned.
//   0  u8   command code (8)
//   1  u8   status
//   2  u8   host adapter
//   3  u8   flags (10h: set)
//   4  u32  reserved
//   8  u8   target (FFh: every target of the adapter)
//   9  u8   logical unit (FFh: every unit)
//  10  u16  reserved (x64)
//  12  u32  time-out value (x64); 10 on x86
struct AspiTimeoutRequest : detail::AspiRecord<AspiTimeoutRequest> {
  static constexpr size_t kTimeoutOffset = detail::kX86 ? 10 : 12;
  static constexpr size_t kSize = kTimeoutOffset + 4;
  static constexpr u8 kAllTargets = 0xFF;
  static constexpr u8 kAllLuns = 0xFF;

  alignas(2) std::array<u8, kSize> bytes{};

  u32 Timeout() const { return bytes::LoadLe32(&bytes[kTimeoutOffset]); }
  void SetTimeout(u32 v) { bytes::StoreLe32(&bytes[kTimeoutOffset], v); }
};
static_assert(sizeof(AspiTimeoutRequest) == AspiTimeoutRequest::kSize);

#if UINTPTR_MAX == UINT32_MAX
// The three records as the ASPI for Win32 header declares them for x86, field for field (MinGW
// ships no ASPI header). The compiler lays them out with its own 4-byte pointers; the offsets of
// the records above must be these.
namespace wnaspi32_x86 {
#pragma pack(push, 1)
struct SRB_ExecSCSICmd {
  u8 SRB_Cmd;
  u8 SRB_Status;
  u8 SRB_HaId;
  u8 SRB_Flags;
  u32 SRB_Hdr_Rsvd;
  u8 SRB_Target;
  u8 SRB_Lun;
  u16 SRB_Rsvd1;
  u32 SRB_BufLen;
  u8* SRB_BufPointer;
  u8 SRB_SenseLen;
  u8 SRB_CDBLen;
  u8 SRB_HaStat;
  u8 SRB_TargStat;
  void* SRB_PostProc;
  u8 SRB_Rsvd2[20];
  u8 CDBByte[16];
  u8 SenseArea[14 + 2];  // SENSE_LEN + 2
};
struct SRB_BusDeviceReset {
  u8 SRB_Cmd;
  u8 SRB_Status;
  u8 SRB_HaId;
  u8 SRB_Flags;
  u32 SRB_Hdr_Rsvd;
  u8 SRB_Target;
  u8 SRB_Lun;
  u8 SRB_Rsvd1[12];
  u8 SRB_HaStat;
  u8 SRB_TargStat;
  void* SRB_PostProc;
  u8 SRB_Rsvd2[36];
};
struct SRB_GetSetTimeouts {
  u8 SRB_Cmd;
  u8 SRB_Status;
  u8 SRB_HaId;
  u8 SRB_Flags;
  u32 SRB_Hdr_Rsvd;
  u8 SRB_Target;
  u8 SRB_Lun;
  u32 SRB_Timeout;
};
#pragma pack(pop)
}  // namespace wnaspi32_x86

namespace detail {
using wnaspi32_x86::SRB_BusDeviceReset;
using wnaspi32_x86::SRB_ExecSCSICmd;
using wnaspi32_x86::SRB_GetSetTimeouts;
static_assert(sizeof(void*) == 4);
static_assert(sizeof(SRB_ExecSCSICmd) == ScsiRequest::kSize);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_Status) == 1);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_HaId) == 2);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_Flags) == 3);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_Target) == 8);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_Lun) == 9);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_BufLen) == 12);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_BufPointer) == ScsiRequest::kDataPointerOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_SenseLen) == ScsiRequest::kSenseLengthOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_CDBLen) == ScsiRequest::kCdbLengthOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_HaStat) == ScsiRequest::kHostAdapterStatusOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_TargStat) == ScsiRequest::kTargetStatusOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_PostProc) == ScsiRequest::kEventOffset);
static_assert(offsetof(SRB_ExecSCSICmd, CDBByte) == ScsiRequest::kCdbOffset);
static_assert(offsetof(SRB_ExecSCSICmd, SenseArea) == ScsiRequest::kSenseOffset);
static_assert(sizeof(SRB_ExecSCSICmd::SenseArea) == ScsiRequest::kSenseSize);
static_assert(sizeof(SRB_BusDeviceReset) == AspiResetRequest::kSize);
static_assert(offsetof(SRB_BusDeviceReset, SRB_Flags) == 3);
static_assert(offsetof(SRB_BusDeviceReset, SRB_Target) == 8);
static_assert(offsetof(SRB_BusDeviceReset, SRB_Lun) == 9);
static_assert(offsetof(SRB_BusDeviceReset, SRB_PostProc) == AspiResetRequest::kEventOffset);
static_assert(sizeof(SRB_GetSetTimeouts) == AspiTimeoutRequest::kSize);
static_assert(offsetof(SRB_GetSetTimeouts, SRB_Target) == 8);
static_assert(offsetof(SRB_GetSetTimeouts, SRB_Lun) == 9);
static_assert(offsetof(SRB_GetSetTimeouts, SRB_Timeout) == AspiTimeoutRequest::kTimeoutOffset);
}  // namespace detail
#endif
