// One read of the disc in the drive into an image file: what every disc reader takes.
#pragma once

#include <string>

#include "platform/Bytes.h"
#include "platform/Messages.h"
#include "scsi/Sectors.h"

// ReadRequest::readMode: the disc chooses, raw (READ_MODE_RAW) for a CD with an audio or a
// mode 2 track, user data for one of mode 1 data only and for a DVD.
inline constexpr i32 READ_MODE_BY_DISC = -1;

struct ReadRequest {
  // Windows path: the image, for CUE/BIN the sheet, for MDS/MDF the descriptor.
  std::string imagePath;
  // READ_MODE_*, or READ_MODE_BY_DISC; the ISO reader reads user data and the CUE/BIN reader raw
  // sectors whatever it says, the others read user data on a DVD (ChooseReadMode).
  i32 readMode = READ_MODE_USER_DATA;
  // The notifications' window; null posts them to the calling thread's queue.
  platform::WindowHandle window = nullptr;
  // The host's memory, read and written by the host's own thread while the read runs; null
  // pointers are passed over.
  u32* abortFlag = nullptr;
  u32* totalSectors = nullptr;
  u32* doneSectors = nullptr;
  // 0 ends the read at the first chunk that cannot be read.
  i32 continueOnError = 1;
};

// The signature every disc reader shares. Results: 1 read, 2 aborted by the host, 0 failed, -1
// no medium, -3 out of memory, -4 the drive could not be read in any mode or block count.
using DiscReaderFn = i32 (*)(const ReadRequest& request);
