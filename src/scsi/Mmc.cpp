#include "scsi/Mmc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "platform/Sync.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "scsi/Executor.h"
#include "scsi/Opcodes.h"

namespace {

int Result(const ScsiStatus& status) { return status.Good() ? 1 : 0; }

std::span<u8> In(void* buffer, u32 length) {
  return {static_cast<u8*>(buffer), buffer != nullptr ? length : 0};
}
std::span<const u8> Out(const void* buffer, u32 length) {
  return {static_cast<const u8*>(buffer), buffer != nullptr ? length : 0};
}

ScsiDevice& Device() { return TheDeviceSession(); }

}  // namespace

int ReadToc(void* buffer, u32 length, u8 format, u8 track) {
  return Result(mmc::ReadToc(Device(), In(buffer, length), format, track));
}

int ReadDiscInfo(void* buffer, u32 length) {
  return Result(mmc::ReadDiscInfo(Device(), In(buffer, length)));
}

int ReadDiscInfoProbe() {
  // Only whether the drive answers matters, not what it has: its header is all that is asked.
  std::array<u8, 2> header{};
  return Result(mmc::ReadDiscInfo(Device(), header, false));
}

int ReadTrackInfo(void* buffer, u32 length, u8 addressType, u32 number) {
  return Result(mmc::ReadTrackInfo(Device(), In(buffer, length), addressType, number));
}

int GetConfiguration(void* buffer, u32 length, u16 startingFeature) {
  return Result(mmc::GetConfiguration(Device(), In(buffer, length), startingFeature));
}

int ModeSense(void* buffer, u32 length, u8 page) {
  return Result(mmc::ModeSense(Device(), In(buffer, length), page));
}

int ModeSelect(void* buffer, u32 length) {
  return Result(mmc::ModeSelect(Device(), Out(buffer, length)));
}

int MechanismStatus(void* buffer, u32 length) {
  return Result(mmc::MechanismStatus(Device(), In(buffer, length)));
}

int SendCueSheet(void* buffer, u32 length) {
  return Result(mmc::SendCueSheet(Device(), Out(buffer, length)));
}

int SendDvdStructure(u8 format, void* buffer, u32 length) {
  return Result(mmc::SendDvdStructure(Device(), format, Out(buffer, length)));
}

int SetStreaming(void* buffer, u32 length) {
  return Result(mmc::SetStreaming(Device(), Out(buffer, length)));
}

int SetCDSpeed(u32 readSpeed, u32 writeSpeed) {
  return Result(mmc::SetCDSpeed(Device(), readSpeed, writeSpeed));
}

int PreventMediumRemoval(int prevent) {
  return Result(mmc::PreventMediumRemoval(Device(), prevent != 0));
}

int TestUnitReady() { return Result(mmc::TestUnitReady(Device())); }

int WaitForUnitReady(u32 limitMs, u32 pollMs, bool (*stop)(const void* context), const void* context) {
  return mmc::WaitForUnitReady(Device(), limitMs, pollMs, stop, context) ? 1 : 0;
}

int Rezero10() { return Result(mmc::Rezero10(Device())); }

void SyncCache() { mmc::SyncCache(Device()); }

int SyncCacheChecked() { return Result(mmc::SyncCache(Device())); }

int SendOpc() { return Result(mmc::SendOpc(Device())); }

int ReserveTrack(u32 size) { return Result(mmc::ReserveTrack(Device(), size)); }

int CloseTrackSession(int immediate, u8 function, u8 byte3, u8 byte4, u8 byte5) {
  return Result(mmc::CloseTrackSession(Device(), immediate != 0, function, byte3, byte4, byte5));
}

int CloseTrackOrSession(u8 track, u8 immediate) {
  // A track: close the incomplete one (FFh); else the session.
  if (track != 0) return Result(mmc::CloseTrackSession(Device(), immediate != 0, 1, 0, 0, 0xFF));
  return Result(mmc::CloseTrackSession(Device(), immediate != 0, 2, 0, 0, 0));
}

namespace {

int Answered(std::vector<u8> got, const ScsiStatus& status, std::vector<u8>* answer) {
  *answer = std::move(got);
  return Result(status);
}

}  // namespace

int ReadTocAnswer(u8 format, u8 track, std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::ReadTocAnswer(Device(), format, track, &status), status, answer);
}

int ReadDiscInfoAnswer(std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::ReadDiscInfoAnswer(Device(), &status), status, answer);
}

int ReadTrackInfoAnswer(u8 addressType, u32 number, std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::ReadTrackInfoAnswer(Device(), addressType, number, &status), status, answer);
}

int GetConfigurationAnswer(u16 startingFeature, std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::GetConfigurationAnswer(Device(), startingFeature, &status), status, answer);
}

int ModeSenseAnswer(u8 page, std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::ModeSenseAnswer(Device(), page, &status), status, answer);
}

int MechanismStatusAnswer(std::vector<u8>* answer) {
  ScsiStatus status;
  return Answered(mmc::MechanismStatusAnswer(Device(), &status), status, answer);
}

int ReadCapacity(u64* bytesOut, u32* lastLba, u32* blockLength) {
  Capacity capacity;
  if (!mmc::ReadCapacity(Device(), &capacity).Good()) {
    *bytesOut = 0;
    return 0;
  }
  *lastLba = capacity.lastLba;
  *blockLength = capacity.blockLength;
  *bytesOut = (u64{*lastLba} + 1) * u64{*blockLength};
  return 1;
}

int ReadSectors(u32 lba, u32 count, void* buffer, u32 length, int mode) {
  return Result(mmc::ReadSectors(Device(), lba, count, In(buffer, length), mode));
}

int WriteSectors(u32 lba, u32 count, const void* buffer, u32 length) {
  return WriteSectorsRetrying(lba, count, buffer, length, kLongWriteRetries, kLongWriteWaitMs);
}

int WriteSectorsRetrying(u32 lba, u32 count, const void* buffer, u32 length, int busyLimit,
                         u32 waitMs) {
  const std::span<const u8> data = Out(buffer, length);
  for (int busy = 0;;) {
    const ScsiStatus status = mmc::Write10(Device(), lba, count, data, false);
    if (status.Good()) return 1;
    // "The drive is busy finishing a long write": drives answer this to WRITE(10) while their
    // buffer drains; it is worth waiting for. The additional length must reach the ASC and
    // ASCQ for them to count.
    if (!IsLongWriteInProgress(status.sense) || status.sense.additionalLength < 6) break;
    // A drive still busy after all this has hung; the burn gives up on it without more noise.
    if (++busy >= busyLimit) return 0;
    platform::Sleep(waitMs);
  }
  return Result(mmc::Write10(Device(), lba, count, data, true));
}

int WriteSectorsKeepingFirstSense(u32 lba, u32 count, const void* buffer, u32 length,
                                  u8* firstSense) {
  const std::span<const u8> data = Out(buffer, length);
  ScsiStatus status;
  for (int busy = 0;;) {
    status = mmc::Write10(Device(), lba, count, data, false);
    if (status.Good()) return 1;
    if (!IsLongWriteInProgress(status.sense) || status.sense.additionalLength < 6) break;
    if (++busy >= kLongWriteRetries) return 0;
    platform::Sleep(kLongWriteWaitMs);
  }
  const auto& sense = Device().LastSense();
  static_assert(sense::kFixedSize == sizeof(theDeviceState.lastSense));
  std::memcpy(firstSense, sense.data(), sense.size());
  // The first answer is the one that says what went wrong; the retry's may only say that the
  // drive has moved on. Logged as the executor logs a failure.
  u8 cdb[10] = {op::kWrite10};
  bytes::StoreBe32(&cdb[2], lba);
  bytes::StoreBe16(&cdb[7], static_cast<u16>(count));
  theErrorLog.Append("ExecScsiCmd error:");
  theErrorLog.HexDump(cdb, static_cast<int>(sizeof cdb));
  if (const int code = ErrorCodeOfSenseKey(status.sense.key); code >= 0) {
    theErrorLog.LogErrorCode(static_cast<u32>(code));
  }
  theErrorLog.Printf("(Sense key=%d,ASC=%d,ASCQ=%d)", int{status.sense.key}, int{status.sense.asc},
                     int{status.sense.ascq});
  theErrorLog.Append("\r\n");
  return Result(mmc::Write10(Device(), lba, count, data, true));
}

int GetNWA(i32* nwa) {
  u8 info[16] = {};
  // -150: where the first track's pre-gap starts on an empty CD.
  i32 address = -static_cast<i32>(kPregapSectors);
  if (!mmc::ReadNwaTrackInfo(Device(), info).Good()) {
    theErrorLog.Append("Execute GetNWA failed,force = -150 \r\n");
  } else {
    const TrackInformation t = DecodeTrackInformation(info);
    if (t.blank && t.nwaValid && !t.reservedTrack && !t.packet && !t.fixedPacket && t.nextWritable != 0) {
      address = static_cast<i32>(t.nextWritable);
    }
  }
  if (nwa != nullptr) *nwa = address;
  return 1;
}

int GetModePage(u8 page, void* out, int outSize, u8* header, u8* blockDescriptor) {
  if (outSize < 0) outSize = 0;
  const u32 size = static_cast<u32>(outSize);
  if (size != 0) std::memset(out, 0, size);
  std::vector<u8> answer;
  if (!ModeSenseAnswer(page, &answer)) return 0;
  // A successful answer holds the 8-byte header at least; a block descriptor follows it when
  // the header counts one.
  answer.resize(std::max<size_t>(answer.size(), 8), 0);
  const u32 descriptorLength = bytes::LoadBe16(&answer[6]);
  if (header != nullptr) std::memcpy(header, answer.data(), 8);
  if (blockDescriptor != nullptr) {
    if (descriptorLength >= 8 && answer.size() >= 16) {
      std::memcpy(blockDescriptor, &answer[8], 8);
    } else {
      std::memset(blockDescriptor, 0, 8);
    }
  }
  const std::span<const u8> modePage = ModePageIn(answer);
  const size_t pageSize = std::min<size_t>(modePage.size(), size);
  if (pageSize != 0) std::memcpy(out, modePage.data(), pageSize);
  return 1;
}

int SetModePage(const u8* page, const u8* header, const u8* blockDescriptor) {
  const u32 pageSize = u32{page[1]} + 2;
  const u32 descriptorSize = blockDescriptor != nullptr ? 8 : 0;
  std::vector<u8> list(8 + descriptorSize + pageSize, 0);
  if (header != nullptr) std::memcpy(list.data(), header, 8);
  // Mode data length is reserved in MODE SELECT, and bytes 4-5 are not ours to set.
  list[0] = list[1] = 0;
  list[4] = list[5] = 0;
  bytes::StoreBe16(&list[6], static_cast<u16>(descriptorSize));
  if (blockDescriptor != nullptr) std::memcpy(&list[8], blockDescriptor, 8);
  std::memcpy(&list[8 + descriptorSize], page, pageSize);
  return ModeSelect(list.data(), static_cast<u32>(list.size()));
}

int SendDvdTimestamp(int year, int month, int day, int hour, int minute, int second) {
  u8 list[22] = {};
  bytes::StoreBe16(&list[0], 0x0014);
  const std::string stamp =
      fmt::sprintf("%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", year, month, day, hour, minute, second);
  // Out-of-range fields would make the text longer; the drive gets exactly 14 characters.
  std::memcpy(&list[8], stamp.data(), stamp.size() < 14 ? stamp.size() : 14);
  return SendDvdStructure(0x0F, list, sizeof(list));
}

u32 ProbeSkipDistance(u32 lba, int mode) {
  std::vector<u8> scratch(kRawPwSectorSize);
  u32 step = theDeviceState.skipSectors;
  while (step > 32) {
    if (!ReadSectors(lba + step, 1, scratch.data(), static_cast<u32>(scratch.size()), mode)) break;
    step /= 2;
  }
  return step;
}

