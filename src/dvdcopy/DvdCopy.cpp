#include "dvdcopy/DvdCopy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dvdcopy/Direct.h"
#include "dvdcopy/Udf.h"
#include "runtime/ErrorLog.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Sync.h"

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
class Destination {
 public:
  Destination(platform::File* file, u64 size) : file_(file), left_(size) {}

  bool Write(const u8* data, u64 length) {
    const u64 n = std::min(length, left_);
    if (n == 0) return true;
    left_ -= n;
    return file_->Write(data, static_cast<u32>(n));
  }

  bool WriteZeros(const std::vector<u8>& zeros, u64 sectors) {
    while (sectors > 0 && left_ > 0) {
      const u64 n = std::min<u64>(sectors, kChunkSectors);
      if (!Write(zeros.data(), n * kSectorSize)) return false;
      sectors -= n;
    }
    return true;
  }

 private:
  platform::File* file_;
  u64 left_;
};

enum class FileOutcome { Done, Aborted, DriveGone, WriteFailed };

FileOutcome CopyOneFile(DirectAddress address, const UdfFileRecord& record,
                        platform::File* file, u32* progress, u32* errorSector,
                        u32 skipSectors, i32 timeoutSeconds, u32* doneSectors,
                        const u32* abortFlag, CopyObserver* observer, CopiedFile* report) {
  std::vector<u8> readBuffer(kChunkBytes);
  const std::vector<u8> zeros(kChunkBytes, 0);
  const u64 sectors = record.fileSectors;
  // A file whose information length runs past its (only) extent is cut there: the reader knows
  // no more of it.
  Destination out(file, std::min<u64>(record.fileSize, sectors * kSectorSize));
  bool errorLogged = false;

  for (u64 pos = 0; pos < sectors;) {
    const u32 n = static_cast<u32>(std::min<u64>(kChunkSectors, sectors - pos));
    const u32 started = platform::GetTickCount();
    const bool read = DirectRead10(address, static_cast<u32>(record.fileLba + pos),
                                   static_cast<u16>(n), kChunkBytes, readBuffer.data());
    if (pos == 0 && timeoutSeconds > 0) {
      const u64 doubled = std::min<u64>(u64{static_cast<u32>(timeoutSeconds)} * 2, 0xFFFFFFFFu);
      DirectSetTimeout(address, static_cast<u32>(doubled));
      theErrorLog.Printf("%s: [Timeout %ds,return: 0x%x] \r\n", record.name, timeoutSeconds,
                         DirectLastStatus());
    }
    if (read) {
      if (!out.Write(readBuffer.data(), u64{n} * kSectorSize)) return FileOutcome::WriteFailed;
      StoreHost(errorSector, 0);
    } else {
      // Zeros for the chunk and for the sectors jumped over after it, so that what follows
      // stays at its own offset. The jump ends at the end of the file.
      const u64 jumped = std::min<u64>(skipSectors, sectors - (pos + n));
      if (!out.WriteZeros(zeros, n) || !out.WriteZeros(zeros, jumped)) {
        return FileOutcome::WriteFailed;
      }
      StoreHost(errorSector, static_cast<u32>(pos));
      pos += jumped;
      AddHost(doneSectors, jumped);
      report->failedChunks += 1;
      if (!errorLogged) {
        theErrorLog.Printf("read error: SRB status=0x%x (use time:%dms)\r\n", DirectLastStatus(),
                           static_cast<int>(platform::GetTickCount() - started));
        errorLogged = true;
      }
      if (!DirectTestUnitReady(address)) {
        if (observer != nullptr) observer->ChunkDone(*report);
        return FileOutcome::DriveGone;
      }
    }
    if (AbortSet(abortFlag)) {
      if (observer != nullptr) observer->ChunkDone(*report);
      return FileOutcome::Aborted;
    }
    StoreHost(progress, static_cast<u32>(pos * 100 / sectors));
    AddHost(doneSectors, n);
    if (observer != nullptr) observer->ChunkDone(*report);
    pos += kChunkSectors;
  }
  return FileOutcome::Done;
}

}  // namespace

void CreateFolders(const char* path) {
  if (path == nullptr) return;
  const std::string p = path;
  for (size_t at = p.find('\\'); at != std::string::npos; at = p.find('\\', at + 1)) {
    if (at == 0) return;
    platform::MakeDirectory(p.substr(0, at));
  }
}

// The copy with the request's fields spelled out, as the export passes them.
static i32 CopyDvdFilesWith(u8 hostAdapter, u8 target, u8 lun, char driveLetter,
                     const std::string& destFolder, u32* progress, char* currentPath,
                     u32* errorSector, u32 skipSectors, i32 timeoutSeconds, u32* totalSectors,
                     u32* doneSectors, u32 usePassThrough, const u32* abortFlag,
                     intptr_t logSwitch, CopyObserver* observer) {
  const DirectAddress address =
      usePassThrough != 0 ? static_cast<DirectAddress>(static_cast<u8>(driveLetter))
                          : (u32{hostAdapter} << 16) | (u32{target} << 8) | lun;
  theErrorLog.Open(logSwitch, "");
  theErrorLog.Printf("CopyDvdFiles...SPTI = %d\r\n", usePassThrough);

  StoreHost(totalSectors, 0);
  StoreHost(doneSectors, 0);
  // Without a usable ASPI module no request may go out on that path.
  if (!DirectSelectPath(usePassThrough)) {
    DirectUnload();
    return 0;
  }

  std::vector<UdfFileRecord> list(kUdfMaxFiles);
  const int count = UdfListFiles(address, list.data());
  u64 total = 0;
  for (int i = 0; i < count; ++i) total += list[static_cast<size_t>(i)].fileSectors;
  StoreHost(totalSectors, static_cast<u32>(total));
  if (observer != nullptr) observer->Listed(count, total);

  // The disc paths begin with a backslash of their own.
  std::string folder = destFolder;
  while (folder.size() > 2 && folder.back() == '\\') folder.pop_back();

  i32 result = 1;
  for (int i = 0; i < count && result == 1 && !AbortSet(abortFlag); ++i) {
    const UdfFileRecord& record = list[static_cast<size_t>(i)];
    CopiedFile report;
    report.discPath = record.name;
    report.destination = folder + record.name;
    report.sectors = record.fileSectors;
    CreateFolders(report.destination.c_str());

    platform::File file;
    report.created = file.Open(report.destination, platform::Access::Write,
                               platform::Share::Read, platform::Disposition::CreateAlways);
    if (!report.created) {
      std::string text = platform::FileErrorText(file.LastError());
      if (text.size() > kMessageTextLimit) text.resize(kMessageTextLimit);
      platform::MessageBoxOk(text);
    }
    SetCurrentPath(currentPath, report.destination);
    if (observer != nullptr) observer->FileStarted(report);
    if (!report.created) {
      // Passed over: nothing is read for it, and its sectors count as done so that the host's
      // counters still meet at the end.
      AddHost(doneSectors, record.fileSectors);
      report.finished = true;
      if (observer != nullptr) observer->FileDone(report);
      continue;
    }

    const FileOutcome outcome =
        CopyOneFile(address, record, &file, progress, errorSector, skipSectors, timeoutSeconds,
                    doneSectors, abortFlag, observer, &report);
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
        result = 0;
        break;
    }
    if (observer != nullptr) observer->FileDone(report);
  }

  DirectUnload();
  return result;
}

i32 CopyDvdFilesWith(const CopyRequest& r) {
  return CopyDvdFilesWith(r.hostAdapter, r.target, r.lun, r.driveLetter, r.destFolder, r.progress,
                          r.currentPath, r.errorSector, r.skipSectors, r.timeoutSeconds,
                          r.totalSectors, r.doneSectors, r.usePassThrough, r.abortFlag,
                          r.logSwitch, r.observer);
}

extern "C" KVX_API int32_t CopyDvdFiles(uint8_t hostAdapter, uint8_t target, uint8_t lun,
                                        char driveLetter, const char* destFolder,
                                        uint32_t* progress, char* currentPath,
                                        uint32_t* errorSector, uint32_t skipSectors,
                                        int32_t timeoutSeconds, uint32_t* totalSectors,
                                        uint32_t* doneSectors, uint32_t usePassThrough,
                                        const uint32_t* abortFlag, intptr_t logSwitch) {
  try {
    return CopyDvdFilesWith(hostAdapter, target, lun, driveLetter,
                            platform::PathFromHost(destFolder), progress, currentPath,
                            errorSector, skipSectors, timeoutSeconds, totalSectors, doneSectors,
                            usePassThrough, abortFlag, logSwitch, nullptr);
  } catch (...) {
    // Out of memory, mostly; nothing may leave a C export.
    try {
      LogFormat("UnKnown exception in CopyDvdFiles");
      DirectUnload();
    } catch (...) {
    }
    return 0;
  }
}
