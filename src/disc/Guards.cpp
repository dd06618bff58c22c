/*
 * Turns exceptions from the medium lock and the disc query into a log line and 0, their ordinary
 * failure result.
 */
#include "disc/Guards.h"

#include "disc/CdInfo.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"

int LockCD(int lock) {
  try {
    return PreventMediumRemoval(lock != 0 ? 1 : 0);
  } catch (...) {
    LogFormat("UnKnown exception in LockCD");
    return 0;
  }
}

int GuardedGetCDInfo(DiscInfo* out) {
  try {
    return GetCDInfo(out);
  } catch (...) {
    LogFormat("UnKnown exception in GetCDInfo");
    return 0;
  }
}
