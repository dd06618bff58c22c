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

i32 ReadHost::Aborted(const char* logLine) {
  ClearAbort();
  Result(2);
  theErrorLog.Append(logLine);
  return 2;
}

std::unique_ptr<DiscInfo> InspectDisc() {
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  GetCDInfo(disc.get());
  DumpDiscInfo(*disc);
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

u32 ProbeBlockCount(int mode, std::span<u8> chunk) {
  for (u32 count = kChunkSectors; count > 0; --count) {
    const u32 length = count * kMaxSectorSize;
    if (length > chunk.size()) continue;
    if (ReadSectors(0, count, chunk.data(), length, mode)) return count;
  }
  return 0;
}

bool RetrySectorBySector(ReadHost& host, u32 firstLba, u32 count, int mode, u32 sectorSize,
                         std::span<u8> chunk, std::span<u8> scratch, BadSector fill) {
  if (sectorSize == 0 || scratch.size() < sectorSize) return true;
  count = std::min<u32>(count, static_cast<u32>(chunk.size() / sectorSize));
  for (u32 j = 0; j < count; ++j) {
    if (host.AbortRequested()) return false;
    const u32 lba = firstLba + j;
    if (!ReadSectors(lba, 1, scratch.data(), sectorSize, mode)) {
      host.ReadError(lba);
      if (fill == BadSector::Zeros) std::memset(scratch.data(), 0, sectorSize);
    }
    std::memcpy(chunk.data() + static_cast<size_t>(j) * sectorSize, scratch.data(), sectorSize);
  }
  return true;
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
