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
constexpr u32 kSectorCheckLba = 16;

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
  u32* progress;
};

// One track in blocks of blockCount sectors. The first block of a failing run is retried sector
// by sector; the blocks failing after it are written as zeros without retries, which would take
// minutes on a damaged area. When a block reads again, the failed block before it gets a second
// sector-by-sector try that replaces what was written for it: sectors at the edge of a damaged
// area often read once the drive has settled on good ones.
TrackEnd ReadTrack(const TrackRead& r, const TrackEntry& track) {
  const u32 s = r.sectorSize;
  u32 errorRun = 0;
  u32 pos = 0;
  while (pos < track.length) {
    if (r.host.AbortRequested()) return TrackEnd::Aborted;
    const u32 n = std::min(r.blockCount, track.length - pos);
    const u32 lba = track.startLba + pos;
    const bool read = ReadSectors(lba, n, r.block.data(), n * s, r.readMode) != 0;
    if (read && errorRun > 0) {
      // Only a track's last block is shorter, so the n sectors before this one all belong to
      // the failed block, and the block just read is read again on the next pass.
      RetrySectorBySector(r.host, lba - n, n, r.readMode, s, r.block, r.scratch, BadSector::Zeros);
      errorRun = 0;
      if (!r.data.Seek(-static_cast<i32>(n * s), 1)) return TrackEnd::Failed;
      pos -= n;
    } else if (!read) {
      ++errorRun;
      if (errorRun == 1) {
        RetrySectorBySector(r.host, lba, n, r.readMode, s, r.block, r.scratch, BadSector::Zeros);
      } else {
        std::memset(r.block.data(), 0, static_cast<size_t>(n) * s);
      }
      r.host.ReadError(lba);
      if (r.continueOnError == 0) return TrackEnd::Failed;
    }
    // A data file that cannot take the block (a full volume) is no image worth finishing.
    if (!r.data.Write(r.block.data(), n * s)) return TrackEnd::Failed;
    *r.progress += n;
    r.host.Progress(*r.progress);
    pos += n;
  }
  return TrackEnd::Done;
}

}  // namespace

i32 GetCDimageMDS(const ReadRequest& request) {
  const std::string& descriptorPath = request.imagePath;
  i32 readMode = request.readMode;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  const std::unique_ptr<DiscInfo> disc = InspectDisc();

  // The descriptor written here holds one session.
  if (disc->sessionCount > 1) {
    return host.Failed("GetCDimageMDS: Unsupport mutil-session disc,can't read image <return>\r\n");
  }

  if (readMode != READ_MODE_RAW && readMode != READ_MODE_RAW_PW) readMode = READ_MODE_USER_DATA;
  const u32 s = SectorSizeOfMode(readMode);
  if (!SectorReadable(kSectorCheckLba, readMode)) {
    theErrorLog.Append("Check read mode... cann't read NO.16 sector <return>\r\n");
    return -4;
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

  // Once for the whole disc: every track is read with the count found at LBA 0.
  const u32 blockCount = ProbeBlockCount(readMode, blockSpan);
  if (blockCount == 0) {
    block.reset();
    data.Close();
    DeleteImageFiles(dataPath, kDeleteWithPieces);
    theErrorLog.Append("Adjust read blocks,but has des to 0 <return>\r\n");
    return -4;
  }

  auto errorExit = [&] {
    block.reset();
    data.Close();
    deleteImageFiles();
    return host.Failed(kBecauseError);
  };

  host.Total(sectorCount);
  LogFormat("Begin read, at blocks size %d  \r\n", static_cast<int>(blockCount));
  u32 progress = 0;
  std::array<u8, kMaxSectorSize> scratch{};
  const TrackRead r{host, data, readMode, s, blockCount, continueOnError, blockSpan, scratch, &progress};

  bool aborted = false;
  const u32 rows = std::min(disc->trackCount, kMaxTracks);
  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    // A row never reaches past the disc's end; the descriptor then says what the data file holds.
    row.length = TrackSectors(*disc, row);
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
  if (!WriteMdsDescriptor(descriptorPath, *disc)) return errorExit();

  block.reset();
  host.Progress(sectorCount);
  data.Close();
  if (host.AbortRequested()) {
    deleteImageFiles();
    return host.Aborted("GetCDimageMDS: User abort! \r\n");
  }
  host.Result(1);
  theErrorLog.Append("GetCDimageMDS: Read complete successfully \r\n");
  return 1;
}
