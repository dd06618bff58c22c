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

// The parsers speak Windows paths; the user gave a native one.
std::string NativePath(const std::string& windowsPath) {
  const std::string host = HostPathOf(windowsPath);
  return host.empty() ? cli::ShownLabel(windowsPath) : host;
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
  const std::string label = cli::ShownLabel(d.label);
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
  cli::SayCdText(d.cdText, &event);
  nlohmann::json checksums = nlohmann::json::object();
  if (!d.audio.read) {
    cli::Error("info: the audio of " + image + " could not be read for its checksums");
  } else {
    cli::SayAudioChecksums(d.audio, nullptr, &checksums);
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
