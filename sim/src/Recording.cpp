// Recording shared by every medium (write types, data forms, frames, the buffer) and CD
// session at once: the cue sheet, writes from the first pregap, closing into a readable disc.
// CD track at once is in TaoRecording.cpp.
#include "Recording.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "File.h"
#include "kvxsim/Encoder.h"

namespace kvxsim {

namespace {

// The data forms of main data a cue sheet may give (MMC's SEND CUE SHEET), with the bytes the
// host sends for each block and what the drive records. Bits 7..6 of the form byte add a
// sub-channel: 01b, 96 bytes of raw P-W after each block.
struct DataForm {
  uint8_t code;
  uint32_t hostBytes;  // 0: the drive generates the block itself
  TrackMode trackMode;
};
constexpr DataForm kDataForms[] = {
    {0x00, 2352, TrackMode::Audio},       // CD-DA
    {0x01, 0, TrackMode::Audio},          // CD-DA, generated silence
    {0x10, 2048, TrackMode::Mode1},       // mode 1 user data: sync, header, EDC/ECC by the drive
    {0x11, 2352, TrackMode::Mode1},       // mode 1 raw sectors
    {0x14, 0, TrackMode::Mode1},          // mode 1, generated zeros
    {0x20, 2336, TrackMode::Mode2Form1},  // CD-ROM XA: subheader and data, the drive completes it
    {0x21, 2352, TrackMode::Mode2Form1},  // CD-ROM XA raw sectors
    {0x24, 0, TrackMode::Mode2Form1},     // CD-ROM XA, generated form 2 zeros
    {0x30, 2336, TrackMode::Mode2Form1},  // mode 2 formless
    {0x31, 2352, TrackMode::Mode2Form1},  // mode 2 raw sectors
    {0x34, 0, TrackMode::Mode2Form1},     // mode 2, generated zeros
};
constexpr uint8_t kSubRawPw = 0x40;
constexpr uint32_t kSubBytes = 96;

const DataForm* FindForm(uint8_t form) {
  for (const DataForm& f : kDataForms) {
    if (f.code == (form & 0x3F)) return &f;
  }
  return nullptr;
}

// The longest sheet: lead-in, lead-out, and 99 tracks of 100 index points (the CD Mastering
// feature reports the same 013570h bytes).
constexpr uint32_t kMaxCueSheet = 8 * (2 + 99 * 100);

}  // namespace

// Which write types of page 05h each profile records with. Profiles not listed write without
// the page (DVD+R, DVD+RW, DVD-RAM, DVD-RW restricted overwrite take no write type). Raw (3) is
// not built: the page refuses it.
constexpr WriteTypeUse kWriteTypes[] = {
    {0x09, 1, false, false},  // CD-R: track at once
    {0x09, 2, true, false},   // CD-R: session at once
    {0x0A, 1, false, false},  // CD-RW: track at once
    {0x0A, 2, true, false},   // CD-RW: session at once
    {0x11, 0, false, false},  // DVD-R: incremental
    {0x11, 2, false, true},   // DVD-R: disc at once
    {0x14, 0, false, false},  // DVD-RW sequential: incremental
    {0x14, 2, false, true},   // DVD-RW sequential: disc at once
};

bool UsesWritePage(uint16_t profile) {
  return std::any_of(std::begin(kWriteTypes), std::end(kWriteTypes),
                     [&](const WriteTypeUse& w) { return w.profile == profile; });
}

const WriteTypeUse* WriteTypeFor(uint16_t profile, uint8_t writeType) {
  for (const WriteTypeUse& w : kWriteTypes) {
    if (w.profile == profile && w.writeType == writeType) return &w;
  }
  return nullptr;
}

std::optional<uint32_t> FrameSize(uint8_t form) {
  const DataForm* f = FindForm(form);
  const uint8_t sub = form & 0xC0;
  if (f == nullptr || (sub != 0 && sub != kSubRawPw)) return std::nullopt;
  return f->hostBytes + (sub == kSubRawPw ? kSubBytes : 0);
}

SectorType FrameType(uint8_t form, std::span<const uint8_t> bytes) {
  auto form2 = [&](size_t at) { return bytes.size() > at && (bytes[at] & 0x20) != 0; };
  switch (form & 0x3F) {
    case 0x00:
    case 0x01: return SectorType::Audio;
    case 0x20: return form2(2) ? SectorType::Mode2Form2 : SectorType::Mode2Form1;
    case 0x21: return form2(18) ? SectorType::Mode2Form2 : SectorType::Mode2Form1;
    case 0x24: return SectorType::Mode2Form2;
    case 0x30:
    case 0x31:
    case 0x34: return SectorType::Mode2Formless;
    default: return SectorType::Mode1;
  }
}

void FrameToRaw(uint8_t form, std::span<const uint8_t> b, int64_t lba, std::span<uint8_t, 2352> out) {
  static constexpr std::array<uint8_t, 2336> kZeros{};
  auto encode = [&](SectorKind kind, const uint8_t* user, std::span<const uint8_t, 8> subheader) {
    const size_t n = SectorUserSize(kind);
    EncodeSector(kind, lba, std::span<const uint8_t>(user != nullptr ? user : kZeros.data(), n), out, subheader);
  };
  const uint8_t main = form & 0x3F;
  const size_t need = FindForm(form) ? FindForm(form)->hostBytes : 0;
  if (b.size() < need) {  // cannot happen for frames the drive accepted; never read past them
    std::fill(out.begin(), out.end(), uint8_t{0});
    return;
  }
  switch (main) {
    case 0x00:
    case 0x11:
    case 0x21:
    case 0x31: std::memcpy(out.data(), b.data(), 2352); return;
    case 0x01: std::fill(out.begin(), out.end(), uint8_t{0}); return;
    case 0x10: encode(SectorKind::Mode1, b.data(), kForm1Subheader); return;
    case 0x14: encode(SectorKind::Mode1, nullptr, kForm1Subheader); return;
    case 0x20: {
      std::array<uint8_t, 8> subheader{};
      std::memcpy(subheader.data(), b.data(), 8);
      encode((subheader[2] & 0x20) ? SectorKind::Mode2Form2 : SectorKind::Mode2Form1, b.data() + 8, subheader);
      return;
    }
    case 0x24: encode(SectorKind::Mode2Form2, nullptr, kForm2Subheader); return;
    case 0x30: encode(SectorKind::Mode2Formless, b.data(), kForm1Subheader); return;
    case 0x34: encode(SectorKind::Mode2Formless, nullptr, kForm1Subheader); return;
    default: std::fill(out.begin(), out.end(), uint8_t{0}); return;
  }
}

void FrameToRaw(const RecordedFrames& frames, const RecordedFrames::Frame& frame, int64_t lba,
                std::span<uint8_t, 2352> out) {
  std::array<uint8_t, kMaxFrameBytes> bytes{};
  const uint32_t n = std::min<uint32_t>(frame.size, kMaxFrameBytes);
  frames.Read(frame, std::span<uint8_t>(bytes.data(), n));
  FrameToRaw(frame.form, std::span<const uint8_t>(bytes.data(), n), lba, out);
}

// --- recorded frames --------------------------------------------------------------------------

std::optional<RecordedFrames::Frame> RecordedFrames::Find(int64_t lba, int64_t* runEnd) const {
  auto it = runs_.upper_bound(lba);
  if (it == runs_.begin()) return std::nullopt;
  --it;
  if (lba >= it->second.end) return std::nullopt;
  if (runEnd != nullptr) *runEnd = it->second.end;
  return FrameOf(it->first, it->second, lba);
}

bool RecordedFrames::AnyIn(int64_t first, int64_t end) const {
  if (runs_.empty() || first >= end) return false;
  auto it = runs_.lower_bound(first);
  if (it != runs_.end() && it->first < end) return true;
  return it != runs_.begin() && std::prev(it)->second.end > first;
}

bool RecordedFrames::Read(const Frame& frame, std::span<uint8_t> out) const {
  if (out.empty()) return true;
  if (file_ == nullptr) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return false;
  }
  if (!Send()) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return false;
  }
  return file_->ReadAt(frame.offset, out);
}

// Room is set aside ahead of the writes, kRoom at a time, so that the file system maps the file in
// large pieces instead of block by block (which costs more than copying the bytes, on ext4).
bool RecordedFrames::WriteOut(uint64_t at, const uint8_t* bytes, uint64_t n) const {
  constexpr uint64_t kRoom = 64u << 20;
  if (roomWorks_ && at + n > roomEnd_) {
    roomWorks_ = file_->Reserve(roomEnd_, at + n + kRoom - roomEnd_);
    if (roomWorks_) roomEnd_ = at + n + kRoom;
  }
  return file_->WriteAt(at, std::span<const uint8_t>(bytes, n));
}

bool RecordedFrames::Send() const {
  if (pending_.empty()) return true;
  const bool sent = WriteOut(pendingAt_, pending_.data(), pending_.size());
  pending_.clear();
  return sent;
}

bool RecordedFrames::Append(uint64_t at, const uint8_t* bytes, uint64_t n) {
  if (pending_.capacity() < kBlock) pending_.reserve(kBlock);
  while (n != 0) {
    const uint64_t k = std::min(n, kBlock - at % kBlock);
    if (pending_.empty() && at % kBlock == 0 && k == kBlock) {
      if (!WriteOut(at, bytes, k)) return false;
    } else {
      if (pending_.empty()) pendingAt_ = at;
      pending_.insert(pending_.end(), bytes, bytes + k);
    }
    at += k;
    bytes += k;
    n -= k;
    if (at % kBlock == 0 && !Send()) return false;
  }
  return true;
}

void RecordedFrames::Erase(int64_t first, int64_t end) {
  if (first >= end) return;
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < end) {
    const int64_t start = it->first;
    const Run run = it->second;
    if (run.end <= first) {
      ++it;
      continue;
    }
    it = runs_.erase(it);
    if (start < first) runs_[start] = Run{first, run.first};
    if (run.end > end) {
      runs_[end] = Run{run.end, FrameOf(start, run, end)};
      break;
    }
  }
}

bool RecordedFrames::Put(int64_t lba, uint32_t count, uint8_t form, SectorType type, bool test,
                         const uint8_t* bytes, uint32_t size) {
  if (count == 0) return true;
  const int64_t end = lba + count;
  const uint64_t total = static_cast<uint64_t>(count) * size;
  Frame frame{form, type, test, size, 0};
  // Written over frames of the same kind (a rewrite in place): the same bytes of the file.
  auto it = runs_.upper_bound(lba);
  if (it != runs_.begin()) {
    auto held = std::prev(it);
    if (held->second.end >= end && Alike(held->second.first, frame)) {
      const Frame at = FrameOf(held->first, held->second, lba);
      return total == 0 ||
             (Send() && file_->WriteAt(at.offset, std::span<const uint8_t>(bytes, total)));
    }
  }
  if (total != 0 && file_ == nullptr) {
    file_ = File::CreateScratch();
    if (file_ == nullptr) return false;
  }
  frame.offset = fileEnd_;
  if (total != 0 && !Append(fileEnd_, bytes, total)) return false;
  Erase(lba, end);
  fileEnd_ += total;
  // Frames that follow on from the run before them, in the file too, lengthen it.
  it = runs_.lower_bound(lba);
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    Run& run = before->second;
    const uint64_t runBytes = static_cast<uint64_t>(run.end - before->first) * run.first.size;
    if (run.end == lba && Alike(run.first, frame) && (size == 0 || run.first.offset + runBytes == frame.offset)) {
      run.end = end;
      return true;
    }
  }
  runs_[lba] = Run{end, frame};
  return true;
}

// ---------------------------------------------------------------------------------------------

void Recorder::Forget() {
  frames_ = std::make_shared<RecordedFrames>();
  cd_.reset();
  tao_.reset();
  dvdTracks_.clear();
  dvdWritten_ = false;
  busyPolls_ = 0;
  streaming_ = false;
}

void Recorder::Abort() {
  cd_.reset();
  tao_.reset();
  dvdTracks_.clear();
  dvdWritten_ = false;
  busyPolls_ = 0;
  streaming_ = false;
}

void Recorder::Relayout(Unit& u) {
  Layout laid = LayOut(u.medium);
  for (LaidTrack& t : laid.tracks) t.recorded = frames_;
  u.layout = std::move(laid);
}

bool Recorder::Busy(DriveState& state) {
  if (busyPolls_ == 0) return false;
  --busyPolls_;
  ++state.longWritePolls;
  return true;
}

void Recorder::Finished(Unit& u, bool immediate) {
  if (immediate) busyPolls_ = u.personality.closePolls;
  u.state.recording = false;
  finished_ = true;
}

bool Recorder::TakeFinished() {
  const bool f = finished_;
  finished_ = false;
  return f;
}

Result Recorder::SendOpc(Unit& u, const Cmd& c) {
  const uint16_t length = be::Load16(c.cdb + 7);
  if (!CanReceive(c, length)) return DataPhaseError(c);
  ++u.state.opcCount;
  return {};
}

std::optional<Result> Recorder::WriteFault(Unit& u, int64_t lba) {
  for (Fault& f : u.faults) {
    if (f.kind != Fault::Kind::WriteError || lba < f.first || lba > f.last) continue;
    if (f.times != 0 && f.hits >= f.times) continue;
    ++f.hits;
    return Check(f.sense, lba);
  }
  return std::nullopt;
}

// --- the buffer -------------------------------------------------------------------------------

void Recorder::StartTiming(Unit& u) {
  if (streaming_) return;
  streaming_ = true;
  flowing_ = false;
  const Clock::time_point now = Clock::now();
  streamStart_ = now;
  writtenBefore_ = u.state.writeMicros;
  drainedUntil_ = now;
}

void Recorder::CountTime(Unit& u, Clock::time_point until) {
  u.state.writeMicros = writtenBefore_ + static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(until - streamStart_).count());
}

void Recorder::StopTiming(Unit& u) {
  if (!streaming_) return;
  streaming_ = false;
  // The drive has recorded everything once its buffer has drained.
  const Clock::time_point now = Clock::now();
  if (drainedUntil_ > now) std::this_thread::sleep_until(drainedUntil_);
  CountTime(u, std::max(now, drainedUntil_));
}

std::optional<Result> Recorder::TakeWrite(Unit& u, const Cmd& c, uint32_t count, uint64_t bytes,
                                          bool sequential) {
  if (u.personality.maxTransferSectors != 0 && count > u.personality.maxTransferSectors)
    return Check(sense::kInvalidFieldInCdb);
  if (u.personality.maxTransferBytes != 0 && bytes > u.personality.maxTransferBytes)
    return Check(sense::kInvalidFieldInCdb);
  if (c.direction != Direction::Out && c.direction != Direction::Any) return DataPhaseError(c);
  if (c.data == nullptr || c.dataLength != bytes) return Check(sense::kInvalidFieldInCdb);
  return Stream(u, bytes, count, sequential);
}

std::optional<Result> Recorder::Stream(Unit& u, uint64_t bytes, uint32_t blocks, bool sequential) {
  const uint32_t sps = u.personality.sectorsPerSecond;
  StartTiming(u);
  const Clock::time_point now = Clock::now();
  if (sps == 0 || blocks == 0) {
    drainedUntil_ = now;
    CountTime(u, now);
    return std::nullopt;
  }
  const double blockBytes = static_cast<double>(bytes) / blocks;
  const double seconds = static_cast<double>(blocks) / sps;
  // The buffer ran dry before this write arrived, with data already flowing to the medium.
  // Media written in place just stop and start again.
  if (sequential && flowing_ && drainedUntil_ < now) {
    if (u.state.writePage.bufe && u.personality.bufe) {
      ++u.state.bufePauses;  // the drive stops, waits for data, links on seamlessly
    } else {
      ++u.state.underruns;
      u.state.ruined = true;
      streaming_ = false;
      return Check(sense::kLossOfStreaming);
    }
    drainedUntil_ = now;
  }
  if (drainedUntil_ < now) drainedUntil_ = now;
  drainedUntil_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  flowing_ = true;
  // The command completes once its frames fit the buffer.
  const double bufferSeconds = static_cast<double>(u.personality.bufferKiB) * 1024.0 / blockBytes / sps;
  const Clock::time_point fits =
      drainedUntil_ - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bufferSeconds));
  if (fits > now) std::this_thread::sleep_until(fits);
  CountTime(u, std::max(Clock::now(), drainedUntil_));
  return std::nullopt;
}

// --- CD session at once -----------------------------------------------------------------------

Result Recorder::CheckCueSheet(Unit& u, const uint8_t* sheet, uint32_t length, CdSession& out) const {
  const Result bad = Check(sense::kInvalidFieldInParameterList);
  const Layout& L = u.layout;
  if (length == 0 || length % 8 != 0 || length > kMaxCueSheet) return bad;
  std::vector<CueEntry> entries;
  std::string mcn;
  std::map<int, std::string> isrcs;
  for (uint32_t at = 0; at < length; at += 8) {
    const uint8_t* e = sheet + at;
    // Codes come in pairs of rows: the catalogue number (ADR 2) as 7 and 6 ASCII digits after
    // the ADR byte, an ISRC (ADR 3) as 6 and 6 characters after the track number.
    if ((e[0] & 0x0F) == 2 || (e[0] & 0x0F) == 3) {
      const uint8_t adr = e[0] & 0x0F;
      if (at + 16 > length) return bad;
      const uint8_t* f = e + 8;
      if ((f[0] & 0x0F) != adr) return bad;
      std::string code;
      if (adr == 2) {
        code.assign(e + 1, e + 8);
        code.append(f + 1, f + 7);
        if (f[7] != 0 || !mcn.empty() || !ValidMcn(code)) return bad;
        mcn = code;
      } else {
        code.assign(e + 2, e + 8);
        code.append(f + 2, f + 8);
        if (f[1] != e[1] || e[1] < 1 || e[1] > 99 || isrcs.count(e[1]) || !ValidIsrc(code))
          return bad;
        isrcs[e[1]] = code;
      }
      at += 8;
      continue;
    }
    CueEntry entry;
    entry.control = e[0] >> 4;
    entry.adr = e[0] & 0x0F;
    entry.tno = e[1];
    entry.index = e[2];
    entry.form = e[3];
    entry.scms = e[4];
    if (e[6] > 59 || e[7] > 74) return bad;
    entry.lba = (e[5] * 60 + e[6]) * 75 + e[7] - 150;
    if (entry.adr != 1 || !FrameSize(entry.form)) return bad;
    entries.push_back(entry);
  }
  // Lead-in first, lead-out last, at least one track between.
  if (entries.size() < 3 || entries.front().tno != 0 || entries.front().index != 0) return bad;
  if (entries.back().tno != 0xAA || entries.back().index > 1) return bad;

  const int64_t sessionStart = L.state == DiscState::Blank ? -150 : L.nwa - 150;
  int expectTrack = L.openTrack;
  int currentTrack = 0;
  int lastIndex = -1;
  bool hasIndex1 = false;
  int64_t previous = 0;
  for (size_t i = 1; i + 1 < entries.size(); ++i) {
    const CueEntry& e = entries[i];
    if (i == 1 && e.lba != sessionStart) return bad;
    if (i > 1 && e.lba <= previous) return bad;
    previous = e.lba;
    if (e.tno != currentTrack) {
      // A new track: numbered on from the last, opened by INDEX 0 or 1.
      if (currentTrack != 0 && !hasIndex1) return bad;
      if (e.tno != expectTrack || e.tno > 99 || e.index > 1) return bad;
      currentTrack = e.tno;
      ++expectTrack;
      hasIndex1 = false;
    } else if (e.index != lastIndex + 1 || e.index > 99) {
      return bad;
    }
    lastIndex = e.index;
    if (e.index == 1) {
      hasIndex1 = true;
      // The first track's program area starts after a pregap of two seconds at least.
      if (currentTrack == L.openTrack && e.lba < sessionStart + 150) return bad;
    }
  }
  if (!hasIndex1) return bad;
  const CueEntry& leadOut = entries.back();
  if (leadOut.lba <= previous || leadOut.lba > static_cast<int64_t>(L.capacity)) return bad;
  for (const auto& [tno, code] : isrcs) {
    if (tno < L.openTrack || tno > currentTrack) return bad;  // an ISRC of no track on the sheet
  }

  out = {};
  out.mcn = mcn;
  out.isrcs = isrcs;
  out.entries = entries;
  out.start = sessionStart;
  out.leadOut = leadOut.lba;
  for (size_t i = 1; i + 1 < entries.size(); ++i) {
    const CueEntry& e = entries[i];
    out.regions.push_back({e.lba, entries[i + 1].lba, e.form, e.control, e.tno, e.index});
  }
  out.next = out.start;
  for (const CueRegion& r : out.regions) {
    if (*FrameSize(r.form) != 0) break;
    out.next = r.end;
  }
  return {};
}

Result Recorder::SendCueSheet(Unit& u, const Cmd& c) {
  const uint32_t length = be::Load24(c.cdb + 6);
  if (!IsCd(u.medium.type)) return Check(sense::kCommandSequenceError);
  const WriteTypeUse* w = WriteTypeFor(ProfileOf(u.medium.type), u.state.writePage.writeType);
  if (w == nullptr || !w->cueSheet) return Check(sense::kCommandSequenceError);
  if (!u.layout.open || u.state.ruined || (cd_ && cd_->written) || tao_)
    return Check(sense::kCommandSequenceError);
  if (!CanReceive(c, length)) return DataPhaseError(c);
  CdSession session;
  cd_.reset();  // a refused sheet leaves none behind
  if (Result r = CheckCueSheet(u, c.data, length, session); !r.Good()) {
    ++u.state.cueSheetsRefused;
    u.state.recording = false;
    return r;
  }
  // A new sheet starts over whatever a test run left in its range.
  frames_->Erase(session.start, session.leadOut);
  cd_ = std::move(session);
  u.state.cueSheet.assign(c.data, c.data + length);
  ++u.state.cueSheetsAccepted;
  u.state.recording = true;
  u.state.nextWritable = cd_->next;
  return {};
}

Result Recorder::Write10(Unit& u, const Cmd& c) {
  const int64_t lba = static_cast<int32_t>(be::Load32(c.cdb + 2));
  const uint32_t count = be::Load16(c.cdb + 7);
  if (u.state.ruined) return Check(sense::kCommandSequenceError);
  if (IsCd(u.medium.type)) return WriteCd(u, c, lba, count);
  return WriteDvd(u, c, lba, count);
}

Result Recorder::WriteCd(Unit& u, const Cmd& c, int64_t lba, uint32_t count) {
  if (!cd_) {
    if (u.state.writePage.writeType == 1) return WriteTao(u, c, lba, count);
    return Check(sense::kCommandSequenceError);
  }
  CdSession& s = *cd_;
  if (count == 0) return {};
  if (lba != s.next || lba + count > s.leadOut) return Check(sense::kLbaOutOfRange, lba);
  // Every block in the frame size of its own address's data form; none the drive generates.
  uint64_t bytes = 0;
  std::vector<std::pair<uint8_t, uint32_t>> sizes;  // form, bytes per block
  sizes.reserve(count);
  size_t region = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t l = lba + i;
    while (s.regions[region].end <= l) ++region;
    const uint32_t size = *FrameSize(s.regions[region].form);
    if (size == 0) return Check(sense::kLbaOutOfRange, l);
    sizes.emplace_back(s.regions[region].form, size);
    bytes += size;
  }
  if (auto refused = TakeWrite(u, c, count, bytes, true)) return *refused;

  const bool test = u.state.writePage.testWrite;
  const uint8_t* p = c.data;
  // Frames go to the store in batches of one kind; a write error keeps the frames before it.
  uint32_t i = 0;
  while (i < count) {
    const uint8_t form = sizes[i].first;
    const uint32_t size = sizes[i].second;
    const SectorType type = FrameType(form, std::span<const uint8_t>(p, size));
    uint32_t n = 0;
    std::optional<Result> fault;
    const uint8_t* from = p;
    while (i + n < count && sizes[i + n].first == form && sizes[i + n].second == size &&
           FrameType(form, std::span<const uint8_t>(p, size)) == type) {
      if ((fault = WriteFault(u, lba + i + n))) break;
      p += size;
      ++n;
    }
    if (!frames_->Put(lba + i, n, form, type, test, from, size)) {
      s.next = lba + i;
      u.state.nextWritable = s.next;
      return Check(sense::kWriteError, lba + i);
    }
    u.state.blocksWritten += n;
    u.state.bytesWritten += static_cast<uint64_t>(n) * size;
    if (n != 0) s.written = true;
    i += n;
    if (fault) {
      s.next = lba + i;
      u.state.nextWritable = s.next;
      return *fault;
    }
  }
  s.next = lba + count;
  // Blocks the drive generates itself follow on without the host.
  for (const CueRegion& r : s.regions) {
    if (r.start <= s.next && s.next < r.end && *FrameSize(r.form) == 0) s.next = r.end;
  }
  u.state.nextWritable = s.next;
  if (s.next >= s.leadOut) StopTiming(u);  // everything is in the buffer
  return {};
}

void Recorder::CloseCdSession(Unit& u) {
  CdSession& s = *cd_;
  StopTiming(u);
  const bool test = u.state.writePage.testWrite;
  if (!test) {
    // The blocks the drive generates are on the medium as much as those the host sent.
    for (const CueRegion& r : s.regions) {
      if (*FrameSize(r.form) != 0) continue;
      frames_->Put(r.start, static_cast<uint32_t>(r.end - r.start), r.form, FrameType(r.form, {}), false, nullptr, 0);
    }
    Session session;
    const auto& rs = s.regions;
    for (size_t i = 0; i < rs.size(); ++i) {
      if (rs[i].index != 1) continue;
      // The track holds its sheet's regions: its INDEX 0 (pregap) before INDEX 1, further
      // indexes after it; it ends where the next track's first region begins (or the lead-out).
      size_t firstRegion = i;
      while (firstRegion > 0 && rs[firstRegion - 1].tno == rs[i].tno) --firstRegion;
      Track t;
      t.mode = FindForm(rs[i].form)->trackMode;
      t.control = rs[i].control;
      t.adr = 1;
      t.start = rs[i].start;
      t.pregap = static_cast<uint32_t>(rs[i].start - rs[firstRegion].start);
      int64_t end = s.leadOut;
      for (size_t k = i + 1; k < rs.size(); ++k) {
        if (rs[k].tno != rs[i].tno) {
          end = rs[k].start;
          break;
        }
        t.indexes.push_back(static_cast<uint32_t>(rs[k].start - rs[i].start));
      }
      t.length = static_cast<uint32_t>(end - rs[i].start);
      if (auto isrc = s.isrcs.find(rs[i].tno); isrc != s.isrcs.end()) t.isrc = isrc->second;
      t.content.kind = Content::Kind::Recorded;
      session.tracks.push_back(t);
    }
    AppendSession(u, std::move(session), s.mcn);
  }
  cd_.reset();
}

void Recorder::AppendSession(Unit& u, Session session, const std::string& mcn) {
  Medium next = u.medium;
  if (!mcn.empty()) next.mcn = mcn;
  next.sessions.push_back(std::move(session));
  next.state = u.state.writePage.multiSession == 3 ? DiscState::Appendable : DiscState::Complete;
  try {
    LayOut(next);
  } catch (const std::invalid_argument&) {
    next.state = DiscState::Complete;  // no room for another session: the disc is closed
  }
  u.medium = std::move(next);
  Relayout(u);
}

Result Recorder::SyncCache(Unit& u, const Cmd& c) {
  ++u.state.syncCaches;
  const bool immediate = c.cdb[1] & 0x02;
  if (cd_) {
    if (!cd_->written) return {};
    CloseCdSession(u);
    Finished(u, immediate);
    return {};
  }
  if (IsCd(u.medium.type)) {
    // Track at once: the cache written out, the drive closes the track.
    if (tao_ && tao_->Open() != nullptr) {
      CloseTaoTrack(u);
      if (immediate) busyPolls_ = u.personality.closePolls;
    }
    return {};
  }
  if (SequentialDvd(u)) {
    SyncDvd(u, immediate);
  } else {
    // Media written in place hold everything once the cache is flushed: a recording finished.
    StopTiming(u);
    if (dvdWritten_) {
      dvdWritten_ = false;
      Finished(u, immediate);
    }
  }
  return {};
}

}  // namespace kvxsim
