#include "burn/Verify.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "burn/BurnPlan.h"
#include "disc/Guards.h"
#include "image/Formats.h"
#include "image/ImageStream.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Files.h"
#include "scsi/Sectors.h"

namespace {

// Where user data starts: past sync and header (mode 1), past the subheader too (mode 2 form 1),
// and in a 2336-byte mode 2 frame.
constexpr u32 kMode1UserOffset = 16;
constexpr u32 kMode2UserOffset = 24;
constexpr u32 kMode2FrameUserOffset = 8;

bool IsRaw(u32 size) { return size == kRawSectorSize || size == kRawPwSectorSize; }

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

// The row a read-back of this format number is made with; the numbers come from the rows' own
// readBack, so every one has a reader.
const ImageFormat& ReadBackRow(u32 format) {
  const ImageFormat* row = ImageFormatOfNumber(format);
  return row != nullptr ? *row : *ImageFormatOfNumber(KVX_FORMAT_KVX);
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
  // A record no parser of a known format made is read back the widest way: every track with its
  // own pregap, as KVX keeps them.
  const ImageFormat* format = ImageFormatOfKind(image.imageKind);
  return format != nullptr ? format->readBack : KVX_FORMAT_KVX;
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
  const ImageFormat& backFormat = ReadBackRow(format);
  // Some readers write one sector size whatever the read mode (the CUE reader always reads raw).
  const u32 backSize = backFormat.sectorSize != 0 ? backFormat.sectorSize : SectorSizeOfMode(readMode);
  const std::string backPath = ImageDataPath(backFormat, readBackPath);

  CImageStream original;
  original.Open(ImageParts(image));
  CImageStream back;
  back.Open(std::vector<std::string>{backPath});
  const bool bothRaw = IsRaw(imageSize) && IsRaw(backSize);
  std::vector<u8> a(std::max(imageSize, kRawPwSectorSize));
  std::vector<u8> b(kRawPwSectorSize);

  std::vector<TrackCheck> checks;
  u64 backOffset = 0;  // where the disc's track n begins in the read-back file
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
    backOffset += u64{backFormat.trackPregap} * backSize;
    const u32 available = std::min(frames, onDisc.length);
    check.shortOnDisc = available < frames;
    const View va = ViewOf(imageSize, row.dataMode, bothRaw);
    const View vb = ViewOf(backSize, row.dataMode, bothRaw);
    const u32 count = std::min(va.count, vb.count);
    for (u32 j = 0; j < available; ++j) {
      std::fill(a.begin(), a.end(), 0);
      const u64 at = row.fpos2 + static_cast<u64>(j) * imageSize;
      // The burn zero-fills a sector cut short by the image's end; so does the comparison.
      u32 n = 0;
      original.ReadAt(at, a.data(), static_cast<u32>(std::min<u64>(imageSize, row.fpos3 - at)), &n);
      const bool got = back.ReadAt(backOffset + static_cast<u64>(j) * backSize, b.data(), backSize, &n) && n == backSize;
      ++check.sectors;
      if (!got || std::memcmp(a.data() + va.at, b.data() + vb.at, count) != 0) {
        check.firstDifferingLba = static_cast<i64>(onDisc.startLba) + j;
        break;
      }
    }
    backOffset += static_cast<u64>(onDisc.length) * backSize;
    checks.push_back(check);
  }
  return checks;
}

VerifyResult VerifyBurn(const ImageInfo& image, const std::string& readBackBase,
                        platform::WindowHandle window) {
  VerifyResult result;
  const u32 format = ReadBackFormat(image);
  const i32 mode = ReadBackMode(image);
  const ImageFormat& backFormat = ReadBackRow(format);
  result.readBackPath = readBackBase + backFormat.extension;
  ReadRequest request;
  request.imagePath = result.readBackPath;
  request.readMode = mode;
  request.window = window;
  result.readResult = backFormat.reader(request);
  if (result.readResult != 1) return result;
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  GuardedGetCDInfo(disc.get());
  result.tracks = CompareTracks(image, *disc, result.readBackPath, format, mode);
  return result;
}
