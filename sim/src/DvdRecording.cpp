// DVD recording by profile: sequential media (DVD-R, DVD-RW sequential, DVD+R, DVD+R DL) with
// RESERVE TRACK and CLOSE TRACK/SESSION; media written in place (DVD+RW, DVD-RW restricted
// overwrite, DVD-RAM).
#include <algorithm>

#include "Recording.h"

namespace kvxsim {

namespace {

constexpr uint32_t kEccBlock = 16;  // sectors of one DVD ECC block

// What CLOSE TRACK/SESSION functions each profile takes, and what they do.
enum class CloseAction : uint8_t { Track, Session, Finalize, Nothing };
struct CloseRule {
  uint16_t profile;
  uint8_t function;
  CloseAction action;
};
constexpr CloseRule kCloseRules[] = {
    {0x11, 1, CloseAction::Track},    {0x11, 2, CloseAction::Session},
    {0x14, 1, CloseAction::Track},    {0x14, 2, CloseAction::Session},
    {0x14, 3, CloseAction::Finalize},
    {0x1B, 1, CloseAction::Track},    {0x1B, 2, CloseAction::Session},
    {0x1B, 5, CloseAction::Finalize}, {0x1B, 6, CloseAction::Finalize},
    {0x2B, 1, CloseAction::Track},    {0x2B, 2, CloseAction::Session},
    {0x2B, 5, CloseAction::Finalize}, {0x2B, 6, CloseAction::Finalize},
    {0x1A, 2, CloseAction::Nothing},  {0x1A, 3, CloseAction::Nothing},  // stop formatting
    {0x13, 1, CloseAction::Nothing},  {0x13, 2, CloseAction::Nothing},
    {0x12, 1, CloseAction::Nothing},  {0x12, 2, CloseAction::Nothing},  // nothing to close
    {0x09, 1, CloseAction::Nothing},  {0x09, 2, CloseAction::Nothing},  // session at once closes
    {0x0A, 1, CloseAction::Nothing},  {0x0A, 2, CloseAction::Nothing},  // by SYNCHRONIZE CACHE
};

const CloseRule* FindClose(uint16_t profile, uint8_t function) {
  for (const CloseRule& r : kCloseRules) {
    if (r.profile == profile && r.function == function) return &r;
  }
  return nullptr;
}


}  // namespace

// A reservation holds the host's count of blocks; on the medium it ends on an ECC block
// boundary (the drive pads the last block when the host has written its count).
template <typename T>
static int64_t PaddedEnd(const T& t) {
  return t.start + (static_cast<int64_t>(t.reserved) + kEccBlock - 1) / kEccBlock * kEccBlock;
}

bool Recorder::SequentialDvd(const Unit& u) const {
  return !IsCd(u.medium.type) && !IsOverwritable(u.medium.type);
}

Recorder::DvdTrack* Recorder::OpenDvdTrack() {
  for (DvdTrack& t : dvdTracks_) {
    if (!t.closed && t.reserved == 0) return &t;
  }
  return nullptr;
}

// Where the invisible track starts: after the open session's tracks, or the layout's NWA.
static int64_t FreeStart(const Layout& L, const std::vector<int64_t>& ends) {
  int64_t start = L.nwa;
  for (int64_t e : ends) start = std::max(start, e);
  return start;
}

int64_t Recorder::NextWritable(const Unit& u) const {
  if (cd_) return cd_->next;
  if (tao_) return tao_->Open() != nullptr ? tao_->Open()->next : tao_->nwa;
  const Layout& L = u.layout;
  if (IsCd(u.medium.type)) {
    // Session at once starts at the first pregap.
    const bool sao = u.state.writePage.writeType == 2;
    return sao ? (L.state == DiscState::Blank ? -150 : L.nwa - 150) : L.nwa;
  }
  std::vector<int64_t> ends;
  for (const DvdTrack& t : dvdTracks_) {
    if (!t.closed && t.reserved == 0) return t.next;
    ends.push_back(t.reserved != 0 ? PaddedEnd(t) : t.next);
  }
  return FreeStart(L, ends);
}

int Recorder::InvisibleTrack(const Unit& u) const {
  int number = u.layout.openTrack;
  if (tao_)
    return number + static_cast<int>(tao_->tracks.size()) - (tao_->Open() != nullptr ? 1 : 0);
  for (const DvdTrack& t : dvdTracks_) {
    if (!t.closed && t.reserved == 0) return t.number;
    number = t.number + 1;
  }
  return number;
}

uint32_t Recorder::FreeBlocks(const Unit& u) const {
  const int64_t nwa = NextWritable(u);
  const int64_t free = static_cast<int64_t>(u.layout.capacity) - nwa;
  return free < 0 ? 0 : static_cast<uint32_t>(free);
}

std::optional<std::vector<uint8_t>> PickOpenTrack(const Layout& L,
                                                  const std::vector<OpenTrack>& tracks,
                                                  uint8_t type, uint32_t number) {
  auto reply = [&](const OpenTrack& t) {
    std::vector<uint8_t> d(48, 0);
    const bool recorded = t.lastRecorded >= t.start && !t.blank;
    be::Store16(d.data(), 46);
    d[2] = static_cast<uint8_t>(t.number);
    d[3] = static_cast<uint8_t>(L.openSession);
    d[5] = t.trackMode & 0x0F;
    d[6] =
        static_cast<uint8_t>((t.reserved ? 0x80 : 0) | (t.blank ? 0x40 : 0) | (t.dataMode & 0x0F));
    d[7] = static_cast<uint8_t>((t.nwaValid ? 0x01 : 0) | (recorded ? 0x02 : 0));
    be::Store32(d.data() + 8, static_cast<uint32_t>(t.start));
    if (t.nwaValid) be::Store32(d.data() + 12, static_cast<uint32_t>(t.nwa));
    be::Store32(d.data() + 16, t.free);
    if (!L.cd) be::Store32(d.data() + 20, kEccBlock);
    be::Store32(d.data() + 24, t.size);
    if (recorded) be::Store32(d.data() + 28, static_cast<uint32_t>(t.lastRecorded));
    d[32] = static_cast<uint8_t>(t.number >> 8);
    d[33] = static_cast<uint8_t>(L.openSession >> 8);
    return d;
  };
  if (tracks.empty()) return std::nullopt;
  if (type == 0) {
    const int64_t lba = static_cast<int32_t>(number);
    for (const OpenTrack& t : tracks) {
      if (t.first <= lba && lba < t.end) return reply(t);
    }
    return std::nullopt;
  }
  if (type == 1) {
    const int wanted = number == 0xFF ? tracks.back().number : static_cast<int>(number);
    for (const OpenTrack& t : tracks) {
      if (t.number == wanted) return reply(t);
    }
    return std::nullopt;
  }
  if (type == 2 && number == static_cast<uint32_t>(L.openSession)) return reply(tracks.front());
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Recorder::OpenTrackInfo(const Unit& u, uint8_t type,
                                                            uint32_t number) const {
  const Layout& L = u.layout;
  if (!L.open) return std::nullopt;
  if (tao_) return TaoTrackInfo(u, type, number);
  const uint8_t blankMode = L.cd ? 0x0F : 0x01;  // no data mode yet on CD
  // The open session's tracks, then the invisible one after them.
  std::vector<OpenTrack> tracks;
  int next = L.openTrack;
  bool invisibleListed = false;
  for (const DvdTrack& t : dvdTracks_) {
    const bool growing = !t.closed && t.reserved == 0;
    const int64_t end = t.reserved != 0 ? PaddedEnd(t) : t.next;
    const bool full = t.closed || (t.reserved != 0 && t.next >= t.start + t.reserved);
    OpenTrack o;
    o.number = t.number;
    o.first = t.start;
    o.end = growing ? static_cast<int64_t>(L.capacity) : end;
    o.start = t.start;
    o.nwa = t.next;
    o.nwaValid = !full;
    o.size = growing ? static_cast<uint32_t>(L.capacity - t.start)
                     : static_cast<uint32_t>(end - t.start);
    o.free = growing ? static_cast<uint32_t>(L.capacity - t.next)
                     : (full ? 0u : static_cast<uint32_t>(end - t.next));
    o.reserved = t.reserved != 0;
    o.blank = t.next == t.start;
    o.lastRecorded = t.next - 1;
    tracks.push_back(o);
    next = t.number + 1;
    invisibleListed = invisibleListed || growing;
  }
  if (cd_) {
    OpenTrack o;
    o.number = next;
    o.first = cd_->start;
    o.end = L.capacity;
    o.start = cd_->start;
    o.nwa = cd_->next;
    o.nwaValid = true;
    o.free = o.size = FreeBlocks(u);
    o.blank = !cd_->written;
    o.lastRecorded = cd_->next - 1;
    o.dataMode = blankMode;
    tracks.push_back(o);
  } else if (!invisibleListed) {
    int64_t start = L.nwa;
    for (const OpenTrack& t : tracks) start = std::max(start, t.end);
    OpenTrack o;
    o.number = next;
    o.start = o.nwa = o.first = L.cd ? NextWritable(u) : start;
    o.end = L.capacity;
    o.nwaValid = true;
    o.free = o.size = FreeBlocks(u);
    o.blank = true;
    o.dataMode = blankMode;
    tracks.push_back(o);
  }
  return PickOpenTrack(L, tracks, type, number);
}

Result Recorder::ReserveTrack(Unit& u, const Cmd& c) {
  if (!SequentialDvd(u)) return Check(sense::kCommandSequenceError);
  if (c.cdb[1] & 0x01) return Check(sense::kInvalidFieldInCdb);  // address reservations: not built
  if (!u.layout.open || u.state.ruined) return Check(sense::kCommandSequenceError);
  const uint16_t profile = ProfileOf(u.medium.type);
  const uint8_t writeType = u.state.writePage.writeType;
  if (UsesWritePage(profile) && WriteTypeFor(profile, writeType) == nullptr) return Check(sense::kIllegalModeForTrack);
  uint32_t size = be::Load32(c.cdb + 5);
  if (size == 0) return Check(sense::kInvalidFieldInCdb);
  // Only the invisible track, still blank, can be reserved; disc at once takes one track.
  if (OpenDvdTrack() != nullptr) return Check(sense::kCommandSequenceError);
  if (UsesWritePage(profile) && writeType == 2 && !dvdTracks_.empty())
    return Check(sense::kCommandSequenceError);
  const int64_t start = NextWritable(u);
  const int64_t padded = (static_cast<int64_t>(size) + kEccBlock - 1) / kEccBlock * kEccBlock;
  if (start + padded > static_cast<int64_t>(u.layout.capacity))
    return Check(sense::kInvalidFieldInCdb);
  DvdTrack t;
  t.number = u.layout.openTrack + static_cast<int>(dvdTracks_.size());
  t.start = start;
  t.reserved = size;
  t.next = start;
  dvdTracks_.push_back(t);
  u.state.reservations.push_back(be::Load32(c.cdb + 5));
  u.state.recording = true;
  u.state.nextWritable = start;
  return {};
}

Result Recorder::SendDvdStructure(Unit& u, const Cmd& c) {
  const uint8_t format = c.cdb[7];
  const uint16_t length = be::Load16(c.cdb + 8);
  const uint16_t profile = ProfileOf(u.medium.type);
  // Only the recording timestamp of DVD-R/-RW sequential media is taken.
  if (format != 0x0F || !UsesWritePage(profile)) return Check(sense::kInvalidFieldInCdb);
  if (length < 4) return Check(sense::kParameterListLengthError);
  if (!CanReceive(c, length)) return DataPhaseError(c);
  if (!u.layout.open) return Check(sense::kCommandSequenceError);
  u.state.timestamp.assign(c.data, c.data + length);
  return {};
}

Result Recorder::WriteDvd(Unit& u, const Cmd& c, int64_t lba, uint32_t count) {
  const Layout& L = u.layout;
  const uint16_t profile = ProfileOf(u.medium.type);
  const bool sequential = SequentialDvd(u);
  if (lba < 0 || lba + count > static_cast<int64_t>(L.capacity)) return Check(sense::kLbaOutOfRange, lba);
  DvdTrack* target = nullptr;
  bool test = false;
  if (sequential) {
    if (!L.open) return Check(sense::kCommandSequenceError);  // closed disc
    if (UsesWritePage(profile)) {
      const WriteParameters& w = u.state.writePage;
      const WriteTypeUse* use = WriteTypeFor(profile, w.writeType);
      if (use == nullptr) return Check(sense::kIllegalModeForTrack);
      if (use->needsReservation && dvdTracks_.empty()) return Check(sense::kCommandSequenceError);
      if (w.writeType == 0) {
        // Incremental: linking in ECC blocks, by link size or fixed packets of one block.
        const bool linked = (w.linkSizeValid && w.linkSize == kEccBlock) || (w.fixedPacket && w.packetSize == kEccBlock);
        if (!linked) return Check(sense::kIllegalModeForTrack);
      }
      test = w.testWrite;
    }
    for (DvdTrack& t : dvdTracks_) {
      if (t.closed || lba != t.next) continue;
      if (t.reserved != 0 && lba + count > PaddedEnd(t)) return Check(sense::kLbaOutOfRange, lba);
      target = &t;
      break;
    }
    if (target == nullptr) {
      // The first write of the invisible track opens it.
      if (lba != NextWritable(u) || OpenDvdTrack() != nullptr) return Check(sense::kLbaOutOfRange, lba);
      DvdTrack t;
      t.number = L.openTrack + static_cast<int>(dvdTracks_.size());
      t.start = lba;
      t.next = lba;
      dvdTracks_.push_back(t);
      target = &dvdTracks_.back();
    }
  } else if (u.medium.type == MediumType::DvdRwRestricted) {
    // Restricted overwrite works in whole ECC blocks.
    if (lba % kEccBlock != 0) return Check(sense::kLbaOutOfRange, lba);
    if (count % kEccBlock != 0) return Check(sense::kInvalidFieldInCdb);
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * 2048;
  if (count == 0) return {};
  if (auto refused = TakeWrite(u, c, count, bytes, sequential)) return *refused;

  // The frames before a write error are recorded, the rest are not.
  uint32_t good = 0;
  std::optional<Result> fault;
  while (good < count && !(fault = WriteFault(u, lba + good))) ++good;
  if (!frames_->Put(lba, good, 0x10, SectorType::Mode1, test, c.data, 2048)) return Check(sense::kWriteError, lba);
  u.state.blocksWritten += good;
  u.state.bytesWritten += static_cast<uint64_t>(good) * 2048;
  if (target != nullptr && good != 0) target->next = lba + good;
  if (fault) return *fault;
  dvdWritten_ = true;
  u.state.recording = sequential;
  u.state.nextWritable = sequential ? NextWritable(u) : lba + count;
  return {};
}

bool Recorder::SyncDvd(Unit& u, bool immediate) {
  StopTiming(u);
  // Disc at once ends with the cache flushed after the reserved track is full: the drive
  // closes the disc itself.
  if (!UsesWritePage(ProfileOf(u.medium.type)) || u.state.writePage.writeType != 2 || dvdTracks_.size() != 1)
    return false;
  const DvdTrack& t = dvdTracks_.front();
  if (t.reserved == 0 || t.next < t.start + t.reserved) return false;
  CloseDvdSession(u, true);
  Finished(u, immediate);
  return true;
}

void Recorder::CloseDvdSession(Unit& u, bool finalize) {
  StopTiming(u);
  const bool test = UsesWritePage(ProfileOf(u.medium.type)) && u.state.writePage.testWrite;
  Session session;
  for (DvdTrack& t : dvdTracks_) {
    const int64_t end = t.reserved != 0 ? PaddedEnd(t) : t.next;
    if (t.reserved != 0 && t.next >= t.start + t.reserved && t.next < end) {
      // The host wrote its count: the rest of the last ECC block is recorded as zeros.
      const std::vector<uint8_t> zeros(static_cast<size_t>(end - t.next) * 2048, 0);
      frames_->Put(t.next, static_cast<uint32_t>(end - t.next), 0x10, SectorType::Mode1, test,
                   zeros.data(), 2048);
      t.next = end;
    }
    if (end <= t.start) continue;  // an empty track leaves nothing behind
    Track track;
    track.mode = TrackMode::Mode1;
    track.start = t.start;
    track.length = static_cast<uint32_t>(end - t.start);
    track.content.kind = Content::Kind::Recorded;
    session.tracks.push_back(track);
  }
  dvdTracks_.clear();
  dvdWritten_ = false;
  if (test || session.tracks.empty()) return;
  Medium next = u.medium;
  next.sessions.push_back(std::move(session));
  const bool more = !finalize && (!UsesWritePage(ProfileOf(u.medium.type)) || u.state.writePage.multiSession == 3);
  next.state = more ? DiscState::Appendable : DiscState::Complete;
  try {
    LayOut(next);
  } catch (const std::invalid_argument&) {
    next.state = DiscState::Complete;
  }
  u.medium = std::move(next);
  Relayout(u);
}

Result Recorder::CloseTrackSession(Unit& u, const Cmd& c) {
  const bool immediate = c.cdb[1] & 0x01;
  const uint8_t function = c.cdb[2] & 0x07;
  const uint16_t number = be::Load16(c.cdb + 4);
  const CloseRule* rule = FindClose(ProfileOf(u.medium.type), function);
  CloseCommand seen{function, number, immediate, {}};
  auto answer = [&](Result r) {
    seen.answer = r.Good() ? Sense{} : r.SenseCode();
    u.state.closes.push_back(seen);
    return r;
  };
  if (rule == nullptr) return answer(Check(sense::kInvalidFieldInCdb));
  // CD: track at once closes here, session at once by SYNCHRONIZE CACHE (TaoRecording.cpp).
  if (IsCd(u.medium.type)) return answer(CloseCd(u, function, number, immediate));
  switch (rule->action) {
    case CloseAction::Nothing:
      StopTiming(u);
      Finished(u, immediate);
      return answer({});
    case CloseAction::Track: {
      DvdTrack* t = nullptr;
      for (DvdTrack& k : dvdTracks_) {
        if (k.number == number && !k.closed) t = &k;
      }
      if (t == nullptr) return answer(Check(sense::kInvalidFieldInCdb));
      StopTiming(u);
      t->closed = true;
      if (t->reserved == 0 && t->next == t->start) {  // closing a blank invisible track: nothing to do
        dvdTracks_.erase(std::find_if(dvdTracks_.begin(), dvdTracks_.end(),
                                      [&](const DvdTrack& k) { return &k == t; }));
      }
      if (immediate) busyPolls_ = u.personality.closePolls;
      return answer({});
    }
    case CloseAction::Session:
    case CloseAction::Finalize: {
      if (!u.layout.open) return answer(Check(sense::kCommandSequenceError));
      const bool any = std::any_of(dvdTracks_.begin(), dvdTracks_.end(),
                                   [](const DvdTrack& t) { return t.reserved != 0 || t.next > t.start; });
      if (!any) {
        // Finalising an appendable disc with nothing new closes it as it is.
        if (rule->action == CloseAction::Finalize && !u.layout.sessions.empty()) {
          u.medium.state = DiscState::Complete;
          Relayout(u);
          Finished(u, immediate);
          return answer({});
        }
        return answer(Check(sense::kCommandSequenceError));
      }
      CloseDvdSession(u, rule->action == CloseAction::Finalize);
      Finished(u, immediate);
      return answer({});
    }
  }
  return answer(Check(sense::kInvalidFieldInCdb));
}

}  // namespace kvxsim
