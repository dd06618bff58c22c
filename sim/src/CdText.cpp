// CD-Text as the lead-in's R-W channels carry it and READ TOC format 5 returns it: packs of 18
// bytes (pack type, track, sequence number, block and character position, 12 text bytes, CRC).
// One block, number 0: ISO 8859-1 text, language English.
#include <algorithm>
#include <array>

#include "Internal.h"

namespace kvxsim {

uint16_t Crc16(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

namespace {

constexpr uint8_t kTitle = 0x80, kPerformer = 0x81, kSongwriter = 0x82, kSizeInfo = 0x8F;
constexpr uint8_t kEnglish = 0x09;

// Descriptions are UTF-8; the packs hold ISO 8859-1, whose characters are U+0000..U+00FF.
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned code = (c & 0x1Fu) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu);
      out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < utf8.size() && (static_cast<uint8_t>(utf8[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

class Packs {
 public:
  // One pack type: the disc's string, then each track's, each ended by a zero byte, cut into
  // packs of 12; a pack names the track of the string its first byte belongs to and how many
  // characters of that string came before (at most 15).
  void Add(uint8_t type, const std::vector<std::pair<int, std::string>>& strings) {
    std::vector<uint8_t> text;
    std::vector<std::pair<int, size_t>> owner;  // per byte: track, position in its string
    for (const auto& [track, s] : strings) {
      const std::string latin = Latin1(s);
      for (size_t i = 0; i <= latin.size(); ++i) {
        text.push_back(i < latin.size() ? static_cast<uint8_t>(latin[i]) : 0);
        owner.emplace_back(track, i);
      }
    }
    for (size_t at = 0; at < text.size(); at += 12) {
      std::array<uint8_t, 12> chunk{};
      std::copy(text.begin() + at, text.begin() + std::min(text.size(), at + 12), chunk.begin());
      Put(type, static_cast<uint8_t>(owner[at].first),
          static_cast<uint8_t>(std::min<size_t>(owner[at].second, 15)), chunk);
    }
  }

  void Put(uint8_t type, uint8_t track, uint8_t position, const std::array<uint8_t, 12>& text) {
    std::array<uint8_t, 18> p{};
    p[0] = type;
    p[1] = track;
    p[2] = static_cast<uint8_t>(sequence_++);
    p[3] = position;  // block 0, single-byte characters
    std::copy(text.begin(), text.end(), p.begin() + 4);
    const uint16_t crc = Crc16(p.data(), 16);
    p[16] = static_cast<uint8_t>(crc >> 8);
    p[17] = static_cast<uint8_t>(crc);
    bytes_.insert(bytes_.end(), p.begin(), p.end());
    ++counts_[type & 0x0F];
  }

  int Sequence() const { return sequence_; }
  std::array<int, 16>& Counts() { return counts_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int sequence_ = 0;
  std::array<int, 16> counts_{};
};

}  // namespace

std::vector<uint8_t> CdTextPacks(const CdText& text, int firstTrack, int lastTrack) {
  Packs packs;
  auto add = [&](uint8_t type, std::string CdText::*disc, std::string CdText::Entry::*track) {
    std::vector<std::pair<int, std::string>> strings = {{0, text.*disc}};
    bool any = !(text.*disc).empty();
    for (int n = firstTrack; n <= lastTrack; ++n) {
      const size_t i = static_cast<size_t>(n - firstTrack);
      strings.emplace_back(n, i < text.tracks.size() ? text.tracks[i].*track : std::string());
      any = any || !strings.back().second.empty();
    }
    if (any) packs.Add(type, strings);
  };
  add(kTitle, &CdText::title, &CdText::Entry::title);
  add(kPerformer, &CdText::performer, &CdText::Entry::performer);
  add(kSongwriter, &CdText::songwriter, &CdText::Entry::songwriter);
  if (packs.Sequence() == 0) return {};

  // Size information, three packs of 12: character code, first and last track, copyright
  // flags, the number of packs of each type 80h..8Fh (these three included), the last sequence
  // number of blocks 0..7, the language of blocks 0..7.
  packs.Counts()[kSizeInfo & 0x0F] += 3;
  std::array<uint8_t, 36> size{};
  size[0] = 0x00;  // ISO 8859-1
  size[1] = static_cast<uint8_t>(firstTrack);
  size[2] = static_cast<uint8_t>(lastTrack);
  for (int i = 0; i < 16; ++i) size[4 + i] = static_cast<uint8_t>(packs.Counts()[i]);
  size[20] = static_cast<uint8_t>(packs.Sequence() + 2);
  size[28] = kEnglish;
  packs.Counts()[kSizeInfo & 0x0F] -= 3;  // Put counts them again
  for (uint8_t k = 0; k < 3; ++k) {
    std::array<uint8_t, 12> chunk{};
    std::copy(size.begin() + 12 * k, size.begin() + 12 * (k + 1), chunk.begin());
    packs.Put(kSizeInfo, k, 0, chunk);
  }
  return std::move(packs.Bytes());
}

}  // namespace kvxsim
