// The drive: shared checks, then one handler per operation code.
#include <algorithm>
#include <chrono>
#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Internal.h"
#include "Recording.h"
#include "kvxsim/Encoder.h"

namespace kvxsim {

namespace {

namespace op {
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRezeroUnit = 0x01;
inline constexpr uint8_t kRequestSense = 0x03;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kPreventAllow = 0x1E;
inline constexpr uint8_t kReadCapacity = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kSyncCache = 0x35;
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

bool IsRead(uint8_t opcode) {
  return opcode == op::kRead10 || opcode == op::kRead12 || opcode == op::kReadCd;
}

// The LBA span a command touches, for fault rules; count 0 for commands without one.
struct Span {
  bool has = false;
  int64_t first = 0;
  int64_t count = 0;
};

Span SpanOf(const uint8_t* cdb, uint8_t length) {
  Span s;
  switch (cdb[0]) {
    case op::kRead10:
    case op::kWrite10:
      if (length < 10) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load16(cdb + 7)};
      break;
    case op::kRead12:
      if (length < 12) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load32(cdb + 6)};
      break;
    case op::kReadCd:
      if (length < 12) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load24(cdb + 6)};
      break;
    default:
      break;
  }
  return s;
}

constexpr size_t kPage05Size = 52;

std::vector<uint8_t> DefaultPage05(const Personality& p) {
  std::vector<uint8_t> page(kPage05Size, 0);
  page[0] = 0x05;
  page[1] = kPage05Size - 2;
  page[2] = static_cast<uint8_t>((p.bufe ? 0x40 : 0) | 0x01);  // BUFE, track at once
  page[3] = 0x04;                                              // data track
  page[4] = 0x08;                                              // mode 1, 2048 bytes
  be::Store16(page.data() + 14, 150);                          // audio pause length
  return page;
}

std::vector<uint8_t> ChangeablePage05(const Personality& p) {
  std::vector<uint8_t> mask(kPage05Size, 0xFF);
  mask[0] = 0;
  mask[1] = 0;
  mask[2] = static_cast<uint8_t>((p.bufe ? 0x40 : 0) | 0x3F);  // BUFE, LS_V, test write, type
  mask[4] = 0x0F;
  mask[6] = 0;
  mask[7] = 0x3F;
  mask[9] = 0;
  return mask;
}

}  // namespace

std::array<uint8_t, 18> FixedSense(Sense s, std::optional<int64_t> information) {
  std::array<uint8_t, 18> b{};
  b[0] = 0x70;
  b[2] = s.key & 0x0F;
  if (information) {
    b[0] |= 0x80;  // VALID: bytes 3..6 hold the failing LBA
    be::Store32(b.data() + 3, static_cast<uint32_t>(*information));
  }
  b[7] = 10;
  b[12] = s.asc;
  b[13] = s.ascq;
  return b;
}

Result Check(Sense s, std::optional<int64_t> information) {
  Result r;
  r.scsiStatus = 2;
  r.sense = FixedSense(s, information);
  return r;
}

// CD time as the four bytes 00 MM SS FF of READ DISC INFORMATION and READ TOC in MSF form.
void StoreMsf(uint8_t* p, int64_t lba) {
  const Msf m = LbaToMsf(lba);
  p[0] = 0;
  p[1] = m.minutes;
  p[2] = m.seconds;
  p[3] = m.frames;
}

Result DataPhaseError(const Cmd& c) {
  Result r = Check(sense::kDataPhaseError);
  if (c.face == Face::Aspi) r.hostStatus = 0x12;
  return r;
}

bool CanReceive(const Cmd& c, uint32_t bytes) {
  if (bytes == 0) return true;
  if (c.direction != Direction::Out && c.direction != Direction::Any) return false;
  return c.data != nullptr && c.dataLength >= bytes;
}

WriteParameters ParseWritePage(const std::vector<uint8_t>& page) {
  WriteParameters w;
  if (page.size() < kPage05Size) return w;
  w.bufe = page[2] & 0x40;
  w.linkSizeValid = page[2] & 0x20;
  w.testWrite = page[2] & 0x10;
  w.writeType = page[2] & 0x0F;
  w.multiSession = page[3] >> 6;
  w.fixedPacket = page[3] & 0x20;
  w.trackMode = page[3] & 0x0F;
  w.dataBlockType = page[4] & 0x0F;
  w.linkSize = page[5];
  w.sessionFormat = page[8];
  w.packetSize = be::Load32(page.data() + 10);
  w.audioPauseLength = be::Load16(page.data() + 14);
  return w;
}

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
  Recorder recorder;
  std::vector<uint8_t> scratch_, rawChunk_;  // reused by reads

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
    if (personality.maxTransferSectors != 0 && sectors > personality.maxTransferSectors) return true;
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

  // --- dispatch -----------------------------------------------------------------------------

  Result Dispatch(Ctx& c) {
    if (c.cdb == nullptr || c.cdbLength == 0) return Check(sense::kInvalidFieldInCdb);
    // An ATAPI drive always receives a 12-byte packet (16 here): bytes the host did not send
    // are zero, so a group-5 command sent in 10 bytes works as it does on real drives.
    uint8_t padded[16] = {};
    std::memcpy(padded, c.cdb, std::min<size_t>(c.cdbLength, sizeof padded));
    c.cdb = padded;
    const uint8_t opcode = c.cdb[0];

    // Rules that replace the answer of an operation code come before everything else.
    for (Fault& f : faults) {
      if (f.kind == Fault::Kind::Refuse && f.opcode == opcode && Active(f)) {
        ++f.hits;
        if (opcode == op::kSendCueSheet) ++state.cueSheetsRefused;
        return Check(f.sense);
      }
      if (f.kind == Fault::Kind::Script && f.opcode == opcode && f.hits < f.answers.size()) {
        const Sense s = f.answers[f.hits++];
        return s == sense::kNoSense ? Result{} : Check(s);
      }
    }

    const Command* command = Find(opcode);
    if (command == nullptr) return Check(sense::kInvalidOpcode);

    if (state.unitAttention && !(command->flags & kIgnoresUnitAttention)) {
      const Sense s = *state.unitAttention;
      state.unitAttention.reset();
      return Check(s);
    }
    if (command->flags & kNeedsMedium) {
      if (medium.doorOpen) return Check(sense::kNoMediumTrayOpen);
      if (medium.type == MediumType::None) return Check(sense::kNoMediumTrayClosed);
      if (CurrentProfile() == 0) return Check(sense::kIncompatibleMedium);
      // A close sent with the immediate bit is still running.
      if (recorder.Busy(state)) return Check(sense::kLongWriteInProgress);
    }
    if (command->flags & kNeedsWritable) {
      if (!IsBurner()) return Check(sense::kInvalidOpcode);
      if (!CanWrite()) return Check(sense::kCannotWriteIncompatibleFormat);
    }

    const Span span = SpanOf(c.cdb, sizeof padded);
    for (Fault& f : faults) {
      if (f.kind != Fault::Kind::Timeout || !OpcodeMatches(f, opcode) || !Active(f) ||
          !Overlaps(f, span))
        continue;
      ++f.hits;
      // Only an ASPI layer has a host adapter status; a pass-through caller gets the drive's
      // own word for it.
      if (c.face == Face::PassThrough) return Check(sense::kTimeoutOnLogicalUnit);
      Result r;
      r.hostStatus = f.hostStatus;
      return r;
    }
    Result r = (this->*command->handler)(c);
    if (recorder.TakeFinished()) SaveFinished();
    return r;
  }

  void SaveFinished();

  void Record(LoggedCommand entry) {
    ++counts[entry.opcode()];
    logDataBytes += entry.dataOut.size();
    log.push_back(std::move(entry));
    const size_t limit = std::max<uint32_t>(personality.logCommands, 1);
    while (log.size() > limit) {
      logDataBytes -= log.front().dataOut.size();
      log.pop_front();
      if (logStripped != 0) --logStripped;
    }
    while (logDataBytes > kLogDataBytes && logStripped + 1 < log.size()) {
      LoggedCommand& old = log[logStripped++];
      logDataBytes -= old.dataOut.size();
      old.dataOut.clear();
      old.dataOut.shrink_to_fit();
    }
  }

  void ClearLog() {
    log.clear();
    logDataBytes = 0;
    logStripped = 0;
    counts.fill(0);
  }

  // --- medium-less commands -----------------------------------------------------------------

  Result TestUnitReady(Ctx&) { return {}; }

  Result RezeroUnit(Ctx&) {
    ++state.rezeros;
    return {};
  }

  // --- recording (Recording.cpp, DvdRecording.cpp) -------------------------------------------

  Result SyncCache(Ctx& c) {
    Unit u = UnitOf();
    return recorder.SyncCache(u, c);
  }
  Result SendOpc(Ctx& c) {
    Unit u = UnitOf();
    return recorder.SendOpc(u, c);
  }
  Result SendCueSheet(Ctx& c) {
    Unit u = UnitOf();
    return recorder.SendCueSheet(u, c);
  }
  Result Write10(Ctx& c) {
    Unit u = UnitOf();
    return recorder.Write10(u, c);
  }
  Result ReserveTrack(Ctx& c) {
    Unit u = UnitOf();
    return recorder.ReserveTrack(u, c);
  }
  Result CloseTrackSession(Ctx& c) {
    Unit u = UnitOf();
    return recorder.CloseTrackSession(u, c);
  }
  Result SendDvdStructure(Ctx& c) {
    Unit u = UnitOf();
    return recorder.SendDvdStructure(u, c);
  }

  Result RequestSense(Ctx& c) {
    Sense s = sense::kNoSense;
    if (state.unitAttention) {
      s = *state.unitAttention;
      state.unitAttention.reset();
    } else if (recorder.Busy(state)) {
      s = sense::kLongWriteInProgress;
    } else if (medium.doorOpen) {
      s = sense::kNoMediumTrayOpen;
    } else if (medium.type == MediumType::None) {
      s = sense::kNoMediumTrayClosed;
    }
    const auto b = FixedSense(s);
    return SendIn(c, std::vector<uint8_t>(b.begin(), b.end()), c.cdb[4]);
  }

  Result Inquiry(Ctx& c) {
    if ((c.cdb[1] & 0x01) || c.cdb[2] != 0) return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> d(36, 0);
    d[0] = 0x05;  // CD/DVD device
    d[1] = 0x80;  // removable
    d[2] = 0x05;
    d[3] = 0x02;
    d[4] = 36 - 5;
    auto text = [&](size_t at, size_t width, const std::string& s) {
      for (size_t i = 0; i < width; ++i) d[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
    };
    text(8, 8, personality.vendor);
    text(16, 16, personality.product);
    text(32, 4, personality.revision);
    return SendIn(c, d, be::Load16(c.cdb + 3));
  }

  Result MechanismStatus(Ctx& c) {
    std::vector<uint8_t> d(8, 0);
    if (medium.doorOpen) d[1] |= 0x10;
    // bytes 2..4: current LBA (idle: 0); 5: no slot tables
    return SendIn(c, d, be::Load16(c.cdb + 8));
  }

  Result PreventAllow(Ctx& c) {
    const bool prevent = c.cdb[4] & 0x01;
    state.locked = prevent;
    if (prevent) {
      ++state.preventCount;
    } else {
      ++state.allowCount;
    }
    return {};
  }

  Result SetCdSpeed(Ctx& c) {
    const uint16_t read = be::Load16(c.cdb + 2);
    const uint16_t write = be::Load16(c.cdb + 4);
    state.readSpeed = std::min(read, MaxReadSpeed());
    if (personality.writeSpeeds.empty()) {
      state.writeSpeed = 0;
    } else {
      // The fastest supported speed not above the request, else the slowest one.
      uint16_t chosen = personality.writeSpeeds.back();
      for (uint16_t s : personality.writeSpeeds) {
        if (s <= write && s > chosen) chosen = s;
      }
      state.writeSpeed = chosen;
    }
    return {};
  }

  Result SetStreaming(Ctx& c) {
    const uint8_t type = c.cdb[8];
    const uint16_t length = be::Load16(c.cdb + 9);
    if (type != 0) return Check(sense::kInvalidFieldInCdb);
    if (length == 0) return {};
    if (length < 28) return Check(sense::kParameterListLengthError);
    if (!CanReceive(c, length)) return DataPhaseError(c);
    const uint8_t* d = c.data;
    const uint32_t start = be::Load32(d + 4), end = be::Load32(d + 8);
    if (end < start) return Check(sense::kInvalidFieldInParameterList);
    state.streaming.assign(d, d + 28);
    return {};
  }

  // --- configuration ------------------------------------------------------------------------

  struct Feature {
    uint16_t code;
    bool current;
    std::vector<uint8_t> body;  // after the 4-byte feature header
    uint8_t version = 0;
  };

  std::vector<Feature> Features() const {
    const uint16_t current = CurrentProfile();
    const bool present = current != 0;
    const bool cd = present && IsCd(medium.type);
    const bool dvd = present && !IsCd(medium.type);
    std::vector<Feature> f;
    {
      Feature list{0x0000, true, {}};
      for (uint16_t p : personality.ProfileList()) {
        list.body.push_back(static_cast<uint8_t>(p >> 8));
        list.body.push_back(static_cast<uint8_t>(p));
        list.body.push_back(p == current ? 0x01 : 0x00);
        list.body.push_back(0);
      }
      f.push_back(list);
    }
    f.push_back({0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}, 1});  // core: ATAPI
    f.push_back({0x0003, true, {static_cast<uint8_t>(0x20 | 0x08 | 0x01), 0, 0, 0}});  // tray, eject, lock
    f.push_back({0x0010, present, {0, 0, 8, 0, 0, static_cast<uint8_t>(dvd ? 16 : 1), 0, 0}});
    f.push_back({0x001E, cd, {0, 0, 0, 0}, 1});
    if (personality.kind != Personality::Kind::CdReader) f.push_back({0x001F, dvd, {0, 0, 0, 0}});
    if (IsBurner()) {
      const uint16_t own = present ? ProfileOf(medium.type) : 0;
      f.push_back({0x002A, own == 0x1A, {0, 0, 0, 0}});
      f.push_back({0x002B, own == 0x1B || own == 0x2B, {0, 0, 0, 0}});
      // No CD Track at Once feature (002Dh): this drive records CDs session at once only.
      // CD Mastering: BUF, SAO, test write, CD-RW; the longest cue sheet it takes.
      const uint8_t buf = personality.bufe ? 0x40 : 0;
      f.push_back({0x002E, own == 0x09 || own == 0x0A,
                   {static_cast<uint8_t>(buf | 0x20 | 0x04 | (own == 0x0A ? 0x02 : 0)), 0x01, 0x35, 0x70}});
      // DVD-R/-RW Write: BUF, test write, DVD-RW.
      f.push_back({0x002F, own == 0x11 || own == 0x14,
                   {static_cast<uint8_t>(buf | 0x04 | (own == 0x14 ? 0x02 : 0)), 0, 0, 0}});
    }
    return f;
  }

  Result GetConfiguration(Ctx& c) {
    const uint8_t rt = c.cdb[1] & 0x03;
    const uint16_t start = be::Load16(c.cdb + 2);
    if (rt == 3) return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> d(8, 0);
    be::Store16(d.data() + 6, CurrentProfile());
    for (const Feature& f : Features()) {
      if (rt == 2 ? f.code != start : f.code < start) continue;
      if (rt == 1 && !f.current) continue;
      d.push_back(static_cast<uint8_t>(f.code >> 8));
      d.push_back(static_cast<uint8_t>(f.code));
      d.push_back(static_cast<uint8_t>(f.version << 2 | (f.code <= 0x0003 ? 0x02 : 0) |
                                       (f.current ? 0x01 : 0)));
      d.push_back(static_cast<uint8_t>(f.body.size()));
      d.insert(d.end(), f.body.begin(), f.body.end());
    }
    be::Store32(d.data(), static_cast<uint32_t>(d.size() - 4));
    return SendIn(c, d, be::Load16(c.cdb + 7));
  }

  // --- mode pages ---------------------------------------------------------------------------

  std::vector<uint8_t> Page2A(int control) const {
    const auto& p = personality;
    const auto& speeds = p.writeSpeeds;
    std::vector<uint8_t> page(32 + 4 * speeds.size(), 0);
    page[0] = 0x2A;
    page[1] = static_cast<uint8_t>(page.size() - 2);
    if (control == 1) return page;  // nothing changeable
    const auto list = p.ProfileList();
    auto lists = [&](uint16_t profile) { return std::find(list.begin(), list.end(), profile) != list.end(); };
    const bool dvd = lists(0x10);
    page[2] = static_cast<uint8_t>((lists(0x09) || IsBurner() ? 0x01 : 0) | 0x02 | 0x04 |
                                   (dvd ? 0x08 : 0) | (lists(0x11) ? 0x10 : 0) |
                                   (lists(0x12) ? 0x20 : 0));
    page[3] = static_cast<uint8_t>((lists(0x09) ? 0x01 : 0) | (lists(0x0A) ? 0x02 : 0) |
                                   (IsBurner() ? 0x04 : 0) | (lists(0x11) ? 0x10 : 0) |
                                   (lists(0x12) ? 0x20 : 0));
    page[4] = static_cast<uint8_t>((p.bufe ? 0x80 : 0) | 0x40 | 0x20 | 0x10 | (p.audioPlay ? 0x01 : 0));
    page[5] = static_cast<uint8_t>(0x01 | 0x02 | (p.readCdRawPw ? 0x04 : 0));
    page[6] = static_cast<uint8_t>(0x20 | 0x08 | (state.locked ? 0x02 : 0) | 0x01);
    be::Store16(page.data() + 8, MaxReadSpeed());
    be::Store16(page.data() + 10, 256);
    be::Store16(page.data() + 12, p.bufferKiB);
    be::Store16(page.data() + 14, control == 2 ? MaxReadSpeed() : state.readSpeed);
    const uint16_t maxWrite = speeds.empty() ? 0 : speeds.front();
    be::Store16(page.data() + 18, maxWrite);
    be::Store16(page.data() + 20, control == 2 ? maxWrite : state.writeSpeed);
    be::Store16(page.data() + 28, control == 2 ? maxWrite : state.writeSpeed);
    be::Store16(page.data() + 30, static_cast<uint32_t>(speeds.size()));
    for (size_t i = 0; i < speeds.size(); ++i) be::Store16(page.data() + 32 + 4 * i + 2, speeds[i]);
    return page;
  }

  std::vector<uint8_t> Page05(int control) const {
    if (control == 1) return ChangeablePage05(personality);
    if (control == 2) return DefaultPage05(personality);
    return page05;
  }

  Result ModeSense10(Ctx& c) {
    const bool dbd = c.cdb[1] & 0x08;
    const int control = c.cdb[2] >> 6;
    const uint8_t page = c.cdb[2] & 0x3F;
    if (control == 3) return Check(sense::kSavingNotSupported);
    if (c.cdb[3] != 0) return Check(sense::kInvalidFieldInCdb);  // no subpages
    std::vector<uint8_t> pages;
    auto add = [&](const std::vector<uint8_t>& p) { pages.insert(pages.end(), p.begin(), p.end()); };
    if (page == 0x05 && IsBurner()) {
      add(Page05(control));
    } else if (page == 0x2A) {
      add(Page2A(control));
    } else if (page == 0x3F) {
      if (IsBurner()) add(Page05(control));
      add(Page2A(control));
    } else {
      return Check(sense::kInvalidFieldInCdb);
    }
    std::vector<uint8_t> d(8, 0);
    if (personality.blockDescriptor && !dbd) {
      be::Store16(d.data() + 6, 8);
      std::vector<uint8_t> bd(8, 0);
      const uint32_t blocks = medium.type == MediumType::None ? 0 : layout.LastLba() + 1;
      be::Store24(bd.data() + 1, std::min<uint32_t>(blocks, 0xFFFFFF));
      be::Store24(bd.data() + 5, 2048);
      d.insert(d.end(), bd.begin(), bd.end());
    }
    d.insert(d.end(), pages.begin(), pages.end());
    be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
    return SendIn(c, d, be::Load16(c.cdb + 7));
  }

  // Validates the whole parameter list, then applies it: a rejected list changes nothing.
  Result ModeSelect10(Ctx& c) {
    if (!(c.cdb[1] & 0x10)) return Check(sense::kInvalidFieldInCdb);  // page format only
    if (c.cdb[1] & 0x01) return Check(sense::kSavingNotSupported);
    const uint16_t length = be::Load16(c.cdb + 7);
    if (length == 0) return {};
    if (!CanReceive(c, length)) return DataPhaseError(c);
    const uint8_t* d = c.data;
    if (length < 8) return Check(sense::kParameterListLengthError);
    const uint16_t bdLength = be::Load16(d + 6);
    if (bdLength != 0 && bdLength != 8) return Check(sense::kInvalidFieldInParameterList);
    if (8u + bdLength > length) return Check(sense::kParameterListLengthError);
    if (bdLength == 8 && be::Load24(d + 13) != 2048) return Check(sense::kInvalidFieldInParameterList);

    std::vector<uint8_t> new05 = page05;
    size_t at = 8 + bdLength;
    while (at < length) {
      if (at + 2 > length) return Check(sense::kParameterListLengthError);
      const uint8_t code = d[at] & 0x3F;
      const size_t size = d[at + 1] + 2u;
      if (at + size > length) return Check(sense::kParameterListLengthError);
      std::vector<uint8_t> current, mask;
      if (code == 0x05 && IsBurner()) {
        current = page05;
        mask = ChangeablePage05(personality);
      } else if (code == 0x2A) {
        current = Page2A(0);
        mask.assign(current.size(), 0);
      } else {
        return Check(sense::kInvalidFieldInParameterList);
      }
      if (size != current.size()) return Check(sense::kInvalidFieldInParameterList);
      for (size_t i = 2; i < size; ++i) {
        if ((d[at + i] ^ current[i]) & ~mask[i]) return Check(sense::kInvalidFieldInParameterList);
      }
      if (code == 0x05) {
        const uint8_t writeType = d[at + 2] & 0x0F;
        const uint8_t blockType = d[at + 4] & 0x0F;
        const uint8_t sessionFormat = d[at + 8];
        static constexpr uint8_t kBlockTypes[] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13};
        // Raw recording is not built; track at once is taken but records nothing (no cue sheet).
        if (writeType > 4 || writeType == 3) return Check(sense::kInvalidFieldInParameterList);
        if (std::find(std::begin(kBlockTypes), std::end(kBlockTypes), blockType) == std::end(kBlockTypes))
          return Check(sense::kInvalidFieldInParameterList);
        if (sessionFormat != 0x00 && sessionFormat != 0x10 && sessionFormat != 0x20)
          return Check(sense::kInvalidFieldInParameterList);
        new05.assign(d + at, d + at + size);
        new05[0] = 0x05;
      }
      at += size;
    }
    page05 = std::move(new05);
    return {};
  }

  // --- disc structure -----------------------------------------------------------------------

  Result ReadCapacity(Ctx& c) {
    std::vector<uint8_t> d(8, 0);
    be::Store32(d.data(), layout.LastLba());
    be::Store32(d.data() + 4, 2048);
    return SendIn(c, d, 8);
  }

  bool Erasable() const {
    return medium.type == MediumType::CdRw || medium.type == MediumType::DvdRwRestricted ||
           medium.type == MediumType::DvdRwSequential || medium.type == MediumType::DvdPlusRw ||
           medium.type == MediumType::DvdRam;
  }

  Result ReadDiscInfo(Ctx& c) {
    if ((c.cdb[1] & 0x07) != 0) return Check(sense::kInvalidFieldInCdb);
    const Layout& L = layout;
    std::vector<uint8_t> d(34, 0);
    be::Store16(d.data(), 32);
    uint8_t status = 2, lastState = 3;
    if (L.open) {
      status = L.state == DiscState::Blank ? 0 : 1;
      lastState = recorder.SessionStarted() ? 1 : 0;  // incomplete, or empty
    } else if (medium.type == MediumType::DvdRam) {
      status = 3;
    }
    d[2] = static_cast<uint8_t>((Erasable() ? 0x10 : 0) | lastState << 2 | status);
    d[3] = 1;
    const int sessions = L.open ? L.openSession : static_cast<int>(L.sessions.size());
    Unit u = UnitOf();
    const int firstLast = L.open ? L.openTrack : L.sessions.back().firstTrack;
    const int lastLast = L.open ? recorder.InvisibleTrack(u) : L.sessions.back().lastTrack;
    d[4] = static_cast<uint8_t>(sessions);
    d[5] = static_cast<uint8_t>(firstLast);
    d[6] = static_cast<uint8_t>(lastLast);
    d[9] = static_cast<uint8_t>(sessions >> 8);
    d[10] = static_cast<uint8_t>(firstLast >> 8);
    d[11] = static_cast<uint8_t>(lastLast >> 8);
    d[8] = L.cd && L.xa ? 0x20 : 0x00;
    if (!L.open) {
      be::Store32(d.data() + 16, 0xFFFFFFFF);
      be::Store32(d.data() + 20, 0xFFFFFFFF);
    } else if (L.cd) {
      // Lead-in of the open session: the ATIP's on a blank disc, else after the last lead-out.
      if (L.sessions.empty()) {
        d[16] = 0, d[17] = 97, d[18] = 26, d[19] = 66;
      } else {
        StoreMsf(d.data() + 16, L.sessions.back().leadOut + (L.sessions.size() == 1 ? 6750 : 2250));
      }
      StoreMsf(d.data() + 20, L.capacity);
    } else {
      be::Store32(d.data() + 16, L.sessions.empty() ? 0 : static_cast<uint32_t>(L.nwa));
      be::Store32(d.data() + 20, L.capacity);
    }
    return SendIn(c, d, be::Load16(c.cdb + 7));
  }

  std::vector<uint8_t> TrackInfo(const LaidTrack& t) const {
    std::vector<uint8_t> d(48, 0);
    be::Store16(d.data(), 46);
    d[2] = static_cast<uint8_t>(t.number);
    d[3] = static_cast<uint8_t>(t.session);
    d[5] = t.control & 0x0F;
    d[6] = t.mode == TrackMode::Audio ? 0x0F : (t.mode == TrackMode::Mode2Form1 ? 0x02 : 0x01);
    if (IsWritable(medium.type)) d[7] = 0x02;  // LRA_V
    be::Store32(d.data() + 8, static_cast<uint32_t>(t.start));
    be::Store32(d.data() + 24, t.length);
    if (IsWritable(medium.type)) be::Store32(d.data() + 28, static_cast<uint32_t>(t.end() - 1));
    d[32] = static_cast<uint8_t>(t.number >> 8);
    d[33] = static_cast<uint8_t>(t.session >> 8);
    return d;
  }

  std::vector<uint8_t> InvisibleTrackInfo() const {
    const Layout& L = layout;
    std::vector<uint8_t> d(48, 0);
    be::Store16(d.data(), 46);
    d[2] = static_cast<uint8_t>(L.openTrack);
    d[3] = static_cast<uint8_t>(L.openSession);
    d[5] = 0x04;
    d[6] = static_cast<uint8_t>(0x40 | (L.cd ? 0x0F : 0x01));  // blank; no data mode yet on CD
    d[7] = 0x01;                                               // NWA_V
    be::Store32(d.data() + 8, static_cast<uint32_t>(L.nwa));
    be::Store32(d.data() + 12, static_cast<uint32_t>(L.nwa));
    be::Store32(d.data() + 16, L.freeBlocks);
    be::Store32(d.data() + 24, L.freeBlocks);
    d[32] = static_cast<uint8_t>(L.openTrack >> 8);
    d[33] = static_cast<uint8_t>(L.openSession >> 8);
    return d;
  }

  Result ReadTrackInfo(Ctx& c) {
    const uint8_t type = c.cdb[1] & 0x03;
    const uint32_t number = be::Load32(c.cdb + 2);
    const Layout& L = layout;
    std::vector<uint8_t> d;
    if (L.open) {
      // The tracks a recording holds open, and the invisible one.
      Unit u = UnitOf();
      if (auto open = recorder.OpenTrackInfo(u, type, number)) return SendIn(c, *open, be::Load16(c.cdb + 7));
    }
    if (type == 0) {  // the track holding an LBA
      if (const LaidTrack* t = L.TrackAt(static_cast<int32_t>(number))) {
        d = TrackInfo(*t);
      } else if (L.open && static_cast<int64_t>(number) >= L.nwa &&
                 static_cast<int64_t>(number) < L.capacity) {
        d = InvisibleTrackInfo();
      } else {
        return Check(sense::kLbaOutOfRange);
      }
    } else if (type == 1) {
      if (number == 0xFF || (L.open && number == static_cast<uint32_t>(L.openTrack))) {
        if (!L.open) return Check(sense::kInvalidFieldInCdb);
        d = InvisibleTrackInfo();
      } else if (const LaidTrack* t = L.TrackNumbered(static_cast<int>(number))) {
        d = TrackInfo(*t);
      } else {
        return Check(sense::kInvalidFieldInCdb);
      }
    } else if (type == 2) {  // first track of a session
      if (L.open && number == static_cast<uint32_t>(L.openSession)) {
        d = InvisibleTrackInfo();
      } else if (number >= 1 && number <= L.sessions.size()) {
        d = TrackInfo(*L.TrackNumbered(L.sessions[number - 1].firstTrack));
      } else {
        return Check(sense::kInvalidFieldInCdb);
      }
    } else {
      return Check(sense::kInvalidFieldInCdb);
    }
    return SendIn(c, d, be::Load16(c.cdb + 7));
  }

  uint8_t AdrControl(const LaidTrack& t) const {
    return static_cast<uint8_t>((t.adr & 0x0F) << 4 | (t.control & 0x0F));
  }

  void StoreAddress(uint8_t* p, int64_t lba, bool msf) const {
    if (msf) {
      StoreMsf(p, lba);
    } else {
      be::Store32(p, static_cast<uint32_t>(lba));
    }
  }

  Result ReadToc(Ctx& c) {
    const bool msf = c.cdb[1] & 0x02;
    const uint8_t format = c.cdb[2] & 0x0F;
    const uint8_t number = c.cdb[6];
    const uint16_t allocation = be::Load16(c.cdb + 7);
    const Layout& L = layout;
    std::vector<uint8_t> d(4, 0);
    if (format == 4) {  // ATIP, recordable CD only
      if (medium.type != MediumType::CdR && medium.type != MediumType::CdRw)
        return Check(sense::kInvalidFieldInCdb);
      std::vector<uint8_t> a(24, 0);
      a[0] = 0x80 | 0x50 | 0x05;  // indicative writing power 5, reference speed
      a[2] = static_cast<uint8_t>(0x80 | (medium.type == MediumType::CdRw ? 0x40 : 0));
      a[4] = 97, a[5] = 26, a[6] = 66;  // start time of lead-in
      const Msf out = LbaToMsf(L.capacity);
      a[8] = out.minutes, a[9] = out.seconds, a[10] = out.frames;  // last possible lead-out
      d.insert(d.end(), a.begin(), a.end());
      be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
      return SendIn(c, d, allocation);
    }
    if (L.sessions.empty()) return Check(sense::kInvalidFieldInCdb);  // nothing recorded yet
    const int firstTrack = L.tracks.front().number;
    const int lastTrack = L.sessions.back().lastTrack;
    if (format == 0) {
      if (number > lastTrack && number != 0xAA) return Check(sense::kInvalidFieldInCdb);
      d[2] = static_cast<uint8_t>(firstTrack);
      d[3] = static_cast<uint8_t>(lastTrack);
      auto entry = [&](uint8_t adrControl, uint8_t track, int64_t lba) {
        uint8_t e[8] = {0, adrControl, track, 0, 0, 0, 0, 0};
        StoreAddress(e + 4, lba, msf);
        d.insert(d.end(), e, e + 8);
      };
      for (const LaidTrack& t : L.tracks) {
        if (t.session > static_cast<int>(L.sessions.size())) break;
        if (number != 0xAA && t.number >= number) entry(AdrControl(t), static_cast<uint8_t>(t.number), t.start);
      }
      const LaidTrack& last = *L.TrackNumbered(lastTrack);
      entry(static_cast<uint8_t>(0x10 | (last.control & 0x0F)), 0xAA, L.sessions.back().leadOut);
    } else if (format == 1) {
      d[2] = 1;
      d[3] = static_cast<uint8_t>(L.sessions.size());
      const LaidTrack& first = *L.TrackNumbered(L.sessions.back().firstTrack);
      uint8_t e[8] = {0, AdrControl(first), static_cast<uint8_t>(first.number), 0, 0, 0, 0, 0};
      StoreAddress(e + 4, first.start, msf);
      d.insert(d.end(), e, e + 8);
    } else if (format == 2) {
      if (!L.cd) return Check(sense::kInvalidFieldInCdb);
      d[2] = 1;
      d[3] = static_cast<uint8_t>(L.sessions.size());
      auto point = [&](int session, uint8_t adrControl, uint8_t pt, Msf pmsf, uint8_t zero = 0,
                       Msf atime = {}) {
        uint8_t e[11] = {static_cast<uint8_t>(session), adrControl, 0, pt, atime.minutes,
                         atime.seconds, atime.frames, zero, pmsf.minutes, pmsf.seconds, pmsf.frames};
        d.insert(d.end(), e, e + 11);
      };
      const bool more = L.open || L.sessions.size() > 1;
      for (const LaidSession& s : L.sessions) {
        if (s.number < number) continue;
        const LaidTrack& first = *L.TrackNumbered(s.firstTrack);
        const LaidTrack& last = *L.TrackNumbered(s.lastTrack);
        const uint8_t discType = L.xa ? 0x20 : 0x00;
        point(s.number, AdrControl(first), 0xA0, {static_cast<uint8_t>(s.firstTrack), discType, 0});
        point(s.number, AdrControl(last), 0xA1, {static_cast<uint8_t>(s.lastTrack), 0, 0});
        point(s.number, AdrControl(last), 0xA2, LbaToMsf(s.leadOut));
        for (int n = s.firstTrack; n <= s.lastTrack; ++n) {
          const LaidTrack& t = *L.TrackNumbered(n);
          point(s.number, AdrControl(t), static_cast<uint8_t>(n), LbaToMsf(t.start));
        }
        // Mode 5 pointer of a disc with room for (or holding) a further session: where the next
        // program area may start, and the outermost possible lead-out.
        const bool lastClosed = s.number == static_cast<int>(L.sessions.size());
        if (more && !(lastClosed && !L.open)) {
          const int64_t next = s.leadOut + (s.number == 1 ? 6750 : 2250) + 4500 + 150;
          point(s.number, static_cast<uint8_t>(0x50 | (last.control & 0x0F)), 0xB0,
                LbaToMsf(L.capacity != 0 ? L.capacity : 449849), 1, LbaToMsf(next));
        }
      }
    } else {
      return Check(sense::kInvalidFieldInCdb);
    }
    be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
    return SendIn(c, d, allocation);
  }

  // --- reading ------------------------------------------------------------------------------

  // Applies unreadable and slow rules to one sector of a read; returns the sense to fail with.
  std::optional<Sense> SectorFaults(uint8_t opcode, int64_t lba, std::vector<Fault*>& fired,
                                    uint64_t& delayMs) {
    for (Fault& f : faults) {
      if (!OpcodeMatches(f, opcode) || lba < f.first || lba > f.last) continue;
      if (f.kind == Fault::Kind::Slow) {
        delayMs += f.delayMs;
      } else if (f.kind == Fault::Kind::Unreadable && Active(f)) {
        // A rule counts once per command, however many of its sectors the command touches.
        if (std::find(fired.begin(), fired.end(), &f) == fired.end()) {
          ++f.hits;
          fired.push_back(&f);
        }
        return f.sense;
      }
    }
    return std::nullopt;
  }

  // Reads keep the drive's own schedule: each one ends a fixed time after the previous one's end,
  // not after its own start, so that the overshoot of every sleep does not add up. A host that
  // was away longer than the drive's buffer takes to fill starts a new schedule (the drive read
  // ahead while it waited, no further).
  void Pace(uint64_t sectors, uint64_t extraMs) {
    using Clock = std::chrono::steady_clock;
    uint64_t nanos = extraMs * 1000000;
    if (personality.sectorsPerSecond != 0) nanos += sectors * 1000000000 / personality.sectorsPerSecond;
    if (nanos == 0) return;
    const Clock::time_point now = Clock::now();
    const uint64_t aheadSectors = std::max<uint64_t>(1, personality.bufferKiB / 2u);
    const auto ahead = std::chrono::microseconds(
        personality.sectorsPerSecond != 0 ? aheadSectors * 1000000 / personality.sectorsPerSecond : 0);
    if (paceUntil_ + ahead < now || paceUntil_ > now + std::chrono::seconds(3600)) paceUntil_ = now;
    paceUntil_ += std::chrono::nanoseconds(nanos);
    std::this_thread::sleep_until(paceUntil_);
  }
  std::chrono::steady_clock::time_point paceUntil_{};

  Result ReadBlocks(Ctx& c, int64_t lba, uint32_t count) {
    const uint64_t bytes = static_cast<uint64_t>(count) * 2048;
    if (TransferTooLarge(count, bytes)) return Check(sense::kInvalidFieldInCdb);
    if (count == 0) return {};
    for (int64_t l = lba; l < lba + count; ++l) {
      const LaidTrack* t = layout.TrackAt(l);
      if (t == nullptr) return Check(sense::kLbaOutOfRange, l);
      const SectorType type = TypeOf(*t, l);
      if (type == SectorType::Audio || type == SectorType::Mode2Form2 || type == SectorType::Mode2Formless)
        return Check(sense::kIllegalModeForTrack, l);
    }
    if (c.direction != Direction::In && c.direction != Direction::Any) return DataPhaseError(c);
    if (c.data == nullptr || c.dataLength < bytes) return DataPhaseError(c);
    std::vector<Fault*> fired;
    uint64_t delay = 0;
    // Fault rules and unwritten sectors first: the read stops at the first bad sector.
    uint32_t good = 0;
    std::optional<Sense> bad;
    for (; good < count; ++good) {
      const int64_t l = lba + good;
      bad = SectorFaults(c.cdb[0], l, fired, delay);
      if (!bad && !Readable(*layout.TrackAt(l), l, layout.cd)) bad = sense::kUnrecoveredReadError;
      if (bad) break;
    }
    ForEachTrackRun(lba, good, [&](const LaidTrack& t, int64_t from, uint32_t n) {
      ReadUserRange(t, from, n, c.data + static_cast<size_t>(from - lba) * 2048, scratch_);
    });
    Pace(good, delay);
    if (bad) {
      Result r = Check(*bad, lba + good);
      r.transferred = good * 2048;
      return r;
    }
    Result r;
    r.transferred = static_cast<uint32_t>(bytes);
    return r;
  }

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

  Result Read10(Ctx& c) {
    return ReadBlocks(c, static_cast<int32_t>(be::Load32(c.cdb + 2)), be::Load16(c.cdb + 7));
  }
  Result Read12(Ctx& c) {
    return ReadBlocks(c, static_cast<int32_t>(be::Load32(c.cdb + 2)), be::Load32(c.cdb + 6));
  }

  // Bytes READ CD returns for one sector of a track with the main-channel selection `flags`.
  // Where READ CD's main-channel fields lie in a raw sector of each type (ECMA-130 / XA).
  struct Fields {
    uint16_t subAt, subSize, userAt, userSize, edcAt, edcSize;
  };
  static Fields FieldsOf(SectorType type) {
    switch (type) {
      case SectorType::Mode2Form1: return {16, 8, 24, 2048, 2072, 280};
      case SectorType::Mode2Form2: return {16, 8, 24, 2324, 2348, 4};
      case SectorType::Mode2Formless: return {16, 0, 16, 2336, 2352, 0};
      case SectorType::Audio:
      case SectorType::Mode1: break;
    }
    return {16, 0, 16, 2048, 2064, 288};
  }

  static uint32_t MainSize(SectorType type, uint8_t flags) {
    if (type == SectorType::Audio) return (flags & 0xF8) ? 2352 : 0;
    const Fields f = FieldsOf(type);
    const uint8_t headers = (flags >> 5) & 3;
    uint32_t n = 0;
    if (flags & 0x80) n += 12;
    if (headers & 1) n += 4;
    if (headers & 2) n += f.subSize;
    if (flags & 0x10) n += f.userSize;
    if (flags & 0x08) n += f.edcSize;
    return n;
  }

  Result ReadCd(Ctx& c) {
    const uint8_t expected = (c.cdb[1] >> 2) & 0x07;
    const int64_t lba = static_cast<int32_t>(be::Load32(c.cdb + 2));
    const uint32_t count = be::Load24(c.cdb + 6);
    const uint8_t flags = c.cdb[9];
    const uint8_t sub = c.cdb[10] & 0x07;
    if (!layout.cd) return Check(sense::kIllegalModeForTrack);
    if (flags & 0x06) return Check(sense::kInvalidFieldInCdb);  // no C2 error information
    if (sub != 0 && sub != 1 && sub != 2) return Check(sense::kInvalidFieldInCdb);
    if (sub == 1 && !personality.readCdRawPw) return Check(sense::kInvalidFieldInCdb);
    if (sub == 2 && !personality.readCdQ) return Check(sense::kInvalidFieldInCdb);
    if (flags == 0xF8 && !personality.readCdRaw) return Check(sense::kInvalidFieldInCdb);
    if (flags != 0xF8 && flags != 0 && !personality.readCdOther) return Check(sense::kInvalidFieldInCdb);
    if (expected > 5) return Check(sense::kIllegalModeForTrack);
    const uint32_t subSize = sub == 1 ? 96 : (sub == 2 ? 16 : 0);

    uint64_t bytes = 0;
    for (int64_t l = lba; l < lba + count; ++l) {
      const LaidTrack* t = layout.TrackAt(l);
      if (t == nullptr) return Check(sense::kLbaOutOfRange, l);
      const SectorType type = TypeOf(*t, l);
      static constexpr SectorType kExpected[] = {SectorType::Audio, SectorType::Audio, SectorType::Mode1,
                                                 SectorType::Mode2Formless, SectorType::Mode2Form1,
                                                 SectorType::Mode2Form2};
      if (expected != 0 && type != kExpected[expected]) return Check(sense::kIllegalModeForTrack, l);
      bytes += MainSize(type, flags) + subSize;
    }
    if (TransferTooLarge(count, bytes)) return Check(sense::kInvalidFieldInCdb);
    if (bytes == 0) return {};
    if (c.direction != Direction::In && c.direction != Direction::Any) return DataPhaseError(c);
    if (c.data == nullptr || c.dataLength < bytes) return DataPhaseError(c);

    std::vector<Fault*> fired;
    uint64_t delay = 0;
    uint32_t good = 0;
    std::optional<Sense> bad;
    for (; good < count; ++good) {
      const int64_t l = lba + good;
      bad = SectorFaults(c.cdb[0], l, fired, delay);
      if (!bad && !Readable(*layout.TrackAt(l), l, layout.cd)) bad = sense::kUnrecoveredReadError;
      if (bad) break;
    }
    uint8_t* out = c.data;
    // The raw sectors of a stretch come in one read; the selected fields go out from them.
    constexpr uint32_t kChunk = 64;
    ForEachTrackRun(lba, good, [&](const LaidTrack& t, int64_t from, uint32_t n) {
      for (uint32_t k = 0; k < n; k += kChunk) {
        const uint32_t m = std::min(kChunk, n - k);
        const int64_t first = from + k;
        if (flags == 0xF8 && sub == 0 && !(t.recorded && t.recorded->AnyIn(first, first + m))) {
          ReadRawRange(t, first, m, out, scratch_);  // every byte of every sector: straight in
          out += static_cast<size_t>(m) * 2352;
          continue;
        }
        rawChunk_.resize(static_cast<size_t>(m) * 2352);
        ReadRawRange(t, first, m, rawChunk_.data(), scratch_);
        for (uint32_t j = 0; j < m; ++j) {
          const int64_t l = first + j;
          const uint8_t* raw = rawChunk_.data() + static_cast<size_t>(j) * 2352;
          const SectorType type = TypeOf(t, l);
          if (type == SectorType::Audio) {
            if (MainSize(type, flags) != 0) {
              std::memcpy(out, raw, 2352);
              out += 2352;
            }
          } else {
            const Fields f = FieldsOf(type);
            const uint8_t headers = (flags >> 5) & 3;
            auto put = [&](size_t at, size_t size) {
              std::memcpy(out, raw + at, size);
              out += size;
            };
            if (flags & 0x80) put(0, 12);
            if (headers & 1) put(12, 4);
            if (headers & 2) put(f.subAt, f.subSize);
            if (flags & 0x10) put(f.userAt, f.userSize);
            if (flags & 0x08) put(f.edcAt, f.edcSize);
          }
          if (sub != 0) {
            const auto q = SubQOf(t, l);
            if (sub == 1) {
              InterleaveSubchannel(false, q, std::span<uint8_t, 96>(out, 96));
              out += 96;
            } else {
              std::memset(out, 0, 16);
              std::memcpy(out, q.data(), 12);
              out += 16;
            }
          }
        }
      }
    });
    Pace(good, delay);
    if (bad) {
      Result r = Check(*bad, lba + good);
      r.transferred = static_cast<uint32_t>(out - c.data);
      return r;
    }
    Pace(count, delay);
    Result r;
    r.transferred = static_cast<uint32_t>(bytes);
    return r;
  }

};

const Drive::Impl::Command Drive::Impl::kCommands[] = {
    {op::kTestUnitReady, "TEST UNIT READY", kNeedsMedium, &Impl::TestUnitReady},
    {op::kRezeroUnit, "REZERO UNIT", kNeedsMedium, &Impl::RezeroUnit},
    {op::kRequestSense, "REQUEST SENSE", kIgnoresUnitAttention, &Impl::RequestSense},
    {op::kInquiry, "INQUIRY", kIgnoresUnitAttention, &Impl::Inquiry},
    {op::kPreventAllow, "PREVENT ALLOW MEDIUM REMOVAL", 0, &Impl::PreventAllow},
    {op::kReadCapacity, "READ CAPACITY", kNeedsMedium, &Impl::ReadCapacity},
    {op::kRead10, "READ(10)", kNeedsMedium, &Impl::Read10},
    {op::kWrite10, "WRITE(10)", kNeedsMedium | kNeedsWritable, &Impl::Write10},
    {op::kSyncCache, "SYNCHRONIZE CACHE", kNeedsMedium, &Impl::SyncCache},
    {op::kReadToc, "READ TOC/PMA/ATIP", kNeedsMedium, &Impl::ReadToc},
    {op::kGetConfiguration, "GET CONFIGURATION", kIgnoresUnitAttention, &Impl::GetConfiguration},
    {op::kReadDiscInfo, "READ DISC INFORMATION", kNeedsMedium, &Impl::ReadDiscInfo},
    {op::kReadTrackInfo, "READ TRACK INFORMATION", kNeedsMedium, &Impl::ReadTrackInfo},
    {op::kReserveTrack, "RESERVE TRACK", kNeedsMedium | kNeedsWritable, &Impl::ReserveTrack},
    {op::kSendOpcInformation, "SEND OPC INFORMATION", kNeedsMedium | kNeedsWritable, &Impl::SendOpc},
    {op::kCloseTrackSession, "CLOSE TRACK/SESSION", kNeedsMedium | kNeedsWritable, &Impl::CloseTrackSession},
    {op::kSendCueSheet, "SEND CUE SHEET", kNeedsMedium | kNeedsWritable, &Impl::SendCueSheet},
    {op::kModeSelect10, "MODE SELECT(10)", 0, &Impl::ModeSelect10},
    {op::kModeSense10, "MODE SENSE(10)", 0, &Impl::ModeSense10},
    {op::kRead12, "READ(12)", kNeedsMedium, &Impl::Read12},
    {op::kSetStreaming, "SET STREAMING", 0, &Impl::SetStreaming},
    {op::kSetCdSpeed, "SET CD SPEED", 0, &Impl::SetCdSpeed},
    {op::kMechanismStatus, "MECHANISM STATUS", 0, &Impl::MechanismStatus},
    {op::kReadCd, "READ CD", kNeedsMedium, &Impl::ReadCd},
    {op::kSendDvdStructure, "SEND DVD STRUCTURE", kNeedsMedium | kNeedsWritable, &Impl::SendDvdStructure},
};

const Drive::Impl::Command* Drive::Impl::Find(uint8_t opcode) {
  for (const Command& k : kCommands) {
    if (k.opcode == opcode) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

Drive::Drive(Personality personality, Medium medium) : impl_(std::make_unique<Impl>(std::move(personality))) {
  InsertMedium(std::move(medium), false);
}

Drive::~Drive() = default;

void Drive::InsertMedium(Medium medium, bool unitAttention) {
  Layout layout = LayOut(medium);  // throws before anything changes
  std::lock_guard lock(impl_->mutex);
  // The drive's own recorded medium put back keeps its frames; any other starts afresh.
  bool recorded = false;
  for (const Session& s : medium.sessions) {
    for (const Track& t : s.tracks) recorded = recorded || t.content.kind == Content::Kind::Recorded;
  }
  if (recorded) {
    impl_->recorder.Abort();
  } else {
    impl_->recorder.Forget();
    impl_->state.ruined = false;  // that was the old medium
  }
  impl_->state.recording = false;
  for (LaidTrack& t : layout.tracks) t.recorded = impl_->recorder.SharedFrames();
  impl_->medium = std::move(medium);
  impl_->layout = std::move(layout);
  if (unitAttention && impl_->medium.type != MediumType::None && !impl_->medium.doorOpen)
    impl_->state.unitAttention = sense::kMediumChanged;
}

bool Drive::OpenDoor() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.locked) return false;
  impl_->medium.doorOpen = true;
  return true;
}

void Drive::CloseDoor() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->medium.doorOpen) return;
  impl_->medium.doorOpen = false;
  if (impl_->medium.type != MediumType::None) impl_->state.unitAttention = sense::kMediumChanged;
}

Medium Drive::CurrentMedium() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->medium;
}

void Drive::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void Drive::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<Fault> Drive::Faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

Result Drive::Execute(const uint8_t* cdb, uint8_t cdbLength, Direction direction, void* data,
                      uint32_t dataLength, Face face) {
  std::lock_guard lock(impl_->mutex);
  LoggedCommand entry;
  if (cdb != nullptr) entry.cdb.assign(cdb, cdb + cdbLength);
  entry.dataLength = dataLength;
  entry.direction = direction;
  entry.face = face;
  if (direction == Direction::Out && data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    entry.dataOut.assign(bytes, bytes + dataLength);
  }
  Impl::Ctx ctx{cdb, cdbLength, direction, static_cast<uint8_t*>(data), dataLength, face};
  Result r = impl_->Dispatch(ctx);
  entry.result = r;
  impl_->Record(std::move(entry));
  return r;
}

void Drive::BusReset() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->state.resets;
  if (impl_->personality.unitAttentionOnReset) impl_->state.unitAttention = sense::kPowerOnReset;
}

std::vector<LoggedCommand> Drive::Log() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->log.begin(), impl_->log.end()};
}

size_t Drive::CountOf(uint8_t opcode) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts[opcode];
}

void Drive::ClearLog() {
  std::lock_guard lock(impl_->mutex);
  impl_->ClearLog();
}

DriveState Drive::State() const {
  std::lock_guard lock(impl_->mutex);
  DriveState s = impl_->state;
  s.writeParameters = impl_->page05;
  s.writePage = ParseWritePage(impl_->page05);
  Unit u = impl_->UnitOf();
  s.nextWritable = impl_->layout.open ? impl_->recorder.NextWritable(u) : 0;
  s.medium = impl_->medium.type;
  s.doorOpen = impl_->medium.doorOpen;
  return s;
}

void Drive::Reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->ClearLog();
  for (Fault& f : impl_->faults) f.hits = 0;
  impl_->state = DriveState{};
  impl_->page05 = DefaultPage05(impl_->personality);
  impl_->recorder.Abort();
  impl_->ResetSpeeds();
}

const Personality& Drive::personality() const { return impl_->personality; }

std::vector<std::pair<int64_t, std::vector<uint8_t>>> Drive::WrittenBlocks() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
  const RecordedFrames& frames = impl_->recorder.Frames();
  frames.ForEach([&](int64_t lba, const RecordedFrames::Frame& f) {
    if (f.size == 0) return;
    std::vector<uint8_t> bytes(f.size);
    frames.Read(f, bytes);
    out.emplace_back(lba, std::move(bytes));
  });
  return out;
}

std::vector<uint8_t> Drive::WrittenFrame(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const RecordedFrames& frames = impl_->recorder.Frames();
  const auto f = frames.Find(lba);
  if (!f || f->size == 0) return {};
  std::vector<uint8_t> bytes(f->size);
  frames.Read(*f, bytes);
  return bytes;
}

void Drive::SaveMedium(const std::string& jsonPath) const {
  std::lock_guard lock(impl_->mutex);
  SaveMediumTo(impl_->personality, impl_->medium, impl_->layout, jsonPath);
}

void Drive::SaveOnFinish(std::string jsonPath) {
  std::lock_guard lock(impl_->mutex);
  impl_->recorder.saveTo = std::move(jsonPath);
}

void Drive::Impl::SaveFinished() {
  if (recorder.saveTo.empty()) return;
  try {
    SaveMediumTo(personality, medium, layout, recorder.saveTo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvxsim: %s\n", e.what());
  }
}

std::vector<uint8_t> Drive::UserData(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const LaidTrack* t = impl_->layout.TrackAt(lba);
  if (t == nullptr) return {};
  if (t->mode == TrackMode::Audio) {
    std::vector<uint8_t> raw(2352);
    ReadRaw(*t, lba, std::span<uint8_t, 2352>(raw.data(), 2352));
    return raw;
  }
  std::vector<uint8_t> user(2048);
  ReadUser(*t, lba, std::span<uint8_t, 2048>(user.data(), 2048));
  return user;
}

std::vector<uint8_t> Drive::RawSector(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const LaidTrack* t = impl_->layout.TrackAt(lba);
  if (t == nullptr || !impl_->layout.cd) return {};
  std::vector<uint8_t> raw(2352);
  ReadRaw(*t, lba, std::span<uint8_t, 2352>(raw.data(), 2352));
  return raw;
}

}  // namespace kvxsim
