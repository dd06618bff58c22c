// The ISO 9660 fields the library reads, named once: the primary volume descriptor in sector 16
// of a data track's user data (ECMA-119 8.4).
//
//   0   1  volume descriptor type (1: primary)
//   1   5  standard identifier "CD001"
//   6   1  version (1)
//  40  32  volume identifier (d-characters, padded with blanks)
//  80   8  volume space size (both-endian u32: little-endian at 80, big-endian at 84)
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "platform/Bytes.h"

namespace iso9660 {
inline constexpr u32 kPrimaryVolumeSector = 16;
inline constexpr size_t kTypeOffset = 0;
inline constexpr u8 kTypePrimary = 1;
inline constexpr size_t kStandardIdOffset = 1;
inline constexpr char kStandardId[] = "CD001";
inline constexpr size_t kStandardIdSize = 5;
inline constexpr size_t kVolumeIdOffset = 40;
inline constexpr size_t kVolumeIdSize = 32;
inline constexpr size_t kVolumeSpaceSizeOffset = 80;
inline constexpr size_t kVolumeSpaceSizeSize = 8;

// Whether 2048 bytes of user data are a primary volume descriptor.
inline bool IsPrimaryVolumeDescriptor(std::span<const u8> sector) {
  return sector.size() >= kVolumeSpaceSizeOffset + kVolumeSpaceSizeSize &&
         sector[kTypeOffset] == kTypePrimary &&
         std::memcmp(&sector[kStandardIdOffset], kStandardId, kStandardIdSize) == 0;
}

// The volume space size field's eight bytes read as one number: 0 when all are zero (a medium
// that holds no volume), whatever the two byte orders say otherwise.
inline u64 VolumeSpaceSize(std::span<const u8> sector) {
  u64 value = 0;
  for (size_t i = 0; i < kVolumeSpaceSizeSize && kVolumeSpaceSizeOffset + i < sector.size(); ++i) {
    value = value << 8 | sector[kVolumeSpaceSizeOffset + i];
  }
  return value;
}

// The volume identifier without its padding; empty when the sector is no primary volume
// descriptor or the identifier holds anything but printable ASCII.
inline std::string VolumeIdentifier(std::span<const u8> sector) {
  if (!IsPrimaryVolumeDescriptor(sector)) return {};
  std::string id(reinterpret_cast<const char*>(&sector[kVolumeIdOffset]), kVolumeIdSize);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\0')) id.pop_back();
  for (char c : id) {
    if (c < 0x20 || c > 0x7E) return {};
  }
  return id;
}
}  // namespace iso9660
