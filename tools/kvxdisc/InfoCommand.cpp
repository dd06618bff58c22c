// kvxdisc info IMAGE: what the library's image parsers find in an image file, as the burn would
// see it: the files holding the data, sizes, the label and the track table.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/printf.h>

#include "Cli.h"
#include "Host.h"
#include "interface/HostEntry.h"
#include "interface/ImageEntry.h"

namespace {

// "an ISO image", "a KVX image": the article goes by how the first letter of the title sounds.
const char* Article(const std::string& title) {
  return std::strchr("AEFHILMNORSX", title[0]) != nullptr ? "an" : "a";
}

// One line of the human listing (printf-style, type-checked by fmt).
template <typename... Args>
void Print(const char* format, const Args&... args) {
  std::string line = fmt::sprintf(format, args...);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  cli::Say(line);
}

// A label or name from an image, readable here: UTF-8 as it is, other bytes as code page 1252.
std::string Readable(std::string text) {
  // Control characters would move the terminal's cursor; they are shown as '?'.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return host::Displayable(text);
}

// The parsers speak Windows paths; the user gave a native one.
std::string NativePath(const std::string& windowsPath) {
  const std::string host = HostPathOf(windowsPath);
  return host.empty() ? Readable(windowsPath) : host;
}

const char* ModeText(ImageTrackMode mode) {
  switch (mode) {
    case ImageTrackMode::Mode1: return "mode 1";
    case ImageTrackMode::Mode2: return "mode 2";
    case ImageTrackMode::Audio: return "audio";
    case ImageTrackMode::Other: return "-";
  }
  return "-";
}

const char* ClassText(ImageDiscClass discClass) {
  switch (discClass) {
    case ImageDiscClass::Cd: return "CD";
    case ImageDiscClass::Dvd: return "DVD";
    case ImageDiscClass::Unknown: return "unknown";
  }
  return "unknown";
}

// The image's CD-Text as "cd-text disc: title "...", ..." and a line a track, with a note of
// packs dropped for a wrong CRC; into *json "cd_text". Nothing for an image without it.
void SayCdText(const ImageCdText& text, nlohmann::json* json) {
  if (text.badPacks != 0)
    cli::Say("cd-text: " + std::to_string(text.badPacks) + " packs with a wrong CRC ignored");
  if (text.Empty()) {
    if (text.badPacks != 0) (*json)["cd_text"] = {{"bad_packs", text.badPacks}};
    return;
  }
  auto line = [](const ImageCdTextFields& f) {
    std::string out;
    auto add = [&](const char* name, const std::string& value) {
      if (value.empty()) return;
      out += (out.empty() ? "" : ", ") + std::string(name) + " \"" + Readable(value) + "\"";
    };
    add("title", f.title);
    add("performer", f.performer);
    add("songwriter", f.songwriter);
    return out;
  };
  nlohmann::json j{{"title", text.disc.title},
                   {"performer", text.disc.performer},
                   {"songwriter", text.disc.songwriter},
                   {"bad_packs", text.badPacks}};
  if (const std::string disc = line(text.disc); !disc.empty()) cli::Say("cd-text disc: " + disc);
  nlohmann::json tracks = nlohmann::json::array();
  for (uint32_t n = 1; n < text.tracks.size(); ++n) {
    const ImageCdTextFields& f = text.tracks[n];
    const std::string said = line(f);
    if (said.empty()) continue;
    cli::Say("cd-text track " + std::to_string(n) + ": " + said);
    tracks.push_back({{"number", n},
                      {"title", f.title},
                      {"performer", f.performer},
                      {"songwriter", f.songwriter}});
  }
  j["tracks"] = tracks;
  (*json)["cd_text"] = j;
}

// The audio checksums, a line a track and the disc ids; into *json "tracks", the ids. Nothing for
// an image without audio.
void SayAudioSums(const ImageAudioSums& sums, nlohmann::json* json) {
  if (sums.tracks.empty()) return;
  nlohmann::json tracks = nlohmann::json::array();
  for (const ImageAudioTrackSums& t : sums.tracks) {
    Print("track %u: crc32 %s, accuraterip v1 %s, v2 %s", t.number, t.crc32, t.accurateRipV1,
          t.accurateRipV2);
    tracks.push_back({{"number", t.number},
                      {"crc32", t.crc32},
                      {"accuraterip_v1", t.accurateRipV1},
                      {"accuraterip_v2", t.accurateRipV2}});
  }
  Print("accuraterip disc id: %03u-%s-%s-%s", sums.audioTracks, sums.accurateRipId1,
        sums.accurateRipId2, sums.cddbId);
  cli::Say("cddb disc id: " + sums.cddbId);
  (*json)["tracks"] = tracks;
  (*json)["accuraterip_id1"] = sums.accurateRipId1;
  (*json)["accuraterip_id2"] = sums.accurateRipId2;
  (*json)["cddb_id"] = sums.cddbId;
}

// Why the image could not be described, as the error line says it.
void SayUndescribed(const std::string& image, const ImageFormatName& kind,
                    const ImageReport& report) {
  if (report.outcome == ImageReport::Outcome::NotWholeSectors) {
    cli::Error("info: " + image + ": the data file's size is not a whole number of sectors");
  } else if (!report.faults.dataFile.empty()) {
    cli::Error("info: " + image + ": " + report.faults.dataFile);
  } else if (!report.faults.sheet.empty()) {
    cli::Error("info: " + report.faults.sheet);
  } else {
    cli::Error("info: " + image + " cannot be read as " + Article(kind.title) + " " + kind.title +
               " image (or a file it names is missing)");
  }
}

// The listing and its JSON event.
void SayImage(const std::string& image, const ImageFormatName& kind, const ImageReport& d) {
  Print("image: %s (%s image)\n", image.c_str(), kind.title);
  nlohmann::json event{{"event", "info"}, {"image", image}, {"kind", kind.title}};
  nlohmann::json dataFiles = nlohmann::json::array();
  for (size_t i = 0; i < d.dataFiles.size(); ++i) {
    Print("data file %u: %s\n", i + 1, NativePath(d.dataFiles[i]).c_str());
    dataFiles.push_back(NativePath(d.dataFiles[i]));
  }
  event["data_files"] = dataFiles;
  event["sectors"] = d.sectors;
  event["sector_size"] = d.sectorSize;
  event["tracks"] = d.tracks;
  event["sessions"] = d.sessions;
  Print("burns as: %s, %u session(s), %u track(s)\n", ClassText(d.discClass), d.sessions, d.tracks);
  Print("size: %u sectors of %u bytes, %llu bytes (%02u:%02u:%02u)\n", d.sectors, d.sectorSize,
        static_cast<unsigned long long>(d.capacityBytes), d.minutes, d.seconds, d.frames);
  const std::string label = Readable(d.label);
  event["label"] = label;
  Print("label: %s\n", label.empty() ? "(none)" : ("\"" + label + "\"").c_str());
  if (d.dataEnd != 0) Print("data ends at: %llu\n", static_cast<unsigned long long>(d.dataEnd));

  if (!d.rows.empty()) {
    Print("%7s %5s %-7s %7s %10s %10s %14s %14s %14s\n", "session", "track", "mode", "control",
          "start", "length", "pregap at", "data at", "ends at");
  }
  nlohmann::json tracks = nlohmann::json::array();
  for (const ImageTrackRow& t : d.rows) {
    Print("%7u %5u %-7s %7u %10u %10u %14llu %14llu %14llu\n", t.session, t.track, ModeText(t.mode),
          t.control, t.start, t.length, static_cast<unsigned long long>(t.pregapAt),
          static_cast<unsigned long long>(t.dataAt), static_cast<unsigned long long>(t.endsAt));
    tracks.push_back({{"session", t.session},
                      {"track", t.track},
                      {"mode", ModeText(t.mode)},
                      {"control", t.control},
                      {"start", t.start},
                      {"length", t.length},
                      {"pregap_at", t.pregapAt},
                      {"data_at", t.dataAt},
                      {"ends_at", t.endsAt}});
  }
  event["track_table"] = tracks;
  SayCdText(d.cdText, &event);
  nlohmann::json checksums = nlohmann::json::object();
  if (!d.audio.read) {
    cli::Error("info: the audio of " + image + " could not be read for its checksums");
  } else {
    SayAudioSums(d.audio, &checksums);
    if (!checksums.empty()) event["checksums"] = checksums;
  }
  cli::Emit(event);
}

int RunInfo(const std::string& image) {
  const std::optional<ImageFormatName> kind = ImageFormatOfName(image);
  if (!kind) {
    std::string known;
    for (const ImageFormatName& f : KnownImageFormats())
      known += (known.empty() ? "" : ", ") + f.extension;
    cli::Error("info: " + image + " is not an image kvxdisc knows (" + known + ")");
    return cli::kExitUsage;
  }
  const std::string path = LibraryPathOf(image);
  const std::string host = HostPathOf(path);
  std::error_code ec;
  if (host.empty() || !std::filesystem::exists(host, ec)) {
    cli::Error("info: " + image + ": " + cli::Reason(ENOENT));
    return cli::kExitFailed;
  }
  if (!std::filesystem::is_regular_file(host, ec)) {
    cli::Error("info: " + image + " is not a regular file");
    return cli::kExitFailed;
  }
  // The CUE parser writes a line per track to standard output for its own debugging; that is
  // not this program's output.
  ImageReport report;
  cli::RouteLibraryOutput([&] { report = InspectImage(path, kind->kind, image); });
  if (report.outcome != ImageReport::Outcome::Described) {
    SayUndescribed(image, *kind, report);
    return cli::kExitFailed;
  }
  SayImage(image, *kind, report);
  return cli::kExitClean;
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  auto image = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Show what the burn would find in an image file");
  command->add_option("IMAGE", *image, "An .iso, .cue, .mds, .nrg or .kvx file")->required();
  command->callback([image] { cli::SetExitStatus(RunInfo(*image)); });
}
