#include "image/ReadEngine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "disc/CdInfo.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Sense.h"

namespace {

// Reads of a sector found wrong before it counts as damaged.
constexpr u32 kAudioRereads = 6;
// How far away the read that empties the drive's cache lies: beyond any drive's read-ahead.
constexpr u32 kCacheDistance = 1024;

bool AnyBitSet(const u8* c2) {
  for (u32 i = 0; i < kC2PointerSize; ++i) {
    if (c2[i] != 0) return true;
  }
  return false;
}

}  // namespace

CReadEngine::CReadEngine(ReadHost& host, CFileExt& image, const ReadPolicy& policy,
                         i32 continueOnError, ReadReport& report)
    : host_(host),
      image_(image),
      policy_(policy),
      continueOnError_(continueOnError),
      report_(report),
      sectorSize_(SectorSizeOfMode(policy.mode)),
      scratch_(new u8[kMaxSectorSize]()) {}

bool CReadEngine::Allocate() {
  if (!buffer_) buffer_ = AllocateChunkBuffer();
  return buffer_ != nullptr;
}

u32 CReadEngine::Probe(u32 lba, u32 sectors) {
  if (!Allocate()) return kChunkSectors;
  blockCount_ =
      ProbeBlockCount(policy_.mode, lba, sectors, std::span<u8>(buffer_.get(), kChunkBufferSize));
  return blockCount_;
}

void CReadEngine::Advance(u32 sectors) {
  done_ += sectors;
  host_.Progress(done_);
}

CReadEngine::End CReadEngine::Repair() {
  switch (zeroed_.RetryWaiting(host_, image_, policy_.mode,
                               std::span<u8>(scratch_.get(), kMaxSectorSize), AloneReader())) {
    case ZeroFill::Done: return End::Done;
    case ZeroFill::Aborted: return End::Aborted;
    case ZeroFill::WriteFailed: break;
  }
  return End::Failed;
}

CReadEngine::End CReadEngine::ReadStretch(u32 firstLba, u32 count, u32 announceLba, bool audio) {
  const bool ownBuffer = !buffer_;
  if (ownBuffer && !Allocate()) return End::NoMemory;
  if (policy_.probe == ReadPolicy::Probe::EachStretch) {
    // Found anew for every stretch, at its own start: a drive may take fewer sectors at a time in
    // one mode of track than in another.
    blockCount_ = aborted_ || host_.AbortRequested() || count == 0
                      ? kChunkSectors
                      : ProbeBlockCount(policy_.mode, firstLba, count,
                                        std::span<u8>(buffer_.get(), kChunkBufferSize));
    if (policy_.probeLog != nullptr) LogFormat(policy_.probeLog, static_cast<int>(blockCount_));
  }
  host_.TrackStart(announceLba);
  farthest_ = std::max(farthest_, firstLba + count);
  audioStretch_ = audio && policy_.checkAudio &&
                  (policy_.mode == READ_MODE_RAW || policy_.mode == READ_MODE_RAW_PW);
  if (audioStretch_ && count != 0) audioRuns_.push_back({firstLba, firstLba + count - 1});
  End end = End::Done;
  if (aborted_) {
    // Once the abort has been seen no sector is read, but every stretch is still announced.
    end = End::Aborted;
  } else if (audio && policy_.audioAsZeros) {
    // Audio keeps its place as zeros; it is not read, and not a read error.
    switch (WriteZeroSectors(image_, count, sectorSize_, &host_)) {
      case ZeroFill::Done: break;
      case ZeroFill::Aborted: end = End::Aborted; break;
      case ZeroFill::WriteFailed: end = End::Failed; break;
    }
    if (end != End::Failed) {
      report_.notRead += count;
      Advance(count);
    }
  } else {
    end = Chunks(firstLba, count);
  }
  if (end == End::Aborted) aborted_ = true;
  if (ownBuffer) buffer_.reset();
  return end;
}

CReadEngine::End CReadEngine::Chunks(u32 firstLba, u32 count) {
  const u32 s = sectorSize_;
  const std::span<u8> chunk(buffer_.get(), kChunkBufferSize);
  const std::span<u8> scratch(scratch_.get(), kMaxSectorSize);
  u32 errorRun = 0;
  u32 p = 0;
  while (p < count) {
    if (host_.AbortRequested()) return End::Aborted;
    const u32 n = std::min(blockCount_, count - p);
    const u32 lba = firstLba + p;
    const u64 offset = image_.Tell();
    u32 advance = n;
    bool written = false;
    const bool read = audioStretch_ && AudioCheckOfDrive() != AudioCheck::None
                          ? ReadCheckedAudio(lba, n, chunk)
                          : ReadSectors(lba, n, chunk.data(), n * s, policy_.mode) != 0;
    if (read) {
      errorRun = 0;
      // The drive reads again: what it failed on before often reads now.
      if (policy_.repairWhenReadsAgain && zeroed_.AnyWaiting()) {
        if (const End end = Repair(); end != End::Done) return end;
      }
    } else if (continueOnError_ == 0) {
      // Told to stop at errors, the read stops at a sector that cannot be read, not at a chunk
      // that failed once: a time-out or a sector that needed a second try loses nothing.
      if (policy_.onStop == ReadPolicy::OnStop::RetryThenNotice) {
        const bool whole = RetrySectorBySector(host_, lba, n, policy_.mode, s, chunk, scratch,
                                               &zeroed_, offset, AloneReader());
        host_.ReadError(lba);
        if (!whole) return End::Aborted;
        if (zeroed_.AnyIn(lba, n)) return End::Failed;
      } else {
        if (policy_.onStop == ReadPolicy::OnStop::NoticeThenReread) host_.ReadError(lba);
        switch (RereadChunk(host_, lba, n, policy_.mode, s, chunk, AloneReader())) {
          case Reread::Whole: break;
          case Reread::Unreadable: return End::Failed;
          case Reread::Aborted: return End::Aborted;
        }
      }
    } else if (++errorRun == 1 && policy_.retryFirstFailure) {
      // The first failing chunk of a run: most likely only a few of its sectors are bad.
      if (!RetrySectorBySector(host_, lba, n, policy_.mode, s, chunk, scratch, &zeroed_, offset,
                               AloneReader())) {
        return End::Aborted;
      }
      host_.ReadError(lba);
    } else if (policy_.skipDamagedArea && errorRun > 1) {
      // A damaged area: retrying each sector now would take minutes on every further chunk, so
      // pass over it with zeros that keep every later sector at its own offset; they are read
      // again one at a time later.
      const u32 k = SkipLength(lba, n, count - p, policy_.mode);
      switch (WriteZeroSectors(image_, k, s, &host_)) {
        case ZeroFill::Done: break;
        case ZeroFill::Aborted: return End::Aborted;
        case ZeroFill::WriteFailed: return End::Failed;
      }
      zeroed_.Add(lba, k, offset, s, false);
      host_.ReadError(lba + k);
      advance = k;
      written = true;
    } else {
      // What a failed transfer leaves in the buffer is anyone's guess; zeros at least say "lost".
      host_.ReadError(lba);
      std::memset(chunk.data(), 0, static_cast<size_t>(n) * s);
      zeroed_.Add(lba, n, offset, s, false);
    }
    if (!written && !image_.Write(chunk.data(), n * s)) return End::Failed;
    Advance(advance);
    p += advance;
  }
  if (policy_.repairWhenReadsAgain) return Repair();
  return End::Done;
}

CReadEngine::AudioCheck CReadEngine::AudioCheckOfDrive() {
  if (audioCheck_ != AudioCheck::Unknown) return audioCheck_;
  if (DriveReportsC2()) {
    audioCheck_ = AudioCheck::C2;
    report_.audioCheck = "c2";
    LogFormat("Audio checked by the drive's C2 error pointers\r\n");
  } else if (host_.paranoid()) {
    audioCheck_ = AudioCheck::Compare;
    report_.audioCheck = "compare";
    LogFormat("Audio checked by comparing two reads (the drive gives no C2 pointers)\r\n");
  } else {
    audioCheck_ = AudioCheck::None;
  }
  return audioCheck_;
}

bool CReadEngine::ReadSectorAlone(u32 lba, u8* out) {
  const bool audio = std::any_of(audioRuns_.begin(), audioRuns_.end(), [lba](const LbaRange& r) {
    return r.first <= lba && lba <= r.last;
  });
  if (!audio || AudioCheckOfDrive() == AudioCheck::None) {
    return ReadSectors(lba, 1, out, sectorSize_, policy_.mode) != 0;
  }
  // Checked in a buffer of its own: out may be the scratch sector the check's reads go through.
  single_.resize(sectorSize_);
  if (!ReadCheckedAudio(lba, 1, single_)) return false;
  std::memcpy(out, single_.data(), sectorSize_);
  return true;
}

void CReadEngine::DefeatCache(u32 lba) {
  u32 away = lba >= kCacheDistance ? lba - kCacheDistance : lba + kCacheDistance;
  if (away >= farthest_) away = 0;
  ReadSectors(away, 1, scratch_.get(), sectorSize_, policy_.mode);
}

bool CReadEngine::ReadClean(u32 lba, u8* out, bool* readOk) {
  const u32 s = sectorSize_;
  const int mode = policy_.mode == READ_MODE_RAW_PW ? READ_MODE_RAW_PW_C2 : READ_MODE_RAW_C2;
  u8 one[kRawPwSectorSize + kC2PointerSize];
  *readOk = ReadSectors(lba, 1, one, s + kC2PointerSize, mode) != 0;
  if (!*readOk) return false;
  std::memcpy(out, one, kRawSectorSize);
  if (s > kRawSectorSize)
    std::memcpy(out + kRawSectorSize, one + kRawSectorSize + kC2PointerSize, s - kRawSectorSize);
  return !AnyBitSet(one + kRawSectorSize);
}

void CReadEngine::Damaged(u32 lba) {
  // The repair after the pass finds damage behind sectors found before it: runs stay in order.
  std::vector<LbaRange>& runs = report_.damagedRanges;
  auto next =
      std::find_if(runs.begin(), runs.end(), [lba](const LbaRange& r) { return r.first > lba; });
  if (next != runs.begin() && std::prev(next)->last >= lba) return;  // counted already
  ++report_.damaged;
  const bool joinsBefore = next != runs.begin() && std::prev(next)->last + 1 == lba;
  const bool joinsAfter = next != runs.end() && next->first == lba + 1;
  if (joinsBefore && joinsAfter) {
    std::prev(next)->last = next->last;
    runs.erase(next);
  } else if (joinsBefore) {
    std::prev(next)->last = lba;
  } else if (joinsAfter) {
    next->first = lba;
  } else {
    runs.insert(next, {lba, lba});
  }
  LogFormat("Audio sector %u still wrong after %u reads: damaged\r\n", lba, kAudioRereads);
  host_.ReadError(lba);
}

bool CReadEngine::ReadCheckedAudio(u32 lba, u32 n, std::span<u8> chunk) {
  const u32 s = sectorSize_;
  std::vector<bool> wrong(n, false);
  bool again = false;  // compared: the second read came
  if (audioCheck_ == AudioCheck::C2) {
    // With the pointers each sector grows by 294 bytes: as many sectors a command as fit the
    // transfer the chunk was sized to.
    const u32 per = std::max<u32>(1, n * s / (s + kC2PointerSize));
    const int mode = policy_.mode == READ_MODE_RAW_PW ? READ_MODE_RAW_PW_C2 : READ_MODE_RAW_C2;
    checkBuffer_.resize(static_cast<size_t>(per) * (s + kC2PointerSize));
    for (u32 at = 0; at < n; at += per) {
      const u32 m = std::min(per, n - at);
      if (!ReadSectors(lba + at, m, checkBuffer_.data(), m * (s + kC2PointerSize), mode)) {
        // A read error is no refusal: the chunk's sectors are then read alone, checked the same.
        if (DecodeSense(theDeviceState.lastSense).key != sense::kIllegalRequest) return false;
        // A drive that names C2 in its page but refuses the pointers in READ CD reads the same
        // chunk without them: it is then checked by comparison (paranoid) or not at all.
        if (!ReadSectors(lba, n, chunk.data(), n * s, policy_.mode)) return false;
        LogFormat(
            "READ CD with C2 pointers refused where the plain read works: audio not checked by "
            "C2\r\n");
        audioCheck_ = host_.paranoid() ? AudioCheck::Compare : AudioCheck::None;
        report_.audioCheck = host_.paranoid() ? "compare" : "";
        return audioCheck_ == AudioCheck::None || ReadCheckedAudio(lba, n, chunk);
      }
      for (u32 i = 0; i < m; ++i) {
        const u8* in = checkBuffer_.data() + static_cast<size_t>(i) * (s + kC2PointerSize);
        u8* out = chunk.data() + static_cast<size_t>(at + i) * s;
        std::memcpy(out, in, kRawSectorSize);
        if (s > kRawSectorSize)
          std::memcpy(out + kRawSectorSize, in + kRawSectorSize + kC2PointerSize,
                      s - kRawSectorSize);
        wrong[at + i] = AnyBitSet(in + kRawSectorSize);
      }
    }
  } else {
    if (!ReadSectors(lba, n, chunk.data(), n * s, policy_.mode)) return false;
    checkBuffer_.resize(static_cast<size_t>(n) * s);
    DefeatCache(lba);
    // A second read that fails leaves every sector unconfirmed: each is read again on its own.
    again = ReadSectors(lba, n, checkBuffer_.data(), n * s, policy_.mode) != 0;
    for (u32 i = 0; i < n; ++i) {
      wrong[i] = !again ||
                 std::memcmp(chunk.data() + static_cast<size_t>(i) * s,
                             checkBuffer_.data() + static_cast<size_t>(i) * s, kRawSectorSize) != 0;
    }
  }
  std::vector<u8> last(s);
  const bool secondRead = audioCheck_ == AudioCheck::Compare && again;
  for (u32 i = 0; i < n; ++i) {
    if (!wrong[i]) continue;
    u8* sector = chunk.data() + static_cast<size_t>(i) * s;
    bool clean = false;
    // Compared, the latest answer is the second read's: the next read has to agree with it.
    std::memcpy(last.data(), secondRead ? checkBuffer_.data() + static_cast<size_t>(i) * s : sector,
                s);
    for (u32 k = 0; k < kAudioRereads && !clean && !host_.AbortRequested(); ++k) {
      DefeatCache(lba + i);
      if (audioCheck_ == AudioCheck::C2) {
        bool readOk = false;
        clean = ReadClean(lba + i, last.data(), &readOk);
        // Kept either way: the drive's latest answer is the image's best guess.
        if (readOk) std::memcpy(sector, last.data(), s);
      } else if (ReadSectors(lba + i, 1, scratch_.get(), s, policy_.mode)) {
        // Two reads in a row that agree are taken as the sector.
        clean = std::memcmp(scratch_.get(), last.data(), kRawSectorSize) == 0;
        std::memcpy(last.data(), scratch_.get(), s);
        std::memcpy(sector, last.data(), s);
      }
    }
    if (!clean) Damaged(lba + i);
  }
  return true;
}

CReadEngine::End CReadEngine::Zeros(u32 count) {
  switch (WriteZeroSectors(image_, count, sectorSize_, &host_)) {
    case ZeroFill::Done: break;
    case ZeroFill::Aborted: aborted_ = true; return End::Aborted;
    case ZeroFill::WriteFailed: return End::Failed;
  }
  Advance(count);
  return End::Done;
}

CReadEngine::End CReadEngine::Finish() {
  End end = End::Done;
  if (!aborted_ && !host_.AbortRequested()) {
    end = Repair();
    if (end == End::Aborted) aborted_ = true;
  }
  if (end == End::Done && !aborted_) ReportZeroedSectors(zeroed_, report_);
  return end;
}

// ---------------------------------------------------------------------------------------------
// The Q sub-channel.

namespace {

u8 FromBcd(u8 v) { return static_cast<u8>((v >> 4) * 10 + (v & 0x0F)); }

// CRC-16 CCITT (x^16 + x^12 + x^5 + 1) over bytes 0..9, initial 0; the frame carries it inverted.
u16 QCrc(std::span<const u8, 12> q) {
  u16 crc = 0;
  for (size_t i = 0; i < 10; ++i) {
    crc = static_cast<u16>(crc ^ (q[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<u16>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return static_cast<u16>(~crc);
}

// An ISRC character (6 bits): 0-9 are 00h-09h, A-Z are 11h-2Ah.
char IsrcChar(u8 code) {
  if (code <= 9) return static_cast<char>('0' + code);
  if (code >= 0x11 && code <= 0x2A) return static_cast<char>('A' + code - 0x11);
  return 0;
}

}  // namespace

SubQ DecodeSubQ(std::span<const u8, 12> q) {
  SubQ out;
  out.valid = QCrc(q) == static_cast<u16>(q[10] << 8 | q[11]);
  if (!out.valid) return out;
  out.control = static_cast<u8>(q[0] >> 4);
  out.adr = static_cast<u8>(q[0] & 0x0F);
  if (out.adr == 1) {
    out.track = q[1] == 0xAA ? 0xAA : FromBcd(q[1]);
    out.index = FromBcd(q[2]);
    out.absoluteLba = static_cast<i32>(MsfToLba(FromBcd(q[7]), FromBcd(q[8]), FromBcd(q[9])));
  } else if (out.adr == 2) {
    // 13 BCD digits from byte 1 on.
    for (size_t d = 0; d < 13; ++d) {
      const u8 byte = q[1 + d / 2];
      const u8 digit = d % 2 == 0 ? byte >> 4 : byte & 0x0F;
      if (digit > 9) return SubQ{};
      out.text[d] = static_cast<char>('0' + digit);
    }
  } else if (out.adr == 3) {
    // Five 6-bit characters, two zero bits, seven BCD digits, four zero bits (bytes 1..8).
    u64 bits = 0;
    for (size_t i = 1; i <= 8; ++i) bits = bits << 8 | q[i];
    for (size_t c = 0; c < 5; ++c) {
      const char ch = IsrcChar(static_cast<u8>(bits >> (58 - 6 * c) & 0x3F));
      if (ch == 0) return SubQ{};
      out.text[c] = ch;
    }
    for (size_t d = 0; d < 7; ++d) {
      const u8 digit = static_cast<u8>(bits >> (28 - 4 * d) & 0x0F);
      if (digit > 9) return SubQ{};
      out.text[5 + d] = static_cast<char>('0' + digit);
    }
  }
  return out;
}

SubQ DecodeRawSubQ(std::span<const u8> rawPw) {
  if (rawPw.size() < kSubchannelSize) return SubQ{};
  std::array<u8, 12> q{};
  // Byte i of raw P-W holds bit i of each channel; Q is bit 6.
  for (size_t i = 0; i < kSubchannelSize; ++i) {
    if (rawPw[i] & 0x40) q[i / 8] = static_cast<u8>(q[i / 8] | (0x80 >> (i % 8)));
  }
  return DecodeSubQ(q);
}

namespace {

class QReader {
 public:
  // One sector's Q, from READ CD with raw P-W.
  SubQ At(u32 lba) {
    if (!ReadSectors(lba, 1, sector_.data(), kRawPwSectorSize, READ_MODE_RAW_PW)) return SubQ{};
    return DecodeRawSubQ(std::span<const u8>(sector_).subspan(kRawSectorSize));
  }
  // 1: the sector lies in track `track` (its pregap or later), 0: before it, -1: its Q does not
  // say (an MCN or ISRC frame, a damaged frame, a frame of another place).
  int Says(u32 lba, u8 track) {
    const SubQ q = At(lba);
    if (!q.valid || q.adr != 1 || q.track == 0xAA || q.absoluteLba != static_cast<i32>(lba))
      return -1;
    return q.track >= track ? 1 : 0;
  }
  // Whether lba belongs to `track`, with the neighbours deciding for a frame that does not say.
  bool InTrack(u32 lba, u8 track, u32 lower, u32 upper) {
    const int own = Says(lba, track);
    if (own >= 0) return own == 1;
    constexpr u32 kNeighbours = 4;
    bool laterInTrack = false;
    for (u32 k = 1; k <= kNeighbours && lba + k <= upper; ++k) {
      const int v = Says(lba + k, track);
      if (v == 0) return false;  // a later sector is still the track before
      if (v == 1) {
        laterInTrack = true;
        break;
      }
    }
    // Nothing around it says anything (an unreadable stretch, the lead-in): not this track.
    if (!laterInTrack) return false;
    for (u32 k = 1; k <= kNeighbours && lba >= lower + k; ++k) {
      const int v = Says(lba - k, track);
      // Between a frame of the track before and one of this track: the pregap begins here.
      if (v >= 0) return true;
    }
    return false;
  }

 private:
  std::array<u8, kRawPwSectorSize> sector_{};
};

// The INDEX 00 sectors before `start` (track `track`'s INDEX 01) at or after `lower`: the first
// sector whose Q names the track, found by bisection, confirmed by its neighbours.
u32 FindPregap(QReader& q, u32 lower, u32 start, u8 track) {
  if (start <= lower) return 0;
  if (!q.InTrack(start - 1, track, lower, start)) return 0;  // gapless: the common case
  u32 lo = lower;                                            // may be in the track
  u32 hi = start - 1;                                        // in the track
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (q.InTrack(mid, track, lower, start)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // The sector after the first must agree, and the one before (if looked at) must not.
  if (hi + 1 < start && !q.InTrack(hi + 1, track, lower, start)) return 0;
  if (hi > lower && q.InTrack(hi - 1, track, lower, start)) return 0;
  return start - hi;
}

// The MCN and the track's ISRC from the Q of the track's first sectors: ADR 2 and 3 frames come
// at least once in every 100.
void ScanCodes(DiscInfo& disc, TrackEntry& row, u32 sectors) {
  constexpr u32 kScan = 100;
  constexpr u32 kPerRead = 25;
  // A data track has no ISRC, and a disc with an MCN carries it in its audio.
  const bool audio = row.dataMode == DATA_MODE_UNKNOWN;
  if (!audio) return;
  std::vector<u8> buffer(static_cast<size_t>(kPerRead) * kRawPwSectorSize);
  const u32 scan = std::min(kScan, sectors);
  for (u32 p = 0; p < scan; p += kPerRead) {
    const u32 n = std::min(kPerRead, scan - p);
    if (!ReadSectors(row.startLba + p, n, buffer.data(), n * kRawPwSectorSize, READ_MODE_RAW_PW)) {
      // A drive that takes fewer sectors at a time is asked for one at a time.
      for (u32 i = 0; i < n; ++i) {
        if (!ReadSectors(row.startLba + p + i, 1,
                         buffer.data() + static_cast<size_t>(i) * kRawPwSectorSize,
                         kRawPwSectorSize, READ_MODE_RAW_PW)) {
          return;
        }
      }
    }
    for (u32 i = 0; i < n; ++i) {
      const SubQ q = DecodeRawSubQ(std::span<const u8>(buffer).subspan(
          static_cast<size_t>(i) * kRawPwSectorSize + kRawSectorSize, kSubchannelSize));
      if (!q.valid) continue;
      if (q.adr == 2 && disc.mcn[0] == 0) std::memcpy(disc.mcn, q.text, 13);
      if (q.adr == 3 && audio && row.isrc[0] == 0) std::memcpy(row.isrc, q.text, 12);
    }
    if (row.isrc[0] != 0 && disc.mcn[0] != 0) return;
  }
}

// Whether the drive gives Q at all: a valid ADR 1 frame among the first sectors of the first
// track that names it.
bool DriveGivesQ(QReader& q, const TrackEntry& first, u32 sectors) {
  constexpr u32 kTries = 8;
  for (u32 i = 0; i < std::min(kTries, sectors); ++i) {
    const SubQ s = q.At(first.startLba + i);
    if (s.valid && s.adr == 1 && s.track == first.trackNo) return true;
  }
  return false;
}

}  // namespace

DiscLayout PlanDiscLayout(DiscInfo& disc, bool useQ) {
  DiscLayout layout;
  const u32 rows = std::min(disc.trackCount, kMaxTracks);
  if (rows == 0) return layout;
  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc.tracks[i];
    row.pregapSectors = 0;
    if (disc.discClass != DISC_CLASS_DVD) {
      row.qControl = static_cast<u8>(row.trackControl & 0x0F);
      row.qControlKnown = true;
    }
  }
  if (disc.discClass == DISC_CLASS_DVD) {
    for (u32 i = 0; i < rows; ++i) disc.tracks[i].length = TrackSectors(disc, disc.tracks[i]);
    layout.sessionCount = 1;
    layout.sessions[0] =
        SessionSpan{1, disc.tracks[0].startLba,
                    disc.tracks[rows - 1].startLba + disc.tracks[rows - 1].length, 0, rows};
    return layout;
  }

  // Sessions and their lead-outs: the last track of a session runs to it.
  for (u32 i = 0; i < rows;) {
    u32 j = i;
    while (j + 1 < rows && disc.tracks[j + 1].session == disc.tracks[i].session) ++j;
    SessionSpan& span = layout.sessions[layout.sessionCount++];
    span.session = disc.tracks[i].session;
    span.firstRow = i;
    span.rowCount = j - i + 1;
    const TrackEntry& last = disc.tracks[j];
    span.endLba = last.startLba + TrackSectors(disc, last);
    // The tracks of a session follow one another: whatever the table says of their lengths, a
    // track holds every sector up to the next one's start.
    for (u32 k = i; k < j; ++k) {
      TrackEntry& row = disc.tracks[k];
      const u32 next = disc.tracks[k + 1].startLba;
      row.length = next > row.startLba ? next - row.startLba : 0;
    }
    disc.tracks[j].length = span.endLba > last.startLba ? span.endLba - last.startLba : 0;
    i = j + 1;
  }

  // Audio before track 1's INDEX 01 is track 1's INDEX 00 from LBA 0.
  TrackEntry& first = disc.tracks[0];
  first.pregapSectors = first.startLba;

  // One track of data has no pregap to look for beyond the one from LBA 0.
  QReader q;
  if (rows == 1 && !HasAudioTrack(disc)) useQ = false;
  layout.subchannelQ = useQ && DriveGivesQ(q, first, first.length);
  if (layout.subchannelQ) {
    constexpr u32 kLongestSessionPregap = 60 * kFramesPerSecond;
    for (u32 s = 0; s < layout.sessionCount; ++s) {
      const SessionSpan& span = layout.sessions[s];
      for (u32 k = span.firstRow; k < span.firstRow + span.rowCount; ++k) {
        TrackEntry& row = disc.tracks[k];
        if (k == 0) continue;
        u32 lower = 0;
        if (k == span.firstRow) {
          // A later session's first track: its pregap lies after the lead-in, never before the
          // session before ends.
          const u32 previousEnd = layout.sessions[s - 1].endLba;
          lower = std::max(previousEnd, row.startLba > kLongestSessionPregap
                                            ? row.startLba - kLongestSessionPregap
                                            : 0);
        } else {
          lower = disc.tracks[k - 1].startLba + 1;
        }
        row.pregapSectors = FindPregap(q, lower, row.startLba, row.trackNo);
        if (k > span.firstRow) disc.tracks[k - 1].length -= row.pregapSectors;
      }
    }
    for (u32 k = 0; k < rows; ++k) ScanCodes(disc, disc.tracks[k], disc.tracks[k].length);
  }
  for (u32 s = 0; s < layout.sessionCount; ++s) {
    SessionSpan& span = layout.sessions[s];
    span.firstLba = RowFirstLba(disc.tracks[span.firstRow]);
  }
  return layout;
}
