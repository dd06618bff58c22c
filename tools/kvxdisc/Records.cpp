// What the commands leave besides their images: the ddrescue map file of a read, and the
// hashes of the files written (the system's crypto, in the host files; nothing here is
// hand-written crypto).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Cli.h"
#include "Host.h"

namespace cli {

// The list is a by-value copy, so sorting it leaves the caller's own order alone. Each LBA either
// extends the last range, when it is the sector just past that range's end, or opens a new one:
// {7, 5, 6, 6, 9} gives {5, 3} and {9, 1}. An empty list gives no ranges.
std::vector<SectorRange> RangesOf(std::vector<uint32_t> lbas) {
  std::sort(lbas.begin(), lbas.end());
  // A repeated LBA would fail the adjacency test below and open a second range over a sector
  // already counted.
  lbas.erase(std::unique(lbas.begin(), lbas.end()), lbas.end());
  std::vector<SectorRange> out;
  for (uint32_t lba : lbas) {
    if (!out.empty() && out.back().first + out.back().count == lba) {
      ++out.back().count;
    } else {
      out.push_back({lba, 1});
    }
  }
  return out;
}

namespace {

// Eight digits is the least width, not the most: 2048 gives 0x00000800, and positions past 4 GiB
// simply take more digits.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Walks the image once from byte 0, so the bad ranges must come in rising order, as RangesOf
// returns them. With 2048-byte sectors, firstLba 0, total 100, 50 done, unfinished and {10, 2}
// bad, the blocks are '+' to 20480, '-' to 24576, '+' to 102400 and '?' to 204800.
bool WriteMapFile(const std::string& hostPath, uint32_t firstLba, uint32_t total, uint32_t doneSectors,
                  uint32_t sectorSize, const std::vector<SectorRange>& bad, bool finished, const std::string& command) {
  // The map's lines: position and size in bytes of the image, and the status of that block:
  // '+' finished, '-' bad sector(s), '?' not tried (what an unfinished read leaves).
  struct Block {
    uint64_t position, size;
    char status;
  };
  std::vector<Block> blocks;
  // Widened before multiplying: in 32 bits, 2097152 sectors of 2048 bytes would already wrap to 0.
  const uint64_t end = static_cast<uint64_t>(total) * sectorSize;
  const uint64_t tried = finished ? end : std::min<uint64_t>(end, static_cast<uint64_t>(doneSectors) * sectorSize);
  uint64_t at = 0;
  // Covers the bytes from at up to the given end and moves at there. An end at or behind at adds
  // nothing, which lets callers pass ends without checking them, and a neighbour of the same
  // status is lengthened so that blocks stay contiguous and merged.
  auto add = [&](uint64_t to, char status) {
    if (to <= at) return;
    if (!blocks.empty() && blocks.back().status == status) {
      blocks.back().size += to - at;
    } else {
      blocks.push_back({at, to - at, status});
    }
    at = to;
  };
  // Splits a stretch without bad sectors at the point the read reached; either half may be empty.
  auto good = [&](uint64_t to) {
    add(std::min(to, tried), '+');
    add(to, '?');
  };
  for (const SectorRange& r : bad) {
    if (r.first < firstLba) continue;
    const uint64_t from = static_cast<uint64_t>(r.first - firstLba) * sectorSize;
    const uint64_t to = std::min(end, from + static_cast<uint64_t>(r.count) * sectorSize);
    // Skips ranges past the image or already covered. One that only partly overlaps gets through,
    // and add then records just its uncovered tail.
    if (from >= end || to <= at) continue;
    good(from);
    add(to, '-');
  }
  good(end);

  // Written under another name and renamed at the end, so a failed write leaves whatever hostPath
  // held before.
  const std::string part = hostPath + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
      return false;
    }
    out << "# Mapfile. Created by kvxdisc\n";
    out << "# current_pos  current_status  current_pass\n";
    out << Hex(tried < end ? tried : 0) << "     "
        << (finished ? '+' : '?') << "               1\n";
    out << "#      pos        size  status\n";
    for (const Block& b : blocks) out << Hex(b.position) << "  " << Hex(b.size) << "  " << b.status << "\n";
    // Flushed before the test, since an error in buffered output would otherwise show only when
    // the stream closes.
    out.flush();
    if (!out) {
      Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
      std::remove(part.c_str());
      return false;
    }
  }
  if (std::rename(part.c_str(), hostPath.c_str()) != 0) {
    // The reason is taken before the removal, which can change errno.
    Error(command + ": cannot write the map file " + hostPath + ": " + Reason(errno));
    std::remove(part.c_str());
    return false;
  }
  return true;
}

bool HashingAvailable() { return host::HashAvailable(); }

bool HashFile(const std::string& hostPath, std::string* sha256, std::string* md5, std::string* error) {
  return host::HashFile(hostPath, sha256, md5, error);
}

void SayCdText(const ImageCdText& text, nlohmann::json* json) {
  if (text.badPacks != 0)
    Say("cd-text: " + std::to_string(text.badPacks) + " packs with a wrong CRC ignored");
  if (text.Empty()) {
    if (text.badPacks != 0) (*json)["cd_text"] = {{"bad_packs", text.badPacks}};
    return;
  }
  auto line = [](const ImageCdTextFields& f) {
    std::string out;
    auto add = [&](const char* name, const std::string& value) {
      if (value.empty()) return;
      out += (out.empty() ? "" : ", ") + std::string(name) + " \"" + ShownLabel(value) + "\"";
    };
    add("title", f.title);
    add("performer", f.performer);
    add("songwriter", f.songwriter);
    return out;
  };
  nlohmann::json j{{"title", text.disc.title},
                   {"performer", text.disc.performer},
                   {"songwriter", text.disc.songwriter},
                   {"bad_packs", text.badPacks}};
  if (const std::string disc = line(text.disc); !disc.empty()) Say("cd-text disc: " + disc);
  nlohmann::json tracks = nlohmann::json::array();
  for (uint32_t n = 1; n < text.tracks.size(); ++n) {
    const ImageCdTextFields& f = text.tracks[n];
    const std::string said = line(f);
    if (said.empty()) continue;
    Say("cd-text track " + std::to_string(n) + ": " + said);
    tracks.push_back({{"number", n},
                      {"title", f.title},
                      {"performer", f.performer},
                      {"songwriter", f.songwriter}});
  }
  j["tracks"] = tracks;
  (*json)["cd_text"] = j;
}

bool SayAudioChecksums(const ImageAudioSums& sums, const bool* offsetCorrected,
                       nlohmann::json* json) {
  if (!sums.read) return false;
  if (sums.tracks.empty()) return true;
  nlohmann::json tracks = nlohmann::json::array();
  for (const ImageAudioTrackSums& t : sums.tracks) {
    Say(fmt::sprintf("track %u: crc32 %s, accuraterip v1 %s, v2 %s", t.number, t.crc32,
                     t.accurateRipV1, t.accurateRipV2));
    tracks.push_back({{"number", t.number},
                      {"crc32", t.crc32},
                      {"accuraterip_v1", t.accurateRipV1},
                      {"accuraterip_v2", t.accurateRipV2}});
  }
  Say(fmt::sprintf("accuraterip disc id: %03u-%s-%s-%s", sums.audioTracks, sums.accurateRipId1,
                   sums.accurateRipId2, sums.cddbId));
  Say("cddb disc id: " + sums.cddbId);
  if (offsetCorrected != nullptr)
    Say(std::string("offset corrected: ") + (*offsetCorrected ? "yes" : "no"));
  (*json)["tracks"] = tracks;
  (*json)["accuraterip_id1"] = sums.accurateRipId1;
  (*json)["accuraterip_id2"] = sums.accurateRipId2;
  (*json)["cddb_id"] = sums.cddbId;
  if (offsetCorrected != nullptr) (*json)["offset_corrected"] = *offsetCorrected;
  return true;
}

}  // namespace cli
