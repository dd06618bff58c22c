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
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "scsi/Mmc.h"

namespace {

// DeleteImageFiles format that takes the data file's numbered piece names with it.
constexpr u32 kDeleteWithPieces = KVX_FORMAT_ISO;

constexpr char kBecauseError[] = "GetCDimageMDS: becourse error <return> \r\n";

enum class TrackEnd { Done, Aborted, Failed };

struct TrackRead {
  ReadHost& host;
  CFileExt& data;
  int readMode;
  u32 sectorSize;
  u32 blockCount;
  i32 continueOnError;
  std::span<u8> block;
  std::span<u8> scratch;
  ZeroedSectors& zeroed;
  u32* progress;
};

TrackEnd RetryWaiting(const TrackRead& r) {
  switch (r.zeroed.RetryWaiting(r.host, r.data, r.readMode, r.scratch)) {
    case ZeroFill::Done: return TrackEnd::Done;
    case ZeroFill::Aborted: return TrackEnd::Aborted;
    case ZeroFill::WriteFailed: break;
  }
  return TrackEnd::Failed;
}

// One track in blocks of blockCount sectors. The first block of a failing run is retried sector
// by sector; the blocks failing after it are written as zeros without retries, which would take
// minutes on a damaged area. Once a block reads again, every sector left as zeros so far gets one
// more try on its own and is written over its zeros if it reads: sectors at the edge of a damaged
// area often read once the drive has settled on good ones. A loss that reaches the track's end
// gets that try at the end.
TrackEnd ReadTrack(const TrackRead& r, const TrackEntry& track) {
  const u32 s = r.sectorSize;
  u32 errorRun = 0;
  u32 pos = 0;
  while (pos < track.length) {
    if (r.host.AbortRequested()) return TrackEnd::Aborted;
    const u32 n = std::min(r.blockCount, track.length - pos);
    const u32 lba = track.startLba + pos;
    const u64 offset = r.data.Tell();
    const bool read = ReadSectors(lba, n, r.block.data(), n * s, r.readMode) != 0;
    if (read && errorRun > 0) {
      errorRun = 0;
      if (const TrackEnd end = RetryWaiting(r); end != TrackEnd::Done) return end;
    } else if (!read) {
      ++errorRun;
      if (errorRun == 1) {
        RetrySectorBySector(r.host, lba, n, r.readMode, s, r.block, r.scratch, &r.zeroed, offset);
      } else {
        std::memset(r.block.data(), 0, static_cast<size_t>(n) * s);
        r.zeroed.Add(lba, n, offset, s, false);
      }
      r.host.ReadError(lba);
      if (r.continueOnError == 0) {
        // Told to stop at errors, the read stops at a sector that cannot be read, not at a
        // block that failed once: one whose every sector read on its own (a time-out, a sector
        // that needed a second try) lost nothing, and the next failure starts afresh.
        if (errorRun > 1 || r.zeroed.AnyIn(lba, n)) return TrackEnd::Failed;
        errorRun = 0;
      }
    }
    // A data file that cannot take the block (a full volume) is no image worth finishing.
    if (!r.data.Write(r.block.data(), n * s)) return TrackEnd::Failed;
    *r.progress += n;
    r.host.Progress(*r.progress);
    pos += n;
  }
  return RetryWaiting(r);
}

}  // namespace

i32 GetCDimageMDS(const ReadRequest& request) {
  const std::string& descriptorPath = request.imagePath;
  i32 readMode = request.readMode;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  ReadReport& report = StartReadReport();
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

  const u32 rows = std::min(disc->trackCount, kMaxTracks);
  u32 imageSectors = 0;
  for (u32 i = 0; i < rows; ++i) {
    // A row never reaches past the disc's end; the descriptor then says what the data file holds.
    disc->tracks[i].length = TrackSectors(*disc, disc->tracks[i]);
    imageSectors += disc->tracks[i].length;
  }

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

  std::unique_ptr<u8[]> block = AllocateChunkBuffer();
  if (!block) {
    host.Result(0);
    theErrorLog.Append("GetCDImageMDS: not enough memory.<return> \r\n");
    data.Close();
    DeleteImageFiles(dataPath, kDeleteWithPieces);
    return -3;
  }
  const std::span<u8> blockSpan(block.get(), kChunkBufferSize);

  // Once for the whole disc, at the start of its first track with sectors: every track is read
  // with that count.
  u32 probed = 0;
  while (probed + 1 < rows && disc->tracks[probed].length == 0) ++probed;
  const TrackEntry& first = disc->tracks[probed];
  const u32 blockCount = ProbeBlockCount(readMode, first.startLba, first.length, blockSpan);

  auto errorExit = [&] {
    block.reset();
    data.Close();
    deleteImageFiles();
    return host.Failed(kBecauseError);
  };

  report.imageSectors = imageSectors;
  report.discSectors = imageSectors;
  host.Total(imageSectors);
  LogFormat("Begin read, at blocks size %d  \r\n", static_cast<int>(blockCount));
  u32 progress = 0;
  std::array<u8, kMaxSectorSize> scratch{};
  ZeroedSectors zeroed;
  const TrackRead r{host, data, readMode, s, blockCount, continueOnError, blockSpan, scratch, zeroed, &progress};

  bool aborted = false;
  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    row.fpos1 = data.Tell();
    host.TrackStart(row.startLba);
    // After an abort the remaining tracks are still announced, but none of their sectors read.
    if (aborted) continue;
    switch (ReadTrack(r, row)) {
      case TrackEnd::Done: break;
      case TrackEnd::Aborted: aborted = true; break;
      case TrackEnd::Failed: return errorExit();
    }
  }

  disc->bytesPerSector = s;
  // The data file stays open while the descriptor is written: a descriptor path that names it
  // must fail, not overwrite it. Its last block reaches it only when it is closed: a full disk
  // fails the read there.
  if (!WriteMdsDescriptor(descriptorPath, *disc)) return errorExit();
  if (!data.Close() && !host.AbortRequested()) return errorExit();

  block.reset();
  host.Progress(imageSectors);
  data.Close();
  if (host.AbortRequested()) {
    deleteImageFiles();
    return host.Aborted("GetCDimageMDS: User abort! \r\n");
  }
  ReportZeroedSectors(zeroed);
  host.Result(1);
  theErrorLog.Append("GetCDimageMDS: Read complete successfully \r\n");
  return 1;
}
