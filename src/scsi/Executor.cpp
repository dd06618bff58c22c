#include "scsi/Executor.h"

#include <cstring>

#include "runtime/DeviceState.h"
#include "platform/Devices.h"
#include "platform/Modules.h"
#include "scsi/RequestPassThrough.h"
#include "scsi/ScsiRequest.h"

namespace {

constexpr u32 kPassThroughTimeoutSeconds = 120;

class ProcessDevice final : public ScsiDevice {
 public:
  ProcessDevice() : ScsiDevice(Options{.logFailures = true, .resetAfterReadTimeout = true}) {
    SetTimeoutSeconds(kPassThroughTimeoutSeconds);
  }

 protected:
  ScsiPath CurrentPath() const override {
    ScsiPath path;
    path.kind =
        theDeviceState.usePassThrough != 0 ? ScsiPath::Kind::PassThrough : ScsiPath::Kind::Aspi;
    path.sendAspi = theDeviceState.sendASPI32Command;
    path.hostAdapter = theDeviceState.hostAdapter;
    path.target = theDeviceState.targetId;
    path.letter = theDeviceState.driveLetter;
    return path;
  }
  void Finished() override {
    std::memcpy(theDeviceState.lastSense, LastSense().data(), sizeof(theDeviceState.lastSense));
  }
};
static_assert(sizeof(DeviceState::lastSense) == sense::kFixedSize);

}  // namespace

ScsiDevice& TheDeviceSession() {
  static ProcessDevice device;
  return device;
}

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
  const ScsiCommand command{{cdb, cdbLength}, direction, buffer, bufferLength, report != 0};
  return TheDeviceSession().Execute(command).Good() ? 1 : 0;
}

int ResetDevice() { return TheDeviceSession().ResetDevice() ? 1 : 0; }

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
