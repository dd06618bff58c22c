// KVX images: every track of a disc behind a 150-sector pregap, followed by a chunk table in the
// NRG layout (image/NrgImage.h). The one image format that holds discs of several sessions.
#pragma once

#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// Reads the disc in the drive into a KVX image at imagePath (the first piece; on a volume without
// large-file support the image goes on in x.001, x.002, ...). readMode 0 reads 2048-byte user
// data, 1 raw 2352-byte sectors, 2 raw sectors with 96 bytes of raw P-W; a DVD is always read
// with 0, READ_MODE_BY_DISC chooses (ChooseReadMode), and a CD with audio tracks is read raw
// whatever was asked. Each track is read in blocks of as many sectors (at most 32) as the drive
// takes, probed at the track's own start; an unreadable block is read again sector by sector, a
// run of them skipped with zero sectors, and every sector left as zeros is read once more on its
// own when the drive reads again or at the track's end.
//
// Results: 1 image complete; 2 aborted by the host (flag back at 0); 0 the image could not be
// created or written, or a read failed with continueOnError 0; -1 nothing to read (no medium,
// door open, blank disc, no tracks, a failed inspection); -3 out of memory; -4 no sector of the
// disc reads in the mode nor raw. Whenever the result is not 1 the image is gone, every piece of
// it; -1 and -4 create nothing and leave a file at the path alone.
i32 GetCDImage(const ReadRequest& request);
