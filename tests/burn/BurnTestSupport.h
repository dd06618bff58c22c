// Image descriptions and byte strings for the burn's tests.
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <kvxsim/Encoder.h>

#include <filesystem>
#include <fstream>
#include <span>

#include "burn/BurnPlan.h"
#include "disc/DiscInfo.h"
#include "image/MdsImage.h"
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

// Sector j of a test image at disc address lba: a function of both, so that a sector put in the
// wrong place never matches. Data sectors are valid raw sectors of their mode when the size is
// raw; 2448-byte sectors carry a correct Q channel.
inline std::vector<u8> TestSector(u8 dataMode, u32 size, i64 lba, u32 seed = 1) {
  std::vector<u8> user(size >= 2352 ? 2352 : size);
  for (size_t b = 0; b < user.size(); ++b) {
    user[b] = static_cast<u8>((static_cast<u64>(lba + 300) * 29u + b * 11u + (b >> 7) + seed * 97u) >> 1);
  }
  std::vector<u8> sector(size, 0);
  if (size == 2048 || dataMode == DATA_MODE_UNKNOWN) {
    std::copy(user.begin(), user.begin() + std::min<size_t>(user.size(), size), sector.begin());
  } else if (size == 2336) {
    std::array<u8, 2352> raw{};
    kvxsim::EncodeSector(kvxsim::SectorKind::Mode2Form1, lba, std::span<const u8>(user.data(), 2048), raw);
    std::copy(raw.begin() + 16, raw.end(), sector.begin());
  } else {
    std::array<u8, 2352> raw{};
    kvxsim::EncodeSector(dataMode == DATA_MODE_2 ? kvxsim::SectorKind::Mode2Form1 : kvxsim::SectorKind::Mode1, lba,
                         std::span<const u8>(user.data(), 2048), raw);
    std::copy(raw.begin(), raw.end(), sector.begin());
  }
  if (size == 2448) {
    const u8 control = dataMode == DATA_MODE_UNKNOWN ? 0 : 4;
    const auto q = kvxsim::BuildSubQ(control, 1, 1, 1, lba, lba);
    kvxsim::InterleaveSubchannel(false, q, std::span<u8, 96>(sector.data() + 2352, 96));
  }
  return sector;
}

// An MDS/MDF image of a disc whose first track starts at LBA 0 and every later one 150 frames
// past the end of the one before: the data file holds those frames as the later track's pregap.
// Returns its description.
inline ImageInfo WriteMdsImage(const std::filesystem::path& folder, const std::string& name,
                               const std::vector<RowSpec>& rows, u32 sectorBytes) {
  DiscInfo disc{};
  disc.doorStatus = DOOR_HAS_MEDIUM;
  disc.discClass = DISC_CLASS_CD;
  disc.sessionCount = 1;
  disc.bytesPerSector = sectorBytes;
  std::ofstream data(folder / (name + ".mdf"), std::ios::binary);
  u32 lba = 0;
  u64 offset = 0;
  size_t i = 0;
  for (const RowSpec& row : rows) {
    TrackEntry& t = disc.tracks[i];
    t.fpos1 = offset;
    if (i != 0) {
      for (u32 j = 0; j < kPregapSectors; ++j) {
        const std::vector<u8> s = TestSector(row.dataMode, sectorBytes, lba + j);
        data.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
      }
      t.pregapSectors = kPregapSectors;
      offset += u64{kPregapSectors} * sectorBytes;
      lba += kPregapSectors;
    }
    t.session = 1;
    t.trackNo = static_cast<u8>(i + 1);
    t.startLba = lba;
    t.length = row.length;
    t.dataMode = row.dataMode;
    for (u32 j = 0; j < row.length; ++j) {
      const std::vector<u8> s = TestSector(row.dataMode, sectorBytes, lba + j);
      data.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    offset += static_cast<u64>(row.length) * sectorBytes;
    lba += row.length;
    ++i;
  }
  disc.trackCount = static_cast<u32>(rows.size());
  disc.sectorCount = lba;
  data.close();
  const std::vector<u8> descriptor = BuildMdsDescriptor(disc);
  std::ofstream(folder / (name + ".mds"), std::ios::binary)
      .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
  return disc;
}

}  // namespace burntest
