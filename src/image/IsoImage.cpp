#include "image/IsoImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "image/FileExt.h"
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "scsi/Mmc.h"

namespace {

constexpr u32 kIsoSectorSize = kUserDataSize;
constexpr int kUserDataMode = READ_MODE_USER_DATA;

// The volume identifier of the primary volume descriptor: sector 16, 40 bytes in, 30 bytes.
constexpr u64 kLabelOffset = 16 * kUserDataSize + 40;
constexpr u32 kLabelLength = 30;
// Images up to 1 GiB are burnt as CDs, larger ones as DVDs.
constexpr u64 kLargestCdImage = 1073741824ull;

constexpr char kBecauseError[] = "GetCDimageISO: becourse error return \r\n";

enum class TrackEnd { Done, Aborted, Failed };

// One track, chunk after chunk. `done` counts the sectors handled over the whole disc.
TrackEnd ReadTrack(ReadHost& host, CFileExt& image, u32 startLba, u32 length, i32 continueOnError,
                   std::span<u8> chunk, std::span<u8> scratch, u32* done) {
  u32 p = 0;
  u32 n = kChunkSectors;
  u32 failures = 0;
  while (p < length) {
    if (host.AbortRequested()) return TrackEnd::Aborted;
    n = std::min(n, length - p);
    const u32 lba = startLba + p;
    u32 advance = n;
    if (ReadSectors(lba, n, chunk.data(), n * kIsoSectorSize, kUserDataMode)) {
      failures = 0;
      if (!image.Write(chunk.data(), n * kIsoSectorSize)) return TrackEnd::Failed;
    } else if (continueOnError == 0) {
      return TrackEnd::Failed;
    } else if (failures == 0) {
      // The first failing chunk of a run: most likely only a few of its sectors are bad.
      if (!RetrySectorBySector(host, lba, n, kUserDataMode, kIsoSectorSize, chunk, scratch,
                               BadSector::Zeros)) {
        return TrackEnd::Aborted;
      }
      if (host.AbortRequested()) return TrackEnd::Aborted;
      if (!image.Write(chunk.data(), n * kIsoSectorSize)) return TrackEnd::Failed;
      ++failures;
      host.ReadError(lba);
    } else {
      // A damaged area: retrying each sector would take minutes, so pass over it with zeros
      // that keep every later sector at its own offset.
      const u32 k = SkipLength(lba, n, length - p, kUserDataMode);
      switch (WriteZeroSectors(image, k, kIsoSectorSize, &host)) {
        case ZeroFill::Done: break;
        case ZeroFill::Aborted: return TrackEnd::Aborted;
        case ZeroFill::WriteFailed: return TrackEnd::Failed;
      }
      ++failures;
      host.ReadError(lba + k);
      advance = k;
    }
    // The extra sectors of a skip are not counted; the final count puts that right.
    *done += n;
    host.Progress(*done);
    if (host.AbortRequested()) return TrackEnd::Aborted;
    p += advance;
  }
  return TrackEnd::Done;
}

}  // namespace

i32 GetCDimageISO(const ReadRequest& request) {
  const std::string& path = request.imagePath;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  const std::unique_ptr<DiscInfo> disc = InspectDisc();
  const u32 sectorCount = disc->sectorCount;

  CFileExt image;
  if (!image.Create(path, static_cast<i64>(sectorCount) * kIsoSectorSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageISO: can't create file %s(size:%dM)  \r\n", path,
              static_cast<int>((2u * sectorCount) / 1024u));
    return 0;
  }

  host.Total(sectorCount);
  u32 done = 0;
  std::array<u8, kIsoSectorSize> scratch{};
  bool aborted = false;
  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  for (u32 t = 0; t < trackCount; ++t) {
    const TrackEntry& track = disc->tracks[t];
    std::unique_ptr<u8[]> chunk = AllocateChunkBuffer();
    if (!chunk) {
      host.Result(0);
      LogFormat("GetCDimageISO: no enough memory \r\n");
      image.Close();
      platform::RemoveFile(path);
      return -3;
    }
    host.TrackStart(track.startLba);
    // Once the abort has been seen no sector is read, but every track is still announced.
    if (aborted) continue;
    switch (ReadTrack(host, image, track.startLba, TrackSectors(*disc, track), continueOnError,
                      std::span<u8>(chunk.get(), kChunkBufferSize), scratch, &done)) {
      case TrackEnd::Done:
        break;
      case TrackEnd::Aborted:
        aborted = true;
        break;
      case TrackEnd::Failed:
        // A chunk that could not be read or could not be stored: the image is not worth keeping.
        chunk.reset();
        image.Close();
        DeleteImageFiles(path, KVX_FORMAT_ISO);
        return host.Failed(kBecauseError);
    }
  }

  host.Progress(sectorCount);
  image.Close();
  if (!host.AbortRequested()) {
    host.Result(1);
    LogFormat("GetCDimageISO: Read image successful \r\n");
    return 1;
  }
  DeleteImageFiles(path, KVX_FORMAT_ISO);
  return host.Aborted("GetCDimageISO: User abort! \r\n");
}

int GetISOImageInfo(const char* imagePath, ImageInfo* info) {
  const std::string path = imagePath != nullptr ? imagePath : "";
  platform::File file;
  if (!file.Open(path, platform::Access::Read, platform::Share::Read,
                 platform::Disposition::OpenExisting)) {
    LogFormat("GetISOImageInfo: Can't open file %s \r\n", path);
    return 0;
  }
  u64 size = 0;
  file.Size(&size);
  if (size % kIsoSectorSize != 0) {
    LogFormat("GetISOImageInfo: ISO image can't be devi by 2048 \r\n");
    file.Close();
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
  if (file.Seek(static_cast<i64>(kLabelOffset), platform::SeekFrom::Begin)) {
    file.Read(out.volumeLabel, kLabelLength, &got);
  }
  std::memset(out.volumeLabel + got, 0, kVolumeLabelSize - got);
  file.Close();
  std::memcpy(info, filled.get(), sizeof(ImageInfo));
  return 1;
}
