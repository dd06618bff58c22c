// What a host learns of a drive and the disc in it without reading the disc into an image: who
// the drive is and what it writes, and what inspection finds (the door, the profile, the state,
// sessions and tracks, capacity, speeds, the volume's label, CD-Text). Everything comes back as
// values of this header; nothing of the command layer or the library's disc records shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interface/ImageEntry.h"

// A drive as a host names it: behind an ASPI module at a host adapter and target, or by SCSI
// pass-through behind a drive letter.
struct DriveAddress {
  uint8_t hostAdapter = 0;
  uint8_t target = 0;
  char letter = ' ';
  std::string aspiModule = "wnaspi32.dll";
  bool passThrough = false;
};

// What a drive writes, by the one rule the library applies everywhere: CDs when it lists two of
// the CD writer profiles, DVDs when two of the DVD ones.
struct DriveKindReport {
  bool cdWriter = false;
  bool dvdWriter = false;
  std::string name;    // "burner" or "reader"
  std::string writes;  // "writes CDs and DVDs", "writes CDs", "writes DVDs" or "reads only"
  bool Burner() const { return cdWriter || dvdWriter; }
};

// A profile number by its name ("DVD+RW"); "no disc" for none (0).
std::string ProfileName(uint32_t profile);

// What a device says of itself by pass-through on a letter: INQUIRY, its current profile and
// kind, whether its door is open. Asked through a session of its own, with a short time-out: no
// library state is touched and no log written. false when the device does not answer.
struct DriveIdentity {
  std::string vendor, product, revision;
  DriveKindReport kind;
  uint32_t currentProfile = 0;  // 0: no medium
  bool doorOpen = false;
};
bool IdentifyDrive(char letter, DriveIdentity* out);

enum class DoorState { Open, HasMedium, NoMedium, Unknown };
enum class RecordedState { Blank, Appendable, Complete, Other };
enum class DiscFamily { None, Cd, Dvd };
enum class TrackKind { Mode1, Mode2, Audio, Unused };

struct DiscTrackRow {
  uint32_t session = 0;
  uint32_t track = 0;
  TrackKind mode = TrackKind::Unused;
  uint32_t start = 0;   // LBA
  uint32_t length = 0;  // sectors
};

// Mode page 2Ah as the drive has it.
struct DriveSpeeds {
  uint32_t currentReadKBps = 0;
  std::vector<uint32_t> writeKBps;  // in the drive's order, at most the 20 the library keeps
  bool underrunFree = false;        // BUF
};

// What inspection finds in the drive.
struct DiscInspection {
  DoorState door = DoorState::NoMedium;
  DriveKindReport kind;  // by the profile list
  uint32_t profile = 0;  // the medium's profile number; 0: none
  DiscFamily family = DiscFamily::None;
  RecordedState state = RecordedState::Other;
  uint32_t sessions = 0;  // complete sessions, as the drive counts them
  std::vector<DiscTrackRow> tracks;
  bool hasAudio = false;  // a track of the table is audio
  bool writable = false;
  bool erasable = false;
  uint32_t sectors = 0;
  uint32_t sectorSize = 0;
  uint64_t capacityBytes = 0;
  uint32_t freeSectors = 0;  // the room a blank or appendable disc has
  bool speedsRead = false;
  DriveSpeeds speeds;
  // A CD whose first data track reads in user data (READ(10)) but not raw (READ CD): the drive
  // cannot read CDs raw.
  bool rawRefused = false;
  // The name of the disc's own volume on its first data track (ISO 9660, else UDF), as the bytes
  // are; empty when there is neither.
  std::string volumeLabel;
  ImageCdText cdText;  // READ TOC format 5 of a CD, in the values an image's CD-Text has
};

// Why inspection found no drive to ask.
enum class InspectFailure {
  None,
  NoDevice,  // pass-through: nothing answers behind the letter
  NoModule,  // the ASPI module does not load
  NoAnswer,  // the drive holds a disc but did not answer the inspection
};
// Inspects the drive, with no log written. A drive that has just taken a disc gets the time the
// readers give it to become ready; stop (null: none) ends that wait early.
InspectFailure InspectDrive(const DriveAddress& drive, bool (*stop)(), DiscInspection* out);
