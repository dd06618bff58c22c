// CD track at once: each track's frames in the form page 05h gives, written from the next
// writable address; SYNCHRONIZE CACHE or CLOSE TRACK ends a track, CLOSE SESSION lays the
// session's tracks out as a readable disc.
//
// The layout follows the Orange Book as drives report it: a track ends with two run-out blocks
// that belong to it (the TOC's next address, the lead-out included, lies after them), and the
// next track starts with a pre-gap of 150 blocks whose first five are the link block and four
// run-in blocks. So after a track whose user data end at E the next one's user data start at
// E + 2 + 150, the address READ TRACK INFORMATION gives as its NWA. Run-out, link and run-in
// blocks of a data track carry no user data and do not read; those of an audio track read as
// silence.
#include <algorithm>
#include <cstring>

#include "Recording.h"

namespace kvxsim {

namespace {

constexpr uint32_t kRunOut = 2;
constexpr uint32_t kLinkAndRunIn = 5;
constexpr uint32_t kPregap = 150;
constexpr Sense kInvalidAddressForWrite{0x05, 0x21, 0x02};

// Where the page keeps subheader bytes 0..3 for XA blocks the drive completes.
constexpr size_t kPageSubheader = 48;

// How a track at once frame is kept: the cue sheet data form it is stored under (so it reads
// as a session at once frame of that form would) and the bytes the host sends for it.
struct TaoForm {
  uint8_t form = 0;
  uint32_t hostBytes = 0;
  uint32_t storedBytes = 0;
  uint8_t blockType = 0;
};

// Page 05h's track mode and data block type as a form; nullopt for what this drive does not
// record (raw with P-Q or packed P-W sub-channel) or what does not fit the track mode.
std::optional<TaoForm> TaoFormOf(const WriteParameters& w) {
  const bool data = w.trackMode & 0x04;
  const uint8_t raw = !data ? 0x00 : (w.sessionFormat == 0x20 ? 0x21 : 0x11);
  switch (w.dataBlockType) {
    case 0: return TaoForm{raw, 2352, 2352, 0};
    case 3:
      return TaoForm{static_cast<uint8_t>(raw | 0x40), 2448, 2448, 3};  // raw P-W after the block
    default: break;
  }
  if (!data) return std::nullopt;
  switch (w.dataBlockType) {
    case 8: return TaoForm{0x10, 2048, 2048, 8};    // mode 1 user data
    case 9: return TaoForm{0x30, 2336, 2336, 9};    // mode 2 formless
    case 10: return TaoForm{0x20, 2048, 2336, 10};  // XA form 1 user data: the page's subheader
    case 11: return TaoForm{0x20, 2056, 2336, 11};  // XA form 1 with its subheader
    case 12: return TaoForm{0x20, 2324, 2336, 12};  // XA form 2 user data: the page's subheader
    case 13: return TaoForm{0x20, 2332, 2336, 13};  // XA form 1 or 2 with its subheader
    default: return std::nullopt;
  }
}

// One frame as it is kept: XA blocks get the subheader the page gives and are filled out to
// the 2336 bytes of subheader and data that form 20h holds.
void StoreFrame(const TaoForm& f, const std::vector<uint8_t>& page, const uint8_t* in,
                uint8_t* out) {
  std::memset(out, 0, f.storedBytes);
  if (f.blockType == 10 || f.blockType == 12) {
    for (int copy = 0; copy < 2; ++copy)
      std::memcpy(out + 4 * copy, page.data() + kPageSubheader, 4);
    const uint8_t form2 = f.blockType == 12 ? 0x20 : 0x00;
    out[2] = static_cast<uint8_t>((out[2] & ~0x20) | form2);
    out[6] = out[2];
    std::memcpy(out + 8, in, f.hostBytes);
    return;
  }
  std::memcpy(out, in, f.hostBytes);
}

bool IsAudioForm(uint8_t form) { return (form & 0x3F) <= 0x01; }

TrackMode ModeOfForm(uint8_t form) {
  const uint8_t main = form & 0x3F;
  if (main <= 0x01) return TrackMode::Audio;
  if (main == 0x10 || main == 0x11) return TrackMode::Mode1;
  return TrackMode::Mode2Form1;
}

// READ TRACK INFORMATION's data mode: 1, 2, or Fh for audio.
uint8_t DataModeOf(uint8_t form) {
  switch (ModeOfForm(form)) {
    case TrackMode::Audio: return 0x0F;
    case TrackMode::Mode1: return 0x01;
    case TrackMode::Mode2Form1: return 0x02;
  }
  return 0x0F;
}

// The blocks of a track's pre-gap the drive records itself: silence, or zeros in its mode.
uint8_t GeneratedForm(uint8_t form) {
  switch (form & 0x3F) {
    case 0x00:
    case 0x01: return 0x01;
    case 0x10:
    case 0x11: return 0x14;
    case 0x30:
    case 0x31: return 0x34;
    default: return 0x24;
  }
}

}  // namespace

Result Recorder::WriteTao(Unit& u, const Cmd& c, int64_t lba, uint32_t count) {
  const Layout& L = u.layout;
  if (!L.open) return Check(sense::kCommandSequenceError);  // a closed disc
  const std::optional<TaoForm> form = TaoFormOf(u.state.writePage);
  if (!form) return Check(sense::kIllegalModeForTrack);
  TaoTrack* open = tao_ ? tao_->Open() : nullptr;
  if (open != nullptr &&
      (open->form != form->form || open->control != (u.state.writePage.trackMode & 0x0F)))
    return Check(sense::kIllegalModeForTrack);  // the page changed under a track
  const int64_t nwa = open != nullptr ? open->next : (tao_ ? tao_->nwa : L.nwa);
  if (lba != nwa) return Check(kInvalidAddressForWrite, lba);
  // The track's user data and its run-out end before the last possible lead-out.
  if (lba + count + kRunOut > static_cast<int64_t>(L.capacity))
    return Check(sense::kLbaOutOfRange, lba);
  const uint64_t bytes = static_cast<uint64_t>(count) * form->hostBytes;
  if (count == 0) return {};
  if (auto refused = TakeWrite(u, c, count, bytes, true)) return *refused;

  const bool test = u.state.writePage.testWrite;
  if (!tao_) {
    tao_.emplace();
    tao_->nwa = L.nwa;
  }
  if (open == nullptr) {
    // The first block opens the track; the drive records its pre-gap. After another track of
    // the session the pre-gap begins with the link and run-in blocks.
    TaoTrack t;
    t.number = L.openTrack + static_cast<int>(tao_->tracks.size());
    t.first = lba - kPregap;
    t.start = t.next = lba;
    t.form = form->form;
    t.control = u.state.writePage.trackMode & 0x0F;
    frames_->Erase(t.first, L.capacity);  // whatever a test run left there
    const uint8_t gap = GeneratedForm(t.form);
    const SectorType gapType = FrameType(gap, {});
    int64_t from = t.first;
    if (!tao_->tracks.empty()) {
      if (IsAudioForm(t.form)) frames_->Put(from, kLinkAndRunIn, gap, gapType, test, nullptr, 0);
      from += kLinkAndRunIn;
    }
    frames_->Put(from, static_cast<uint32_t>(lba - from), gap, gapType, test, nullptr, 0);
    tao_->tracks.push_back(t);
    open = &tao_->tracks.back();
  }

  // Frames go to the store in runs of one type; a write error keeps the frames before it.
  // Only XA blocks the drive completes are kept otherwise than sent.
  const uint8_t* base = c.data;
  std::vector<uint8_t> kept;
  if (form->storedBytes != form->hostBytes) {
    kept.resize(static_cast<size_t>(count) * form->storedBytes);
    for (uint32_t i = 0; i < count; ++i) {
      StoreFrame(*form, u.page05, c.data + static_cast<size_t>(i) * form->hostBytes,
                 kept.data() + static_cast<size_t>(i) * form->storedBytes);
    }
    base = kept.data();
  }
  auto frame = [&](uint32_t i) {
    return std::span<const uint8_t>(base + static_cast<size_t>(i) * form->storedBytes,
                                    form->storedBytes);
  };
  uint32_t i = 0;
  while (i < count) {
    const SectorType type = FrameType(form->form, frame(i));
    uint32_t n = 0;
    std::optional<Result> fault;
    while (i + n < count && FrameType(form->form, frame(i + n)) == type) {
      if ((fault = WriteFault(u, lba + i + n))) break;
      ++n;
    }
    if (!frames_->Put(lba + i, n, form->form, type, test, frame(i).data(), form->storedBytes)) {
      open->next = lba + i;
      u.state.nextWritable = open->next;
      return Check(sense::kWriteError, lba + i);
    }
    u.state.blocksWritten += n;
    u.state.bytesWritten += static_cast<uint64_t>(n) * form->hostBytes;
    i += n;
    open->next = lba + i;
    if (fault) {
      u.state.nextWritable = open->next;
      u.state.recording = true;
      return *fault;
    }
  }
  u.state.recording = true;
  u.state.nextWritable = open->next;
  return {};
}

void Recorder::CloseTaoTrack(Unit& u) {
  TaoTrack* t = tao_ ? tao_->Open() : nullptr;
  if (t == nullptr) return;
  StopTiming(u);
  if (t->next == t->start) {
    // Opened by a write that failed at its first block: nothing of it was recorded.
    tao_->tracks.pop_back();
    if (tao_->tracks.empty()) tao_.reset();
    return;
  }
  t->closed = true;
  if (IsAudioForm(t->form)) {
    frames_->Put(t->next, kRunOut, 0x01, SectorType::Audio, u.state.writePage.testWrite, nullptr,
                 0);
  }
  tao_->nwa = t->next + kRunOut + kPregap;
  u.state.nextWritable = tao_->nwa;
}

void Recorder::CloseTaoSession(Unit& u) {
  CloseTaoTrack(u);
  StopTiming(u);
  if (tao_ && !u.state.writePage.testWrite) {
    Session session;
    for (const TaoTrack& t : tao_->tracks) {
      Track track;
      track.mode = ModeOfForm(t.form);
      track.control = t.control;
      track.adr = 1;
      track.start = t.start;
      track.pregap = static_cast<uint32_t>(t.start - t.first);
      track.length = static_cast<uint32_t>(t.next + kRunOut - t.start);
      track.content.kind = Content::Kind::Recorded;
      session.tracks.push_back(track);
    }
    AppendSession(u, std::move(session), {});
  }
  tao_.reset();
}

Result Recorder::CloseCd(Unit& u, uint8_t function, uint16_t number, bool immediate) {
  if (cd_) {
    // Session at once closes by SYNCHRONIZE CACHE once written; an unwritten sheet just ends.
    if (cd_->written) return Check(sense::kCommandSequenceError);
    StopTiming(u);
    Finished(u, immediate);
    return {};
  }
  if (function == 1) {
    // The open track by its number, or by FFh (MMC-1's "the incomplete track"); the track a
    // SYNCHRONIZE CACHE just closed, and the blank invisible one, have nothing left to close.
    const bool any = tao_ && !tao_->tracks.empty();
    const bool known = number == 0xFF || number == InvisibleTrack(u) ||
                       (any && number == tao_->tracks.back().number);
    if (!known) return Check(sense::kInvalidFieldInCdb);
    CloseTaoTrack(u);
    if (immediate) busyPolls_ = u.personality.closePolls;
    return {};
  }
  if (!tao_ || tao_->tracks.empty()) {
    StopTiming(u);
    Finished(u, immediate);
    return {};
  }
  CloseTaoSession(u);
  Finished(u, immediate);
  return {};
}

std::optional<std::vector<uint8_t>> Recorder::TaoTrackInfo(const Unit& u, uint8_t type,
                                                           uint32_t number) const {
  const Layout& L = u.layout;
  std::vector<OpenTrack> tracks;
  for (const TaoTrack& t : tao_->tracks) {
    OpenTrack o;
    o.number = t.number;
    o.first = t.first;
    o.start = t.start;
    o.trackMode = t.control;
    o.dataMode = DataModeOf(t.form);
    o.lastRecorded = t.next - 1;
    if (t.closed) {
      o.end = t.next + kRunOut;
      o.size = static_cast<uint32_t>(o.end - t.start);
    } else {
      o.end = L.capacity;
      o.nwa = t.next;
      o.nwaValid = true;
      o.free = static_cast<uint32_t>(std::max<int64_t>(0, L.capacity - t.next));
      o.size = static_cast<uint32_t>(L.capacity - t.start);
    }
    tracks.push_back(o);
  }
  if (tao_->Open() == nullptr) {
    OpenTrack o;
    o.number = InvisibleTrack(u);
    o.first = tracks.empty() ? tao_->nwa : tracks.back().end;
    o.end = L.capacity;
    o.start = o.nwa = tao_->nwa;
    o.nwaValid = true;
    o.free = o.size = static_cast<uint32_t>(std::max<int64_t>(0, L.capacity - tao_->nwa));
    o.blank = true;
    o.dataMode = 0x0F;
    tracks.push_back(o);
  }
  return PickOpenTrack(L, tracks, type, number);
}

}  // namespace kvxsim
