// CD-Text: the titles and names a disc's lead-in carries in its R-W sub-channel, as READ TOC
// format 5 returns them. The answer is a 4-byte header (data length, two reserved bytes) and
// 18-byte packs:
//   byte 0      pack type (0x80 title, 0x81 performer, 0x82 songwriter, ... 0x8F size info)
//   byte 1      bit 7 extension flag; bits 6-0 the track the pack's first character belongs to
//               (0: the disc)
//   byte 2      sequence number
//   byte 3      bit 7 double-byte characters; bits 6-4 block (language); bits 3-0 how many
//               characters of the text in progress earlier packs held (15: 15 or more)
//   bytes 4-15  text: zero-terminated strings, one per track in turn, running across packs; a
//               lone TAB stands for "the same as the track before"
//   bytes 16-17 CRC-16 (x^16 + x^12 + x^5 + 1, initial 0) of bytes 0-15, inverted, big-endian
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.h"

inline constexpr u32 kCdTextPackSize = 18;

struct CdTextFields {
  std::string title;
  std::string performer;
  std::string songwriter;
};

struct CdText {
  CdTextFields disc;
  std::vector<CdTextFields> tracks;  // tracks[n] is track n; tracks[0] stays empty
  std::vector<u8> packs;             // the packs whose CRC held, as read (a KVX keeps them)
  u32 badPacks = 0;                  // packs dropped for a wrong CRC
  u32 skippedPacks = 0;              // packs of other blocks or double-byte text, not decoded

  bool Empty() const;
  const CdTextFields& Track(u32 number) const;
};

// The inverted CRC-16 a pack carries over its first 16 bytes.
u16 CdTextPackCrc(std::span<const u8> first16);

// Decodes the packs of block 0 in single-byte characters. answer is READ TOC format 5's whole
// answer (header included), or a bare run of packs when withHeader is false (a KVX's CDTX chunk).
// Never reads past the answer; a pack with a wrong CRC is dropped and counted, and the text it
// would have continued starts again at the next good pack's own track number.
CdText DecodeCdText(std::span<const u8> answer, bool withHeader = true);

// The CUE sheet's lines for the disc (track 0, no indent) or a track ("    " indent): TITLE,
// PERFORMER, SONGWRITER with the text quoted; a quote inside a text becomes an apostrophe, since
// the sheet has no escape for it. Empty when there is nothing to say.
std::string CueCdTextLines(const CdTextFields& fields, const char* indent);

// The CD-Text of the disc in the current drive (READ TOC format 5), decoded; empty when the drive
// or the disc has none. Packs dropped for a wrong CRC are noted in the log.
CdText ReadDiscCdText();
