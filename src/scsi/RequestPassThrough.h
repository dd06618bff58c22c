// An execute-command request sent through the OS pass-through instead of an ASPI module: the
// record's CDB, direction and buffer go out; status, sense and SCSI status come back into it.
#pragma once

#include "platform/Bytes.h"

struct ScsiRequest;

// The status written into the request (1 done, 4 failed), or 0 when the letter names no device
// and nothing was sent (the request is then left as it was).
u8 SendRequestByPassThrough(char driveLetter, ScsiRequest* request, u32 timeoutSeconds);
