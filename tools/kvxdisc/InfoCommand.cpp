// kvxdisc info IMAGE: what the library's image parsers find in an image file, as the burn would
// see it: the files holding the data, sizes, the label and the track table.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "Cli.h"
#include "Host.h"
#include "disc/DiscInfo.h"
#include "dvdcopy/VolumeName.h"
#include "image/CueImage.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "image/ImageStream.h"
#include "image/NrgImage.h"
#include "platform/Paths.h"
#include "scsi/RawSector.h"
#include "scsi/Sectors.h"

namespace {

// "an ISO image", "a KVX image": the article goes by how the first letter of the title sounds.
const char* Article(const char* title) {
  // The set holds the capitals whose names begin with a vowel sound, so "ISO" and "MDS" take "an"
  // while "CUE" and "KVX" take "a"; a lower-case first letter would fall through to "a".
  return std::strchr("AEFHILMNORSX", title[0]) != nullptr ? "an" : "a";
}

// One line of the human listing (printf-style, type-checked by fmt).
template <typename... Args>
void Print(const char* format, const Args&... args) {
  std::string line = fmt::sprintf(format, args...);
  // The formats keep printf's closing newline; one is taken off so that Say gets the bare line.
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
  const std::string host = platform::HostPath(windowsPath);
  // The host path is empty when the drive letter is not mapped; the Windows path is then shown
  // instead.
  return host.empty() ? Readable(windowsPath) : host;
}

// The CUE parser writes a line per track to standard output for its own debugging; that is not
// this program's output.
int ParseQuietly(ImageInfo* info, const std::string& path, u32 kind) {
  int result = 0;
  cli::RouteLibraryOutput([&] { result = GetImageInfo(info, path.c_str(), kind); });
  return result;
}

// Copies a fixed-size field that may be filled to its last byte with no terminator; strnlen keeps
// the read within size.
std::string Bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

const char* ModeText(u8 dataMode) {
  switch (dataMode) {
    case DATA_MODE_1: return "mode 1";
    case DATA_MODE_2: return "mode 2";
    case DATA_MODE_UNKNOWN: return "audio";
    default: return "-";
  }
}

const char* ClassText(u32 discClass) {
  switch (discClass) {
    case DISC_CLASS_CD: return "CD";
    case DISC_CLASS_DVD: return "DVD";
    default: return "unknown";
  }
}

// The user data of a row's sectors: where it starts in each sector as the image holds it.
u32 UserDataOffset(const TrackEntry& row, u32 sectorSize) {
  if (sectorSize == kRawSectorSize || sectorSize == kRawPwSectorSize) {
    return row.dataMode == DATA_MODE_2 ? raw::kForm1UserData : raw::kMode1UserData;
  }
  if (sectorSize == kMode2SectorSize) return raw::kForm1UserData - raw::kMode2SubHeader;
  return 0;
}

std::string VolumeNameInImage(const ImageInfo& d) {
  const TrackEntry* data = nullptr;
  for (u32 i = 0; i < std::min(d.trackCount, kMaxTracks) && data == nullptr; ++i) {
    if (d.tracks[i].dataMode == DATA_MODE_1 || d.tracks[i].dataMode == DATA_MODE_2)
      data = &d.tracks[i];
  }
  if (data == nullptr) return {};
  std::vector<std::string> parts;
  for (u32 i = 0; i < kMaxImageFiles; ++i) {
    const std::string file = Bounded(d.imagePath[i], kImagePathSize);
    if (!file.empty()) parts.push_back(file);
  }
  CImageStream stream;
  if (parts.empty() || !stream.Open(parts)) return {};
  const u32 size = data->sectorSize != 0 ? data->sectorSize : d.bytesPerSector;
  if (size < kUserDataSize) return {};
  const u32 offset = UserDataOffset(*data, size);
  return VolumeNameOnTrack([&](u32 lba, u8* out) {
    if (u64{lba} >= data->length) return false;
    u32 got = 0;
    return stream.ReadAt(data->fpos2 + u64{lba} * size + offset, out, kUserDataSize, &got) &&
           got == kUserDataSize;
  });
}

int RunInfo(const std::string& image) {
  const ImageFormat* kind = ImageFormatOfPath(image.c_str());
  if (kind == nullptr) {
    std::string known;
    for (const ImageFormat& f : ImageFormats())
      known += (known.empty() ? "" : ", ") + std::string(f.extension);
    cli::Error("info: " + image + " is not an image kvxdisc knows (" + known + ")");
    return cli::kExitUsage;
  }
  const std::string path = platform::PathFromHost(image.c_str());
  const std::string host = platform::HostPath(path);
  std::error_code ec;
  if (host.empty() || !std::filesystem::exists(host, ec)) {
    cli::Error("info: " + image + ": " + cli::Reason(ENOENT));
    return cli::kExitFailed;
  }
  if (!std::filesystem::is_regular_file(host, ec)) {
    cli::Error("info: " + image + " is not a regular file");
    return cli::kExitFailed;
  }
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  const int result = ParseQuietly(info.get(), path, kind->kind);
  if (result == 2) {
    cli::Error("info: " + image + ": the data file's size is not a whole number of sectors");
    return cli::kExitFailed;
  }
  if (result != 1) {
    const std::string fault = cli::DataFileFault(*info);
    const std::string sheet = fault.empty() ? cli::SheetFault(path, image) : std::string();
    if (!fault.empty()) {
      cli::Error("info: " + image + ": " + fault);
    } else if (!sheet.empty()) {
      cli::Error("info: " + sheet);
    } else {
      cli::Error("info: " + image + " cannot be read as " + Article(kind->title) + " " +
                 kind->title + " image (or a file it names is missing)");
    }
    return cli::kExitFailed;
  }

  const ImageInfo& d = *info;
  Print("image: %s (%s image)\n", image.c_str(), kind->title);
  nlohmann::json event{{"event", "info"}, {"image", image}, {"kind", kind->title}};
  nlohmann::json dataFiles = nlohmann::json::array();
  for (u32 i = 0; i < kMaxImageFiles; ++i) {
    const std::string file = Bounded(d.imagePath[i], kImagePathSize);
    if (file.empty()) continue;
    Print("data file %u: %s\n", i + 1, NativePath(file).c_str());
    dataFiles.push_back(NativePath(file));
  }
  event["data_files"] = dataFiles;
  event["sectors"] = d.sectorCount;
  event["sector_size"] = d.bytesPerSector;
  event["tracks"] = d.trackCount;
  event["sessions"] = d.sessionCount;
  Print("burns as: %s, %u session(s), %u track(s)\n", ClassText(d.discClass), d.sessionCount,
              d.trackCount);
  Print("size: %u sectors of %u bytes, %llu bytes (%02u:%02u:%02u)\n", d.sectorCount, d.bytesPerSector,
              static_cast<unsigned long long>(d.capacityBytes), d.msfMinutes, d.msfSeconds, d.msfFrames);
  // The record keeps what the parser found at the label's place; shown is only the name of a
  // volume the first data track really holds.
  std::string label = Readable(VolumeNameInImage(d));
  event["label"] = label;
  Print("label: %s\n", label.empty() ? "(none)" : ("\"" + label + "\"").c_str());
  if (d.imageDataEnd != 0) Print("data ends at: %llu\n", static_cast<unsigned long long>(d.imageDataEnd));

  const u32 rows = std::min(d.trackCount, kMaxTracks);
  if (rows != 0) {
    Print("%7s %5s %-7s %7s %10s %10s %14s %14s %14s\n", "session", "track", "mode", "control", "start",
                "length", "pregap at", "data at", "ends at");
  }
  nlohmann::json tracks = nlohmann::json::array();
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& t = d.tracks[i];
    // The Q control the image states for the track (FLAGS, the descriptor's control byte); the
    // record's own control field keeps what the parser put there for the burn.
    const unsigned control = t.qControlKnown ? t.qControl : t.trackControl;
    Print("%7u %5u %-7s %7u %10u %10u %14llu %14llu %14llu\n", t.session, t.trackNo,
          ModeText(t.dataMode), control, t.startLba, t.length,
          static_cast<unsigned long long>(t.fpos1), static_cast<unsigned long long>(t.fpos2),
          static_cast<unsigned long long>(t.fpos3));
    tracks.push_back({{"session", t.session},
                      {"track", t.trackNo},
                      {"mode", ModeText(t.dataMode)},
                      {"control", control},
                      {"start", t.startLba},
                      {"length", t.length},
                      {"pregap_at", t.fpos1},
                      {"data_at", t.fpos2},
                      {"ends_at", t.fpos3}});
  }
  event["track_table"] = tracks;
  if (kind->kind == IMAGE_KIND_CUE) {
    cli::SayCdText(ReadCueCdText(path), &event);
  } else if (kind->kind == IMAGE_KIND_KVX || kind->kind == IMAGE_KIND_NRG) {
    cli::SayCdText(DecodeCdText(ReadNrgCdTextPacks(path), false), &event);
  }
  nlohmann::json checksums = nlohmann::json::object();
  if (!cli::SayAudioChecksums(d, nullptr, &checksums)) {
    cli::Error("info: the audio of " + image + " could not be read for its checksums");
  } else if (!checksums.empty()) {
    event["checksums"] = checksums;
  }
  cli::Emit(event);
  return cli::kExitClean;
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  // The option writes into this string during parsing, after this function has returned; the
  // callback's copy of the shared pointer keeps it alive until then.
  auto image = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Show what the burn would find in an image file");
  command->add_option("IMAGE", *image, "An .iso, .cue, .mds, .nrg or .kvx file")->required();
  command->callback([image] { cli::SetExitStatus(RunInfo(*image)); });
}
