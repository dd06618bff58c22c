// What a CD burn tells the drive before its first sector: the write-parameters page (mode page
// 05h) and the session-at-once cue sheet, both built from the image's description, plus the
// per-track form that fixes how many bytes of each image sector go to the drive (the frame).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "scsi/Sectors.h"

// Per-track write forms (the WriteForm of a track): they choose the track's DATA FORM and,
// through the last track, the frame size of the whole burn.
inline constexpr u32 WRITE_FORM_AUDIO = 0;          // 2352-byte audio frames
inline constexpr u32 WRITE_FORM_MODE1 = 1;          // 2048 bytes of user data
inline constexpr u32 WRITE_FORM_MODE1_RAW = 2;      // whole 2352-byte mode 1 sectors
inline constexpr u32 WRITE_FORM_MODE2 = 3;          // 2336 bytes past sync and header
inline constexpr u32 WRITE_FORM_MODE2_RAW = 4;      // whole 2352-byte mode 2 sectors
inline constexpr u32 WRITE_FORM_MODE2_XA = 5;       // 2336 bytes, CD-ROM XA form 1
inline constexpr u32 WRITE_FORM_MODE2_XA_RAW = 6;   // whole 2352-byte XA sectors
inline constexpr u32 kWriteFormCount = 7;

// The lead-in's and lead-out's kind, from the first row's dataMode.
inline constexpr u32 LEAD_IN_AUDIO = 0;
inline constexpr u32 LEAD_IN_MODE1 = 1;
inline constexpr u32 LEAD_IN_OTHER = 2;
inline constexpr u32 LEAD_IN_MODE2 = 3;

// Cue sheet entries: 8 bytes each, two per track plus the lead-in and the lead-out.
inline constexpr int kCueEntryBytes = 8;
inline constexpr u8 kCueLeadOutTrack = 0xAA;
// CTL/ADR: ADR 1 (Q mode 1) with CONTROL 4 for data tracks, 0 for audio (two channels, no
// pre-emphasis, copy prohibited).
inline constexpr u8 kCueCtlAdrData = 0x41;
inline constexpr u8 kCueCtlAdrAudio = 0x01;
// DATA FORM bit for raw P-W sub-channel appended to every frame.
inline constexpr u8 kDataFormRawPw = 0x40;

// Frames between index 0 and index 1 of every track after the first on an image that states no
// layout of its own (an ISO, an NRG, an unmarked KVX); the writer writes this many gap frames in
// front of each of them.
inline constexpr u32 kTrackGapFrames = kPregapSectors;
// Q mode 2 and 3 rows of a cue sheet: the catalogue number and a track's ISRC, two rows each.
inline constexpr u8 kCueAdrMcn = 0x02;
inline constexpr u8 kCueAdrIsrc = 0x03;

// Mode page 05h as a CD burn sends it.
inline constexpr int kCDWritePageBytes = 52;
inline constexpr int kCDWritePageBuffer = 56;

// Set while the image's sectors carry 96 bytes of raw P-W sub-channel (2448 bytes a sector):
// every track's DATA FORM gets 0x40 and every frame is 2448 bytes. Process-wide, like the rest of
// a burn's set-up, and touched only by the thread that prepares a burn.
extern u32 bSubchannel;

u8 LeadInDataForm(u32 kind);
// The DATA FORM of a track of that write form, with 0x40 while bSubchannel is set; 0 for a form
// outside the table.
u8 TrackDataForm(u32 form);
// Bytes of each frame sent for a burn whose last track has that write form (2448 while
// bSubchannel is set); 0 for a form outside the table.
u32 FrameSizeOfForm(u32 form);

// Bytes a sector of the row takes in the image: its own size, else the image's.
u32 RowSectorSize(const TrackEntry& row, const ImageInfo& image);

// Whether the image states the disc's layout (every row's pregap and control came from the
// image, as a CUE, an MDS or a marked KVX states them): the burn then writes that layout, INDEX 00
// where the image has a pregap and generated frames only where the image declares them.
// Otherwise every track after the first gets kTrackGapFrames gap frames.
bool ImageStatesLayout(const ImageInfo& image);

// Where the row's frames begin in the image: its pregap sectors in front of fpos2 (none on an
// image that holds no pregaps).
u64 RowDataStart(const TrackEntry& row, u32 bytesPerSector);
// Frames the reader puts into the ring for one row: one per image sector from its pregap (or
// fpos2) up to fpos3.
u32 RowFrames(const TrackEntry& row, u32 bytesPerSector);

// What the writer puts on the disc around a row's image frames besides them.
struct RowGap {
  u32 generated =
      0;          // in front: frames the drive makes itself (a generated data form), no host data
  u32 zeros = 0;  // in front: zero frames in the row's own form
  u32 tailZeros = 0;  // behind: zero frames in the row's form (a POSTGAP)
};
// The disc's layout as the burn writes it, row by row. leadOut: the lead-out's LBA.
struct CdLayout {
  bool fromImage = false;
  RowGap gaps[kMaxTracks] = {};
  i64 index0[kMaxTracks] =
      {};  // where each row's INDEX 00 starts; == its INDEX 01 when it has none
  i64 leadOut = 0;
  std::string problem;  // why no sheet can be made of the image's layout; "" when one can
};
// The layout of the image: its own (ImageStatesLayout) or the 150-frame convention. A layout
// whose addresses disagree with the frames the image holds for them gets a problem.
std::unique_ptr<CdLayout> PlanCdLayout(const ImageInfo& image);

// What the Red Book and Yellow Book ask of the image's layout that it lacks: less than two
// seconds of pregap in front of a data track that follows audio, no post-gap after a data track
// that audio follows. One line each, "" when none; the burn writes the image as it is.
std::string LayoutWarnings(const ImageInfo& image);

// The write form of every row (forms[i] for row i; a row the cue sheet leaves out takes the
// form of the row before it, or of its own sectors), by the same rules as BuildCueSheet. false
// when a row has a mode or sector size the burn cannot write.
bool RowWriteForms(const ImageInfo& image, bool fallback, u32* forms);

// The session-at-once cue sheet of the image. length is set first (16 x (trackCount + 1)), so it
// is valid even when no sheet comes back. form receives each row's write form in turn and so
// ends with the last kept row's. Null when a row has a mode or sector size the burn cannot
// write. fallback takes the cooked forms (2048 or 2336-byte frames) for raw sectors.
//
// Track addresses follow the layout the writer produces (PlanCdLayout): the image's own when it
// states one, with CTL from each track's Q control and, unless codes is false or the sheet is
// the fallback, the catalogue number and ISRCs as ADR 2 and 3 rows; else the first track's data
// from LBA 0 and 150 gap frames in front of every later track. The lead-out follows the last
// frame.
std::unique_ptr<u8[]> BuildCueSheet(int& length, const ImageInfo& image, u32& form, bool fallback,
                                    bool codes = true);
// Whether the sheet BuildCueSheet makes with codes holds any (an MCN or an ISRC).
bool SheetHasCodes(const ImageInfo& image);
// The DATA FORM of blocks of a track of that data mode that the drive makes itself (no host data).
u8 GeneratedDataForm(u8 dataMode, bool xa);

// Mode page 05h (write parameters), the one place that knows its offsets. CD and DVD burns fill
// the fields by their own rules; the rest of the page is zeros.
namespace page5 {
inline constexpr u8 kPageCode = 0x05;
inline constexpr size_t kCode = 0;
inline constexpr size_t kLength = 1;
inline constexpr size_t kWriteType = 2;  // BUFE 0x40, LS_V 0x20, write type low nibble
inline constexpr size_t kTrackMode = 3;  // multi-session, FP 0x20, track mode low nibble
inline constexpr size_t kBlockType = 4;  // data block type low nibble
inline constexpr size_t kLinkSize = 5;
inline constexpr size_t kSessionFormat = 8;
inline constexpr size_t kPacketSize = 10;   // 4 bytes
inline constexpr size_t kPauseLength = 14;  // 2 bytes
inline constexpr u8 kBufe = 0x40;
inline constexpr u8 kBlockMode1 = 8;  // 2048 bytes of mode 1 user data
inline constexpr u8 kBlockRawPw = 3;  // 2352 bytes plus 96 of raw P-W sub-channel
// A page is at most 2 + 255 bytes.
inline constexpr size_t kMaxBytes = 2 + 255;
}  // namespace page5

struct WritePageFields {
  u8 pageLength = 0;  // byte 1: the page's bytes after the first two
  bool bufe = false;  // buffer-underrun-free recording
  u8 writeType = 0;   // byte 2 without BUFE: LS_V and the write type
  u8 trackMode = 0;   // byte 3
  u8 blockType = page5::kBlockMode1;
  u8 linkSize = 0;
  u32 packetSize = 0;
};
// Writes the page (2 + pageLength bytes, at most page.size()) from zeros; the audio pause length
// is always the 150 frames of a track gap. Returns the bytes written.
size_t BuildWritePage(std::span<u8> page, const WritePageFields& fields);

// The 52 bytes of mode page 05h for a session-at-once CD burn: BUFE as given (the drive's BUF),
// write type 2, track mode 4, data block type 8 (3 while bSubchannel is set).
void BuildCDWritePage(u8* page, bool bufe);
// Reads page 05h for its mode parameter header, then sends BuildCDWritePage's page behind it.
// Logs and returns false when either command fails.
bool SetCDWritePage(bool bufe);

// Log dumps of a cue sheet and of the image's track table (up to the first unused row), and
// their texts.
void DumpCue(const u8* cue, int length);
void DumpTrackInfo(const TrackEntry* tracks);
std::string CueDumpText(const u8* cue, int length);
std::string TrackInfoText(const TrackEntry* tracks);

// The library's burner object. It holds no burn state (that is the BurnJob's); it exists for the
// library's lifetime.
class CBurner {
 public:
  CBurner() = default;
  virtual ~CBurner();
};

extern CBurner theBurner;
