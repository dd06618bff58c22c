// Building blocks of recording tests: page 05h, cue sheets by hand, the recording commands.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "SimHelpers.h"

namespace simtest {

// Page 05h fields a test sets; the rest keep the drive's current values.
struct WritePage {
  uint8_t writeType = 2;
  bool testWrite = false;
  bool bufe = true;
  uint8_t multiSession = 0;
  uint8_t dataBlockType = 8;
  uint8_t sessionFormat = 0;
  bool linkSizeValid = false;
  uint8_t linkSize = 0;
  bool fixedPacket = false;
  uint32_t packetSize = 0;
  int trackMode = -1;                  // the drive's current one when negative
  std::array<uint8_t, 4> subheader{};  // the XA subheader the drive gives blocks it completes
};

inline kvxsim::Result SelectWritePage(kvxsim::Drive& drive, const WritePage& w) {
  auto sense = Cdb(10, {{0, 0x5A}, {1, 0x08}, {2, 0x05}});
  Put16(sense, 7, 1024);
  auto current = In(drive, sense, 1024);
  EXPECT_TRUE(current.good());
  std::vector<uint8_t> list(8, 0);
  list.insert(list.end(), current.data.begin() + 8, current.data.begin() + 8 + 52);
  uint8_t* p = list.data() + 8;
  p[2] = static_cast<uint8_t>((w.bufe ? 0x40 : 0) | (w.linkSizeValid ? 0x20 : 0) | (w.testWrite ? 0x10 : 0) |
                              (w.writeType & 0x0F));
  p[3] = static_cast<uint8_t>((w.multiSession << 6) | (w.fixedPacket ? 0x20 : 0) |
                              (w.trackMode >= 0 ? w.trackMode & 0x0F : p[3] & 0x0F));
  p[4] = w.dataBlockType;
  p[5] = w.linkSize;
  p[8] = w.sessionFormat;
  for (int i = 0; i < 4; ++i) p[10 + i] = static_cast<uint8_t>(w.packetSize >> (24 - 8 * i));
  std::copy(w.subheader.begin(), w.subheader.end(), p + 48);
  auto select = Cdb(10, {{0, 0x55}, {1, 0x10}});
  Put16(select, 7, static_cast<uint16_t>(list.size()));
  return Out(drive, select, list);
}

// One 8-byte cue sheet entry; the time is given as an LBA (MSF 00:00:00 is LBA -150).
inline void CueEntry(std::vector<uint8_t>& sheet, uint8_t ctlAdr, uint8_t tno, uint8_t index, uint8_t form,
                     int64_t lba) {
  const kvxsim::Msf m = kvxsim::LbaToMsf(lba);
  const uint8_t e[8] = {ctlAdr, tno, index, form, 0, m.minutes, m.seconds, m.frames};
  sheet.insert(sheet.end(), e, e + 8);
}

inline kvxsim::Result SendCueSheet(kvxsim::Drive& drive, const std::vector<uint8_t>& sheet) {
  std::vector<uint8_t> cdb(10, 0);
  cdb[0] = 0x5D;
  cdb[6] = static_cast<uint8_t>(sheet.size() >> 16);
  cdb[7] = static_cast<uint8_t>(sheet.size() >> 8);
  cdb[8] = static_cast<uint8_t>(sheet.size());
  return Out(drive, cdb, sheet);
}

inline std::vector<uint8_t> Write10(int64_t lba, uint16_t count) {
  return Cdb10(0x2A, 0, static_cast<uint32_t>(lba), 0, count);
}

inline kvxsim::Result Write(kvxsim::Drive& drive, int64_t lba, uint16_t count, std::vector<uint8_t> data) {
  return Out(drive, Write10(lba, count), std::move(data));
}

inline kvxsim::Result SyncCache(kvxsim::Drive& drive, bool immediate = false) {
  return NoData(drive, Cdb(10, {{0, 0x35}, {1, static_cast<uint8_t>(immediate ? 0x02 : 0)}}));
}

inline kvxsim::Result CloseTrackSession(kvxsim::Drive& drive, uint8_t function, uint16_t number,
                                        bool immediate = false) {
  auto cdb = Cdb(10, {{0, 0x5B}, {1, static_cast<uint8_t>(immediate ? 1 : 0)}, {2, function}});
  Put16(cdb, 4, number);
  return NoData(drive, cdb);
}

inline kvxsim::Result ReserveTrack(kvxsim::Drive& drive, uint32_t blocks) {
  auto cdb = Cdb(10, {{0, 0x53}});
  Put32(cdb, 5, blocks);
  return NoData(drive, cdb);
}

// READ TRACK INFORMATION by track number (0xFF: the invisible track) or by LBA (type 0).
inline Answer TrackInfo(kvxsim::Drive& drive, uint32_t number, uint8_t type = 1) {
  return In(drive, Cdb10(0x52, type, number, 0, 48), 48);
}

inline Answer DiscInfo(kvxsim::Drive& drive) { return In(drive, Cdb10(0x51, 0, 0, 0, 34), 34); }

// READ TOC format 0: (track, LBA, ADR/CONTROL) per entry, the lead-out as track 0xAA.
struct TocEntry {
  int track;
  int64_t lba;
  uint8_t adrControl;
};
inline std::vector<TocEntry> Toc(kvxsim::Drive& drive) {
  auto a = In(drive, Cdb10(0x43, 0, 0, 1, 804), 804);
  std::vector<TocEntry> out;
  if (!a.good()) return out;
  const size_t length = std::min<size_t>(Be16(a.data.data()) + 2u, a.data.size());
  for (size_t at = 4; at + 8 <= length; at += 8)
    out.push_back({a.data[at + 2], static_cast<int32_t>(Be32(&a.data[at + 4])), a.data[at + 1]});
  return out;
}

inline uint32_t Capacity(kvxsim::Drive& drive) {
  auto a = In(drive, Cdb10(0x25, 0, 0, 0, 0), 8);
  EXPECT_TRUE(a.good());
  return Be32(a.data.data());
}

// Blocks of pattern data: `size` bytes each, for LBAs first..first+count-1.
inline std::vector<uint8_t> Blocks(uint32_t seed, int64_t first, uint32_t count, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(count * size);
  for (uint32_t i = 0; i < count; ++i) {
    const auto b = Pattern(seed, first + i, size);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Writes count blocks from first in commands of at most `chunk` blocks; false at the first
// failure.
inline bool WriteRun(kvxsim::Drive& drive, uint32_t seed, int64_t first, uint32_t count, size_t size,
                     uint32_t chunk = 27) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(chunk, count - done);
    const kvxsim::Result r = Write(drive, first + done, static_cast<uint16_t>(n), Blocks(seed, first + done, n, size));
    EXPECT_TRUE(r.Good()) << "LBA " << first + done << ": " << int(r.SenseCode().key) << "/" << std::hex
                          << int(r.SenseCode().asc) << "/" << int(r.SenseCode().ascq);
    if (!r.Good()) return false;
    done += n;
  }
  return true;
}

}  // namespace simtest
