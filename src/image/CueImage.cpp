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

#include "disc/Iso9660.h"
#include "image/FileExt.h"
#include "image/ImageStream.h"
#include "image/ReadEngine.h"
#include "image/ReaderSupport.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/RawSector.h"

namespace {

constexpr int kRawMode = READ_MODE_RAW;  // READ CD: sync, headers, user data, EDC/ECC, no sub-channel
constexpr u32 kCueFormat = KVX_FORMAT_CUE;  // DeleteImageFiles: the sheet and its BIN

// The primary volume descriptor's volume identifier: sector 16 of the first track, 40 bytes
// into the descriptor, 30 bytes long; the descriptor is the sector's user data, which starts 16
// bytes into a raw mode 1 sector and 24 (after the sub-header) into a mode 2 one.
constexpr u64 kLabelSector = iso9660::kPrimaryVolumeSector;
constexpr u64 kLabelField = iso9660::kVolumeIdOffset;
constexpr u64 kMode1UserData = raw::kMode1UserData;
constexpr u64 kMode2UserData = raw::kForm1UserData;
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
  std::vector<SheetIndex> further;  // INDEX 02, 03, ...
  u8 flags = 0;                     // Q_CONTROL_* from FLAGS
  std::string isrc;
};

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The first word of a line, for a message.
std::string TakeWordCopy(std::string line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  size_t j = i;
  while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
  return line.substr(i, std::min<size_t>(j - i, 40));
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

// The Q control bits a FLAGS line names (SCMS has none: it is a serial copy bit of its own).
u8 FlagsOf(std::string words) {
  u8 flags = 0;
  for (std::string word = TakeWord(&words); !word.empty(); word = TakeWord(&words)) {
    word = UpperAscii(word);
    if (word == "DCP") flags |= Q_CONTROL_COPY_PERMITTED;
    if (word == "4CH") flags |= Q_CONTROL_FOUR_CHANNEL;
    if (word == "PRE") flags |= Q_CONTROL_PREEMPHASIS;
  }
  return flags;
}

// An ISRC is 12 characters: country and owner letters or digits, year and serial digits.
bool IsIsrc(const std::string& text) {
  if (text.size() != kIsrcSize - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < 5 ? !std::isalnum(c) : !std::isdigit(c)) return false;
  }
  return true;
}

bool IsMcn(const std::string& text) {
  return text.size() == kMcnSize - 1 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

u64 RunPosition(const std::vector<SheetFile>& files, const SheetIndex& index) {
  return files[index.file].start + index.offset;
}

}  // namespace

std::string CueBinPath(const std::string& cuePath) { return CompanionPath(cuePath, ".bin"); }

int WriteCueSheet(const std::string& cuePath, const DiscInfo& disc, const CdText* cdText) {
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
  std::string text;
  if (disc.mcn[0] != 0)
    text += fmt::sprintf("CATALOG %s\r\n", std::string(disc.mcn, strnlen(disc.mcn, kMcnSize)));
  if (cdText != nullptr) text += CueCdTextLines(cdText->disc, "");
  text += fmt::sprintf("FILE \"%s\" BINARY\r\n", binName);
  u64 offset = 0;  // where the track's first sector (its INDEX 00) lies in the BIN
  const u32 trackCount = std::min(disc.trackCount, kMaxTracks);
  for (u32 k = 0; k < trackCount; ++k) {
    const TrackEntry& track = disc.tracks[k];
    const char* mode = track.dataMode == DATA_MODE_UNKNOWN ? "AUDIO"
                       : track.dataMode == DATA_MODE_2    ? "MODE2/2352"
                                                          : "MODE1/2352";
    text += fmt::sprintf("  TRACK %02d %s\r\n", k + 1, mode);
    if (cdText != nullptr) text += CueCdTextLines(cdText->Track(k + 1), "    ");
    if (track.qControlKnown) {
      std::string flags;
      if (track.qControl & Q_CONTROL_COPY_PERMITTED) flags += " DCP";
      if (track.qControl & Q_CONTROL_FOUR_CHANNEL) flags += " 4CH";
      if (track.qControl & Q_CONTROL_PREEMPHASIS) flags += " PRE";
      if (!flags.empty()) text += "    FLAGS" + flags + "\r\n";
    }
    if (track.isrc[0] != 0)
      text +=
          fmt::sprintf("    ISRC %s\r\n", std::string(track.isrc, strnlen(track.isrc, kIsrcSize)));
    // Sectors before the track that the BIN does not hold: those between the end of the track
    // before and this one's first sector (a table with holes), and those the drive could not
    // return at all. Every track so keeps its place on the disc.
    u64 missing = track.pregapGenerated;
    if (k > 0) {
      const TrackEntry& previous = disc.tracks[k - 1];
      const u64 previousEnd = u64{previous.startLba} + previous.length;
      const u64 first = u64{track.startLba} - std::min(track.pregapSectors, track.startLba);
      if (first > previousEnd) missing += first - previousEnd;
    }
    if (missing != 0) text += "    PREGAP " + time(missing) + "\r\n";
    // The pregap the disc holds is in the BIN, in front of INDEX 01.
    if (track.pregapSectors != 0) text += "    INDEX 00 " + time(offset) + "\r\n";
    const u64 index1 = offset + track.pregapSectors;
    text += "    INDEX 01 " + time(index1) + "\r\n";
    for (u32 i = 0; i < std::min(track.indexCount, kMaxFurtherIndexes); ++i) {
      if (track.indexLba[i] <= track.startLba) continue;
      text += fmt::sprintf("    INDEX %02d ", i + 2) +
              time(index1 + (track.indexLba[i] - track.startLba)) + "\r\n";
    }
    if (track.postgapGenerated != 0) text += "    POSTGAP " + time(track.postgapGenerated) + "\r\n";
    offset = index1 + track.length;
  }
  sheet.Write(text.data(), static_cast<u32>(text.size()));
  sheet.Close();
  return 1;
}

namespace {
i32 ReadCue(const ReadRequest& request, ReadHost& host, ReadReport& report);
}  // namespace

i32 GetCDimageCUE(const ReadRequest& request) {
  ReadReport own;
  ReadReport& report = StartReadReport(request, own);
  ReadHost host(request, report);
  return ReadCue(request, host, report);
}

namespace {

i32 ReadCue(const ReadRequest& request, ReadHost& host, ReadReport& report) {
  // A BIN holds raw sectors whatever the request's read mode: the data, the read-mode check and
  // the block-count probe all read raw.
  const std::string& path = request.imagePath;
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

  // One BIN from the disc's first sector (LBA 0, track 1's INDEX 00) to its lead-out; each track
  // from its INDEX 00 on, as the sheet says.
  const DiscLayout layout = PlanDiscLayout(*disc, true);
  const u32 trackCount = std::min(disc->trackCount, kMaxTracks);
  const u32 imageSectors = layout.sessions[0].endLba - layout.sessions[0].firstLba;
  for (u32 t = 0; t < trackCount; ++t) report.pregapSectors += disc->tracks[t].pregapSectors;
  report.subchannelQ = layout.subchannelQ;
  // A BIN without its sheet is no image anyone can open.
  const CdText cdText = ReadDiscCdText();
  NoteCdText(cdText, report);
  if (!WriteCueSheet(path, *disc, &cdText))
    return host.Failed("GetCDimageCUE: no cue sheet, no image \r\n");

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
  // A failed chunk is written as zeros and waits; once a chunk reads again the drive has
  // recovered, and every sector that failed before it is read again and written over its zeros.
  ReadPolicy policy;
  policy.mode = kRawMode;
  policy.probe = ReadPolicy::Probe::EachStretch;
  policy.retryFirstFailure = false;
  policy.skipDamagedArea = false;
  policy.repairWhenReadsAgain = true;
  policy.onStop = ReadPolicy::OnStop::NoticeThenReread;
  CReadEngine engine(host, bin, policy, request.continueOnError, report);
  for (u32 t = 0; t < trackCount; ++t) {
    const TrackEntry& track = disc->tracks[t];
    switch (engine.ReadStretch(RowFirstLba(track), track.pregapSectors + track.length,
                               track.startLba, track.dataMode == DATA_MODE_UNKNOWN)) {
      case CReadEngine::End::Done:
      case CReadEngine::End::Aborted: break;
      case CReadEngine::End::NoMemory:
        host.Result(0);
        LogFormat("GetCDimageCUE: no enough memory \r\n");
        discard();
        return -3;
      case CReadEngine::End::Failed:
        // A chunk that could not be read, or a BIN that could not be written: not worth keeping.
        discard();
        return host.Failed(kBecauseError);
    }
  }
  if (engine.Finish() == CReadEngine::End::Failed) {
    discard();
    return host.Failed(kBecauseError);
  }

  host.Progress(imageSectors);
  // The last block reaches the file only now: a full disk fails the read here.
  if (!bin.Close() && !host.AbortRequested()) {
    discard();
    return host.Failed(kBecauseError);
  }
  if (!host.AbortRequested()) {
    host.Result(1);
    LogFormat("GetCDimageCUE: Read complete successfully \r\n");
    return 1;
  }
  DeleteImageFiles(path, kCueFormat);
  return host.Aborted("GetCDimageCUE: User abort! \r\n");
}

}  // namespace

int GetCUEImageInfo(const char* cuePath, ImageInfo* info) {
  SheetProblem ignored;
  return GetCUEImageInfoWhy(cuePath, info, &ignored);
}

int GetCUEImageInfoWhy(const char* cuePath, ImageInfo* info, SheetProblem* problem) {
  const std::string path = cuePath != nullptr ? cuePath : "";
  ClearDiscInfo(info);
  *problem = SheetProblem{};
  u32 lineNumber = 0;
  SheetProblem unknown;  // the first line of a keyword the parser does not know
  // A sheet that is a FIFO would hold the open until something writes to it.
  if (CheckImagePart(path) != ImagePartProblem::None) return 0;
  platform::TextReader sheet;
  if (!sheet.Open(path)) return 0;

  std::vector<SheetFile> files;
  std::vector<SheetTrack> tracks;
  // A sheet that cannot be followed is refused with a line that says why, rather than described
  // wrongly: the burn would send the sectors it points at.
  auto refuse = [&](const std::string& why, bool atLine = true) {
    sheet.Close();
    problem->line = atLine ? lineNumber : 0;
    problem->why = why;
    theErrorLog.Append("GetCUEImageInfo: " + why + " \r\n");
    return 0;
  };
  // Refused for the sheet as a whole: a line it did not understand may be why.
  auto refuseSheet = [&](const std::string& why) {
    refuse(why, false);
    if (unknown.line != 0)
      *problem = SheetProblem{unknown.line, unknown.why + " (and " + why + ")"};
    return 0;
  };
  std::string line;
  std::string mcn;
  bool firstLine = true;
  while (sheet.ReadLine(&line)) {
    ++lineNumber;
    // A sheet saved as UTF-8 by an editor may start with a byte order mark.
    if (firstLine && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    firstLine = false;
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
        const SheetIndex here{true, static_cast<u32>(files.size() - 1), sectors};
        SheetIndex* index = n == 0 ? &track.index0 : n == 1 ? &track.index1 : nullptr;
        if (index != nullptr && !index->present) {
          *index = here;
        } else if (n >= 2 && n <= 99 && track.further.size() < kMaxFurtherIndexes) {
          track.further.push_back(here);
        }
      }
    } else if (keyword == "FLAGS") {
      if (tracks.empty()) return refuse("FLAGS outside a track");
      tracks.back().flags = FlagsOf(rest);
    } else if (keyword == "ISRC") {
      if (tracks.empty()) return refuse("ISRC outside a track");
      const std::string code = TakeWord(&rest);
      if (!IsIsrc(code)) return refuse("bad ISRC " + code);
      tracks.back().isrc = code;
    } else if (keyword == "CATALOG") {
      const std::string code = TakeWord(&rest);
      if (!IsMcn(code)) return refuse("bad CATALOG " + code);
      mcn = code;
    }
    // REM, TITLE, PERFORMER, SONGWRITER, CDTEXTFILE: nothing to burn.
    else if (unknown.line == 0 && !keyword.empty() && keyword != "REM" && keyword != "TITLE" &&
             keyword != "PERFORMER" && keyword != "SONGWRITER" && keyword != "CDTEXTFILE" &&
             keyword != "COMPOSER" && keyword != "ARRANGER" && keyword != "MESSAGE" &&
             keyword != "DISC_ID" && keyword != "GENRE" && keyword != "UPC_EAN" &&
             keyword != "SIZE_INFO" && keyword != "TOC_INFO1" && keyword != "TOC_INFO2") {
      unknown = SheetProblem{lineNumber, "unknown command \"" + TakeWordCopy(line) + "\""};
    }
  }
  sheet.Close();
  if (files.empty()) {
    // Nothing to go on at all; said to the host, not to the log.
    *problem = unknown.line != 0 ? unknown : SheetProblem{0, "no FILE line"};
    return 0;
  }

  // The files are named in the record before they are opened, so that whoever is told of a
  // failure can be told which file it was.
  std::vector<std::string> paths;
  for (size_t f = 0; f < files.size(); ++f) {
    paths.push_back(files[f].path);
    const size_t n = std::min<size_t>(files[f].path.size(), kImagePathSize - 1);
    std::memcpy(info->imagePath[f], files[f].path.data(), n);
    info->imagePath[f][n] = '\0';
  }
  CImageStream run;
  if (!run.Open(paths)) {
    LogFormat("GetCUEImageInfo: Can't open file %s \r\n", run.ProblemPath());
    return 0;
  }
  for (size_t f = 0; f < files.size(); ++f) {
    SheetFile& file = files[f];
    const u64 size = run.PartSize(f);
    if (size % kRawSectorSize != 0) {
      LogFormat("GetCUEImageInfo: cue file can't be devi by 2352 \r\n");
      return 2;
    }
    file.sectors = size / kRawSectorSize;
    file.start = run.PartStart(f) / kRawSectorSize;
  }
  const u64 runSectors = run.Size() / kRawSectorSize;
  const u64 runBytes = run.Size();
  if (tracks.empty()) return refuseSheet("no TRACK in the sheet");
  for (size_t t = 0; t < tracks.size(); ++t) {
    const SheetTrack& track = tracks[t];
    if (!track.index1.present)
      return refuseSheet(fmt::sprintf("track %d has no INDEX 01", static_cast<int>(t + 1)));
    for (const SheetIndex* index : {&track.index0, &track.index1}) {
      if (index->present && index->offset > files[index->file].sectors) {
        return refuseSheet("INDEX beyond the end of " + files[index->file].path);
      }
    }
  }

  // LBA 0 is the first sector of the first FILE, whatever track 1's INDEX 01 says: what comes
  // before that is track 1's pregap (hidden audio). A track ends where the next one's first index
  // begins: the sectors from its index 0 to its index 1 are that track's pregap.
  const u64 base = 0;
  u64 gaps = 0;
  for (size_t t = 0; t < tracks.size(); ++t) {
    const SheetTrack& track = tracks[t];
    if (t > 0) gaps += track.pregap + tracks[t - 1].postgap;
    const u64 index1 = RunPosition(files, track.index1);
    const u64 first = t == 0                 ? 0
                      : track.index0.present ? std::min(RunPosition(files, track.index0), index1)
                                             : index1;
    u64 end = runSectors;
    if (t + 1 < tracks.size()) {
      const SheetTrack& next = tracks[t + 1];
      end = RunPosition(files, next.index1);
      if (next.index0.present) end = std::min(end, RunPosition(files, next.index0));
    }
    end = std::max(end, index1);
    // Gaps no file holds can make addresses of any size; a disc's must fit its 32-bit LBAs.
    if (index1 - std::min(index1, base) + gaps + (end - index1) + track.postgap > kLargestAddress) {
      return refuseSheet("addresses beyond any disc");
    }
    TrackEntry& row = info->tracks[t];
    row.startLba = static_cast<u32>(index1 - std::min(index1, base) + gaps);
    row.length = static_cast<u32>(end - index1);
    row.fpos1 = first * kRawSectorSize;
    row.fpos2 = index1 * kRawSectorSize;
    row.fpos3 = end * kRawSectorSize;
    row.pregapSectors = static_cast<u32>(index1 - first);
    row.pregapGenerated =
        t > 0 ? static_cast<u32>(std::min<u64>(track.pregap, kLargestAddress)) : 0;
    row.postgapGenerated = static_cast<u32>(std::min<u64>(track.postgap, kLargestAddress));
    row.qControl =
        static_cast<u8>(track.flags | (track.dataMode == DATA_MODE_UNKNOWN ? 0 : Q_CONTROL_DATA));
    row.qControlKnown = true;
    std::memcpy(row.isrc, track.isrc.data(), std::min<size_t>(track.isrc.size(), kIsrcSize - 1));
    for (const SheetIndex& index : track.further) {
      const u64 at = RunPosition(files, index);
      if (index.offset > files[index.file].sectors || at <= index1 || at >= end) continue;
      row.indexLba[row.indexCount++] = static_cast<u32>(row.startLba + (at - index1));
    }
  }
  std::memcpy(info->mcn, mcn.data(), std::min<size_t>(mcn.size(), kMcnSize - 1));
  const TrackEntry& last = info->tracks[tracks.size() - 1];
  // The disc ends where the last track (and a gap the sheet asks for after it) ends.
  const u32 sectorCount = static_cast<u32>(u64{last.startLba} + last.length + tracks.back().postgap);

  info->imageKind = IMAGE_KIND_CUE;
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
    const u64 offset =
        (RunPosition(files, first.index1) + kLabelSector) * kRawSectorSize + userData + kLabelField;
    u32 got = 0;
    run.ReadAt(offset, info->volumeLabel, kLabelLength, &got);
    std::memset(info->volumeLabel + got, 0, kVolumeLabelSize - got);
  }

  for (u32 t = 0; t < info->trackCount; ++t) {
    const TrackEntry& track = info->tracks[t];
    std::fputs(fmt::sprintf("TRACK %d: %d, %d \n", t + 1, track.startLba, track.length).c_str(), stdout);
  }
  return 1;
}

CdText ReadCueCdText(const std::string& cuePath) {
  CdText text;
  if (CheckImagePart(cuePath) != ImagePartProblem::None) return text;
  platform::TextReader sheet;
  if (!sheet.Open(cuePath)) return text;
  std::string line;
  u32 track = 0;
  while (sheet.ReadLine(&line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    const size_t end = line.find_first_of(" \t", at);
    if (end == std::string::npos) continue;
    std::string word = line.substr(at, end - at);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "TRACK") {
      track = static_cast<u32>(std::strtoul(line.c_str() + end, nullptr, 10));
      if (track >= kMaxTracks + 1) track = 0;
      continue;
    }
    if (word != "TITLE" && word != "PERFORMER" && word != "SONGWRITER") continue;
    std::string value = line.substr(line.find_first_not_of(" \t", end) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(" \t", end));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (track >= text.tracks.size()) text.tracks.resize(track + 1);
    CdTextFields& f = track == 0 ? text.disc : text.tracks[track];
    (word == "TITLE" ? f.title : word == "PERFORMER" ? f.performer : f.songwriter) = value;
  }
  sheet.Close();
  return text;
}
