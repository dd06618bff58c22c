#include "image/AudioChecksums.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "image/ImageStream.h"
#include "scsi/Sectors.h"

namespace {

constexpr std::array<u32, 256> MakeCrcTable() {
  std::array<u32, 256> table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<u32, 256> kCrcTable = MakeCrcTable();

u32 DigitSum(u32 n) {
  u32 sum = 0;
  for (; n > 0; n /= 10) sum += n % 10;
  return sum;
}

}  // namespace

u32 Crc32Update(u32 crc, std::span<const u8> data) {
  crc = ~crc;
  for (u8 b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

CTrackChecksummer::CTrackChecksummer(u64 totalSamples, bool firstAudioTrack, bool lastAudioTrack)
    : total_(totalSamples),
      checkFrom_(firstAudioTrack ? kAccurateRipEdgeSamples : 1),
      checkTo_(lastAudioTrack ? (totalSamples > kAccurateRipEdgeSamples
                                     ? totalSamples - kAccurateRipEdgeSamples
                                     : 0)
                              : totalSamples) {}

void CTrackChecksummer::AddSample(u32 sample) {
  ++position_;
  if (position_ < checkFrom_ || position_ > checkTo_) return;
  // The position is taken modulo 2^32 for v1, as the database's own arithmetic is 32-bit; v2
  // adds both halves of the 64-bit product.
  const u32 factor = static_cast<u32>(position_);
  v1_ += factor * sample;
  const u64 product = u64{factor} * sample;
  v2_ += static_cast<u32>(product) + static_cast<u32>(product >> 32);
}

void CTrackChecksummer::Add(std::span<const u8> bytes) {
  crc_ = Crc32Update(crc_, bytes);
  std::size_t i = 0;
  // A sample split between two calls is completed from the front of this one.
  for (; partialBytes_ != 0 && i < bytes.size(); ++i) {
    partial_[partialBytes_ & 3] = bytes[i];
    partialBytes_ = (partialBytes_ + 1) & 3;
    if (partialBytes_ == 0) AddSample(bytes::LoadLe32(partial_));
  }
  for (; i + 4 <= bytes.size(); i += 4) AddSample(bytes::LoadLe32(bytes.data() + i));
  for (; i < bytes.size(); ++i) {
    partial_[partialBytes_ & 3] = bytes[i];
    ++partialBytes_;
  }
}

TrackChecksums CTrackChecksummer::Result() const { return {crc_, v1_, v2_}; }

AudioLayout AudioLayoutOf(const DiscInfo& info) {
  AudioLayout layout;
  const u32 count = info.trackCount < kMaxTracks ? info.trackCount : kMaxTracks;
  for (u32 i = 0; i < count; ++i) {
    const TrackEntry& t = info.tracks[i];
    if (t.dataMode == 0) continue;
    layout.starts[layout.trackCount] = t.startLba;
    // Audio by the Q control nibble where the record has it; else a drive's row by its TOC
    // control, an image's by its data mode (a parser's control byte need not tell audio).
    if (t.qControlKnown) {
      layout.audio[layout.trackCount] = (t.qControl & Q_CONTROL_DATA) == 0;
    } else if (info.mediumType == MEDIUM_IMAGE) {
      layout.audio[layout.trackCount] = t.dataMode == DATA_MODE_UNKNOWN;
    } else {
      layout.audio[layout.trackCount] = (t.trackControl & Q_CONTROL_DATA) == 0;
    }
    ++layout.trackCount;
  }
  layout.leadOut = info.sectorCount;
  return layout;
}

u32 CddbDiscId(const AudioLayout& layout) {
  if (layout.trackCount == 0) return 0;
  u32 digits = 0;
  for (u32 i = 0; i < layout.trackCount; ++i) digits += DigitSum((layout.starts[i] + 150) / 75);
  const u32 seconds = (layout.leadOut + 150) / 75 - (layout.starts[0] + 150) / 75;
  return ((digits % 255) << 24) | ((seconds & 0xFFFF) << 8) | (layout.trackCount & 0xFF);
}

AccurateRipIds AccurateRipDiscIds(const AudioLayout& layout) {
  AccurateRipIds ids;
  for (u32 i = 0; i < layout.trackCount; ++i) {
    if (!layout.audio[i]) continue;
    ++ids.audioTracks;
    ids.id1 += layout.starts[i];
    ids.id2 += (layout.starts[i] > 0 ? layout.starts[i] : 1) * ids.audioTracks;
  }
  ids.id1 += layout.leadOut;
  ids.id2 += (layout.leadOut > 0 ? layout.leadOut : 1) * (ids.audioTracks + 1);
  ids.cddb = CddbDiscId(layout);
  return ids;
}

bool ChecksumImage(const DiscInfo& info, const ImageReadFn& read, DiscChecksums* out) {
  *out = DiscChecksums{};
  const AudioLayout layout = AudioLayoutOf(info);
  out->ids = AccurateRipDiscIds(layout);
  const u32 count = info.trackCount < kMaxTracks ? info.trackCount : kMaxTracks;
  u32 firstAudio = kMaxTracks;
  u32 lastAudio = 0;
  for (u32 i = 0; i < layout.trackCount; ++i) {
    if (!layout.audio[i]) continue;
    if (firstAudio == kMaxTracks) firstAudio = i;
    lastAudio = i;
  }
  constexpr u32 kChunkSectors = 64;
  std::vector<u8> chunk;
  u32 row = 0;  // the layout's rows are the record's rows in use, in order
  for (u32 i = 0; i < count; ++i) {
    const TrackEntry& t = info.tracks[i];
    if (t.dataMode == 0) continue;
    const u32 at = row++;
    if (!layout.audio[at]) continue;
    const u32 stride = t.sectorSize != 0 ? t.sectorSize : info.bytesPerSector;
    if (stride < kRawSectorSize) return false;  // audio needs whole raw sectors
    u64 end = t.fpos3;
    if (at + 1 < layout.trackCount && layout.audio[at + 1]) {
      // The next track's pregap counts to this track when the image holds it as the disc's own
      // sectors right after this track's data (generated gaps are no part of the disc's audio).
      for (u32 j = i + 1; j < count; ++j) {
        const TrackEntry& next = info.tracks[j];
        if (next.dataMode == 0) continue;
        if (next.pregapSectors > 0 && next.fpos1 == t.fpos3 &&
            next.fpos2 - next.fpos1 == u64{next.pregapSectors} * stride) {
          end = next.fpos2;
        }
        break;
      }
    }
    if (end < t.fpos2) return false;
    const u32 sectors = static_cast<u32>((end - t.fpos2) / stride);
    CTrackChecksummer sum(u64{sectors} * kSamplesPerSector, at == firstAudio, at == lastAudio);
    chunk.resize(u64{kChunkSectors} * stride);
    for (u32 done = 0; done < sectors;) {
      const u32 n = std::min(kChunkSectors, sectors - done);
      if (!read(t.fpos2 + u64{done} * stride, chunk.data(), n * stride)) return false;
      for (u32 k = 0; k < n; ++k) {
        sum.Add(std::span<const u8>(chunk.data() + u64{k} * stride, kRawSectorSize));
      }
      done += n;
    }
    out->tracks.push_back({t.trackNo, sectors, sum.Result()});
  }
  return true;
}

bool ChecksumImageFiles(const DiscInfo& info, DiscChecksums* out) {
  std::vector<std::string> parts;
  for (u32 i = 0; i < kMaxImageFiles && info.imagePath[i][0] != '\0'; ++i) {
    parts.emplace_back(info.imagePath[i], strnlen(info.imagePath[i], kImagePathSize));
  }
  CImageStream stream;
  if (parts.empty() || !stream.Open(parts)) return false;
  return ChecksumImage(
      info,
      [&](u64 offset, u8* buffer, u32 length) {
        u32 got = 0;
        return stream.ReadAt(offset, buffer, length, &got) && got == length;
      },
      out);
}

std::string Hex8(u32 value) { return fmt::format("{:08x}", value); }
