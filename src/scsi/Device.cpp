#include "scsi/Device.h"

#include <cstring>

#include "platform/Sync.h"
#include "runtime/ErrorLog.h"
#include "scsi/Opcodes.h"
#include "scsi/RequestPassThrough.h"

namespace {

// The ASPI layer answers at once with the request status; 0 means it is still working and will
// signal the request's event when done. Every record keeps its status in byte 1.
void SendAspi(AspiSendCommandFn send, u8* record, platform::Event& event) {
  if (send(record) == SS_PENDING) event.Wait(-1);
}

bool IsRead(u8 opcode) { return opcode == op::kRead10 || opcode == op::kReadCd; }

bool IsAspiTimeout(u8 hostAdapterStatus) {
  return hostAdapterStatus == HASTAT_TIMEOUT || hostAdapterStatus == HASTAT_COMMAND_TIMEOUT;
}

void LogFailure(const ScsiRequest& request, const SenseFields& s) {
  theErrorLog.Append("ExecScsiCmd error:");
  theErrorLog.HexDump(request.Cdb(), request.CdbLength());
  const int code = ErrorCodeOfSenseKey(s.key);
  if (code >= 0) theErrorLog.LogErrorCode(static_cast<u32>(code));
  theErrorLog.Printf("(Sense key=%d,ASC=%d,ASCQ=%d)", int{s.key}, int{s.asc}, int{s.ascq});
  theErrorLog.Append("\r\n");
}

}  // namespace

ScsiStatus ScsiDevice::Execute(const ScsiCommand& command) {
  const ScsiPath path = CurrentPath();
  ScsiRequest request;
  request.SetCommandCode(SC_EXEC_SCSI_CMD);
  request.SetHostAdapter(path.hostAdapter);
  request.SetFlags(static_cast<u8>(command.direction | SRB_EVENT_NOTIFY));
  request.SetTarget(path.target);
  request.SetLun(0);
  request.SetDataLength(command.length);
  request.SetDataPointer(command.data);
  request.SetSenseLength(kRequestSenseLength);
  request.SetCdb(command.cdb.data(), static_cast<u8>(command.cdb.size()));

  ScsiStatus status;
  bool sendThrew = false;
  {
    platform::Event event(false);
    request.SetEventHandle(event.Handle());
    try {
      if (path.kind == ScsiPath::Kind::PassThrough) {
        status.sent = SendRequestByPassThrough(path.letter, &request, timeoutSeconds_) != 0;
      } else if (path.sendAspi != nullptr) {
        status.sent = true;
        SendAspi(path.sendAspi, request.Data(), event);
      }
    } catch (...) {
      // The send is someone else's code; whatever it throws, the command did not complete.
      sendThrew = true;
    }
  }

  std::memcpy(lastSense_.data(), request.Sense(), lastSense_.size());
  status.requestStatus = request.Status();
  status.hostAdapterStatus = request.HostAdapterStatus();
  if (request.Status() == SS_COMP && !sendThrew) {
    status.kind = StatusClass::Good;
    lastStatus_ = status;
    Finished();
    return status;
  }
  status.sense = DecodeSense(request.Sense());
  status.kind = ClassOfSense(status.sense);
  lastStatus_ = status;

  const u8 opcode = request.Cdb()[0];
  // TEST UNIT READY fails whenever there is no medium; that is an answer, not an error.
  if (options_.logFailures && command.report && opcode != op::kTestUnitReady) {
    LogFailure(request, status.sense);
  }
  if (options_.resetAfterReadTimeout && IsRead(opcode) && IsAspiTimeout(status.hostAdapterStatus)) {
    // A read the ASPI layer gave up on leaves many drives hung on the bad area until they are
    // reset; the caller decides whether to read again.
    ResetDevice();
    const u8 rezero[6] = {op::kRezeroUnit, 0, 0, 0, 0, 0};
    Execute({rezero, SRB_DIR_OUT, nullptr, 0, true});
    theErrorLog.Append("Reset device .....\r\n");
  }
  Finished();
  return status;
}

bool ScsiDevice::ResetDevice() {
  const ScsiPath path = CurrentPath();
  AspiResetRequest request;
  request.SetCommandCode(SC_RESET_DEV);
  request.SetHostAdapter(path.hostAdapter);
  request.SetFlags(AspiResetRequest::kFlags);
  request.SetTarget(path.target);
  platform::Event event(false);
  request.SetEventHandle(event.Handle());
  if (path.sendAspi == nullptr) return false;
  try {
    SendAspi(path.sendAspi, request.Data(), event);
  } catch (...) {
    // As for a command: the status the module left decides.
  }
  return request.Status() == SS_COMP;
}
