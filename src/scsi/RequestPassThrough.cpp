#include "scsi/RequestPassThrough.h"

#include "platform/Devices.h"
#include "scsi/ScsiRequest.h"

u8 SendRequestByPassThrough(char driveLetter, ScsiRequest* request, u32 timeoutSeconds) {
  platform::PassThroughCommand command;
  command.cdb = request->Cdb();
  command.cdbLength = request->CdbLength();
  const u8 flags = request->Flags();
  if (flags & SRB_DIR_IN) {
    command.direction = platform::DataDirection::In;
  } else if (flags & SRB_DIR_OUT) {
    command.direction = platform::DataDirection::Out;
  } else {
    command.direction = platform::DataDirection::None;
  }
  command.data = request->DataPointer();
  command.dataLength = request->DataLength();
  command.timeoutSeconds = timeoutSeconds;
  command.senseLength = request->SenseLength();

  const platform::PassThroughResult result = platform::PassThrough(driveLetter, &command);
  if (result == platform::PassThroughResult::NotOpened) return 0;
  if (result == platform::PassThroughResult::Completed && command.scsiStatus == 0) {
    request->SetStatus(SS_COMP);
  } else {
    request->SetStatus(SS_ERR);
    request->SetSense(command.sense, sizeof(command.sense));
    request->SetTargetStatus(command.scsiStatus);
  }
  // The host adapter status stays 0 here: a pass-through failure is never taken for an ASPI
  // time-out, so it never leads to a device reset.
  return request->Status();
}
