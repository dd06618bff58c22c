#include "burn/Verify.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "burn/BurnPlan.h"
#include "disc/Guards.h"
#include "image/CueImage.h"
#include "image/IsoImage.h"
#include "image/KvxImage.h"
#include "image/MdsImage.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Files.h"
#include "scsi/Sectors.h"

namespace {

// A KVX image holds every track behind a pregap of this many sectors.
constexpr u32 kKvxPregapSectors = kPregapSectors;
// Where user data starts: past sync and header (mode 1), past the subheader too (mode 2 form 1),
// and in a 2336-byte mode 2 frame.
constexpr u32 kMode1UserOffset = 16;
constexpr u32 kMode2UserOffset = 24;
constexpr u32 kMode2FrameUserOffset = 8;

bool IsRaw(u32 size) { return size == kRawSectorSize || size == kRawPwSectorSize; }

// A byte stream over the parts of an image, each part following the one before.
class PartReader {
 public:
  explicit PartReader(const std::vector<std::string>& paths) {
    u64 start = 0;
    for (const std::string& p : paths) {
      Part part;
      if (!part.file.Open(p, platform::Access::Read, platform::Share::Read, platform::Disposition::OpenExisting)) {
        break;
      }
      u64 size = 0;
      part.file.Size(&size);
      part.start = start;
      part.size = size;
      start += size;
      parts_.push_back(std::move(part));
    }
  }

  // false when any byte of the range is not there.
  bool Read(u64 offset, u8* out, u32 length) {
    while (length != 0) {
      Part* part = nullptr;
      for (Part& p : parts_) {
        if (offset >= p.start && offset < p.start + p.size) part = &p;
      }
      if (part == nullptr) return false;
      const u32 n = static_cast<u32>(std::min<u64>(length, part->start + part->size - offset));
      u32 got = 0;
      if (!part->file.Seek(static_cast<i64>(offset - part->start), platform::SeekFrom::Begin) ||
          !part->file.Read(out, n, &got) || got != n) {
        return false;
      }
      offset += n;
      out += n;
      length -= n;
    }
    return true;
  }

 private:
  struct Part {
    platform::File file;
    u64 start = 0;
    u64 size = 0;
  };
  std::vector<Part> parts_;
};

std::vector<std::string> ImageParts(const ImageInfo& image) {
  std::vector<std::string> parts;
  for (u32 i = 0; i < kMaxImageFiles && image.imagePath[i][0] != '\0'; ++i) {
    parts.emplace_back(image.imagePath[i], strnlen(image.imagePath[i], kImagePathSize));
  }
  return parts;
}

// Where the comparison looks in a sector: offset and byte count.
struct View {
  u32 at;
  u32 count;
};

View ViewOf(u32 size, u8 dataMode, bool bothRaw) {
  if (bothRaw) return {0, kRawSectorSize};
  if (dataMode == DATA_MODE_1) return {IsRaw(size) ? kMode1UserOffset : 0u, kUserDataSize};
  if (dataMode == DATA_MODE_2) {
    return {IsRaw(size) ? kMode2UserOffset : size == kMode2SectorSize ? kMode2FrameUserOffset : 0u, kUserDataSize};
  }
  return {0, std::min(size, kRawSectorSize)};
}

std::string Extension(u32 format) {
  switch (format) {
    case KVX_FORMAT_ISO: return ".iso";
    case KVX_FORMAT_CUE: return ".cue";
    case KVX_FORMAT_MDS: return ".mds";
    default: return ".kvx";
  }
}

}  // namespace

bool VerifyResult::Matches() const {
  if (readResult != 1 || tracks.empty()) return false;
  for (const TrackCheck& t : tracks) {
    if (t.firstDifferingLba >= 0 || t.shortOnDisc) return false;
  }
  return true;
}

u32 ReadBackFormat(const ImageInfo& image) {
  switch (image.imageKind) {
    case IMAGE_KIND_ISO: return KVX_FORMAT_ISO;
    case IMAGE_KIND_CUE: return KVX_FORMAT_CUE;
    case IMAGE_KIND_MDS: return KVX_FORMAT_MDS;
    default: return KVX_FORMAT_KVX;
  }
}

i32 ReadBackMode(const ImageInfo& image) {
  switch (image.bytesPerSector) {
    case kUserDataSize: return READ_MODE_USER_DATA;
    case kRawPwSectorSize: return READ_MODE_RAW_PW;
    default: return READ_MODE_RAW;  // 2352, and 2336 taken from raw sectors
  }
}

std::vector<TrackCheck> CompareTracks(const ImageInfo& image, const DiscInfo& disc,
                                      const std::string& readBackPath, u32 format, i32 readMode) {
  const u32 imageSize = image.bytesPerSector;
  // The CUE reader always reads raw sectors.
  const u32 backSize = format == KVX_FORMAT_CUE ? kRawSectorSize : SectorSizeOfMode(readMode);
  std::string backPath = readBackPath;
  if (format == KVX_FORMAT_CUE) backPath = CueBinPath(readBackPath);
  if (format == KVX_FORMAT_MDS) backPath = MdsDataFilePath(readBackPath);

  PartReader original(ImageParts(image));
  PartReader back({backPath});
  const bool bothRaw = IsRaw(imageSize) && IsRaw(backSize);
  std::vector<u8> a(std::max(imageSize, kRawPwSectorSize));
  std::vector<u8> b(kRawPwSectorSize);

  std::vector<TrackCheck> checks;
  u64 backOffset = 0;  // where the disc's track n begins (its INDEX 01) in the read-back file
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  for (u32 n = 0; n < rows; ++n) {
    const TrackEntry& row = image.tracks[n];
    TrackCheck check;
    check.track = n + 1;
    const u32 frames = RowFrames(row, imageSize);
    if (n >= disc.trackCount) {
      check.shortOnDisc = frames != 0;
      checks.push_back(check);
      continue;
    }
    const TrackEntry& onDisc = disc.tracks[n];
    // The readers keep every sector at its place: a one-session image starts at LBA 0 (a KVX
    // behind the two generated seconds before it), whatever pregaps lie between the tracks.
    backOffset = (u64{onDisc.startLba} + (format == KVX_FORMAT_KVX ? kKvxPregapSectors : 0)) * backSize;
    const u32 available = std::min(frames, onDisc.length);
    check.shortOnDisc = available < frames;
    const View va = ViewOf(imageSize, row.dataMode, bothRaw);
    const View vb = ViewOf(backSize, row.dataMode, bothRaw);
    const u32 count = std::min(va.count, vb.count);
    for (u32 j = 0; j < available; ++j) {
      std::fill(a.begin(), a.end(), 0);
      const u64 at = row.fpos2 + static_cast<u64>(j) * imageSize;
      // The burn zero-fills a sector cut short by the image's end; so does the comparison.
      original.Read(at, a.data(), static_cast<u32>(std::min<u64>(imageSize, row.fpos3 - at)));
      const bool got = back.Read(backOffset + static_cast<u64>(j) * backSize, b.data(), backSize);
      ++check.sectors;
      if (!got || std::memcmp(a.data() + va.at, b.data() + vb.at, count) != 0) {
        check.firstDifferingLba = static_cast<i64>(onDisc.startLba) + j;
        break;
      }
    }
    checks.push_back(check);
  }
  return checks;
}

VerifyResult VerifyBurn(const ImageInfo& image, const std::string& readBackBase,
                        platform::WindowHandle window) {
  VerifyResult result;
  const u32 format = ReadBackFormat(image);
  const i32 mode = ReadBackMode(image);
  result.readBackPath = readBackBase + Extension(format);
  ReadRequest request;
  request.imagePath = result.readBackPath;
  request.readMode = mode;
  request.window = window;
  switch (format) {
    case KVX_FORMAT_ISO: result.readResult = GetCDimageISO(request); break;
    case KVX_FORMAT_CUE: result.readResult = GetCDimageCUE(request); break;
    case KVX_FORMAT_MDS: result.readResult = GetCDimageMDS(request); break;
    default: result.readResult = GetCDImage(request); break;
  }
  if (result.readResult != 1) return result;
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  GuardedGetCDInfo(disc.get());
  result.tracks = CompareTracks(image, *disc, result.readBackPath, format, mode);
  return result;
}
