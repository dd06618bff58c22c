// ISO images: the 2048-byte user data of a disc's tracks one after another, with nothing else.
#pragma once

#include "disc/DiscInfo.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// Reads the disc in the drive into an ISO image, 32 sectors at a time, track by track. An
// unreadable chunk is read again sector by sector; a run of them is skipped with zero sectors
// over the distance the drive's probe finds. Results: 1 read, 2 aborted by the host (image
// deleted, flag back at 0), 0 the image could not be created or written, or a read failed with
// continueOnError 0, -3 out of memory. The read mode is not used.
i32 GetCDimageISO(const ReadRequest& request);

// Describes an ISO image for the burn: one mode 1 track over the whole file, and the volume
// identifier of the primary volume descriptor as label. 1 described, 2 the size is not a
// multiple of 2048, 0 the file cannot be opened; info is only written on success.
int GetISOImageInfo(const char* imagePath, ImageInfo* info);
