#include "burn/ImageCache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/SectorEncoder.h"
#include "runtime/ErrorLog.h"
#include "runtime/Notify.h"

namespace {

constexpr u32 kRawOffset = 16;  // user data of mode 1, subheader of mode 2: past sync and header
// An image claiming larger sectors than this is not read at all (its rows hold audio frames of
// at most 2448 bytes anyway); it keeps the per-sector buffer bounded.
constexpr u32 kLargestImageSector = 65536;

bool IsRawSize(u32 bytesPerSector) { return bytesPerSector == kRawSectorSize || bytesPerSector == kRawPwSectorSize; }

// The frame is the start of the sector as it was read, zeros past the sector's end.
void CopyAsRead(u8* slot, u32 frameSize, const u8* sector, u32 sectorBytes) {
  const u32 n = std::min(frameSize, sectorBytes);
  std::memcpy(slot, sector, n);
  if (n < frameSize) std::memset(slot + n, 0, frameSize - n);
}

}  // namespace

u32 CacheSlotCount(u32 frameSize) {
  if (frameSize == 0) return 0;
  return ((kCacheBytes / frameSize) / kBlockSectors + 1) * kBlockSectors;
}

bool PrepareCache(BurnJob& job, const char* path) {
  job.state.store(CACHE_IDLE, std::memory_order_relaxed);
  if (job.frameSize == 0 || job.frameSize > kMaxSectorBytes) {
    LogFormat("Repare cache: bad frame size %d \r\n", static_cast<int>(job.frameSize));
    return false;
  }
  job.slotCount = CacheSlotCount(job.frameSize);
  job.ring.reset(new (std::nothrow) u8[static_cast<size_t>(job.slotCount) * job.frameSize]);
  if (!job.ring) return false;

  for (u32 i = 0; i < kMaxImageFiles && job.image.imagePath[i][0] != '\0'; ++i) {
    const std::string part(job.image.imagePath[i], strnlen(job.image.imagePath[i], kImagePathSize));
    if (!job.hImageFile[i].Open(part, platform::Access::Read, platform::Share::Read,
                                platform::Disposition::OpenExisting)) {
      LogFormat("Repare cache: can't open file %s", path != nullptr ? path : "");
      for (platform::File& f : job.hImageFile) f.Close();
      job.ring.reset();
      return false;
    }
  }

  job.blockSectors = kBlockSectors;
  job.fillPtr = job.readPtr = job.ring.get();
  job.cached.store(0, std::memory_order_relaxed);
  job.consumed.store(0, std::memory_order_relaxed);
  job.hCacheReady = std::make_unique<platform::Event>(false);
  job.hCacheReady->Reset();
  return true;
}

bool FreeCache(BurnJob& job) {
  for (platform::File& f : job.hImageFile) {
    if (f.IsOpen()) f.Close();
  }
  job.ring.reset();
  job.fillPtr = job.readPtr = nullptr;
  job.hCacheReady.reset();
  return true;
}

i32 ReadImageData(BurnJob& job, u8* buffer, u64 offset, u32 length) {
  // One stream over every part, the pieces of a split image or a sheet's FILEs alike: a track
  // may begin inside any FILE, and a sector may straddle two pieces.
  CImageStream& image = job.imageStream;
  if (!image.IsOpen() && !image.Attach(job.hImageFile)) return -1;
  size_t part = 0;
  if (!image.PartOf(offset, &part)) return -1;
  job.curFile = static_cast<i32>(part);
  const u64 local = offset - image.PartStart(part);

  u32 got = 0;
  bool read = false;
  for (int attempt = 0; attempt < kImageReadAttempts && !read; ++attempt) {
    if (attempt != 0) platform::Sleep(kImageReadRetryMs);
    read = image.ReadAt(offset, buffer, length, &got);
  }
  if (!read) return -1;

  // A sector that runs past its part's end is told in the log, whether the next part completes
  // it or the image ends there.
  const u64 inPart = image.PartSize(part) - std::min(image.PartSize(part), local);
  if (local != 0 && inPart < length) {
    LogFormat("End of file: readpos = %lld,dwRead = %d,readlen = %d \r\n", static_cast<long long>(local),
              static_cast<int>(std::min<u64>(inPart, got)), static_cast<int>(length));
    if (got > inPart) {
      size_t last = part;
      image.PartOf(offset + got - 1, &last);
      job.curFile = static_cast<i32>(last);
    }
  }
  return static_cast<i32>(got);
}

void FillSlot(u8* slot, u32 frameSize, const u8* sector, u32 sectorBytes, u8 dataMode, u32 lba) {
  const bool raw = IsRawSize(sectorBytes);
  if (sectorBytes == frameSize) {
    std::memcpy(slot, sector, frameSize);
  } else if (dataMode == DATA_MODE_1 && frameSize == kUserDataSize && raw) {
    std::memcpy(slot, sector + kRawOffset, kUserDataSize);
  } else if (dataMode == DATA_MODE_2 && frameSize == kMode2SectorSize && sectorBytes == kUserDataSize) {
    u8 built[kRawSectorSize];
    BuildSectorFromData(SECTOR_KIND_MODE2_FORM1, lba, sector, built);
    std::memcpy(slot, built + kRawOffset, kMode2SectorSize);
  } else if (dataMode == DATA_MODE_2 && frameSize == kMode2SectorSize && raw) {
    std::memcpy(slot, sector + kRawOffset, kMode2SectorSize);
  } else {
    CopyAsRead(slot, frameSize, sector, sectorBytes);
  }
}

int CacheThread(BurnJob* job) {
  theErrorLog.Append("State switch : CACHE_IN \r\n");
  job->state.store(CACHE_IN, std::memory_order_release);

  const u32 s = job->image.bytesPerSector;
  const u32 frameSize = job->frameSize;
  const u32 slotCount = job->slotCount;
  const u32 rows = std::min(job->image.trackCount, kMaxTracks);
  u32 cached = job->cached.load(std::memory_order_relaxed);
  bool failed = false;

  if (rows != 0 && (s == 0 || s > kLargestImageSector)) {
    // A zero sector size would never advance; nothing of such an image is read.
    LogFormat("Cannot read image file at %lld,length = %d \r\n",
              static_cast<long long>(job->image.tracks[0].fpos2), static_cast<int>(s));
    failed = true;
  }
  std::vector<u8> sector(failed ? 0 : std::max(s, kMaxSectorBytes));

  for (u32 t = 0; t < rows && !failed; ++t) {
    const TrackEntry& row = job->image.tracks[t];
    job->trackStarts[t].store(cached, std::memory_order_relaxed);
    u32 k = 0;
    for (u64 pos = row.fpos2; pos < row.fpos3 && !failed; pos += s, ++k) {
      if (cached % slotCount == 0) job->fillPtr = job->ring.get();
      while (cached - job->consumed.load(std::memory_order_acquire) >= slotCount) {
        if (job->state.load(std::memory_order_acquire) == CACHE_IN) job->hCacheReady->Set();
        if (job->stopReading.load(std::memory_order_acquire) != 0) break;
        platform::Sleep(kFullRingPauseMs);
      }
      if (job->stopReading.load(std::memory_order_acquire) != 0) {
        failed = true;
        break;
      }

      const i32 n = ReadImageData(*job, sector.data(), pos, s);
      if (n <= 0) {
        // Nothing at all where the row says a sector is: the image is shorter than its
        // description, so what follows would be made up.
        LogFormat("Cannot read image file at %lld,length = %d \r\n", static_cast<long long>(pos),
                  static_cast<int>(s));
        failed = true;
        break;
      }
      const u32 got = static_cast<u32>(n);
      if (got < s) std::memset(sector.data() + got, 0, s - got);
      FillSlot(job->fillPtr, frameSize, sector.data(), s, row.dataMode, row.startLba + k);
      ++cached;
      job->cached.store(cached, std::memory_order_release);
      job->fillPtr += frameSize;
      // The sector was cut short by the end of the image: it is stored zero-filled, and the
      // image has nothing more to give.
      if (got < s) failed = true;
    }
  }
  if (failed) job->readFailed.store(1, std::memory_order_relaxed);
  job->allCached.store(1, std::memory_order_release);

  // An image smaller than the ring lets the writer start only now.
  if (job->state.load(std::memory_order_acquire) == CACHE_IN) job->hCacheReady->Set();
  while (job->state.load(std::memory_order_acquire) != CACHE_BURN) platform::Sleep(kHandOffPauseMs);
  theErrorLog.Append("State switch : CACHE_OVER \r\n");
  job->state.store(CACHE_OVER, std::memory_order_release);
  while (job->state.load(std::memory_order_acquire) != CACHE_BURNOVER) platform::Sleep(kHandOffPauseMs);
  job->state.store(CACHE_FINISHED, std::memory_order_relaxed);
  theErrorLog.Append("State switch : CACHE_FINISHED \r\n");

  FreeCache(*job);
  const bool written = job->readFailed.load(std::memory_order_relaxed) == 0 &&
                       job->burnFailed.load(std::memory_order_relaxed) == 0;
  PostDiscNotify(job->hWndHost, NOTIFY_BURN_RESULT, written ? 1 : 0);
  delete job;
  return 1;
}
