#include "dvdcopy/DvdCopy.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dvdcopy/DestinationTree.h"
#include "dvdcopy/Direct.h"
#include "dvdcopy/Udf.h"
#include "runtime/CallGate.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Sync.h"
#include "scsi/ScsiRequest.h"

namespace {

constexpr u32 kChunkSectors = 32;
constexpr u32 kSectorSize = 2048;
constexpr u32 kChunkBytes = kChunkSectors * kSectorSize;
constexpr size_t kMessageTextLimit = 1024;

// The host reads its counters and sets its flag from its own thread while the copy runs.
void StoreHost(u32* where, u32 value) {
  if (where != nullptr) std::atomic_ref<u32>(*where).store(value, std::memory_order_relaxed);
}
void AddHost(u32* where, u64 delta) {
  if (where != nullptr) {
    std::atomic_ref<u32>(*where).fetch_add(static_cast<u32>(delta), std::memory_order_relaxed);
  }
}
bool AbortSet(const u32* flag) {
  return flag != nullptr &&
         std::atomic_ref<u32>(*const_cast<u32*>(flag)).load(std::memory_order_relaxed) != 0;
}

void SetCurrentPath(char* out, const std::string& path) {
  if (out == nullptr) return;
  const size_t n = std::min(path.size(), kCopyCurrentPathSize - 1);
  std::memcpy(out, path.data(), n);
  out[n] = '\0';
}

// Writes a file's bytes and no more: the padding of its last sector stays off the host's disk.
// Room for a large file is set aside on the volume a step ahead of the writes, as for an image.
class FileWriter {
 public:
  FileWriter(platform::File* file, u64 size)
      : file_(file), size_(size), left_(size), room_(size >= kRoomFrom) {}

  bool Write(const u8* data, u64 length) {
    const u64 n = std::min(length, left_);
    if (n == 0) return true;
    left_ -= n;
    room_.Before(*file_, size_ - left_, size_);
    return file_->Write(data, static_cast<u32>(n));
  }

  bool WriteZeros(const std::vector<u8>& zeros, u64 bytes) {
    while (bytes > 0 && left_ > 0) {
      const u64 n = std::min<u64>(bytes, zeros.size());
      if (!Write(zeros.data(), n)) return false;
      bytes -= n;
    }
    return true;
  }

 private:
  // Smaller files gain less than the call costs.
  static constexpr u64 kRoomFrom = 1u << 20;
  platform::File* file_;
  u64 size_;
  u64 left_;
  platform::RoomAhead room_;
};

enum class FileOutcome { Done, Aborted, DriveGone, WriteFailed };

// Runs of consecutive sectors, as "first-last" pairs.
void AddRun(std::vector<std::pair<u64, u64>>* runs, u64 first, u64 last) {
  if (!runs->empty() && runs->back().second + 1 == first) {
    runs->back().second = last;
  } else {
    runs->emplace_back(first, last);
  }
}

// The data of small files, read ahead for the files of a directory that come next. A disc may
// lay their data out in another order than its directory lists them: the short extents of the
// next files (up to kCacheSectors) are read in the order of the disc, those that lie side by
// side (or have no more than kUdfGapSectors between them, mostly entries) in one read of up to
// a chunk, and the files then take their data from here in the directory's order. A read that fails costs nothing but
// itself: its files read their data as they stand (sector by sector where they must), and its
// sectors are not read ahead again, so that a damaged place of the disc is met no more often
// than without the cache.
class SectorCache {
 public:
  static constexpr u32 kCacheSectors = 1024;
  // Failed reads remembered, the oldest forgotten first.
  static constexpr size_t kFailedKept = 256;

  void SetLastLba(u32 lastLba) { lastLba_ = lastLba; }

  // The n sectors at lba when they are held.
  const u8* Find(u32 lba, u32 n) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), lba,
                               [](u32 at, const Run& run) { return at < run.lba; });
    if (it == runs_.begin()) return nullptr;
    --it;
    if (u64{lba} + n > u64{it->lba} + it->count) return nullptr;
    return data_.data() + it->offset + size_t{lba - it->lba} * kSectorSize;
  }

  // Reads ahead for record and the files that follow it, unless its data is held already or is
  // no short extent. Stops reading once abortFlag is set.
  void Fill(DirectAddress address, const UdfFileRecord& record,
            std::span<const UdfFileRecord> following, const u32* abortFlag) {
    const u32 limit = std::min<u32>(kChunkSectors, DirectState.readSectors);
    const UdfExtent* own = Short(record, limit);
    if (own == nullptr || Find(own->lba, Sectors(*own)) != nullptr || Failed(*own)) return;
    std::vector<std::pair<u32, u32>>& wanted = wanted_;
    wanted.clear();
    u64 total = 0;
    auto take = [&](const UdfFileRecord& file) {
      for (const UdfExtent& e : file.extents) {
        if (e.kind != UdfExtent::Kind::Recorded) continue;
        const u32 n = Sectors(e);
        if (n == 0 || n > limit || u64{e.lba} + n - 1 > lastLba_ || Failed(e)) continue;
        if (total + n > kCacheSectors) return false;
        wanted.emplace_back(e.lba, n);
        total += n;
      }
      return true;
    };
    if (!take(record)) return;
    for (const UdfFileRecord& next : following) {
      if (!take(next)) break;
    }
    std::sort(wanted.begin(), wanted.end());
    // Runs of extents that follow each other on the disc (or with a few sectors between them),
    // a chunk at most each; an extent that overlaps one taken already (files sharing sectors) is
    // read as it stands.
    runs_.clear();
    size_t offset = 0;
    for (const auto& [lba, n] : wanted) {
      if (!runs_.empty()) {
        Run& last = runs_.back();
        const u64 end = u64{last.lba} + last.count;
        if (lba < end) continue;
        if (lba - end <= kUdfGapSectors && u64{lba} + n - last.lba <= limit) {
          const u32 grown = static_cast<u32>(u64{lba} + n - last.lba);
          offset += size_t{grown - last.count} * kSectorSize;
          last.count = grown;
          continue;
        }
      }
      runs_.push_back(Run{lba, n, offset});
      offset += size_t{n} * kSectorSize;
    }
    data_.resize(offset);
    std::vector<Run> read;
    read.reserve(runs_.size());
    for (const Run& run : runs_) {
      if (AbortSet(abortFlag)) break;
      // Too long for a drive found to take fewer sectors at once: its files read as they stand.
      if (run.count > DirectState.readSectors) continue;
      if (DirectRead10(address, run.lba, static_cast<u16>(run.count), kSectorSize,
                       data_.data() + run.offset)) {
        read.push_back(run);
      } else if (!DirectTransferRefused(static_cast<u16>(run.count))) {
        Forget(run.lba, u64{run.lba} + run.count);
      }
    }
    runs_ = std::move(read);
    // Not to be planned again for each file that follows: what it could not get, it reads as it
    // stands.
    if (Find(own->lba, Sectors(*own)) == nullptr) Forget(own->lba, u64{own->lba} + Sectors(*own));
  }

 private:
  struct Run {
    u32 lba = 0;
    u32 count = 0;
    size_t offset = 0;  // in data_
  };
  static u32 Sectors(const UdfExtent& e) {
    return static_cast<u32>(std::min<u64>((e.bytes + kSectorSize - 1) / kSectorSize, 0xFFFFFFFFu));
  }
  // The file's first recorded extent when it is short enough to be read ahead.
  static const UdfExtent* Short(const UdfFileRecord& record, u32 limit) {
    for (const UdfExtent& e : record.extents) {
      if (e.kind != UdfExtent::Kind::Recorded) continue;
      return Sectors(e) != 0 && Sectors(e) <= limit ? &e : nullptr;
    }
    return nullptr;
  }
  // Sectors [first, last) are not read ahead again.
  void Forget(u64 first, u64 last) {
    if (failed_.size() == kFailedKept) failed_.erase(failed_.begin());
    failed_.emplace_back(first, last);
  }
  bool Failed(const UdfExtent& e) const {
    const u64 end = u64{e.lba} + Sectors(e);
    for (const auto& [first, last] : failed_) {
      if (e.lba < last && end > first) return true;
    }
    return false;
  }

  std::vector<Run> runs_;  // by lba, apart from each other
  std::vector<u8> data_;
  std::vector<std::pair<u32, u32>> wanted_;
  std::vector<std::pair<u64, u64>> failed_;  // sectors [first, last) of reads that failed
  u32 lastLba_ = 0;
};

class FileCopy {
 public:
  FileCopy(DirectAddress address, const UdfFileRecord& record, platform::File* file, u32* progress,
           u32* errorSector, u32 skipSectors, i32 timeoutSeconds, u32* doneSectors,
           const u32* abortFlag, CopyObserver* observer, CopiedFile* report,
           std::vector<u8>& readBuffer, const std::vector<u8>& zeros, const SectorCache* cache)
      : address_(address),
        record_(record),
        out_(file, record.fileSize),
        progress_(progress),
        errorSector_(errorSector),
        skipSectors_(skipSectors),
        timeoutSeconds_(timeoutSeconds),
        doneSectors_(doneSectors),
        abortFlag_(abortFlag),
        observer_(observer),
        report_(report),
        readBuffer_(readBuffer),
        zeros_(zeros),
        cache_(cache) {}

  FileOutcome Run() {
    for (const UdfExtent& extent : record_.extents) {
      FileOutcome outcome = FileOutcome::Done;
      switch (extent.kind) {
        case UdfExtent::Kind::Recorded:
          outcome = CopyRecorded(extent);
          break;
        case UdfExtent::Kind::Zeros:
          if (!out_.WriteZeros(zeros_, extent.bytes)) outcome = FileOutcome::WriteFailed;
          break;
        case UdfExtent::Kind::Embedded:
          outcome = CopyEmbedded(extent);
          break;
      }
      if (outcome != FileOutcome::Done) return outcome;
      fileOffset_ += extent.bytes;
    }
    return FileOutcome::Done;
  }

 private:
  FileOutcome CopyEmbedded(const UdfExtent& extent) {
    std::vector<u32> failed;
    UdfReadSectors(address_, extent.lba, 1, readBuffer_.data(), &failed);
    if (!failed.empty()) {
      // The entry was read during the listing; losing it now is a damaged file like any other.
      report_->failedChunks += 1;
      AddRun(&report_->zeroRuns, 0, 0);
      StoreHost(errorSector_, 0);
    }
    if (!out_.Write(readBuffer_.data() + extent.offset, extent.bytes)) return FileOutcome::WriteFailed;
    return FileOutcome::Done;
  }

  FileOutcome CopyRecorded(const UdfExtent& extent) {
    const u64 sectors = (extent.bytes + kSectorSize - 1) / kSectorSize;
    const u64 base = fileOffset_ / kSectorSize;  // file sector of the extent's first sector
    u64 left = extent.bytes;
    for (u64 pos = 0; pos < sectors;) {
      const u32 limit = std::min<u32>(kChunkSectors, DirectState.readSectors);
      const u32 n = static_cast<u32>(std::min<u64>(limit, sectors - pos));
      const u32 started = platform::GetTickCount();
      const u32 lba = static_cast<u32>(extent.lba + pos);
      const u8* data = cache_->Find(lba, n);
      const bool cached = data != nullptr;
      const bool read = data != nullptr || DirectRead10(address_, lba, static_cast<u16>(n),
                                                        kChunkBytes, readBuffer_.data());
      // A drive (or ASPI layer) that takes less at once: the same sectors in smaller chunks.
      if (!read && DirectTransferRefused(static_cast<u16>(n))) continue;
      if (data == nullptr) data = readBuffer_.data();
      // Taken from the read ahead, the chunk's own status is that of a read that succeeded.
      const u32 status = cached ? u32{SS_COMP} : DirectLastStatus();
      if (firstRead_ && timeoutSeconds_ > 0) {
        const u64 doubled =
            std::min<u64>(u64{static_cast<u32>(timeoutSeconds_)} * 2, 0xFFFFFFFFu);
        DirectSetTimeout(address_, static_cast<u32>(doubled));
        theErrorLog.Printf("%s: [Timeout %ds,return: 0x%x] \r\n", record_.name.c_str(),
                           timeoutSeconds_, status);
      }
      firstRead_ = false;
      std::vector<u32> failed;
      if (!read) {
        // Whatever the chunk's trouble (one bad sector, a transient error, a unit attention),
        // its good sectors are still good: only what fails again, sector by sector, is lost.
        UdfRereadSectors(address_, static_cast<u32>(extent.lba + pos), n, readBuffer_.data(),
                         &failed);
      }
      const u64 chunkBytes = std::min<u64>(u64{n} * kSectorSize, left);
      if (!out_.Write(data, chunkBytes)) return FileOutcome::WriteFailed;
      left -= chunkBytes;
      if (failed.empty()) {
        StoreHost(errorSector_, 0);
      } else {
        report_->failedChunks += 1;
        StoreHost(errorSector_, static_cast<u32>(base + pos + failed.front()));
        if (!errorLogged_) {
          theErrorLog.Printf("read error: SRB status=0x%x (use time:%dms)\r\n", status,
                             static_cast<int>(platform::GetTickCount() - started));
          errorLogged_ = true;
        }
        // Zeros for the sectors jumped over after the chunk, so that what follows stays at its
        // own offset. The jump ends at the end of the extent.
        const u64 jumped = std::min<u64>(skipSectors_, sectors - (pos + n));
        for (u32 f : failed) AddRun(&report_->zeroRuns, base + pos + f, base + pos + f);
        if (jumped != 0) AddRun(&report_->zeroRuns, base + pos + n, base + pos + n + jumped - 1);
        LogLost(base + pos, failed, n, jumped);
        const u64 jumpedBytes = std::min<u64>(jumped * kSectorSize, left);
        if (!out_.WriteZeros(zeros_, jumpedBytes)) return FileOutcome::WriteFailed;
        left -= jumpedBytes;
        pos += jumped;
        AddHost(doneSectors_, jumped);
        if (!DirectTestUnitReady(address_)) {
          if (observer_ != nullptr) observer_->ChunkDone(*report_);
          return FileOutcome::DriveGone;
        }
      }
      if (AbortSet(abortFlag_)) {
        if (observer_ != nullptr) observer_->ChunkDone(*report_);
        return FileOutcome::Aborted;
      }
      const u64 total = std::max<u64>(record_.fileSectors, 1);
      StoreHost(progress_, static_cast<u32>((recordedBefore_ + pos) * 100 / total));
      AddHost(doneSectors_, n);
      if (observer_ != nullptr) observer_->ChunkDone(*report_);
      pos += n;
    }
    recordedBefore_ += sectors;
    return FileOutcome::Done;
  }

  // One line per chunk with lost sectors: which of the file's sectors are zeros.
  void LogLost(u64 chunkStart, const std::vector<u32>& failed, u32 n, u64 jumped) {
    std::string runs;
    auto range = [&runs](u64 first, u64 last) {
      runs += fmt::format("{}", first);
      if (last != first) runs += fmt::format("-{}", last);
    };
    for (size_t i = 0; i < failed.size();) {
      size_t j = i;
      while (j + 1 < failed.size() && failed[j + 1] == failed[j] + 1) ++j;
      if (!runs.empty()) runs += ", ";
      range(chunkStart + failed[i], chunkStart + failed[j]);
      i = j + 1;
    }
    if (jumped != 0) {
      runs += " and ";
      range(chunkStart + n, chunkStart + n + jumped - 1);
      runs += " jumped over";
    }
    theErrorLog.Printf("%s: sectors %s written as zeros\r\n", record_.name.c_str(), runs.c_str());
  }

  DirectAddress address_;
  const UdfFileRecord& record_;
  FileWriter out_;
  u32* progress_;
  u32* errorSector_;
  u32 skipSectors_;
  i32 timeoutSeconds_;
  u32* doneSectors_;
  const u32* abortFlag_;
  CopyObserver* observer_;
  CopiedFile* report_;
  std::vector<u8>& readBuffer_;
  const std::vector<u8>& zeros_;
  const SectorCache* cache_;
  u64 fileOffset_ = 0;
  u64 recordedBefore_ = 0;  // sectors of the recorded extents before this one
  bool firstRead_ = true;
  bool errorLogged_ = false;
};

const char* ProblemText(u32 problems) {
  if (problems & UDF_ENTRY_UNREADABLE) return "its entry could not be read";
  if (problems & UDF_EXTENT_OUTSIDE) return "its data lies outside the partition";
  if (problems & UDF_EXTENTS_BOUND) return "it has more extents than the copy takes";
  return "its extents end early";
}

// The first walk: the sectors to copy, for the host's total before the first file, and with
// keepExisting what the destination holds already under the disc's names. It keeps nothing of
// the files it passes.
class CountWalk : public UdfVisitor {
 public:
  explicit CountWalk(CDestinationTree::Occupants* occupants) : occupants_(occupants) {}

  void EnterDirectory(const std::string& name) override {
    if (occupants_ != nullptr) occupants_->Enter(name);
  }
  void LeaveDirectory(const std::string& path, bool empty) override {
    (void)path;
    (void)empty;
    if (occupants_ != nullptr) occupants_->Leave();
  }
  bool File(const UdfFileRecord& record, std::span<const UdfFileRecord> following) override {
    (void)following;
    if (occupants_ == nullptr) return true;
    std::string there = occupants_->Of(record.name.substr(record.name.rfind('\\') + 1));
    if (!there.empty()) occupied.push_back(std::move(there));
    return true;
  }

  std::vector<std::string> occupied;

 private:
  CDestinationTree::Occupants* occupants_;
};

// The copy walk: each file is made and copied as the walk reaches it.
class CopyWalk : public UdfVisitor {
 public:
  CopyWalk(const CopyRequest& request, DirectAddress address, const std::string& folder)
      : request_(request),
        address_(address),
        folder_(folder),
        tree_(folder),
        readBuffer_(kChunkBytes),
        zeros_(kChunkBytes, 0) {}

  i32 result = 1;
  bool incomplete = false;

  void Opened(u32 lastLba) override { cache_.SetLastLba(lastLba); }
  void EnterDirectory(const std::string& name) override { tree_.Enter(name); }
  void LeaveDirectory(const std::string& path, bool empty) override {
    // A directory with nothing in it is part of the tree too.
    if (empty && !tree_.PlaceFolder()) {
      theErrorLog.Printf("%s: the folder cannot be made\r\n", path.c_str());
      incomplete = true;
    }
    tree_.Leave();
  }

  bool File(const UdfFileRecord& record, std::span<const UdfFileRecord> following) override {
    // Seen before a file: the files not yet begun are not copied, which is no success either.
    if (AbortSet(request_.abortFlag)) {
      result = -1;
      return false;
    }
    CopyObserver* observer = request_.observer;
    CopiedFile report;
    report.discPath = record.name;
    report.sectors = record.fileSectors;
    report.problems = record.problems;
    CDestinationTree::Place place;
    platform::File file;
    report.created = tree_.PlaceFile(record.name.substr(record.name.rfind('\\') + 1), &place);
    report.destination = report.created ? place.path : folder_ + record.name;
    report.renamed = place.renamed;
    if (report.created) {
      report.created = file.Open(place.literal, platform::Access::Write, platform::Share::Read,
                                 platform::Disposition::CreateAlways);
    }
    if (report.renamed) {
      theErrorLog.Printf("%s: written as %s, the name being taken in that folder\r\n",
                         record.name.c_str(), report.destination.c_str());
    }
    if (!report.created) {
      std::string text = platform::FileErrorText(
          file.LastError() == platform::FileError::None ? platform::FileError::PathNotFound
                                                        : file.LastError());
      theErrorLog.Printf("%s: cannot be created: %s\r\n", report.destination.c_str(), text.c_str());
      if (text.size() > kMessageTextLimit) text.resize(kMessageTextLimit);
      platform::MessageBoxOk(text);
      incomplete = true;
    }
    if (record.problems != 0) {
      theErrorLog.Printf("%s: only %llu bytes copied: %s\r\n", record.name.c_str(),
                         static_cast<unsigned long long>(record.fileSize),
                         ProblemText(record.problems));
      incomplete = true;
    }
    SetCurrentPath(request_.currentPath, report.destination);
    if (observer != nullptr) observer->FileStarted(report);
    if (!report.created) {
      // Passed over: nothing is read for it, and its sectors count as done so that the host's
      // counters still meet at the end.
      AddHost(request_.doneSectors, record.fileSectors);
      report.finished = true;
      if (observer != nullptr) observer->FileDone(report);
      return true;
    }

    cache_.Fill(address_, record, following, request_.abortFlag);
    FileCopy copy(address_, record, &file, request_.progress, request_.errorSector,
                  request_.skipSectors, request_.timeoutSeconds, request_.doneSectors,
                  request_.abortFlag, observer, &report, readBuffer_, zeros_, &cache_);
    const FileOutcome outcome = copy.Run();
    if (outcome == FileOutcome::Done && record.hasTime) {
      file.SetWriteTime(record.modifiedSeconds, record.modifiedNanoseconds);
    }
    file.Close();
    switch (outcome) {
      case FileOutcome::Done:
        report.finished = true;
        break;
      case FileOutcome::Aborted:
        result = -1;
        break;
      case FileOutcome::DriveGone:
      case FileOutcome::WriteFailed:
        if (outcome == FileOutcome::WriteFailed) {
          theErrorLog.Printf("%s: cannot be written: %s\r\n", report.destination.c_str(),
                             platform::FileErrorText(file.LastError()).c_str());
        }
        result = 0;
        break;
    }
    if (observer != nullptr) observer->FileDone(report);
    return result == 1;
  }

 private:
  const CopyRequest& request_;
  DirectAddress address_;
  const std::string& folder_;
  CDestinationTree tree_;
  // One read buffer and one of zeros for the whole copy: small files would otherwise cost more
  // in clearing buffers than in copying.
  std::vector<u8> readBuffer_;
  const std::vector<u8> zeros_;
  SectorCache cache_;
};

}  // namespace

i32 CopyDvdFilesWith(const CopyRequest& request) {
  // Named one by one (not bound by position): several fields share a type. The per-file ones
  // are the copy walk's.
  const auto& hostAdapter = request.hostAdapter;
  const auto& target = request.target;
  const auto& lun = request.lun;
  const auto& driveLetter = request.driveLetter;
  const auto& destFolder = request.destFolder;
  const auto& totalSectors = request.totalSectors;
  const auto& doneSectors = request.doneSectors;
  const auto& usePassThrough = request.usePassThrough;
  const auto& abortFlag = request.abortFlag;
  const auto& logSwitch = request.logSwitch;
  const auto& observer = request.observer;
  const auto& keepExisting = request.keepExisting;
  const CCallTicket call = EnterExportedCall();
  if (!call) return 0;
  const DirectAddress address = usePassThrough != 0
                                    ? static_cast<DirectAddress>(static_cast<u8>(driveLetter))
                                    : (u32{hostAdapter} << 16) | (u32{target} << 8) | lun;
  theErrorLog.Open(logSwitch, "");
  theErrorLog.Printf("CopyDvdFiles...SPTI = %d\r\n", usePassThrough);

  StoreHost(totalSectors, 0);
  StoreHost(doneSectors, 0);
  // Without a usable ASPI module no request may go out on that path.
  if (!DirectSelectPath(usePassThrough)) {
    theErrorLog.Printf("CopyDvdFiles: the ASPI layer is not ready\r\n");
    DirectUnload();
    return 0;
  }

  // A drive just given its disc, or just reset, says so for a while before it reads; asked at
  // once it would look as if it held no volume.
  DirectState.abortFlag = abortFlag;
  DirectWaitForUnitReady(address, kDirectSettleLimitMs, kDirectSettlePollMs);

  // The disc paths begin with a backslash of their own.
  std::string folder = destFolder;
  while (folder.size() > 2 && folder.back() == '\\') folder.pop_back();

  // The host's total comes before the first file: a first walk counts what the copy walk will
  // read, keeping no more of the files it passes than a bounded memo.
  CDestinationTree::Occupants occupants(folder);
  CountWalk count(keepExisting ? &occupants : nullptr);
  // The entries it reads are kept, as far as a bound allows, for the copy walk.
  UdfEntryMemo memo;
  const UdfWalkResult listing = UdfWalkFiles(address, &count, abortFlag, &memo);
  // Files may share sectors on a crafted volume: the host's 32-bit counter stops at its top.
  StoreHost(totalSectors, static_cast<u32>(std::min<u64>(listing.totalSectors, 0xFFFFFFFFu)));
  if (observer != nullptr) {
    observer->Listed(CopyListing{listing.volume, static_cast<int>(listing.files),
                                 listing.totalSectors, listing.leftOut,
                                 listing.unreadableDirectories});
  }
  if (!listing.volume) {
    theErrorLog.Printf("CopyDvdFiles: no UDF volume could be read on the disc\r\n");
    DirectUnload();
    return 0;
  }
  if (listing.aborted) {
    DirectUnload();
    return -1;
  }
  if (!count.occupied.empty()) {
    theErrorLog.Printf(
        "CopyDvdFiles: %u files of the disc's names are in the destination already\r\n",
        static_cast<unsigned>(count.occupied.size()));
    if (observer != nullptr) observer->Occupied(count.occupied);
    DirectUnload();
    return 0;
  }

  CopyWalk copy(request, address, folder);
  memo.Replay();
  const UdfWalkResult walked = UdfWalkFiles(address, &copy, abortFlag, &memo);
  // Whatever a walk could not hold or read makes the copy incomplete; the second may meet
  // trouble the first did not.
  const u32 leftOut = std::max(listing.leftOut, walked.leftOut);
  const u32 unreadable = std::max(listing.unreadableDirectories, walked.unreadableDirectories);
  bool incomplete = copy.incomplete || leftOut != 0 || unreadable != 0 || !walked.volume;
  if (leftOut != 0 || unreadable != 0) {
    theErrorLog.Printf(
        "CopyDvdFiles: %u entries not listed (bounds or loops), %u directories unreadable\r\n",
        leftOut, unreadable);
  }
  if (!walked.volume) {
    theErrorLog.Printf("CopyDvdFiles: the UDF volume could not be read again for the copy\r\n");
  }
  i32 result = copy.result;
  if (walked.aborted) result = -1;

  DirectUnload();
  if (result == 1 && incomplete) result = 0;
  return result;
}
