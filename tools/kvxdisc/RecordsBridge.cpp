// The records of RecordsBridge.h turned into the entries' values.
#include <memory>

#include "Cli.h"
#include "image/AudioChecksums.h"

namespace cli {
namespace {

u32 DoorStatusOf(DoorState door) {
  switch (door) {
    case DoorState::Open: return DOOR_OPEN;
    case DoorState::HasMedium: return DOOR_HAS_MEDIUM;
    case DoorState::NoMedium: return DOOR_NO_MEDIUM;
    case DoorState::Unknown: break;
  }
  return DOOR_NO_MEDIUM + 1;
}

u32 DiscStatusOf(RecordedState state) {
  switch (state) {
    case RecordedState::Blank: return DISC_BLANK;
    case RecordedState::Appendable: return DISC_INCOMPLETE;
    case RecordedState::Complete: return DISC_COMPLETE;
    case RecordedState::Other: break;
  }
  return DISC_OTHER_STATUS;
}

u32 DiscClassOf(DiscFamily family) {
  switch (family) {
    case DiscFamily::Cd: return DISC_CLASS_CD;
    case DiscFamily::Dvd: return DISC_CLASS_DVD;
    case DiscFamily::None: break;
  }
  return DISC_CLASS_NONE;
}

DiscCdTextFields FieldsOf(const CdTextFields& f) { return {f.title, f.performer, f.songwriter}; }

}  // namespace

bool InspectDrive(const Drive& drive, Inspection* out, std::string* why) {
  auto found = std::make_unique<DiscInspection>();
  const bool answered = InspectDrive(drive, found.get(), why);
  // The fields the burn's checks read: the door, the medium, its state and family.
  ClearDiscInfo(&out->disc);
  out->disc.doorStatus = DoorStatusOf(found->door);
  out->disc.mediumType = found->profile;
  out->disc.discStatus = DiscStatusOf(found->state);
  out->disc.discClass = DiscClassOf(found->family);
  return answered;
}

std::string UnreadableBecause(const DiscInfo& disc) {
  DiscInspection found;
  found.door = disc.doorStatus == DOOR_OPEN         ? DoorState::Open
               : disc.doorStatus == DOOR_HAS_MEDIUM ? DoorState::HasMedium
                                                    : DoorState::NoMedium;
  found.profile = disc.mediumType;
  found.state = disc.discStatus == DISC_BLANK ? RecordedState::Blank : RecordedState::Other;
  return UnreadableBecause(found);
}

void SayCdText(const CdText& text, nlohmann::json* json) {
  DiscCdText shown;
  shown.disc = FieldsOf(text.disc);
  for (const CdTextFields& f : text.tracks) shown.tracks.push_back(FieldsOf(f));
  shown.badPacks = text.badPacks;
  SayCdText(shown, json);
}

bool SayAudioChecksums(const DiscInfo& image, const bool* offsetCorrected, nlohmann::json* json) {
  DiscChecksums sums;
  ImageSums shown;
  shown.parsed = true;
  shown.read = ChecksumImageFiles(image, &sums);
  for (const DiscChecksums::Track& t : sums.tracks)
    shown.tracks.push_back({t.number, t.sums.crc32, t.sums.accurateRipV1, t.sums.accurateRipV2});
  shown.audioTracks = sums.ids.audioTracks;
  shown.accurateRipId1 = sums.ids.id1;
  shown.accurateRipId2 = sums.ids.id2;
  shown.cddbId = sums.ids.cddb;
  return SayAudioChecksums(shown, offsetCorrected, json);
}

}  // namespace cli
