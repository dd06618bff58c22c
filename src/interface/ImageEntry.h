// What a host learns of an image file without a drive: the formats the library knows by their
// file names, what an image holds (its
// files, size, label, track table, CD-Text, audio checksums) and why one could not be described.
// Everything comes back as values of this header; nothing of the parsers' records shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/CdTextReport.h"

// A format as a user names it: "CUE/BIN" and ".cue". kind is what InspectImage takes.
struct ImageFormatName {
  std::string title;
  std::string extension;
  uint32_t kind = 0;
};
// Every format in the library's own order.
std::vector<ImageFormatName> KnownImageFormats();
// The format a file's name says by its extension (case and trailing white space aside); none
// when no format has it.
std::optional<ImageFormatName> ImageFormatOfName(const std::string& path);

// Why an image could not be described, in the user's words; each empty when it does not tell.
struct ImageFaults {
  // What is wrong with a data file the description names (the file as a host path): missing,
  // not a regular file, not to be opened, cut short.
  std::string dataFile;
  // A CUE sheet's refusal as "SHOWN:LINE: reason" (SHOWN: how the user named the sheet).
  std::string sheet;
};
// Describes the image at libraryPath once more and says what is wrong with it.
ImageFaults FaultsOfImage(const std::string& libraryPath, const std::string& shown);

enum class ImageDiscClass { Cd, Dvd, Unknown };
enum class ImageTrackMode { Mode1, Mode2, Audio, Other };

// One row of an image's track table: where the track is on the disc (LBA, sectors) and where its
// bytes are in the data (pregap, data, end).
struct ImageTrackRow {
  uint32_t session = 0;
  uint32_t track = 0;
  ImageTrackMode mode = ImageTrackMode::Other;
  // The Q control the image states for the track (FLAGS, a descriptor's control byte), else the
  // control the burn would write.
  uint32_t control = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  uint64_t pregapAt = 0;
  uint64_t dataAt = 0;
  uint64_t endsAt = 0;
};

// The audio checksums of an image's audio tracks, as eight lower-case hex digits each (as the
// databases show them).
struct ImageAudioTrackSums {
  uint32_t number = 0;
  std::string crc32;
  std::string accurateRipV1;
  std::string accurateRipV2;
};
struct ImageAudioSums {
  bool read = false;                        // false when the audio could not be read
  std::vector<ImageAudioTrackSums> tracks;  // empty for an image without audio
  uint32_t audioTracks = 0;
  std::string accurateRipId1;
  std::string accurateRipId2;
  std::string cddbId;
};

// What InspectImage found.
struct ImageReport {
  enum class Outcome {
    Described,
    NotWholeSectors,  // the data file's size is no whole number of sectors
    Undescribed,      // faults says why when it can
  };
  Outcome outcome = Outcome::Undescribed;
  ImageFaults faults;
  std::vector<std::string> dataFiles;  // library paths, in the description's order
  uint32_t sectors = 0;
  uint32_t sectorSize = 0;
  uint32_t tracks = 0;
  uint32_t sessions = 0;
  ImageDiscClass discClass = ImageDiscClass::Unknown;
  uint64_t capacityBytes = 0;
  uint32_t minutes = 0, seconds = 0, frames = 0;  // the size as MSF
  uint64_t dataEnd = 0;  // where the image's data ends when the format tells, else 0
  // The volume name the first data track really holds (ISO 9660, else UDF); raw bytes, "" when
  // there is none.
  std::string label;
  std::vector<ImageTrackRow> rows;
  ImageCdText cdText;  // a CUE sheet's, or the CD-Text chunk of an NRG or KVX image
  ImageAudioSums audio;
};

// Describes the image at libraryPath as the parser of format kind (ImageFormatName::kind) reads
// it; shown is how the user named it (for a sheet's fault). The parsers print lines of their own to standard output; a host that shows its own output
// there sends them aside.
ImageReport InspectImage(const std::string& libraryPath, uint32_t kind, const std::string& shown);
