#include "interface/ImageEntry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "disc/CdText.h"
#include "disc/DiscInfo.h"
#include "dvdcopy/VolumeName.h"
#include "image/AudioChecksums.h"
#include "image/CueImage.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "image/ImageStream.h"
#include "image/NrgImage.h"
#include "interface/CdTextValues.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Paths.h"
#include "scsi/RawSector.h"
#include "scsi/Sectors.h"

namespace {

ImageFormatName NameOf(const ImageFormat& f) { return {f.title, f.extension, f.kind}; }

std::string Bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

// The user data of a row's sectors: where it starts in each sector as the image holds it.
u32 UserDataOffset(const TrackEntry& row, u32 sectorSize) {
  if (sectorSize == kRawSectorSize || sectorSize == kRawPwSectorSize) {
    return row.dataMode == DATA_MODE_2 ? raw::kForm1UserData : raw::kMode1UserData;
  }
  if (sectorSize == kMode2SectorSize) return raw::kForm1UserData - raw::kMode2SubHeader;
  return 0;
}

std::vector<std::string> DataFiles(const ImageInfo& d) {
  std::vector<std::string> files;
  for (u32 i = 0; i < kMaxImageFiles; ++i) {
    std::string file = Bounded(d.imagePath[i], kImagePathSize);
    if (!file.empty()) files.push_back(std::move(file));
  }
  return files;
}

// The record keeps what the parser found at the label's place; this is the name of a volume the
// first data track really holds.
std::string VolumeNameInImage(const ImageInfo& d) {
  const TrackEntry* data = nullptr;
  for (u32 i = 0; i < std::min(d.trackCount, kMaxTracks) && data == nullptr; ++i) {
    if (d.tracks[i].dataMode == DATA_MODE_1 || d.tracks[i].dataMode == DATA_MODE_2)
      data = &d.tracks[i];
  }
  if (data == nullptr) return {};
  const std::vector<std::string> parts = DataFiles(d);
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

ImageTrackMode ModeOf(u8 dataMode) {
  switch (dataMode) {
    case DATA_MODE_1: return ImageTrackMode::Mode1;
    case DATA_MODE_2: return ImageTrackMode::Mode2;
    case DATA_MODE_UNKNOWN: return ImageTrackMode::Audio;
    default: return ImageTrackMode::Other;
  }
}

ImageDiscClass ClassOf(u32 discClass) {
  switch (discClass) {
    case DISC_CLASS_CD: return ImageDiscClass::Cd;
    case DISC_CLASS_DVD: return ImageDiscClass::Dvd;
    default: return ImageDiscClass::Unknown;
  }
}

ImageAudioSums AudioOf(const ImageInfo& image) {
  ImageAudioSums out;
  DiscChecksums sums;
  out.read = ChecksumImageFiles(image, &sums);
  if (!out.read) return out;
  for (const DiscChecksums::Track& t : sums.tracks) {
    out.tracks.push_back(
        {t.number, Hex8(t.sums.crc32), Hex8(t.sums.accurateRipV1), Hex8(t.sums.accurateRipV2)});
  }
  out.audioTracks = sums.ids.audioTracks;
  out.accurateRipId1 = Hex8(sums.ids.id1);
  out.accurateRipId2 = Hex8(sums.ids.id2);
  out.cddbId = Hex8(sums.ids.cddb);
  return out;
}

std::string SheetFault(const std::string& libraryPath, const std::string& shown) {
  const ImageFormat* format = ImageFormatOfPath(libraryPath.c_str());
  if (format == nullptr || format->number != KVX_FORMAT_CUE) return {};
  auto scratch = std::make_unique<ImageInfo>();
  SheetProblem problem;
  GetCUEImageInfoWhy(libraryPath.c_str(), scratch.get(), &problem);
  if (problem.why.empty()) return {};
  // As compilers and cdrdao say it: the sheet, its line, the reason.
  return problem.line != 0 ? shown + ":" + std::to_string(problem.line) + ": " + problem.why
                           : shown + ": " + problem.why;
}

std::string DataFileFault(const ImageInfo& image) {
  const ImageDataCheck check = CheckImageData(image);
  const std::string host = platform::HostPath(check.path);
  const std::string file = host.empty() ? check.path : host;
  switch (check.problem) {
    case ImageDataProblem::None: return {};
    case ImageDataProblem::Missing: return file + ": " + std::strerror(ENOENT);
    case ImageDataProblem::NotRegular: return file + " is not a regular file";
    case ImageDataProblem::CannotOpen: return file + " cannot be opened";
    case ImageDataProblem::Short:
      return file + " is cut short: the tracks need " + std::to_string(check.needed) +
             " bytes, the data holds " + std::to_string(check.size);
  }
  return {};
}

ImageFaults FaultsOf(const ImageInfo& described, const std::string& libraryPath,
                     const std::string& shown) {
  ImageFaults faults;
  faults.dataFile = DataFileFault(described);
  if (faults.dataFile.empty()) faults.sheet = SheetFault(libraryPath, shown);
  return faults;
}

}  // namespace

std::vector<ImageFormatName> KnownImageFormats() {
  std::vector<ImageFormatName> out;
  for (const ImageFormat& f : ImageFormats()) out.push_back(NameOf(f));
  return out;
}

std::optional<ImageFormatName> ImageFormatOfName(const std::string& path) {
  const ImageFormat* f = ImageFormatOfPath(path.c_str());
  if (f == nullptr) return std::nullopt;
  return NameOf(*f);
}

ImageFaults FaultsOfImage(const std::string& libraryPath, const std::string& shown) {
  auto scratch = std::make_unique<ImageInfo>();
  ClearDiscInfo(scratch.get());
  GetImageInfo(scratch.get(), libraryPath.c_str(), IMAGE_KIND_BY_EXTENSION);
  return FaultsOf(*scratch, libraryPath, shown);
}

ImageReport InspectImage(const std::string& libraryPath, uint32_t kind, const std::string& shown) {
  ImageReport report;
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  const int result = GetImageInfo(info.get(), libraryPath.c_str(), kind);
  if (result == 2) {
    report.outcome = ImageReport::Outcome::NotWholeSectors;
    return report;
  }
  const ImageInfo& d = *info;
  if (result != 1) {
    report.faults = FaultsOf(d, libraryPath, shown);
    return report;
  }
  report.outcome = ImageReport::Outcome::Described;
  report.dataFiles = DataFiles(d);
  report.sectors = d.sectorCount;
  report.sectorSize = d.bytesPerSector;
  report.tracks = d.trackCount;
  report.sessions = d.sessionCount;
  report.discClass = ClassOf(d.discClass);
  report.capacityBytes = d.capacityBytes;
  report.minutes = d.msfMinutes;
  report.seconds = d.msfSeconds;
  report.frames = d.msfFrames;
  report.dataEnd = d.imageDataEnd;
  report.label = VolumeNameInImage(d);
  for (u32 i = 0; i < std::min(d.trackCount, kMaxTracks); ++i) {
    const TrackEntry& t = d.tracks[i];
    // The record's own control field keeps what the parser put there for the burn.
    const u32 control = t.qControlKnown ? t.qControl : t.trackControl;
    report.rows.push_back({t.session, t.trackNo, ModeOf(t.dataMode), control, t.startLba, t.length,
                           t.fpos1, t.fpos2, t.fpos3});
  }
  if (kind == IMAGE_KIND_CUE) {
    report.cdText = ImageCdTextOf(ReadCueCdText(libraryPath));
  } else if (kind == IMAGE_KIND_KVX || kind == IMAGE_KIND_NRG) {
    report.cdText = ImageCdTextOf(DecodeCdText(ReadNrgCdTextPacks(libraryPath), false));
  }
  report.audio = AudioOf(d);
  return report;
}
