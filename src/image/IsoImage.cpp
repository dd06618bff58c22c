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
#include "platform/MessageBox.h"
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

constexpr char kAudioOnly[] = "This is an audio CD,please use CUE or KVX format save.";

enum class TrackEnd { Done, Aborted, Failed };

// One track, chunk after chunk. `done` counts the image sectors written over the whole disc;
// every sector stored as zeros for want of a read goes into `zeroed` with its place.
TrackEnd ReadTrack(ReadHost& host, CFileExt& image, u32 startLba, u32 length, i32 continueOnError,
                   std::span<u8> chunk, std::span<u8> scratch, ZeroedSectors& zeroed, u32* done) {
  u32 p = 0;
  u32 n = kChunkSectors;
  u32 failures = 0;
  while (p < length) {
    if (host.AbortRequested()) return TrackEnd::Aborted;
    n = std::min(n, length - p);
    const u32 lba = startLba + p;
    const u64 offset = image.Tell();
    u32 advance = n;
    if (ReadSectors(lba, n, chunk.data(), n * kIsoSectorSize, kUserDataMode)) {
      failures = 0;
      if (!image.Write(chunk.data(), n * kIsoSectorSize)) return TrackEnd::Failed;
    } else if (continueOnError == 0) {
      // Told to stop at errors, the read stops at a sector that cannot be read, not at a chunk
      // that failed once: a time-out or a sector that needed a second try loses nothing.
      switch (RereadChunk(host, lba, n, kUserDataMode, kIsoSectorSize, chunk)) {
        case Reread::Whole: break;
        case Reread::Unreadable: return TrackEnd::Failed;
        case Reread::Aborted: return TrackEnd::Aborted;
      }
      if (!image.Write(chunk.data(), n * kIsoSectorSize)) return TrackEnd::Failed;
    } else if (failures == 0) {
      // The first failing chunk of a run: most likely only a few of its sectors are bad.
      if (!RetrySectorBySector(host, lba, n, kUserDataMode, kIsoSectorSize, chunk, scratch, &zeroed,
                               offset)) {
        return TrackEnd::Aborted;
      }
      if (host.AbortRequested()) return TrackEnd::Aborted;
      if (!image.Write(chunk.data(), n * kIsoSectorSize)) return TrackEnd::Failed;
      ++failures;
      host.ReadError(lba);
    } else {
      // A damaged area: retrying each sector now would take minutes on every further chunk, so
      // pass over it with zeros that keep every later sector at its own offset. The sectors
      // passed over are read one at a time once the pass is through.
      const u32 k = SkipLength(lba, n, length - p, kUserDataMode);
      switch (WriteZeroSectors(image, k, kIsoSectorSize, &host)) {
        case ZeroFill::Done: break;
        case ZeroFill::Aborted: return TrackEnd::Aborted;
        case ZeroFill::WriteFailed: return TrackEnd::Failed;
      }
      zeroed.Add(lba, k, offset, kIsoSectorSize, false);
      ++failures;
      host.ReadError(lba + k);
      advance = k;
    }
    *done += advance;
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
  ReadReport& report = StartReadReport();
  NoDisc noDisc = NoDisc::None;
  const std::unique_ptr<DiscInfo> disc = InspectDisc(host, &noDisc);
  // Nothing to read: no image, and an image already at the path stays as it is.
  if (noDisc != NoDisc::None) return host.NothingToRead("GetCDimageISO", noDisc);

  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  u32 imageSectors = 0;
  bool anyData = false;
  for (u32 t = 0; t < trackCount; ++t) {
    imageSectors += TrackSectors(*disc, disc->tracks[t]);
    anyData = anyData || disc->tracks[t].dataMode != DATA_MODE_UNKNOWN;
  }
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

  CFileExt image;
  if (!image.Create(path, static_cast<i64>(imageSectors) * kIsoSectorSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageISO: can't create file %s(size:%dM)  \r\n", path,
              static_cast<int>((2u * imageSectors) / 1024u));
    return 0;
  }

  // The counters count what the image holds: the tracks' sectors, not the disc's last LBA (the
  // gaps between sessions are in no image).
  report.imageSectors = imageSectors;
  report.discSectors = imageSectors;
  host.Total(imageSectors);
  u32 done = 0;
  std::array<u8, kIsoSectorSize> scratch{};
  ZeroedSectors zeroed;
  bool aborted = false;
  auto fail = [&] {
    image.Close();
    DeleteImageFiles(path, KVX_FORMAT_ISO);
    return host.Failed(kBecauseError);
  };
  for (u32 t = 0; t < trackCount; ++t) {
    const TrackEntry& track = disc->tracks[t];
    std::unique_ptr<u8[]> chunk = AllocateChunkBuffer();
    if (!chunk) {
      host.Result(0);
      LogFormat("GetCDimageISO: no enough memory \r\n");
      image.Close();
      DeleteImageFiles(path, KVX_FORMAT_ISO);
      return -3;
    }
    host.TrackStart(track.startLba);
    // Once the abort has been seen no sector is read, but every track is still announced.
    if (aborted) continue;
    const u32 length = TrackSectors(*disc, track);
    if (track.dataMode == DATA_MODE_UNKNOWN) {
      // An audio track keeps its place as zeros, so that the tracks after it stay where this
      // track-by-track image puts them. That is not their LBA on a CD-Extra (the gap between
      // sessions is in no image), so its file system is found only by a tool told the offset.
      // It is not read, and not a read error.
      switch (WriteZeroSectors(image, length, kIsoSectorSize, &host)) {
        case ZeroFill::Done: break;
        case ZeroFill::Aborted: aborted = true; break;
        case ZeroFill::WriteFailed: return fail();
      }
      report.notRead += length;
      done += length;
      host.Progress(done);
      continue;
    }
    switch (ReadTrack(host, image, track.startLba, length, continueOnError,
                      std::span<u8>(chunk.get(), kChunkBufferSize), scratch, zeroed, &done)) {
      case TrackEnd::Done:
        break;
      case TrackEnd::Aborted:
        aborted = true;
        break;
      case TrackEnd::Failed:
        // A chunk that could not be read or could not be stored: the image is not worth keeping.
        chunk.reset();
        return fail();
    }
  }

  // What a skip passed over is read once more, one sector at a time: only what does not read
  // stays zero.
  if (!aborted) {
    switch (zeroed.RetryWaiting(host, image, kUserDataMode, scratch)) {
      case ZeroFill::Done: break;
      case ZeroFill::Aborted: aborted = true; break;
      case ZeroFill::WriteFailed: return fail();
    }
  }

  host.Progress(imageSectors);
  // The last block reaches the file only now: a full disk fails the read here.
  if (!image.Close() && !host.AbortRequested()) return fail();
  if (!host.AbortRequested()) {
    ReportZeroedSectors(zeroed);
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
