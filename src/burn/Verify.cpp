#include "burn/Verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "burn/BurnPlan.h"
#include "disc/Guards.h"
#include "image/ImageStream.h"
#include "image/ReadEngine.h"
#include "platform/Files.h"
#include "scsi/Mmc.h"
#include "scsi/RawSector.h"
#include "scsi/Sectors.h"

namespace {

// Where user data starts: past sync and header (mode 1), past the subheader too (mode 2 form 1),
// and in a 2336-byte mode 2 frame.
constexpr u32 kMode1UserOffset = raw::kMode1UserData;
constexpr u32 kMode2UserOffset = raw::kForm1UserData;
constexpr u32 kMode2FrameUserOffset = raw::kForm1UserData - raw::kMode2SubHeader;
// Sectors a read asks for at once; a read that fails is done again sector by sector.
constexpr u32 kReadChunk = 16;

bool IsRaw(u32 size) { return size == kRawSectorSize || size == kRawPwSectorSize; }

std::vector<std::string> ImageParts(const ImageInfo& image) {
  std::vector<std::string> parts;
  for (u32 i = 0; i < kMaxImageFiles && image.imagePath[i][0] != '\0'; ++i) {
    // strnlen bounds the copy, so a path that fills its whole slot without a terminator does not
    // run into the next one.
    parts.emplace_back(image.imagePath[i], strnlen(image.imagePath[i], kImagePathSize));
  }
  return parts;
}

// Where the comparison looks in a sector: offset and byte count.
struct View {
  u32 at;
  u32 count;
};

// The two views of a sector must start at the same content. A 2336-byte mode 2 frame begins at
// byte 16 of a raw sector, so its user data at 8 is the raw sector's at 24.
View ViewOf(u32 size, u8 dataMode, bool bothRaw) {
  if (bothRaw) return {0, kRawSectorSize};
  if (dataMode == DATA_MODE_1) return {IsRaw(size) ? kMode1UserOffset : 0u, kUserDataSize};
  if (dataMode == DATA_MODE_2) {
    return {IsRaw(size) ? kMode2UserOffset : size == kMode2SectorSize ? kMode2FrameUserOffset : 0u, kUserDataSize};
  }
  return {0, std::min(size, kRawSectorSize)};
}

TrackCheck CheckTrack(CImageStream& original, const TrackEntry& row, u32 imageSize,
                      const TrackEntry& onDisc, u32 rowNumber) {
  TrackCheck check;
  check.track = rowNumber;
  const u32 frames = RowFrames(row, imageSize);
  // From the row's pregap on, as the image holds it.
  const u64 from = RowDataStart(row, imageSize);
  const u32 held = imageSize != 0 ? static_cast<u32>((row.fpos2 - from) / imageSize) : 0;
  const u32 firstLba = onDisc.startLba - std::min(onDisc.startLba, held);
  const u32 available = std::min(frames, onDisc.length + (onDisc.startLba - firstLba));
  check.shortOnDisc = available < frames;
  // Audio is read raw whatever the image holds; data as the image holds it.
  const i32 mode = row.dataMode == DATA_MODE_UNKNOWN ? READ_MODE_RAW : ReadBackMode(imageSize);
  const u32 backSize = SectorSizeOfMode(mode);
  const bool bothRaw = IsRaw(imageSize) && IsRaw(backSize);
  const View va = ViewOf(imageSize, row.dataMode, bothRaw);
  const View vb = ViewOf(backSize, row.dataMode, bothRaw);
  const u32 count = std::min(va.count, vb.count);

  std::vector<u8> a(std::max(imageSize, kRawPwSectorSize));
  std::vector<u8> back(static_cast<size_t>(kReadChunk) * backSize);
  std::vector<bool> readable(kReadChunk);
  for (u32 j = 0; j < available; j += kReadChunk) {
    const u32 n = std::min(kReadChunk, available - j);
    const u32 lba = firstLba + j;
    if (ReadSectors(lba, n, back.data(), n * backSize, mode)) {
      std::fill(readable.begin(), readable.end(), true);
    } else {
      // Which of them the drive cannot read: one at a time.
      for (u32 i = 0; i < n; ++i) {
        readable[i] =
            ReadSectors(lba + i, 1, back.data() + size_t{i} * backSize, backSize, mode) == 1;
      }
    }
    for (u32 i = 0; i < n; ++i) {
      ++check.sectors;
      if (!readable[i]) {
        if (check.unreadable++ == 0) check.firstUnreadableLba = lba + i;
        continue;
      }
      if (check.firstDifferingLba >= 0) continue;
      std::fill(a.begin(), a.end(), u8{0});
      const u64 at = from + static_cast<u64>(j + i) * imageSize;
      // The burn zero-fills a sector cut short by the image's end; so does the comparison.
      u32 got = 0;
      original.ReadAt(at, a.data(), static_cast<u32>(std::min<u64>(imageSize, row.fpos3 - at)),
                      &got);
      if (std::memcmp(a.data() + va.at, back.data() + size_t{i} * backSize + vb.at, count) != 0) {
        check.firstDifferingLba = lba + i;
      }
    }
  }
  return check;
}

// Sectors a Q position may lie away from where it is looked for: a catalogue number or ISRC frame
// (ADR 2, 3) carries no track and index, and stands at most once in ten sectors.
constexpr u32 kPositionSearch = 3;

// The position (ADR 1) frame of Q at lba or, where that sector carries another one, the nearest in
// the direction of step; none when the drive gives no Q there.
std::optional<SubQ> PositionAt(i64 lba, int step) {
  std::vector<u8> sector(kRawPwSectorSize);
  for (u32 k = 0; k <= kPositionSearch && lba >= 0; ++k, lba += step) {
    if (!ReadSectors(static_cast<u32>(lba), 1, sector.data(), kRawPwSectorSize, READ_MODE_RAW_PW))
      return std::nullopt;
    const SubQ q = DecodeRawSubQ(std::span<const u8>(sector).subspan(kRawSectorSize));
    if (q.valid && q.adr == 1 && q.absoluteLba == lba) return q;
  }
  return std::nullopt;
}

// The row's index starts as the burn wrote them (INDEX 00 where the layout puts one, 01 at the
// track's start, 02 and on from the image) against the disc's Q: each start's sector names the
// track and index, the sector before it the index before (or another track, before the first),
// and the track's last sector its last index.
void CheckIndexes(const TrackEntry& row, i64 index0, u8 track, TrackCheck* check) {
  // Until a sector gives its Q, nothing is known: a drive that reads no sub-channel checks none.
  check->qUnchecked = true;
  const auto positionAt = [&](i64 lba, int step) {
    std::optional<SubQ> q = PositionAt(lba, step);
    if (q) check->qUnchecked = false;
    return q;
  };
  struct Start {
    u32 index;
    i64 lba;
  };
  std::vector<Start> starts;
  if (index0 < i64{row.startLba}) starts.push_back({0, index0});
  starts.push_back({1, row.startLba});
  for (u32 k = 0; k < std::min(row.indexCount, kMaxFurtherIndexes); ++k) {
    starts.push_back({2 + k, row.indexLba[k]});
  }
  for (size_t j = 0; j < starts.size(); ++j) {
    const Start& s = starts[j];
    if (s.lba < 0) continue;  // the two seconds before LBA 0, which no read reaches
    const std::optional<SubQ> at = positionAt(s.lba, 1);
    if (at && (at->track != track || at->index != s.index)) {
      check->qIndex = static_cast<i32>(s.index);
      check->qIndexLba = at->absoluteLba;
      return;
    }
    const std::optional<SubQ> before = s.lba > 0 ? positionAt(s.lba - 1, -1) : std::nullopt;
    if (!before) continue;
    const bool expected = j == 0 ? before->track != track
                                 : before->track == track && before->index == starts[j - 1].index;
    if (!expected) {
      // An index the disc begins earlier, or one the image does not declare, is the one named.
      check->qIndex = static_cast<i32>(before->track == track ? before->index : s.index);
      check->qIndexLba = before->absoluteLba;
      return;
    }
  }
  // The track's last sector is in its last index: the disc has none the image lacks.
  if (row.length == 0) return;
  const std::optional<SubQ> last = positionAt(i64{row.startLba} + row.length - 1, -1);
  if (last && (last->track != track || last->index != starts.back().index)) {
    check->qIndex = static_cast<i32>(last->track == track ? last->index : starts.back().index);
    check->qIndexLba = last->absoluteLba;
  }
}

}  // namespace

bool VerifyResult::Matches() const {
  if (readResult != 1 || tracks.empty()) return false;
  for (const TrackCheck& t : tracks) {
    if (t.firstDifferingLba >= 0 || t.shortOnDisc || t.unreadable != 0) return false;
    if (t.tocStartLba >= 0 || t.tocControl != 0xFF || t.qIndex >= 0) return false;
  }
  return true;
}

i32 ReadBackMode(u32 sectorSize) {
  switch (sectorSize) {
    case kUserDataSize: return READ_MODE_USER_DATA;
    default: return READ_MODE_RAW;  // 2352, 2448 (its P-W is the drive's own) and 2336
  }
}

VerifyResult VerifyBurn(const ImageInfo& image) {
  VerifyResult result;
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  result.readResult = GuardedGetCDInfo(disc.get()) == 1 ? 1 : 0;
  if (result.readResult != 1) return result;

  CImageStream original;
  original.Open(ImageParts(image));
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  const bool statesLayout = ImageStatesLayout(image);
  const std::unique_ptr<CdLayout> plan =
      statesLayout && disc->discClass == DISC_CLASS_CD ? PlanCdLayout(image) : nullptr;
  for (u32 n = 0; n < rows; ++n) {
    const TrackEntry& row = image.tracks[n];
    const u32 imageSize = RowSectorSize(row, image);
    if (n >= disc->trackCount) {
      TrackCheck missing;
      missing.track = n + 1;
      missing.shortOnDisc = RowFrames(row, imageSize) != 0;
      result.tracks.push_back(missing);
      continue;
    }
    TrackCheck check = CheckTrack(original, row, imageSize, disc->tracks[n], n + 1);
    if (statesLayout) {
      // The table the burn wrote: the track where the image puts it, with the image's control.
      const TrackEntry& onDisc = disc->tracks[n];
      if (onDisc.startLba != row.startLba) check.tocStartLba = onDisc.startLba;
      const u8 control = static_cast<u8>(onDisc.trackControl & 0x0F);
      if (row.qControlKnown && control != (row.qControl & 0x0F)) check.tocControl = control;
      if (plan && plan->problem.empty()) {
        CheckIndexes(row, plan->index0[n], static_cast<u8>(n + 1), &check);
      }
    }
    result.tracks.push_back(check);
  }
  return result;
}
