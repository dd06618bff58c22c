// Reading: READ(10), READ(12) and READ CD, the fault rules on sectors, and the drive's pace.
#include <thread>

#include "DriveImpl.h"

namespace kvxsim {

namespace {

// Where the sectors from lba (up to end) that lie in track t and share the type of the first
// end: the rest of the track, unless frames recorded there may differ.
int64_t TypeRunEnd(const LaidTrack& t, int64_t lba, int64_t end) {
  const int64_t last = std::min(t.end(), end);
  if (!t.recorded || !t.recorded->AnyIn(lba, last)) return last;
  return lba + 1;
}

}  // namespace

// Applies unreadable and slow rules to one sector of a read; returns the sense to fail with.
std::optional<Sense> Drive::Impl::SectorFaults(uint8_t opcode, int64_t lba,
                                               std::vector<Fault*>& fired, uint64_t& delayMs) {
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
void Drive::Impl::Pace(uint64_t sectors, uint64_t extraMs) {
  using Clock = std::chrono::steady_clock;
  uint64_t nanos = extraMs * 1000000;
  if (personality.sectorsPerSecond != 0)
    nanos += sectors * 1000000000 / personality.sectorsPerSecond;
  if (nanos == 0) return;
  const Clock::time_point now = Clock::now();
  const uint64_t aheadSectors = std::max<uint64_t>(1, personality.bufferKiB / 2u);
  const auto ahead = std::chrono::microseconds(
      personality.sectorsPerSecond != 0 ? aheadSectors * 1000000 / personality.sectorsPerSecond
                                        : 0);
  if (paceUntil_ + ahead < now || paceUntil_ > now + std::chrono::seconds(3600)) paceUntil_ = now;
  paceUntil_ += std::chrono::nanoseconds(nanos);
  std::this_thread::sleep_until(paceUntil_);
}

uint32_t Drive::Impl::ReadableRun(uint8_t opcode, int64_t lba, uint32_t count,
                                  std::vector<Fault*>& fired, uint64_t& delayMs,
                                  std::optional<Sense>* bad) {
  // Sector by sector only where a rule of this command reaches or sectors may be unwritten; a
  // run of a track that neither touches reads as a whole.
  const int64_t end = lba + count;
  const bool ruled = std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
    return OpcodeMatches(f, opcode) && f.first < end && f.last >= lba;
  });
  uint32_t good = 0;
  while (good < count) {
    const int64_t l = lba + good;
    const LaidTrack& t = *layout.TrackAt(l);
    if (!ruled && (!layout.cd || t.content.kind != Content::Kind::Recorded)) {
      good += static_cast<uint32_t>(std::min(t.end(), end) - l);
      continue;
    }
    *bad = SectorFaults(opcode, l, fired, delayMs);
    if (!*bad && !Readable(t, l, layout.cd)) *bad = sense::kUnrecoveredReadError;
    if (*bad) break;
    ++good;
  }
  return good;
}

Result Drive::Impl::ReadBlocks(Ctx& c, int64_t lba, uint32_t count) {
  const uint64_t bytes = static_cast<uint64_t>(count) * 2048;
  if (TransferTooLarge(count, bytes)) return Check(sense::kInvalidFieldInCdb);
  if (count == 0) return {};
  for (int64_t l = lba; l < lba + count;) {
    const LaidTrack* t = layout.TrackAt(l);
    if (t == nullptr) return Check(sense::kLbaOutOfRange, l);
    const SectorType type = TypeOf(*t, l);
    if (type == SectorType::Audio || type == SectorType::Mode2Form2 ||
        type == SectorType::Mode2Formless)
      return Check(sense::kIllegalModeForTrack, l);
    l = TypeRunEnd(*t, l, lba + count);
  }
  if (c.direction != Direction::In && c.direction != Direction::Any) return DataPhaseError(c);
  if (c.data == nullptr || c.dataLength < bytes) return DataPhaseError(c);
  std::vector<Fault*> fired;
  uint64_t delay = 0;
  // Fault rules and unwritten sectors first: the read stops at the first bad sector.
  std::optional<Sense> bad;
  const uint32_t good = ReadableRun(c.cdb[0], lba, count, fired, delay, &bad);
  ForEachTrackRun(lba, good, [&](const LaidTrack& t, int64_t from, uint32_t n) {
    ReadUserRange(t, from, n, c.data + static_cast<size_t>(from - lba) * 2048, scratch_);
  });
  if (good != 0) position_ = lba + good - 1;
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

Result Drive::Impl::Read10(Ctx& c) {
  return ReadBlocks(c, static_cast<int32_t>(be::Load32(c.cdb + 2)), be::Load16(c.cdb + 7));
}

Result Drive::Impl::Read12(Ctx& c) {
  return ReadBlocks(c, static_cast<int32_t>(be::Load32(c.cdb + 2)), be::Load32(c.cdb + 6));
}

Drive::Impl::Fields Drive::Impl::FieldsOf(SectorType type) {
  switch (type) {
    case SectorType::Mode2Form1: return {16, 8, 24, 2048, 2072, 280};
    case SectorType::Mode2Form2: return {16, 8, 24, 2324, 2348, 4};
    case SectorType::Mode2Formless: return {16, 0, 16, 2336, 2352, 0};
    case SectorType::Audio:
    case SectorType::Mode1: break;
  }
  return {16, 0, 16, 2048, 2064, 288};
}

uint32_t Drive::Impl::MainSize(SectorType type, uint8_t flags) {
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

Result Drive::Impl::ReadCd(Ctx& c) {
  const uint8_t expected = (c.cdb[1] >> 2) & 0x07;
  const int64_t lba = static_cast<int32_t>(be::Load32(c.cdb + 2));
  const uint32_t count = be::Load24(c.cdb + 6);
  const uint8_t flags = c.cdb[9];
  const uint8_t sub = c.cdb[10] & 0x07;
  const uint8_t main = flags & 0xF8;
  const uint8_t errors = (flags >> 1) & 0x03;  // 01b C2 pointers, 10b with the block error byte
  if (!layout.cd) return Check(sense::kIllegalModeForTrack);
  if (errors == 3 || (errors != 0 && !personality.c2)) return Check(sense::kInvalidFieldInCdb);
  if (sub != 0 && sub != 1 && sub != 2) return Check(sense::kInvalidFieldInCdb);
  if (sub == 1 && !personality.readCdRawPw) return Check(sense::kInvalidFieldInCdb);
  if (sub == 2 && !personality.readCdQ) return Check(sense::kInvalidFieldInCdb);
  if (main == 0xF8 && !personality.readCdRaw) return Check(sense::kInvalidFieldInCdb);
  if (main != 0xF8 && main != 0 && !personality.readCdOther)
    return Check(sense::kInvalidFieldInCdb);
  if (expected > 5) return Check(sense::kIllegalModeForTrack);
  const uint32_t subSize = sub == 1 ? 96 : (sub == 2 ? 16 : 0);
  const uint32_t c2Size = errors == 1 ? 294 : (errors == 2 ? 296 : 0);

  uint64_t bytes = 0;
  for (int64_t l = lba; l < lba + count;) {
    const LaidTrack* t = layout.TrackAt(l);
    if (t == nullptr) return Check(sense::kLbaOutOfRange, l);
    const SectorType type = TypeOf(*t, l);
    static constexpr SectorType kExpected[] = {SectorType::Audio,      SectorType::Audio,
                                               SectorType::Mode1,      SectorType::Mode2Formless,
                                               SectorType::Mode2Form1, SectorType::Mode2Form2};
    if (expected != 0 && type != kExpected[expected]) return Check(sense::kIllegalModeForTrack, l);
    const int64_t next = TypeRunEnd(*t, l, lba + count);
    bytes += static_cast<uint64_t>(next - l) * (MainSize(type, flags) + c2Size + subSize);
    l = next;
  }
  if (TransferTooLarge(count, bytes)) return Check(sense::kInvalidFieldInCdb);
  if (bytes == 0) return {};
  if (c.direction != Direction::In && c.direction != Direction::Any) return DataPhaseError(c);
  if (c.data == nullptr || c.dataLength < bytes) return DataPhaseError(c);

  std::vector<Fault*> fired;
  uint64_t delay = 0;
  std::optional<Sense> bad;
  const uint32_t good = ReadableRun(c.cdb[0], lba, count, fired, delay, &bad);
  uint8_t* out = c.data;
  audioCacheLba_ = INT64_MIN;  // the C2 rules' counts moved on since the last command
  std::array<uint8_t, 294> c2Bits{};
  // The raw sectors of a stretch come in one read; the selected fields go out from them.
  constexpr uint32_t kChunk = 64;
  ForEachTrackRun(lba, good, [&](const LaidTrack& t, int64_t from, uint32_t n) {
    for (uint32_t k = 0; k < n; k += kChunk) {
      const uint32_t m = std::min(kChunk, n - k);
      const int64_t first = from + k;
      const bool audioAsRead = t.mode == TrackMode::Audio && AudioNeedsWork(first, first + m);
      if (flags == 0xF8 && sub == 0 && !audioAsRead &&
          !(t.recorded && t.recorded->AnyIn(first, first + m))) {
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
        c2Bits.fill(0);
        if (type == SectorType::Audio) {
          if (audioAsRead) {
            std::array<uint8_t, 2352> audio{};
            AudioAsRead(l, audio.data(), c2Bits.data());
            if (MainSize(type, flags) != 0) std::memcpy(out, audio.data(), 2352);
          } else if (MainSize(type, flags) != 0) {
            std::memcpy(out, raw, 2352);
          }
          if (MainSize(type, flags) != 0) out += 2352;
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
        if (c2Size != 0) {
          std::memcpy(out, c2Bits.data(), 294);
          out += 294;
          if (c2Size == 296) {
            uint8_t any = 0;
            for (uint8_t b : c2Bits) any |= b;
            *out++ = any;  // the block error byte: every C2 byte ORed together
            *out++ = 0;    // pad
          }
        }
        if (sub != 0) {
          const auto q = SubQOf(layout, t, l);
          if (sub == 1) {
            InterleaveSubchannel(t.IndexAt(l) == 0, q,
                                 std::span<uint8_t, 96>(out, 96));  // P marks the pause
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
  CountC2Reads(lba, good);
  if (good != 0) position_ = lba + good - 1;
  Pace(good, delay);
  if (bad) {
    Result r = Check(*bad, lba + good);
    r.transferred = static_cast<uint32_t>(out - c.data);
    return r;
  }
  Result r;
  r.transferred = static_cast<uint32_t>(bytes);
  return r;
}

// --- audio as a drive reads it: C2 damage and the read offset ---------------------------------

namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool Drive::Impl::AudioNeedsWork(int64_t first, int64_t end) const {
  if (personality.readOffset != 0) return true;
  for (const Fault& f : faults) {
    if (f.kind == Fault::Kind::C2 && f.first < end && f.last >= first) return true;
  }
  return false;
}

void Drive::Impl::DamagedAudio(int64_t lba, uint8_t* out, uint8_t* c2) {
  std::memset(out, 0, 2352);
  std::memset(c2, 0, 294);
  const LaidTrack* t = layout.TrackAt(lba);
  if (t == nullptr || TypeOf(*t, lba) != SectorType::Audio || !Readable(*t, lba, true)) return;
  ReadRaw(*t, lba, std::span<uint8_t, 2352>(out, 2352));
  for (size_t i = 0; i < faults.size(); ++i) {
    const Fault& f = faults[i];
    if (f.kind != Fault::Kind::C2 || lba < f.first || lba > f.last) continue;
    // Which read of the sector this is; a rule for every read tells reads apart by its count of
    // commands instead, and keeps no count per sector.
    uint32_t n = f.hits;
    if (f.times != 0) {
      const auto read = c2Reads_.find({i, lba});
      n = read == c2Reads_.end() ? 0 : read->second;
      if (n >= f.times) continue;
    }
    // Eight samples of the sector, others at each read, each changed in all four bytes.
    uint64_t h =
        Mix(static_cast<uint64_t>(lba) * 0x100000001B3ull ^ (static_cast<uint64_t>(n) << 40) ^ i);
    const size_t base = h % 588;
    for (size_t k = 0; k < 8; ++k) {
      h = Mix(h + k);
      const size_t sample = (base + k * 73) % 588;
      for (size_t b = 0; b < 4; ++b) {
        const size_t at = sample * 4 + b;
        out[at] = static_cast<uint8_t>(out[at] ^ (static_cast<uint8_t>(h >> (8 * b)) | 0x01));
        c2[at / 8] = static_cast<uint8_t>(c2[at / 8] | (0x80 >> (at % 8)));
      }
    }
  }
}

void Drive::Impl::AudioAsRead(int64_t lba, uint8_t* out, uint8_t* c2) {
  if (personality.readOffset == 0) {
    DamagedAudio(lba, out, c2);
    return;
  }
  // The stream of the disc's audio bytes, read readOffset samples early: this sector's answer
  // is the end of one disc sector and the start of the next.
  const int64_t from = lba * 2352 - static_cast<int64_t>(personality.readOffset) * 4;
  const int64_t sector = FloorDiv(from, 2352);
  const size_t skip = static_cast<size_t>(from - sector * 2352);
  std::memset(c2, 0, 294);
  for (int part = 0; part < 2; ++part) {
    const int64_t s = sector + part;
    if (audioCacheLba_ != s) {
      DamagedAudio(s, audioCache_.data(), audioCacheBits_.data());
      audioCacheLba_ = s;
    }
    const size_t begin = part == 0 ? skip : 0, end = part == 0 ? 2352 : skip;
    for (size_t j = begin; j < end; ++j) {
      const size_t to = part == 0 ? j - skip : 2352 - skip + j;
      out[to] = audioCache_[j];
      if (audioCacheBits_[j / 8] & (0x80 >> (j % 8)))
        c2[to / 8] = static_cast<uint8_t>(c2[to / 8] | (0x80 >> (to % 8)));
    }
  }
}

void Drive::Impl::CountC2Reads(int64_t lba, uint32_t count) {
  for (size_t i = 0; i < faults.size(); ++i) {
    Fault& f = faults[i];
    if (f.kind != Fault::Kind::C2) continue;
    bool fired = false;
    for (int64_t l = std::max(lba, f.first); l < lba + count && l <= f.last; ++l) {
      const LaidTrack* t = layout.TrackAt(l);
      if (t == nullptr || TypeOf(*t, l) != SectorType::Audio) continue;
      if (f.times == 0) {
        fired = true;
        break;
      }
      uint32_t& n = c2Reads_[{i, l}];
      fired = fired || n < f.times;
      if (n != UINT32_MAX) ++n;
    }
    if (fired) ++f.hits;
  }
}

}  // namespace kvxsim
