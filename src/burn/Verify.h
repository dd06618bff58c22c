// Checking a burn: the disc read back with the reader that matches the image, every track
// compared with the frames the burn took from the image.
#pragma once

#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

struct TrackCheck {
  u32 track = 0;               // row of the image, from 1
  u32 sectors = 0;             // sectors compared
  i64 firstDifferingLba = -1;  // disc LBA of the first sector that differs; -1: none
  bool shortOnDisc = false;    // the disc's track holds fewer sectors than the image's row
};

struct VerifyResult {
  i32 readResult = 0;  // the reader's own result (1 read)
  std::string readBackPath;
  std::vector<TrackCheck> tracks;
  // True when the read succeeded and every track matched in full.
  bool Matches() const;
};

// The disc reader and read mode that give back what a burn of this image wrote: its format
// (KVX_FORMAT_*) and the sector size of the read (2048 user data, else raw).
u32 ReadBackFormat(const ImageInfo& image);
i32 ReadBackMode(const ImageInfo& image);

// Reads the disc in the drive named by the device state (set up by the caller) into
// readBackBase plus the format's extension, then compares each of the image's rows with its
// track on the disc: raw sectors byte for byte where both sides are raw, else the user data of
// data sectors. Raw P-W sub-channel is not compared: the drive makes its own.
VerifyResult VerifyBurn(const ImageInfo& image, const std::string& readBackBase,
                        platform::WindowHandle window);

// The comparison alone, for a read-back image already written: disc is the drive's description
// the reader worked from.
std::vector<TrackCheck> CompareTracks(const ImageInfo& image, const DiscInfo& disc,
                                      const std::string& readBackPath, u32 format, i32 readMode);
