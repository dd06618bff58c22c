#include "scsi/Executor.h"

#include <cstring>

#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "platform/Devices.h"
#include "platform/Modules.h"
#include "platform/Sync.h"
#include "scsi/Opcodes.h"
#include "scsi/RequestPassThrough.h"
#include "scsi/ScsiRequest.h"

namespace {

constexpr u32 kPassThroughTimeoutSeconds = 120;

// Error code that names a sense key; -1 for the keys the error table has no text for
// (7 COPY ABORTED, 10 OBSOLETE, 12 EQUAL and 15 RESERVED).
int ErrorCodeOfSenseKey(u8 senseKey) {
  static constexpr int kCodes[16] = {0, 1, 2, 3, 4, 5, 6, -1, 7, 8, -1, 9, -1, 10, 11, -1};
  return kCodes[senseKey & 0x0F];
}

// The ASPI layer answers at once with the request status; 0 means it is still working and will
// signal the request's event when done. Both records keep their status in byte 1.
void SendAspi(u8* record, platform::Event& event) {
  if (theDeviceState.sendASPI32Command(record) == SS_PENDING) event.Wait(-1);
}

}  // namespace

int InitASPI32Library(const char* libraryName) {
  // The exports bracket their work with InitASPI32Library and ExitASPI32Library: a pass-through
  // drive is opened once for all of it.
  platform::BeginDeviceSession();
  platform::ModuleHandle module = platform::LoadModule(libraryName);
  if (module == nullptr) return 0;
  // A module left loaded by an earlier call is replaced, not leaked.
  if (theDeviceState.aspiModule != nullptr && theDeviceState.aspiModule != module) {
    platform::FreeModule(theDeviceState.aspiModule);
  }
  theDeviceState.aspiModule = module;
  theDeviceState.getASPI32SupportInfo =
      reinterpret_cast<AspiSupportInfoFn>(platform::FindSymbol(module, kAspiSupportInfoName));
  theDeviceState.sendASPI32Command =
      reinterpret_cast<AspiSendCommandFn>(platform::FindSymbol(module, kAspiSendCommandName));
  if (theDeviceState.getASPI32SupportInfo == nullptr ||
      theDeviceState.sendASPI32Command == nullptr) {
    return 0;
  }
  const u8 status = static_cast<u8>(theDeviceState.getASPI32SupportInfo() >> 8);
  // A layer that sees no adapters still works as a layer; only a broken one sends the call to
  // pass-through.
  return (status == SS_COMP || status == SS_NO_ADAPTERS) ? 1 : 0;
}

int ExitASPI32Library() {
  platform::EndDeviceSession();
  if (theDeviceState.aspiModule != nullptr) {
    platform::FreeModule(theDeviceState.aspiModule);
    theDeviceState.aspiModule = nullptr;
    theDeviceState.getASPI32SupportInfo = nullptr;
    theDeviceState.sendASPI32Command = nullptr;
  }
  return 1;
}

u8 ExecPassThrough(char driveLetter, ScsiRequest* request) {
  return SendRequestByPassThrough(driveLetter, request, kPassThroughTimeoutSeconds);
}

int ExecScsiCmd(const u8* cdb, u8 cdbLength, void* buffer, u32 bufferLength, u8 direction,
                int report) {
  ScsiRequest request;
  request.SetCommandCode(SC_EXEC_SCSI_CMD);
  request.SetHostAdapter(theDeviceState.hostAdapter);
  request.SetFlags(static_cast<u8>(direction | SRB_EVENT_NOTIFY));
  request.SetTarget(theDeviceState.targetId);
  request.SetLun(0);
  request.SetDataLength(bufferLength);
  request.SetDataPointer(buffer);
  request.SetSenseLength(kRequestSenseLength);
  request.SetCdb(cdb, cdbLength);

  bool sendThrew = false;
  {
    platform::Event event(false);
    request.SetEventHandle(event.Handle());
    try {
      if (theDeviceState.usePassThrough != 0) {
        ExecPassThrough(theDeviceState.driveLetter, &request);
      } else if (theDeviceState.sendASPI32Command != nullptr) {
        SendAspi(request.Data(), event);
      }
    } catch (...) {
      // The send is someone else's code (the ASPI module, the OS); whatever it throws, the
      // command did not complete.
      sendThrew = true;
    }
  }

  std::memcpy(theDeviceState.lastSense, request.Sense(), sizeof(theDeviceState.lastSense));
  if (request.Status() == SS_COMP && !sendThrew) return 1;

  const u8 opcode = request.Cdb()[0];
  // TEST UNIT READY fails whenever there is no medium; that is an answer, not an error.
  if (opcode != op::kTestUnitReady && report != 0) {
    const SenseFields sense = DecodeSense(request.Sense());
    theErrorLog.Append("ExecScsiCmd error:");
    theErrorLog.HexDump(request.Cdb(), request.CdbLength());
    const int code = ErrorCodeOfSenseKey(sense.key);
    if (code >= 0) theErrorLog.LogErrorCode(static_cast<u32>(code));
    theErrorLog.Printf("(Sense key=%d,ASC=%d,ASCQ=%d)", int{sense.key}, int{sense.asc},
                       int{sense.ascq});
    theErrorLog.Append("\r\n");
  }

  if ((opcode == op::kRead10 || opcode == op::kReadCd) &&
      (request.HostAdapterStatus() == HASTAT_TIMEOUT ||
       request.HostAdapterStatus() == HASTAT_COMMAND_TIMEOUT)) {
    // A read the ASPI layer gave up on leaves many drives hung on the bad area until they are
    // reset; the caller decides whether to read again.
    ResetDevice();
    RezeroUnit();
    theErrorLog.Append("Reset device .....\r\n");
  }
  return 0;
}

int ResetDevice() {
  AspiResetRequest request;
  request.SetCommandCode(SC_RESET_DEV);
  request.SetHostAdapter(theDeviceState.hostAdapter);
  request.SetFlags(AspiResetRequest::kFlags);
  request.SetTarget(theDeviceState.targetId);
  platform::Event event(false);
  request.SetEventHandle(event.Handle());
  if (theDeviceState.sendASPI32Command == nullptr) return 0;
  try {
    SendAspi(request.Data(), event);
  } catch (...) {
    // As for a command: the status the module left decides.
  }
  return request.Status() == SS_COMP ? 1 : 0;
}

int RezeroUnit() {
  const u8 cdb[6] = {0x01, 0, 0, 0, 0, 0};
  return ExecScsiCmd(cdb, sizeof(cdb), nullptr, 0, SRB_DIR_OUT, 1);
}

int GetScsiAddress(char driveLetter, u8* port, u8* target) {
  return platform::GetScsiAddress(driveLetter, port, target) ? 1 : 0;
}

char FindDriveLetter(u8 port, u8 target) {
  for (char letter = 'C'; letter <= 'Y'; ++letter) {
    if (platform::QueryDriveType(letter) != platform::DriveType::CdRom) continue;
    u8 foundPort = 255;
    u8 foundTarget = 255;
    GetScsiAddress(letter, &foundPort, &foundTarget);
    if (foundPort == port && foundTarget == target) return letter;
  }
  return ' ';
}
