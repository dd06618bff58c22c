// Describing the disc in the drive named by theDeviceState: door, medium, profile, capacity,
// sessions and tracks, label and free space, plus the drive's capabilities page.
#pragma once

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

// What GET CONFIGURATION says about the drive.
struct ProfileSet {
  u32 cdWriter;        // lists at least two of CD-R, CD-RW, DDCD-R, DDCD-RW
  u32 dvdWriter;       // lists at least two of DVD-R, DVD-RW(r), DVD-RW(s), DVD+RW, DVD+R, DVD+R(DL)
  u32 currentProfile;  // 0 if none
};

// What READ DISC INFORMATION says, in the encodings of the DiscInfo fields.
struct DiscProperty {
  u32 discStatus;
  u32 discType;
  u32 erasable;
  u32 sessionCount;
  u32 lastTrack;  // last track in the last session
};

inline constexpr u32 kMaxWriteSpeeds = 20;

// Mode page 2Ah, for the DVD burn.
struct DriveCapabilities {
  u32 underrunFree;      // BUF: page byte 4 bit 7
  u32 currentReadSpeed;  // kB/s
  u32 writeSpeedCount;   // entries held in writeSpeeds: the drive's count, at most kMaxWriteSpeeds
  u32 writeSpeeds[kMaxWriteSpeeds];  // kB/s, in the drive's order
};

// The MMC profiles the library knows and how it treats them.
struct ProfileClass {
  u32 profile;
  u32 discClass;  // DISC_CLASS_*
  u32 writable;
  u32 erasable;
  u32 cdWriterProfile;   // counts towards ProfileSet::cdWriter
  u32 dvdWriterProfile;  // counts towards ProfileSet::dvdWriter
};
inline constexpr ProfileClass kProfileClasses[] = {
    {8, DISC_CLASS_CD, 0, 0, 0, 0},    // CD-ROM
    {9, DISC_CLASS_CD, 1, 0, 1, 0},    // CD-R
    {10, DISC_CLASS_CD, 1, 1, 1, 0},   // CD-RW
    {16, DISC_CLASS_DVD, 0, 0, 0, 0},  // DVD-ROM
    {17, DISC_CLASS_DVD, 1, 0, 0, 1},  // DVD-R
    {18, DISC_CLASS_DVD, 1, 1, 0, 0},  // DVD-RAM
    {19, DISC_CLASS_DVD, 1, 1, 0, 1},  // DVD-RW restricted overwrite
    {20, DISC_CLASS_DVD, 1, 1, 0, 1},  // DVD-RW sequential
    {26, DISC_CLASS_DVD, 1, 1, 0, 1},  // DVD+RW
    {27, DISC_CLASS_DVD, 1, 0, 0, 1},  // DVD+R
    {32, DISC_CLASS_CD, 0, 0, 0, 0},   // DDCD-ROM
    {33, DISC_CLASS_CD, 1, 0, 1, 0},   // DDCD-R
    {34, DISC_CLASS_CD, 1, 1, 1, 0},   // DDCD-RW
    {43, DISC_CLASS_DVD, 1, 0, 0, 1},  // DVD+R DL
};

// Unknown profiles (also 0): class 0, writable, not erasable.
u32 DiscClassOfProfile(u32 profile);
u32 IsWritableProfile(u32 profile);
u32 IsErasableProfile(u32 profile);

// 1 when the record describes the drive's state (also door open, no medium, blank disc);
// 0 only when the capacity could not be read.
int GetCDInfo(DiscInfo* info);

u32 GetDoorStatus();  // DOOR_OPEN, DOOR_HAS_MEDIUM or DOOR_NO_MEDIUM
int GetProfiles(ProfileSet* profiles);
// Fills capacityBytes, sectorCount, bytesPerSector and the msf* fields only.
int GetCapacity(DiscInfo* info);
int GetDiscProperty(DiscProperty* property, u32 discClass);
// label: kVolumeLabelSize bytes, left empty when the volume cannot be asked.
int GetVolumeLabel(char driveLetter, char* label);
u32 GetBlankCapacity();
// Leaves the row untouched when READ TRACK INFORMATION fails.
int GetTrackInfo(u32 trackNumber, TrackEntry* row);
// Track table from the full TOC; tracks has kMaxTracks rows. Descriptors that would not fit
// its tables (session 50 and up, a 100th track, bytes past the answer) are left out. Always 1.
int ReadRawToc(u32* sessionCount, u32* trackCount, TrackEntry* tracks);
int GetDriveCapabilities(DriveCapabilities* caps);
