// Tracks of simulated discs whose every sector is its own (a pattern of the LBA and a seed), so
// that a sector out of place, lost or made up shows at once.
#pragma once

#include <kvxsim/Sim.h>

#include "platform/Bytes.h"

namespace testsupport {

// start: -1 follows on from the track before; pregap: index 0 sectors of the track's own
// content before its index 1.
inline kvxsim::Track Audio(u32 length, u32 seed, i64 start = -1, u32 pregap = 0) {
  kvxsim::Track t = kvxsim::Track::Audio(length, kvxsim::Content::MakePattern(seed));
  t.start = start;
  t.pregap = pregap;
  return t;
}

inline kvxsim::Track Data(u32 length, u32 seed, i64 start = -1) {
  kvxsim::Track t = kvxsim::Track::Data(length, kvxsim::Content::MakePattern(seed));
  t.start = start;
  return t;
}

}  // namespace testsupport
