// Everything a host sees of the library besides the exports themselves (ReadCDImage,
// DebugBurnImage, CopyDvdFiles, defined in Entry.cpp): set up the device layer, pick the reader
// for an image format, read, copy and burn with the host's own request, and wait for the burn.
#pragma once

#include <cstdint>
#include <string>

#include "dvdcopy/DvdCopy.h"
#include "interface/CallOutcome.h"
#include "interface/DriveRequest.h"
#include "image/ReadRequest.h"
#include "image/ReaderSupport.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

namespace platform {
class Thread;
}

// The exports' integers are made from a CallOutcome here, in one place: ReadCDImage 1, 0,
// 0xFFFFFFFF; CopyDvdFiles 1, 0, -1; DebugBurnImage 1, 0.
u32 ReadExportValue(CallOutcome outcome);
i32 CopyExportValue(CallOutcome outcome);
i32 BurnExportValue(CallOutcome outcome);
CallOutcome OutcomeOfRead(u32 exported);
CallOutcome OutcomeOfCopy(i32 exported);

// Opens the log for this call and loads the ASPI module; when it cannot be loaded the call goes
// on through pass-through whatever the caller asked for. Always 1.
int InitDeviceLayer(const char* aspiLibrary, u32 usePassThrough, intptr_t logSwitch);

// The reader of a ReadCDImage format (1 KVX, 2 ISO, 3 CUE/BIN, 4 MDS/MDF); null when the format
// has none.
DiscReaderFn DiscReaderForFormat(u32 format);

// The file holding an image's sectors: x.bin for the CUE sheet x.cue, x.mdf for the MDS
// descriptor x.mds, the image itself for the other formats. Windows paths.
std::string ImageDataFile(u32 format, const std::string& imagePath);

// What ReadCDImage returns for a reader's result: 2 (host abort) becomes 0xFFFFFFFF, negative
// results 0, the rest as they are.
u32 MapReaderResult(i32 result);

// What ReadCDImage asks of its reader: the read mode the disc calls for (READ_MODE_BY_DISC), no
// window (the notifications go to the calling thread's queue), the host's flag and counters, and
// on past unreadable sectors.
ReadRequest ReadCDImageRequest(const char* imagePath, u32* abortFlag, u32* totalSectors,
                               u32* doneSectors);

// ReadCDImage with the reader already chosen (null: no reader, result 0) and its request made;
// request.imagePath may be a host path, as at the export. Does everything the export does, its
// exception guard included.
u32 ReadCDImageWith(DiscReaderFn reader, const DriveRequest& drive, ReadRequest request);

// A read through ReadCDImageWith, with what the reader found beside the export's result: the
// host learns the image's contents from this object, which the read filled itself.
struct ReadOutcome {
  CallOutcome outcome = CallOutcome::Failed;
  ReadReport report;
};
ReadOutcome ReadDisc(DiscReaderFn reader, const DriveRequest& drive, ReadRequest request);

// DebugBurnImage with the drive and the window for the burn's notifications (null: the posting
// thread's queue). Of the drive's values a burn takes the address, the ASPI module, the
// pass-through and log switches, and the drive letter unless it is 0; lun and skipSectors stay as
// the last read left them. imagePath may be a host path. 1 when the burn wrote the whole image,
// 0 when it did not start or lost data. Returns once both burn threads have ended.
u32 BurnImageWith(const DriveRequest& drive, const char* imagePath, platform::WindowHandle window);

// The burn wait: joins the writer thread in rounds of 500 ms and, while it runs, dispatches at
// most one of the calling thread's messages per round. A quit message is taken and dropped, so
// the host's message loop does not end under a running burn.
void WaitForBurnThread(platform::Thread& writer);

// A copy of a DVD's files for a host that names its ASPI module: that module is loaded for the
// copy's own command path when the usual one is not asked for (--aspi). 0 with *why when it
// cannot be loaded; otherwise what CopyDvdFilesWith's result says.
CallOutcome CopyFiles(CopyRequest request, const std::string& aspiModule, std::string* why);
