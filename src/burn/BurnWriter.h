// The writer thread both burns share, blind to the medium: it takes blocks out of the ring
// (ImageCache.h), sends them with WRITE(10), and leaves to a write strategy what differs by
// medium: the gap frames it sends besides the image's, and how the disc is finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "burn/ImageCache.h"
#include "platform/Bytes.h"
#include "platform/Sync.h"

// What the medium's burn decides for the writer.
class CWriteStrategy {
 public:
  virtual ~CWriteStrategy();
  // Frames at the job's start address before the first image frame: zero frames, or frames
  // the drive makes itself where the job says so (BurnJob::leadInGenerated). The gaps between
  // tracks are the job's (BurnJob::gaps).
  virtual u32 LeadInGapFrames() const = 0;
  // Finishes the disc after the last write. framesWritten: the drive took at least one frame (a
  // disc that took none is not closed). "" when the disc is finished, else what failed, in words.
  virtual std::string Finish(bool framesWritten) = 0;
};

// What a burn did, as the drive answered it; final once the writer thread has ended.
struct BurnCounts {
  std::atomic<u32> framesAccepted{0};   // image frames the drive took
  std::atomic<u32> gapFramesSent{0};    // gap frames the drive took
  std::atomic<u32> ringStalls{0};       // the host's ring ran short while the image was read
  std::atomic<u32> lossOfStreaming{0};  // writes the drive refused for a buffer that ran dry
  std::string finishFailure;            // written by the writer before it ends; "" when none
};

// What FetchBlock gives besides a count of frames (1 to 32).
inline constexpr i32 FETCH_RETRY = 0;  // nothing to write yet
inline constexpr i32 FETCH_END = -1;   // the ring is empty and the reader has finished

// The writer thread of the burn started last, for the exported entry to wait on. The thread
// object lives as long as this value holds it, so its handle outlives the thread; `written` is
// final once the thread has ended: 1 when every frame reached the drive and the disc was
// finished, 0 otherwise.
struct BurnThreadRef {
  std::shared_ptr<platform::Thread> thread;
  std::shared_ptr<std::atomic<u32>> written;
  std::shared_ptr<BurnCounts> counts;
};
extern BurnThreadRef pBurnThread;
// The reader thread of the same burn. It ends shortly after the writer: it frees the record and
// posts NOTIFY_BURN_RESULT last.
extern std::shared_ptr<platform::Thread> pCacheThread;

// Starts CacheThread, then BurnThread, on a prepared record (which they then own), and records
// them in pCacheThread and pBurnThread.
void StartBurnThreads(BurnJob* job, std::unique_ptr<CWriteStrategy> strategy);

// The writer thread: waits for the ring, writes the strategy's lead-in gap, then blocks of 32
// frames with the job's gaps at every track start (and after the last track), each track in its own frame size;
// finishes the disc by the strategy and unlocks the drive. 1 when every frame was written and
// the disc finished, 0 otherwise.
int BurnThread(BurnJob* job, CWriteStrategy& strategy, BurnCounts& counts);

// Copies the next block (up to blockSectors slots) out of the ring: a frame count, FETCH_RETRY
// (after a bounded wait for the reader) or FETCH_END.
i32 FetchBlock(u8* buffer, BurnJob& job);

// The cache index of the first track start (rows 1 on) within [start, start + count), or 0.
u32 FindTrackBound(const TrackStarts& trackStarts, u32 start, u32 count);
// The row that cache frame `frame` belongs to.
u32 RowOfFrame(const BurnJob& job, u32 frame);

// --- finishing commands -------------------------------------------------------------------------

// A finishing command is sent again while the drive answers that it is still at work (02/04/01,
// 02/04/07, 02/04/08), every kClosePollMs for at most kClosePollRounds waits (half an hour); then
// a drive that still has not finished is given up on. The same bound holds for the poll of a
// closing DVD.
inline constexpr u32 kClosePollMs = 5000;
inline constexpr u32 kClosePollGiveUpMs = 30 * 60 * 1000;
inline constexpr u32 kClosePollRounds = kClosePollGiveUpMs / kClosePollMs;
// The wait between polls, kClosePollMs unless a test shortened it; returns the previous value.
u32 SetClosePollInterval(u32 milliseconds);
u32 ClosePollInterval();

// Sends command (a wrapper returning 1 when the drive took it) until it is taken, refused, or
// still busy when the bound is reached. "" when taken, else why not, naming `what`.
std::string FinishingStep(const char* what, const std::function<int()>& command);
