// What the exported calls do besides their exports: set up the device layer, guard the calls
// that may throw, pick the reader for an image format and the parser for an image file.
#pragma once

#include <cstdint>

#include "disc/DiscInfo.h"
#include "image/ReaderSupport.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

namespace platform {
class Thread;
}

// Opens the log for this call and loads the ASPI module; when it cannot be loaded the call goes
// on through pass-through whatever the caller asked for. Always 1.
int InitDeviceLayer(const char* aspiLibrary, u32 usePassThrough, intptr_t logSwitch);

// PREVENT/ALLOW MEDIUM REMOVAL behind an exception guard: 1 done, 0 failed or threw.
int LockCD(int lock);

// GetCDInfo behind an exception guard: its result, or 0 when it threw.
int GuardedGetCDInfo(DiscInfo* out);

// Describes an image file for the burn. kind 0 chooses by the file extension; 1 ISO, 2 and 4
// NRG or KVX, 3 CUE, 5 MDS.
int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind);

// The signature every disc reader shares: read mode, reserved, image path, window for the
// notifications, the host's abort flag, go on after unreadable sectors, the host's counters.
// Results: 1 read, 2 aborted by the host, 0 failed, -1 no medium, -3 out of memory, -4 the
// drive could not be read in any mode or block count.
using DiscReaderFn = i32 (*)(i32 readMode, i64 reserved, const char* imagePath,
                             platform::WindowHandle window, u32* abortFlag, i32 continueOnError,
                             u32* totalSectors, u32* doneSectors);

// The reader of a ReadCDImage format (1 KVX, 2 ISO, 3 CUE/BIN, 4 MDS/MDF); null when the format
// has none.
DiscReaderFn DiscReaderForFormat(u32 format);

// The parser signature: fills the record from the image file.
using ImageParserFn = int (*)(const char* imagePath, ImageInfo* info);

// The parser of a GetImageInfo kind (1 to 5); null when the kind has none.
ImageParserFn ImageParserForKind(u32 kind);

// What ReadCDImage returns for a reader's result: 2 (host abort) becomes 0xFFFFFFFF, negative
// results 0, the rest as they are.
u32 MapReaderResult(i32 result);

// ReadCDImage with the reader already chosen (null: no reader, result 0). imagePath is a Windows
// path. Does everything the export does, its exception guard included. The export lets the disc
// choose the read mode (kReadModeByDisc: raw for a CD with audio or mode 2 tracks); a host that
// knows better names one (0, 1, 2).
u32 ReadCDImageWith(DiscReaderFn reader, u8 hostAdapter, u8 targetId, u8 lun, char driveLetter,
                    const char* imagePath, const char* aspiLibrary, u32 skipSectors,
                    u32* totalSectors, u32* doneSectors, u32 usePassThrough, u32* abortFlag,
                    intptr_t logSwitch, i32 readMode = kReadModeByDisc);

// The burn wait: joins the writer thread in rounds of 500 ms and, while it runs, dispatches at
// most one of the calling thread's messages per round. A quit message is taken and dropped, so
// the host's message loop does not end under a running burn.
void WaitForBurnThread(platform::Thread& writer);
