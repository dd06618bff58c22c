// Drive identity and disc inspection for a host: the library's records and the command layer's
// answers turned into the values of DiscEntry.h.
#include "interface/DiscEntry.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "disc/CdInfo.h"
#include "disc/CdText.h"
#include "disc/DiscInfo.h"
#include "disc/Guards.h"
#include "dvdcopy/VolumeName.h"
#include "image/ReaderSupport.h"
#include "interface/CdTextValues.h"
#include "interface/Entry.h"
#include "platform/Modules.h"
#include "scsi/Commands.h"
#include "scsi/Device.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"
#include "scsi/Sense.h"

namespace {

// A drive that takes longer than this to say who it is is not worth listing.
constexpr u32 kIdentifyTimeoutSeconds = 10;
// The sector of a data track that tells whether the drive reads it raw: past the first 16 (the
// system area), when the track is that long.
constexpr u32 kRawProbeOffset = 16;

DriveKindReport KindReport(const DriveKind& kind) {
  DriveKindReport out;
  out.cdWriter = kind.cdWriter;
  out.dvdWriter = kind.dvdWriter;
  out.name = DriveKindName(kind);
  out.writes = DriveKindWrites(kind);
  return out;
}

bool IsDataTrack(const TrackEntry& t) {
  return t.dataMode == DATA_MODE_1 || t.dataMode == DATA_MODE_2;
}

// The label of the volume on the disc's first data track, from its file system, never from
// whatever bytes happen to sit where a label would be.
std::string VolumeLabelOnDisc(const DiscInfo& disc) {
  if (disc.doorStatus != DOOR_HAS_MEDIUM || disc.discStatus == DISC_BLANK) return {};
  u32 start = 0;
  bool data = disc.discClass != DISC_CLASS_CD;
  for (u32 i = 0; i < std::min(disc.trackCount, kMaxTracks) && !data; ++i) {
    const TrackEntry& t = disc.tracks[i];
    if (IsDataTrack(t)) {
      start = t.startLba;
      data = true;
    }
  }
  if (!data) return {};
  return VolumeNameOnTrack([start](u32 lba, u8* out) {
    return ReadSectors(start + lba, 1, out, kUserDataSize, READ_MODE_USER_DATA) != 0;
  });
}

// A CD whose first data track reads as user data but not raw.
bool RawRefused(const DiscInfo& d) {
  for (u32 i = 0; i < std::min(d.trackCount, kMaxTracks) && d.discClass == DISC_CLASS_CD; ++i) {
    const TrackEntry& t = d.tracks[i];
    if (!IsDataTrack(t)) continue;
    const u32 lba = t.startLba + (t.length > kRawProbeOffset ? kRawProbeOffset : 0);
    std::vector<u8> sector(kRawPwSectorSize);
    const bool user = ReadSectors(lba, 1, sector.data(), kUserDataSize, READ_MODE_USER_DATA) != 0;
    const bool raw = ReadSectors(lba, 1, sector.data(), kRawSectorSize, READ_MODE_RAW) != 0;
    return user && !raw;
  }
  return false;
}

DoorState DoorOf(u32 door) {
  switch (door) {
    case DOOR_OPEN: return DoorState::Open;
    case DOOR_HAS_MEDIUM: return DoorState::HasMedium;
    case DOOR_NO_MEDIUM: return DoorState::NoMedium;
    default: return DoorState::Unknown;
  }
}

RecordedState StateOf(u32 status) {
  switch (status) {
    case DISC_BLANK: return RecordedState::Blank;
    case DISC_INCOMPLETE: return RecordedState::Appendable;
    case DISC_COMPLETE: return RecordedState::Complete;
    default: return RecordedState::Other;
  }
}

DiscFamily FamilyOf(u32 discClass) {
  if (discClass == DISC_CLASS_CD) return DiscFamily::Cd;
  if (discClass == DISC_CLASS_DVD) return DiscFamily::Dvd;
  return DiscFamily::None;
}

TrackKind KindOfMode(u8 mode) {
  switch (mode) {
    case DATA_MODE_1: return TrackKind::Mode1;
    case DATA_MODE_2: return TrackKind::Mode2;
    case DATA_MODE_UNKNOWN: return TrackKind::Audio;
    default: return TrackKind::Unused;
  }
}

void FillFromRecord(const DiscInfo& d, DiscInspection* out) {
  out->door = DoorOf(d.doorStatus);
  out->profile = d.mediumType;
  out->family = FamilyOf(d.discClass);
  out->state = StateOf(d.discStatus);
  out->sessions = d.sessionCount;
  out->tracks.clear();
  for (u32 i = 0; i < std::min(d.trackCount, kMaxTracks); ++i) {
    const TrackEntry& t = d.tracks[i];
    out->tracks.push_back({t.session, t.trackNo, KindOfMode(t.dataMode), t.startLba, t.length});
  }
  out->hasAudio = HasAudioTrack(d);
  out->writable = d.writable != 0;
  out->erasable = d.erasable != 0;
  out->sectors = d.sectorCount;
  out->sectorSize = d.bytesPerSector;
  out->capacityBytes = d.capacityBytes;
  out->freeSectors = d.remainSectors;
}

struct StopAsk {
  bool (*stop)();
};

}  // namespace

std::string ProfileName(uint32_t number) {
  if (number == profile::kNone) return "no disc";
  return MediumTypeName(number);
}

bool IdentifyDrive(char letter, DriveIdentity* identity) {
  ScsiDevice device;
  ScsiPath path;
  path.kind = ScsiPath::Kind::PassThrough;
  path.letter = letter;
  device.SetPath(path);
  device.SetTimeoutSeconds(kIdentifyTimeoutSeconds);

  InquiryData inquiry;
  if (!mmc::Inquiry(device, &inquiry).Good()) return false;
  identity->vendor = inquiry.vendor;
  identity->product = inquiry.product;
  identity->revision = inquiry.revision;

  // The profile list and the kind by the library's own rule (the one GetCDInfo applies).
  mmc::DriveProfiles profiles;
  identity->kind = KindReport(DriveKind{});
  if (mmc::ReadDriveProfiles(device, &profiles).Good()) {
    identity->currentProfile = profiles.list.currentProfile;
    identity->kind = KindReport(profiles.kind);
  }
  const ScsiStatus ready = mmc::TestUnitReady(device);
  if (!ready.Good()) {
    identity->doorOpen = IsTrayOpen(ready.sense);
    if (IsNoMedium(ready.sense)) identity->currentProfile = profile::kNone;
  }
  return true;
}

InspectFailure InspectDrive(const DriveAddress& drive, bool (*stop)(), DiscInspection* out) {
  // The library falls back to pass-through when a module does not load and takes a letter with
  // no device behind it for an empty drive; both are told for what they are.
  if (drive.passThrough) {
    DriveIdentity identity;
    if (!IdentifyDrive(drive.letter, &identity)) return InspectFailure::NoDevice;
  } else {
    platform::ModuleHandle module = platform::LoadModule(drive.aspiModule.c_str());
    if (module == nullptr) return InspectFailure::NoModule;
    platform::FreeModule(module);
  }
  DriveRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.targetId = drive.target;
  request.lun = 0;
  request.driveLetter = drive.letter;
  request.aspiLibrary = drive.aspiModule.c_str();
  request.usePassThrough = drive.passThrough ? 1 : 0;
  request.logSwitch = 1;
  OpenDevice(request);
  // A drive that has just taken a disc answers "becoming ready" or a unit attention for a while;
  // it gets the time the readers give it before it is called empty.
  const StopAsk ask{stop};
  WaitForUnitReady(
      kUnitReadyLimitMs, kUnitReadyPollMs,
      [](const void* context) {
        const StopAsk* a = static_cast<const StopAsk*>(context);
        return a->stop != nullptr && a->stop();
      },
      &ask);
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  const int answered = GuardedGetCDInfo(disc.get());
  FillFromRecord(*disc, out);
  try {
    ProfileSet profiles;
    GetProfiles(&profiles);
    out->kind = KindReport(DriveKindOf(profiles));
    DriveCapabilities caps;
    out->speedsRead = GetDriveCapabilities(&caps) != 0;
    if (out->speedsRead) {
      out->speeds.currentReadKBps = caps.currentReadSpeed;
      out->speeds.underrunFree = caps.underrunFree != 0;
      for (u32 i = 0; i < std::min(caps.writeSpeedCount, kMaxWriteSpeeds); ++i)
        out->speeds.writeKBps.push_back(caps.writeSpeeds[i]);
    }
    out->rawRefused = RawRefused(*disc);
    out->volumeLabel = VolumeLabelOnDisc(*disc);
    if (disc->discClass == DISC_CLASS_CD && disc->trackCount != 0)
      out->cdText = ImageCdTextOf(ReadDiscCdText());
  } catch (...) {}
  CloseDevice();
  if (answered == 0 && disc->doorStatus == DOOR_HAS_MEDIUM) return InspectFailure::NoAnswer;
  return InspectFailure::None;
}
