#include "image/CueImage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include <fmt/printf.h>

#include "image/FileExt.h"
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "scsi/Mmc.h"

namespace {

constexpr int kRawMode = READ_MODE_RAW;  // READ CD: sync, headers, user data, EDC/ECC, no sub-channel
constexpr int kUserDataMode = READ_MODE_USER_DATA;  // READ(10), the only probe mode a DVD answers

// The primary volume descriptor's volume identifier: sector 16, whose user data starts 16 bytes
// into the raw sector, 40 bytes into the descriptor, 30 bytes long.
constexpr u64 kLabelOffset = 16 * kRawSectorSize + 16 + 40;
constexpr u32 kLabelLength = 30;
constexpr u64 kLargestCdImage = 1073741824ull;
constexpr u32 kCueDiscType = 16;
constexpr u8 kDataTrackControl = 4;

// The host's message box strings.
constexpr char kCannotCreateImage[] = "Can't create file to save image";
constexpr char kMultiSession[] = "This is a mutil session CD,please use KVX format save.";

constexpr char kBecauseError[] = "GetCDimageCUE: becourse error return \r\n";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool EndsWithCue(const std::string& path) {
  return path.size() >= 4 && Lower(path.substr(path.size() - 4)) == ".cue";
}

enum class TrackEnd { Done, Aborted, Failed };

// One track with the probed block count `n`. A failed chunk is written as zeros and remembered;
// when the next chunk reads, the drive has recovered, so the failed chunk is read again sector by
// sector, written over its own place, and the chunk that just read is read once more after it.
// A run of failures keeps only the last failed chunk for repair: the earlier ones stay zeros.
TrackEnd ReadTrack(ReadHost& host, CFileExt& bin, const TrackEntry& track, u32 n, i32 continueOnError,
                   std::span<u8> chunk, std::span<u8> scratch, u32* done) {
  u32 p = 0;
  u32 failures = 0;
  u32 failedLength = 0;  // sectors of the last failed chunk, right before p
  while (p < track.length) {
    if (host.AbortRequested()) return TrackEnd::Aborted;
    n = std::min(n, track.length - p);
    const u32 lba = track.startLba + p;
    if (!ReadSectors(lba, n, chunk.data(), n * kRawSectorSize, kRawMode)) {
      ++failures;
      host.ReadError(lba);
      if (continueOnError == 0) return TrackEnd::Failed;
      // What a failed transfer leaves in the buffer is anyone's guess; zeros at least say "lost".
      std::memset(chunk.data(), 0, static_cast<size_t>(n) * kRawSectorSize);
      failedLength = n;
    } else if (failures != 0) {
      // The failed chunk's own length: it can be longer than a track's shortened last chunk.
      const u32 back = failedLength;
      if (!RetrySectorBySector(host, lba - back, back, kRawMode, kRawSectorSize, chunk, scratch,
                               BadSector::Zeros)) {
        return TrackEnd::Aborted;
      }
      if (!bin.Seek(-static_cast<i32>(back * kRawSectorSize), 1)) return TrackEnd::Failed;
      p -= back;
      n = back;
      failures = 0;
    }
    if (!bin.Write(chunk.data(), n * kRawSectorSize)) return TrackEnd::Failed;
    *done += n;
    host.Progress(*done);
    p += n;
  }
  return TrackEnd::Done;
}

// Text after the last blank of a line, as the INDEX line's time.
std::string LastWord(const std::string& line) {
  const size_t blank = line.rfind(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

void TrimRight(std::string* line) {
  while (!line->empty() && std::isspace(static_cast<unsigned char>(line->back()))) line->pop_back();
}

// A signed decimal number at the start of text: leading white space skipped, the first
// non-digit ends it, no digits give 0. The callers pass at most two characters.
int DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// mm:ss:ff as sectors from the start of the BIN: the first two characters, the two from
// position 3 and the last two. Times before 00:02:00 count as 0.
i64 IndexValue(const std::string& time) {
  const int minutes = DecimalValue(time.substr(0, 2));
  const int seconds = DecimalValue(time.size() > 3 ? time.substr(3, 2) : std::string());
  const int frames = DecimalValue(time.size() > 2 ? time.substr(time.size() - 2) : time);
  const i64 value = MsfToLba(minutes, seconds, frames);
  return value < 0 ? 0 : value;
}

// A length from two addresses of a malformed sheet can come out negative; the burn reads
// `length` sectors from the BIN, so none is better than four billion.
u32 LengthBetween(i64 start, i64 end) { return end > start ? static_cast<u32>(end - start) : 0; }

}  // namespace

std::string CueBinPath(const std::string& cuePath) { return ReplaceAll(Lower(cuePath), ".cue", ".bin"); }

int WriteCueSheet(const std::string& cuePath, const DiscInfo& disc) {
  const size_t firstSlash = cuePath.find('\\');
  if (firstSlash == std::string::npos || firstSlash == 0) return 0;
  const std::string binName = ReplaceAll(Upper(cuePath.substr(cuePath.rfind('\\') + 1)), ".CUE", ".BIN");

  platform::File sheet;
  if (!sheet.Open(cuePath, platform::Access::Write, platform::Share::Read,
                  platform::Disposition::CreateAlways)) {
    platform::MessageBoxOk("Cann't create cue file!!! ");
    LogFormat("Cann't create cue file");
    return 1;
  }

  // Other tools read these sheets too: the modes carry the sector size and no line ends in a
  // blank, or most of them refuse the sheet.
  std::string text = fmt::sprintf("FILE \"%s\" BINARY\r\n", binName);
  u32 offset = 0;  // sectors of the tracks before this one
  const u32 trackCount = std::min(disc.trackCount, kMaxTracks);
  for (u32 k = 0; k < trackCount; ++k) {
    const TrackEntry& track = disc.tracks[k];
    const char* mode = track.dataMode == DATA_MODE_UNKNOWN ? "AUDIO"
                       : track.dataMode == DATA_MODE_2    ? "MODE2/2352"
                                                          : "MODE1/2352";
    text += fmt::sprintf("  TRACK %02d %s\r\n", k + 1, mode);
    const Msf index = FramesToMsf(offset);
    text += fmt::sprintf("    INDEX %02d %02d:%02d:%02d\r\n", 1, index.minutes, index.seconds, index.frames);
    offset += track.length;
  }
  sheet.Write(text.data(), static_cast<u32>(text.size()));
  sheet.Close();
  return 1;
}

i32 GetCDimageCUE(const ReadRequest& request) {
  const std::string& path = request.imagePath;
  const i32 readMode = request.readMode;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  // The BIN's name is the sheet's with ".cue" made ".bin": any other name would have the BIN
  // written over the sheet.
  if (!EndsWithCue(path)) return host.Failed("GetCDimageCUE: the image path must end in .cue \r\n");

  const std::unique_ptr<DiscInfo> disc = InspectDisc();
  const int probeMode = disc->discClass == DISC_CLASS_DVD ? kUserDataMode : readMode;
  if (disc->doorStatus != DOOR_HAS_MEDIUM) {
    host.Failed("GetCDimageCUE: no meidum or door opened \r\n");
    return -1;
  }
  if (disc->sessionCount > 1) {
    host.Result(0);
    platform::MessageBoxOk(kMultiSession);
    LogFormat("GetCDimageCUE: mutil session can't save as CUE \r\n");
    return 0;
  }

  // A row can claim more than the disc holds (a reader's table from the full TOC); reading that
  // far would fill the volume with zeros. The sheet's offsets follow the lengths actually read.
  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  for (u32 t = 0; t < trackCount; ++t) disc->tracks[t].length = TrackSectors(*disc, disc->tracks[t]);
  WriteCueSheet(path, *disc);

  const u32 sectorCount = disc->sectorCount;
  CFileExt bin;
  if (!bin.Create(CueBinPath(path), static_cast<i64>(sectorCount) * kRawSectorSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageCUE: can't create file %s(size:%dM)  \r\n", path,
              static_cast<int>((2u * sectorCount) / 1024u));
    platform::MessageBoxOk(kCannotCreateImage);
    return 0;
  }

  host.Total(sectorCount);
  u32 done = 0;
  std::array<u8, kRawSectorSize> scratch{};
  bool aborted = false;
  for (u32 t = 0; t < trackCount; ++t) {
    const TrackEntry& track = disc->tracks[t];
    std::unique_ptr<u8[]> buffer = AllocateChunkBuffer();
    if (!buffer) {
      host.Result(0);
      LogFormat("GetCDimageCUE: no enough memory \r\n");
      bin.Close();
      platform::RemoveFile(path);
      return -3;
    }
    const std::span<u8> chunk(buffer.get(), kChunkBufferSize);
    // Once the host has asked to stop no sector is read, but every track is still announced.
    u32 n = 0;
    if (!aborted) {
      // What the drive takes per read settles once per track, instead of failing chunk after
      // chunk. The probe reads from LBA 0, whatever the track.
      n = ProbeBlockCount(probeMode, chunk);
      if (n == 0) {
        buffer.reset();
        bin.Close();
        platform::RemoveFile(path);
        LogFormat("Adjust read blocks,but has des to 0,\r\n");
        return -4;
      }
    }
    host.TrackStart(track.startLba);
    if (aborted) continue;
    switch (ReadTrack(host, bin, track, n, continueOnError, chunk, scratch, &done)) {
      case TrackEnd::Done:
        break;
      case TrackEnd::Aborted:
        aborted = true;
        break;
      case TrackEnd::Failed:
        // A chunk that could not be read, or a BIN that could not be written: not worth keeping.
        buffer.reset();
        bin.Close();
        DeleteImageFiles(path, KVX_FORMAT_CUE);
        return host.Failed(kBecauseError);
    }
  }

  host.Progress(sectorCount);
  bin.Close();
  if (!host.AbortRequested()) {
    host.Result(1);
    LogFormat("GetCDimageCUE: Read complete successfully \r\n");
    return 1;
  }
  DeleteImageFiles(path, KVX_FORMAT_CUE);
  return host.Aborted("GetCDimageCUE: User abort! \r\n");
}

int GetCUEImageInfo(const char* cuePath, ImageInfo* info) {
  const std::string path = cuePath != nullptr ? cuePath : "";
  ClearDiscInfo(info);
  platform::TextReader sheet;
  if (!sheet.Open(path)) return 0;

  std::string line;
  if (!sheet.ReadLine(&line)) return 0;
  const size_t quote = line.find('"');
  if (quote == std::string::npos || quote == 0) return 0;
  const size_t closing = line.find('"', quote + 1);
  std::string binPath =
      closing == std::string::npos ? std::string() : line.substr(quote + 1, closing - quote - 1);
  if (binPath.find('\\') == std::string::npos) {
    const size_t folderEnd = path.rfind('\\');
    binPath = (folderEnd == std::string::npos ? std::string() : path.substr(0, folderEnd + 1)) + binPath;
  }

  u32 i = 0;
  bool more = sheet.ReadLine(&line);
  while (more) {
    if (i == kMaxTracks) {
      LogFormat("GetCUEImageInfo: too many tracks \r\n");
      return 0;
    }
    TrackEntry& track = info->tracks[i];
    track.session = 1;
    track.trackNo = static_cast<u8>(i + 1);
    TrimRight(&line);
    track.dataMode = line.find("AUDIO") != std::string::npos   ? DATA_MODE_UNKNOWN
                     : line.find("MODE2") != std::string::npos ? DATA_MODE_2
                                                               : DATA_MODE_1;
    track.trackControl = kDataTrackControl;

    if (!sheet.ReadLine(&line)) line.clear();
    TrimRight(&line);
    bool pregap = false;
    if (line.find("PREGAP") != std::string::npos) {
      pregap = true;
      if (!sheet.ReadLine(&line)) line.clear();
      TrimRight(&line);
    }
    const i64 value = IndexValue(LastWord(line));
    // The pregap's sectors are not in the BIN: they end the track before, the new one starts
    // after them.
    track.startLba = static_cast<u32>(value + (pregap ? kPregapSectors : 0));
    if (i > 0) {
      TrackEntry& previous = info->tracks[i - 1];
      previous.length = LengthBetween(previous.startLba, value);
    }
    ++i;
    info->trackCount = i;
    more = sheet.ReadLine(&line);
  }
  sheet.Close();

  platform::File bin;
  if (!bin.Open(binPath, platform::Access::Read, platform::Share::Read, platform::Disposition::OpenExisting)) {
    LogFormat("GetCUEImageInfo: Can't open file %s \r\n", binPath);
    return 0;
  }
  u64 size = 0;
  bin.Size(&size);
  if (size % kRawSectorSize != 0) {
    LogFormat("GetCUEImageInfo: cue file can't be devi by 2352 \r\n");
    bin.Close();
    return 2;
  }

  const u32 sectorCount = static_cast<u32>(size / kRawSectorSize);
  info->imageKind = IMAGE_KIND_CUE;
  const size_t pathLength = std::min<size_t>(binPath.size(), kImagePathSize - 1);
  std::memcpy(info->imagePath[0], binPath.data(), pathLength);
  info->imagePath[0][pathLength] = '\0';
  info->sectorCount = sectorCount;
  info->capacityBytes = size;
  info->bytesPerSector = kRawSectorSize;
  info->discStatus = DISC_COMPLETE;
  LbaToMsf(sectorCount, &info->msfMinutes, &info->msfSeconds, &info->msfFrames);
  info->doorStatus = DOOR_HAS_MEDIUM;
  info->mediumType = MEDIUM_IMAGE;
  info->sessionCount = 1;
  info->discType = kCueDiscType;
  info->discClass = size <= kLargestCdImage ? DISC_CLASS_CD : DISC_CLASS_DVD;
  if (info->trackCount >= 1) {
    TrackEntry& last = info->tracks[info->trackCount - 1];
    last.length = LengthBetween(last.startLba, sectorCount);
  }
  for (u32 t = 0; t < info->trackCount; ++t) {
    TrackEntry& track = info->tracks[t];
    track.fpos1 = 0;
    track.fpos2 = static_cast<u64>(track.startLba) * kRawSectorSize;
    track.fpos3 = (static_cast<u64>(track.startLba) + track.length) * kRawSectorSize;
  }

  // No signature check: a short BIN gives a short or empty label.
  u32 got = 0;
  if (bin.Seek(static_cast<i64>(kLabelOffset), platform::SeekFrom::Begin)) {
    bin.Read(info->volumeLabel, kLabelLength, &got);
  }
  std::memset(info->volumeLabel + got, 0, kVolumeLabelSize - got);
  bin.Close();

  for (u32 t = 0; t < info->trackCount; ++t) {
    const TrackEntry& track = info->tracks[t];
    std::fputs(fmt::sprintf("TRACK %d: %d, %d \n", t + 1, track.startLba, track.length).c_str(), stdout);
  }
  return 1;
}
