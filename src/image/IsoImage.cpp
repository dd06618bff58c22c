#include "image/IsoImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "disc/Iso9660.h"
#include "image/FileExt.h"
#include "image/ImageStream.h"
#include "image/ReadEngine.h"
#include "image/ReaderSupport.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"

namespace {

constexpr u32 kIsoSectorSize = kUserDataSize;
constexpr int kUserDataMode = READ_MODE_USER_DATA;

// The volume identifier of the primary volume descriptor: sector 16, 40 bytes in, 30 bytes.
constexpr u64 kLabelOffset =
    u64{iso9660::kPrimaryVolumeSector} * kUserDataSize + iso9660::kVolumeIdOffset;
constexpr u32 kLabelLength = 30;
// Images up to 1 GiB are burnt as CDs, larger ones as DVDs.
constexpr u64 kLargestCdImage = 1073741824ull;

constexpr char kBecauseError[] = "GetCDimageISO: becourse error return \r\n";

constexpr char kAudioOnly[] = "This is an audio CD,please use CUE or KVX format save.";

// The disc's data sectors at their own addresses: image sector = LBA, from LBA 0 to the end of
// the last session with data. Audio tracks (no 2048-byte form) and the gaps between sessions are
// zeros, so that a file system in a later session (a CD-Extra's) finds every sector where its own
// addresses put it.
i32 ReadIso(const ReadRequest& request, ReadHost& host, ReadReport& report) {
  const std::string& path = request.imagePath;
  NoDisc noDisc = NoDisc::None;
  const std::unique_ptr<DiscInfo> disc = InspectDisc(host, &noDisc);
  // Nothing to read: no image, and an image already at the path stays as it is.
  if (noDisc != NoDisc::None) return host.NothingToRead("GetCDimageISO", noDisc);

  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  bool anyData = false;
  for (u32 t = 0; t < trackCount; ++t)
    anyData = anyData || disc->tracks[t].dataMode != DATA_MODE_UNKNOWN;
  // Audio has no 2048-byte form: an ISO of an audio CD would be nothing but zeros.
  if (!anyData) {
    host.Result(0);
    platform::MessageBoxOk(kAudioOnly);
    report.refused = kAudioOnly;
    LogFormat("GetCDimageISO: audio CD can't save as ISO \r\n");
    return 0;
  }
  // A drive that gives no user data at all would make an image of nothing but zeros.
  if (CheckReadMode(*disc, kUserDataMode, false) < 0) {
    LogFormat("GetCDimageISO: the disc's data cannot be read \r\n");
    report.unreadable = true;
    return -4;
  }

  // Every session whole, each track from its INDEX 00; the image ends with the last session
  // that holds data, and the first data track of that session is where its file system starts.
  PlanDiscLayout(*disc, true);
  u32 lastData = 0;
  for (u32 t = 0; t < trackCount; ++t) {
    if (disc->tracks[t].dataMode != DATA_MODE_UNKNOWN) lastData = t;
  }
  u32 startRow = lastData;
  while (startRow > 0 && disc->tracks[startRow - 1].session == disc->tracks[lastData].session &&
         disc->tracks[startRow - 1].dataMode != DATA_MODE_UNKNOWN) {
    --startRow;
  }
  u32 lastRow = lastData;
  while (lastRow + 1 < trackCount &&
         disc->tracks[lastRow + 1].session == disc->tracks[lastData].session)
    ++lastRow;
  const TrackEntry& last = disc->tracks[lastRow];
  const u32 imageSectors = last.startLba + last.length;
  u32 discSectors = 0;
  for (u32 t = 0; t <= lastRow; ++t)
    discSectors += disc->tracks[t].pregapSectors + disc->tracks[t].length;
  report.isoStartLba = disc->tracks[startRow].startLba;

  CFileExt image;
  if (!image.Create(path, static_cast<i64>(imageSectors) * kIsoSectorSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageISO: can't create file %s(size:%dM)  \r\n", path,
              static_cast<int>((2u * imageSectors) / 1024u));
    return 0;
  }

  report.imageSectors = imageSectors;
  report.discSectors = discSectors;
  host.Total(imageSectors);
  if (report.isoStartLba != 0) {
    LogFormat("GetCDimageISO: the file system starts at sector %u \r\n", report.isoStartLba);
  }
  ReadPolicy policy;
  policy.mode = kUserDataMode;
  policy.probe = ReadPolicy::Probe::Fixed;
  policy.retryFirstFailure = true;
  policy.skipDamagedArea = true;
  policy.repairWhenReadsAgain = false;
  policy.onStop = ReadPolicy::OnStop::Reread;
  policy.audioAsZeros = true;
  CReadEngine engine(host, image, policy, request.continueOnError, report);
  auto fail = [&] {
    image.Close();
    DeleteImageFiles(path, KVX_FORMAT_ISO);
    return host.Failed(kBecauseError);
  };
  u32 cursor = 0;
  for (u32 t = 0; t <= lastRow; ++t) {
    const TrackEntry& track = disc->tracks[t];
    // What lies between sessions is no sector of any track.
    const u32 first = RowFirstLba(track);
    if (first > cursor && !engine.aborted()) {
      if (engine.Zeros(first - cursor) == CReadEngine::End::Failed) return fail();
    }
    cursor = track.startLba + track.length;
    switch (engine.ReadStretch(first, track.pregapSectors + track.length, track.startLba,
                               track.dataMode == DATA_MODE_UNKNOWN)) {
      case CReadEngine::End::Done:
      case CReadEngine::End::Aborted: break;
      case CReadEngine::End::NoMemory:
        host.Result(0);
        LogFormat("GetCDimageISO: no enough memory \r\n");
        image.Close();
        DeleteImageFiles(path, KVX_FORMAT_ISO);
        return -3;
      case CReadEngine::End::Failed:
        // A chunk that could not be read or could not be stored: the image is not worth keeping.
        return fail();
    }
  }

  // What a skip passed over is read once more, one sector at a time: only what does not read
  // stays zero.
  if (engine.Finish() == CReadEngine::End::Failed) return fail();

  host.Progress(imageSectors);
  // The last block reaches the file only now: a full disk fails the read here.
  if (!image.Close() && !host.AbortRequested()) return fail();
  if (!host.AbortRequested()) {
    host.Result(1);
    LogFormat("GetCDimageISO: Read image successful \r\n");
    return 1;
  }
  DeleteImageFiles(path, KVX_FORMAT_ISO);
  return host.Aborted("GetCDimageISO: User abort! \r\n");
}

}  // namespace

i32 GetCDimageISO(const ReadRequest& request) {
  ReadReport own;
  ReadReport& report = StartReadReport(request, own);
  ReadHost host(request, report);
  return ReadIso(request, host, report);
}

int GetISOImageInfo(const char* imagePath, ImageInfo* info) {
  const std::string path = imagePath != nullptr ? imagePath : "";
  CImageStream file;
  if (!file.Open(std::span<const std::string>(&path, 1))) {
    LogFormat("GetISOImageInfo: Can't open file %s \r\n", path);
    return 0;
  }
  const u64 size = file.Size();
  if (size % kIsoSectorSize != 0) {
    LogFormat("GetISOImageInfo: ISO image can't be devi by 2048 \r\n");
    return 2;
  }

  auto filled = std::make_unique<ImageInfo>();
  ClearDiscInfo(filled.get());
  ImageInfo& out = *filled;
  const u32 sectorCount = static_cast<u32>(size / kIsoSectorSize);
  out.imageKind = IMAGE_KIND_ISO;
  const size_t pathLength = std::min<size_t>(path.size(), kImagePathSize - 1);
  std::memcpy(out.imagePath[0], path.data(), pathLength);
  out.sectorCount = sectorCount;
  out.capacityBytes = size;
  out.bytesPerSector = kIsoSectorSize;
  out.discStatus = DISC_COMPLETE;
  LbaToMsf(sectorCount, &out.msfMinutes, &out.msfSeconds, &out.msfFrames);
  out.doorStatus = DOOR_HAS_MEDIUM;
  out.mediumType = MEDIUM_IMAGE;
  out.sessionCount = 1;
  out.discClass = size <= kLargestCdImage ? DISC_CLASS_CD : DISC_CLASS_DVD;
  out.trackCount = 1;
  TrackEntry& track = out.tracks[0];
  track.session = 1;
  track.trackNo = 1;
  track.startLba = 0;
  track.length = sectorCount;
  track.dataMode = DATA_MODE_1;
  track.trackControl = 4;
  track.fpos1 = 0;
  track.fpos2 = 0;
  track.fpos3 = size;

  // No signature check: a file too short for the descriptor gives a short or empty label.
  u32 got = 0;
  file.ReadAt(kLabelOffset, out.volumeLabel, kLabelLength, &got);
  std::memset(out.volumeLabel + got, 0, kVolumeLabelSize - got);
  std::memcpy(info, filled.get(), sizeof(ImageInfo));
  return 1;
}
