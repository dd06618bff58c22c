#include "burn/CdBurn.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "burn/BurnPlan.h"
#include "burn/DvdBurn.h"
#include "disc/Guards.h"
#include "image/GetImageInfo.h"
#include "platform/MessageBox.h"
#include "runtime/CallGate.h"
#include "runtime/ErrorLog.h"
#include "runtime/Notify.h"
#include "scsi/Mmc.h"
#include "scsi/Sectors.h"

BurnThreadRef pBurnThread;
std::shared_ptr<platform::Thread> pCacheThread;

namespace {

// The address GetNWA leaves when the drive names none: the first track's pre-gap on an empty
// CD, so that the lead-in gap ends right before LBA 0.
constexpr i32 kPregapStart = -static_cast<i32>(kPregapSectors);

// The writer's cursor over the disc and what went wrong on the way.
class DiscWriter {
 public:
  explicit DiscWriter(BurnJob& job) : job_(job) {}

  bool Failed() const { return failed_; }
  i32 Lba() const { return lba_; }

  // One WRITE(10) of count frames at the running LBA.
  void Frames(const u8* frames, u32 count) {
    if (failed_ || count == 0) return;
    Send(lba_, frames, count);
    lba_ += static_cast<i32>(count);
  }

  // Gap frames, one command each, from lba on.
  void Gap(i32 lba, u32 count) {
    for (u32 i = 0; i < count && !failed_; ++i) Send(lba + static_cast<i32>(i), zero_, 1);
  }
  void GapHere(u32 count) {
    Gap(lba_, count);
    lba_ += static_cast<i32>(count);
  }

 private:
  void Send(i32 lba, const u8* frames, u32 count) {
    if (WriteSectors(static_cast<u32>(lba), count, frames, count * job_.frameSize)) return;
    // WriteSectors has already waited out a drive busy writing. What the disc lacks now cannot
    // be made up, so nothing more is sent; the disc is still finished.
    LogFormat("Write of %d frames at LBA %d failed, no more data sent \r\n", static_cast<int>(count), lba);
    failed_ = true;
    job_.stopReading.store(1, std::memory_order_release);
  }

  BurnJob& job_;
  u8 zero_[kMaxSectorBytes] = {};
  i32 lba_ = 0;
  bool failed_ = false;
};

}  // namespace

u32 FindTrackBound(const TrackStarts& trackStarts, u32 start, u32 count) {
  for (u32 k = 1; k < kMaxTracks; ++k) {
    const u32 at = trackStarts[k].load(std::memory_order_relaxed);
    if (at == 0) break;
    if (at >= start && at - start < count) return at;
  }
  return 0;
}

i32 FetchBlock(u8* buffer, BurnJob& job) {
  // The state first: once it reads CACHE_OVER, the count loaded after it is the final one.
  const u32 state = job.state.load(std::memory_order_acquire);
  // Likewise the reader's "all in", which comes before CACHE_OVER.
  const bool allIn = state == CACHE_OVER || job.allCached.load(std::memory_order_acquire) != 0;
  const u32 cached = job.cached.load(std::memory_order_acquire);
  const u32 consumed = job.consumed.load(std::memory_order_relaxed);
  const u32 waiting = cached - consumed;

  if (waiting >= job.blockSectors) {
    const size_t bytes = static_cast<size_t>(job.blockSectors) * job.frameSize;
    std::memcpy(buffer, job.readPtr, bytes);
    const u32 now = consumed + job.blockSectors;
    job.consumed.store(now, std::memory_order_release);
    job.readPtr += bytes;
    if (now % job.slotCount == 0) job.readPtr = job.ring.get();
    return static_cast<i32>(job.blockSectors);
  }
  if (waiting != 0) {
    if (allIn) {
      // The last, short block. Blocks before it were whole, so it does not run over the ring's
      // end.
      std::memcpy(buffer, job.readPtr, static_cast<size_t>(waiting) * job.frameSize);
      job.consumed.store(cached, std::memory_order_release);
      job.readPtr = job.ring.get();
      return static_cast<i32>(waiting);
    }
    LogFormat("buf-underrun in = %d ,out = %d \r\n", static_cast<int>(cached), static_cast<int>(consumed));
    platform::Sleep(job.underrunPauseMs);
    return FETCH_RETRY;
  }
  if (state == CACHE_OVER) return FETCH_END;
  // Everything is written and the reader is about to say so: no need for the long pause.
  platform::Sleep(allIn ? kHandOffPauseMs : job.underrunPauseMs);
  return FETCH_RETRY;
}

int BurnThread(BurnJob* job) {
  job->hCacheReady->Wait(-1);
  // Logged before the switch, so that the reader's CACHE_OVER line, which waits for it, always
  // comes after this one.
  theErrorLog.Append("State switch : CACHE_BURN \r\n");
  job->state.store(CACHE_BURN, std::memory_order_release);
  PostDiscNotify(job->hWndHost, NOTIFY_BURN_START, job->image.sectorCount);
  PreventMediumRemoval(1);

  DiscWriter disc(*job);
  // With -150 these are the 150 frames in front of LBA 0; a DVD starts at 0 and has none.
  if (job->startAddress != 0) disc.Gap(job->startAddress, kTrackGapFrames);

  const u32 frameSize = job->frameSize;
  std::vector<u8> block(static_cast<size_t>(job->blockSectors) * frameSize);
  for (;;) {
    const i32 r = FetchBlock(block.data(), *job);
    if (r == FETCH_RETRY) continue;
    if (r == FETCH_END) break;
    // After a failed write the ring is only drained, so that the reader can end.
    if (disc.Failed()) continue;

    const u32 count = static_cast<u32>(r);
    const u32 end = job->consumed.load(std::memory_order_relaxed);
    const u32 start = end - count;
    u32 next = start;  // cache index of the block's next frame to write
    // A DVD has no track gaps. A block may hold more than one track start when a track is
    // shorter than a block; each gets its gap.
    for (u32 from = start; job->isDvd == 0 && from < end;) {
      const u32 bound = FindTrackBound(job->trackStarts, from, end - from);
      if (bound == 0) break;
      LogFormat("Find track bound at %d \r\n", static_cast<int>(bound));
      disc.Frames(block.data() + static_cast<size_t>(next - start) * frameSize, bound - next);
      next = bound;
      disc.GapHere(kTrackGapFrames);
      from = bound + 1;
    }
    u32 frames = end - next;
    if (const u32 packet = job->packetFrames; packet != 0 && frames % packet != 0) {
      // Only the image's last block is short; it is padded with zero frames within the buffer.
      const u32 padded = (frames / packet + 1) * packet;
      if (next - start + padded <= job->blockSectors) {
        std::memset(block.data() + static_cast<size_t>(next - start + frames) * frameSize, 0,
                    static_cast<size_t>(padded - frames) * frameSize);
        frames = padded;
      }
    }
    disc.Frames(block.data() + static_cast<size_t>(next - start) * frameSize, frames);

    PostDiscNotify(job->hWndHost, NOTIFY_BURN_PROGRESS, end);
    const u32 fill = job->cached.load(std::memory_order_acquire) - end;
    PostDiscNotify(job->hWndHost, NOTIFY_CACHE_LEVEL,
                   static_cast<u32>(static_cast<u64>(fill) * 100 / job->slotCount));
  }
  block.clear();
  block.shrink_to_fit();

  const bool readFailed = job->readFailed.load(std::memory_order_relaxed) != 0;
  if (readFailed && !disc.Failed()) {
    LogFormat("Image read failed, the disc ends at LBA %d \r\n", disc.Lba());
  }
  // A DVD whose drive never answered again after its close is not known to be finished.
  bool finished = true;
  if (job->isDvd != 0) {
    finished = FinishDVD(job->drive.mediumType) == 1;
  } else {
    SyncCache();
  }
  PreventMediumRemoval(0);

  const bool written = !disc.Failed() && !readFailed && finished;
  job->burnFailed.store(written ? 0 : 1, std::memory_order_relaxed);
  theErrorLog.Append("State switch : CACHE_BURNOVER \r\n");
  // The reader frees the record once it sees this; nothing of it is touched afterwards.
  job->state.store(CACHE_BURNOVER, std::memory_order_release);
  std::fputs("burn over \n", stdout);
  return written ? 1 : 0;
}

void StartBurnThreads(BurnJob* job) {
  auto written = std::make_shared<std::atomic<u32>>(0);
  // The reader is started first, as it was always: it is the one that lets the writer go.
  // Each thread holds the exported call's gate until its last step, so that no call can start
  // while one of them still runs.
  auto readerHold = std::make_shared<CCallTicket>(ShareExportedCall());
  auto writerHold = std::make_shared<CCallTicket>(ShareExportedCall());
  pCacheThread = std::make_shared<platform::Thread>([job, readerHold] {
    CacheThread(job);
    readerHold->Release();
  });
  auto writer = std::make_shared<platform::Thread>([job, written, writerHold] {
    written->store(static_cast<u32>(BurnThread(job)), std::memory_order_release);
    writerHold->Release();
  });
  pBurnThread = BurnThreadRef{std::move(writer), std::move(written)};
}

int BurnImage(const char* path, platform::WindowHandle hWnd) {
  bSubchannel = 0;
  auto image = std::make_unique<ImageInfo>();
  ClearDiscInfo(image.get());
  // The CUE parser's 2 (a BIN that is not whole sectors) is no description either.
  if (GetImageInfo(image.get(), path, IMAGE_KIND_BY_EXTENSION) != 1) return 0;
  if (image->sessionCount != 1) {
    LogFormat("Can't support mutil session burn!");
    return 0;
  }
  if (image->bytesPerSector == kRawPwSectorSize) bSubchannel = 1;
  DumpTrackInfo(image->tracks);

  auto drive = std::make_unique<DiscInfo>();
  ClearDiscInfo(drive.get());
  GuardedGetCDInfo(drive.get());

  const bool dvdInDrive = drive->discClass == DISC_CLASS_DVD;
  if (image->imageKind == IMAGE_KIND_ISO) {
    if (dvdInDrive) {
      theErrorLog.Append("Burn iso image to DVD medium...return BurnImageDVD \r\n");
      return BurnImageDVD(path, hWnd, *image, *drive);
    }
  } else if (image->discClass == DISC_CLASS_DVD) {
    if (dvdInDrive) {
      theErrorLog.Append("Burn DVD image to DVD medium... \r\n");
      return BurnImageDVD(path, hWnd, *image, *drive);
    }
    theErrorLog.Append("Cannot burn a DVD image to CD \r\n");
    platform::MessageBoxOk("Cannot burn a DVD image to CD medium");
    return 0;
  } else if (dvdInDrive) {
    theErrorLog.Append("Cannot burn a CD image to DVD \r\n");
    platform::MessageBoxOk("Cannot burn a CD image to DVD medium");
    return 0;
  }

  if (!SetCDWritePage()) {
    theErrorLog.Append("SAO: send write page failed \r\n");
    return 0;
  }
  SendOpc();

  int length = 0;
  u32 form = 0;
  // A track the burn cannot write gives no sheet: nothing is dumped or sent, and no burn starts.
  std::unique_ptr<u8[]> cue = BuildCueSheet(length, *image, form, false);
  if (!cue) return 0;
  DumpCue(cue.get(), length);
  if (!SendCueSheet(cue.get(), static_cast<u32>(length))) {
    theErrorLog.Append("WARINING: cue cannot be received!!! \r\n");
    cue.reset();
    // The fallback sends cooked frames only: 2048 or 2336 bytes, no sub-channel.
    bSubchannel = 0;
    cue = BuildCueSheet(length, *image, form, true);
    if (!cue) return 0;
    DumpCue(cue.get(), length);
    if (!SendCueSheet(cue.get(), static_cast<u32>(length))) {
      theErrorLog.Append("WARINING: cue cannot be received!!! \r\n");
      return 0;
    }
  }
  cue.reset();

  i32 startAddress = kPregapStart;
  GetNWA(&startAddress);
  LogFormat("SAO: GetNWA = 0x%x \r\n", static_cast<u32>(startAddress));

  auto job = std::make_unique<BurnJob>();
  job->image = *image;
  job->startAddress = startAddress;
  job->hWndHost = hWnd;
  job->frameSize = FrameSizeOfForm(form);
  LogFormat("Image Sectror = %d bytes,FrameSize = %d bytes \r\n", static_cast<int>(image->bytesPerSector),
            static_cast<int>(job->frameSize));
  if (!PrepareCache(*job, path)) return 0;
  StartBurnThreads(job.release());
  return 1;
}
