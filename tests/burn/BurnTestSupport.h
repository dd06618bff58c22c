// Image descriptions and byte strings for the burn's tests.
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "scsi/Mmc.h"

namespace burntest {

struct RowSpec {
  u8 dataMode;
  u32 length;
  u8 trackControl = 4;
};

// A single-session image whose rows lie back to back in one file of `sectorBytes`-byte sectors
// from offset 0, numbered from LBA 0 without gaps (as a CUE/BIN's are).
inline ImageInfo MakeImage(const std::vector<RowSpec>& rows, u32 sectorBytes, u32 discType = DISC_TYPE_CD,
                           const std::string& file = "") {
  ImageInfo image{};
  image.doorStatus = DOOR_HAS_MEDIUM;
  image.discClass = DISC_CLASS_CD;
  image.mediumType = MEDIUM_IMAGE;
  image.discType = discType;
  image.bytesPerSector = sectorBytes;
  image.sessionCount = 1;
  u32 lba = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    TrackEntry& t = image.tracks[i];
    t.session = 1;
    t.trackNo = static_cast<u8>(i + 1);
    t.startLba = lba;
    t.length = rows[i].length;
    t.dataMode = rows[i].dataMode;
    t.trackControl = rows[i].trackControl;
    t.fpos2 = static_cast<u64>(lba) * sectorBytes;
    t.fpos3 = static_cast<u64>(lba + rows[i].length) * sectorBytes;
    lba += rows[i].length;
  }
  image.trackCount = static_cast<u32>(rows.size());
  image.sectorCount = lba;
  LbaToMsf(lba, &image.msfMinutes, &image.msfSeconds, &image.msfFrames);
  std::snprintf(image.imagePath[0], kImagePathSize, "%s", file.c_str());
  return image;
}

// "41 00 00 14 ..." -> bytes; any non-hex character separates.
inline std::vector<u8> Hex(const std::string& text) {
  std::vector<u8> out;
  std::string digits;
  auto flush = [&] {
    if (!digits.empty()) out.push_back(static_cast<u8>(std::stoul(digits, nullptr, 16)));
    digits.clear();
  };
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

inline std::string HexOf(const u8* data, size_t size) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof(piece), i == 0 ? "%02X" : " %02X", data[i]);
    out += piece;
  }
  return out;
}

inline std::string HexOf(const std::vector<u8>& data) { return HexOf(data.data(), data.size()); }

}  // namespace burntest
