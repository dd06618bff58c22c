// What the burn asks of the medium and the drive before it records anything: whether the disc
// may take the image at all, and what the write parameters are to be (BUFE, write speed). Only
// questions are sent here; a refused medium is left as it was.
#pragma once

#include <string>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

struct MediumCheck {
  u32 profile = 0;
  bool statusKnown = false;            // READ DISC INFORMATION answered
  u32 discStatus = DISC_OTHER_STATUS;  // its disc status, DISC_*
  bool overwritable = false;           // DVD+RW, DVD-RAM, restricted-overwrite DVD-RW
  bool roomKnown = false;              // whether the drive told the room below
  u32 room = 0;                        // free blocks, or the formatted capacity of an overwritable
  u32 neededSectors = 0;               // the image's frames and the burn's gaps
  bool capabilitiesKnown = false;      // page 2Ah answered
  bool bufCapable = false;             // BUF: the drive can record without buffer underruns
  u32 bestWriteSpeed = 0;              // kB/s, the first write-speed descriptor; 0 when none
  std::string refusal;                 // "" when the medium takes the image, else why not
};

// Frames a burn of the image records: its rows' frames plus, on a CD, the 150 frames in front
// of every track after the first.
u32 SectorsToRecord(const ImageInfo& image, bool cd);

// Asks the drive (READ DISC INFORMATION, READ TRACK INFORMATION of the invisible track or READ
// CAPACITY, the capabilities page) and judges: a sequential medium must be blank (a CD-RW or
// sequential DVD-RW that is not must be blanked first); an overwritable one is taken as it is.
// Either must have room for neededSectors.
MediumCheck CheckMedium(u32 profile, u32 neededSectors);
