// The one record that describes a disc in a drive or an image file, its track rows, the
// minutes-seconds-frames time value and the medium names the log shows.
//
// Addresses: an LBA counts sectors from 0 at the start of the user data area; a CD time counts
// 75 frames a second and is offset by 150 frames (two seconds) from the LBA.
#pragma once

#include "platform/Bytes.h"
#include "scsi/Msf.h"
#include "scsi/Profiles.h"

inline constexpr u32 kMaxTracks = 99;
inline constexpr u32 kMaxImageFiles = 10;
inline constexpr u32 kImagePathSize = 260;
inline constexpr u32 kVolumeLabelSize = 128;
// INDEX 02 .. INDEX 99 of a track (INDEX 00 and 01 have fields of their own).
inline constexpr u32 kMaxFurtherIndexes = 98;
inline constexpr u32 kIsrcSize = 13;  // 12 characters and the terminating zero
inline constexpr u32 kMcnSize = 14;   // 13 digits and the terminating zero

// Bits of TrackEntry::qControl, the CONTROL nibble of the track's Q sub-channel (ECMA-130 22.3.3).
inline constexpr u8 Q_CONTROL_PREEMPHASIS = 0x1;
inline constexpr u8 Q_CONTROL_COPY_PERMITTED = 0x2;
inline constexpr u8 Q_CONTROL_DATA = 0x4;
inline constexpr u8 Q_CONTROL_FOUR_CHANNEL = 0x8;

// Values of DiscInfo::doorStatus.
inline constexpr u32 DOOR_OPEN = 0;
inline constexpr u32 DOOR_HAS_MEDIUM = 1;
inline constexpr u32 DOOR_NO_MEDIUM = 2;

// Values of DiscInfo::discClass: the profile families of scsi/Profiles.h.
inline constexpr u32 DISC_CLASS_NONE = PROFILE_FAMILY_NONE;
inline constexpr u32 DISC_CLASS_DVD = PROFILE_FAMILY_DVD;
inline constexpr u32 DISC_CLASS_CD = PROFILE_FAMILY_CD;

// Values of DiscInfo::discType.
inline constexpr u32 DISC_TYPE_CD = 0;
inline constexpr u32 DISC_TYPE_CDI = 16;
inline constexpr u32 DISC_TYPE_CDXA = 32;
inline constexpr u32 DISC_TYPE_DVD = 64;
inline constexpr u32 DISC_TYPE_OTHER = 240;
inline constexpr u32 DISC_TYPE_IMAGE = 255;

// Values of DiscInfo::discStatus.
inline constexpr u32 DISC_BLANK = 0;
inline constexpr u32 DISC_INCOMPLETE = 1;
inline constexpr u32 DISC_COMPLETE = 2;
inline constexpr u32 DISC_OTHER_STATUS = 3;

// mediumType of a record an image parser filled.
inline constexpr u32 MEDIUM_IMAGE = 255;

// Values of DiscInfo::imageKind: the GetImageInfo kind of the parser that filled the record.
// GetImageInfo takes the same numbers, and 0 to choose by the file's extension; NRG and KVX share
// one parser, which writes IMAGE_KIND_NRG for both.
inline constexpr u32 IMAGE_KIND_BY_EXTENSION = 0;
inline constexpr u32 IMAGE_KIND_ISO = 1;
inline constexpr u32 IMAGE_KIND_NRG = 2;
inline constexpr u32 IMAGE_KIND_CUE = 3;
inline constexpr u32 IMAGE_KIND_KVX = 4;
inline constexpr u32 IMAGE_KIND_MDS = 5;

// Values of TrackEntry::dataMode (0 marks an unused row).
inline constexpr u8 DATA_MODE_1 = 1;
inline constexpr u8 DATA_MODE_2 = 2;
inline constexpr u8 DATA_MODE_UNKNOWN = 15;

struct TrackEntry {
  u32 session;       // 1-based session the track belongs to
  u8 trackNo;
  u32 startLba;
  u32 length;        // sectors
  u8 dataMode;       // 1, 2, 15 unknown (audio or unreadable header), 0 unused row
  u8 trackControl;   // track-mode nibble, or the whole ADR/CONTROL byte from the full TOC
  u32 nextWritable;  // the next four come from READ TRACK INFORMATION (burners only)
  u32 freeBlocks;
  u32 fixedPacketSize;
  u32 lastRecorded;
  u64 fpos1;         // image files: byte offset of the pre-gap (index 0)
  u64 fpos2;         // image files: byte offset of the first sector (index 1)
  u64 fpos3;         // image files: byte offset just past the last sector
  // What identifies the track on a CD beyond the TOC. The pregap is the run of INDEX 00
  // sectors just before startLba that the disc (or the image) holds; 0 for a gapless track.
  // For track 1 it counts from LBA 0 (hidden audio before INDEX 01).
  u32 pregapSectors;
  u32 pregapGenerated;   // image files: INDEX 00 frames the image declares but holds no data for
  u32 postgapGenerated;  // image files: frames after the track declared without data
  u32 indexCount;        // entries of indexLba in use
  u32 indexLba[kMaxFurtherIndexes];  // INDEX 02, 03, ... as LBAs
  u8 qControl;                       // Q_CONTROL_* bits
  bool qControlKnown;                // qControl came from the disc's TOC or the image's flags
  char isrc[kIsrcSize];              // empty when the track has none
  u32 sectorSize;  // image files: bytes a sector of this track takes in the image (0: the image's)
};

// Cleared to zero (DiscInfo{} or ClearDiscInfo) before any procedure fills it.
struct DiscInfo {
  u32 doorStatus;     // DOOR_*; image parsers set 1
  u32 discClass;      // DISC_CLASS_*
  u32 mediumType;     // MMC profile number; 255 image file; 0 none
  char volumeLabel[kVolumeLabelSize];
  u32 discType;       // DISC_TYPE_*
  u32 discStatus;     // DISC_BLANK ... DISC_OTHER_STATUS
  u32 erasable;
  u32 writable;
  TrackEntry tracks[kMaxTracks];  // rows 0 .. trackCount - 1
  u64 capacityBytes;
  u32 sectorCount;    // last LBA + 1
  u32 bytesPerSector;
  u32 msfMinutes;     // sectorCount as a CD time; note the order minutes, frames, seconds
  u32 msfFrames;
  u32 msfSeconds;
  u32 sessionCount;   // complete sessions
  u32 trackCount;     // at most kMaxTracks
  u32 remainSectors;  // free sectors of a blank disc
  u32 unusedSectors;  // shown in the dump, never set
  u64 imageDataEnd;   // KVX reader: byte offset where the sector data ends
  char imagePath[kMaxImageFiles][kImagePathSize];  // image parsers: the files holding the data
  u32 imageKind;      // image parsers: IMAGE_KIND_*
  char mcn[kMcnSize];  // the disc's media catalogue number (UPC/EAN), empty when none
};

// The same record when an image parser fills it.
using ImageInfo = DiscInfo;

void ClearDiscInfo(DiscInfo* info);

// MsfTime, the CD time of the record's addresses: scsi/Msf.h.

// Profile number -> "CD-ROM", "DVD+R(DL)", "IMAGE" (255), or "None CD/DVD" for anything else.
const char* MediumTypeName(u32 profile);

// Writes the record to theErrorLog as one piece of text.
void DumpDiscInfo(const DiscInfo& info);
