// Recording: the write parameters a medium takes, CD session at once from a cue sheet, CD track
// at once from page 05h, DVD writing by profile, closing, and the buffer a recording streams
// through.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Internal.h"

namespace kvxsim {

// The parts of a drive a recording works on.
struct Unit {
  Medium& medium;
  Layout& layout;
  const std::vector<uint8_t>& page05;
  const Personality& personality;
  DriveState& state;
  std::vector<Fault>& faults;
};

// One entry of a cue sheet, its time as an LBA.
struct CueEntry {
  uint8_t control = 0, adr = 0;
  uint8_t tno = 0, index = 0;
  uint8_t form = 0;
  uint8_t scms = 0;
  int64_t lba = 0;
};

// The stretch of a session one cue sheet entry covers.
struct CueRegion {
  int64_t start = 0, end = 0;
  uint8_t form = 0;
  uint8_t control = 0;
  uint8_t tno = 0, index = 0;
};

// Bytes the host sends per block of a cue sheet data form (0: the drive generates the block);
// nullopt for a form MMC does not define.
std::optional<uint32_t> FrameSize(uint8_t form);

// A track a recording holds open, as READ TRACK INFORMATION reports it.
struct OpenTrack {
  int number = 0;
  int64_t first = 0, end = 0;  // the addresses it covers (READ TRACK INFORMATION by LBA)
  int64_t start = 0, nwa = 0;
  bool nwaValid = false, reserved = false, blank = false;
  uint32_t free = 0, size = 0;
  int64_t lastRecorded = -1;  // valid from `start` on, unless blank
  uint8_t trackMode = 0x04, dataMode = 0x01;
};
// The answer for one of `tracks` (the open session's, in order) by address (type 0), number
// (type 1, FFh the last) or session (type 2, its first); nullopt when none fits.
std::optional<std::vector<uint8_t>> PickOpenTrack(const Layout& L,
                                                  const std::vector<OpenTrack>& tracks,
                                                  uint8_t type, uint32_t number);

// A write type of page 05h a profile records with.
struct WriteTypeUse {
  uint16_t profile;
  uint8_t writeType;
  bool cueSheet;          // session at once from a cue sheet
  bool needsReservation;  // disc at once: RESERVE TRACK first
};
const WriteTypeUse* WriteTypeFor(uint16_t profile, uint8_t writeType);
// The profile records by page 05h at all.
bool UsesWritePage(uint16_t profile);

class Recorder {
 public:
  Result SendOpc(Unit& u, const Cmd& c);
  Result SendCueSheet(Unit& u, const Cmd& c);
  Result Write10(Unit& u, const Cmd& c);
  Result SyncCache(Unit& u, const Cmd& c);
  Result ReserveTrack(Unit& u, const Cmd& c);
  Result CloseTrackSession(Unit& u, const Cmd& c);
  Result SendDvdStructure(Unit& u, const Cmd& c);

  // READ TRACK INFORMATION of a track the recorder holds open (a reserved or partly written
  // DVD track, or the invisible track while recording); nullopt when it holds none such.
  std::optional<std::vector<uint8_t>> OpenTrackInfo(const Unit& u, uint8_t type, uint32_t number) const;
  // Where the next write goes on the medium's invisible track, as READ TRACK INFORMATION says.
  int64_t NextWritable(const Unit& u) const;
  // The number of the invisible track (READ DISC INFORMATION's last track in the last session).
  int InvisibleTrack(const Unit& u) const;
  // Something of the open session is written or reserved (its state: incomplete, not empty).
  bool SessionStarted() const {
    return !dvdTracks_.empty() || (cd_ && cd_->written) || (tao_ && !tao_->tracks.empty());
  }

  // A close sent with the immediate bit still runs: the caller answers 02/04/08.
  bool Busy(DriveState& state);
  // A recording finished since the last call (the drive saves the medium then).
  bool TakeFinished();

  // A new medium, or the drive reset: nothing of a recording survives.
  void Forget();
  // The drive reset: a recording in progress is dropped, what the medium holds stays.
  void Abort();
  // Lays the medium out again with the recorded frames under it.
  void Relayout(Unit& u);
  // The session just recorded joins the medium, which stays appendable when page 05h asks for
  // more sessions and there is room; mcn, when not empty, becomes the disc's catalogue number.
  void AppendSession(Unit& u, Session session, const std::string& mcn);

  const RecordedFrames& Frames() const { return *frames_; }
  std::shared_ptr<RecordedFrames> SharedFrames() const { return frames_; }
  void SetFrames(std::shared_ptr<RecordedFrames> frames) { frames_ = std::move(frames); }

  std::string saveTo;  // saved after each finished recording when set

 private:
  // CD session at once.
  struct CdSession {
    std::vector<CueEntry> entries;
    std::vector<CueRegion> regions;
    int64_t start = 0;    // first address of the session's first pregap
    int64_t leadOut = 0;  // lead-out start
    int64_t next = 0;     // the address the next WRITE(10) must start at
    bool written = false;
    std::string mcn;                   // ADR 2 rows
    std::map<int, std::string> isrcs;  // ADR 3 rows, by track
  };
  // A track of a CD session written track at once. Its pre-gap starts at `first`, the host's
  // blocks at `start` (index 1); once closed, `next` is where its user data end and the two
  // run-out blocks begin.
  struct TaoTrack {
    int number = 0;
    int64_t first = 0;
    int64_t start = 0;
    int64_t next = 0;  // NWA while open
    uint8_t form = 0;  // the data form its frames are kept under
    uint8_t control = 0;
    bool closed = false;
  };
  struct TaoSession {
    // Declared, so that std::optional sees it constructible while Recorder is still incomplete
    // (some compilers decide that before they read the member initializers).
    TaoSession() {}
    std::vector<TaoTrack> tracks;  // the last one may be open
    int64_t nwa = 0;               // where the next track's user data go
    TaoTrack* Open() { return !tracks.empty() && !tracks.back().closed ? &tracks.back() : nullptr; }
    const TaoTrack* Open() const {
      return !tracks.empty() && !tracks.back().closed ? &tracks.back() : nullptr;
    }
  };
  // A DVD track of the open session on sequential media.
  struct DvdTrack {
    int number = 0;
    int64_t start = 0;
    uint32_t reserved = 0;  // 0: grows with what is written (incremental, invisible)
    int64_t next = 0;       // NWA
    bool closed = false;
  };

  Result CheckCueSheet(Unit& u, const uint8_t* sheet, uint32_t length, CdSession& out) const;
  Result WriteCd(Unit& u, const Cmd& c, int64_t lba, uint32_t count);
  Result WriteDvd(Unit& u, const Cmd& c, int64_t lba, uint32_t count);
  std::optional<Result> WriteFault(Unit& u, int64_t lba);
  void CloseCdSession(Unit& u);
  // Track at once (TaoRecording.cpp).
  Result WriteTao(Unit& u, const Cmd& c, int64_t lba, uint32_t count);
  void CloseTaoTrack(Unit& u);
  void CloseTaoSession(Unit& u);
  Result CloseCd(Unit& u, uint8_t function, uint16_t number, bool immediate);
  std::optional<std::vector<uint8_t>> TaoTrackInfo(const Unit& u, uint8_t type,
                                                   uint32_t number) const;
  void CloseDvdSession(Unit& u, bool finalize);
  bool SyncDvd(Unit& u, bool immediate);
  void Finished(Unit& u, bool immediate);
  // Buffer model: waits until `bytes` fit, and tells a pause or a loss of streaming.
  // Sequential media lose streaming when the buffer runs dry; others just stop and start.
  std::optional<Result> Stream(Unit& u, uint64_t bytes, uint32_t blocks, bool sequential);
  // A WRITE of count blocks carrying bytes from the host: refused past the drive's transfer limits,
  // without data going out or with another length; else streamed (Stream).
  std::optional<Result> TakeWrite(Unit& u, const Cmd& c, uint32_t count, uint64_t bytes,
                                  bool sequential);
  void StartTiming(Unit& u);
  void StopTiming(Unit& u);
  bool SequentialDvd(const Unit& u) const;
  DvdTrack* OpenDvdTrack();
  uint32_t FreeBlocks(const Unit& u) const;

  std::shared_ptr<RecordedFrames> frames_ = std::make_shared<RecordedFrames>();
  std::optional<CdSession> cd_;
  std::optional<TaoSession> tao_;
  std::vector<DvdTrack> dvdTracks_;  // the open session's tracks (sequential DVD)
  bool dvdWritten_ = false;          // something went to the medium since the last close
  uint32_t busyPolls_ = 0;
  bool finished_ = false;

  // Timing: the buffer drains at the drive's speed from when writing starts.
  using Clock = std::chrono::steady_clock;
  bool streaming_ = false;
  bool flowing_ = false;  // frames of this stream have reached the buffer
  Clock::time_point drainedUntil_{};  // when the buffer's content will have been recorded
  Clock::time_point streamStart_{};  // when the present stretch of writing began
  uint64_t writtenBefore_ = 0;        // writeMicros of the stretches before it
  void CountTime(Unit& u, Clock::time_point until);
  double bytesPerSecond_ = 0;
};

}  // namespace kvxsim
