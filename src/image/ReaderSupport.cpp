#include "image/ReaderSupport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "disc/CdInfo.h"
#include "runtime/ErrorLog.h"
#include "runtime/Notify.h"
#include "kvxdisc/kvxdisc.h"
#include "scsi/Mmc.h"

namespace {

void StoreHostValue(u32* where, u32 value) {
  if (where != nullptr) std::atomic_ref<u32>(*where).store(value, std::memory_order_relaxed);
}

std::atomic<int> gFailAllocations{0};

constexpr std::array<u8, kMaxSectorSize> kZeroSector{};

}  // namespace

bool HasAudioTrack(const DiscInfo& disc) {
  const u32 rows = std::min(disc.trackCount, kMaxTracks);
  for (u32 t = 0; t < rows; ++t) {
    if (disc.tracks[t].dataMode == DATA_MODE_UNKNOWN) return true;
  }
  return false;
}

i32 ChooseReadMode(const DiscInfo& disc, i32 asked) {
  if (disc.discClass == DISC_CLASS_DVD) return READ_MODE_USER_DATA;
  if (asked == READ_MODE_BY_DISC) {
    // Audio has no 2048-byte form, and the user data of a mode 2 track is not all of it (a form
    // 2 sector holds 2324 bytes): those discs are read whole. A disc of mode 1 data alone is all
    // user data, and reads as such.
    const u32 rows = std::min(disc.trackCount, kMaxTracks);
    for (u32 t = 0; t < rows; ++t) {
      const u8 mode = disc.tracks[t].dataMode;
      if (mode == DATA_MODE_UNKNOWN || mode == DATA_MODE_2) return READ_MODE_RAW;
    }
    return READ_MODE_USER_DATA;
  }
  if (asked != READ_MODE_RAW && asked != READ_MODE_RAW_PW) asked = READ_MODE_USER_DATA;
  if (asked == READ_MODE_USER_DATA && HasAudioTrack(disc)) return READ_MODE_RAW;
  return asked;
}

const char* NoDiscReason(NoDisc why) {
  switch (why) {
    case NoDisc::None: break;
    case NoDisc::NoMedium: return "no meidum or door opened";
    case NoDisc::Blank: return "blank disc, nothing to read";
    case NoDisc::NoTracks: return "no track on the disc";
    case NoDisc::InspectionFailed: return "the disc could not be inspected";
  }
  return "";
}

namespace {
ReadReport gReport;
}  // namespace

const ReadReport& LastReadReport() { return gReport; }

ReadReport& StartReadReport(const ReadRequest& request) {
  ReadReport& report = request.report != nullptr ? *request.report : gReport;
  report = ReadReport{};
  report.started = true;
  return report;
}

void PublishReadReport(const ReadRequest& request) {
  if (request.report != nullptr && request.report != &gReport) gReport = *request.report;
}

ReadHost::ReadHost(const ReadRequest& request)
    : ReadHost(request.window, request.abortFlag, request.totalSectors, request.doneSectors) {
  report_ = request.report != nullptr ? request.report : &gReport;
  paranoid_ = request.paranoid;
}

bool ReadHost::AbortRequested() const {
  return abortFlag_ != nullptr &&
         std::atomic_ref<u32>(*abortFlag_).load(std::memory_order_relaxed) != 0;
}

void ReadHost::ClearAbort() { StoreHostValue(abortFlag_, 0); }

void ReadHost::Total(u32 sectorCount) {
  PostDiscNotify(window_, NOTIFY_READ_TOTAL, sectorCount);
  StoreHostValue(totalSectors_, sectorCount);
}

void ReadHost::TrackStart(u32 lba) { PostDiscNotify(window_, NOTIFY_TRACK_START, lba); }

void ReadHost::Progress(u32 done) {
  PostDiscNotify(window_, NOTIFY_READ_PROGRESS, done);
  StoreHostValue(doneSectors_, done);
}

void ReadHost::ReadError(u32 lba) { PostDiscNotify(window_, NOTIFY_READ_ERROR, lba); }

void ReadHost::Result(u32 value) { PostDiscNotify(window_, NOTIFY_READ_RESULT, value); }

i32 ReadHost::Failed(const char* logLine) {
  Result(0);
  theErrorLog.Append(logLine);
  return 0;
}

i32 ReadHost::NothingToRead(const char* reader, NoDisc why) {
  Result(0);
  (report_ != nullptr ? *report_ : gReport).noDisc = why;
  LogFormat("%s: %s \r\n", reader, NoDiscReason(why));
  return -1;
}

i32 ReadHost::Aborted(const char* logLine) {
  ClearAbort();
  Result(2);
  theErrorLog.Append(logLine);
  return 2;
}

std::unique_ptr<DiscInfo> InspectDisc(const ReadHost& host, NoDisc* noDisc) {
  // A drive that has just been given a disc answers "becoming ready" or a unit attention for a
  // while; asked at once it would look empty.
  WaitForUnitReady(kUnitReadyLimitMs, kUnitReadyPollMs,
                   [](const void* h) { return static_cast<const ReadHost*>(h)->AbortRequested(); }, &host);
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  const int inspected = GetCDInfo(disc.get());
  DumpDiscInfo(*disc);
  if (disc->doorStatus != DOOR_HAS_MEDIUM) {
    *noDisc = NoDisc::NoMedium;
  } else if (inspected == 0) {
    *noDisc = NoDisc::InspectionFailed;
  } else if (disc->discStatus == DISC_BLANK) {
    *noDisc = NoDisc::Blank;
  } else if (disc->trackCount == 0 || disc->sectorCount == 0) {
    *noDisc = NoDisc::NoTracks;
  } else {
    *noDisc = NoDisc::None;
  }
  return disc;
}

u32 TrackSectors(const DiscInfo& disc, const TrackEntry& track) {
  if (track.startLba >= disc.sectorCount) return 0;
  return std::min(track.length, disc.sectorCount - track.startLba);
}

std::unique_ptr<u8[]> AllocateChunkBuffer() {
  int pending = gFailAllocations.load();
  while (pending > 0) {
    if (gFailAllocations.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  return std::unique_ptr<u8[]>(new (std::nothrow) u8[kChunkBufferSize]);
}

void FailChunkAllocations(int count) { gFailAllocations.store(count > 0 ? count : 0); }

int SectorReadable(u32 lba, int mode) {
  std::array<u8, kMaxSectorSize> sector{};
  return ReadSectors(lba, 1, sector.data(), SectorSizeOfMode(mode), mode) ? 1 : 0;
}

namespace {

// A track that can answer in the mode: any in raw modes; in user data only a data track (audio
// has no user data to give).
bool Answers(const TrackEntry& row, i32 mode) {
  return mode != READ_MODE_USER_DATA || row.dataMode != DATA_MODE_UNKNOWN;
}

bool InTrack(const DiscInfo& disc, u32 lba, i32 mode) {
  const u32 rows = std::min(disc.trackCount, kMaxTracks);
  for (u32 t = 0; t < rows; ++t) {
    const TrackEntry& row = disc.tracks[t];
    if (Answers(row, mode) && lba >= row.startLba && lba - row.startLba < TrackSectors(disc, row)) return true;
  }
  return false;
}

std::vector<u32> ModeCheckSectors(const DiscInfo& disc, i32 mode) {
  constexpr u32 kFirst = 16;
  constexpr u32 kLookAhead = 64;  // sectors past 16 looked at for ones inside a track
  std::vector<u32> lbas;
  for (u32 lba = kFirst; lba < kFirst + kLookAhead && lbas.size() < kModeCheckSectors; ++lba) {
    if (InTrack(disc, lba, mode)) lbas.push_back(lba);
  }
  const u32 rows = std::min(disc.trackCount, kMaxTracks);
  for (u32 t = 0; t < rows && lbas.empty(); ++t) {
    const TrackEntry& row = disc.tracks[t];
    if (!Answers(row, mode)) continue;
    const u32 n = std::min(TrackSectors(disc, row), kModeCheckSectors);
    for (u32 i = 0; i < n; ++i) lbas.push_back(row.startLba + i);
  }
  return lbas;
}

}  // namespace

i32 CheckReadMode(const DiscInfo& disc, i32 mode, bool rawFallback) {
  for (u32 lba : ModeCheckSectors(disc, mode)) {
    if (SectorReadable(lba, mode)) return mode;
  }
  if (mode == READ_MODE_RAW || !rawFallback) return -1;
  const std::vector<u32> lbas = ModeCheckSectors(disc, READ_MODE_RAW);
  for (u32 lba : lbas) {
    if (SectorReadable(lba, READ_MODE_RAW)) return READ_MODE_RAW;
  }
  return -1;
}

u32 ProbeBlockCount(int mode, u32 lba, u32 sectors, std::span<u8> chunk) {
  auto countsFrom = [&](u32 at) -> u32 {
    for (u32 count = kChunkSectors; count > 0; --count) {
      const u32 length = count * kMaxSectorSize;
      if (length > chunk.size()) continue;
      if (ReadSectors(at, count, chunk.data(), length, mode)) return count;
    }
    return 0;
  };
  if (const u32 count = countsFrom(lba)) return count;
  // Each later place is first asked for one sector: a bad one costs one command, not 32.
  constexpr u32 kNearby = 4;
  for (u64 offset = 1; offset < sectors; offset = offset < kNearby ? offset + 1 : offset * 2) {
    const u32 at = lba + static_cast<u32>(offset);
    if (!ReadSectors(at, 1, chunk.data(), kMaxSectorSize, mode)) continue;
    if (const u32 count = countsFrom(at)) return count;
  }
  return 1;
}

bool RetrySectorBySector(ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                         std::span<u8> chunk, std::span<u8> scratch, ZeroedSectors* zeroed,
                         u64 chunkOffset) {
  if (sectorSize == 0 || scratch.size() < sectorSize) return true;
  count = std::min<u32>(count, static_cast<u32>(chunk.size() / sectorSize));
  for (u32 j = 0; j < count; ++j) {
    if (host.AbortRequested()) return false;
    const u32 lba = firstLba + j;
    const u64 place = static_cast<u64>(j) * sectorSize;
    if (ReadSectors(lba, 1, scratch.data(), sectorSize, mode)) {
      if (zeroed != nullptr) zeroed->Remove(lba, 1);
    } else {
      host.ReadError(lba);
      std::memset(scratch.data(), 0, sectorSize);
      if (zeroed != nullptr) zeroed->Add(lba, 1, chunkOffset + place, sectorSize, false);
    }
    std::memcpy(chunk.data() + place, scratch.data(), sectorSize);
  }
  return true;
}

Reread RereadChunk(const ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                   std::span<u8> chunk) {
  if (sectorSize == 0 || u64{count} * sectorSize > chunk.size()) return Reread::Unreadable;
  for (u32 j = 0; j < count; ++j) {
    if (host.AbortRequested()) return Reread::Aborted;
    if (!ReadSectors(firstLba + j, 1, chunk.data() + static_cast<size_t>(j) * sectorSize, sectorSize, mode)) {
      return Reread::Unreadable;
    }
  }
  return Reread::Whole;
}

u32 SkipLength(u32 lba, u32 chunkSectors, u32 sectorsLeft, int mode) {
  const u32 distance = ProbeSkipDistance(lba, mode);
  return std::min(std::max(distance, chunkSectors), sectorsLeft);
}

ZeroFill WriteZeroSectors(CFileExt& image, u32 count, u32 sectorSize, const ReadHost* pollAbort) {
  sectorSize = std::min(sectorSize, kMaxSectorSize);
  for (u32 i = 0; i < count; ++i) {
    if (!image.Write(kZeroSector.data(), sectorSize)) return ZeroFill::WriteFailed;
    if (pollAbort != nullptr && pollAbort->AbortRequested()) return ZeroFill::Aborted;
  }
  return ZeroFill::Done;
}

void ZeroedSectors::Carve(u32 lba, u32 count) {
  if (count == 0) return;
  const u64 end = u64{lba} + count;
  auto it = runs_.upper_bound(lba);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < end) {
    const u32 first = it->first;
    const Run run = it->second;
    const u64 runEnd = u64{first} + run.count;
    if (runEnd <= lba) {
      ++it;
      continue;
    }
    it = runs_.erase(it);
    if (first < lba) runs_[first] = Run{lba - first, run.imageOffset, run.sectorSize, run.tried};
    if (runEnd > end) {
      const u32 skipped = static_cast<u32>(end - first);
      runs_[static_cast<u32>(end)] = Run{static_cast<u32>(runEnd - end),
                                         run.imageOffset + u64{skipped} * run.sectorSize,
                                         run.sectorSize, run.tried};
      break;
    }
  }
}

void ZeroedSectors::Add(u32 lba, u32 count, u64 imageOffset, u32 sectorSize, bool tried) {
  if (count == 0) return;
  Carve(lba, count);
  // Joined to the run before when it simply continues it, so that a long loss is one run.
  auto next = runs_.lower_bound(lba);
  if (next != runs_.begin()) {
    auto before = std::prev(next);
    Run& run = before->second;
    if (u64{before->first} + run.count == lba && run.tried == tried && run.sectorSize == sectorSize &&
        run.imageOffset + u64{run.count} * sectorSize == imageOffset) {
      run.count += count;
      return;
    }
  }
  runs_[lba] = Run{count, imageOffset, sectorSize, tried};
}

void ZeroedSectors::Remove(u32 lba, u32 count) { Carve(lba, count); }

bool ZeroedSectors::AnyWaiting() const {
  return std::any_of(runs_.begin(), runs_.end(), [](const auto& r) { return !r.second.tried; });
}

bool ZeroedSectors::AnyIn(u32 lba, u32 count) const {
  if (count == 0) return false;
  auto it = runs_.upper_bound(lba);
  if (it != runs_.begin()) {
    const auto before = std::prev(it);
    if (u64{before->first} + before->second.count > lba) return true;
  }
  return it != runs_.end() && it->first < u64{lba} + count;
}

ZeroFill ZeroedSectors::RetryWaiting(ReadHost& host, CFileExt& image, int mode, std::span<u8> scratch) {
  std::vector<std::pair<u32, Run>> waiting;
  for (const auto& [lba, run] : runs_) {
    if (!run.tried) waiting.emplace_back(lba, run);
  }
  if (waiting.empty()) return ZeroFill::Done;
  const u64 resume = image.Tell();
  ZeroFill outcome = ZeroFill::Done;
  for (const auto& [first, run] : waiting) {
    if (run.sectorSize == 0 || scratch.size() < run.sectorSize) continue;
    u32 j = 0;
    for (; j < run.count; ++j) {
      if (host.AbortRequested()) {
        outcome = ZeroFill::Aborted;
        break;
      }
      const u32 lba = first + j;
      if (!ReadSectors(lba, 1, scratch.data(), run.sectorSize, mode)) {
        host.ReadError(lba);
        continue;
      }
      if (!image.SeekTo(run.imageOffset + u64{j} * run.sectorSize) ||
          !image.Write(scratch.data(), run.sectorSize)) {
        outcome = ZeroFill::WriteFailed;
        break;
      }
      Remove(lba, 1);
    }
    // What failed on its own now is what the image keeps as zeros.
    const u64 end = u64{first} + j;
    for (auto it = runs_.lower_bound(first); it != runs_.end() && it->first < end; ++it) {
      if (u64{it->first} + it->second.count <= end) it->second.tried = true;
    }
    if (outcome != ZeroFill::Done) break;
  }
  if (!image.SeekTo(resume) && outcome == ZeroFill::Done) outcome = ZeroFill::WriteFailed;
  return outcome;
}

u32 ZeroedSectors::Count() const {
  u32 n = 0;
  for (const auto& [lba, run] : runs_) n += run.count;
  return n;
}

std::vector<LbaRange> ZeroedSectors::Ranges() const {
  std::vector<LbaRange> ranges;
  for (const auto& [lba, run] : runs_) {
    const u32 last = lba + run.count - 1;
    if (!ranges.empty() && u64{ranges.back().last} + 1 == lba) {
      ranges.back().last = last;
    } else {
      ranges.push_back({lba, last});
    }
  }
  return ranges;
}

void NoteCdText(const CdText& text, ReadReport& report) {
  report.cdText = !text.Empty();
  report.cdTextTitle = text.disc.title;
  report.cdTextPerformer = text.disc.performer;
  report.cdTextBadPacks = text.badPacks;
}

void ReportZeroedSectors(const ZeroedSectors& zeroed, ReadReport& report) {
  report.zeroFilled = zeroed.Count();
  report.zeroRanges = zeroed.Ranges();
  if (report.zeroFilled == 0) return;
  LogFormat("Unreadable sectors stored as zeros: %u\r\n", report.zeroFilled);
  for (const LbaRange& r : report.zeroRanges) {
    if (r.first == r.last) {
      LogFormat("  LBA %u\r\n", r.first);
    } else {
      LogFormat("  LBA %u-%u\r\n", r.first, r.last);
    }
  }
}
