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
#include "interface/DiscEntry.h"

namespace cli {

DriveAddress AddressOf(const Drive& drive) {
  DriveAddress address;
  address.hostAdapter = drive.hostAdapter;
  address.target = drive.target;
  address.letter = drive.letter;
  address.aspiModule = drive.aspiModule;
  address.passThrough = drive.usePassThrough != 0;
  return address;
}

std::string ShownLabel(const std::string& label) {
  std::string shown = label;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return host::Displayable(shown);
}

bool InspectDrive(const Drive& drive, Inspection* out, std::string* why) {
  const InspectFailure failure = ::InspectDrive(AddressOf(drive), &AbortRequested, &out->disc);
  switch (failure) {
    case InspectFailure::None: break;
    case InspectFailure::NoDevice: {
      const char* device = std::getenv((std::string("KVXDISC_DEVICE_") + drive.letter).c_str());
      *why = device != nullptr
                 ? std::string("no drive answers at ") + device
                 : std::string("no drive answers as ") + drive.letter + ": (no device node for it)";
      return false;
    }
    case InspectFailure::NoModule:
      *why = "cannot load the ASPI module " + drive.aspiModule;
      return false;
    case InspectFailure::NoAnswer: *why = drive.description + " did not answer"; return false;
  }
  out->disc.volumeLabel = ShownLabel(out->disc.volumeLabel);
  return true;
}

std::string UnreadableBecause(const DiscInspection& disc) {
  if (disc.door == DoorState::Open) return "the drive's door is open";
  if (disc.door == DoorState::NoMedium || disc.profile == 0) return "no disc in drive";
  if (disc.state == RecordedState::Blank) return "the disc is blank";
  return {};
}

}  // namespace cli

namespace {

const char* DoorText(DoorState door) {
  switch (door) {
    case DoorState::Open: return "open";
    case DoorState::HasMedium: return "closed, a disc in it";
    case DoorState::NoMedium: return "closed, no disc";
    case DoorState::Unknown: break;
  }
  return "unknown";
}

const char* StatusText(RecordedState state) {
  switch (state) {
    case RecordedState::Blank: return "blank";
    case RecordedState::Appendable: return "appendable";
    case RecordedState::Complete: return "complete";
    case RecordedState::Other: break;
  }
  return "other";
}

const char* ModeText(TrackKind mode) {
  switch (mode) {
    case TrackKind::Mode1: return "mode 1";
    case TrackKind::Mode2: return "mode 2";
    case TrackKind::Audio: return "audio";
    case TrackKind::Unused: break;
  }
  return "-";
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
  const DiscInspection& d = inspection->disc;
  nlohmann::json event{{"event", "disc"}, {"drive", drive.description}, {"door", DoorText(d.door)}};
  cli::Say("drive: " + drive.description);
  cli::Say(std::string("door: ") + DoorText(d.door));
  // The kind by the one rule `drives` and the library apply.
  const DriveKindReport& kind = d.kind;
  cli::Say("drive kind: " + kind.name + " (" + kind.writes + ")");
  event["kind"] = kind.name;
  event["writes_cd"] = kind.cdWriter;
  event["writes_dvd"] = kind.dvdWriter;
  if (d.door == DoorState::HasMedium && d.profile != 0) {
    cli::Say("profile: " + ProfileName(d.profile) + " (" + std::to_string(d.profile) + ")");
    // A blank disc holds no session and no track, whatever the drive counts for the one it
    // would open, and its capacity is the room it has.
    const bool blank = d.state == RecordedState::Blank;
    const uint32_t sessions = blank ? 0 : d.sessions;
    const uint32_t rows = blank ? 0 : static_cast<uint32_t>(d.tracks.size());
    cli::Say(std::string("status: ") + StatusText(d.state) + ", " + std::to_string(sessions) +
             " complete session(s), " + std::to_string(rows) + " track(s)");
    cli::Say(std::string("writable: ") + (d.writable ? "yes" : "no") + (d.erasable ? ", erasable" : ""));
    const uint64_t freeBytes = static_cast<uint64_t>(d.freeSectors) * d.sectorSize;
    if (blank) {
      cli::Sayf("capacity: %u sectors free of %u bytes, %llu bytes", d.freeSectors, d.sectorSize,
                static_cast<unsigned long long>(freeBytes));
    } else {
      cli::Sayf("capacity: %u sectors of %u bytes, %llu bytes", d.sectors, d.sectorSize,
                static_cast<unsigned long long>(d.capacityBytes));
      if (d.freeSectors != 0) cli::Say("free: " + std::to_string(d.freeSectors) + " sectors");
    }
    const std::string& label = d.volumeLabel;
    cli::Say("label: " + (label.empty() ? std::string("(none)") : "\"" + label + "\""));
    event["profile"] = ProfileName(d.profile);
    event["profile_number"] = d.profile;
    event["status"] = StatusText(d.state);
    event["sessions"] = sessions;
    event["writable"] = d.writable;
    event["erasable"] = d.erasable;
    event["sectors"] = blank ? 0 : d.sectors;
    event["sector_size"] = d.sectorSize;
    event["capacity_bytes"] = blank ? freeBytes : d.capacityBytes;
    event["free_sectors"] = d.freeSectors;
    event["label"] = label;
    nlohmann::json tracks = nlohmann::json::array();
    if (rows != 0) {
      char head[128];
      std::snprintf(head, sizeof head, "%7s %5s %-7s %10s %10s", "session", "track", "mode", "start", "length");
      cli::Say(head);
    }
    for (uint32_t i = 0; i < rows; ++i) {
      const DiscTrackRow& t = d.tracks[i];
      char row[128];
      std::snprintf(row, sizeof row, "%7u %5u %-7s %10u %10u", t.session, t.track, ModeText(t.mode),
                    t.start, t.length);
      cli::Say(row);
      tracks.push_back({{"session", t.session},
                        {"track", t.track},
                        {"mode", ModeText(t.mode)},
                        {"start", t.start},
                        {"length", t.length}});
    }
    event["tracks"] = tracks;
    cli::SayCdText(d.cdText, &event);
  } else {
    cli::Say("medium: " + cli::UnreadableBecause(d));
    event["medium"] = nullptr;
  }
  if (d.speedsRead) {
    const DriveSpeeds& c = d.speeds;
    std::string speeds;
    nlohmann::json writeSpeeds = nlohmann::json::array();
    for (const uint32_t speed : c.writeKBps) {
      speeds += (speeds.empty() ? "" : ", ") + std::to_string(speed);
      writeSpeeds.push_back(speed);
    }
    cli::Say("read speed: " + std::to_string(c.currentReadKBps) + " kB/s");
    if (!speeds.empty()) cli::Say("write speeds: " + speeds + " kB/s");
    cli::Say(std::string("buffer under-run protection: ") + (c.underrunFree ? "yes" : "no"));
    if (d.rawRefused) cli::Say("raw reading: this drive cannot read CDs raw");
    event["read_speed_kBps"] = c.currentReadKBps;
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
