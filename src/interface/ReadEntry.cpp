// A read into an image and a copy of a DVD's files for a host: the requests of ReadEntry.h made
// into the readers' and the copy's own, and their records turned into its reports.
#include "interface/ReadEntry.h"

#include <exception>
#include <memory>
#include <mutex>

#include "disc/DiscInfo.h"
#include "dvdcopy/DvdCopy.h"
#include "image/FileExt.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "image/ReadOffset.h"
#include "image/ReadRequest.h"
#include "interface/Entry.h"
#include "platform/Messages.h"
#include "platform/Volumes.h"
#include "scsi/Sectors.h"

namespace {

i32 LibraryMode(ReadMode mode) {
  switch (mode) {
    case ReadMode::ByDisc: return READ_MODE_BY_DISC;
    case ReadMode::UserData: return READ_MODE_USER_DATA;
    case ReadMode::Raw: return READ_MODE_RAW;
    case ReadMode::RawWithSubchannel: return READ_MODE_RAW_PW;
  }
  return READ_MODE_BY_DISC;
}

ReadMode ModeOf(i32 mode) {
  switch (mode) {
    case READ_MODE_BY_DISC: return ReadMode::ByDisc;
    case READ_MODE_RAW: return ReadMode::Raw;
    case READ_MODE_RAW_PW: return ReadMode::RawWithSubchannel;
    default: return ReadMode::UserData;
  }
}

ReadFormat FormatOfRow(const ImageFormat& row) {
  ReadFormat f;
  f.name = row.name;
  f.title = row.title;
  f.extension = row.extension;
  f.companion = row.companion != nullptr ? row.companion : "";
  f.number = row.number;
  f.fixedMode = row.sectorSize == kUserDataSize    ? ReadMode::UserData
                : row.sectorSize == kRawSectorSize ? ReadMode::Raw
                                                   : ReadMode::ByDisc;
  f.bytesPerSector = row.sectorSize != 0 ? row.sectorSize : kUserDataSize;
  f.pieces = row.pieces;
  return f;
}

std::optional<ReadFormat> Readable(const ImageFormat* row) {
  if (row == nullptr || row->reader == nullptr) return std::nullopt;
  return FormatOfRow(*row);
}

NothingToRead NothingOf(NoDisc why) {
  switch (why) {
    case NoDisc::None: break;
    case NoDisc::NoMedium: return NothingToRead::NoMedium;
    case NoDisc::Blank: return NothingToRead::Blank;
    case NoDisc::NoTracks: return NothingToRead::NoTracks;
    case NoDisc::InspectionFailed: return NothingToRead::InspectionFailed;
  }
  return NothingToRead::None;
}

std::vector<SectorRun> RunsOf(const std::vector<LbaRange>& ranges) {
  std::vector<SectorRun> out;
  for (const LbaRange& r : ranges) out.push_back({r.first, r.last});
  return out;
}

DriveRequest DriveRequestOf(const DriveAddress& drive, u32 skipSectors, bool noLog) {
  DriveRequest request;
  request.hostAdapter = drive.hostAdapter;
  request.targetId = drive.target;
  request.driveLetter = drive.letter;
  request.aspiLibrary = drive.aspiModule.c_str();
  request.skipSectors = skipSectors;
  request.usePassThrough = drive.passThrough ? 1 : 0;
  request.logSwitch = noLog ? 1 : 0;
  return request;
}

// The image as its parser reads it, by the kind its name's extension says; null when it does not
// parse.
std::unique_ptr<ImageInfo> Parse(const std::string& libraryPath) {
  const ImageFormat* kind = ImageFormatOfPath(libraryPath.c_str());
  if (kind == nullptr) return nullptr;
  auto image = std::make_unique<ImageInfo>();
  ClearDiscInfo(image.get());
  if (GetImageInfo(image.get(), libraryPath.c_str(), kind->kind) != 1) return nullptr;
  return image;
}

CopiedFileReport FileReportOf(const CopiedFile& f) {
  CopiedFileReport out;
  out.discPath = f.discPath;
  out.destination = f.destination;
  for (const auto& [first, last] : f.zeroRuns) out.zeroRuns.emplace_back(first, last);
  out.created = f.created;
  out.finished = f.finished;
  out.renamed = f.renamed;
  out.cutShort = f.problems != 0;
  return out;
}

// What the report needs of the copied files: how many were copied cleanly, and each one that was
// not. A copy of many files keeps no record of the clean ones. The callbacks come from the
// copy's thread.
class CopyWatch : public CopyObserver {
 public:
  explicit CopyWatch(const std::function<void(const std::string&)>& started) : started_(started) {}
  void Listed(const CopyListing& listing) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listing_ = listing;
  }
  void FileStarted(const CopiedFile& file) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = file;
      inFile_ = true;
    }
    if (started_) started_(file.discPath);
  }
  void FileDone(const CopiedFile& file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Clean(file)) {
      ++clean_;
    } else {
      problems_.push_back(file);
    }
    inFile_ = false;
  }
  void Occupied(const std::vector<std::string>& hostPaths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    occupied_ = hostPaths;
  }
  void Fill(DiscCopyReport* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out->volume = listing_.volume;
    out->listed = listing_.files;
    out->leftOut = listing_.leftOut;
    out->unreadableDirectories = listing_.unreadableDirectories;
    out->clean = clean_;
    for (const CopiedFile& f : problems_) out->files.push_back(FileReportOf(f));
    if (inFile_) out->files.push_back(FileReportOf(current_));
    out->occupied = occupied_;
  }

 private:
  // Clean and under its own name: nothing to tell of it but the count.
  static bool Clean(const CopiedFile& f) {
    return f.created && f.finished && !f.renamed && f.zeroRuns.empty() && f.problems == 0;
  }

  const std::function<void(const std::string&)>& started_;
  std::mutex mutex_;
  CopyListing listing_;
  CopiedFile current_;
  bool inFile_ = false;
  int clean_ = 0;
  std::vector<CopiedFile> problems_;
  std::vector<std::string> occupied_;
};

}  // namespace

std::vector<ReadFormat> ReadFormats() {
  std::vector<ReadFormat> out;
  for (const ImageFormat& row : ImageFormats()) {
    if (row.reader != nullptr) out.push_back(FormatOfRow(row));
  }
  return out;
}

std::optional<ReadFormat> ReadFormatNamed(const std::string& name) {
  return Readable(ImageFormatNamed(name));
}

std::optional<ReadFormat> ReadFormatOfPath(const std::string& path) {
  return Readable(ImageFormatOfPath(path.c_str()));
}

std::string ReadFormatDataPath(const ReadFormat& format, const std::string& imagePath) {
  const ImageFormat* row = ImageFormatOfNumber(format.number);
  return row != nullptr ? ImageDataPath(*row, imagePath) : imagePath;
}

bool TooLargeForVolume(const ReadFormat& format, const std::string& libraryPath, uint64_t bytes) {
  platform::VolumeInfo volume;
  return !format.pieces && bytes > kPieceLimit && platform::GetVolumeInfo(libraryPath, &volume) &&
         (volume.flags & platform::kFilePersistentAcls) == 0;
}

bool IsImageSectorSize(uint32_t bytes) {
  return bytes == kUserDataSize || bytes == kRawSectorSize || bytes == kRawPwSectorSize;
}

NotifyWindow CreateNotifyWindow() { return platform::CreateMessageWindow(); }

void DestroyNotifyWindow(NotifyWindow window) { platform::DestroyMessageWindow(window); }

DiscReadReport ReadDiscImage(const DiscReadRequest& request) {
  ReadRequest read = ReadCDImageRequest(request.imagePath.c_str(), request.abortFlag,
                                        request.totalSectors, request.doneSectors);
  read.window = request.window;
  read.readMode = LibraryMode(request.mode);
  read.paranoid = request.paranoid;
  const ImageFormat* row = ImageFormatOfNumber(request.format.number);
  const DiscReaderFn reader = row != nullptr ? row->reader : nullptr;
  const ReadOutcome done =
      ReadDisc(reader, DriveRequestOf(request.drive, request.skipSectors, request.noLog), read);

  const ReadReport& r = done.report;
  DiscReadReport out;
  out.outcome = done.outcome;
  out.nothing = NothingOf(r.noDisc);
  out.refused = r.refused;
  out.unreadable = r.unreadable;
  out.mode = ModeOf(r.readMode);
  out.imageSectors = r.imageSectors;
  out.discSectors = r.discSectors;
  out.zeroFilled = r.zeroFilled;
  out.zeroRuns = RunsOf(r.zeroRanges);
  out.notRead = r.notRead;
  out.damaged = r.damaged;
  out.damagedRuns = RunsOf(r.damagedRanges);
  out.audioCheck = r.audioCheck;
  out.cdText = r.cdText;
  out.cdTextTitle = r.cdTextTitle;
  out.cdTextPerformer = r.cdTextPerformer;
  out.cdTextBadPacks = r.cdTextBadPacks;
  out.isoStartLba = r.isoStartLba;
  return out;
}

int32_t MaxReadOffsetSamples() { return kMaxReadOffsetSamples; }

bool CorrectImageOffset(const std::string& libraryPath, int32_t samples, std::string* why) {
  *why = "the image could not be parsed";
  const std::unique_ptr<ImageInfo> image = Parse(libraryPath);
  return image && CorrectImageReadOffset(*image, samples, why);
}

DiscCopyReport CopyDiscFiles(const DiscCopyRequest& request) {
  u32 progress = 0;
  char currentPath[kCopyCurrentPathSize] = {};
  u32 errorSector = 0;
  CopyWatch watch(request.fileStarted);
  CopyRequest copy;
  copy.hostAdapter = request.drive.hostAdapter;
  copy.target = request.drive.target;
  copy.driveLetter = request.drive.letter;
  copy.destFolder = request.destFolder;
  copy.progress = &progress;
  copy.currentPath = currentPath;
  copy.errorSector = &errorSector;
  copy.skipSectors = request.skipSectors;
  copy.timeoutSeconds = request.timeoutSeconds;
  copy.totalSectors = request.totalSectors;
  copy.doneSectors = request.doneSectors;
  copy.usePassThrough = request.drive.passThrough ? 1 : 0;
  copy.abortFlag = request.abortFlag;
  copy.logSwitch = request.noLog ? 1 : 0;
  copy.observer = &watch;
  copy.keepExisting = request.keepExisting;
  DiscCopyReport out;
  // An exception (out of memory, mostly) is a failed copy, reported like any other.
  try {
    out.outcome = CopyFiles(copy, request.drive.aspiModule, &out.notRun);
  } catch (const std::exception& e) {
    out.outcome = CallOutcome::Failed;
    out.failure = e.what();
  } catch (...) {
    out.outcome = CallOutcome::Failed;
    out.failure = "unknown error";
  }
  watch.Fill(&out);
  return out;
}
