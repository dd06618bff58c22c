// kvxdisc disc [drive options]: what the library's disc inspection finds in a drive: the door,
// the medium's profile, its sessions and track table, capacity, whether it is writable, and the
// drive's speeds. The same inspection lets `read` and `copy` say why a disc cannot be read before
// any file is made.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cli.h"
#include "Host.h"
#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "disc/Guards.h"
#include "dvdcopy/VolumeName.h"
#include "interface/Entry.h"
#include "platform/Modules.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

namespace cli {
namespace {

// The label of the volume on the disc's first data track, from its file system, never from
// whatever bytes happen to sit where a label would be.
std::string VolumeLabelOnDisc(const DiscInfo& disc) {
  if (disc.doorStatus != DOOR_HAS_MEDIUM || disc.discStatus == DISC_BLANK) return {};
  u32 start = 0;
  bool data = disc.discClass != DISC_CLASS_CD;
  for (u32 i = 0; i < std::min(disc.trackCount, kMaxTracks) && !data; ++i) {
    const TrackEntry& t = disc.tracks[i];
    if (t.dataMode == DATA_MODE_1 || t.dataMode == DATA_MODE_2) {
      start = t.startLba;
      data = true;
    }
  }
  if (!data) return {};
  return VolumeNameOnTrack([start](u32 lba, u8* out) {
    return ReadSectors(start + lba, 1, out, kUserDataSize, READ_MODE_USER_DATA) != 0;
  });
}

}  // namespace

bool InspectDrive(const Drive& drive, Inspection* out, std::string* why) {
  // The library falls back to pass-through when a module does not load and takes a letter with
  // no device behind it for an empty drive; both are said for what they are.
  if (drive.usePassThrough != 0) {
    DriveIdentity identity;
    if (!IdentifyDevice(drive.letter, &identity)) {
      const char* device = std::getenv((std::string("KVXDISC_DEVICE_") + drive.letter).c_str());
      *why = device != nullptr ? std::string("no drive answers at ") + device
                               : std::string("no drive answers as ") + drive.letter + ": (no device node for it)";
      return false;
    }
  } else {
    platform::ModuleHandle module = platform::LoadModule(drive.aspiModule.c_str());
    if (module == nullptr) {
      *why = "cannot load the ASPI module " + drive.aspiModule;
      return false;
    }
    platform::FreeModule(module);
  }
  DriveRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.targetId = drive.target;
  request.lun = 0;
  request.driveLetter = drive.letter;
  request.aspiLibrary = drive.aspiModule.c_str();
  request.usePassThrough = drive.usePassThrough;
  request.logSwitch = 1;
  OpenDevice(request);
  // A drive that has just taken a disc answers "becoming ready" or a unit attention for a while;
  // it gets the time the readers give it before it is called empty.
  WaitForUnitReady(kUnitReadyLimitMs, kUnitReadyPollMs, [](const void*) { return AbortRequested(); });
  ClearDiscInfo(&out->disc);
  const int answered = GuardedGetCDInfo(&out->disc);
  try {
    GetProfiles(&out->profiles);
    out->capabilitiesRead = GetDriveCapabilities(&out->capabilities) != 0;
    const DiscInfo& d = out->disc;
    for (uint32_t i = 0; i < std::min(d.trackCount, kMaxTracks) && d.discClass == DISC_CLASS_CD; ++i) {
      const TrackEntry& t = d.tracks[i];
      if (t.dataMode != DATA_MODE_1 && t.dataMode != DATA_MODE_2) continue;
      const u32 lba = t.startLba + (t.length > 16 ? 16 : 0);
      std::vector<u8> sector(kRawPwSectorSize);
      const bool user = ReadSectors(lba, 1, sector.data(), kUserDataSize, READ_MODE_USER_DATA) != 0;
      const bool raw = ReadSectors(lba, 1, sector.data(), kRawSectorSize, READ_MODE_RAW) != 0;
      out->rawRefused = user && !raw;
      break;
    }
    // Control bytes would move the terminal's cursor: shown as '?'.
    std::string label = VolumeLabelOnDisc(out->disc);
    for (char& c : label) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    out->volumeLabel = host::Displayable(label);
    if (d.discClass == DISC_CLASS_CD && d.trackCount != 0) out->cdText = ReadDiscCdText();
  } catch (...) {
  }
  CloseDevice();
  if (answered == 0 && out->disc.doorStatus == DOOR_HAS_MEDIUM) {
    *why = drive.description + " did not answer";
    return false;
  }
  return true;
}

std::string UnreadableBecause(const DiscInfo& disc) {
  if (disc.doorStatus == DOOR_OPEN) return "the drive's door is open";
  if (disc.doorStatus == DOOR_NO_MEDIUM || disc.mediumType == profile::kNone)
    return "no disc in drive";
  if (disc.discStatus == DISC_BLANK) return "the disc is blank";
  return {};
}

}  // namespace cli

namespace {

const char* DoorText(uint32_t door) {
  switch (door) {
    case DOOR_OPEN: return "open";
    case DOOR_HAS_MEDIUM: return "closed, a disc in it";
    case DOOR_NO_MEDIUM: return "closed, no disc";
    default: return "unknown";
  }
}

const char* StatusText(uint32_t status) {
  switch (status) {
    case DISC_BLANK: return "blank";
    case DISC_INCOMPLETE: return "appendable";
    case DISC_COMPLETE: return "complete";
    default: return "other";
  }
}

const char* ModeText(uint8_t mode) {
  switch (mode) {
    case DATA_MODE_1: return "mode 1";
    case DATA_MODE_2: return "mode 2";
    case DATA_MODE_UNKNOWN: return "audio";
    default: return "-";
  }
}

int RunDisc(const cli::DriveOptions& options) {
  cli::Drive drive;
  if (!cli::PrepareDrive(options, &drive)) return cli::kExitFailed;
  auto inspection = std::make_unique<cli::Inspection>();
  std::string why;
  if (!cli::InspectDrive(drive, inspection.get(), &why)) {
    cli::Error("disc: " + why);
    return cli::kExitFailed;
  }
  const DiscInfo& d = inspection->disc;
  const ProfileSet& p = inspection->profiles;
  nlohmann::json event{{"event", "disc"}, {"drive", drive.description}, {"door", DoorText(d.doorStatus)}};
  cli::Say("drive: " + drive.description);
  cli::Say(std::string("door: ") + DoorText(d.doorStatus));
  // The kind by the one rule `drives` and the library apply.
  const DriveKind kind = DriveKindOf(p);
  cli::Say(std::string("drive kind: ") + DriveKindName(kind) + " (" + DriveKindWrites(kind) + ")");
  event["kind"] = DriveKindName(kind);
  event["writes_cd"] = kind.cdWriter;
  event["writes_dvd"] = kind.dvdWriter;
  if (d.doorStatus == DOOR_HAS_MEDIUM && d.mediumType != profile::kNone) {
    cli::Say("profile: " + cli::ProfileName(d.mediumType) + " (" + std::to_string(d.mediumType) + ")");
    // A blank disc holds no session and no track, whatever the drive counts for the one it
    // would open, and its capacity is the room it has.
    const bool blank = d.discStatus == DISC_BLANK;
    const uint32_t sessions = blank ? 0 : d.sessionCount;
    const uint32_t rows = blank ? 0 : std::min(d.trackCount, kMaxTracks);
    cli::Say(std::string("status: ") + StatusText(d.discStatus) + ", " + std::to_string(sessions) +
             " complete session(s), " + std::to_string(rows) + " track(s)");
    cli::Say(std::string("writable: ") + (d.writable ? "yes" : "no") + (d.erasable ? ", erasable" : ""));
    const uint64_t freeBytes = static_cast<uint64_t>(d.remainSectors) * d.bytesPerSector;
    if (blank) {
      cli::Sayf("capacity: %u sectors free of %u bytes, %llu bytes", d.remainSectors,
                d.bytesPerSector, static_cast<unsigned long long>(freeBytes));
    } else {
      cli::Sayf("capacity: %u sectors of %u bytes, %llu bytes", d.sectorCount, d.bytesPerSector,
                static_cast<unsigned long long>(d.capacityBytes));
      if (d.remainSectors != 0) cli::Say("free: " + std::to_string(d.remainSectors) + " sectors");
    }
    const std::string& label = inspection->volumeLabel;
    cli::Say("label: " + (label.empty() ? std::string("(none)") : "\"" + label + "\""));
    event["profile"] = cli::ProfileName(d.mediumType);
    event["profile_number"] = d.mediumType;
    event["status"] = StatusText(d.discStatus);
    event["sessions"] = sessions;
    event["writable"] = d.writable != 0;
    event["erasable"] = d.erasable != 0;
    event["sectors"] = blank ? 0 : d.sectorCount;
    event["sector_size"] = d.bytesPerSector;
    event["capacity_bytes"] = blank ? freeBytes : d.capacityBytes;
    event["free_sectors"] = d.remainSectors;
    event["label"] = label;
    nlohmann::json tracks = nlohmann::json::array();
    if (rows != 0) {
      char head[128];
      std::snprintf(head, sizeof head, "%7s %5s %-7s %10s %10s", "session", "track", "mode", "start", "length");
      cli::Say(head);
    }
    for (uint32_t i = 0; i < rows; ++i) {
      const TrackEntry& t = d.tracks[i];
      char row[128];
      std::snprintf(row, sizeof row, "%7u %5u %-7s %10u %10u", t.session, t.trackNo, ModeText(t.dataMode), t.startLba,
                    t.length);
      cli::Say(row);
      tracks.push_back({{"session", t.session}, {"track", t.trackNo}, {"mode", ModeText(t.dataMode)},
                        {"start", t.startLba}, {"length", t.length}});
    }
    event["tracks"] = tracks;
    cli::SayCdText(inspection->cdText, &event);
  } else {
    cli::Say("medium: " + cli::UnreadableBecause(d));
    event["medium"] = nullptr;
  }
  if (inspection->capabilitiesRead) {
    const DriveCapabilities& c = inspection->capabilities;
    std::string speeds;
    nlohmann::json writeSpeeds = nlohmann::json::array();
    for (uint32_t i = 0; i < std::min(c.writeSpeedCount, kMaxWriteSpeeds); ++i) {
      speeds += (speeds.empty() ? "" : ", ") + std::to_string(c.writeSpeeds[i]);
      writeSpeeds.push_back(c.writeSpeeds[i]);
    }
    cli::Say("read speed: " + std::to_string(c.currentReadSpeed) + " kB/s");
    if (!speeds.empty()) cli::Say("write speeds: " + speeds + " kB/s");
    cli::Say(std::string("buffer under-run protection: ") + (c.underrunFree ? "yes" : "no"));
    if (inspection->rawRefused) cli::Say("raw reading: this drive cannot read CDs raw");
    event["read_speed_kBps"] = c.currentReadSpeed;
    event["write_speeds_kBps"] = writeSpeeds;
  }
  cli::Emit(event);
  return cli::kExitClean;
}

}  // namespace

void AddDiscCommand(CLI::App& app) {
  auto options = std::make_shared<cli::DriveOptions>();
  CLI::App* command = app.add_subcommand(
      "disc", "Show what inspection finds in the drive: door, profile, sessions, tracks, capacity, speeds");
  cli::AddDriveOptions(command, options.get());
  command->callback([options] { cli::SetExitStatus(RunDisc(*options)); });
}
