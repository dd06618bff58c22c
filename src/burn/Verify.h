// Checking a burn: the image's sectors read back from the disc, and only those, each compared
// with what the burn took from the image.
#pragma once

#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

struct TrackCheck {
  u32 track = 0;               // row of the image, from 1
  u32 sectors = 0;             // sectors read and compared
  i64 firstDifferingLba = -1;  // disc LBA of the first sector that differs; -1: none
  u32 unreadable = 0;          // sectors the drive could not read
  i64 firstUnreadableLba = -1;
  bool shortOnDisc = false;    // the disc's track holds fewer sectors than the image's row
  // Where the image states its layout: the disc's table puts the track at another LBA or gives
  // it another control than the image's (-1 / 0xFF: as the image says).
  i64 tocStartLba = -1;
  u8 tocControl = 0xFF;
  // Where the image states its layout, the first of the row's index starts (INDEX 00, 01, 02,
  // ...) that the disc's Q sub-channel puts elsewhere, and the sector whose Q says so (-1: none,
  // or the drive gives no Q).
  i32 qIndex = -1;
  i64 qIndexLba = -1;
  // The image states its index starts, but the drive gave the Q sub-channel of none of the
  // sectors looked at: the positions were not checked (which is not a difference).
  bool qUnchecked = false;
};

struct VerifyResult {
  i32 readResult = 0;  // 1 when the disc's table of tracks was read
  std::vector<TrackCheck> tracks;
  // True when every sector of every track was read and matched.
  bool Matches() const;
};

// The read mode that gives back what a burn of a row of that sector size wrote: user data for
// 2048-byte sectors, else raw sectors (2336-byte mode 2 frames are compared past the header).
i32 ReadBackMode(u32 sectorSize);

// Reads the disc in the drive named by the device state (set up by the caller): its table, then
// each of the image's rows from its pregap (or its track's start), as many sectors as the row
// holds, compared
// with the image: raw sectors byte for byte where both sides are raw, else the user data of data
// sectors. Raw P-W sub-channel is not compared: the drive makes its own. Where the image states
// its layout, the Q sub-channel (READ CD with raw P-W) of each index start it declares, and of the
// sector before it, is compared with the image's track and index.
VerifyResult VerifyBurn(const ImageInfo& image);
