// The KVX disc reader. Every session lands whole, from its first sector to its lead-out, each track
// from its INDEX 00 (its pregap as the disc holds it) on; the chunk table at the end records where
// each track's pregap, data and end lie, and its KVXD chunk that the pregaps are the disc's own.
#include "image/KvxImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/FileExt.h"
#include "image/NrgImage.h"
#include "image/ReadEngine.h"
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"

namespace {

// An image that grew into pieces goes with all of them.
constexpr ImageDeletion kDeleteWithPieces{.pieces = true};
constexpr char kBecauseError[] = "GetCDImage: becourse error return.<return> \r\n";
constexpr u32 kPregapSeconds = 2;

i32 ReadKvx(const ReadRequest& request, ReadHost& host, ReadReport& report) {
  const std::string& path = request.imagePath;
  i32 readMode = request.readMode;
  NoDisc noDisc = NoDisc::None;
  const std::unique_ptr<DiscInfo> disc = InspectDisc(host, &noDisc);
  // Nothing to read: no image, and a file already at the path stays as it is.
  if (noDisc != NoDisc::None) return host.NothingToRead("GetCDImage", noDisc);
  readMode = ChooseReadMode(*disc, readMode);

  theErrorLog.Append("Check read mode...\r\n");
  const i32 readable = CheckReadMode(*disc, readMode);
  if (readable < 0) {
    report.unreadable = true;
    return -4;
  }
  if (readable != readMode) {
    LogFormat("Check read mode... read in mode %d  \r\n", readable);
    readMode = readable;
  }
  report.readMode = readMode;
  const u32 s = SectorSizeOfMode(readMode);

  const DiscLayout layout = PlanDiscLayout(*disc, readMode != READ_MODE_USER_DATA);
  const u32 rows = std::min(disc->trackCount, kMaxTracks);
  u32 imageSectors = 0;
  for (u32 k = 0; k < layout.sessionCount; ++k)
    imageSectors += layout.sessions[k].endLba - layout.sessions[k].firstLba;
  for (u32 i = 0; i < rows; ++i) report.pregapSectors += disc->tracks[i].pregapSectors;
  report.discSectors = imageSectors;
  report.subchannelQ = layout.subchannelQ;

  const u32 sectorCount = disc->sectorCount;
  CFileExt image;
  if (!image.Create(path, static_cast<i64>(sectorCount) * kUserDataSize, 1)) {
    host.Result(0);
    LogFormat("KVX/NRG: Can't create file %s(size:%dM).<return>  \r\n", path,
              static_cast<int>(u64{sectorCount} * kUserDataSize / 1048576));
    return 0;
  }

  // From here on every way out but success takes the image with it, pieces included.
  auto discard = [&] {
    image.Close();
    DeleteImageFiles(path, kDeleteWithPieces);
  };

  imageSectors += kPregapSectors;
  report.imageSectors = imageSectors;
  host.Total(imageSectors);
  // A block that fails is read again sector by sector; if the next one fails too the area is
  // damaged, and it is passed over with zero sectors as far as the drive's probe finds it
  // unreadable. Once a block reads again, every sector left as zeros so far is read once more on
  // its own and written over its zeros: the neighbours of a damaged area often read on a second
  // try.
  ReadPolicy policy;
  policy.mode = readMode;
  policy.probe = ReadPolicy::Probe::EachStretch;
  policy.probeLog = "Adjust read blocks to %d  \r\n";
  policy.retryFirstFailure = true;
  policy.skipDamagedArea = true;
  policy.repairWhenReadsAgain = true;
  policy.onStop = ReadPolicy::OnStop::RetryThenNotice;
  CReadEngine engine(host, image, policy, request.continueOnError, report);
  u32 generated = 0;
  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    row.fpos1 = image.Tell();
    if (i == 0) {
      // The first track's two seconds before LBA 0 no drive reads; they are generated, as every
      // NRG holds them, and readers of NRG skip them.
      std::array<u8, kMaxSectorSize> pregap{};
      bool written = true;
      for (u32 second = 0; second < kPregapSeconds && written; ++second) {
        for (u32 frame = 0; frame < kFramesPerSecond && written; ++frame) {
          const u32 n = BuildPregapSector(pregap.data(), second, frame, *disc, readMode);
          written = image.Write(pregap.data(), n) != 0;
        }
      }
      if (!written) {
        discard();
        return host.Failed(kBecauseError);
      }
      generated = kPregapSectors;
      engine.Advance(kPregapSectors);
    }
    row.fpos2 = row.fpos1 + u64{(i == 0 ? generated : 0) + row.pregapSectors} * s;
    switch (engine.ReadStretch(RowFirstLba(row), row.pregapSectors + row.length, row.startLba,
                               row.dataMode == DATA_MODE_UNKNOWN)) {
      case CReadEngine::End::Done:
      case CReadEngine::End::Aborted: break;
      case CReadEngine::End::NoMemory:
        host.Result(0);
        theErrorLog.Append("GetCDImage: not enough memory.<return> \r\n");
        discard();
        return -3;
      case CReadEngine::End::Failed: discard(); return host.Failed(kBecauseError);
    }
    row.fpos3 = image.Tell();
  }
  if (engine.Finish() == CReadEngine::End::Failed) {
    discard();
    return host.Failed(kBecauseError);
  }

  disc->imageDataEnd = image.Tell();
  host.Progress(imageSectors);

  if (host.AbortRequested()) {
    discard();
    return host.Aborted("GetCDImage: User abort!<return> \r\n");
  }

  std::vector<u8> table;
  u32 tableLength = 0;
  // The lead-in's CD-Text goes with the image as the packs were read, for a burn to write again.
  CdText cdText;
  if (disc->discClass != DISC_CLASS_DVD) {
    cdText = ReadDiscCdText();
    NoteCdText(cdText, report);
  }
  BuildNrgChunks(&table, &tableLength, *disc, readMode, true, cdText.packs);
  // The last block reaches the file only when it is closed: a full disk fails the read there.
  if (!image.Write(table.data(), tableLength) || !image.Close()) {
    discard();
    return host.Failed(kBecauseError);
  }
  host.Result(1);
  theErrorLog.Append("GetCDImage: Read image successful.<reutrn> \r\n");
  return 1;
}

}  // namespace

i32 GetCDImage(const ReadRequest& request) {
  ReadReport own;
  ReadReport& report = StartReadReport(request, own);
  ReadHost host(request, report);
  return ReadKvx(request, host, report);
}
