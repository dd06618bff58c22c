// Reading: READ(10), READ(12) and READ CD, the fault rules on sectors, and the drive's pace.
#include <thread>

#include "DriveImpl.h"

namespace kvxsim {

// Applies unreadable and slow rules to one sector of a read; returns the sense to fail with.
std::optional<Sense> Drive::Impl::SectorFaults(uint8_t opcode, int64_t lba, std::vector<Fault*>& fired,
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
void Drive::Impl::Pace(uint64_t sectors, uint64_t extraMs) {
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

Result Drive::Impl::ReadBlocks(Ctx& c, int64_t lba, uint32_t count) {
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
  Result r;
  r.transferred = static_cast<uint32_t>(bytes);
  return r;
}

}  // namespace kvxsim
