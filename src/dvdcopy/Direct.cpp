#include "dvdcopy/Direct.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/Devices.h"
#include "platform/Sync.h"
#include "scsi/RequestPassThrough.h"
#include "scsi/ScsiRequest.h"

DirectPathState DirectState;

namespace {

constexpr const char kAspiModuleName[] = "wnaspi32.dll";
constexpr u32 kSectorSize = 2048;
constexpr u32 kCapacityBufferSize = 800;

u8 AdapterOf(DirectAddress address) { return static_cast<u8>(address >> 16); }
u8 TargetOf(DirectAddress address) { return static_cast<u8>(address >> 8); }

// A request that throws (the ASPI module, the OS) has not completed; the callers that run
// requests treat that as failure rather than letting it reach the copy loop.
template <typename F>
bool Guarded(F&& request) {
  try {
    return request();
  } catch (...) {
    return false;
  }
}

bool AbortSet() {
  const u32* flag = DirectState.abortFlag;
  return flag != nullptr &&
         std::atomic_ref<u32>(*const_cast<u32*>(flag)).load(std::memory_order_relaxed) != 0;
}

SenseFields LastSense() {
  SenseFields sense;
  sense.key = DirectState.lastSenseKey;
  sense.asc = DirectState.lastAsc;
  sense.ascq = DirectState.lastAscq;
  return sense;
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
  platform::Event event(false);
  event.Reset();

  // The sense area is left as it is: only what precedes it is cleared.
  ScsiRequest request;
  request.ClearHeader();
  request.SetCommandCode(SC_EXEC_SCSI_CMD);
  request.SetHostAdapter(AdapterOf(address));
  request.SetFlags(static_cast<u8>(direction | SRB_EVENT_NOTIFY));
  request.SetTarget(TargetOf(address));
  request.SetLun(0);
  request.SetDataLength(dataLength);
  request.SetDataPointer(data);
  request.SetSenseLength(kRequestSenseLength);
  request.SetCdb(cdb, cdbLength);
  request.SetEventHandle(event.Handle());

  // Without an ASPI module nothing is sent and nothing will signal the event: the request keeps
  // the status it was cleared to and counts as failed.
  u32 sent = SS_ERR;
  if (DirectState.spti != 0) {
    sent = DirectPassThrough(static_cast<char>(address & 0xFF), &request);
  } else if (DirectState.sendASPI32Command != nullptr) {
    sent = DirectState.sendASPI32Command(request.Data());
  }
  if (sent == SS_PENDING) event.Wait(-1);
  DirectState.lastSrbStatus = request.Status();
  DirectState.lastSenseKey = 0;
  DirectState.lastAsc = 0;
  DirectState.lastAscq = 0;
  if (request.Status() != SS_COMP) {
    const SenseFields sense = DecodeSense(request.Sense());
    DirectState.lastSenseKey = sense.key;
    DirectState.lastAsc = sense.asc;
    DirectState.lastAscq = sense.ascq;
  }
  return request.Status() == SS_COMP;
}

bool DirectReadCapacity(DirectAddress address, u32* blockLength, u32* lastLba) {
  return Guarded([&] {
    u8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u8 answer[kCapacityBufferSize] = {};
    if (!DirectExec(address, cdb, sizeof(cdb), answer, sizeof(answer), SRB_DIR_IN)) return false;
    if (lastLba != nullptr) *lastLba = bytes::LoadBe32(&answer[0]);
    if (blockLength != nullptr) *blockLength = bytes::LoadBe32(&answer[4]);
    return true;
  });
}

bool DirectRead10(DirectAddress address, u32 lba, u16 count, u32 size, void* buffer) {
  return Guarded([&] {
    // A READ(10) block padded to 12 bytes, and sent as such.
    u8 cdb[12] = {};
    cdb[0] = 0x28;
    bytes::StoreBe32(&cdb[2], lba);
    bytes::StoreBe16(&cdb[7], count);
    const u32 length = size == kSectorSize ? u32{count} * kSectorSize : size;
    const u32 start = platform::GetTickCount();
    for (int retry = 0;; ++retry) {
      if (DirectExec(address, cdb, sizeof(cdb), buffer, length, SRB_DIR_IN)) return true;
      const SenseFields sense = LastSense();
      if (!IsUnitAttention(sense) && !IsBecomingReady(sense)) return false;
      const u32 spent = platform::GetTickCount() - start;
      if (retry >= kDirectSettleRetries || spent >= kDirectSettleLimitMs) return false;
      // The wait's own requests must not stand for the read's outcome.
      const u32 status = DirectState.lastSrbStatus;
      if (!DirectWaitForUnitReady(address, kDirectSettleLimitMs - spent, kDirectSettlePollMs)) {
        DirectState.lastSrbStatus = status;
        DirectState.lastSenseKey = sense.key;
        DirectState.lastAsc = sense.asc;
        DirectState.lastAscq = sense.ascq;
        return false;
      }
    }
  });
}

bool DirectTestUnitReady(DirectAddress address) {
  return Guarded([&] {
    u8 cdb[10] = {};
    return DirectExec(address, cdb, sizeof(cdb), nullptr, 0, SRB_DIR_IN);
  });
}

bool DirectWaitForUnitReady(DirectAddress address, u32 limitMs, u32 pollMs) {
  // A unit attention is reported once and then cleared; a few in a row (medium changed, then
  // power on) are normal, more mean the drive keeps resetting.
  constexpr int kUnitAttentionsInARow = 8;
  const u32 start = platform::GetTickCount();
  int attentions = 0;
  for (;;) {
    if (DirectTestUnitReady(address)) return true;
    const SenseFields sense = LastSense();
    if (IsUnitAttention(sense)) {
      if (++attentions > kUnitAttentionsInARow) return false;
      continue;
    }
    attentions = 0;
    if (!IsBecomingReady(sense)) return false;
    if (platform::GetTickCount() - start >= limitMs || AbortSet()) return false;
    platform::Sleep(pollMs);
  }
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
  constexpr u8 kIllegalRequest = 0x05;
  constexpr u8 kInvalidFieldInCdb = 0x24;
  if (count <= 1 || DirectState.lastSrbStatus == SS_COMP) return false;
  const bool refused = DirectState.lastSrbStatus == SS_BUFFER_TO_BIG ||
                       (DirectState.lastSenseKey == kIllegalRequest &&
                        DirectState.lastAsc == kInvalidFieldInCdb);
  if (!refused) return false;
  DirectState.readSectors = static_cast<u16>(count / 2);
  return true;
}
