// Pieces shared by the simulator's sources: byte order helpers, sense codes, the laid-out medium.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvxsim/Sim.h"

namespace kvxsim {

namespace be {
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Store24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace be

namespace le {
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) {
  return static_cast<uint64_t>(Load32(p)) | static_cast<uint64_t>(Load32(p + 4)) << 32;
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace le

// Sense codes the drive answers with (key / additional sense code / qualifier).
namespace sense {
inline constexpr Sense kNoSense{0x00, 0x00, 0x00};
inline constexpr Sense kNoMediumTrayClosed{0x02, 0x3A, 0x01};
inline constexpr Sense kNoMediumTrayOpen{0x02, 0x3A, 0x02};
inline constexpr Sense kIncompatibleMedium{0x02, 0x30, 0x00};
inline constexpr Sense kLongWriteInProgress{0x02, 0x04, 0x08};
inline constexpr Sense kUnrecoveredReadError{0x03, 0x11, 0x00};
inline constexpr Sense kParameterListLengthError{0x05, 0x1A, 0x00};
inline constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
inline constexpr Sense kLbaOutOfRange{0x05, 0x21, 0x00};
inline constexpr Sense kInvalidFieldInCdb{0x05, 0x24, 0x00};
inline constexpr Sense kInvalidFieldInParameterList{0x05, 0x26, 0x00};
inline constexpr Sense kSavingNotSupported{0x05, 0x39, 0x00};
inline constexpr Sense kIllegalModeForTrack{0x05, 0x64, 0x00};
inline constexpr Sense kCommandSequenceError{0x05, 0x2C, 0x00};
inline constexpr Sense kWriteError{0x03, 0x0C, 0x00};
inline constexpr Sense kLossOfStreaming{0x03, 0x0C, 0x09};
inline constexpr Sense kCannotWriteIncompatibleFormat{0x05, 0x30, 0x05};
inline constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
inline constexpr Sense kPowerOnReset{0x06, 0x29, 0x00};
inline constexpr Sense kDataPhaseError{0x0B, 0x4B, 0x00};
inline constexpr Sense kTimeoutOnLogicalUnit{0x0B, 0x3E, 0x02};
}  // namespace sense

// One command as a face delivered it (the CDB zero-padded to 16 bytes).
struct Cmd {
  const uint8_t* cdb;
  uint8_t cdbLength;
  Direction direction;
  uint8_t* data;
  uint32_t dataLength;
  Face face;
};

std::array<uint8_t, 18> FixedSense(Sense s, std::optional<int64_t> information = {});
Result Check(Sense s, std::optional<int64_t> information = {});
// The host's buffer cannot hold what the command moves, or moves it the wrong way.
Result DataPhaseError(const Cmd& c);
// The host sends `bytes` (direction and buffer fit).
bool CanReceive(const Cmd& c, uint32_t bytes);
// CD time as the four bytes 00 MM SS FF.
void StoreMsf(uint8_t* p, int64_t lba);

// What a sector holds, as READ CD tells sector types apart.
enum class SectorType : uint8_t { Audio, Mode1, Mode2Form1, Mode2Form2, Mode2Formless };

// Frames a drive received, by LBA, as sent, with the cue sheet's data form they came under
// (DVD: form 10h, 2048 bytes). A frame of a form the drive generates has no bytes. The bytes live
// in a scratch file, so a whole recorded disc costs memory only for its runs of like frames.
class RecordedFrames {
 public:
  RecordedFrames() = default;
  // One scratch file, one set of bytes waiting for it.
  RecordedFrames(const RecordedFrames&) = delete;
  RecordedFrames& operator=(const RecordedFrames&) = delete;

  struct Frame {
    uint8_t form = 0x10;
    SectorType type = SectorType::Mode1;
    bool test = false;   // sent under test write: listed, never on the medium
    uint32_t size = 0;   // bytes stored for the frame
    uint64_t offset = 0; // where in the scratch file
  };

  // Any frame received at lba, test writes included; *runEnd: where its run of like frames,
  // stored one after the other, ends.
  std::optional<Frame> Find(int64_t lba, int64_t* runEnd = nullptr) const;
  // Some frame lies in [first, end).
  bool AnyIn(int64_t first, int64_t end) const;
  // The frame on the medium at lba.
  std::optional<Frame> At(int64_t lba) const {
    auto f = Find(lba);
    if (f && f->test) return std::nullopt;
    return f;
  }
  // The frame's bytes (out.size() == frame.size).
  bool Read(const Frame& frame, std::span<uint8_t> out) const;
  // The bytes of `count` frames of one kind from lba on (count * size of them), over whatever
  // was there. False (errno set) when the scratch file cannot take them.
  bool Put(int64_t lba, uint32_t count, uint8_t form, SectorType type, bool test, const uint8_t* bytes,
           uint32_t size);
  // Forgets the frames in [first, end).
  void Erase(int64_t first, int64_t end);
  bool Empty() const { return runs_.empty(); }
  int64_t LastLba() const { return runs_.empty() ? 0 : runs_.rbegin()->second.end - 1; }
  // Every frame in address order: fn(lba, frame).
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const auto& [start, run] : runs_) {
      for (int64_t l = start; l < run.end; ++l) fn(l, FrameOf(start, run, l));
    }
  }

 private:
  struct Run {
    int64_t end = 0;
    Frame first;  // the run's first frame; the others follow it in the file
  };
  static Frame FrameOf(int64_t start, const Run& run, int64_t lba) {
    Frame f = run.first;
    f.offset += static_cast<uint64_t>(lba - start) * f.size;
    return f;
  }
  static bool Alike(const Frame& a, const Frame& b) {
    return a.form == b.form && a.type == b.type && a.test == b.test && a.size == b.size;
  }
  // The frames go to the scratch file in whole blocks of kBlock bytes at its own offsets: the
  // file system takes those at a fraction of the cost of each WRITE's 63-75 kB (page-straddling)
  // piece. What waits is sent before any read or rewrite, so that the file is always what the
  // frames say.
  static constexpr uint64_t kBlock = 1u << 20;
  bool Append(uint64_t at, const uint8_t* bytes, uint64_t n);
  bool Send() const;
  bool WriteOut(uint64_t at, const uint8_t* bytes, uint64_t n) const;
  std::map<int64_t, Run> runs_;  // by first LBA; never overlapping
  std::shared_ptr<class File> file_;
  uint64_t fileEnd_ = 0;
  mutable std::vector<uint8_t> pending_;  // the file's bytes from pendingAt_ on, not sent yet
  mutable uint64_t pendingAt_ = 0;
  mutable uint64_t roomEnd_ = 0;  // the file's room set aside up to here
  mutable bool roomWorks_ = true;
};

// A medium with every address worked out.
struct LaidTrack {
  int number = 0;
  int session = 0;
  int64_t start = 0;    // index 1
  uint32_t length = 0;  // from index 1 to the track's end
  // CD: the track's first sector (index 0 from here to `start`; equal to `start` without a
  // pregap), where its content's first sector lies (before `first` only on the disc's first
  // track, whose pregap may begin at -150), and where indexes 2, 3, ... begin.
  int64_t first = 0;
  int64_t contentStart = 0;
  std::vector<int64_t> indexes;
  std::string isrc;
  TrackMode mode = TrackMode::Mode1;
  uint8_t control = 4;
  uint8_t adr = 1;
  Content content;
  std::array<uint8_t, 8> subheader{};
  std::shared_ptr<class File> file;
  // Frames this drive recorded over the track: a frame found there is what the sector holds;
  // without one, a Recorded track's sector was never written (DVD: padded with zeros).
  std::shared_ptr<const RecordedFrames> recorded;
  int64_t end() const { return start + length; }
  // The Q index of a sector of the track.
  unsigned IndexAt(int64_t lba) const {
    if (lba < start) return 0;
    unsigned index = 1;
    for (int64_t at : indexes) index += at <= lba ? 1 : 0;
    return index;
  }
};

struct LaidSession {
  int number = 0;
  int firstTrack = 0, lastTrack = 0;
  int64_t leadOut = 0;  // LBA of the session's lead-out
};

struct Layout {
  MediumType type = MediumType::None;
  DiscState state = DiscState::Complete;
  bool cd = false;
  uint32_t capacity = 0;  // CD: last possible lead-out start; DVD: total sectors
  std::vector<LaidTrack> tracks;
  std::vector<LaidSession> sessions;  // closed (complete) sessions
  // Writable media not yet complete: the invisible track of the open session.
  bool open = false;
  int openTrack = 0, openSession = 0;
  int64_t nwa = 0;
  uint32_t freeBlocks = 0;
  bool xa = false;  // a mode 2 track is present (disc type 20h)
  std::string mcn;
  CdText cdText;

  const LaidTrack* TrackAt(int64_t lba) const;
  const LaidTrack* TrackNumbered(int number) const;
  // Last LBA READ CAPACITY reports (0 when no session is complete).
  uint32_t LastLba() const;
};

// Page 05h bytes as their fields.
WriteParameters ParseWritePage(const std::vector<uint8_t>& page);

// A catalogue number of 13 digits; an ISRC of 5 letters or digits and 7 digits.
bool ValidMcn(const std::string& mcn);
bool ValidIsrc(const std::string& isrc);

// The CD-Text packs of block 0 (18 bytes each, CRC included) in lead-in order: titles,
// performers, songwriters, then the three size information packs.
std::vector<uint8_t> CdTextPacks(const CdText& text, int firstTrack, int lastTrack);
// CRC-16 (x^16+x^12+x^5+1, initial 0, inverted) of Q frames and CD-Text packs.
uint16_t Crc16(const uint8_t* bytes, size_t count);

// Lays out a medium or throws std::invalid_argument.
Layout LayOut(const Medium& medium);

// Sector content, as the drive derives it from the track's content source.
void ReadUser(const LaidTrack& track, int64_t lba, std::span<uint8_t, 2048> out);
void ReadRaw(const LaidTrack& track, int64_t lba, std::span<uint8_t, 2352> out);
// False for a sector a recording declared but never wrote (CD).
bool Readable(const LaidTrack& track, int64_t lba, bool cd);
SectorType TypeOf(const LaidTrack& track, int64_t lba);
// count sectors of one track from lba: 2048 user bytes each (data tracks), or 2352 raw bytes
// each; one positioned read where they lie together in a file.
void ReadUserRange(const LaidTrack& track, int64_t lba, uint32_t count, uint8_t* out,
                   std::vector<uint8_t>& scratch);
void ReadRawRange(const LaidTrack& track, int64_t lba, uint32_t count, uint8_t* out,
                  std::vector<uint8_t>& scratch);

// Writes a saved disc (Save.cpp): the description at jsonPath, the sectors beside it.
void SaveMediumTo(const Personality& personality, const Medium& medium, const Layout& layout,
                  const std::string& jsonPath);

// Recorded CD frames (Recording.cpp): the raw sector a frame of a data form makes at lba.
// The most bytes a host sends for one frame (2352 raw bytes and 96 of P-W).
inline constexpr uint32_t kMaxFrameBytes = 2448;
void FrameToRaw(uint8_t form, std::span<const uint8_t> bytes, int64_t lba, std::span<uint8_t, 2352> out);
void FrameToRaw(const RecordedFrames& frames, const RecordedFrames::Frame& frame, int64_t lba,
                std::span<uint8_t, 2352> out);
// What a frame of that data form with those bytes makes of its sector.
SectorType FrameType(uint8_t form, std::span<const uint8_t> bytes);
// Where in every hundred sectors (by LBA) Q carries the catalogue number and the ISRC.
inline constexpr int64_t kMcnPlace = 13;
inline constexpr int64_t kIsrcPlace = 63;
// The Q a sector carries: mode 1 (position) in most, mode 2 (MCN) and mode 3 (ISRC) in their
// places of every hundred sectors.
std::array<uint8_t, 12> SubQOf(const Layout& layout, const LaidTrack& track, int64_t lba);
// The mode 1 Q of a sector, whatever its place.
std::array<uint8_t, 12> PositionQOf(const LaidTrack& track, int64_t lba);

}  // namespace kvxsim
