#include "disc/CdText.h"

#include <algorithm>

#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"

namespace {

constexpr u8 kPackTitle = 0x80;
constexpr u8 kPackPerformer = 0x81;
constexpr u8 kPackSongwriter = 0x82;
constexpr u32 kMaxTrackNumber = 99;

std::string* Field(CdTextFields& f, u8 type) {
  switch (type) {
    case kPackTitle: return &f.title;
    case kPackPerformer: return &f.performer;
    case kPackSongwriter: return &f.songwriter;
    default: return nullptr;
  }
}

// One pack type's text in progress: which track the characters belong to and what they are.
struct Stream {
  bool synced = false;
  u32 track = 0;
  std::string text;
};

}  // namespace

bool CdText::Empty() const {
  const auto blank = [](const CdTextFields& f) {
    return f.title.empty() && f.performer.empty() && f.songwriter.empty();
  };
  return blank(disc) && std::all_of(tracks.begin(), tracks.end(), blank);
}

const CdTextFields& CdText::Track(u32 number) const {
  static const CdTextFields kNone;
  return number < tracks.size() ? tracks[number] : kNone;
}

u16 CdTextPackCrc(std::span<const u8> first16) {
  u16 crc = 0;
  for (u8 b : first16) {
    crc ^= static_cast<u16>(b << 8);
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x8000) ? static_cast<u16>((crc << 1) ^ 0x1021) : static_cast<u16>(crc << 1);
  }
  return static_cast<u16>(~crc);
}

CdText DecodeCdText(std::span<const u8> answer, bool withHeader) {
  CdText out;
  std::span<const u8> packs = answer;
  if (withHeader) {
    if (answer.size() < 4) return out;
    // The data length counts the bytes after itself; the answer may be shorter (the host asked
    // for less) or longer (padding): take what both allow.
    const std::size_t length =
        std::min<std::size_t>(answer.size() - 2, bytes::LoadBe16(answer.data()));
    packs = answer.subspan(4, length >= 2 ? length - 2 : 0);
  }
  Stream streams[3];
  std::vector<CdTextFields> tracks(kMaxTrackNumber + 1);
  const auto store = [&](u8 type, Stream& s) {
    CdTextFields& target = s.track == 0 ? out.disc : tracks[s.track];
    std::string* field = Field(target, type);
    if (s.text == "\t" && s.track > 1) {
      *field = *Field(tracks[s.track - 1], type);
    } else if (s.text == "\t" && s.track == 1) {
      *field = *Field(out.disc, type);
    } else {
      *field = s.text;
    }
    s.text.clear();
    ++s.track;
  };
  for (std::size_t at = 0; at + kCdTextPackSize <= packs.size(); at += kCdTextPackSize) {
    const std::span<const u8> pack = packs.subspan(at, kCdTextPackSize);
    const u8 type = pack[0];
    Stream* s = Field(out.disc, type) != nullptr ? &streams[type - kPackTitle] : nullptr;
    if (CdTextPackCrc(pack.first(16)) != bytes::LoadBe16(pack.data() + 16)) {
      ++out.badPacks;
      if (s != nullptr) {
        s->synced = false;
        s->text.clear();
      }
      continue;
    }
    out.packs.insert(out.packs.end(), pack.begin(), pack.end());
    const bool doubleByte = (pack[3] & 0x80) != 0;
    const u32 block = (pack[3] >> 4) & 0x07;
    if (s == nullptr) continue;
    if (doubleByte || block != 0) {
      ++out.skippedPacks;
      continue;
    }
    const u32 track = pack[1] & 0x7F;
    const u32 carried = pack[3] & 0x0F;
    std::size_t i = 0;
    if (!s->synced) {
      // After a lost pack the first characters here may finish a text whose start is gone:
      // drop them and start with the next whole one.
      s->track = track;
      if (carried > 0) {
        while (i < 12 && pack[4 + i] != 0) ++i;
        if (i == 12) continue;
        ++i;
        ++s->track;
      }
      s->synced = true;
    }
    for (; i < 12; ++i) {
      const u8 c = pack[4 + i];
      if (s->track > kMaxTrackNumber) break;
      if (c == 0) {
        store(type, *s);
      } else {
        s->text.push_back(static_cast<char>(c));
      }
    }
  }
  u32 last = 0;
  for (u32 n = 1; n <= kMaxTrackNumber; ++n) {
    const CdTextFields& f = tracks[n];
    if (!f.title.empty() || !f.performer.empty() || !f.songwriter.empty()) last = n;
  }
  tracks.resize(last + 1);
  out.tracks = std::move(tracks);
  return out;
}

std::string CueCdTextLines(const CdTextFields& fields, const char* indent) {
  std::string out;
  const auto line = [&](const char* keyword, const std::string& text) {
    if (text.empty()) return;
    std::string quoted = text;
    std::replace(quoted.begin(), quoted.end(), '"', '\'');
    out += indent;
    out += keyword;
    out += " \"";
    out += quoted;
    out += "\"\r\n";
  };
  line("TITLE", fields.title);
  line("PERFORMER", fields.performer);
  line("SONGWRITER", fields.songwriter);
  return out;
}

CdText ReadDiscCdText() {
  // The header first for the answer's length, then all of it (a lead-in holds at most 8 blocks of
  // 256 packs).
  std::vector<u8> answer;
  if (!ReadTocAnswer(TOC_FORMAT_CD_TEXT, 0, &answer) || answer.size() <= 4) return CdText{};
  answer.resize(std::min<size_t>(answer.size(), 4 + 8 * 256 * kCdTextPackSize));
  CdText text = DecodeCdText(answer);
  if (text.badPacks != 0)
    LogFormat("CD-Text: %u packs with a wrong CRC ignored\r\n", text.badPacks);
  return text;
}
