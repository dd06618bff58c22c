#include "dvdcopy/Direct.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/Devices.h"
#include "platform/Sync.h"
#include "scsi/Commands.h"
#include "scsi/Device.h"
#include "scsi/RequestPassThrough.h"
#include "scsi/ScsiRequest.h"
#include "scsi/Sense.h"

DirectPathState DirectState;

namespace {

constexpr const char kAspiModuleName[] = "wnaspi32.dll";
constexpr u32 kSectorSize = 2048;
// The copy's READ CAPACITY moves its 8 bytes into a buffer of this size.
constexpr u32 kCapacityBufferSize = 800;

u8 AdapterOf(DirectAddress address) { return static_cast<u8>(address >> 16); }
u8 TargetOf(DirectAddress address) { return static_cast<u8>(address >> 8); }

// The copy's own device session: nothing logged, no reset after a time-out.
ScsiDevice& DirectDevice() {
  static ScsiDevice device;
  return device;
}

// The session, pointed at the address by the path DirectState has chosen.
ScsiDevice& Session(DirectAddress address) {
  ScsiPath path;
  path.kind = DirectState.spti != 0 ? ScsiPath::Kind::PassThrough : ScsiPath::Kind::Aspi;
  path.sendAspi = DirectState.sendASPI32Command;
  path.hostAdapter = AdapterOf(address);
  path.target = TargetOf(address);
  path.letter = static_cast<char>(address & 0xFF);
  ScsiDevice& device = DirectDevice();
  device.SetPath(path);
  device.SetTimeoutSeconds(DirectState.sptiTimeout);
  return device;
}

// What DirectState keeps of a request. A letter without a device is no special case on this
// path: the request simply failed, with status 4 and no sense.
bool Keep(const ScsiStatus& status) {
  const bool passThrough = DirectState.spti != 0;
  DirectState.lastSrbStatus = passThrough && !status.sent ? SS_ERR : status.requestStatus;
  const SenseFields sense = status.Good() ? SenseFields{} : status.sense;
  DirectState.lastSenseKey = sense.key;
  DirectState.lastAsc = sense.asc;
  DirectState.lastAscq = sense.ascq;
  return status.Good();
}

bool AbortSet(const void*) {
  const u32* flag = DirectState.abortFlag;
  return flag != nullptr &&
         std::atomic_ref<u32>(*const_cast<u32*>(flag)).load(std::memory_order_relaxed) != 0;
}

}  // namespace

int DirectSelectPath(u32 spti) {
  DirectState.spti = spti;
  DirectState.readSectors = kDirectReadSectors;
  if (spti != 0) {
    // The copy brackets its work with DirectSelectPath and DirectUnload: its drive is opened
    // once for all of it.
    platform::BeginDeviceSession();
    std::fputs("using SPTI ...\n", stdout);
    return 1;
  }
  std::fputs("using ASPI ... \n", stdout);
  if (DirectState.aspiModule != nullptr && DirectState.getASPI32SupportInfo != nullptr &&
      DirectState.sendASPI32Command != nullptr) {
    return 1;
  }
  if (DirectState.aspiModule == nullptr) {
    DirectState.aspiModule = platform::LoadModule(kAspiModuleName);
    if (DirectState.aspiModule == nullptr) return 0;
  }
  DirectState.getASPI32SupportInfo = reinterpret_cast<AspiSupportInfoFn>(
      platform::FindSymbol(DirectState.aspiModule, kAspiSupportInfoName));
  DirectState.sendASPI32Command = reinterpret_cast<AspiSendCommandFn>(
      platform::FindSymbol(DirectState.aspiModule, kAspiSendCommandName));
  if (DirectState.getASPI32SupportInfo != nullptr && DirectState.sendASPI32Command != nullptr &&
      DirectAspiSupported() != 0) {
    return 1;
  }
  platform::FreeModule(DirectState.aspiModule);
  DirectState.aspiModule = nullptr;
  DirectState.getASPI32SupportInfo = nullptr;
  DirectState.sendASPI32Command = nullptr;
  return 0;
}

u32 DirectAspiSupported() {
  if (DirectState.spti != 0) return 1;
  if (DirectState.getASPI32SupportInfo == nullptr) return 0;
  return DirectState.getASPI32SupportInfo();
}

void DirectUnload() {
  DirectState.abortFlag = nullptr;
  if (DirectState.spti != 0) {
    platform::EndDeviceSession();
    return;
  }
  DirectState.getASPI32SupportInfo = nullptr;
  DirectState.sendASPI32Command = nullptr;
  if (DirectState.aspiModule != nullptr) platform::FreeModule(DirectState.aspiModule);
  DirectState.aspiModule = nullptr;
}

u8 DirectPassThrough(char driveLetter, ScsiRequest* request) {
  // A letter without a device is no special case here: the request simply failed.
  if (SendRequestByPassThrough(driveLetter, request, DirectState.sptiTimeout) == 0) {
    request->SetStatus(SS_ERR);
    request->SetSense(nullptr, 0);
    request->SetTargetStatus(0);
  }
  return request->Status();
}

bool DirectExec(DirectAddress address, const u8* cdb, u8 cdbLength, void* data, u32 dataLength,
                u8 direction) {
  return Keep(Session(address).Execute({{cdb, cdbLength}, direction, data, dataLength, false}));
}

bool DirectReadCapacity(DirectAddress address, u32* blockLength, u32* lastLba) {
  u8 answer[kCapacityBufferSize] = {};
  Capacity capacity;
  if (!Keep(mmc::ReadCapacity(Session(address), &capacity, answer))) return false;
  if (lastLba != nullptr) *lastLba = capacity.lastLba;
  if (blockLength != nullptr) *blockLength = capacity.blockLength;
  return true;
}

bool DirectRead10(DirectAddress address, u32 lba, u16 count, u32 size, void* buffer) {
  const u32 length = size == kSectorSize ? u32{count} * kSectorSize : size;
  const std::span<u8> data(static_cast<u8*>(buffer), length);
  const u32 start = platform::GetTickCount();
  for (int retry = 0;; ++retry) {
    const ScsiStatus status =
        mmc::ReadSectors(Session(address), lba, count, data, READ_MODE_USER_DATA);
    if (Keep(status)) return true;
    if (status.kind != StatusClass::Retry && status.kind != StatusClass::Wait) return false;
    const u32 spent = platform::GetTickCount() - start;
    if (retry >= kDirectSettleRetries || spent >= kDirectSettleLimitMs) return false;
    if (!DirectWaitForUnitReady(address, kDirectSettleLimitMs - spent, kDirectSettlePollMs)) {
      // The wait's own requests must not stand for the read's outcome.
      Keep(status);
      return false;
    }
  }
}

bool DirectTestUnitReady(DirectAddress address) {
  return Keep(mmc::TestUnitReady(Session(address)));
}

bool DirectWaitForUnitReady(DirectAddress address, u32 limitMs, u32 pollMs) {
  ScsiDevice& device = Session(address);
  const bool ready = mmc::WaitForUnitReady(device, limitMs, pollMs, AbortSet);
  Keep(device.LastStatus());
  return ready;
}

bool DirectSetTimeout(DirectAddress address, u32 value) {
  if (DirectState.spti != 0) {
    DirectState.sptiTimeout = value;
    return true;
  }
  if (DirectState.sendASPI32Command == nullptr) return false;
  AspiTimeoutRequest request;
  request.Clear();
  request.SetCommandCode(SC_GETSET_TIMEOUTS);
  request.SetHostAdapter(AdapterOf(address));
  request.SetFlags(SRB_FLAG_SET);
  request.SetTarget(AspiTimeoutRequest::kAllTargets);
  request.SetLun(AspiTimeoutRequest::kAllLuns);
  request.SetTimeout(value);
  return DirectState.sendASPI32Command(request.Data()) == SS_COMP;
}

u32 DirectLastStatus() { return DirectState.lastSrbStatus; }

bool DirectTransferRefused(u16 count) {
  if (count <= 1 || DirectState.lastSrbStatus == SS_COMP) return false;
  const bool refused = DirectState.lastSrbStatus == SS_BUFFER_TO_BIG ||
                       (DirectState.lastSenseKey == sense::kIllegalRequest &&
                        DirectState.lastAsc == sense::kAscInvalidFieldInCdb);
  if (!refused) return false;
  DirectState.readSectors = static_cast<u16>(count / 2);
  return true;
}
