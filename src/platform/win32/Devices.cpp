// Drives through the Windows storage stack: "\\.\X:" opened once per device session (else for
// every command), SCSI pass-through with a caller-supplied data buffer (the DIRECT form), the
// port/target of a letter.
#include "platform/Devices.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/Win32.h"

// After <windows.h>, which they need for their base types.
#include <winioctl.h>
#include <ntddscsi.h>

namespace platform {
namespace {

constexpr DWORD kIoctlScsiPassThroughDirect = 0x4D014;
constexpr DWORD kIoctlScsiGetAddress = 0x41018;
static_assert(kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
static_assert(kIoctlScsiGetAddress == IOCTL_SCSI_GET_ADDRESS);

// The pass-through request: SCSI_PASS_THROUGH_DIRECT, a filler and the sense buffer, the whole
// block both input and output of one DeviceIoControl. The data pointer is 8 bytes on x64 and 4 on
// x86, and the fields after it move with it. Length: 96 bytes on x64, 80 on x86.
//   x64 x86
//    0   0  u16   Length (56 or 44, the size of SCSI_PASS_THROUGH_DIRECT)
//    2   2  u8    ScsiStatus (out)
//    3   3  u8    PathId
//    4   4  u8    TargetId
//    5   5  u8    Lun
//    6   6  u8    CdbLength
//    7   7  u8    SenseInfoLength
//    8   8  u8    DataIn (0 out, 1 in, 2 no data)
//    9   9  3     padding
//   12  12  u32   DataTransferLength
//   16  16  u32   TimeOutValue (seconds)
//   20   -  4     padding (x64)
//   24  20  ptr   DataBuffer
//   32  24  u32   SenseInfoOffset (the sense buffer below)
//   36  28  16    Cdb
//   52   -  4     padding (x64)
//   56  44  u32   filler
//   60  48  32    sense buffer
//   92   -  4     padding (x64)
struct PassThroughBlock {
  static constexpr bool kX86 = sizeof(void*) == 4;
  static constexpr size_t kDataBufferOffset = kX86 ? 20 : 24;
  static constexpr size_t kSenseInfoOffsetOffset = kDataBufferOffset + sizeof(void*);
  static constexpr size_t kCdbOffset = kSenseInfoOffsetOffset + 4;
  static constexpr u16 kHeaderLength = kX86 ? 44 : 56;
  static constexpr u32 kSenseOffset = kHeaderLength + 4;
  static constexpr size_t kSenseSize = 32;
  static constexpr size_t kCdbSize = 16;
  static constexpr size_t kSize = kX86 ? 80 : 96;

  alignas(8) std::array<u8, kSize> bytes{};

  void Fill(const PassThroughCommand& c) {
    bytes.fill(0);
    bytes::StoreLe16(&bytes[0], kHeaderLength);
    bytes[3] = 0;  // PathId, TargetId, Lun: the device path already names the unit
    bytes[4] = 0;
    bytes[5] = 0;
    const size_t cdbLength = c.cdbLength < kCdbSize ? c.cdbLength : kCdbSize;
    bytes[6] = static_cast<u8>(cdbLength);
    bytes[7] = c.senseLength < kSenseSize ? c.senseLength : static_cast<u8>(kSenseSize);
    bytes[8] = static_cast<u8>(c.direction);
    const u32 length = c.direction == DataDirection::None ? 0 : c.dataLength;
    bytes::StoreLe32(&bytes[12], length);
    bytes::StoreLe32(&bytes[16], c.timeoutSeconds);
    const auto buffer = reinterpret_cast<uintptr_t>(length != 0 ? c.data : nullptr);
    if constexpr (kX86) {
      bytes::StoreLe32(&bytes[kDataBufferOffset], static_cast<u32>(buffer));
    } else {
      bytes::StoreLe64(&bytes[kDataBufferOffset], static_cast<u64>(buffer));
    }
    bytes::StoreLe32(&bytes[kSenseInfoOffsetOffset], kSenseOffset);
    if (cdbLength != 0 && c.cdb != nullptr) std::memcpy(&bytes[kCdbOffset], c.cdb, cdbLength);
  }

  u8 ScsiStatus() const { return bytes[2]; }
  const u8* Sense() const { return &bytes[kSenseOffset]; }
};
static_assert(PassThroughBlock::kSenseOffset + PassThroughBlock::kSenseSize <= PassThroughBlock::kSize);
static_assert(PassThroughBlock::kSize % 8 == 0);

// The offsets above are ours; these hold them against the platform's own declaration, which the
// compiler lays out for the architecture being built.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == PassThroughBlock::kHeaderLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == 3);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == 4);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == PassThroughBlock::kDataBufferOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) ==
              PassThroughBlock::kSenseInfoOffsetOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == PassThroughBlock::kCdbOffset);
static_assert(PassThroughBlock::kX86 ? PassThroughBlock::kSenseOffset == 48
                                     : PassThroughBlock::kSenseOffset == 60);
// The block as the platform's samples declare it: the direct record, a ULONG filler, 32 bytes
// of sense.
struct PassThroughWithSense {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG filler;
  UCHAR sense[32];
};
static_assert(offsetof(PassThroughWithSense, filler) == PassThroughBlock::kHeaderLength);
static_assert(offsetof(PassThroughWithSense, sense) == PassThroughBlock::kSenseOffset);
static_assert(sizeof(PassThroughWithSense) <= PassThroughBlock::kSize);
static_assert(SCSI_IOCTL_DATA_OUT == static_cast<int>(DataDirection::Out));
static_assert(SCSI_IOCTL_DATA_IN == static_cast<int>(DataDirection::In));
static_assert(SCSI_IOCTL_DATA_UNSPECIFIED == static_cast<int>(DataDirection::None));

// SCSI_ADDRESS as IOCTL_SCSI_GET_ADDRESS returns it.
//   0  u32  Length
//   4  u8   PortNumber
//   5  u8   PathId
//   6  u8   TargetId
//   7  u8   Lun
constexpr size_t kAddressPortOffset = 4;
constexpr size_t kAddressTargetOffset = 6;
static_assert(offsetof(SCSI_ADDRESS, PortNumber) == kAddressPortOffset);
static_assert(offsetof(SCSI_ADDRESS, TargetId) == kAddressTargetOffset);

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string DevicePath(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// One open of "\\.\X:", closed when it goes.
class DeviceHandle {
 public:
  DeviceHandle() = default;
  ~DeviceHandle() {
    if (IsOpen()) ::CloseHandle(handle_);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  bool Open(char letter, DWORD access, DWORD share) {
    if (!IsLetter(letter)) return false;
    handle_ = ::CreateFileA(DevicePath(letter).c_str(), access, share, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    return IsOpen();
  }
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

DriveType QueryDriveType(char letter) {
  if (!IsLetter(letter)) return DriveType::NoRootDir;
  const std::string root = std::string(1, letter) + ":\\";
  switch (::GetDriveTypeA(root.c_str())) {
    case DRIVE_NO_ROOT_DIR: return DriveType::NoRootDir;
    case DRIVE_REMOVABLE: return DriveType::Removable;
    case DRIVE_FIXED: return DriveType::Fixed;
    case DRIVE_REMOTE: return DriveType::Remote;
    case DRIVE_CDROM: return DriveType::CdRom;
    case DRIVE_RAMDISK: return DriveType::RamDisk;
    default: return DriveType::Unknown;
  }
}

bool GetScsiAddress(char letter, u8* port, u8* target) {
  DeviceHandle device;
  if (!device.Open(letter, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE)) return false;
  // Some port drivers write more than SCSI_ADDRESS; the room costs nothing.
  std::array<u8, 2048> answer{};
  DWORD returned = 0;
  if (!::DeviceIoControl(device.Get(), kIoctlScsiGetAddress, nullptr, 0, answer.data(),
                         static_cast<DWORD>(answer.size()), &returned, nullptr)) {
    return false;
  }
  *port = answer[kAddressPortOffset];
  *target = answer[kAddressTargetOffset];
  return true;
}

namespace {

// The devices a session holds open, by drive letter (upper case).
struct HeldDevices {
  std::mutex mutex;
  bool session = false;
  std::map<char, std::shared_ptr<DeviceHandle>> byLetter;
};

HeldDevices& Held() {
  static HeldDevices held;
  return held;
}

std::shared_ptr<DeviceHandle> OpenForCommands(char letter) {
  // Read-write first (writing commands need it), then read-only for users without the right.
  auto device = std::make_shared<DeviceHandle>();
  if (!device->Open(letter, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE) &&
      !device->Open(letter, GENERIC_READ, FILE_SHARE_READ)) {
    return nullptr;
  }
  return device;
}

char UpperLetter(char letter) {
  return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
}

}  // namespace

PassThroughResult PassThrough(char letter, PassThroughCommand* command) {
  std::shared_ptr<DeviceHandle> device;
  {
    HeldDevices& held = Held();
    std::lock_guard lock(held.mutex);
    if (held.session) {
      std::shared_ptr<DeviceHandle>& slot = held.byLetter[UpperLetter(letter)];
      if (slot == nullptr) slot = OpenForCommands(letter);
      device = slot;
    } else {
      device = OpenForCommands(letter);
    }
  }
  if (device == nullptr) return PassThroughResult::NotOpened;

  PassThroughBlock block;
  block.Fill(*command);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(device->Get(), kIoctlScsiPassThroughDirect, block.bytes.data(),
                                    static_cast<DWORD>(block.bytes.size()), block.bytes.data(),
                                    static_cast<DWORD>(block.bytes.size()), &returned, nullptr);
  if (!ok) {
    // The device may be gone (unplugged, driver reloaded): the next command opens it again.
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEV_NOT_EXIST) {
      HeldDevices& held = Held();
      std::lock_guard lock(held.mutex);
      const auto it = held.byLetter.find(UpperLetter(letter));
      if (it != held.byLetter.end() && it->second == device) held.byLetter.erase(it);
    }
  }
  command->scsiStatus = block.ScsiStatus();
  const size_t keep = command->senseLength < sizeof(command->sense) ? command->senseLength
                                                                    : sizeof(command->sense);
  std::memset(command->sense, 0, sizeof(command->sense));
  std::memcpy(command->sense, block.Sense(), keep);
  return ok ? PassThroughResult::Completed : PassThroughResult::Failed;
}

void BeginDeviceSession() {
  HeldDevices& held = Held();
  std::lock_guard lock(held.mutex);
  held.session = true;
}

void EndDeviceSession() {
  std::map<char, std::shared_ptr<DeviceHandle>> closing;
  {
    HeldDevices& held = Held();
    std::lock_guard lock(held.mutex);
    held.session = false;
    closing.swap(held.byLetter);
  }
}

}  // namespace platform
