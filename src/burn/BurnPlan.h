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

// Frames between index 0 and index 1 of every track after the first; the writer writes exactly
// this many gap frames in front of each of them.
inline constexpr u32 kTrackGapFrames = kPregapSectors;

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

// Frames the reader puts into the ring for one row: one per image sector from fpos2 up to fpos3.
u32 RowFrames(const TrackEntry& row, u32 bytesPerSector);

// The write form of every row (forms[i] for row i; a row the cue sheet leaves out takes the
// form of the row before it, or of its own sectors), by the same rules as BuildCueSheet. false
// when a row has a mode or sector size the burn cannot write.
bool RowWriteForms(const ImageInfo& image, bool fallback, u32* forms);

// The session-at-once cue sheet of the image. length is set first (16 x (trackCount + 1)), so it
// is valid even when no sheet comes back. form receives each row's write form in turn and so
// ends with the last kept row's. Null when a row has a mode or sector size the burn cannot
// write. fallback takes the cooked forms (2048 or 2336-byte frames) for raw sectors.
//
// Track addresses follow the layout the writer produces: the first track's data from LBA 0, and
// 150 gap frames in front of every later track; the lead-out follows the last frame.
std::unique_ptr<u8[]> BuildCueSheet(int& length, const ImageInfo& image, u32& form, bool fallback);

// Mode page 05h (write parameters), the one place that knows its offsets. CD and DVD burns fill
// the fields by their own rules; the rest of the page is zeros.
namespace page5 {
inline constexpr u8 kPageCode = 0x05;
inline constexpr size_t kCode = 0;
inline constexpr size_t kLength = 1;
inline constexpr size_t kWriteType = 2;      // BUFE 0x40, LS_V 0x20, write type low nibble
inline constexpr size_t kTrackMode = 3;      // multi-session, FP 0x20, track mode low nibble
inline constexpr size_t kBlockType = 4;      // data block type low nibble
inline constexpr size_t kLinkSize = 5;
inline constexpr size_t kSessionFormat = 8;
inline constexpr size_t kPacketSize = 10;    // 4 bytes
inline constexpr size_t kPauseLength = 14;   // 2 bytes
inline constexpr u8 kBufe = 0x40;
inline constexpr u8 kBlockMode1 = 8;         // 2048 bytes of mode 1 user data
inline constexpr u8 kBlockRawPw = 3;         // 2352 bytes plus 96 of raw P-W sub-channel
// A page is at most 2 + 255 bytes.
inline constexpr size_t kMaxBytes = 2 + 255;
}  // namespace page5

struct WritePageFields {
  u8 pageLength = 0;   // byte 1: the page's bytes after the first two
  bool bufe = false;   // buffer-underrun-free recording
  u8 writeType = 0;    // byte 2 without BUFE: LS_V and the write type
  u8 trackMode = 0;    // byte 3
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
