// The drive's state and its command handlers. The operation codes, the table that names them and
// the checks every command passes before its handler live in Drive.cpp; the handlers are grouped
// by concern: DriveFeatures.cpp (inquiry, profiles and features), DriveModePages.cpp (mode pages
// and speeds), DriveToc.cpp (capacity, disc and track information, TOC), DriveReading.cpp (READ
// and READ CD), DriveRecording.cpp (the commands the recorder answers).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Internal.h"
#include "Recording.h"
#include "kvxsim/Encoder.h"

namespace kvxsim {

namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRezeroUnit = 0x01;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kFormatUnit = 0x04;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kModeSelect6 = 0x15;
inline constexpr uint8_t kModeSense6 = 0x1A;
inline constexpr uint8_t kStartStopUnit = 0x1B;
inline constexpr uint8_t kReadFormatCapacities = 0x23;
inline constexpr uint8_t kReadBuffer = 0x3C;
inline constexpr uint8_t kGetEventStatus = 0x4A;
inline constexpr uint8_t kReadBufferCapacity = 0x5C;
inline constexpr uint8_t kBlank = 0xA1;
inline constexpr uint8_t kGetPerformance = 0xAC;
inline constexpr uint8_t kReadDvdStructure = 0xAD;
inline constexpr uint8_t kPreventAllow = 0x1E;
inline constexpr uint8_t kReadCapacity = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSyncCache = 0x35;
inline constexpr uint8_t kReadSubChannel = 0x42;
inline constexpr uint8_t kReadToc = 0x43;
inline constexpr uint8_t kGetConfiguration = 0x46;
inline constexpr uint8_t kReadDiscInfo = 0x51;
inline constexpr uint8_t kReadTrackInfo = 0x52;
inline constexpr uint8_t kReserveTrack = 0x53;
inline constexpr uint8_t kSendOpcInformation = 0x54;
inline constexpr uint8_t kCloseTrackSession = 0x5B;
inline constexpr uint8_t kSendCueSheet = 0x5D;
inline constexpr uint8_t kModeSelect10 = 0x55;
inline constexpr uint8_t kModeSense10 = 0x5A;
inline constexpr uint8_t kRead12 = 0xA8;
inline constexpr uint8_t kSetStreaming = 0xB6;
inline constexpr uint8_t kSetCdSpeed = 0xBB;
inline constexpr uint8_t kMechanismStatus = 0xBD;
inline constexpr uint8_t kReadCd = 0xBE;
inline constexpr uint8_t kSendDvdStructure = 0xBF;
}  // namespace op

inline bool IsRead(uint8_t opcode) {
  return opcode == op::kRead10 || opcode == op::kRead12 || opcode == op::kReadCd;
}

// The LBA span a command touches, for fault rules; count 0 for commands without one.
struct Span {
  bool has = false;
  int64_t first = 0;
  int64_t count = 0;
};

// Page 05h as the drive starts with it, and the mask of what MODE SELECT may change in it.
inline constexpr size_t kPage05Size = 52;
std::vector<uint8_t> DefaultPage05(const Personality& p);
std::vector<uint8_t> ChangeablePage05(const Personality& p);

struct Drive::Impl {
  mutable std::mutex mutex;
  Personality personality;
  Medium medium;
  Layout layout;
  std::vector<Fault> faults;
  // The last commands, oldest first, and how many of each opcode came in all.
  std::deque<LoggedCommand> log;
  size_t logDataBytes = 0;  // dataOut bytes the log holds
  size_t logStripped = 0;   // the oldest entries whose dataOut is let go
  std::array<size_t, 256> counts{};
  DriveState state;
  std::vector<uint8_t> page05;
  std::vector<uint8_t> page01;  // read/write error recovery
  bool mediaEvent = false;      // a new medium GET EVENT STATUS NOTIFICATION has not told yet
  uint32_t formats = 0, blanks = 0;
  Recorder recorder;
  std::vector<uint8_t> scratch_, rawChunk_;  // reused by reads
  std::chrono::steady_clock::time_point paceUntil_{};
  int64_t position_ = 0;  // the last sector read: READ SUB-CHANNEL's current position
  // Reads of each sector under each C2 rule (by the rule's place in `faults`), and the last
  // disc sector of audio fetched for a shifted read.
  std::map<std::pair<size_t, int64_t>, uint32_t> c2Reads_;
  int64_t audioCacheLba_ = INT64_MIN;
  std::array<uint8_t, 2352> audioCache_{};
  std::array<uint8_t, 294> audioCacheBits_{};

  using Ctx = Cmd;
  using Handler = Result (Impl::*)(Ctx&);
  enum Flags : unsigned {
    kNeedsMedium = 1,
    kIgnoresUnitAttention = 2,
    kNeedsWritable = 4,  // a burner with a medium it can record under its own profile
  };
  struct Command {
    uint8_t opcode;
    const char* name;
    unsigned flags;
    Handler handler;
  };
  static const Command kCommands[];
  static const Command* Find(uint8_t opcode);

  Unit UnitOf() {
    state.writePage = ParseWritePage(page05);
    return Unit{medium, layout, page05, personality, state, faults};
  }

  explicit Impl(Personality p) : personality(std::move(p)) {
    page05 = DefaultPage05(personality);
    page01 = DefaultPage01();
    ResetSpeeds();
  }

  void ResetSpeeds() {
    state.readSpeed = MaxReadSpeed();
    state.writeSpeed = personality.writeSpeeds.empty() ? 0 : personality.writeSpeeds.front();
  }

  uint16_t MaxReadSpeed() const {
    return personality.maxReadSpeed != 0 ? personality.maxReadSpeed : 7056;  // 40x CD
  }
  bool IsBurner() const { return personality.kind == Personality::Kind::Burner; }

  bool Lists(uint16_t profile) const {
    const auto list = personality.ProfileList();
    return std::find(list.begin(), list.end(), profile) != list.end();
  }

  // The profile the drive reports for its medium: its own when listed, else the read-only
  // profile of the same family a reader takes recordable media as; 0 when it cannot use it.
  uint16_t CurrentProfile() const {
    if (medium.type == MediumType::None || medium.doorOpen) return 0;
    const uint16_t own = ProfileOf(medium.type);
    if (Lists(own)) return own;
    const uint16_t rom = IsCd(medium.type) ? 0x08 : 0x10;
    return Lists(rom) ? rom : 0;
  }

  // Drive commands may write on the medium only under its own profile.
  bool CanWrite() const {
    return IsWritable(medium.type) && CurrentProfile() == ProfileOf(medium.type);
  }

  // --- data phase ---------------------------------------------------------------------------

  // Sends up to `allocation` bytes of reply to the host.
  Result SendIn(Ctx& c, const std::vector<uint8_t>& reply, uint32_t allocation) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(reply.size()), allocation);
    Result r;
    if (n == 0) return r;
    if (c.direction != Direction::In && c.direction != Direction::Any) return DataPhaseError(c);
    if (n > c.dataLength || c.data == nullptr) return DataPhaseError(c);
    std::memcpy(c.data, reply.data(), n);
    r.transferred = n;
    return r;
  }

  bool TransferTooLarge(uint64_t sectors, uint64_t bytes) const {
    if (personality.maxTransferSectors != 0 && sectors > personality.maxTransferSectors)
      return true;
    if (personality.maxTransferBytes != 0 && bytes > personality.maxTransferBytes) return true;
    return false;
  }

  // --- fault rules --------------------------------------------------------------------------

  static bool OpcodeMatches(const Fault& f, uint8_t opcode) {
    if (f.opcode == kAnyRead) return IsRead(opcode);
    return f.opcode == opcode;
  }
  static bool Active(const Fault& f) { return f.times == 0 || f.hits < f.times; }
  static bool Overlaps(const Fault& f, const Span& s) {
    if (!s.has) return f.first == INT64_MIN && f.last == INT64_MAX;
    if (s.count == 0) return false;
    return s.first <= f.last && s.first + s.count - 1 >= f.first;
  }

  // --- dispatch, log and the commands of the unit itself (Drive.cpp) ------------------------

  Result Dispatch(Ctx& c);
  void SaveFinished();
  void Record(LoggedCommand entry);
  void ClearLog();

  Result TestUnitReady(Ctx&) { return {}; }
  Result RezeroUnit(Ctx&);
  Result RequestSense(Ctx& c);
  Result MechanismStatus(Ctx& c);
  Result PreventAllow(Ctx& c);

  // --- inquiry and configuration (DriveFeatures.cpp) ----------------------------------------

  struct Feature {
    uint16_t code;
    bool current;
    std::vector<uint8_t> body;  // after the 4-byte feature header
    uint8_t version = 0;
  };
  Result Inquiry(Ctx& c);
  std::vector<Feature> Features() const;
  Result GetConfiguration(Ctx& c);

  // --- mode pages and speeds (DriveModePages.cpp) -------------------------------------------

  std::vector<uint8_t> Page2A(int control) const;
  static std::vector<uint8_t> DefaultPage01();
  static std::vector<uint8_t> ChangeablePage01();
  std::vector<uint8_t> Page01(int control) const;
  // The pages MODE SENSE answers with (page code 3Fh: all of them), false when it has none such.
  bool ModePages(uint8_t page, int control, std::vector<uint8_t>& out) const;
  std::vector<uint8_t> BlockDescriptor() const;
  // The pages of a MODE SELECT parameter list after its header and block descriptor.
  Result SelectPages(const uint8_t* d, size_t at, size_t length);
  Result ModeSense6(Ctx& c);
  Result ModeSelect6(Ctx& c);
  std::vector<uint8_t> Page05(int control) const;
  Result ModeSense10(Ctx& c);
  Result ModeSelect10(Ctx& c);
  Result SetCdSpeed(Ctx& c);
  Result SetStreaming(Ctx& c);

  // --- disc structure and sub-channel (DriveToc.cpp) --------------------------------------------------------

  Result ReadCapacity(Ctx& c);
  bool Erasable() const;
  Result ReadDiscInfo(Ctx& c);
  std::vector<uint8_t> TrackInfo(const LaidTrack& t) const;
  std::vector<uint8_t> InvisibleTrackInfo() const;
  Result ReadTrackInfo(Ctx& c);
  uint8_t AdrControl(const LaidTrack& t) const;
  void StoreAddress(uint8_t* p, int64_t lba, bool msf) const;
  Result ReadToc(Ctx& c);
  Result ReadSubChannel(Ctx& c);

  // --- reading (DriveReading.cpp) -----------------------------------------------------------

  std::optional<Sense> SectorFaults(uint8_t opcode, int64_t lba, std::vector<Fault*>& fired,
                                    uint64_t& delayMs);
  // How many sectors from lba a read returns before the first that a fault rule or an unwritten
  // sector stops it (*bad: why, empty when all count of them read); the rules that fired and
  // their delay are gathered for the answer.
  uint32_t ReadableRun(uint8_t opcode, int64_t lba, uint32_t count, std::vector<Fault*>& fired,
                       uint64_t& delayMs, std::optional<Sense>* bad);
  void Pace(uint64_t sectors, uint64_t extraMs);
  Result ReadBlocks(Ctx& c, int64_t lba, uint32_t count);
  // Splits [lba, lba + count) into stretches of one track each: fn(track, first, count).
  template <typename Fn>
  void ForEachTrackRun(int64_t lba, uint32_t count, Fn fn) const {
    for (uint32_t i = 0; i < count;) {
      const int64_t l = lba + i;
      const LaidTrack& t = *layout.TrackAt(l);
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(t.end(), lba + count) - l);
      fn(t, l, n);
      i += n;
    }
  }
  Result Read10(Ctx& c);
  Result Read12(Ctx& c);
  // Where READ CD's main-channel fields lie in a raw sector of each type (ECMA-130 / XA).
  struct Fields {
    uint16_t subAt, subSize, userAt, userSize, edcAt, edcSize;
  };
  static Fields FieldsOf(SectorType type);
  // Bytes READ CD returns for one sector of a track with the main-channel selection `flags`.
  static uint32_t MainSize(SectorType type, uint8_t flags);
  Result ReadCd(Ctx& c);
  // Audio of [first, end) is not the plain sectors: a read offset or a C2 rule touches it.
  bool AudioNeedsWork(int64_t first, int64_t end) const;
  // A disc sector's samples as this read finds them (C2 rules applied) and their C2 bits;
  // zeros and no bits where the disc has no audio.
  void DamagedAudio(int64_t lba, uint8_t* out, uint8_t* c2);
  // What READ CD returns for an audio sector: the damaged samples shifted by the read offset.
  void AudioAsRead(int64_t lba, uint8_t* out, uint8_t* c2);
  // One more read of each audio sector of [lba, lba + count) under each C2 rule.
  void CountC2Reads(int64_t lba, uint32_t count);

  // --- recording (DriveRecording.cpp; the recorder in Recording.cpp, DvdRecording.cpp) -------

  Result SyncCache(Ctx& c);
  Result SendOpc(Ctx& c);
  Result SendCueSheet(Ctx& c);
  Result Write10(Ctx& c);
  Result ReserveTrack(Ctx& c);
  Result CloseTrackSession(Ctx& c);
  Result SendDvdStructure(Ctx& c);

  // --- the medium and the drive's own state (DriveMedium.cpp) -------------------------------

  Result StartStopUnit(Ctx& c);
  Result GetEventStatus(Ctx& c);
  Result GetPerformance(Ctx& c);
  Result ReadBufferCapacity(Ctx& c);
  Result ReadBuffer(Ctx& c);
  Result ReadFormatCapacities(Ctx& c);
  Result FormatUnit(Ctx& c);
  Result Blank(Ctx& c);
  Result ReadDvdStructure(Ctx& c);
  // Puts a fresh medium of that type in place of the current one, as formatting and blanking
  // leave it (nothing recorded; the drive's frames let go).
  void Replace(Medium m);
};

}  // namespace kvxsim
