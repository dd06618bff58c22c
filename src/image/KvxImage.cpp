// The KVX disc reader. Every track, of whatever session, lands behind its own 150-sector pregap
// so that a burn can lay the image out session at once without computing gaps; the chunk table
// at the end records where each track's pregap, data and end lie.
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
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"

namespace {

// DeleteImageFiles format that takes the numbered pieces with the image.
constexpr u32 kDeleteWithPieces = KVX_FORMAT_ISO;
constexpr u32 kSessionEndSectors = 2;
constexpr u32 kPregapSeconds = 2;

constexpr char kBecauseError[] = "GetCDImage: becourse error return.<return> \r\n";

enum class TrackEnd { Done, Failed };

struct TrackRead {
  ReadHost& host;
  CFileExt& image;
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
  return r.zeroed.RetryWaiting(r.host, r.image, r.readMode, r.scratch) == ZeroFill::WriteFailed
             ? TrackEnd::Failed
             : TrackEnd::Done;
}

// One track in blocks of blockCount sectors. A block that fails is read again sector by sector;
// if the next one fails too the area is damaged, and it is passed over with zero sectors as far
// as the drive's probe finds it unreadable. Once a block reads again, every sector left as zeros
// so far is read once more on its own and written over its zeros: the neighbours of a damaged
// area often read on a second try. A loss that reaches the track's end gets that try at the end.
TrackEnd ReadTrack(const TrackRead& r, const TrackEntry& track) {
  const u32 s = r.sectorSize;
  u32 errorRun = 0;
  u32 pos = 0;
  while (pos < track.length) {
    // Once the host asks to stop, no sector of this or any later track is read.
    if (r.host.AbortRequested()) return TrackEnd::Done;
    const u32 n = std::min(r.blockCount, track.length - pos);
    const u32 lba = track.startLba + pos;
    const u64 offset = r.image.Tell();
    u32 advance = n;
    const bool read = ReadSectors(lba, n, r.block.data(), n * s, r.readMode) != 0;
    if (read && errorRun > 0) {
      errorRun = 0;
      if (RetryWaiting(r) == TrackEnd::Failed) return TrackEnd::Failed;
    } else if (!read) {
      ++errorRun;
      if (errorRun == 1) {
        RetrySectorBySector(r.host, lba, n, r.readMode, s, r.block, r.scratch, &r.zeroed, offset);
        r.host.ReadError(lba);
      } else {
        const u32 z = SkipLength(lba, n, track.length - pos, r.readMode);
        std::memset(r.block.data(), 0, static_cast<size_t>(n) * s);
        if (WriteZeroSectors(r.image, z - n, s, nullptr) != ZeroFill::Done) return TrackEnd::Failed;
        r.zeroed.Add(lba, z, offset, s, false);
        advance = z;
        r.host.ReadError(lba + z);
      }
      if (r.continueOnError == 0) {
        // Told to stop at errors, the read stops at a sector that cannot be read, not at a
        // block that failed once: one whose every sector read on its own (a time-out, a sector
        // that needed a second try) lost nothing, and the next failure starts afresh.
        if (errorRun > 1 || r.zeroed.AnyIn(lba, n)) return TrackEnd::Failed;
        errorRun = 0;
      }
    }
    if (!r.image.Write(r.block.data(), n * s)) return TrackEnd::Failed;
    *r.progress += advance;
    r.host.Progress(*r.progress);
    pos += advance;
  }
  return RetryWaiting(r);
}

}  // namespace

i32 GetCDImage(const ReadRequest& request) {
  const std::string& path = request.imagePath;
  i32 readMode = request.readMode;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  ReadReport& report = StartReadReport();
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

  // What the image holds: every track behind its pregap, and two sectors more at the end of each
  // session of a multi-session disc.
  const u32 rows = std::min(disc->trackCount, kMaxTracks);
  u32 imageSectors = 0;
  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    // A row never reaches past the disc's end; the table then says what the image holds.
    row.length = TrackSectors(*disc, row);
    report.discSectors += row.length;
    imageSectors += kPregapSectors + row.length;
    const bool sessionEnds = i + 1 == rows || disc->tracks[i + 1].session != row.session;
    if (disc->sessionCount > 1 && sessionEnds) imageSectors += kSessionEndSectors;
  }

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

  u32 progress = 0;
  report.imageSectors = imageSectors;
  host.Total(imageSectors);
  std::array<u8, kMaxSectorSize> pregap{};
  std::array<u8, kMaxSectorSize> scratch{};
  ZeroedSectors zeroed;

  for (u32 i = 0; i < rows; ++i) {
    TrackEntry& row = disc->tracks[i];
    row.fpos1 = image.Tell();
    bool written = true;
    if (readMode == READ_MODE_USER_DATA) {
      for (u32 j = 0; j < kPregapSectors && written; ++j) written = image.Write(pregap.data(), s) != 0;
    } else {
      for (u32 second = 0; second < kPregapSeconds && written; ++second) {
        for (u32 frame = 0; frame < kFramesPerSecond && written; ++frame) {
          const u32 n = BuildPregapSector(pregap.data(), second, frame, *disc, readMode);
          written = image.Write(pregap.data(), n) != 0;
        }
      }
    }
    if (!written) {
      discard();
      return host.Failed(kBecauseError);
    }
    progress += kPregapSectors;
    host.Progress(progress);
    row.fpos2 = image.Tell();

    std::unique_ptr<u8[]> block = AllocateChunkBuffer();
    if (!block) {
      host.Result(0);
      theErrorLog.Append("GetCDImage: not enough memory.<return> \r\n");
      discard();
      return -3;
    }
    const std::span<u8> blockSpan(block.get(), kChunkBufferSize);
    // Found anew for every track, at its own start: a drive may take fewer sectors at a time in
    // one mode of track than in another.
    const u32 blockCount = host.AbortRequested() || row.length == 0
                               ? kChunkSectors
                               : ProbeBlockCount(readMode, row.startLba, row.length, blockSpan);
    LogFormat("Adjust read blocks to %d  \r\n", static_cast<int>(blockCount));
    host.TrackStart(row.startLba);

    const TrackRead r{host, image, readMode, s, blockCount, continueOnError, blockSpan, scratch,
                      zeroed, &progress};
    if (ReadTrack(r, row) == TrackEnd::Failed) {
      block.reset();
      discard();
      return host.Failed(kBecauseError);
    }
    block.reset();

    // A session ends in two more copies of the last pregap sector, so that the burn finds the
    // gap between sessions in the image as well.
    const bool sessionEnds = i + 1 == rows || disc->tracks[i + 1].session != row.session;
    if (disc->sessionCount > 1 && sessionEnds) {
      if (!image.Write(pregap.data(), s) || !image.Write(pregap.data(), s)) {
        discard();
        return host.Failed(kBecauseError);
      }
      progress += kSessionEndSectors;
      host.Progress(progress);
    }
    row.fpos3 = image.Tell();
  }

  disc->imageDataEnd = image.Tell();
  host.Progress(imageSectors);

  if (host.AbortRequested()) {
    discard();
    return host.Aborted("GetCDImage: User abort!<return> \r\n");
  }

  std::vector<u8> table;
  u32 tableLength = 0;
  BuildNrgChunks(&table, &tableLength, *disc, readMode);
  // The last block reaches the file only when it is closed: a full disk fails the read there.
  if (!image.Write(table.data(), tableLength) || !image.Close()) {
    discard();
    return host.Failed(kBecauseError);
  }
  ReportZeroedSectors(zeroed);
  host.Result(1);
  theErrorLog.Append("GetCDImage: Read image successful.<reutrn> \r\n");
  return 1;
}
