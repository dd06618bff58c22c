#include "burn/DvdBurn.h"

#include <atomic>
#include <memory>

#include "burn/BurnPlan.h"
#include "burn/ImageCache.h"
#include "platform/Sync.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

namespace {

// 1x DVD is 1385 kB/s; the descriptor asks for whole multiples of it at 1440.25 kB/s each.
constexpr u32 kDvd1xKBps = 1385;
constexpr u64 kStreamingUnitTimes100 = 144025;
constexpr u32 kStreamingTimeMs = 1000;

// A DVD's ECC block, the unit of linking and of writes in place.
constexpr u32 kEccBlockFrames = 16;

bool IsDvdRw(u32 p) { return p == profile::kDvdRwRestricted || p == profile::kDvdRwSequential; }

// Polls READ DISC INFORMATION until the drive answers: a closing drive answers "long write in
// progress" meanwhile. false when it never answered within the rounds.
bool WaitUntilClosed() {
  for (u32 waits = 0;; ++waits) {
    if (ReadDiscInfoProbe()) return true;
    if (waits == kClosePollRounds) break;
    platform::Sleep(ClosePollInterval());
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
    case profile::kDvdR: return {0x20, 0x25, 16, 16};
    case profile::kDvdRwRestricted:
    case profile::kDvdRwSequential: return {0x20, 0x05, 16, 16};
    case profile::kDvdPlusRw: return {0x22, 0x04, 16, 0};
    case profile::kDvdPlusR:
    case profile::kDvdPlusRDl: return {0x22, 0x04, 0, 0};
    case profile::kDdcdR:
    case profile::kDdcdRw: return {0x02, 0x05, 0, 0};
    default: return {0x01, 0x04, 0, 0};
  }
}

DvdWritePageList BuildDvdWritePage(u32 p, std::span<const u8> senseAnswer, bool bufe) {
  // The page sits after the header and whatever block descriptors the header counts; the same
  // decoder reads every mode page answer.
  const std::span<const u8> drivePage = ModePageIn(senseAnswer);
  if (drivePage.empty()) return {};
  const size_t h = static_cast<size_t>(drivePage.data() - senseAnswer.data());

  const DvdWritePageRow row = DvdWritePageRowOf(p);
  WritePageFields fields;
  fields.pageLength = drivePage[1];
  // Every profile, DVD+R DL too: without BUFE a stall of the host loses the stream.
  fields.bufe = bufe;
  fields.writeType = row.byte2;
  fields.trackMode = row.byte3;
  fields.blockType = page5::kBlockMode1;
  fields.linkSize = row.linkSize;
  fields.packetSize = row.packetSize;
  std::array<u8, page5::kMaxBytes> page{};
  const size_t pageBytes = BuildWritePage(page, fields);

  DvdWritePageList list;
  list.pageOffset = h;
  list.bytes.assign(senseAnswer.begin(), senseAnswer.begin() + static_cast<std::ptrdiff_t>(h));
  // The mode data length is reserved in MODE SELECT: the drive's value is not sent back.
  list.bytes[0] = list.bytes[1] = 0;
  list.bytes.insert(list.bytes.end(), page.begin(), page.begin() + static_cast<std::ptrdiff_t>(pageBytes));
  return list;
}

bool SetDVDWritePage(u32 p, bool bufe) {
  std::vector<u8> answer;
  if (!ModeSenseAnswer(page5::kPageCode, &answer)) return false;
  if (ModePageIn(answer).empty()) {
    theErrorLog.Append("SetDVDWritePage: no write page in the drive's answer \r\n");
    return false;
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

int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                 const DiscInfo& drive, const MediumCheck& medium, u32 writeSpeed) {
  const u32 p = drive.mediumType;
  // None of the preparing commands' answers changes the course: a refusal shows in the command
  // layer's log line and in how the drive takes the writes.
  SyncCache();
  Rezero10();
  SetDVDWritePage(p, medium.bufCapable);
  SetCDSpeed(0, writeSpeed);

  if (DvdProfileSetsStreaming(p)) {
    DriveCapabilities caps;
    if (GetDriveCapabilities(&caps) == 1) {
      StreamingSizes s = DvdStreamingSizes(caps);
      // A speed asked for is what the descriptor asks for, in kB per second.
      if (writeSpeed != 0) s.writeSize = writeSpeed;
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
  job->partSize = kDvdPartSize;
  job->startAddress = 0;
  job->hWndHost = hWnd;
  // Restricted overwrite records whole ECC blocks only; an image that does not end on one would
  // lose its last frames to a refused write.
  if (p == profile::kDvdRwRestricted) job->packetFrames = kEccBlockFrames;
  LogFormat("Repare burn %s to DVD...\r\n", path != nullptr ? path : "");
  if (!PrepareCache(*job, path)) return 0;
  StartBurnThreads(job.release(), MakeDvdStrategy(p));
  return 1;
}

std::string FinishDVD(u32 p, bool framesWritten) {
  std::string failure = FinishingStep("SYNCHRONIZE CACHE", [] { return SyncCacheChecked(); });
  // A disc that took no frame is left open: closing it would spend it for nothing.
  if (!framesWritten) return failure;

  // The number of a track or session goes in the low byte of the CDB's number field (byte 5).
  auto close = [](u8 function, u8 n, int immediate = 0) {
    return [=] { return CloseTrackSession(immediate, function, 0, 0, n); };
  };
  constexpr u8 kCloseTrack = 1;
  constexpr u8 kCloseSession = 2;
  constexpr u8 kIncompleteTrack = 0xFF;  // CloseTrackOrSession: any nonzero track closes track FFh
  constexpr u8 kSession = 0;
  // One step of the sequence; the first refusal is the one reported.
  auto step = [&failure](const char* what, const std::function<int()>& command) {
    std::string why = FinishingStep(what, command);
    if (failure.empty()) failure = why;
    return why.empty();
  };
  // A step with a fallback fails only when both do.
  auto either = [&failure](const char* what, const std::function<int()>& first,
                           const std::function<int()>& second) {
    if (FinishingStep(what, first).empty()) return;
    std::string why = FinishingStep(what, second);
    if (failure.empty()) failure = why;
  };

  if (p == profile::kDvdR) {
    step("CLOSE TRACK 1", close(kCloseTrack, 1));
    // A burn reserves one track, so a drive may well refuse to close a second; that answer says
    // nothing about the disc, which the session close finishes.
    close(kCloseTrack, 2)();
    step("CLOSE SESSION 3", close(kCloseSession, 3));
  } else if (p == profile::kDvdPlusR || p == profile::kDvdPlusRDl) {
    step("CLOSE TRACK 1", close(kCloseTrack, 1));
    step("CLOSE SESSION (finalise the disc)", close(6, 0));
  } else if (p == profile::kDvdPlusRw) {
    step("CLOSE (stop the background format)", close(3, 0xFF));
  } else if (IsDvdRw(p)) {
    step("CLOSE TRACK 1", close(kCloseTrack, 1));
    step("CLOSE SESSION", close(kCloseSession, 0, 1));
  } else if (p == profile::kCdR || p == profile::kCdRw) {
    either(
        "CLOSE SESSION", [] { return CloseTrackOrSession(kSession, 1); },
        [] { return CloseTrackOrSession(kIncompleteTrack, 1); });
    step("CLOSE SESSION", [] { return CloseTrackOrSession(kSession, 1); });
  } else {
    either(
        "CLOSE TRACK", [] { return CloseTrackOrSession(kIncompleteTrack, 0); },
        [] { return CloseTrackOrSession(kIncompleteTrack, 1); });
    either(
        "CLOSE SESSION", [] { return CloseTrackOrSession(kSession, 1); },
        [] { return CloseTrackOrSession(kSession, 0); });
  }

  // DVD-RAM has nothing to close in the background.
  const bool answered = p == profile::kDvdRam || WaitUntilClosed();
  Rezero10();
  TestUnitReady();
  if (!answered && failure.empty()) failure = "the drive did not answer after the close";
  return failure;
}

namespace {

class CDvdStrategy final : public CWriteStrategy {
 public:
  explicit CDvdStrategy(u32 profile) : profile_(profile) {}
  u32 LeadInGapFrames() const override { return 0; }
  std::string Finish(bool framesWritten) override { return FinishDVD(profile_, framesWritten); }

 private:
  u32 profile_;
};

}  // namespace

std::unique_ptr<CWriteStrategy> MakeDvdStrategy(u32 p) { return std::make_unique<CDvdStrategy>(p); }
