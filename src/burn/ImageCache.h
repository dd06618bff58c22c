// The record a burn's two threads share, the ring cache in it, and the reader thread that fills
// the ring from the image files.
//
// Hand-off without a lock: the reader alone writes `cached` and `fillPtr`, the writer alone
// `consumed` and `readPtr`. A frame's bytes are stored before the `cached` increment that covers
// them is published (release) and the writer loads `cached` (acquire) before it copies those
// frames; the same holds for `consumed` and the slots the reader refills. `state` moves in a
// fixed order, each thread making only its own transitions after seeing the other's.
//
// Neither thread sleeps a fixed time on the other: a thread that finds the ring short (the writer)
// or full (the reader) resets the event the other sets after its next publish, looks again, and
// only then waits, for a bounded time so that a lost wake-up costs a pause, never a hang.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "burn/BurnPlan.h"
#include "disc/DiscInfo.h"
#include "image/ImageStream.h"
#include "platform/Bytes.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/Sync.h"
#include "scsi/Sectors.h"

// Cache states, in the order a burn goes through them.
inline constexpr u32 CACHE_IDLE = 0;      // prepared, reader not yet running
inline constexpr u32 CACHE_IN = 1;        // reader filling, writer waiting
inline constexpr u32 CACHE_BURN = 2;      // writer running
inline constexpr u32 CACHE_OVER = 3;      // reader done, writer draining
inline constexpr u32 CACHE_BURNOVER = 4;  // writer done
inline constexpr u32 CACHE_FINISHED = 5;  // reader freeing

// The ring holds a little over this many bytes of frames.
inline constexpr u32 kCacheBytes = 33554432;
// Frames per block and per WRITE(10).
inline constexpr u32 kBlockSectors = 32;
// The largest image sector (2352 bytes plus 96 of raw P-W sub-channel) and so the largest frame.
inline constexpr u32 kMaxSectorBytes = kRawPwSectorSize;
// The byte size of each image part on the DVD path (the split file's piece limit); 0 on CD.
inline constexpr u64 kDvdPartSize = 4294967295ull;

inline constexpr u32 kHandOffPauseMs = 20;
// The longest single wait on the ring; the waits end as soon as the other thread moves.
inline constexpr u32 kRingWaitMs = 100;
inline constexpr int kImageReadAttempts = 11;
inline constexpr u32 kImageReadRetryMs = 10;

// Track starts in cache frames, one per row of the image's table. Atomic because the writer
// scans entries the reader may still be filling in; an entry is stored before the first frame
// it names is published, so every start the writer can reach is already visible to it.
using TrackStarts = std::array<std::atomic<u32>, kMaxTracks>;

struct BurnJob {
  // Bytes of each slot of the ring: the largest frame of the burn, 2048, 2336, 2352 or 2448.
  u32 frameSize = 0;
  // Bytes sent of each row's frames (its own data form); 0 where the row's are frameSize.
  std::array<u32, kMaxTracks> rowFrameSize{};
  std::array<platform::File, kMaxImageFiles> hImageFile;  // the image's parts; closed where unused
  i32 curFile = 0;       // part now being read
  // The parts as one byte stream, attached by ReadImageData on first use (their sizes taken
  // then, once: the parts do not change while they are burned).
  CImageStream imageStream;
  u64 partSize = 0;      // bytes per part: kDvdPartSize on the DVD path, 0 on CD
  ImageInfo image{};
  i32 startAddress = 0;  // LBA of the first frame the writer sends
  TrackStarts trackStarts{};
  // What the writer puts around each row's frames (a CD's gaps; none on a DVD), and whether the
  // strategy's lead-in frames are the drive's own.
  std::array<RowGap, kMaxTracks> gaps{};
  bool leadInGenerated = false;
  std::unique_ptr<u8[]> ring;
  u32 slotCount = 0;     // frames in the ring, a multiple of kBlockSectors
  u8* fillPtr = nullptr;
  std::atomic<u32> cached{0};    // frames put into the ring since the start (reader)
  u8* readPtr = nullptr;
  std::atomic<u32> consumed{0};  // frames taken out since the start (writer)
  u32 blockSectors = 0;
  std::unique_ptr<platform::Event> hCacheReady;  // set when the writer may start
  std::atomic<u32> state{CACHE_IDLE};
  platform::WindowHandle hWndHost = nullptr;

  // A burn that lost data is not a success. The reader sets readFailed before CACHE_OVER; the
  // writer sets stopReading when the drive refused a write (so the reader stops filling a ring
  // nobody sends) and burnFailed before CACHE_BURNOVER; the reader's 9060 reports it.
  std::atomic<u32> readFailed{0};
  std::atomic<u32> stopReading{0};
  std::atomic<u32> burnFailed{0};
  // Set by the reader once its last frame is in the ring (after the final store to cached), so
  // that the writer can take the short last block without waiting for CACHE_OVER: between the
  // two lies the reader's hand-off pause, which is not an underrun.
  std::atomic<u32> allCached{0};
  u32 ringWaitMs = kRingWaitMs;
  platform::Event framesIn{false};   // set by the reader after it published frames or its end
  platform::Event slotsFree{false};  // set by the writer after it took a block
  // Times the writer found the ring short while the reader was still reading: the host's stall,
  // which the drive's buffer (and BUFE) may or may not ride out.
  std::atomic<u32> ringStalls{0};
  bool stalled = false;  // the writer's own: in a stall now, and whether it was logged
  bool stallLogged = false;
  // Media that take writes of whole packets only (DVD-RW restricted overwrite: 16 frames); the
  // last, short block goes out padded with zero frames. 0: any count.
  u32 packetFrames = 0;
};

// Slots for frames of that size: 32 MiB of them rounded down to whole blocks, plus one block.
u32 CacheSlotCount(u32 frameSize);

// Sizes and allocates the ring, opens the image's parts and creates hCacheReady. path only names
// the image in the failure line. false (logged) when a part cannot be opened or the ring cannot
// be had; the caller then deletes the record.
bool PrepareCache(BurnJob& job, const char* path);
// Closes the parts, frees the ring, closes hCacheReady. Always true.
bool FreeCache(BurnJob& job);

// length bytes from offset (counted from the start of the first part). A short read at a part's
// end goes on at the start of the next part when there is one. The bytes read, or -1 when the
// read failed kImageReadAttempts times.
i32 ReadImageData(BurnJob& job, u8* buffer, u64 offset, u32 length);

// Bytes of each frame the row sends.
u32 RowFrameSize(const BurnJob& job, u32 row);

// One frame of the row from the image sector that was read: the whole sector, its part past
// sync and header, or a mode 2 form 1 sector built from 2048 bytes of user data, depending on
// the frame size. Bytes of a frame longer than the sector are zeros.
void FillSlot(u8* slot, u32 frameSize, const u8* sector, u32 sectorBytes, u8 dataMode, u32 lba);

// The reader thread. Fills the ring row by row, lets the writer start when the ring is full or
// the image is all in, then waits for the writer to finish, frees the record and posts
// NOTIFY_BURN_RESULT (1 when the whole image was read and written, else 0). Always 1.
int CacheThread(BurnJob* job);
