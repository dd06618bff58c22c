#include "disc/CdInfo.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "platform/Volumes.h"
#include "scsi/Executor.h"
#include "disc/Iso9660.h"
#include "scsi/Mmc.h"
#include "scsi/RawSector.h"

namespace {

// Mode page 2Ah, the CD/DVD capabilities page: byte 4 bit 7 is BUF (buffer-underrun-free
// recording; bit 0 is Audio Play); the write speed descriptors start at byte 32, 4 bytes each.
constexpr u8 kCapabilitiesPage = 0x2A;
constexpr u8 kBufBit = 0x80;
constexpr size_t kFirstSpeedDescriptor = 32;

// A0h/A1h/A2h of the full TOC: first track, last track and lead-out of a session.
constexpr u8 kPointFirstTrack = 0xA0;
constexpr u8 kPointLastTrack = 0xA1;
constexpr u8 kPointLeadOut = 0xA2;
// The last POINT that is a track: 63h, track 99 (a disc may have 99 tracks).
constexpr u8 kPointTrack99 = 0x63;
constexpr u32 kTocDescriptorSize = 11;
constexpr u32 kSessionSlots = 50;  // session numbers 0 to 49
using Buffer = std::vector<u8>;

const ProfileClass* FindProfile(u32 profile) { return FindProfileClass(profile); }

// ADR 1 with a data track's CONTROL: what a DVD's one default track row is given.
constexpr u8 kDefaultDvdControl = 0x14;
// CONTROL bit 2 of the TOC (and of a burner's track mode): a data track; clear for audio.
constexpr u8 kControlDataTrack = 0x04;
// Sectors from a track's start that may decide its mode when the first ones do not read.
constexpr u32 kModeProbeSectors = 8;

// The mode byte of a track's first readable sector, read raw: 15 when it does not start like a
// data sector (audio). One bad sector must not decide a data track's mode, so the next few are
// tried (within the track). When none reads, the track's control decides: 15 for audio (audio
// taken for data would be read and burned as data), 1 for data.
u8 DataModeFromFirstSector(u32 lba, u32 length, u8 control) {
  Buffer sector(kRawSectorSize, 0);
  const bool audio = (control & kControlDataTrack) == 0;
  const u32 tries = audio ? 1 : std::clamp<u32>(length, 1, kModeProbeSectors);
  for (u32 k = 0; k < tries; ++k) {
    if (!ReadSectors(lba + k, 1, sector.data(), kRawSectorSize, READ_MODE_RAW)) continue;
    if (raw::HasSyncPattern(sector.data())) return sector[raw::kModeByte];
    return DATA_MODE_UNKNOWN;
  }
  return audio ? DATA_MODE_UNKNOWN : DATA_MODE_1;
}

}  // namespace

u32 DiscClassOfProfile(u32 profile) {
  const ProfileClass* p = FindProfile(profile);
  return p ? p->discClass : DISC_CLASS_NONE;
}

u32 IsWritableProfile(u32 profile) {
  const ProfileClass* p = FindProfile(profile);
  return p ? p->writable : 1;
}

u32 IsErasableProfile(u32 profile) {
  const ProfileClass* p = FindProfile(profile);
  return p ? p->erasable : 0;
}

u32 GetDoorStatus() {
  Buffer status;
  if (!MechanismStatusAnswer(&status)) return DOOR_NO_MEDIUM;
  if (DoorOpenIn(status)) return DOOR_OPEN;
  return TestUnitReady() ? DOOR_HAS_MEDIUM : DOOR_NO_MEDIUM;
}

int GetProfiles(ProfileSet* profiles) {
  std::memset(profiles, 0, sizeof(*profiles));
  Buffer answer;
  if (!GetConfigurationAnswer(0, &answer)) return 0;
  const ProfileList list = DecodeProfileList(answer);
  const DriveKind kind = DriveKindOf(list);
  profiles->currentProfile = list.currentProfile;
  profiles->cdWriter = kind.cdWriter ? 1 : 0;
  profiles->dvdWriter = kind.dvdWriter ? 1 : 0;
  return 1;
}

int GetCapacity(DiscInfo* info) {
  u64 bytes = 0;
  u32 lastLba = 0;
  u32 blockLength = 0;
  if (!ReadCapacity(&bytes, &lastLba, &blockLength)) return 0;
  info->sectorCount = lastLba + 1;
  info->bytesPerSector = blockLength;
  info->capacityBytes = u64{info->sectorCount} * info->bytesPerSector;
  u32 minutes = 0;
  u32 seconds = 0;
  u32 frames = 0;
  LbaToMsf(info->sectorCount, &minutes, &seconds, &frames);
  info->msfMinutes = minutes;
  info->msfSeconds = seconds;
  info->msfFrames = frames;
  return 1;
}

int GetDiscProperty(DiscProperty* property, u32 discClass) {
  std::memset(property, 0, sizeof(*property));
  Buffer answer;
  if (!ReadDiscInfoAnswer(&answer)) return 0;
  const DiscInformation disc = DecodeDiscInformation(answer);
  property->discStatus = disc.discStatus;
  property->erasable = disc.erasable ? 1 : 0;

  // DVD-RAM and DVD+RW always read as complete; a formatted but unused one carries no volume,
  // so the ISO 9660 volume space size in sector 16 tells whether anything was written.
  ProfileSet profiles;
  if (GetProfiles(&profiles) && (profiles.currentProfile == profile::kDvdRam ||
                                 profiles.currentProfile == profile::kDvdPlusRw)) {
    Buffer sector(kUserDataSize, 0);
    bool blank = !ReadSectors(iso9660::kPrimaryVolumeSector, 1, sector.data(), kUserDataSize,
                              READ_MODE_USER_DATA);
    if (!blank) blank = iso9660::VolumeSpaceSize(sector) == 0;
    if (blank) property->discStatus = DISC_BLANK;
  }

  property->sessionCount = disc.sessions;
  property->lastTrack = disc.lastTrack;
  switch (disc.discTypeCode) {
    case kDiscTypeCodeCdi: property->discType = DISC_TYPE_CDI; break;
    case kDiscTypeCodeCdXa: property->discType = DISC_TYPE_CDXA; break;
    case 0x00:
      if (discClass == DISC_CLASS_CD) property->discType = DISC_TYPE_CD;
      else if (discClass == DISC_CLASS_DVD) property->discType = DISC_TYPE_DVD;
      break;
    default: property->discType = DISC_TYPE_OTHER; break;
  }
  return 1;
}

int GetVolumeLabel(char driveLetter, char* label) {
  label[0] = '\0';
  // FindDriveLetter answers a blank when no letter belongs to the drive.
  const bool isLetter =
      (driveLetter >= 'A' && driveLetter <= 'Z') || (driveLetter >= 'a' && driveLetter <= 'z');
  if (!isLetter) return 0;
  platform::VolumeInfo volume;
  if (!platform::GetVolumeInfo(fmt::sprintf("%c:\\", driveLetter), &volume)) return 0;
  const size_t n = std::min<size_t>(volume.label.size(), kVolumeLabelSize - 1);
  std::memcpy(label, volume.label.data(), n);
  label[n] = '\0';
  return 1;
}

u32 GetBlankCapacity() {
  // A failed command leaves its answer empty, which decodes as zeros, so the next source is
  // tried.
  Buffer track;
  ReadTrackInfoAnswer(TRACK_ADDRESS_TRACK_NUMBER, 1, &track);
  const u32 freeBlocks = DecodeTrackInformation(track).freeBlocks;
  if (freeBlocks != 0) return freeBlocks;

  // The ATIP's last possible start of the lead-out (bytes 12-14 as M:S:F; byte 11 is reserved,
  // and a drive that sets it gets hours of it). A CD time: the sectors before it, the capacity,
  // are 150 fewer.
  Buffer atip;
  ReadTocAnswer(TOC_FORMAT_ATIP, 0, &atip);
  atip.resize(std::max<size_t>(atip.size(), 15), 0);
  const u64 leadOut = MsfToFrames(u64{atip[11]} * 60 + atip[12], atip[13], atip[14]);
  // A time inside the first two seconds is no lead-out; the capacity is asked instead.
  if (leadOut > kPregapSectors) return static_cast<u32>(leadOut - kPregapSectors);

  DiscInfo capacity{};
  GetCapacity(&capacity);
  return capacity.sectorCount;
}

int GetTrackInfo(u32 trackNumber, TrackEntry* row) {
  Buffer answer;
  if (!ReadTrackInfoAnswer(TRACK_ADDRESS_TRACK_NUMBER, trackNumber, &answer)) {
    return 0;
  }
  const TrackInformation t = DecodeTrackInformation(answer);
  row->session = t.sessionNumber;
  row->trackNo = t.trackNumber;
  row->startLba = t.startAddress;
  row->nextWritable = t.nextWritable;
  row->freeBlocks = t.freeBlocks;
  row->fixedPacketSize = t.fixedPacketSize;
  row->length = t.trackSize;
  row->lastRecorded = t.lastRecorded;
  row->trackControl = t.trackMode;
  row->dataMode = t.dataMode;
  if (row->dataMode == DATA_MODE_UNKNOWN) {
    theErrorLog.Append("Find Datmode = 15,use read cd vertify Datmode... \r\n");
    row->dataMode = DataModeFromFirstSector(row->startLba, row->length, row->trackControl);
  }
  return 1;
}

int ReadRawToc(u32* sessionCount, u32* trackCount, TrackEntry* tracks) {
  // All of it: a disc of many tracks and sessions has more descriptors than a small buffer
  // holds.
  Buffer toc;
  ReadTocAnswer(TOC_FORMAT_FULL_TOC, 0, &toc);
  toc.resize(std::max<size_t>(toc.size(), 4), 0);
  *sessionCount = 0;
  *trackCount = 0;

  struct Session {
    u32 firstTrack = 0;
    u32 lastTrack = 0;
    u32 leadOut = 0;  // as an MSF frame count
  };
  struct Point {
    u8 minutes = 0;
    u8 seconds = 0;
    u8 frames = 0;
    u8 control = 0;
  };
  Session sessions[kSessionSlots];
  // Track POINTs are 0 to 99.
  Point points[kPointTrack99 + 1];

  // The drive's data length counts from byte 2; descriptors past the buffer are not there.
  const u32 dataLength = bytes::LoadBe16(&toc[0]);
  u32 descriptors = 0;
  if (dataLength > 2) descriptors = (dataLength - 2 + kTocDescriptorSize - 1) / kTocDescriptorSize;
  descriptors = std::min(descriptors, static_cast<u32>((toc.size() - 4) / kTocDescriptorSize));

  for (u32 d = 0; d < descriptors; ++d) {
    const u8* desc = &toc[4 + d * kTocDescriptorSize];
    const u32 session = desc[0];
    const u8 point = desc[3];
    if (session >= kSessionSlots) continue;
    if (point == kPointFirstTrack) {
      sessions[session].firstTrack = desc[8];
    } else if (point == kPointLastTrack) {
      sessions[session].lastTrack = desc[8];
    } else if (point == kPointLeadOut) {
      // The session search runs over slots 1 to the count, so the count stays within them.
      if (*sessionCount >= kSessionSlots - 1) continue;
      sessions[session].leadOut = static_cast<u32>(MsfToFrames(desc[8], desc[9], desc[10]));
      ++*sessionCount;
    } else if (point <= kPointTrack99) {
      if (*trackCount >= kMaxTracks) continue;
      points[point] = Point{desc[8], desc[9], desc[10], desc[1]};
      ++*trackCount;
    }
  }

  for (u32 i = 1; i <= *trackCount; ++i) {
    u32 s = 1;
    bool lastOfSession = false;
    for (u32 k = 1; k <= *sessionCount; ++k) {
      if (sessions[k].firstTrack <= i && i <= sessions[k].lastTrack) {
        s = k;
        lastOfSession = i == sessions[k].lastTrack;
        break;
      }
    }
    const Point& p = points[i];
    TrackEntry& row = tracks[i - 1];
    row.trackNo = static_cast<u8>(i);
    row.session = s;
    row.startLba = static_cast<u32>(MsfToFrames(p.minutes, p.seconds, p.frames)) - kPregapSectors;
    // Between two tracks of a session the 150 sectors before the next start are that track's
    // pregap, which the burn writes back as its own gap; they are not this track's data.
    if (i > 1 && tracks[i - 2].length == 0) {
      tracks[i - 2].length = row.startLba - tracks[i - 2].startLba - kPregapSectors;
    }
    // The last track of a session runs right up to the lead-out: no pregap follows it, and
    // stopping 150 short would cut the end of the session's data.
    if (lastOfSession) row.length = (sessions[s].leadOut - kPregapSectors) - row.startLba;
    row.trackControl = p.control;
  }
  // Every length is known only now: the mode probe stays inside its track.
  for (u32 i = 0; i < *trackCount; ++i) {
    TrackEntry& row = tracks[i];
    row.dataMode = DataModeFromFirstSector(row.startLba, row.length, row.trackControl);
  }
  return 1;
}

int GetDriveCapabilities(DriveCapabilities* caps) {
  std::memset(caps, 0, sizeof(*caps));
  Buffer answer;
  if (!ModeSenseAnswer(kCapabilitiesPage, &answer)) return 0;
  // The page follows the block descriptors, if the drive sends any; what the page does not hold
  // reads 0.
  const std::span<const u8> page = ModePageIn(answer);
  auto be16 = [&](size_t at) -> u32 { return at + 2 <= page.size() ? bytes::LoadBe16(&page[at]) : 0; };
  caps->underrunFree = page.size() > 4 && (page[4] & kBufBit) != 0 ? 1 : 0;
  caps->currentReadSpeed = be16(14);
  // The record keeps at most kMaxWriteSpeeds descriptors, and those the page holds; its count
  // says how many it has.
  const size_t inPage = page.size() > kFirstSpeedDescriptor ? (page.size() - kFirstSpeedDescriptor) / 4 : 0;
  caps->writeSpeedCount = static_cast<u32>(std::min<size_t>({be16(30), kMaxWriteSpeeds, inPage}));
  for (u32 k = 0; k < caps->writeSpeedCount; ++k) {
    caps->writeSpeeds[k] = be16(kFirstSpeedDescriptor + 4 * k + 2);
  }
  return 1;
}

bool DriveReportsC2() {
  Buffer answer;
  if (!ModeSenseAnswer(kCapabilitiesPage, &answer)) return false;
  const std::span<const u8> page = ModePageIn(answer);
  return page.size() > 5 && (page[5] & 0x10) != 0;
}

int GetCDInfo(DiscInfo* info) {
  ClearDiscInfo(info);
  theErrorLog.Append("*******************entry GetCDInfo****************** \r\n");

  info->doorStatus = GetDoorStatus();
  if (info->doorStatus != DOOR_HAS_MEDIUM) {
    theErrorLog.Append("no medium in door.<return> \r\n");
    return 1;
  }

  // On failure the set stays cleared: profile 0, class 0, no burner.
  ProfileSet profiles;
  GetProfiles(&profiles);
  info->mediumType = profiles.currentProfile;
  info->discClass = DiscClassOfProfile(info->mediumType);

  if (!GetCapacity(info)) {
    theErrorLog.Append("Get Disc capacity fault.<return> \r\n");
    return 0;
  }

  DiscProperty property;
  if (GetDiscProperty(&property, info->discClass)) {
    info->discType = property.discType;
    info->discStatus = property.discStatus;
    info->erasable = property.erasable;
    info->sessionCount = property.sessionCount;
    // The table has kMaxTracks rows, whatever the drive's one-byte track number says.
    info->trackCount = std::min(property.lastTrack, kMaxTracks);
  } else {
    theErrorLog.Append("Get disk property fault use default config \r\n");
    info->erasable = IsErasableProfile(info->mediumType);
    info->discType = info->discClass == DISC_CLASS_CD ? DISC_TYPE_CD : DISC_TYPE_DVD;
    info->discStatus = info->sectorCount != 0 ? DISC_COMPLETE : DISC_BLANK;
    info->sessionCount = 1;
    info->trackCount = 1;
  }
  info->writable = IsWritableProfile(info->mediumType);

  GetVolumeLabel(FindDriveLetter(theDeviceState.hostAdapter, theDeviceState.targetId),
                 info->volumeLabel);
  info->remainSectors = GetBlankCapacity();

  if (info->discStatus == DISC_BLANK) {
    theErrorLog.Append("Find blank disc.<return> \r\n");
    return 1;
  }
  // The open session of an appendable disc and its empty track are not counted.
  // A drive that counts none gets no wrapped-around count.
  if (info->discStatus == DISC_INCOMPLETE) {
    if (info->sessionCount > 0) --info->sessionCount;
    if (info->trackCount > 0) --info->trackCount;
  }
  info->remainSectors = 0;
  info->unusedSectors = 0;

  if (!profiles.cdWriter && !profiles.dvdWriter) {
    if (info->discClass == DISC_CLASS_CD) {
      theErrorLog.Append("Isn't burner,read cd raw toc... \r\n");
      ReadRawToc(&info->sessionCount, &info->trackCount, info->tracks);
      return 1;
    }
    theErrorLog.Append("Isn't burner,use default dvd cfg... \r\n");
    info->sessionCount = 1;
    info->trackCount = 1;
    TrackEntry& row = info->tracks[0];
    row.session = 1;
    row.trackNo = 1;
    row.startLba = 0;
    row.length = info->sectorCount;
    row.dataMode = DATA_MODE_1;
    row.trackControl = kDefaultDvdControl;
    return 1;
  }

  theErrorLog.Append("This is a burner,use GetTrackInfo... \r\n");
  // A track whose READ TRACK INFORMATION fails keeps what the previous track left here.
  TrackEntry scratch{};
  for (u32 n = 1; n <= info->trackCount; ++n) {
    GetTrackInfo(n, &scratch);
    info->tracks[n - 1] = scratch;
  }
  if (info->trackCount == 1 && info->tracks[0].length < info->sectorCount) {
    LogFormat("Track1 length error(%d < %d),modify!!!\r\n", static_cast<i32>(info->tracks[0].length),
              static_cast<i32>(info->sectorCount));
    info->tracks[0].length = info->sectorCount;
  }
  return 1;
}
