// A drive reads audio a fixed number of samples early or late (its read offset, published per
// drive model); two drives give images that differ by that shift. Correcting an image moves its
// audio by the drive's correction, the disc's audio taken as one stream across track boundaries,
// so images from drives with different offsets come out the same but for the first and last
// samples of the disc that a drive without overread cannot return (zeros here).
#pragma once

#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "platform/Files.h"

inline constexpr i32 kMaxReadOffsetSamples = 3000;

// Contiguous audio sectors in an image file: `sectors` sectors from `offset`, each `stride`
// bytes of which the first 2352 are audio (a stride of 2448 keeps sub-channel bytes in place).
struct AudioRun {
  u64 offset = 0;
  u32 sectors = 0;
  u32 stride = 2352;
};

// Moves the run's audio by `samples` in place: afterwards the run holds, from its first byte, the
// stream the drive returned starting `samples` samples later (a drive needing +N returns every
// sector N samples early), zeros where that stream runs past the run's ends. |samples| at most
// kMaxReadOffsetSamples. False when the file could not be read or written (the run is then
// partly moved; the caller fails the image).
bool CorrectReadOffset(platform::File& file, const AudioRun& run, i32 samples);

// The disc's audio runs in an image an image parser described (its one data file): every audio
// track from its first sector the disc holds (INDEX 00) to its end, tracks that follow each other
// in the file joined into one run, so the correction carries samples across track boundaries.
std::vector<AudioRun> AudioRunsOf(const DiscInfo& info);
// Corrects every audio run of the image by `samples`. False with *why when the image has more
// than one data file or the file could not be read or written.
bool CorrectImageReadOffset(const DiscInfo& info, i32 samples, std::string* why);
