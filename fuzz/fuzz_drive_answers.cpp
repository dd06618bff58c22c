// GetCDInfo over whatever a drive may answer: every command's data, its failures and time-outs
// come from the fuzzer. Inspection must never read or write outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FakeAspi.h"
#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "runtime/DeviceState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // Nothing to log to: the log stays closed, and C: gets a scratch home anyway.
    ::setenv("KVXDISC_DRIVE_C", "/tmp", 0);
    return true;
  }();
  (void)once;
  fuzzaspi::gStream = fuzzaspi::Stream{data, size, 0};
  theDeviceState.usePassThrough = 0;
  theDeviceState.getASPI32SupportInfo = &fuzzaspi::SupportInfo;
  theDeviceState.sendASPI32Command = &fuzzaspi::Send;
  auto info = std::make_unique<DiscInfo>();
  ClearDiscInfo(info.get());
  GetCDInfo(info.get());
  DumpDiscInfo(*info);
  return 0;
}
