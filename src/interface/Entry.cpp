// The three exports (ReadCDImage, DebugBurnImage, CopyDvdFiles) and the entries a host that
// links the core uses in their place. Every exported read and burn runs on the caller's thread,
// opens the log anew, loads the ASPI module (or falls back to pass-through), and unloads the
// module before it returns. A Windows class library would switch module state here; this
// library has none to switch.
#include "interface/Entry.h"

#include <memory>
#include <utility>
#include <string>

#include "burn/Burn.h"
#include "disc/DiscInfo.h"
#include "disc/Guards.h"
#include "image/Formats.h"
#include "dvdcopy/Direct.h"
#include "dvdcopy/DvdCopy.h"
#include "image/CueImage.h"
#include "image/IsoImage.h"
#include "image/KvxImage.h"
#include "image/MdsImage.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/Sync.h"
#include "runtime/CallGate.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "scsi/Executor.h"

namespace {

constexpr const char kBurnAspiLibrary[] = "wnaspi32.dll";
constexpr u8 kBurnHostAdapter = 3;
constexpr u8 kBurnTargetId = 0;
constexpr i64 kBurnWaitRoundMs = 500;

// The clean-up of an export that caught an exception must not throw in turn: it runs where
// nothing above would catch it.
template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

// Starts the burn of an image and hands back its writer thread; empty when no burn started.
BurnThreadRef StartBurn(const std::string& imagePath, platform::WindowHandle window) {
  if (BurnImage(imagePath.c_str(), window) != 1) return {};
  return pBurnThread;
}

}  // namespace

int InitDeviceLayer(const char* aspiLibrary, u32 usePassThrough, intptr_t logSwitch) {
  theErrorLog.Open(logSwitch, "");
  if (!InitASPI32Library(aspiLibrary)) {
    theErrorLog.Append("InitASPI32Library fault...\r\n");
    theDeviceState.usePassThrough = 1;
  } else {
    theDeviceState.usePassThrough = usePassThrough;
  }
  return 1;
}

DiscReaderFn DiscReaderForFormat(u32 format) {
  const ImageFormat* row = ImageFormatOfNumber(format);
  return row != nullptr ? row->reader : nullptr;
}

std::string ImageDataFile(u32 format, const std::string& imagePath) {
  if (format == KVX_FORMAT_CUE) return CueBinPath(imagePath);
  if (format == KVX_FORMAT_MDS) return MdsDataFilePath(imagePath);
  return imagePath;
}

u32 ReadExportValue(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Done: return 1;
    case CallOutcome::Aborted: return 0xFFFFFFFFu;
    case CallOutcome::Failed: break;
  }
  return 0;
}

i32 CopyExportValue(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::Done: return 1;
    case CallOutcome::Aborted: return -1;
    case CallOutcome::Failed: break;
  }
  return 0;
}

i32 BurnExportValue(CallOutcome outcome) { return outcome == CallOutcome::Done ? 1 : 0; }

CallOutcome OutcomeOfRead(u32 exported) {
  if (exported == ReadExportValue(CallOutcome::Aborted)) return CallOutcome::Aborted;
  return exported == ReadExportValue(CallOutcome::Done) ? CallOutcome::Done : CallOutcome::Failed;
}

CallOutcome OutcomeOfCopy(i32 exported) {
  if (exported == CopyExportValue(CallOutcome::Aborted)) return CallOutcome::Aborted;
  return exported == CopyExportValue(CallOutcome::Done) ? CallOutcome::Done : CallOutcome::Failed;
}

u32 MapReaderResult(i32 result) {
  if (result == 2) return ReadExportValue(CallOutcome::Aborted);
  if (result == 1) return ReadExportValue(CallOutcome::Done);
  if (result <= 0) return ReadExportValue(CallOutcome::Failed);
  return static_cast<u32>(result);
}

ReadRequest ReadCDImageRequest(const char* imagePath, u32* abortFlag, u32* totalSectors,
                               u32* doneSectors) {
  ReadRequest request;
  request.imagePath = imagePath != nullptr ? imagePath : "";
  request.readMode = READ_MODE_BY_DISC;
  request.window = nullptr;
  request.abortFlag = abortFlag;
  request.totalSectors = totalSectors;
  request.doneSectors = doneSectors;
  request.continueOnError = 1;
  return request;
}

u32 ReadCDImageWith(DiscReaderFn reader, const DriveRequest& drive, ReadRequest request) {
  const CCallTicket call = EnterExportedCall();
  if (!call) return 0;
  // Every call fills a report of its own: the caller's, else one that ends with the call.
  ReadReport own;
  if (request.report == nullptr) request.report = &own;
  try {
    request.imagePath = platform::PathFromHost(request.imagePath.c_str());
    InitDeviceLayer(drive.aspiLibrary, drive.usePassThrough, drive.logSwitch);
    theDeviceState.hostAdapter = drive.hostAdapter;
    theDeviceState.targetId = drive.targetId;
    theDeviceState.lun = drive.lun;
    theDeviceState.driveLetter = drive.driveLetter;
    theDeviceState.skipSectors = drive.skipSectors;

    // The eject button stays locked for the whole read; a drive that refuses is read anyway.
    LockCD(1);
    i32 result = 0;
    if (reader != nullptr) result = reader(request);
    LockCD(0);
    const u32 mapped = MapReaderResult(result);
    ExitASPI32Library();
    return mapped;
  } catch (...) {
    Quietly([] { LogFormat("UnKnown exception in ReadCDImage"); });
    Quietly([] { LockCD(0); });
    Quietly([] { ExitASPI32Library(); });
    return 0;
  }
}

void OpenDevice(const DriveRequest& drive) {
  InitDeviceLayer(drive.aspiLibrary, drive.usePassThrough, drive.logSwitch);
  theDeviceState.hostAdapter = drive.hostAdapter;
  theDeviceState.targetId = drive.targetId;
  theDeviceState.lun = drive.lun;
  if (drive.driveLetter != 0) theDeviceState.driveLetter = drive.driveLetter;
}

void UseLogFile(const std::string& windowsPath) { theErrorLog.SetPath(windowsPath); }

void CloseDevice() { ExitASPI32Library(); }

ReadOutcome ReadDisc(DiscReaderFn reader, const DriveRequest& drive, ReadRequest request) {
  ReadOutcome outcome;
  request.report = &outcome.report;
  outcome.outcome = OutcomeOfRead(ReadCDImageWith(reader, drive, std::move(request)));
  return outcome;
}

void WaitForBurnThread(platform::Thread& writer) {
  while (!writer.Join(kBurnWaitRoundMs)) {
    platform::Message message;
    if (!platform::PeekWindowMessage(&message, true)) continue;
    // The host's loop would end on a quit message while the burn still runs; it is dropped.
    if (message.message == platform::kQuitMessage) continue;
    platform::TranslateWindowMessage(message);
    platform::DispatchWindowMessage(message);
  }
}

extern "C" KVX_API uint32_t KVX_CALL ReadCDImage(uint8_t hostAdapter, uint8_t targetId, uint8_t lun,
                                                 char driveLetter, const char* imagePath,
                                                 const char* aspiLibrary, uint32_t format,
                                                 uint32_t skipSectors, uint32_t* totalSectors,
                                                 uint32_t* doneSectors, uint32_t usePassThrough,
                                                 uint32_t* abortFlag, intptr_t logSwitch) {
  DriveRequest drive;
  drive.hostAdapter = hostAdapter;
  drive.targetId = targetId;
  drive.lun = lun;
  drive.driveLetter = driveLetter;
  drive.skipSectors = skipSectors;
  drive.usePassThrough = usePassThrough;
  drive.logSwitch = logSwitch;
  drive.aspiLibrary = aspiLibrary;
  try {
    return ReadCDImageWith(DiscReaderForFormat(format), drive,
                           ReadCDImageRequest(imagePath, abortFlag, totalSectors, doneSectors));
  } catch (...) {
    // Only making the request can throw out here (no memory for the path): nothing was opened,
    // locked or loaded yet, and nothing may leave a C export.
    return 0;
  }
}

u32 BurnImageWith(const DriveRequest& drive, const char* imagePath, platform::WindowHandle window) {
  // Held until both burn threads are joined; each thread holds the gate as well while it runs.
  const CCallTicket call = EnterExportedCall();
  if (!call) return 0;
  try {
    const std::string path = platform::PathFromHost(imagePath);
    InitDeviceLayer(drive.aspiLibrary, drive.usePassThrough, drive.logSwitch);
    theDeviceState.hostAdapter = drive.hostAdapter;
    theDeviceState.targetId = drive.targetId;
    if (drive.driveLetter != 0) theDeviceState.driveLetter = drive.driveLetter;

    auto disc = std::make_unique<DiscInfo>();
    ClearDiscInfo(disc.get());
    GuardedGetCDInfo(disc.get());
    DumpDiscInfo(*disc);

    BurnThreadRef writer;
    if (disc->doorStatus == DOOR_HAS_MEDIUM) writer = StartBurn(path, window);
    if (!writer.thread) {
      ExitASPI32Library();
      return 0;
    }
    // The shared handle keeps the thread object alive until the wait has seen it end, even if
    // the burn lets go of it first.
    WaitForBurnThread(*writer.thread);
    // The reader frees the job and posts the result just after the writer ends. A host may
    // unload the library as soon as this returns, so no thread of it may still be running.
    if (std::shared_ptr<platform::Thread> reader = pCacheThread) reader->Join(-1);
    ExitASPI32Library();
    // A burn that could not write or read everything is no success, though the disc was
    // finished.
    return static_cast<u32>(BurnExportValue(writer.written->load(std::memory_order_acquire) == 1
                                                ? CallOutcome::Done
                                                : CallOutcome::Failed));
  } catch (...) {
    // The burn set-up locks the medium before it starts its threads; whatever it left behind,
    // the drive is not to stay locked.
    Quietly([] { LogFormat("UnKnown exception in DebugBurnImage"); });
    Quietly([] { LockCD(0); });
    Quietly([] { ExitASPI32Library(); });
    return 0;
  }
}

extern "C" KVX_API int32_t KVX_CALL DebugBurnImage(const char* imagePath) {
  // The drive letter stays as the last read left it.
  DriveRequest drive;
  drive.hostAdapter = kBurnHostAdapter;
  drive.targetId = kBurnTargetId;
  drive.aspiLibrary = kBurnAspiLibrary;
  return static_cast<int32_t>(BurnImageWith(drive, imagePath, nullptr));
}

CallOutcome CopyFiles(CopyRequest request, const std::string& aspiModule, std::string* why) {
  // The copy's own command path loads the ASPI layer by its usual name unless one is loaded
  // already: another module is loaded for it here (the copy frees it at its end).
  if (request.usePassThrough == 0 && !aspiModule.empty() && aspiModule != kBurnAspiLibrary &&
      DirectState.aspiModule == nullptr) {
    DirectState.aspiModule = platform::LoadModule(aspiModule.c_str());
    if (DirectState.aspiModule == nullptr) {
      if (why != nullptr) *why = "cannot load the ASPI module " + aspiModule;
      return CallOutcome::Failed;
    }
  }
  return OutcomeOfCopy(CopyDvdFilesWith(request));
}

extern "C" KVX_API int32_t KVX_CALL CopyDvdFiles(uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                                 char driveLetter, const char* destFolder,
                                                 uint32_t* progress, char* currentPath,
                                                 uint32_t* errorSector, uint32_t skipSectors,
                                                 int32_t timeoutSeconds, uint32_t* totalSectors,
                                                 uint32_t* doneSectors, uint32_t usePassThrough,
                                                 const uint32_t* abortFlag, intptr_t logSwitch) {
  try {
    return CopyDvdFilesWith({.hostAdapter = hostAdapter,
                             .target = target,
                             .lun = lun,
                             .driveLetter = driveLetter,
                             .destFolder = platform::PathFromHost(destFolder),
                             .progress = progress,
                             .currentPath = currentPath,
                             .errorSector = errorSector,
                             .skipSectors = skipSectors,
                             .timeoutSeconds = timeoutSeconds,
                             .totalSectors = totalSectors,
                             .doneSectors = doneSectors,
                             .usePassThrough = usePassThrough,
                             .abortFlag = abortFlag,
                             .logSwitch = logSwitch});
  } catch (...) {
    // Out of memory, mostly; nothing may leave a C export.
    try {
      LogFormat("UnKnown exception in CopyDvdFiles");
      DirectUnload();
    } catch (...) {}
    return 0;
  }
}
