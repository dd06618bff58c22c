#include "image/CueImage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "image/FileExt.h"
#include "image/ReaderSupport.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "scsi/Mmc.h"

namespace {

constexpr int kRawMode = READ_MODE_RAW;  // READ CD: sync, headers, user data, EDC/ECC, no sub-channel
constexpr u32 kCueFormat = KVX_FORMAT_CUE;  // DeleteImageFiles: the sheet and its BIN

// The primary volume descriptor's volume identifier: sector 16 of the first track, 40 bytes
// into the descriptor, 30 bytes long; the descriptor is the sector's user data, which starts 16
// bytes into a raw mode 1 sector and 24 (after the sub-header) into a mode 2 one.
constexpr u64 kLabelSector = 16;
constexpr u64 kLabelField = 40;
constexpr u64 kMode1UserData = 16;
constexpr u64 kMode2UserData = 24;
constexpr u32 kLabelLength = 30;
constexpr u64 kLargestAddress = 0xFFFFFFFFull;
constexpr u64 kLargestCdImage = 1073741824ull;
constexpr u32 kCueDiscType = 16;
constexpr u8 kDataTrackControl = 4;

// The host's message box strings.
constexpr char kCannotCreateImage[] = "Can't create file to save image";
constexpr char kMultiSession[] = "This is a mutil session CD,please use KVX format save.";
constexpr char kDvd[] = "This is a DVD,please use ISO format save.";

constexpr char kBecauseError[] = "GetCDimageCUE: becourse error return \r\n";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWithCue(const std::string& path) {
  return path.size() >= 4 && Lower(path.substr(path.size() - 4)) == ".cue";
}

enum class TrackEnd { Done, Aborted, Failed };

TrackEnd RetryWaiting(ReadHost& host, CFileExt& bin, ZeroedSectors& zeroed, std::span<u8> scratch) {
  switch (zeroed.RetryWaiting(host, bin, kRawMode, scratch)) {
    case ZeroFill::Done: return TrackEnd::Done;
    case ZeroFill::Aborted: return TrackEnd::Aborted;
    case ZeroFill::WriteFailed: break;
  }
  return TrackEnd::Failed;
}

// One track with the probed block count `n`. A failed chunk is written as zeros and waits; once
// a chunk reads again the drive has recovered, so every chunk that failed before it is read
// again sector by sector and written over its own zeros. A run of failures that reaches the
// track's end gets the same retry before the track is done.
TrackEnd ReadTrack(ReadHost& host, CFileExt& bin, const TrackEntry& track, u32 n, i32 continueOnError,
                   std::span<u8> chunk, std::span<u8> scratch, ZeroedSectors& zeroed, u32* done) {
  u32 p = 0;
  while (p < track.length) {
    if (host.AbortRequested()) return TrackEnd::Aborted;
    n = std::min(n, track.length - p);
    const u32 lba = track.startLba + p;
    const u64 offset = bin.Tell();
    if (!ReadSectors(lba, n, chunk.data(), n * kRawSectorSize, kRawMode)) {
      host.ReadError(lba);
      if (continueOnError == 0) {
        // Told to stop at errors, the read stops at a sector that cannot be read, not at a
        // chunk that failed once: a time-out or a sector that needed a second try loses nothing.
        switch (RereadChunk(host, lba, n, kRawMode, kRawSectorSize, chunk)) {
          case Reread::Whole: break;
          case Reread::Unreadable: return TrackEnd::Failed;
          case Reread::Aborted: return TrackEnd::Aborted;
        }
      } else {
        // What a failed transfer leaves in the buffer is anyone's guess; zeros at least say
        // "lost".
        std::memset(chunk.data(), 0, static_cast<size_t>(n) * kRawSectorSize);
        zeroed.Add(lba, n, offset, kRawSectorSize, false);
      }
    } else if (zeroed.AnyWaiting()) {
      if (const TrackEnd end = RetryWaiting(host, bin, zeroed, scratch); end != TrackEnd::Done) return end;
    }
    if (!bin.Write(chunk.data(), n * kRawSectorSize)) return TrackEnd::Failed;
    *done += n;
    host.Progress(*done);
    p += n;
  }
  return RetryWaiting(host, bin, zeroed, scratch);
}

// ---------------------------------------------------------------------------------------------
// Reading sheets. INDEX times are offsets into the FILE they follow (the CUE sheet's own rule),
// PREGAP and POSTGAP are sectors the sheet asks for that no FILE holds, and a sheet may name
// several FILEs, which then follow one another as one run of sectors (as the pieces of a split
// image do). All positions below are in sectors of that run.

struct SheetFile {
  std::string path;
  u64 sectors = 0;
  u64 start = 0;  // where the file begins in the run
};

struct SheetIndex {
  bool present = false;
  u32 file = 0;    // the FILE it was given under
  u64 offset = 0;  // sectors into that file
};

struct SheetTrack {
  u8 dataMode = 0;
  SheetIndex index0;
  SheetIndex index1;
  u64 pregap = 0;   // sectors before index 1 that are in no file
  u64 postgap = 0;  // sectors after the track that are in no file
};

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void TrimRight(std::string* line) {
  while (!line->empty() && std::isspace(static_cast<unsigned char>(line->back()))) line->pop_back();
}

void TrimLeft(std::string* line) {
  size_t i = 0;
  while (i < line->size() && std::isspace(static_cast<unsigned char>((*line)[i]))) ++i;
  line->erase(0, i);
}

// The first blank-separated word of text, taken off it.
std::string TakeWord(std::string* text) {
  TrimLeft(text);
  size_t end = 0;
  while (end < text->size() && !std::isspace(static_cast<unsigned char>((*text)[end]))) ++end;
  std::string word = text->substr(0, end);
  text->erase(0, end);
  TrimLeft(text);
  return word;
}

// mm:ss:ff (minutes of any length, seconds below 60, frames below 75) as sectors; false when the
// text is no such time.
bool ParseCueTime(const std::string& text, u64* sectors) {
  u64 fields[3] = {0, 0, 0};
  size_t field = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') {
      if (digits == 0 || ++field > 2) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 6) return false;
      fields[field] = fields[field] * 10 + static_cast<u64>(c - '0');
    } else {
      return false;
    }
  }
  if (field != 2 || digits == 0 || fields[1] >= 60 || fields[2] >= kFramesPerSecond) return false;
  *sectors = MsfToFrames(fields[0], fields[1], fields[2]);
  return true;
}

// A FILE line's name and type: the name in double quotes (from the first quote to the last, so
// that a quote inside a name survives), or, without quotes, everything up to the last word.
void ParseFileLine(std::string rest, std::string* name, std::string* type) {
  if (!rest.empty() && rest.front() == '"') {
    const size_t closing = rest.rfind('"');
    if (closing == 0) {
      *name = rest.substr(1);
      type->clear();
      return;
    }
    *name = rest.substr(1, closing - 1);
    std::string tail = rest.substr(closing + 1);
    *type = TakeWord(&tail);
    return;
  }
  const size_t blank = rest.find_last_of(" \t");
  if (blank == std::string::npos) {
    *name = rest;
    type->clear();
    return;
  }
  *name = rest.substr(0, blank);
  TrimRight(name);
  *type = rest.substr(blank + 1);
}

// Where a FILE name points: an absolute name as it is (a host path given by a POSIX tool is
// taken from the host), anything else beside the sheet, as other tools read it.
std::string FilePathOf(const std::string& sheetPath, std::string name) {
  if (!name.empty() && name.front() == '/') return platform::PathFromHost(name.c_str());
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  const bool absolute = (!name.empty() && name.front() == '\\') ||
                        (name.size() >= 2 && name[1] == ':');
  if (absolute) return name;
  const size_t folderEnd = sheetPath.find_last_of("\\/");
  return (folderEnd == std::string::npos ? std::string() : sheetPath.substr(0, folderEnd + 1)) + name;
}

// The data modes a BIN of 2352-byte sectors can carry; 0 for any other track type (2048- or
// 2336-byte tracks, CD+G, CD-i), which the burn has no frames for.
u8 DataModeOfTrackType(const std::string& type) {
  const std::string upper = UpperAscii(type);
  if (upper == "AUDIO") return DATA_MODE_UNKNOWN;
  if (upper == "MODE1/2352" || upper == "MODE1") return DATA_MODE_1;
  if (upper == "MODE2/2352" || upper == "MODE2") return DATA_MODE_2;
  return 0;
}

u64 RunPosition(const std::vector<SheetFile>& files, const SheetIndex& index) {
  return files[index.file].start + index.offset;
}

}  // namespace

std::string CueBinPath(const std::string& cuePath) { return CompanionPath(cuePath, ".bin"); }

int WriteCueSheet(const std::string& cuePath, const DiscInfo& disc) {
  const size_t firstSlash = cuePath.find('\\');
  if (firstSlash == std::string::npos || firstSlash == 0) return 0;
  // The BIN's name exactly as it is on disk: tools on a file system that tells letter case apart
  // open the name the sheet gives, and nothing else.
  const std::string binPath = CueBinPath(cuePath);
  const std::string binName = binPath.substr(binPath.rfind('\\') + 1);

  platform::File sheet;
  if (!sheet.Open(cuePath, platform::Access::Write, platform::Share::Read,
                  platform::Disposition::CreateAlways)) {
    platform::MessageBoxOk("Cann't create cue file!!! ");
    LogFormat("Cann't create cue file");
    return 0;
  }

  // Other tools read these sheets too: the modes carry the sector size and no line ends in a
  // blank, or most of them refuse the sheet.
  auto time = [](u64 sectors) {
    const Msf t = FramesToMsf(sectors);
    return fmt::sprintf("%02d:%02d:%02d", t.minutes, t.seconds, t.frames);
  };
  std::string text = fmt::sprintf("FILE \"%s\" BINARY\r\n", binName);
  u64 offset = 0;  // sectors of the tracks before this one
  const u32 trackCount = std::min(disc.trackCount, kMaxTracks);
  for (u32 k = 0; k < trackCount; ++k) {
    const TrackEntry& track = disc.tracks[k];
    const char* mode = track.dataMode == DATA_MODE_UNKNOWN ? "AUDIO"
                       : track.dataMode == DATA_MODE_2    ? "MODE2/2352"
                                                          : "MODE1/2352";
    text += fmt::sprintf("  TRACK %02d %s\r\n", k + 1, mode);
    // The sectors between the end of the track before and this one's start (its pregap, which
    // the BIN does not hold) are named, so that every track keeps its place on the disc.
    if (k > 0) {
      const TrackEntry& previous = disc.tracks[k - 1];
      const u64 previousEnd = u64{previous.startLba} + previous.length;
      if (track.startLba > previousEnd) text += "    PREGAP " + time(track.startLba - previousEnd) + "\r\n";
    }
    text += "    INDEX 01 " + time(offset) + "\r\n";
    offset += track.length;
  }
  sheet.Write(text.data(), static_cast<u32>(text.size()));
  sheet.Close();
  return 1;
}

i32 GetCDimageCUE(const ReadRequest& request) {
  // A BIN holds raw sectors whatever the request's read mode: the data, the read-mode check and
  // the block-count probe all read raw.
  const std::string& path = request.imagePath;
  const i32 continueOnError = request.continueOnError;
  ReadHost host(request);
  ReadReport& report = StartReadReport();
  report.readMode = kRawMode;
  // The BIN's name is the sheet's with ".cue" made ".bin": any other name would have the BIN
  // written over the sheet.
  if (!EndsWithCue(path)) return host.Failed("GetCDimageCUE: the image path must end in .cue \r\n");

  NoDisc noDisc = NoDisc::None;
  const std::unique_ptr<DiscInfo> disc = InspectDisc(host, &noDisc);
  // Nothing to read: nothing is created, and a sheet already at the path stays as it is.
  if (noDisc != NoDisc::None) return host.NothingToRead("GetCDimageCUE", noDisc);
  // A DVD has no raw sectors; its image is an ISO.
  if (disc->discClass == DISC_CLASS_DVD) {
    host.Result(0);
    platform::MessageBoxOk(kDvd);
    report.refused = kDvd;
    LogFormat("GetCDimageCUE: DVD can't save as CUE \r\n");
    return 0;
  }
  if (disc->sessionCount > 1) {
    host.Result(0);
    platform::MessageBoxOk(kMultiSession);
    report.refused = kMultiSession;
    LogFormat("GetCDimageCUE: mutil session can't save as CUE \r\n");
    return 0;
  }
  if (CheckReadMode(*disc, kRawMode) < 0) {
    LogFormat("GetCDimageCUE: the disc cannot be read raw \r\n");
    report.unreadable = true;
    return -4;
  }

  // A row can claim more than the disc holds (a reader's table from the full TOC); reading that
  // far would fill the volume with zeros. The sheet's offsets follow the lengths actually read.
  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  u32 imageSectors = 0;
  for (u32 t = 0; t < trackCount; ++t) {
    disc->tracks[t].length = TrackSectors(*disc, disc->tracks[t]);
    imageSectors += disc->tracks[t].length;
  }
  // A BIN without its sheet is no image anyone can open.
  if (!WriteCueSheet(path, *disc)) return host.Failed("GetCDimageCUE: no cue sheet, no image \r\n");

  CFileExt bin;
  if (!bin.Create(CueBinPath(path), static_cast<i64>(imageSectors) * kRawSectorSize, 0)) {
    host.Result(0);
    LogFormat("GetCDimageCUE: can't create file %s(size:%dM)  \r\n", path,
              static_cast<int>((2u * imageSectors) / 1024u));
    platform::MessageBoxOk(kCannotCreateImage);
    platform::RemoveFile(path);
    return 0;
  }

  // From here on every way out but success takes the sheet and the BIN with it.
  auto discard = [&] {
    bin.Close();
    DeleteImageFiles(path, kCueFormat);
  };
  report.imageSectors = imageSectors;
  report.discSectors = imageSectors;
  host.Total(imageSectors);
  u32 done = 0;
  std::array<u8, kRawSectorSize> scratch{};
  ZeroedSectors zeroed;
  bool aborted = false;
  for (u32 t = 0; t < trackCount; ++t) {
    const TrackEntry& track = disc->tracks[t];
    std::unique_ptr<u8[]> buffer = AllocateChunkBuffer();
    if (!buffer) {
      host.Result(0);
      LogFormat("GetCDimageCUE: no enough memory \r\n");
      discard();
      return -3;
    }
    const std::span<u8> chunk(buffer.get(), kChunkBufferSize);
    // Once the host has asked to stop no sector is read, but every track is still announced.
    u32 n = kChunkSectors;
    if (!aborted && track.length != 0) {
      // What the drive takes per read settles once per track, at the track's own start and in
      // the mode its data is read in, instead of failing chunk after chunk.
      n = ProbeBlockCount(kRawMode, track.startLba, track.length, chunk);
    }
    host.TrackStart(track.startLba);
    if (aborted) continue;
    switch (ReadTrack(host, bin, track, n, continueOnError, chunk, scratch, zeroed, &done)) {
      case TrackEnd::Done:
        break;
      case TrackEnd::Aborted:
        aborted = true;
        break;
      case TrackEnd::Failed:
        // A chunk that could not be read, or a BIN that could not be written: not worth keeping.
        buffer.reset();
        discard();
        return host.Failed(kBecauseError);
    }
  }

  host.Progress(imageSectors);
  // The last block reaches the file only now: a full disk fails the read here.
  if (!bin.Close() && !host.AbortRequested()) {
    discard();
    return host.Failed(kBecauseError);
  }
  if (!host.AbortRequested()) {
    ReportZeroedSectors(zeroed);
    host.Result(1);
    LogFormat("GetCDimageCUE: Read complete successfully \r\n");
    return 1;
  }
  DeleteImageFiles(path, kCueFormat);
  return host.Aborted("GetCDimageCUE: User abort! \r\n");
}

int GetCUEImageInfo(const char* cuePath, ImageInfo* info) {
  const std::string path = cuePath != nullptr ? cuePath : "";
  ClearDiscInfo(info);
  platform::TextReader sheet;
  if (!sheet.Open(path)) return 0;

  std::vector<SheetFile> files;
  std::vector<SheetTrack> tracks;
  // A sheet that cannot be followed is refused with a line that says why, rather than described
  // wrongly: the burn would send the sectors it points at.
  auto refuse = [&](const std::string& why) {
    sheet.Close();
    theErrorLog.Append("GetCUEImageInfo: " + why + " \r\n");
    return 0;
  };
  std::string line;
  while (sheet.ReadLine(&line)) {
    TrimRight(&line);
    std::string rest = line;
    const std::string keyword = UpperAscii(TakeWord(&rest));
    if (keyword == "FILE") {
      std::string name, type;
      ParseFileLine(rest, &name, &type);
      if (UpperAscii(type) != "BINARY") return refuse("unsupported file type " + type);
      if (files.size() == kMaxImageFiles) return refuse("too many files");
      files.push_back({FilePathOf(path, name), 0, 0});
    } else if (keyword == "TRACK") {
      TakeWord(&rest);  // the sheet's own track number; rows are numbered in sheet order
      const std::string type = TakeWord(&rest);
      if (files.empty()) return refuse("TRACK before any FILE");
      if (tracks.size() == kMaxTracks) return refuse("too many tracks");
      SheetTrack track;
      track.dataMode = DataModeOfTrackType(type);
      if (track.dataMode == 0) return refuse("unsupported track type " + type);
      tracks.push_back(track);
      TrackEntry& row = info->tracks[tracks.size() - 1];
      row.session = 1;
      row.trackNo = static_cast<u8>(tracks.size());
      row.dataMode = track.dataMode;
      row.trackControl = kDataTrackControl;
      info->trackCount = static_cast<u32>(tracks.size());
    } else if (keyword == "INDEX" || keyword == "PREGAP" || keyword == "POSTGAP") {
      if (tracks.empty()) return refuse(keyword + " outside a track");
      const std::string number = keyword == "INDEX" ? TakeWord(&rest) : std::string();
      const std::string time = TakeWord(&rest);
      u64 sectors = 0;
      if (!ParseCueTime(time, &sectors)) return refuse("bad time " + time);
      SheetTrack& track = tracks.back();
      if (keyword == "PREGAP") {
        track.pregap = sectors;
      } else if (keyword == "POSTGAP") {
        track.postgap = sectors;
      } else {
        // Index 2 and later only mark points inside the track.
        const u32 n = static_cast<u32>(std::strtoul(number.c_str(), nullptr, 10));
        SheetIndex* index = n == 0 ? &track.index0 : n == 1 ? &track.index1 : nullptr;
        if (index != nullptr && !index->present) {
          *index = SheetIndex{true, static_cast<u32>(files.size() - 1), sectors};
        }
      }
    }
    // REM, CATALOG, TITLE, PERFORMER, SONGWRITER, FLAGS, ISRC, CDTEXTFILE: nothing to burn.
  }
  sheet.Close();
  if (files.empty()) return 0;

  u64 runSectors = 0;
  u64 runBytes = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    SheetFile& file = files[f];
    platform::File bin;
    if (!bin.Open(file.path, platform::Access::Read, platform::Share::Read,
                  platform::Disposition::OpenExisting)) {
      LogFormat("GetCUEImageInfo: Can't open file %s \r\n", file.path);
      return 0;
    }
    u64 size = 0;
    bin.Size(&size);
    bin.Close();
    if (size % kRawSectorSize != 0) {
      LogFormat("GetCUEImageInfo: cue file can't be devi by 2352 \r\n");
      return 2;
    }
    file.sectors = size / kRawSectorSize;
    file.start = runSectors;
    runSectors += file.sectors;
    runBytes += size;
  }
  if (tracks.empty()) return refuse("no TRACK in the sheet");
  for (size_t t = 0; t < tracks.size(); ++t) {
    const SheetTrack& track = tracks[t];
    if (!track.index1.present) return refuse(fmt::sprintf("track %d has no INDEX 01", static_cast<int>(t + 1)));
    for (const SheetIndex* index : {&track.index0, &track.index1}) {
      if (index->present && index->offset > files[index->file].sectors) {
        return refuse("INDEX beyond the end of " + files[index->file].path);
      }
    }
  }

  // LBA 0 is track 1's index 1. A track ends where the next one's first index begins: the
  // sectors from its index 0 to its index 1 are that track's pregap.
  const u64 base = RunPosition(files, tracks[0].index1);
  u64 gaps = 0;
  for (size_t t = 0; t < tracks.size(); ++t) {
    const SheetTrack& track = tracks[t];
    if (t > 0) gaps += track.pregap + tracks[t - 1].postgap;
    const u64 index1 = RunPosition(files, track.index1);
    const u64 first = track.index0.present ? std::min(RunPosition(files, track.index0), index1) : index1;
    u64 end = runSectors;
    if (t + 1 < tracks.size()) {
      const SheetTrack& next = tracks[t + 1];
      end = RunPosition(files, next.index1);
      if (next.index0.present) end = std::min(end, RunPosition(files, next.index0));
    }
    end = std::max(end, index1);
    // Gaps no file holds can make addresses of any size; a disc's must fit its 32-bit LBAs.
    if (index1 - std::min(index1, base) + gaps + (end - index1) + track.postgap > kLargestAddress) {
      return refuse("addresses beyond any disc");
    }
    TrackEntry& row = info->tracks[t];
    row.startLba = static_cast<u32>(index1 - std::min(index1, base) + gaps);
    row.length = static_cast<u32>(end - index1);
    row.fpos1 = first * kRawSectorSize;
    row.fpos2 = index1 * kRawSectorSize;
    row.fpos3 = end * kRawSectorSize;
  }
  const TrackEntry& last = info->tracks[tracks.size() - 1];
  // The disc ends where the last track (and a gap the sheet asks for after it) ends.
  const u32 sectorCount = static_cast<u32>(u64{last.startLba} + last.length + tracks.back().postgap);

  info->imageKind = IMAGE_KIND_CUE;
  for (size_t f = 0; f < files.size(); ++f) {
    const size_t n = std::min<size_t>(files[f].path.size(), kImagePathSize - 1);
    std::memcpy(info->imagePath[f], files[f].path.data(), n);
    info->imagePath[f][n] = '\0';
  }
  info->sectorCount = sectorCount;
  info->capacityBytes = runBytes;
  info->bytesPerSector = kRawSectorSize;
  info->discStatus = DISC_COMPLETE;
  LbaToMsf(sectorCount, &info->msfMinutes, &info->msfSeconds, &info->msfFrames);
  info->doorStatus = DOOR_HAS_MEDIUM;
  info->mediumType = MEDIUM_IMAGE;
  info->sessionCount = 1;
  info->discType = kCueDiscType;
  info->discClass = runBytes <= kLargestCdImage ? DISC_CLASS_CD : DISC_CLASS_DVD;

  // The volume identifier of the first track's primary volume descriptor (sector 16), at the
  // user data of its mode: 16 bytes into a mode 1 sector, 24 into a mode 2 one. An audio track
  // has none.
  const SheetTrack& first = tracks[0];
  if (first.dataMode != DATA_MODE_UNKNOWN) {
    const u64 userData = first.dataMode == DATA_MODE_2 ? kMode2UserData : kMode1UserData;
    const u64 offset = (first.index1.offset + kLabelSector) * kRawSectorSize + userData + kLabelField;
    platform::File bin;
    u32 got = 0;
    if (bin.Open(files[first.index1.file].path, platform::Access::Read, platform::Share::Read,
                 platform::Disposition::OpenExisting) &&
        bin.Seek(static_cast<i64>(offset), platform::SeekFrom::Begin)) {
      bin.Read(info->volumeLabel, kLabelLength, &got);
    }
    std::memset(info->volumeLabel + got, 0, kVolumeLabelSize - got);
  }

  for (u32 t = 0; t < info->trackCount; ++t) {
    const TrackEntry& track = info->tracks[t];
    std::fputs(fmt::sprintf("TRACK %d: %d, %d \n", t + 1, track.startLba, track.length).c_str(), stdout);
  }
  return 1;
}
