// The DVD burn: write parameters by the medium's profile, speeds, track reservation, and the
// close commands that finish the disc. It runs the CD burn's reader and writer threads with
// 2048-byte frames from LBA 0, no gaps.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// 1 when the burn's threads run, 0 when the burn did not start (the ring or an image part could
// not be had). Whatever the drive answers to the preparing commands, the burn goes on.
int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                 const DiscInfo& drive);

// --- write parameters page (mode page 05h) --------------------------------------------------

// The fields of the page that differ by profile.
struct DvdWritePageRow {
  u8 byte2;             // LS_V and write type (BUFE is ORed in later)
  u8 byte3;             // FP and track mode
  u8 linkSize;          // byte 5
  u32 packetSize;       // bytes 10-13
  bool bufeConsidered;  // whether the drive's BUF capability may set BUFE
};
DvdWritePageRow DvdWritePageRowOf(u32 profile);

// The MODE SELECT(10) parameter list for the profile, made from the drive's MODE SENSE(10)
// answer for page 05h: the answer's header and block descriptors as the drive sent them (the
// reserved mode data length cleared), then the page built from zeros with the drive's page
// length, BUFE set when the row considers it and bufe (the drive's BUF) is set. Empty when the
// answer holds no page.
struct DvdWritePageList {
  std::vector<u8> bytes;
  size_t pageOffset = 0;  // where the page starts: 8 plus the block descriptors' length
};
DvdWritePageList BuildDvdWritePage(u32 profile, std::span<const u8> senseAnswer, bool bufe);

// Reads page 05h, sends the profile's page; whether the drive took it. Logs the write type and
// data block type sent.
bool SetDVDWritePage(u32 profile);

// --- speeds -----------------------------------------------------------------------------------

// The drive's speeds in kB/s and the sizes the streaming descriptor asks for: whole multiples of
// 1x DVD (1385 kB/s) taken at 1440.25 each.
struct StreamingSizes {
  u32 maxWriteSpeed;     // the first write-speed descriptor's, 0 when the drive lists none
  u32 writeSize;         // W
  u32 currentReadSpeed;
  u32 readSize;          // R
};
StreamingSizes DvdStreamingSizes(const DriveCapabilities& caps);

// SET STREAMING's performance descriptor, 28 bytes.
inline constexpr u32 kPerformanceDescriptorSize = 28;
std::array<u8, kPerformanceDescriptorSize> BuildPerformanceDescriptor(u32 endLba, u32 readSize, u32 writeSize,
                                                                      u32 readTime, u32 writeTime);
void SetStreamingSpeed(u32 endLba, u32 readSize, u32 writeSize, u32 readTime, u32 writeTime);

// Whether the burn sets a streaming descriptor for this profile (the sequential and +RW media).
bool DvdProfileSetsStreaming(u32 profile);

// --- finishing --------------------------------------------------------------------------------

// Finishes the disc after the writer's last block, by profile: SYNCHRONIZE CACHE, the close
// commands, then (not on DVD-RAM) a poll until the drive answers again. 1 when the disc was
// finished; 0 when the drive did not answer for kClosePollGiveUpMs of polling, which is logged.
int FinishDVD(u32 profile);

// The poll of a closing drive: every kClosePollMs, for at most kClosePollRounds waits (half an
// hour), after which a drive that still does not answer (removed, hung) is given up on.
inline constexpr u32 kClosePollMs = 5000;
inline constexpr u32 kClosePollGiveUpMs = 30 * 60 * 1000;
inline constexpr u32 kClosePollRounds = kClosePollGiveUpMs / kClosePollMs;

// The wait between polls, kClosePollMs unless a test shortened it; returns the previous value.
// The number of rounds stays kClosePollRounds.
u32 SetClosePollInterval(u32 milliseconds);
