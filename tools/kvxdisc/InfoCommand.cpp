// kvxdisc info IMAGE: what the library's image parsers find in an image file, as the burn would
// see it: the files holding the data, sizes, the label and the track table.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Cli.h"
#include "disc/DiscInfo.h"
#include "image/GetImageInfo.h"
#include "platform/Paths.h"

namespace {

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

int RunInfo(const std::string& image) {
  const ImageExtension* kind = ImageExtensionOfPath(image.c_str());
  if (kind == nullptr) {
    std::fprintf(stderr, "info: %s is not an image kvxdisc knows (.iso, .cue, .mds, .nrg, .kvx)\n",
                 image.c_str());
    return 2;
  }
  const std::string path = platform::PathFromHost(image.c_str());
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  const int result = GetImageInfo(info.get(), path.c_str(), kind->kind);
  if (result == 2) {
    std::fprintf(stderr, "info: %s: the data file's size is not a whole number of sectors\n", image.c_str());
    return 1;
  }
  if (result != 1) {
    std::fprintf(stderr, "info: %s cannot be opened or is not a %s image\n", image.c_str(), kind->title);
    return 1;
  }

  const ImageInfo& d = *info;
  std::printf("image: %s (%s)\n", image.c_str(), kind->title);
  for (u32 i = 0; i < kMaxImageFiles; ++i) {
    const std::string file = Bounded(d.imagePath[i], kImagePathSize);
    if (!file.empty()) std::printf("data file %u: %s\n", i + 1, file.c_str());
  }
  std::printf("burns as: %s, %u session(s), %u track(s)\n", ClassText(d.discClass), d.sessionCount,
              d.trackCount);
  std::printf("size: %u sectors of %u bytes, %llu bytes (%02u:%02u:%02u)\n", d.sectorCount, d.bytesPerSector,
              static_cast<unsigned long long>(d.capacityBytes), d.msfMinutes, d.msfSeconds, d.msfFrames);
  std::string label = Bounded(d.volumeLabel, kVolumeLabelSize);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  std::printf("label: %s\n", label.empty() ? "(none)" : ("\"" + label + "\"").c_str());
  if (d.imageDataEnd != 0) std::printf("data ends at: %llu\n", static_cast<unsigned long long>(d.imageDataEnd));

  const u32 rows = std::min(d.trackCount, kMaxTracks);
  if (rows != 0) {
    std::printf("%7s %5s %-7s %7s %10s %10s %14s %14s %14s\n", "session", "track", "mode", "control", "start",
                "length", "pregap at", "data at", "ends at");
  }
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& t = d.tracks[i];
    std::printf("%7u %5u %-7s %7u %10u %10u %14llu %14llu %14llu\n", t.session, t.trackNo, ModeText(t.dataMode),
                t.trackControl, t.startLba, t.length, static_cast<unsigned long long>(t.fpos1),
                static_cast<unsigned long long>(t.fpos2), static_cast<unsigned long long>(t.fpos3));
  }
  return 0;
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
  auto image = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Show what the burn would find in an image file");
  command->add_option("IMAGE", *image, "An .iso, .cue, .mds, .nrg or .kvx file")->required();
  command->callback([image] { cli::SetExitStatus(RunInfo(*image)); });
}
