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
  // Session at once: the drive closes the session itself once its buffer is on the disc, which
  // SYNCHRONIZE CACHE waits for.
  std::string Finish(bool) override {
    return FinishingStep("SYNCHRONIZE CACHE", [] { return SyncCacheChecked(); });
  }

 private:
  u32 leadInGap_;
};

}  // namespace

std::unique_ptr<CWriteStrategy> MakeCdStrategy(u32 leadInGap) {
  return std::make_unique<CCdStrategy>(leadInGap);
}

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

void SetCdGaps(BurnJob& job, const CdLayout& layout) {
  std::copy(std::begin(layout.gaps), std::end(layout.gaps), job.gaps.begin());
  // The first track's pregap is the lead-in gap the strategy sends.
  job.leadInGenerated = layout.fromImage && layout.gaps[0].generated != 0;
  job.gaps[0].generated = job.gaps[0].zeros = 0;
}

int BurnImageCD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                const MediumCheck& medium, u32 writeSpeed) {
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
  const std::unique_ptr<CdLayout> layout = PlanCdLayout(image);
  if (!layout->problem.empty()) {
    LogFormat("SAO: the image's layout disagrees with its sectors, %s \r\n",
              layout->problem.c_str());
    return 0;
  }
  const std::string warnings = LayoutWarnings(image);
  if (!warnings.empty()) LogFormat("SAO: burned as the image says: %s\r\n", warnings.c_str());
  // The sheets in turn: with the catalogue number and ISRCs, without them, then the cooked
  // fallback. A track the burn cannot write gives no sheet: nothing is dumped or sent, and no
  // burn starts.
  const bool codes = SheetHasCodes(image);
  bool sent = false;
  for (int attempt = codes ? 0 : 1; attempt < 3 && !sent; ++attempt) {
    fallback = attempt == 2;
    if (fallback) {
      // The fallback sends cooked frames only: 2048 or 2336 bytes, no sub-channel.
      bSubchannel = 0;
    }
    if (attempt == 1 && codes)
      theErrorLog.Append("SAO: the sheet goes without the MCN and ISRCs \r\n");
    std::unique_ptr<u8[]> cue = BuildCueSheet(length, image, form, fallback, attempt == 0);
    if (!cue) return 0;
    DumpCue(cue.get(), length);
    sent = SendCueSheet(cue.get(), static_cast<u32>(length)) != 0;
    if (!sent) theErrorLog.Append("WARINING: cue cannot be received!!! \r\n");
  }
  if (!sent) return 0;

  i32 startAddress = kPregapStart;
  GetNWA(&startAddress);
  LogFormat("SAO: GetNWA = 0x%x \r\n", static_cast<u32>(startAddress));

  auto job = std::make_unique<BurnJob>();
  job->image = image;
  job->startAddress = startAddress;
  job->hWndHost = hWnd;
  SetCdGaps(*job, *layout);
  // Each track goes in the frames its cue sheet entries declare, the sheet the drive took.
  if (!SetCdFrameSizes(*job, fallback)) return 0;
  LogFormat("Image Sectror = %d bytes,FrameSize = %d bytes \r\n",
            static_cast<int>(image.bytesPerSector), static_cast<int>(FrameSizeOfForm(form)));
  if (!PrepareCache(*job, path)) return 0;
  const u32 leadInGap = startAddress < 0 ? static_cast<u32>(-startAddress) : 0;
  StartBurnThreads(job.release(), MakeCdStrategy(leadInGap));
  return 1;
}
