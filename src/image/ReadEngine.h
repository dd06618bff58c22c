// The one read loop of the disc readers (ISO, CUE/BIN, MDS/MDF, KVX) and the disc layout it
// reads. A reader inspects the disc, plans its layout (PlanDiscLayout: every session from its
// first sector to its lead-out, tracks at their INDEX 01, pregaps where Q puts INDEX 00), creates
// its files and hands each stretch of sectors to a CReadEngine, which owns the chunking, the
// block-count probe, the sector-by-sector fallback, the zero-filled skip of a damaged area and
// the repair of zeros once the drive reads again. How a reader reacts to a failing chunk (its
// notifications and log lines) is its ReadPolicy; the loop is the same for all.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "disc/DiscInfo.h"
#include "image/FileExt.h"
#include "image/ReadRequest.h"
#include "image/ReaderSupport.h"

struct ReadPolicy {
  int mode = READ_MODE_USER_DATA;  // ReadSectors mode of the data
  // Where the transfer size is settled: never (kChunkSectors), at the start of every stretch,
  // or once (Probe, called by the reader).
  enum class Probe : u8 { Fixed, EachStretch, Once };
  Probe probe = Probe::Fixed;
  // With Probe::EachStretch, the line logged with the count found ("%d"); null: none.
  const char* probeLog = nullptr;
  // The first chunk of a failing run: read again sector by sector at once (9090 then with the
  // chunk's LBA after the sectors' own), or stored as zeros that wait for the drive to recover
  // (9090 with the chunk's LBA first).
  bool retryFirstFailure = true;
  // Later chunks of a failing run: passed over as far as ProbeSkipDistance finds the area
  // unreadable (9090 with the LBA after the skip), or stored as zeros chunk by chunk (9090 with
  // the chunk's LBA).
  bool skipDamagedArea = true;
  // Sectors stored as zeros are read once more as soon as a chunk reads again and at the end of
  // every stretch; otherwise only when Finish is called.
  bool repairWhenReadsAgain = true;
  // Told to stop at errors, a failed chunk's sectors are read again one at a time up to the first
  // that fails on its own as well (Reread, with 9090 for the chunk first: NoticeThenReread), or
  // all of them, each that fails posted as 9090 and the chunk after them (RetryThenNotice); the
  // read stops at a sector that cannot be read.
  enum class OnStop : u8 { Reread, NoticeThenReread, RetryThenNotice };
  OnStop onStop = OnStop::NoticeThenReread;
  // A stretch of audio is not read but stored as zeros (user data has no audio form).
  bool audioAsZeros = false;
  // Audio read raw carries no EDC: a misread comes back as wrong samples with no error. Every
  // chunk of audio is checked, by its C2 pointers where the drive gives them, else (the
  // request's paranoid) by a second read; a sector found wrong is re-read (after a read far away,
  // so the drive's cache cannot answer) until it comes clean, or is counted damaged.
  bool checkAudio = true;
};

class CReadEngine {
 public:
  enum class End { Done, Aborted, Failed, NoMemory };

  CReadEngine(ReadHost& host, CFileExt& image, const ReadPolicy& policy, i32 continueOnError,
              ReadReport& report);

  u32 sectorSize() const { return sectorSize_; }
  u32 done() const { return done_; }
  // The chunk buffer, allocated now (false: memory is short); a reader that allocates once for
  // the disc calls it before the first stretch, otherwise every stretch gets its own.
  bool Allocate();
  // Probe::Once: the block count for every later stretch, probed from lba over `sectors`.
  u32 Probe(u32 lba, u32 sectors);

  // Posts 9100 with announceLba, then reads count sectors from firstLba and appends them. After
  // the host's abort every later stretch is still announced but not read (Aborted). audio: the
  // stretch is an audio track (ReadPolicy::audioAsZeros).
  End ReadStretch(u32 firstLba, u32 count, u32 announceLba, bool audio = false);
  // Appends count zero sectors that are no disc sector read (the gaps between sessions of an
  // ISO): counted as done, not as lost.
  End Zeros(u32 count);
  // Reads once more what still waits as zeros, and puts what stays zero in the report and the
  // log.
  End Finish();
  bool aborted() const { return aborted_; }
  // Counts sectors the reader wrote on its own (generated ones) as done.
  void Advance(u32 sectors);

 private:
  enum class AudioCheck : u8 { Unknown, None, C2, Compare };
  End Chunks(u32 firstLba, u32 count);
  End Repair();
  AudioCheck AudioCheckOfDrive();
  // A chunk of audio read with its check; false when the drive failed the read.
  bool ReadCheckedAudio(u32 lba, u32 n, std::span<u8> chunk);
  // One sector's C2 read into out (the sector's size); true when it came without C2 errors.
  bool ReadClean(u32 lba, u8* out, bool* readOk);
  // One sector read on its own (the retries and the repair): audio of a checked stretch with its
  // check, like a chunk's; false when the drive failed the read.
  bool ReadSectorAlone(u32 lba, u8* out);
  SectorRead AloneReader() {
    return [this](u32 lba, u8* out) { return ReadSectorAlone(lba, out); };
  }
  void DefeatCache(u32 lba);
  void Damaged(u32 lba);

  ReadHost& host_;
  CFileExt& image_;
  ReadPolicy policy_;
  i32 continueOnError_;
  ReadReport& report_;
  u32 sectorSize_;
  u32 blockCount_ = kChunkSectors;
  std::unique_ptr<u8[]> buffer_;
  std::unique_ptr<u8[]> scratch_;
  ZeroedSectors zeroed_;
  AudioCheck audioCheck_ = AudioCheck::Unknown;
  bool audioStretch_ = false;
  std::vector<LbaRange> audioRuns_;  // the checked stretches, for sectors the repair reads later
  std::vector<u8> single_;           // a sector read alone and checked
  u32 farthest_ = 0;  // the end of the farthest stretch asked for: a sector to defeat the cache
  std::vector<u8> checkBuffer_;
  u32 done_ = 0;
  bool aborted_ = false;
};

// Session extents of a planned layout.
struct SessionSpan {
  u32 session = 0;
  u32 firstLba = 0;  // the first sector: LBA 0 in session 1, else the first track's INDEX 00
  u32 endLba = 0;    // the lead-out
  u32 firstRow = 0;  // rows of the track table in the session
  u32 rowCount = 0;
};

struct DiscLayout {
  u32 sessionCount = 0;
  SessionSpan sessions[kMaxTracks];
  bool subchannelQ = false;  // the drive gave a Q sub-channel with valid CRCs
};

// Makes the track table of an inspected CD say what is on the disc: track rows at INDEX 01
// (the TOC's start), every row's length up to the next track's INDEX 00 or the session's
// lead-out, pregapSectors from the Q sub-channel (a bounded search between the previous INDEX 01
// and this one; with no Q from the drive the pregap sectors stay in the previous track), track
// 1's INDEX 00 from LBA 0 when the TOC puts INDEX 01 later (hidden audio), qControl from the
// TOC, the MCN and ISRCs from Q. A DVD keeps its rows (one session, no pregaps). useQ false: no
// sub-channel is read (the pregaps then stay in the tracks before them).
DiscLayout PlanDiscLayout(DiscInfo& disc, bool useQ);

// The first sector of a row: its INDEX 00.
inline u32 RowFirstLba(const TrackEntry& row) { return row.startLba - row.pregapSectors; }

// The Q sub-channel of one sector, decoded (ECMA-130 22.3): ADR 1 gives track, index and
// absolute time; ADR 2 the catalogue number, ADR 3 the ISRC. valid: the CRC holds.
struct SubQ {
  bool valid = false;
  u8 control = 0;
  u8 adr = 0;
  u8 track = 0;  // binary (from BCD); 0xAA lead-out
  u8 index = 0;
  i32 absoluteLba = 0;
  char text[kMcnSize] = {};  // ADR 2: 13 digits; ADR 3: 12 characters
};
// From the 96 bytes of raw (interleaved) P-W behind a sector.
SubQ DecodeRawSubQ(std::span<const u8> rawPw);
// From the 12 bytes of a Q frame.
SubQ DecodeSubQ(std::span<const u8, 12> q);
