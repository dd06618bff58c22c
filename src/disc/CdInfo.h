// Describing the disc in the drive named by theDeviceState: door, medium, profile, capacity,
// sessions and tracks, label and free space, plus the drive's capabilities page.
#pragma once

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "scsi/Profiles.h"  // the profile table and the drive-kind rule GetProfiles applies

// What GET CONFIGURATION says about the drive.
// cdWriter and dvdWriter are DriveKindOf's (scsi/Profiles.h): the one rule for what a drive is.
struct ProfileSet {
  u32 cdWriter;        // lists at least two of CD-R, CD-RW, DDCD-R, DDCD-RW
  u32 dvdWriter;       // lists at least two of DVD-R, DVD-RW(r), DVD-RW(s), DVD+RW, DVD+R, DVD+R(DL)
  u32 currentProfile;  // 0 if none
};
inline DriveKind DriveKindOf(const ProfileSet& set) {
  return DriveKind{set.cdWriter != 0, set.dvdWriter != 0};
}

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
// Whether READ CD gives C2 error pointers: page 2Ah byte 5 bit 4 (false when the page cannot be
// read).
bool DriveReportsC2();
