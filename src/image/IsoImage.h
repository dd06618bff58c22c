// ISO images: the 2048-byte user data of a disc's tracks one after another, with nothing else.
#pragma once

#include "disc/DiscInfo.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// Reads the disc in the drive into an ISO image, 32 sectors at a time, track by track. An
// unreadable chunk is read again sector by sector; a run of them is skipped with zero sectors
// over the distance the drive's probe finds, and once the pass is through every sector left as
// zeros is read once more on its own. Audio tracks keep their place as zeros, not read (they
// have no 2048-byte form). Results: 1 read; 2 aborted by the host (image deleted, flag back at
// 0); 0 an audio CD, the image could not be created or written, or a read failed with
// continueOnError 0; -1 nothing to read (no medium, door open, blank disc, no tracks, a failed
// inspection); -3 out of memory; -4 no data sector reads. Nothing is created, and a file at the
// path is left alone, when the result is 0 or below before the image was created. The read mode
// is not used.
i32 GetCDimageISO(const ReadRequest& request);

// Describes an ISO image for the burn: one mode 1 track over the whole file, and the volume
// identifier of the primary volume descriptor as label. 1 described, 2 the size is not a
// multiple of 2048, 0 the file cannot be opened; info is only written on success.
int GetISOImageInfo(const char* imagePath, ImageInfo* info);
