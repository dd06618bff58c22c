// The MDS/MDF disc reader: the data file first, track after track with nothing between them,
// then the descriptor that says where each track lies in it.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "image/FileExt.h"
#include "image/MdsImage.h"
#include "image/ReadEngine.h"
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "scsi/Mmc.h"

namespace {

// The data file goes with any numbered pieces of its name.
constexpr ImageDeletion kDeleteWithPieces{.pieces = true};

constexpr char kBecauseError[] = "GetCDimageMDS: becourse error <return> \r\n";

}  // namespace

namespace {

i32 ReadMds(const ReadRequest& request, ReadHost& host, ReadReport& report) {
  const std::string& descriptorPath = request.imagePath;
  i32 readMode = request.readMode;
  NoDisc noDisc = NoDisc::None;
  const std::unique_ptr<DiscInfo> disc = InspectDisc(host, &noDisc);
  // Nothing to read: no file is created, and files already at the paths stay as they are.
  if (noDisc != NoDisc::None) return host.NothingToRead("GetCDimageMDS", noDisc);

  // The descriptor written here holds one session.
  if (disc->sessionCount > 1) {
    report.refused = "a disc of several sessions: MDS/MDF holds one; read it as KVX";
    return host.Failed("GetCDimageMDS: Unsupport mutil-session disc,can't read image <return>\r\n");
  }

  readMode = ChooseReadMode(*disc, readMode);
  const i32 readable = CheckReadMode(*disc, readMode);
  if (readable < 0) {
    theErrorLog.Append("Check read mode... cann't read NO.16 sector <return>\r\n");
    report.unreadable = true;
    return -4;
  }
  if (readable != readMode) {
    LogFormat("Check read mode... read in mode %d  \r\n", readable);
    readMode = readable;
  }
  report.readMode = readMode;
  const u32 s = SectorSizeOfMode(readMode);

  // Every sector of the session from LBA 0 to the lead-out, each track from its INDEX 00.
  const DiscLayout layout = PlanDiscLayout(*disc, readMode != READ_MODE_USER_DATA);
  const u32 rows = std::min(disc->trackCount, kMaxTracks);
  const u32 imageSectors = layout.sessions[0].endLba - layout.sessions[0].firstLba;
  for (u32 i = 0; i < rows; ++i) report.pregapSectors += disc->tracks[i].pregapSectors;
  report.subchannelQ = layout.subchannelQ;

  const std::string dataPath = MdsDataFilePath(descriptorPath);
  const u32 sectorCount = disc->sectorCount;
  CFileExt data;
  if (!data.Create(dataPath, static_cast<i64>(sectorCount) * kUserDataSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageMDS: cann't create file %s(size:%dM) <return> \r\n", descriptorPath,
              static_cast<int>(u64{sectorCount} * kUserDataSize / 1048576));
    return 0;
  }

  // Both files go on every way out but success; a descriptor that was never written, or that
  // is the data file itself, is passed over.
  auto deleteImageFiles = [&] {
    DeleteImageFiles(dataPath, kDeleteWithPieces);
    platform::RemoveFile(descriptorPath);
  };

  // A block that fails is read again sector by sector; the blocks failing after it are written
  // as zeros without retries, which would take minutes on a damaged area. Once a block reads
  // again, every sector left as zeros so far gets one more try on its own.
  ReadPolicy policy;
  policy.mode = readMode;
  policy.probe = ReadPolicy::Probe::Once;
  policy.retryFirstFailure = true;
  policy.skipDamagedArea = false;
  policy.repairWhenReadsAgain = true;
  policy.onStop = ReadPolicy::OnStop::RetryThenNotice;
  CReadEngine engine(host, data, policy, request.continueOnError, report);
  if (!engine.Allocate()) {
    host.Result(0);
    theErrorLog.Append("GetCDImageMDS: not enough memory.<return> \r\n");
    data.Close();
    DeleteImageFiles(dataPath, kDeleteWithPieces);
    return -3;
  }

  // Once for the whole disc, at the start of its first track with sectors: every track is read
  // with that count.
  u32 probed = 0;
  while (probed + 1 < rows && disc->tracks[probed].length == 0) ++probed;
  const TrackEntry& first = disc->tracks[probed];
  const u32 blockCount = engine.Probe(first.startLba, first.length);

  auto errorExit = [&] {
    data.Close();
    deleteImageFiles();
    return host.Failed(kBecauseError);
  };

  report.imageSectors = imageSectors;
  report.discSectors = imageSectors;
  host.Total(imageSectors);
  LogFormat("Begin read, at blocks size %d  \r\n", static_cast<int>(blockCount));

  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    row.fpos1 = data.Tell();
    switch (engine.ReadStretch(RowFirstLba(row), row.pregapSectors + row.length, row.startLba,
                               row.dataMode == DATA_MODE_UNKNOWN)) {
      case CReadEngine::End::Done:
      case CReadEngine::End::Aborted:
      case CReadEngine::End::NoMemory: break;
      case CReadEngine::End::Failed: return errorExit();
    }
  }
  if (engine.Finish() == CReadEngine::End::Failed) return errorExit();

  disc->bytesPerSector = s;
  // The data file stays open while the descriptor is written: a descriptor path that names it
  // must fail, not overwrite it. Its last block reaches it only when it is closed: a full disk
  // fails the read there.
  if (!WriteMdsDescriptor(descriptorPath, *disc)) return errorExit();
  if (!data.Close() && !host.AbortRequested()) return errorExit();

  host.Progress(imageSectors);
  data.Close();
  if (host.AbortRequested()) {
    deleteImageFiles();
    return host.Aborted("GetCDimageMDS: User abort! \r\n");
  }
  host.Result(1);
  theErrorLog.Append("GetCDimageMDS: Read complete successfully \r\n");
  return 1;
}

}  // namespace

i32 GetCDimageMDS(const ReadRequest& request) {
  ReadReport own;
  ReadReport& report = StartReadReport(request, own);
  ReadHost host(request, report);
  return ReadMds(request, host, report);
}
