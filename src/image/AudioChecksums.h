// The checksums by which people check an audio CD read against the public databases and against
// other rips: CRC32 of a track's samples, AccurateRip v1 and v2 per track, the AccurateRip disc
// ids and the CDDB (freedb) disc id. Nothing here reaches a network: the values are for the user
// to look up.
//
// A track's audio runs from its INDEX 01 to the next track's INDEX 01 (the next track's pregap
// belongs to the track before it), as the databases count it. Samples are the disc's 16-bit
// little-endian stereo frames, taken four bytes at a time as one little-endian 32-bit word.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

inline constexpr u32 kSamplesPerSector = 588;  // 2352 bytes / 4 bytes a stereo sample
// AccurateRip leaves out the first five sectors of the disc's first audio track, less one sample,
// and the last five sectors of its last, where drives that cannot overread differ.
inline constexpr u32 kAccurateRipEdgeSamples = 5 * kSamplesPerSector;

// CRC-32 as zlib computes it (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF); crc is the
// value so far (0 to begin).
u32 Crc32Update(u32 crc, std::span<const u8> data);

struct TrackChecksums {
  u32 crc32 = 0;
  u32 accurateRipV1 = 0;
  u32 accurateRipV2 = 0;
};

// Fed a track's bytes in order (any split, whole samples or not), gives its three checksums.
// totalSamples is the track's length; first/last say whether it is the disc's first or last
// audio track, which decides the samples AccurateRip leaves out.
class CTrackChecksummer {
 public:
  CTrackChecksummer(u64 totalSamples, bool firstAudioTrack, bool lastAudioTrack);
  void Add(std::span<const u8> bytes);
  TrackChecksums Result() const;

 private:
  void AddSample(u32 sample);

  u64 total_;
  u64 checkFrom_;  // the first 1-based sample position AccurateRip counts
  u64 checkTo_;    // the last
  u64 position_ = 0;
  u32 crc_ = 0;
  u32 v1_ = 0;
  u32 v2_ = 0;
  u8 partial_[4] = {};
  u32 partialBytes_ = 0;
};

// The disc's tracks as the databases count them: every track's INDEX 01 (data tracks too), which
// of them are audio, and the disc's lead-out (of its last session).
struct AudioLayout {
  u32 trackCount = 0;
  u32 starts[kMaxTracks] = {};
  bool audio[kMaxTracks] = {};
  u32 leadOut = 0;
};

// The layout of a record GetCDInfo or an image parser filled.
AudioLayout AudioLayoutOf(const DiscInfo& info);

// The CDDB id: the digit sums of every track's start in seconds ((LBA + 150) / 75) modulo 255 in
// the top byte, the seconds from the first track to the lead-out, and the number of tracks; a
// data track counts as any other.
u32 CddbDiscId(const AudioLayout& layout);

// The AccurateRip disc ids. Only audio tracks count, numbered 1.. among themselves; the end term
// is the disc's real lead-out even when a data session follows the audio (a CD-Extra), as the
// database's own programs count it.
struct AccurateRipIds {
  u32 audioTracks = 0;
  u32 id1 = 0;  // the audio tracks' starts and the lead-out, summed
  u32 id2 = 0;  // each start (at least 1) times its audio number, the lead-out times n + 1
  u32 cddb = 0;
};
AccurateRipIds AccurateRipDiscIds(const AudioLayout& layout);

// Every audio track's checksums and the disc's ids, of an image an image parser described.
struct DiscChecksums {
  struct Track {
    u32 number = 0;
    u32 sectors = 0;
    TrackChecksums sums;
  };
  std::vector<Track> tracks;
  AccurateRipIds ids;
};

// Reads `length` bytes at `offset` of the image's data (its files or pieces as one run of
// bytes, as the track rows' fpos values count them); false when they cannot all be read.
using ImageReadFn = std::function<bool(u64 offset, u8* buffer, u32 length)>;

// A track's audio runs from its INDEX 01 to the next track's INDEX 01 where the next track
// follows it in the image, else to the end of its own data; each sector's first 2352 bytes are
// its audio whatever the image's sector size (sub-channel bytes after them are passed over).
// False when the image could not be read (the values would be of part of the audio).
bool ChecksumImage(const DiscInfo& info, const ImageReadFn& read, DiscChecksums* out);

// The same over the image's own files (imagePath[], its pieces or CUE FILEs in order). False
// also when they cannot be opened.
bool ChecksumImageFiles(const DiscInfo& info, DiscChecksums* out);

// Eight lower-case hex digits, as the databases' addresses and the summaries show them.
std::string Hex8(u32 value);
