#include "image/ReadOffset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/AudioChecksums.h"

namespace {

constexpr u32 kAudioBytes = 2352;
constexpr u32 kBlockSectors = 256;

// The run's audio as one byte stream: logical byte k lives at offset + (k / 2352) * stride +
// k % 2352.
class RunStream {
 public:
  RunStream(platform::File& file, const AudioRun& run) : file_(file), run_(run) {}

  i64 Length() const { return i64{run_.sectors} * kAudioBytes; }

  // Sectors [first, first + count) of the stream into out (whole sectors).
  bool ReadSectors(u32 first, u32 count, u8* out) {
    if (run_.stride == kAudioBytes) {
      if (!Position(first)) return false;
      for (u32 got = 0, want = count * kAudioBytes; got < want;) {
        u32 done = 0;
        if (!file_.Read(out + got, want - got, &done) || done == 0) return false;
        got += done;
      }
      return true;
    }
    for (u32 i = 0; i < count; ++i) {
      if (!Position(first + i)) return false;
      u32 done = 0;
      if (!file_.Read(out + u64{i} * kAudioBytes, kAudioBytes, &done) || done != kAudioBytes)
        return false;
    }
    return true;
  }
  bool WriteSectors(u32 first, u32 count, const u8* data) {
    if (run_.stride == kAudioBytes) {
      return Position(first) && file_.Write(data, count * kAudioBytes);
    }
    for (u32 i = 0; i < count; ++i) {
      if (!Position(first + i) || !file_.Write(data + u64{i} * kAudioBytes, kAudioBytes))
        return false;
    }
    return true;
  }

 private:
  bool Position(u32 sector) {
    const u64 at = run_.offset + u64{sector} * run_.stride;
    u64 now = 0;
    // The file layer seeks by 32-bit distances: get there in steps.
    if (!file_.Seek(0, platform::SeekFrom::Begin, &now)) return false;
    for (u64 left = at; left > 0;) {
      const u64 step = std::min<u64>(left, 0x7FFFFFFF);
      if (!file_.Seek(static_cast<i64>(step), platform::SeekFrom::Current, &now)) return false;
      left -= step;
    }
    return true;
  }

  platform::File& file_;
  const AudioRun& run_;
};

// Copies old stream bytes [from, from + length) into out, zeros where they fall outside the
// stream. `window` holds old sectors [windowFirst, windowFirst + windowCount).
void Take(const std::vector<u8>& window, u32 windowFirst, i64 from, u32 length, i64 streamLength,
          u8* out) {
  const i64 lo = std::max<i64>(from, 0);
  const i64 hi = std::min<i64>(from + length, streamLength);
  std::memset(out, 0, length);
  if (hi > lo) {
    std::memcpy(out + (lo - from), window.data() + (lo - i64{windowFirst} * kAudioBytes),
                static_cast<std::size_t>(hi - lo));
  }
}

}  // namespace

bool CorrectReadOffset(platform::File& file, const AudioRun& run, i32 samples) {
  if (samples == 0 || run.sectors == 0) return true;
  if (samples > kMaxReadOffsetSamples || samples < -kMaxReadOffsetSamples) return false;
  if (run.stride < kAudioBytes) return false;
  RunStream stream(file, run);
  const i64 shift = i64{samples} * 4;
  const i64 length = stream.Length();
  // Whole sectors on either side of a block that its bytes can come from.
  const u32 reach = static_cast<u32>((std::abs(shift) + kAudioBytes - 1) / kAudioBytes);
  std::vector<u8> window(u64{kBlockSectors + 2 * reach} * kAudioBytes);
  std::vector<u8> block(u64{kBlockSectors} * kAudioBytes);
  const u32 blocks = (run.sectors + kBlockSectors - 1) / kBlockSectors;
  // A forward shift takes bytes from later sectors, so blocks go front to back and every sector
  // is read before it is overwritten; a backward shift the other way round.
  for (u32 b = 0; b < blocks; ++b) {
    const u32 index = shift > 0 ? b : blocks - 1 - b;
    const u32 first = index * kBlockSectors;
    const u32 count = std::min(kBlockSectors, run.sectors - first);
    const u32 windowFirst = first > reach ? first - reach : 0;
    const u32 windowEnd = std::min(run.sectors, first + count + reach);
    if (!stream.ReadSectors(windowFirst, windowEnd - windowFirst, window.data())) return false;
    Take(window, windowFirst, i64{first} * kAudioBytes + shift, count * kAudioBytes, length,
         block.data());
    if (!stream.WriteSectors(first, count, block.data())) return false;
  }
  return true;
}

std::vector<AudioRun> AudioRunsOf(const DiscInfo& info) {
  std::vector<AudioRun> runs;
  const AudioLayout layout = AudioLayoutOf(info);
  const u32 count = std::min(info.trackCount, kMaxTracks);
  u64 runEnd = 0;
  u32 row = 0;  // the layout's rows are the record's rows in use, in order
  for (u32 i = 0; i < count; ++i) {
    const TrackEntry& t = info.tracks[i];
    if (t.dataMode == 0) continue;
    const bool audio = layout.audio[row++];
    if (!audio) {
      runEnd = 0;
      continue;
    }
    const u32 stride = t.sectorSize != 0 ? t.sectorSize : info.bytesPerSector;
    if (stride < 2352 || t.fpos3 < t.fpos2) continue;
    // The pregap the disc holds, not frames an image generates in front of it.
    const u64 held = u64{t.pregapSectors} * stride;
    const u64 from = t.fpos2 - std::min<u64>(held, t.fpos2 - std::min(t.fpos1, t.fpos2));
    const u32 sectors = static_cast<u32>((t.fpos3 - from) / stride);
    if (!runs.empty() && runEnd != 0 && from == runEnd && runs.back().stride == stride) {
      runs.back().sectors += sectors;
    } else {
      runs.push_back({from, sectors, stride});
    }
    runEnd = from + u64{sectors} * stride;
  }
  return runs;
}

bool CorrectImageReadOffset(const DiscInfo& info, i32 samples, std::string* why) {
  if (samples == 0) return true;
  if (info.imagePath[0][0] == '\0' || (kMaxImageFiles > 1 && info.imagePath[1][0] != '\0')) {
    *why = "the image's audio is not in one data file";
    return false;
  }
  const std::string path(info.imagePath[0], strnlen(info.imagePath[0], kImagePathSize));
  platform::File file;
  if (!file.Open(path, platform::Access::ReadWrite, platform::Share::Read,
                 platform::Disposition::OpenExisting)) {
    *why = "cannot open " + path;
    return false;
  }
  for (const AudioRun& run : AudioRunsOf(info)) {
    if (!CorrectReadOffset(file, run, samples)) {
      *why = "cannot read or write " + path;
      return false;
    }
  }
  return true;
}
