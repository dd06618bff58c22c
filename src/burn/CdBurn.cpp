#include "burn/CdBurn.h"

#include <algorithm>
#include <string>

#include "burn/BurnPlan.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Sectors.h"

namespace {

// The address GetNWA leaves when the drive names none: the first track's pre-gap on an empty
// CD, so that the lead-in gap ends right before LBA 0.
constexpr i32 kPregapStart = -static_cast<i32>(kPregapSectors);

class CCdStrategy final : public CWriteStrategy {
 public:
  explicit CCdStrategy(u32 leadInGap) : leadInGap_(leadInGap) {}
  u32 LeadInGapFrames() const override { return leadInGap_; }
  u32 TrackGapFrames() const override { return kTrackGapFrames; }
  // Session at once: the drive closes the session itself once its buffer is on the disc, which
  // SYNCHRONIZE CACHE waits for.
  std::string Finish(bool) override { return FinishingStep("SYNCHRONIZE CACHE", [] { return SyncCacheChecked(); }); }

 private:
  u32 leadInGap_;
};

}  // namespace

std::unique_ptr<CWriteStrategy> MakeCdStrategy(u32 leadInGap) { return std::make_unique<CCdStrategy>(leadInGap); }

bool SetCdFrameSizes(BurnJob& job, bool fallback) {
  u32 forms[kMaxTracks] = {};
  if (!RowWriteForms(job.image, fallback, forms)) return false;
  const u32 rows = std::min(job.image.trackCount, kMaxTracks);
  u32 largest = 0;
  for (u32 i = 0; i < rows; ++i) {
    job.rowFrameSize[i] = FrameSizeOfForm(forms[i]);
    largest = std::max(largest, job.rowFrameSize[i]);
  }
  job.frameSize = largest != 0 ? largest : kUserDataSize;
  return true;
}

int BurnImageCD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image, const MediumCheck& medium,
                u32 writeSpeed) {
  // BUFE only where the drive says it can: a drive without BUF refuses the page that asks.
  if (!SetCDWritePage(medium.bufCapable)) {
    theErrorLog.Append("SAO: send write page failed \r\n");
    return 0;
  }
  // The drive's best write speed unless one was asked for; reading at its maximum.
  const u32 speed = writeSpeed != 0 ? writeSpeed : medium.bestWriteSpeed;
  SetCDSpeed(0, speed);
  LogFormat("SAO: write speed %d kB/s \r\n", static_cast<int>(speed));
  SendOpc();

  int length = 0;
  u32 form = 0;
  bool fallback = false;
  // A track the burn cannot write gives no sheet: nothing is dumped or sent, and no burn starts.
  std::unique_ptr<u8[]> cue = BuildCueSheet(length, image, form, false);
  if (!cue) return 0;
  DumpCue(cue.get(), length);
  if (!SendCueSheet(cue.get(), static_cast<u32>(length))) {
    theErrorLog.Append("WARINING: cue cannot be received!!! \r\n");
    cue.reset();
    // The fallback sends cooked frames only: 2048 or 2336 bytes, no sub-channel.
    bSubchannel = 0;
    fallback = true;
    cue = BuildCueSheet(length, image, form, true);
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
  job->image = image;
  job->startAddress = startAddress;
  job->hWndHost = hWnd;
  // Each track goes in the frames its cue sheet entries declare, the sheet the drive took.
  if (!SetCdFrameSizes(*job, fallback)) return 0;
  LogFormat("Image Sectror = %d bytes,FrameSize = %d bytes \r\n", static_cast<int>(image.bytesPerSector),
            static_cast<int>(FrameSizeOfForm(form)));
  if (!PrepareCache(*job, path)) return 0;
  const u32 leadInGap = startAddress < 0 ? static_cast<u32>(-startAddress) : 0;
  StartBurnThreads(job.release(), MakeCdStrategy(leadInGap));
  return 1;
}
