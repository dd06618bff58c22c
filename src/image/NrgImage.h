// The NRG chunk layout (the table at the end of an NRG or KVX image) and its parser.
//
// An image is its sector data followed by a chunk table that ends with a footer. Every number in
// the table and the footer is big-endian; every offset is a logical offset over the whole image,
// a split image (x, x.001, x.002) counting its pieces as one byte stream. This file pair is the
// one place that knows the offsets below: the KVX reader writes the table through
// BuildNrgChunks, the parser reads it back.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

namespace nrg {

// Footer, the last bytes of the image.
//   64-bit form, 12 bytes: 0..3 "NER5", 4..11 offset of the table (u64)
//   32-bit form,  8 bytes: 0..3 "NERO", 4..7  offset of the table (u32)
inline constexpr u32 kFooter64Bytes = 12;
inline constexpr u32 kFooter32Bytes = 8;

// The table (chunks and footer) may be this long at most. A KVX table takes 58 bytes a track,
// 66 a session and 32 more, and its KVXD chunk at most 1313: 7153 bytes for 99 tracks in one
// session, 13621 for 99 sessions of one track each, so every table the reader writes can be read
// back.
inline constexpr u32 kMaxTableBytes = 16384;

// Chunk frame: 0..3 id (ASCII), 4..7 size of the data that follows (u32); the next chunk starts
// 8 + size bytes after this one.
inline constexpr u32 kChunkHeaderBytes = 8;
inline constexpr u32 kChunkId = 0;
inline constexpr u32 kChunkSize = 4;

// Cue entry of a "CUEX"/"CUES" chunk, 8 bytes:
//   0 control/ADR, 1 track number (BCD; 0 lead-in, 0xAA lead-out), 2 index, 3 zero, 4..7 LBA (i32)
inline constexpr u32 kCueEntryBytes = 8;
inline constexpr u32 kCueControl = 0;
inline constexpr u32 kCueTrack = 1;
inline constexpr u32 kCueIndex = 2;
inline constexpr u32 kCueLba = 4;
inline constexpr u8 kCueControlData = 0x41;   // ADR 1, data track
inline constexpr u8 kCueControlAudio = 0x01;  // ADR 1, audio (two channels, no pre-emphasis)
inline constexpr u8 kLeadOutTrack = 0xAA;

// "DAOX"/"DAOI" chunk header, 22 bytes:
//   0..3 the chunk size again, 4..17 zero, 18 disc type (low byte), 19 1 in the last session,
//   20 first track number, 21 last track number
inline constexpr u32 kDaoHeaderBytes = 22;
inline constexpr u32 kDaoSize = 0;
inline constexpr u32 kDaoDiscType = 18;
inline constexpr u32 kDaoLastSession = 19;
inline constexpr u32 kDaoFirstTrack = 20;
inline constexpr u32 kDaoLastTrack = 21;

// DAO track entry, 42 bytes:
//   0..9 zero, 10..13 sector size (u32), 14 mode code, 15..16 zero, 17 1,
//   18..25 offset of index 0 (u64), 26..33 offset of index 1 (u64), 34..41 end of the track (u64)
inline constexpr u32 kDaoEntryBytes = 42;
inline constexpr u32 kDaoEntrySectorSize = 10;
inline constexpr u32 kDaoEntryMode = 14;
inline constexpr u32 kDaoEntryFlag = 17;
inline constexpr u32 kDaoEntryIndex0 = 18;
inline constexpr u32 kDaoEntryIndex1 = 26;
inline constexpr u32 kDaoEntryEnd = 34;

// "KVXD" chunk, written by the KVX reader, 18 + 13n bytes (readers of NRG skip chunks they do
// not know):
//   0..3 flags (u32), 4..16 the disc's MCN (13 ASCII digits, zeros when none), 17 n, then n
//   entries of 13 bytes: 0 track number (binary), 1..12 the track's ISRC (ASCII)
// With KVX_PREGAPS_ARE_DISC_SECTORS the sectors from a track's index 0 to its index 1 are the
// disc's own pregap (the first track's after the two generated seconds before LBA 0, which every
// NRG holds) and the CUEX control bytes are the disc's; without the chunk (older images) every
// track lies behind a generated 150-sector pregap.
inline constexpr u32 kKvxdHeaderBytes = 18;
inline constexpr u32 kKvxdFlags = 0;
inline constexpr u32 kKvxdMcn = 4;
inline constexpr u32 kKvxdIsrcCount = 17;
inline constexpr u32 kKvxdIsrcEntryBytes = 13;
inline constexpr u32 KVX_PREGAPS_ARE_DISC_SECTORS = 0x1;

// "SINF" (tracks in the session) and "MTYP" (medium type) carry one u32; "END!" nothing.
inline constexpr u32 kSinfBytes = 4;
inline constexpr u32 kMtypBytes = 4;
inline constexpr u32 kMediumTypeDvd = 28;
inline constexpr u32 kMediumTypeCd = 1;

// Mode codes of a DAO entry.
inline constexpr u8 kModeMode1 = 0;         // 2048, mode 1 user data
inline constexpr u8 kModeMode2 = 2;         // 2048, mode 2 user data
inline constexpr u8 kModeMode2Cooked = 3;   // 2336, mode 2 without sync and header
inline constexpr u8 kModeMode1Raw = 5;      // 2352
inline constexpr u8 kModeMode2Raw = 6;      // 2352
inline constexpr u8 kModeAudio = 7;         // 2352
inline constexpr u8 kModeMode1RawPw = 15;   // 2448, raw + 96 bytes of raw P-W
inline constexpr u8 kModeAudioPw = 16;      // 2448
inline constexpr u8 kModeMode2RawPw = 17;   // 2448

}  // namespace nrg

// Describes an NRG or KVX image (the first piece's path) for the burn: track rows with their
// image offsets, sizes, the label. 1 parsed, 0 failure (the record then holds doorStatus 2 and
// the piece paths found, zero elsewhere). A table that is not well formed (chunks or entries
// running past its end, track numbers outside 1..99, more than 99 tracks, a sector count asked
// for before any sector size) is refused as damaged.
int PraseFile(const char* path, ImageInfo* imageInfo);

// The 8-byte cue entry: the ADR/control byte, the track in BCD (0 and 0xAA as they are), the
// index, 0, the LBA.
std::array<u8, nrg::kCueEntryBytes> MakeCueEntry(u8 adrControl, u8 track, u8 index, i32 lba);

// The ADR/control byte of a row's cue entries: audio for an audio track, data otherwise.
u8 CueControlOf(const TrackEntry& row);

// The DAO mode code of a track's data mode read in readMode (0 user data, 1 raw, 2 raw + P-W).
u8 NrgModeCode(u8 dataModeByte, i32 readMode);

// Length of the table BuildNrgChunks makes for the record, footer included:
// 58 bytes a track, 66 a session, 32 more (with discPregaps a "KVXD" chunk as well).
u32 NrgTableLength(const DiscInfo& discInfo, bool discPregaps = false);

// The chunk table with its footer for a disc read in readMode: per session "CUEX" and "DAOX",
// then one "SINF" per session, "MTYP", "END!" and the "NER5" footer pointing at imageDataEnd.
// discPregaps: the rows' pregaps (pregapSectors, fpos1 to fpos2) are the disc's own sectors;
// CUEX then gives each track's true index 0 and control, and a "KVXD" chunk says so and carries
// the MCN and the ISRCs. buffer is sized to the table; *length receives its byte count. Always 1.
int BuildNrgChunks(std::vector<u8>* buffer, u32* length, const DiscInfo& discInfo, i32 readMode,
                   bool discPregaps = false);

// One generated pregap sector at 00:second:frame into buffer (2448 bytes, the last 96 the zero
// sub-channel): mode 2 form 2 with zero data on a CD-ROM XA disc, otherwise mode 1 with zero
// data. Returns the bytes to write: 2352 for readMode 1, 2448 for readMode 2, and 2048 (all
// zero) for user-data reads, whose pregap carries no headers.
u32 BuildPregapSector(u8* buffer, u32 second, u32 frame, const DiscInfo& discInfo, i32 readMode);
