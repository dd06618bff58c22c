// MMC profile numbers (GET CONFIGURATION), how the library treats each medium, and the one
// decoder of a drive's profile list with the rule that says what kind of drive it is.
#pragma once

#include <span>
#include <vector>

#include "platform/Bytes.h"

namespace profile {
inline constexpr u32 kNone = 0x00;
inline constexpr u32 kCdRom = 0x08;
inline constexpr u32 kCdR = 0x09;
inline constexpr u32 kCdRw = 0x0A;
inline constexpr u32 kDvdRom = 0x10;
inline constexpr u32 kDvdR = 0x11;                // DVD-R sequential recording
inline constexpr u32 kDvdRam = 0x12;
inline constexpr u32 kDvdRwRestricted = 0x13;     // DVD-RW restricted overwrite
inline constexpr u32 kDvdRwSequential = 0x14;
inline constexpr u32 kDvdPlusRw = 0x1A;
inline constexpr u32 kDvdPlusR = 0x1B;
inline constexpr u32 kDdcdRom = 0x20;
inline constexpr u32 kDdcdR = 0x21;
inline constexpr u32 kDdcdRw = 0x22;
inline constexpr u32 kDvdPlusRDl = 0x2B;          // DVD+R dual layer
}  // namespace profile

// The family of a medium. The numbers are DiscInfo's disc classes.
inline constexpr u32 PROFILE_FAMILY_NONE = 0;
inline constexpr u32 PROFILE_FAMILY_DVD = 1;
inline constexpr u32 PROFILE_FAMILY_CD = 2;

// The profiles the library knows and how it treats them.
struct ProfileClass {
  u32 profile;
  u32 discClass;  // PROFILE_FAMILY_*
  u32 writable;
  u32 erasable;
  u32 cdWriterProfile;   // counts towards DriveKind::cdWriter
  u32 dvdWriterProfile;  // counts towards DriveKind::dvdWriter
};
inline constexpr ProfileClass kProfileClasses[] = {
    {profile::kCdRom, PROFILE_FAMILY_CD, 0, 0, 0, 0},
    {profile::kCdR, PROFILE_FAMILY_CD, 1, 0, 1, 0},
    {profile::kCdRw, PROFILE_FAMILY_CD, 1, 1, 1, 0},
    {profile::kDvdRom, PROFILE_FAMILY_DVD, 0, 0, 0, 0},
    {profile::kDvdR, PROFILE_FAMILY_DVD, 1, 0, 0, 1},
    {profile::kDvdRam, PROFILE_FAMILY_DVD, 1, 1, 0, 0},
    {profile::kDvdRwRestricted, PROFILE_FAMILY_DVD, 1, 1, 0, 1},
    {profile::kDvdRwSequential, PROFILE_FAMILY_DVD, 1, 1, 0, 1},
    {profile::kDvdPlusRw, PROFILE_FAMILY_DVD, 1, 1, 0, 1},
    {profile::kDvdPlusR, PROFILE_FAMILY_DVD, 1, 0, 0, 1},
    {profile::kDdcdRom, PROFILE_FAMILY_CD, 0, 0, 0, 0},
    {profile::kDdcdR, PROFILE_FAMILY_CD, 1, 0, 1, 0},
    {profile::kDdcdRw, PROFILE_FAMILY_CD, 1, 1, 1, 0},
    {profile::kDvdPlusRDl, PROFILE_FAMILY_DVD, 1, 0, 0, 1},
};
// nullptr for a profile the table does not hold (0 included).
const ProfileClass* FindProfileClass(u32 profile);

// GET CONFIGURATION with starting feature 0: the current profile (header bytes 6-7) and the
// profile list feature's descriptors, 4 bytes each from byte 12, as many as its additional
// length (byte 11) covers, rounded up, and the answer holds.
struct ProfileList {
  u32 currentProfile = profile::kNone;
  std::vector<u16> profiles;
};
ProfileList DecodeProfileList(std::span<const u8> answer);

// What a drive writes: CDs when it lists at least two of the CD writer profiles (CD-R, CD-RW,
// DDCD-R, DDCD-RW), DVDs when at least two of the DVD ones (DVD-R, DVD-RW either way, DVD+RW,
// DVD+R, DVD+R DL). A drive that lists one such profile only (a CD-R among the read-only ones)
// is taken for a reader.
struct DriveKind {
  bool cdWriter = false;
  bool dvdWriter = false;

  bool Burner() const { return cdWriter || dvdWriter; }
};
DriveKind DriveKindOf(const ProfileList& list);
// "burner" or "reader", and what it writes: "writes CDs and DVDs", "writes CDs", "writes DVDs"
// or "reads only".
const char* DriveKindName(const DriveKind& kind);
const char* DriveKindWrites(const DriveKind& kind);
