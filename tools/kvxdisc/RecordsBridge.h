// The library's own disc and image records, as the burn and info commands still hand them to
// the shared summaries: each of these turns the record into the entries' values and says it the
// one way the other commands do. Goes once those commands take the entries' values themselves.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "disc/CdText.h"
#include "disc/DiscInfo.h"

namespace cli {

struct Drive;

// What inspection found, as the record the burn checks against its image.
struct Inspection {
  DiscInfo disc{};
};
bool InspectDrive(const Drive& drive, Inspection* out, std::string* why);
std::string UnreadableBecause(const DiscInfo& disc);

// What is wrong with the data files an image's description names, in the user's words (the file
// as a native path); empty when nothing is.
std::string DataFileFault(const ImageInfo& image);

void SayCdText(const CdText& text, nlohmann::json* json);
bool SayAudioChecksums(const DiscInfo& image, const bool* offsetCorrected, nlohmann::json* json);

}  // namespace cli
