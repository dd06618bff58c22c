#include "interface/BurnEntry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "burn/Burn.h"
#include "burn/BurnPlan.h"
#include "burn/BurnWriter.h"
#include "burn/DvdBurn.h"
#include "burn/ImageCache.h"
#include "burn/MediumCheck.h"
#include "burn/Verify.h"
#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "disc/Guards.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "interface/Entry.h"
#include "interface/ImageEntry.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "scsi/Mmc.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

const uint32_t kBurnUserDataBytes = kUserDataSize;

struct BurnSource::Record {
  ImageInfo image;
};

struct BurnWatch::Window {
  platform::WindowHandle handle = nullptr;
};

namespace {

// The read and write times of the streaming descriptor the DVD burn sends, in ms.
constexpr u32 kStreamingTimeMs = 1000;
// The lines of the library's texts end in CR LF; the facts keep LF.
std::string Lf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The frames of the ring of a CD burn: a slot holds the largest frame the first sheet writes.
u32 RingFramesOf(const ImageInfo& image) {
  u32 frames = 0;
  bSubchannel = image.bytesPerSector == kRawPwSectorSize ? 1 : 0;
  int length = 0;
  u32 form = 0;
  u32 forms[kMaxTracks] = {};
  if (BuildCueSheet(length, image, form, false) && RowWriteForms(image, false, forms)) {
    u32 largest = 0;
    for (u32 t = 0; t < std::min(image.trackCount, kMaxTracks); ++t)
      largest = std::max(largest, FrameSizeOfForm(forms[t]));
    frames = CacheSlotCount(largest);
  }
  bSubchannel = 0;
  return frames;
}

// The image's own sectors, as the burn reads them from its data file: the total of what is
// written, without the gap frames a CD burn puts in front of each track after the first.
u32 ImageSectorsOf(const ImageInfo& image) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  if (rows == 0 || image.bytesPerSector == 0) return image.sectorCount;
  u64 sectors = 0;
  for (u32 t = 0; t < rows; ++t) {
    const TrackEntry& row = image.tracks[t];
    sectors += RowFrames(row, RowSectorSize(row, image));
  }
  return static_cast<u32>(std::min<u64>(sectors, UINT32_MAX));
}

bool IsDvdImage(const ImageInfo& image) {
  return image.imageKind != IMAGE_KIND_ISO && image.discClass == DISC_CLASS_DVD;
}

// "ISO, CUE/BIN, MDS/MDF, NRG or KVX"
std::string FormatTitles() {
  std::string kinds;
  const auto formats = ImageFormats();
  for (size_t i = 0; i < formats.size(); ++i) {
    kinds += (i == 0                    ? ""
              : i + 1 == formats.size() ? " or "
                                        : ", ") +
             std::string(formats[i].title);
  }
  return kinds;
}

// Points the device layer at the drive with no log: the host's own look at it.
void OpenQuietly(const DriveRequest& drive) {
  DriveRequest quiet = drive;
  quiet.logSwitch = 1;
  OpenDevice(quiet);
}

MediumCheckReport ReportOf(const MediumCheck& m, u32 profile) {
  MediumCheckReport r;
  r.mediumName = MediumTypeName(profile);
  using State = MediumCheckReport::State;
  r.state = m.overwritable                    ? State::Overwritable
            : !m.statusKnown                  ? State::Unknown
            : m.discStatus == DISC_BLANK      ? State::Blank
            : m.discStatus == DISC_INCOMPLETE ? State::Appendable
                                              : State::Complete;
  r.overwritable = m.overwritable;
  r.roomKnown = m.roomKnown;
  r.neededSectors = m.neededSectors;
  r.room = m.room;
  r.capabilitiesKnown = m.capabilitiesKnown;
  r.bufCapable = m.bufCapable;
  r.bestWriteSpeed = m.bestWriteSpeed;
  r.refusal = m.refusal;
  return r;
}

// The checks the burn makes before it records anything, asked of the drive in its present state.
MediumCheckReport CheckMediumInDrive(const ImageInfo& image, const DriveRequest& drive, u32 profile,
                                     bool cd) {
  OpenQuietly(drive);
  const MediumCheck m = CheckMedium(profile, SectorsToRecord(image, cd));
  CloseDevice();
  return ReportOf(m, profile);
}

// The medium the drive holds (no log): its class and profile, from the disc's description.
std::unique_ptr<DiscInfo> DiscInDrive(const DriveRequest& drive) {
  OpenQuietly(drive);
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  GuardedGetCDInfo(disc.get());
  CloseDevice();
  return disc;
}

// What the DVD burn would send for the medium in the drive, asked of the drive and sent nowhere:
// the write page, the streaming descriptor, the reservation.
DvdPlanReport PlanDvd(const ImageInfo& image, const DriveRequest& drive, u32 p) {
  DvdPlanReport plan;
  plan.profile = p;
  plan.mediumName = MediumTypeName(p);
  if (image.imageKind != IMAGE_KIND_ISO && image.discClass != DISC_CLASS_DVD) {
    plan.cdImage = true;
    return plan;
  }
  plan.checks = CheckMediumInDrive(image, drive, p, false);
  OpenQuietly(drive);
  std::vector<u8> answer;
  DriveCapabilities caps{};
  const bool haveCaps = GetDriveCapabilities(&caps) == 1;
  if (ModeSenseAnswer(page5::kPageCode, &answer) == 1) {
    const DvdWritePageList list = BuildDvdWritePage(p, answer, haveCaps && caps.underrunFree != 0);
    if (list.bytes.empty()) {
      plan.page = DvdPlanReport::Page::NotInAnswer;
    } else {
      plan.page = DvdPlanReport::Page::Made;
      plan.pageList = list.bytes;
      plan.pageOffset = list.pageOffset;
    }
  }
  if (!DvdProfileSetsStreaming(p)) {
    plan.streaming = DvdPlanReport::Streaming::NotForProfile;
  } else if (!haveCaps) {
    plan.streaming = DvdPlanReport::Streaming::NoCapabilities;
  } else {
    plan.streaming = DvdPlanReport::Streaming::Made;
    const StreamingSizes sizes = DvdStreamingSizes(caps);
    plan.maxWriteSpeed = sizes.maxWriteSpeed;
    plan.writeSize = sizes.writeSize;
    plan.currentReadSpeed = sizes.currentReadSpeed;
    plan.readSize = sizes.readSize;
    plan.endLba = image.sectorCount;
    const auto d = BuildPerformanceDescriptor(image.sectorCount, sizes.readSize, sizes.writeSize,
                                              kStreamingTimeMs, kStreamingTimeMs);
    plan.descriptor.assign(d.begin(), d.end());
  }
  if (p == profile::kDvdR) plan.reservation = image.sectorCount;
  CloseDevice();
  return plan;
}

// The sheet the CD burn would send first, or its fallback, with the frames of each track.
CueSheetPlan PlanSheet(const ImageInfo& image, bool fallback) {
  CueSheetPlan sheet;
  sheet.fallback = fallback;
  bSubchannel = (!fallback && image.bytesPerSector == kRawPwSectorSize) ? 1 : 0;
  sheet.subchannel = bSubchannel != 0;
  int length = 0;
  u32 form = 0;
  std::unique_ptr<u8[]> cue = BuildCueSheet(length, image, form, fallback);
  if (!cue) {
    sheet.layoutProblem = PlanCdLayout(image)->problem;
  } else {
    sheet.made = true;
    sheet.dump = CueDumpText(cue.get(), length);
    // Each track goes in the frames of its own form.
    u32 forms[kMaxTracks] = {};
    RowWriteForms(image, fallback, forms);
    for (u32 t = 0; t < std::min(image.trackCount, kMaxTracks); ++t)
      sheet.frameSizes.push_back(FrameSizeOfForm(forms[t]));
  }
  bSubchannel = 0;
  return sheet;
}

}  // namespace

BurnSource::BurnSource(std::unique_ptr<Record> record, std::string hostPath)
    : record_(std::move(record)), hostPath_(std::move(hostPath)) {
  const ImageInfo& image = record_->image;
  facts_.sectors = image.sectorCount;
  facts_.bytesPerSector = image.bytesPerSector;
  facts_.tracks = image.trackCount;
  facts_.sessions = image.sessionCount;
  facts_.dvd = image.discClass == DISC_CLASS_DVD;
  facts_.iso = image.imageKind == IMAGE_KIND_ISO;
  facts_.dvdImage = IsDvdImage(image);
  facts_.imageSectors = ImageSectorsOf(image);
  facts_.trackTable = Lf(TrackInfoText(image.tracks));
  facts_.layoutWarnings = LayoutWarnings(image);
  facts_.sheetHasCodes = SheetHasCodes(image);
  facts_.ringFrames = RingFramesOf(image);
}

BurnSource::~BurnSource() = default;

std::unique_ptr<BurnSource> BurnSource::Describe(const std::string& hostPath, std::string* why) {
  // The burn keeps the image's paths in fields of kImagePathSize bytes: a longer one would fail
  // midway, so it is refused before anything starts.
  const std::string windowsPath = platform::PathFromHost(hostPath.c_str());
  if (windowsPath.size() >= kImagePathSize) {
    *why = hostPath + ": the path is " + std::to_string(windowsPath.size()) +
           " characters long as the library sees it (" + windowsPath.substr(0, 3) +
           "...); at most " + std::to_string(kImagePathSize - 1) +
           " are taken: move the image to a shorter path";
    return nullptr;
  }
  auto record = std::make_unique<Record>();
  ClearDiscInfo(&record->image);
  // The parsers log; the log is not open here, so they write nothing.
  if (GetImageInfo(&record->image, windowsPath.c_str(), IMAGE_KIND_BY_EXTENSION) != 1) {
    const ImageFaults faults = FaultsOfImage(windowsPath, hostPath);
    const std::string& fault = !faults.dataFile.empty() ? faults.dataFile : faults.sheet;
    *why = "cannot describe \"" + hostPath + "\" as an image (" + FormatTitles() + ")" +
           (fault.empty() ? "" : ": " + fault);
    return nullptr;
  }
  return std::unique_ptr<BurnSource>(new BurnSource(std::move(record), hostPath));
}

uint32_t DvdProfileInDrive(const DriveRequest& drive) {
  const std::unique_ptr<DiscInfo> disc = DiscInDrive(drive);
  return disc->discClass == DISC_CLASS_DVD ? disc->mediumType : 0;
}

BurnPlanReport PlanImageBurn(const BurnSource& source, const DriveRequest& drive) {
  const ImageInfo& image = source.Described().image;
  BurnPlanReport plan;
  // A DVD in the drive gets the DVD burn's plan, asked of the drive; a CD the checks of its
  // medium and the sheets.
  if (const u32 p = DvdProfileInDrive(drive); p != 0) {
    plan.dvd = PlanDvd(image, drive, p);
    return plan;
  }
  const std::unique_ptr<DiscInfo> disc = DiscInDrive(drive);
  if (disc->mediumType != 0)
    plan.cdChecks = CheckMediumInDrive(image, drive, disc->mediumType, true);
  for (bool fallback : {false, true}) plan.sheets.push_back(PlanSheet(image, fallback));
  return plan;
}

BurnWatch::BurnWatch(const BurnSource& image)
    : window_(std::make_unique<Window>()), ringFrames_(image.Facts().ringFrames) {
  window_->handle = platform::CreateMessageWindow();
}

BurnWatch::~BurnWatch() { platform::DestroyMessageWindow(window_->handle); }

BurnProgress BurnWatch::Poll() {
  platform::Message m;
  while (platform::PeekWindowMessage(&m, true)) {
    if (m.message != WM_DISC_NOTIFY) continue;
    const u32 value = static_cast<u32>(m.lParam);
    switch (static_cast<u32>(m.wParam)) {
      case NOTIFY_BURN_START:
        progress_.total = value;
        progress_.started = true;
        break;
      case NOTIFY_BURN_PROGRESS: progress_.written = value; break;
      case NOTIFY_CACHE_LEVEL:
        progress_.ringFill = value;
        // The ring drains at the end, once the image is all read; only a ring running low while
        // more than a ring's worth is still to come is worth telling.
        if (ringFrames_ != 0 && progress_.total > progress_.written &&
            progress_.total - progress_.written > ringFrames_) {
          lowestFill_ = std::min(lowestFill_.value_or(100), value);
        }
        break;
      default: break;
    }
  }
  return progress_;
}

BurnReport BurnImageOnto(const DriveRequest& drive, const BurnSource& image, const BurnWatch& watch,
                         uint32_t writeSpeedKBps) {
  SetBurnWriteSpeed(writeSpeedKBps);
  BurnReport report;
  report.burned = BurnImageWith(drive, image.HostPath().c_str(), watch.MessageWindow().handle) == 1;
  // Both burn threads have ended: what the writer counted is final.
  if (const std::shared_ptr<BurnCounts> counts = pBurnThread.counts) {
    report.counted = true;
    report.framesAccepted = counts->framesAccepted.load();
    report.gapFrames = counts->gapFramesSent.load();
    report.underruns = counts->lossOfStreaming.load();
    report.ringStalls = counts->ringStalls.load();
    report.finishFailure = counts->finishFailure;
  }
  return report;
}

BurnLogFacts ReadBurnLog(const std::string& log) {
  BurnLogFacts facts;
  for (size_t at = log.find("buf-underrun"); at != std::string::npos;
       at = log.find("buf-underrun", at + 1))
    ++facts.underrunLines;
  facts.codesDropped =
      log.find("SAO: the sheet goes without the MCN and ISRCs") != std::string::npos;
  return facts;
}

std::string ImageNotBurnable(const BurnSource& source) {
  const ImageInfo& image = source.Described().image;
  if (image.sessionCount > 1) {
    return "the image has " + std::to_string(image.sessionCount) +
           " sessions; only an image of one session can be burned";
  }
  if (image.discClass != DISC_CLASS_DVD) {
    const std::string problem = PlanCdLayout(image)->problem;
    if (!problem.empty()) return "the image's layout disagrees with its sectors: " + problem;
  }
  return {};
}

std::string BurnNotStartedBecause(const BurnSource& source, const DriveRequest& drive,
                                  bool driveAnswered, const std::string& log) {
  const ImageInfo& image = source.Described().image;
  if (driveAnswered) {
    const std::unique_ptr<DiscInfo> disc = DiscInDrive(drive);
    const bool dvdImage = IsDvdImage(image);
    if (dvdImage && disc->discClass != DISC_CLASS_DVD)
      return "a DVD image cannot be burned onto a CD";
    if (image.imageKind != IMAGE_KIND_ISO && !dvdImage && disc->discClass == DISC_CLASS_DVD) {
      return "a CD image cannot be burned onto a DVD";
    }
    // The burn's own judgement of the medium, asked again.
    if (disc->mediumType != 0) {
      const MediumCheckReport m =
          CheckMediumInDrive(image, drive, disc->mediumType, disc->discClass != DISC_CLASS_DVD);
      if (!m.refusal.empty()) return m.refusal;
    }
  }
  if (log.find("Can't support mutil session burn!") != std::string::npos) {
    return "the image has more than one session; only an image of one session can be burned";
  }
  if (log.find("Cannot burn a DVD image to CD") != std::string::npos)
    return "a DVD image cannot be burned onto a CD";
  if (log.find("Cannot burn a CD image to DVD") != std::string::npos)
    return "a CD image cannot be burned onto a DVD";
  if (log.find("cue cannot be received") != std::string::npos) {
    return "the drive refused the cue sheet (the track layout the image asks for)";
  }
  if (log.find("send write page failed") != std::string::npos ||
      log.find("SetDVDWritePage: no write page") != std::string::npos ||
      log.find("SetModePage filed") != std::string::npos ||
      log.find("GetModePage filed") != std::string::npos) {
    return "the drive refused the write parameters (its write page)";
  }
  if (log.find("Repare cache: can't open file") != std::string::npos) {
    std::string files;
    for (u32 i = 0; i < kMaxImageFiles && image.imagePath[i][0] != '\0'; ++i) {
      const std::string windowsPath(image.imagePath[i],
                                    strnlen(image.imagePath[i], kImagePathSize));
      const std::string host = platform::HostPath(windowsPath);
      files += (files.empty() ? "" : ", ") + (host.empty() ? windowsPath : host);
    }
    return "the image's data file could not be opened" +
           (files.empty() ? std::string() : " (" + files + ")");
  }
  return {};
}

VerifyReport VerifyBurnedDisc(const DriveRequest& drive, const BurnSource& source) {
  OpenQuietly(drive);
  const VerifyResult result = VerifyBurn(source.Described().image);
  CloseDevice();
  VerifyReport report;
  report.readerResult = result.readResult;
  report.tocRead = result.readResult == 1;
  report.matches = result.Matches();
  for (const TrackCheck& t : result.tracks) {
    VerifyTrackReport track;
    track.track = t.track;
    track.sectors = t.sectors;
    track.firstDifferingLba = t.firstDifferingLba;
    track.unreadable = t.unreadable;
    track.firstUnreadableLba = t.firstUnreadableLba;
    track.shortOnDisc = t.shortOnDisc;
    track.tocStartLba = t.tocStartLba;
    if (t.tocControl != 0xFF) track.tocControl = t.tocControl;
    track.qIndex = t.qIndex;
    track.qIndexLba = t.qIndexLba;
    track.qUnchecked = t.qUnchecked;
    report.tracks.push_back(track);
  }
  return report;
}
