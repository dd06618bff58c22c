#include "burn/DvdBurn.h"

#include <atomic>
#include <memory>

#include "burn/CdBurn.h"
#include "burn/ImageCache.h"
#include "platform/Sync.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

namespace {

// Page 05h, the offsets within the page.
namespace page5 {
constexpr u8 kPageCode = 0x05;
constexpr size_t kCode = 0;
constexpr size_t kLength = 1;
constexpr size_t kWriteType = 2;   // BUFE 0x40, LS_V 0x20, write type low nibble
constexpr size_t kTrackMode = 3;   // multi-session, FP 0x20, track mode low nibble
constexpr size_t kBlockType = 4;   // data block type low nibble
constexpr size_t kLinkSize = 5;
constexpr size_t kSessionFormat = 8;
constexpr size_t kPacketSize = 10;  // 4 bytes
constexpr size_t kPauseLength = 14;  // 2 bytes
constexpr u8 kBufe = 0x40;
constexpr u8 kMode1Block = 8;      // 2048 bytes of mode 1 user data
constexpr u16 kAudioPause = 150;
// A page is at most 2 + 255 bytes.
constexpr size_t kMaxBytes = 2 + 255;
}  // namespace page5

// MODE SENSE(10) of page 05h asks for this much.
constexpr u32 kModeSenseBytes = 512;

// 1x DVD is 1385 kB/s; the descriptor asks for whole multiples of it at 1440.25 kB/s each.
constexpr u32 kDvd1xKBps = 1385;
constexpr u64 kStreamingUnitTimes100 = 144025;
constexpr u32 kStreamingTimeMs = 1000;

std::atomic<u32> gClosePollMs{kClosePollMs};

// A DVD's ECC block, the unit of linking and of writes in place.
constexpr u32 kEccBlockFrames = 16;

bool IsDvdRw(u32 p) { return p == profile::kDvdRwRestricted || p == profile::kDvdRwSequential; }

// Polls READ DISC INFORMATION until the drive answers: a closing drive answers "long write in
// progress" meanwhile. false when it never answered within the rounds.
bool WaitUntilClosed() {
  for (u32 waits = 0;; ++waits) {
    if (ReadDiscInfoProbe()) return true;
    if (waits == kClosePollRounds) break;
    platform::Sleep(gClosePollMs.load(std::memory_order_relaxed));
  }
  LogFormat("The drive has not answered for %d minutes after the close, giving up \r\n",
            static_cast<int>(kClosePollGiveUpMs / 60000));
  return false;
}

}  // namespace

DvdWritePageRow DvdWritePageRowOf(u32 p) {
  // Byte 2: 0x20 LS_V (the link size is valid), low nibble the write type (0 incremental, 1
  // track at once, 2 disc at once). Byte 3: 0x20 FP (fixed packets), low nibble the track mode.
  switch (p) {
    case profile::kDvdR: return {0x20, 0x25, 16, 16, true};
    case profile::kDvdRwRestricted:
    case profile::kDvdRwSequential: return {0x20, 0x05, 16, 16, true};
    case profile::kDvdPlusRw: return {0x22, 0x04, 16, 0, true};
    case profile::kDvdPlusR: return {0x22, 0x04, 0, 0, true};
    case profile::kDvdPlusRDl: return {0x22, 0x04, 0, 0, false};
    case profile::kDdcdR:
    case profile::kDdcdRw: return {0x02, 0x05, 0, 0, true};
    default: return {0x01, 0x04, 0, 0, true};
  }
}

DvdWritePageList BuildDvdWritePage(u32 p, std::span<const u8> senseAnswer, bool bufe) {
  // The page sits after the header and whatever block descriptors the header counts; the same
  // decoder reads every mode page answer.
  const std::span<const u8> drivePage = ModePageIn(senseAnswer);
  if (drivePage.empty()) return {};
  const size_t h = static_cast<size_t>(drivePage.data() - senseAnswer.data());

  const DvdWritePageRow row = DvdWritePageRowOf(p);
  std::array<u8, page5::kMaxBytes> page{};
  page[page5::kCode] = page5::kPageCode;
  page[page5::kLength] = drivePage[1];
  page[page5::kWriteType] = static_cast<u8>(row.byte2 | (row.bufeConsidered && bufe ? page5::kBufe : 0));
  page[page5::kTrackMode] = row.byte3;
  page[page5::kBlockType] = page5::kMode1Block;
  page[page5::kLinkSize] = row.linkSize;
  page[page5::kSessionFormat] = 0;
  bytes::StoreBe32(&page[page5::kPacketSize], row.packetSize);
  bytes::StoreBe16(&page[page5::kPauseLength], page5::kAudioPause);

  DvdWritePageList list;
  list.pageOffset = h;
  list.bytes.assign(senseAnswer.begin(), senseAnswer.begin() + static_cast<std::ptrdiff_t>(h));
  // The mode data length is reserved in MODE SELECT: the drive's value is not sent back.
  list.bytes[0] = list.bytes[1] = 0;
  const size_t pageBytes = size_t{page[page5::kLength]} + 2;
  list.bytes.insert(list.bytes.end(), page.begin(), page.begin() + static_cast<std::ptrdiff_t>(pageBytes));
  return list;
}

bool SetDVDWritePage(u32 p) {
  std::vector<u8> answer(kModeSenseBytes, 0);
  if (!ModeSense(answer.data(), kModeSenseBytes, page5::kPageCode)) return false;
  if (ModePageIn(answer).empty()) {
    theErrorLog.Append("SetDVDWritePage: no write page in the drive's answer \r\n");
    return false;
  }
  bool bufe = false;
  if (DvdWritePageRowOf(p).bufeConsidered) {
    DriveCapabilities caps;
    bufe = GetDriveCapabilities(&caps) == 1 && caps.underrunFree != 0;
  }
  DvdWritePageList list = BuildDvdWritePage(p, answer, bufe);
  const u8* page = list.bytes.data() + list.pageOffset;
  // A page the drive says is shorter than the write type or block type field shows zeros there.
  const size_t pageBytes = list.bytes.size() - list.pageOffset;
  const int writeType = pageBytes > page5::kWriteType ? page[page5::kWriteType] & 0x0F : 0;
  const int blockType = pageBytes > page5::kBlockType ? page[page5::kBlockType] & 0x0F : 0;
  LogFormat("WriteType=%d,DB=%d \r\n", writeType, blockType);
  return ModeSelect(list.bytes.data(), static_cast<u32>(list.bytes.size())) == 1;
}

StreamingSizes DvdStreamingSizes(const DriveCapabilities& caps) {
  StreamingSizes s{};
  s.maxWriteSpeed = caps.writeSpeedCount >= 1 ? caps.writeSpeeds[0] : 0;
  s.currentReadSpeed = caps.currentReadSpeed;
  // Whole multiples of 1x first, then the product truncated, all in integers.
  s.writeSize = static_cast<u32>(u64{s.maxWriteSpeed / kDvd1xKBps} * kStreamingUnitTimes100 / 100);
  s.readSize = static_cast<u32>(u64{s.currentReadSpeed / kDvd1xKBps} * kStreamingUnitTimes100 / 100);
  return s;
}

std::array<u8, kPerformanceDescriptorSize> BuildPerformanceDescriptor(u32 endLba, u32 readSize, u32 writeSize,
                                                                      u32 readTime, u32 writeTime) {
  std::array<u8, kPerformanceDescriptorSize> d{};
  // 0..3 flags (none), 4..7 start LBA 0.
  bytes::StoreBe32(&d[8], endLba);
  bytes::StoreBe32(&d[12], readSize);
  bytes::StoreBe32(&d[16], readTime);
  bytes::StoreBe32(&d[20], writeSize);
  bytes::StoreBe32(&d[24], writeTime);
  return d;
}

void SetStreamingSpeed(u32 endLba, u32 readSize, u32 writeSize, u32 readTime, u32 writeTime) {
  std::array<u8, kPerformanceDescriptorSize> d =
      BuildPerformanceDescriptor(endLba, readSize, writeSize, readTime, writeTime);
  SetStreaming(d.data(), static_cast<u32>(d.size()));
}

bool DvdProfileSetsStreaming(u32 p) {
  return p == profile::kDvdR || IsDvdRw(p) || p == profile::kDvdPlusRw || p == profile::kDvdPlusR ||
         p == profile::kDvdPlusRDl;
}

int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image, const DiscInfo& drive) {
  const u32 p = drive.mediumType;
  // None of the preparing commands' answers changes the course: a refusal shows in the command
  // layer's log line and in how the drive takes the writes.
  SyncCache();
  Rezero10();
  SetDVDWritePage(p);
  SetCDSpeed(0, 0);

  if (DvdProfileSetsStreaming(p)) {
    DriveCapabilities caps;
    if (GetDriveCapabilities(&caps) == 1) {
      const StreamingSizes s = DvdStreamingSizes(caps);
      LogFormat("WriteSpeed = (%d) %d,ReadSpeed = (%d) %d \r\n", static_cast<int>(s.maxWriteSpeed),
                static_cast<int>(s.writeSize), static_cast<int>(s.currentReadSpeed), static_cast<int>(s.readSize));
      SetStreamingSpeed(image.sectorCount, s.readSize, s.writeSize, kStreamingTimeMs, kStreamingTimeMs);
    }
  }

  if (p == profile::kDvdR) {
    const platform::UtcTime now = platform::GetUtcTime();
    SendDvdTimestamp(now.year, now.month, now.day, now.hour, now.minute, now.second);
    ReserveTrack(image.sectorCount);
  }
  SendOpc();

  auto job = std::make_unique<BurnJob>();
  job->frameSize = kUserDataSize;
  job->image = image;
  job->drive = drive;
  job->partSize = kDvdPartSize;
  job->startAddress = 0;
  job->hWndHost = hWnd;
  job->isDvd = 1;
  // Restricted overwrite records whole ECC blocks only; an image that does not end on one would
  // lose its last frames to a refused write.
  if (p == profile::kDvdRwRestricted) job->packetFrames = kEccBlockFrames;
  LogFormat("Repare burn %s to DVD...\r\n", path != nullptr ? path : "");
  if (!PrepareCache(*job, path)) return 0;
  StartBurnThreads(job.release());
  return 1;
}

int FinishDVD(u32 p) {
  SyncCache();
  // The number of a track or session goes in the low byte of the CDB's number field (byte 5).
  auto closeTrack = [](u8 n, int immediate = 0) { return CloseTrackSession(immediate, 1, 0, 0, n); };
  auto closeSession = [](u8 n, int immediate = 0) { return CloseTrackSession(immediate, 2, 0, 0, n); };
  constexpr u8 kIncompleteTrack = 0xFF;  // CloseTrackOrSession: any nonzero track closes track FFh
  constexpr u8 kSession = 0;

  if (p == profile::kDvdR) {
    closeTrack(1);
    closeTrack(2);
    closeSession(3);
  } else if (p == profile::kDvdPlusR || p == profile::kDvdPlusRDl) {
    closeTrack(1);
    CloseTrackSession(0, 6, 0, 0, 0);  // finalise the disc
  } else if (p == profile::kDvdPlusRw) {
    CloseTrackSession(0, 3, 0, 0, 0xFF);  // stop the background format
  } else if (IsDvdRw(p)) {
    closeTrack(1);
    closeSession(0, 1);
  } else if (p == profile::kCdR || p == profile::kCdRw) {
    if (!CloseTrackOrSession(kSession, 1)) CloseTrackOrSession(kIncompleteTrack, 1);
    CloseTrackOrSession(kSession, 1);
  } else {
    if (!CloseTrackOrSession(kIncompleteTrack, 0)) CloseTrackOrSession(kIncompleteTrack, 1);
    if (!CloseTrackOrSession(kSession, 1)) CloseTrackOrSession(kSession, 0);
  }

  // DVD-RAM has nothing to close in the background.
  const bool answered = p == profile::kDvdRam || WaitUntilClosed();
  Rezero10();
  TestUnitReady();
  return answered ? 1 : 0;
}

u32 SetClosePollInterval(u32 milliseconds) { return gClosePollMs.exchange(milliseconds); }
