#include "burn/ImageCache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/SectorEncoder.h"
#include "runtime/ErrorLog.h"
#include "runtime/Notify.h"
#include "scsi/RawSector.h"

namespace {

// User data of mode 1, subheader of mode 2: past sync and header.
constexpr u32 kRawOffset = raw::kMode1UserData;
static_assert(raw::kMode1UserData == raw::kMode2SubHeader);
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
    LogFormat("End of file: readpos = %lld,dwRead = %d,readlen = %d \r\n",
              static_cast<long long>(local), static_cast<int>(std::min<u64>(inPart, got)),
              static_cast<int>(length));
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

u32 RowFrameSize(const BurnJob& job, u32 row) {
  return row < kMaxTracks && job.rowFrameSize[row] != 0 ? job.rowFrameSize[row] : job.frameSize;
}

namespace {

// Free slots once there is at least one, 0 when the writer asked the reader to stop. While the
// ring is full, the writer is let go (the first time the ring fills) and waited for.
u32 RoomInRing(BurnJob& job, u32 cached) {
  for (;;) {
    if (job.stopReading.load(std::memory_order_acquire) != 0) return 0;
    u32 used = cached - job.consumed.load(std::memory_order_acquire);
    if (used < job.slotCount) return job.slotCount - used;
    if (job.state.load(std::memory_order_acquire) == CACHE_IN) job.hCacheReady->Set();
    job.slotsFree.Reset();
    used = cached - job.consumed.load(std::memory_order_acquire);
    if (used < job.slotCount || job.stopReading.load(std::memory_order_acquire) != 0) continue;
    job.slotsFree.Wait(job.ringWaitMs);
  }
}

}  // namespace

int CacheThread(BurnJob* job) {
  theErrorLog.Append("State switch : CACHE_IN \r\n");
  job->state.store(CACHE_IN, std::memory_order_release);

  const u32 frameSize = job->frameSize;
  const u32 slotCount = job->slotCount;
  const u32 rows = std::min(job->image.trackCount, kMaxTracks);
  u32 cached = job->cached.load(std::memory_order_relaxed);
  bool failed = false;

  u32 largest = 0;
  for (u32 t = 0; t < rows; ++t) {
    const u32 size = RowSectorSize(job->image.tracks[t], job->image);
    if (size <= kLargestImageSector) largest = std::max(largest, size);
  }
  // One read fills up to a block of slots; the sectors land here first, as the frames may be
  // cut from them.
  std::vector<u8> staging;

  for (u32 t = 0; t < rows && !failed; ++t) {
    const TrackEntry& row = job->image.tracks[t];
    const u32 s = RowSectorSize(row, job->image);
    const u32 f = RowFrameSize(*job, t);
    const u64 from = s != 0 ? RowDataStart(row, s) : row.fpos2;
    if (row.fpos3 > from && (s == 0 || s > kLargestImageSector)) {
      // A zero sector size would never advance; nothing of such a row is read.
      LogFormat("Cannot read image file at %lld,length = %d \r\n", static_cast<long long>(from),
                static_cast<int>(s));
      failed = true;
      break;
    }
    if (staging.empty() && row.fpos3 > from)
      staging.resize(static_cast<size_t>(kBlockSectors) * largest);
    job->trackStarts[t].store(cached, std::memory_order_relaxed);
    u32 k = 0;
    // The row's pregap sectors take the LBAs in front of its INDEX 01.
    const u32 firstLba =
        row.startLba - std::min(row.startLba, static_cast<u32>((row.fpos2 - from) / s));
    for (u64 pos = from; pos < row.fpos3;) {
      const u32 room = RoomInRing(*job, cached);
      if (room == 0) {
        failed = true;
        break;
      }
      const u32 slot = cached % slotCount;
      const u64 left = (row.fpos3 - pos + s - 1) / s;
      const u32 n = static_cast<u32>(std::min<u64>({left, room, slotCount - slot, kBlockSectors}));
      job->fillPtr = job->ring.get() + static_cast<size_t>(slot) * frameSize;
      // Sectors that go into their slots as they are (the ring's frames are the image's sectors)
      // are read straight into them: the n slots lie one after another.
      const bool inPlace = s == f && f == frameSize;
      u8* const into = inPlace ? job->fillPtr : staging.data();
      const i32 got = ReadImageData(*job, into, pos, n * s);
      if (got <= 0) {
        // Nothing at all where the row says a sector is: the image is shorter than its
        // description, so what follows would be made up.
        LogFormat("Cannot read image file at %lld,length = %d \r\n", static_cast<long long>(pos),
                  static_cast<int>(s));
        failed = true;
        break;
      }
      const u32 bytes = std::min(static_cast<u32>(got), n * s);
      const u32 frames = (bytes + s - 1) / s;
      // A sector cut short by the end of the image is stored zero-filled.
      if (bytes % s != 0) std::memset(into + bytes, 0, s - bytes % s);
      if (inPlace) {
        job->fillPtr += static_cast<size_t>(frames) * frameSize;
      } else {
        for (u32 i = 0; i < frames; ++i) {
          FillSlot(job->fillPtr, f, staging.data() + static_cast<size_t>(i) * s, s, row.dataMode,
                   firstLba + k + i);
          job->fillPtr += frameSize;
        }
      }
      cached += frames;
      job->cached.store(cached, std::memory_order_release);
      job->framesIn.Set();
      k += frames;
      pos += u64{frames} * s;
      if (frames < n || bytes % s != 0) {
        // The image has nothing more to give.
        if (bytes % s == 0) {
          LogFormat("Cannot read image file at %lld,length = %d \r\n", static_cast<long long>(pos),
                    static_cast<int>(s));
        }
        failed = true;
        break;
      }
    }
  }
  if (failed) job->readFailed.store(1, std::memory_order_relaxed);
  job->allCached.store(1, std::memory_order_release);
  job->framesIn.Set();

  // An image smaller than the ring lets the writer start only now.
  if (job->state.load(std::memory_order_acquire) == CACHE_IN) job->hCacheReady->Set();
  while (job->state.load(std::memory_order_acquire) != CACHE_BURN) platform::Sleep(kHandOffPauseMs);
  theErrorLog.Append("State switch : CACHE_OVER \r\n");
  job->state.store(CACHE_OVER, std::memory_order_release);
  job->framesIn.Set();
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
