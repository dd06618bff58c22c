#include "burn/MediumCheck.h"

#include <algorithm>
#include <vector>

#include "burn/BurnPlan.h"
#include "burn/ImageCache.h"
#include "disc/CdInfo.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"

namespace {

// READ TRACK INFORMATION by track number; FFh names the invisible (next writable) track.
constexpr u8 kByTrackNumber = 1;
constexpr u32 kInvisibleTrack = 0xFF;

bool IsOverwritable(u32 p) {
  return p == profile::kDvdPlusRw || p == profile::kDvdRam || p == profile::kDvdRwRestricted;
}
bool IsErasableSequential(u32 p) { return p == profile::kCdRw || p == profile::kDvdRwSequential; }

}  // namespace

u32 SectorsToRecord(const ImageInfo& image, bool cd) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  u64 frames = 0;
  if (cd) {
    // Up to the lead-out of the layout the burn writes.
    const i64 leadOut = PlanCdLayout(image)->leadOut;
    frames = leadOut > 0 ? static_cast<u64>(leadOut) : 0;
  } else {
    for (u32 t = 0; t < rows; ++t)
      frames += RowFrames(image.tracks[t], RowSectorSize(image.tracks[t], image));
  }
  return static_cast<u32>(std::min<u64>(frames, 0xFFFFFFFFu));
}

MediumCheck CheckMedium(u32 p, u32 neededSectors) {
  MediumCheck c;
  c.profile = p;
  c.neededSectors = neededSectors;
  c.overwritable = IsOverwritable(p);

  DriveCapabilities caps{};
  if (GetDriveCapabilities(&caps) == 1) {
    c.capabilitiesKnown = true;
    c.bufCapable = caps.underrunFree != 0;
    c.bestWriteSpeed = caps.writeSpeedCount >= 1 ? caps.writeSpeeds[0] : 0;
  }

  std::vector<u8> answer;
  if (ReadDiscInfoAnswer(&answer)) {
    c.statusKnown = true;
    c.discStatus = DecodeDiscInformation(answer).discStatus;
  }

  if (c.overwritable) {
    // Written in place: whatever it holds is overwritten, as far as it is formatted.
    u64 bytes = 0;
    u32 lastLba = 0;
    u32 blockLength = 0;
    if (ReadCapacity(&bytes, &lastLba, &blockLength)) {
      c.roomKnown = true;
      c.room = lastLba + 1;
    }
  } else {
    if (c.statusKnown && c.discStatus != DISC_BLANK) {
      // The burn records one session from the disc's start; it does not append.
      c.refusal =
          IsErasableSequential(p) ? "the disc must be blanked first" : "the disc is not blank";
      return c;
    }
    if (ReadTrackInfoAnswer(kByTrackNumber, kInvisibleTrack, &answer)) {
      const TrackInformation t = DecodeTrackInformation(answer);
      if (t.freeBlocks != 0) {
        c.roomKnown = true;
        c.room = t.freeBlocks;
      }
    }
  }
  if (c.roomKnown && c.room < neededSectors) {
    c.refusal = "the image needs " + std::to_string(neededSectors) + " sectors, the disc has " +
                std::to_string(c.room);
  }
  return c;
}
