// The DVD burn: write parameters by the medium's profile, speeds, track reservation, and the
// strategy the writer thread follows on a DVD: 2048-byte frames from LBA 0, no gaps, finished
// with the close commands of the profile.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "burn/BurnWriter.h"
#include "burn/MediumCheck.h"
#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// 1 when the burn's threads run, 0 when the burn did not start (the ring or an image part could
// not be had). Whatever the drive answers to the preparing commands, the burn goes on. medium is
// what CheckMedium found; writeSpeed in kB/s, 0 for the drive's own.
int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                 const DiscInfo& drive, const MediumCheck& medium, u32 writeSpeed);

// --- write parameters page (mode page 05h) --------------------------------------------------

// The fields of the page that differ by profile.
struct DvdWritePageRow {
  u8 byte2;             // LS_V and write type (BUFE is ORed in later)
  u8 byte3;             // FP and track mode
  u8 linkSize;          // byte 5
  u32 packetSize;       // bytes 10-13
};
DvdWritePageRow DvdWritePageRowOf(u32 profile);

// The MODE SELECT(10) parameter list for the profile, made from the drive's MODE SENSE(10)
// answer for page 05h: the answer's header and block descriptors as the drive sent them (the
// reserved mode data length cleared), then the page built from zeros with the drive's page
// length, BUFE set when bufe (the drive's BUF) is. Empty when the answer holds no page.
struct DvdWritePageList {
  std::vector<u8> bytes;
  size_t pageOffset = 0;  // where the page starts: 8 plus the block descriptors' length
};
DvdWritePageList BuildDvdWritePage(u32 profile, std::span<const u8> senseAnswer, bool bufe);

// Reads page 05h, sends the profile's page with BUFE as given; whether the drive took it. Logs
// the write type and data block type sent.
bool SetDVDWritePage(u32 profile, bool bufe);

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
// commands (only when frames were written), then (not on DVD-RAM) a poll until the drive
// answers again. "" when the disc was finished, else what failed: a command refused (and its
// fallback too, where the profile has one), still busy at the poll's bound, or a drive that did
// not answer within kClosePollGiveUpMs of polling.
std::string FinishDVD(u32 profile, bool framesWritten = true);

// The writer's strategy on a DVD of that profile: no gaps, FinishDVD at the end.
std::unique_ptr<CWriteStrategy> MakeDvdStrategy(u32 profile);
