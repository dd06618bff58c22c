#include "dvdcopy/VolumeName.h"

#include <algorithm>
#include <array>

#include "disc/Iso9660.h"
#include "dvdcopy/Udf.h"

namespace {

constexpr u32 kSectorBytes = 2048;
// UDF (ECMA-167): the anchor volume descriptor pointer at sector 256 points at the main volume
// descriptor sequence (its extent: length at byte 16, location at byte 20); the logical volume
// descriptor there holds the volume's name (a 128-byte dstring at byte 84). Every descriptor
// starts with a 16-byte tag: its identifier at 0, its checksum (of the other tag bytes) at 4.
constexpr u32 kUdfAnchorSector = 256;
constexpr u16 kUdfTagAnchor = 2;
constexpr u16 kUdfTagLogicalVolume = 6;
constexpr u16 kUdfTagTerminating = 8;
constexpr size_t kUdfSequenceLengthOffset = 16;
constexpr size_t kUdfSequenceLocationOffset = 20;
constexpr size_t kUdfVolumeIdOffset = 84;
constexpr size_t kUdfVolumeIdSize = 128;
// How far into the sequence the descriptor is looked for: ECMA-167's sequence is short.
constexpr u32 kUdfSequenceSectors = 16;

using Sector = std::array<u8, kSectorBytes>;

u16 TagOf(const Sector& sector) {
  u8 sum = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<u8>(sum + sector[i]);
  }
  return sum == sector[4] ? bytes::LoadLe16(&sector[0]) : 0;
}

std::string UdfVolumeName(const UserDataReader& read) {
  Sector sector{};
  if (!read(kUdfAnchorSector, sector.data()) || TagOf(sector) != kUdfTagAnchor) return {};
  const u32 length = bytes::LoadLe32(&sector[kUdfSequenceLengthOffset]);
  const u32 location = bytes::LoadLe32(&sector[kUdfSequenceLocationOffset]);
  const u32 sectors = std::min(length / kSectorBytes, kUdfSequenceSectors);
  for (u32 i = 0; i < sectors; ++i) {
    if (!read(location + i, sector.data())) return {};
    const u16 tag = TagOf(sector);
    if (tag == kUdfTagTerminating) return {};
    if (tag != kUdfTagLogicalVolume) continue;
    const u8* id = &sector[kUdfVolumeIdOffset];
    // A dstring: its last byte counts the bytes used.
    const size_t used = std::min<size_t>(id[kUdfVolumeIdSize - 1], kUdfVolumeIdSize - 1);
    return UdfDecodeIdentifier(id, used);
  }
  return {};
}

}  // namespace

std::string VolumeNameOnTrack(const UserDataReader& read) {
  Sector sector{};
  if (read(iso9660::kPrimaryVolumeSector, sector.data()) && iso9660::IsPrimaryVolumeDescriptor(sector)) {
    // As the descriptor has it, padding off: discs carry more than d-characters there, and the
    // host shows the bytes in its own way.
    std::string label(reinterpret_cast<const char*>(&sector[iso9660::kVolumeIdOffset]), iso9660::kVolumeIdSize);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    if (!label.empty()) return label;
  }
  return UdfVolumeName(read);
}
