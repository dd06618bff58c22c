#include "burn/BurnWriter.h"

#include <fmt/printf.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "image/SectorEncoder.h"
#include "runtime/CallGate.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "runtime/Notify.h"
#include "scsi/Mmc.h"
#include "scsi/ScsiRequest.h"

BurnThreadRef pBurnThread;
std::shared_ptr<platform::Thread> pCacheThread;

CWriteStrategy::~CWriteStrategy() = default;

namespace {

std::atomic<u32> gClosePollMs{kClosePollMs};

// Fixed sense data: VALID (byte 0 bit 7) and the INFORMATION field (bytes 3-6), which a failed
// WRITE fills with the first block it did not record.
constexpr u8 kSenseValid = 0x80;
constexpr size_t kSenseInformation = 3;

bool IsLossOfStreaming(const SenseFields& s) {
  return s.key == 0x03 && s.asc == 0x0C && s.ascq == 0x09;
}

std::string SenseText(const u8* sense) {
  const SenseFields s = DecodeSense(sense);
  return fmt::sprintf("%02X/%02X/%02X", int{s.key}, int{s.asc}, int{s.ascq});
}

// The writer's cursor over the disc, what the drive took and what went wrong on the way.
class DiscWriter {
 public:
  DiscWriter(BurnJob& job, BurnCounts& counts) : job_(job), counts_(counts) {}

  bool Failed() const { return failed_; }
  i32 Lba() const { return lba_; }
  void MoveTo(i32 lba) { lba_ = lba; }

  // One WRITE(10) of count frames of frameSize bytes at the running LBA. The frames lie in the
  // buffer one ring slot apart; they are closed up first when the slot is larger.
  void Frames(u8* frames, u32 count, u32 frameSize) {
    if (failed_ || count == 0) return;
    const u32 slot = job_.frameSize;
    if (frameSize != slot) {
      for (u32 i = 1; i < count; ++i)
        std::memmove(frames + size_t{i} * frameSize, frames + size_t{i} * slot, frameSize);
    }
    Send(lba_, frames, count, frameSize, false);
    lba_ += static_cast<i32>(count);
  }

  // Frames the drive makes itself (a generated data form): nothing is sent, the running LBA
  // moves past them.
  void Generated(u32 count, bool counted) {
    if (failed_ || count == 0) return;
    if (counted) counts_.gapFramesSent.fetch_add(count, std::memory_order_relaxed);
    lba_ += static_cast<i32>(count);
  }

  // Gap frames, one command each, from the running LBA on. A data track's whole-sector frames
  // are sectors of zero user data built for their addresses, never raw zeros.
  void Gap(u32 count, u32 frameSize, u8 dataMode = DATA_MODE_UNKNOWN) {
    const bool build = dataMode != DATA_MODE_UNKNOWN && frameSize >= kRawSectorSize;
    for (u32 i = 0; i < count && !failed_; ++i) {
      const i32 lba = lba_ + static_cast<i32>(i);
      u8 frame[kMaxSectorBytes] = {};
      if (build) {
        const u8 user[kUserDataSize] = {};
        BuildSectorFromData(dataMode == DATA_MODE_1 ? SECTOR_KIND_MODE1 : SECTOR_KIND_MODE2_FORM1,
                            static_cast<u32>(lba), user, frame);
      }
      Send(lba, build ? frame : zero_, 1, frameSize, true);
    }
    lba_ += static_cast<i32>(count);
  }

 private:
  void Send(i32 lba, const u8* frames, u32 count, u32 frameSize, bool gap) {
    u8 sense[sizeof(theDeviceState.lastSense)] = {};
    std::atomic<u32>& tally = gap ? counts_.gapFramesSent : counts_.framesAccepted;
    if (WriteSectorsKeepingFirstSense(static_cast<u32>(lba), count, frames, count * frameSize,
                                      sense)) {
      tally.fetch_add(count, std::memory_order_relaxed);
      return;
    }
    // The drive records the blocks in front of the one it failed on and names that one.
    u32 took = 0;
    if ((sense[0] & kSenseValid) != 0) {
      const i64 first = static_cast<i32>(bytes::LoadBe32(&sense[kSenseInformation]));
      if (first >= lba && first < i64{lba} + count) took = static_cast<u32>(first - lba);
    }
    tally.fetch_add(took, std::memory_order_relaxed);
    if (IsLossOfStreaming(DecodeSense(sense)))
      counts_.lossOfStreaming.fetch_add(1, std::memory_order_relaxed);
    // WriteSectors has already waited out a drive busy writing. What the disc lacks now cannot
    // be made up, so nothing more is sent; the disc is still finished.
    LogFormat("Write of %d frames at LBA %d failed (%s), %d taken, no more data sent \r\n",
              static_cast<int>(count), lba, SenseText(sense).c_str(), static_cast<int>(took));
    failed_ = true;
    job_.stopReading.store(1, std::memory_order_release);
    job_.slotsFree.Set();
  }

  BurnJob& job_;
  BurnCounts& counts_;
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

u32 RowOfFrame(const BurnJob& job, u32 frame) {
  const u32 rows = std::min(job.image.trackCount, kMaxTracks);
  u32 row = 0;
  // Starts rise with the rows; an empty row shares its start with the next, which owns it.
  for (u32 k = 1; k < rows; ++k) {
    const u32 at = job.trackStarts[k].load(std::memory_order_relaxed);
    if (at == 0 || at > frame) break;
    row = k;
  }
  return row;
}

i32 FetchBlock(u8* buffer, BurnJob& job) {
  bool allIn = false;
  u32 cached = 0;
  u32 consumed = 0;
  for (int look = 0; look < 2; ++look) {
    // The state first: once it reads CACHE_OVER, the count loaded after it is the final one.
    const u32 state = job.state.load(std::memory_order_acquire);
    // Likewise the reader's "all in", which comes before CACHE_OVER.
    allIn = state == CACHE_OVER || job.allCached.load(std::memory_order_acquire) != 0;
    cached = job.cached.load(std::memory_order_acquire);
    consumed = job.consumed.load(std::memory_order_relaxed);
    const u32 waiting = cached - consumed;

    if (waiting >= job.blockSectors) {
      const size_t bytes = static_cast<size_t>(job.blockSectors) * job.frameSize;
      std::memcpy(buffer, job.readPtr, bytes);
      const u32 now = consumed + job.blockSectors;
      job.consumed.store(now, std::memory_order_release);
      job.slotsFree.Set();
      job.readPtr += bytes;
      if (now % job.slotCount == 0) job.readPtr = job.ring.get();
      job.stalled = job.stallLogged = false;
      return static_cast<i32>(job.blockSectors);
    }
    if (waiting != 0 && allIn) {
      // The last, short block. Blocks before it were whole, so it does not run over the ring's
      // end.
      std::memcpy(buffer, job.readPtr, static_cast<size_t>(waiting) * job.frameSize);
      job.consumed.store(cached, std::memory_order_release);
      job.slotsFree.Set();
      job.readPtr = job.ring.get();
      return static_cast<i32>(waiting);
    }
    if (waiting == 0 && state == CACHE_OVER) return FETCH_END;
    // Armed before the second look, so that a publish after it is not missed.
    if (look == 0) job.framesIn.Reset();
  }
  if (!allIn) {
    // A stall of the host, not of the drive: the drive's buffer still holds what was sent.
    if (!job.stalled) job.ringStalls.fetch_add(1, std::memory_order_relaxed);
    job.stalled = true;
    if (cached != consumed && !job.stallLogged) {
      LogFormat("buf-underrun in = %d ,out = %d \r\n", static_cast<int>(cached),
                static_cast<int>(consumed));
      job.stallLogged = true;
    }
  }
  // Everything is in and the reader is about to say so: a short wait for its word.
  job.framesIn.Wait(allIn ? kHandOffPauseMs : job.ringWaitMs);
  return FETCH_RETRY;
}

int BurnThread(BurnJob* job, CWriteStrategy& strategy, BurnCounts& counts) {
  job->hCacheReady->Wait(-1);
  // Logged before the switch, so that the reader's CACHE_OVER line, which waits for it, always
  // comes after this one.
  theErrorLog.Append("State switch : CACHE_BURN \r\n");
  job->state.store(CACHE_BURN, std::memory_order_release);
  PostDiscNotify(job->hWndHost, NOTIFY_BURN_START, job->image.sectorCount);
  PreventMediumRemoval(1);

  DiscWriter disc(*job, counts);
  disc.MoveTo(job->startAddress);
  // On a CD the 150 frames in front of LBA 0: the drive's own, or zero frames in the first
  // track's form.
  if (job->leadInGenerated) {
    disc.Generated(strategy.LeadInGapFrames(), false);
  } else {
    disc.Gap(strategy.LeadInGapFrames(), RowFrameSize(*job, 0));
  }

  const u32 slot = job->frameSize;
  const u32 rows = std::min(job->image.trackCount, kMaxTracks);
  bool anyGap = false;
  for (u32 k = 0; k < rows; ++k) {
    const RowGap& g = job->gaps[k];
    anyGap = anyGap || g.generated != 0 || g.zeros != 0 || g.tailZeros != 0;
  }
  // What lies between the frames of the rows before `bound` and those of the rows from it on:
  // the post-gaps of the rows ending there and the pregaps the image declares without data.
  auto gapsAt = [&](u32 bound) {
    for (u32 k = 1; k < rows; ++k) {
      if (job->trackStarts[k].load(std::memory_order_relaxed) != bound) continue;
      disc.Gap(job->gaps[k - 1].tailZeros, RowFrameSize(*job, k - 1),
               job->image.tracks[k - 1].dataMode);
      disc.Generated(job->gaps[k].generated, true);
      disc.Gap(job->gaps[k].zeros, RowFrameSize(*job, k), job->image.tracks[k].dataMode);
    }
  };
  std::vector<u8> block(static_cast<size_t>(job->blockSectors) * slot);
  auto at = [&](u32 start, u32 index) {
    return block.data() + static_cast<size_t>(index - start) * slot;
  };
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
    // A block may hold more than one track start when a track is shorter than a block; each
    // track goes in its own frame size, with its gap in front when the medium has gaps.
    for (u32 from = start; from < end;) {
      const u32 bound = FindTrackBound(job->trackStarts, from, end - from);
      if (bound == 0) break;
      if (anyGap) LogFormat("Find track bound at %d \r\n", static_cast<int>(bound));
      disc.Frames(at(start, next), bound - next, RowFrameSize(*job, RowOfFrame(*job, next)));
      next = bound;
      gapsAt(bound);
      from = bound + 1;
    }
    const u32 frameSize = RowFrameSize(*job, RowOfFrame(*job, next));
    u32 frames = end - next;
    if (const u32 packet = job->packetFrames; packet != 0 && frames % packet != 0) {
      // Only the image's last block is short; it is padded with zero frames within the buffer.
      const u32 padded = (frames / packet + 1) * packet;
      if (next - start + padded <= job->blockSectors) {
        std::memset(at(start, next + frames), 0, static_cast<size_t>(padded - frames) * slot);
        frames = padded;
      }
    }
    disc.Frames(at(start, next), frames, frameSize);

    PostDiscNotify(job->hWndHost, NOTIFY_BURN_PROGRESS,
                   counts.framesAccepted.load(std::memory_order_relaxed));
    const u32 fill = job->cached.load(std::memory_order_acquire) - end;
    PostDiscNotify(job->hWndHost, NOTIFY_CACHE_LEVEL,
                   static_cast<u32>(static_cast<u64>(fill) * 100 / job->slotCount));
  }
  // The last track's post-gap, once all its frames are in.
  if (rows != 0 && job->readFailed.load(std::memory_order_relaxed) == 0) {
    disc.Gap(job->gaps[rows - 1].tailZeros, RowFrameSize(*job, rows - 1),
             job->image.tracks[rows - 1].dataMode);
  }
  block.clear();
  block.shrink_to_fit();
  counts.ringStalls.store(job->ringStalls.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  if (disc.Failed()) {
    PostDiscNotify(job->hWndHost, NOTIFY_BURN_PROGRESS,
                   counts.framesAccepted.load(std::memory_order_relaxed));
  }

  const bool readFailed = job->readFailed.load(std::memory_order_relaxed) != 0;
  if (readFailed && !disc.Failed()) {
    LogFormat("Image read failed, the disc ends at LBA %d \r\n", disc.Lba());
  }
  const bool anyFrame = counts.framesAccepted.load(std::memory_order_relaxed) != 0;
  counts.finishFailure = strategy.Finish(anyFrame);
  if (!counts.finishFailure.empty())
    LogFormat("The disc was not finished: %s \r\n", counts.finishFailure.c_str());
  PreventMediumRemoval(0);

  const bool written = !disc.Failed() && !readFailed && counts.finishFailure.empty();
  job->burnFailed.store(written ? 0 : 1, std::memory_order_relaxed);
  theErrorLog.Append("State switch : CACHE_BURNOVER \r\n");
  // The reader frees the record once it sees this; nothing of it is touched afterwards.
  job->state.store(CACHE_BURNOVER, std::memory_order_release);
  std::fputs("burn over \n", stdout);
  return written ? 1 : 0;
}

void StartBurnThreads(BurnJob* job, std::unique_ptr<CWriteStrategy> strategy) {
  auto written = std::make_shared<std::atomic<u32>>(0);
  auto counts = std::make_shared<BurnCounts>();
  std::shared_ptr<CWriteStrategy> shared(std::move(strategy));
  // The reader is started first: it is the one that lets the writer go. Each thread holds the
  // exported call's gate until its last step, so that no call can start while one of them
  // still runs.
  auto readerHold = std::make_shared<CCallTicket>(ShareExportedCall());
  auto writerHold = std::make_shared<CCallTicket>(ShareExportedCall());
  pCacheThread = std::make_shared<platform::Thread>([job, readerHold] {
    CacheThread(job);
    readerHold->Release();
  });
  auto writer = std::make_shared<platform::Thread>([job, written, counts, shared, writerHold] {
    written->store(static_cast<u32>(BurnThread(job, *shared, *counts)), std::memory_order_release);
    writerHold->Release();
  });
  pBurnThread = BurnThreadRef{std::move(writer), std::move(written), std::move(counts)};
}

u32 SetClosePollInterval(u32 milliseconds) { return gClosePollMs.exchange(milliseconds); }
u32 ClosePollInterval() { return gClosePollMs.load(std::memory_order_relaxed); }

std::string FinishingStep(const char* what, const std::function<int()>& command) {
  for (u32 waits = 0;; ++waits) {
    if (command() == 1) return {};
    const SenseFields sense = DecodeSense(theDeviceState.lastSense);
    if (!IsBecomingReady(sense) || sense.ascq == 0x00) {
      return fmt::sprintf("the drive refused %s (%s)", what, SenseText(theDeviceState.lastSense));
    }
    if (waits == kClosePollRounds) break;
    platform::Sleep(ClosePollInterval());
  }
  return fmt::sprintf("the drive had not finished %s after %d minutes", what,
                      static_cast<int>(kClosePollGiveUpMs / 60000));
}
