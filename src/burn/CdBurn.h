// The burn behind DebugBurnImage: the choice between a CD and a DVD burn, the session-at-once CD
// set-up, and the writer thread that both burns share.
#pragma once

#include <atomic>
#include <memory>

#include "burn/ImageCache.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"
#include "platform/Sync.h"

// What FetchBlock gives besides a count of frames (1 to 32).
inline constexpr i32 FETCH_RETRY = 0;  // nothing to write yet
inline constexpr i32 FETCH_END = -1;   // the ring is empty and the reader has finished

// The writer thread of the burn started last, for the exported entry to wait on. The thread
// object lives as long as this value holds it, so its handle outlives the thread; `written` is
// final once the thread has ended: 1 when every frame reached the drive, 0 when a write failed
// or the image could not be read.
struct BurnThreadRef {
  std::shared_ptr<platform::Thread> thread;
  std::shared_ptr<std::atomic<u32>> written;
};
extern BurnThreadRef pBurnThread;
// The reader thread of the same burn. It ends shortly after the writer: it frees the record and
// posts NOTIFY_BURN_RESULT last.
extern std::shared_ptr<platform::Thread> pCacheThread;

// 1 when the burn's threads run, 0 when the burn did not start. Notifications go to hWnd (null:
// the posting thread's own queue).
int BurnImage(const char* path, platform::WindowHandle hWnd);

// Starts CacheThread, then BurnThread, on a prepared record (which they then own), and records
// them in pCacheThread and pBurnThread. The DVD burn starts its threads here too.
void StartBurnThreads(BurnJob* job);

// The writer thread: waits for the ring, writes the lead-in gap, then blocks of 32 frames with a
// 150-frame gap at every track start, finishes the disc and unlocks the drive. 1 when every
// frame was written, 0 when a write failed or the reader could not read the image (the disc is
// finished either way) or when a DVD's drive never answered again after its close.
int BurnThread(BurnJob* job);

// Copies the next block (up to blockSectors frames) out of the ring: a frame count, FETCH_RETRY
// or FETCH_END.
i32 FetchBlock(u8* buffer, BurnJob& job);

// The cache index of the first track start (rows 1 on) within [start, start + count), or 0.
u32 FindTrackBound(const TrackStarts& trackStarts, u32 start, u32 count);
