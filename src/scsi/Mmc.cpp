#include "scsi/Mmc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "platform/Sync.h"
#include "scsi/Executor.h"
#include "scsi/Opcodes.h"
#include "scsi/ScsiRequest.h"

namespace {

constexpr int kLog = 1;
constexpr int kQuiet = 0;

template <size_t N>
int Send(const std::array<u8, N>& cdb, void* buffer, u32 length, u8 direction, int report) {
  return ExecScsiCmd(cdb.data(), static_cast<u8>(N), buffer, length, direction, report);
}

// A 10-byte CDB with its opcode set and the allocation/parameter length in bytes 7-8, the layout
// most MMC commands share.
std::array<u8, 10> Cdb10WithLength(u8 opcode, u32 length) {
  std::array<u8, 10> cdb{};
  cdb[0] = opcode;
  bytes::StoreBe16(&cdb[7], static_cast<u16>(length));
  return cdb;
}

// "The drive is busy finishing a long write": NOT READY, LOGICAL UNIT NOT READY, LONG WRITE IN
// PROGRESS. Drives answer this to WRITE(10) while their buffer drains; it is worth waiting for.
bool LastSenseIsLongWriteInProgress() {
  const SenseFields sense = DecodeSense(theDeviceState.lastSense);
  return sense.key == 0x02 && sense.additionalLength >= 6 && sense.asc == 0x04 &&
         sense.ascq == 0x08;
}


u32 Be32At(std::span<const u8> data, size_t offset) {
  return offset + 4 <= data.size() ? bytes::LoadBe32(&data[offset]) : 0;
}
u8 ByteAt(std::span<const u8> data, size_t offset) { return offset < data.size() ? data[offset] : 0; }

}  // namespace

std::span<const u8> ModePageIn(std::span<const u8> answer) {
  if (answer.size() < 8) return {};
  const u32 modeDataLength = bytes::LoadBe16(&answer[0]);
  const u32 descriptorLength = bytes::LoadBe16(&answer[6]);
  if (modeDataLength <= descriptorLength + 6) return {};
  // The drive's lengths are untrusted: the page must lie within what we asked for.
  const size_t pageOffset = 8 + size_t{descriptorLength};
  if (pageOffset + 2 > answer.size()) return {};
  const size_t pageSize = std::min<size_t>(size_t{answer[pageOffset + 1]} + 2, answer.size() - pageOffset);
  return answer.subspan(pageOffset, pageSize);
}

TrackInformation DecodeTrackInformation(std::span<const u8> answer) {
  TrackInformation t{};
  t.trackNumber = ByteAt(answer, 2);
  t.sessionNumber = ByteAt(answer, 3);
  t.trackMode = ByteAt(answer, 5) & 0x0F;
  const u8 flags = ByteAt(answer, 6);
  t.reservedTrack = (flags & 0x80) != 0;
  t.blank = (flags & 0x40) != 0;
  t.packet = (flags & 0x20) != 0;
  t.fixedPacket = (flags & 0x10) != 0;
  t.dataMode = flags & 0x0F;
  t.nwaValid = (ByteAt(answer, 7) & 0x01) != 0;
  t.startAddress = Be32At(answer, 8);
  t.nextWritable = Be32At(answer, 12);
  t.freeBlocks = Be32At(answer, 16);
  t.fixedPacketSize = Be32At(answer, 20);
  t.trackSize = Be32At(answer, 24);
  t.lastRecorded = Be32At(answer, 28);
  return t;
}

int ReadToc(void* buffer, u32 length, u8 format, u8 track) {
  auto cdb = Cdb10WithLength(op::kReadToc, length);
  cdb[1] = 0;  // LBA form
  cdb[2] = format;
  // Session information (format 1) takes no track number.
  cdb[6] = format == 1 ? 0 : track;
  return Send(cdb, buffer, length, SRB_DIR_IN, kLog);
}

int ReadDiscInfo(void* buffer, u32 length) {
  return Send(Cdb10WithLength(op::kReadDiscInfo, length), buffer, length, SRB_DIR_IN, kLog);
}

int ReadDiscInfoProbe() {
  std::vector<u8> scratch(0x800);
  return Send(Cdb10WithLength(op::kReadDiscInfo, 0x800), scratch.data(), 0x800, SRB_DIR_IN, kQuiet);
}

int ReadTrackInfo(void* buffer, u32 length, u8 addressType, u32 number) {
  auto cdb = Cdb10WithLength(op::kReadTrackInfo, length);
  cdb[1] = addressType & 0x03;
  bytes::StoreBe32(&cdb[2], number);
  return Send(cdb, buffer, length, SRB_DIR_IN, kLog);
}

int GetConfiguration(void* buffer, u32 length, u16 startingFeature) {
  auto cdb = Cdb10WithLength(op::kGetConfiguration, length);
  cdb[1] = 0x02;  // RT 10b: the starting feature only
  bytes::StoreBe16(&cdb[2], startingFeature);
  return Send(cdb, buffer, length, SRB_DIR_IN, kLog);
}

int ModeSense(void* buffer, u32 length, u8 page) {
  auto cdb = Cdb10WithLength(op::kModeSense10, length);
  cdb[2] = page & 0x3F;  // PC 00b: current values
  return Send(cdb, buffer, length, SRB_DIR_IN, kLog);
}

int ModeSelect(void* buffer, u32 length) {
  auto cdb = Cdb10WithLength(op::kModeSelect10, length);
  cdb[1] = 0x10;  // PF: the pages are in MMC's page format
  return Send(cdb, buffer, length, SRB_DIR_OUT, kLog);
}

int MechanismStatus(void* buffer, u32 length) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kMechanismStatus;
  bytes::StoreBe16(&cdb[8], static_cast<u16>(length));
  return Send(cdb, buffer, length, SRB_DIR_IN, kLog);
}

int SendCueSheet(void* buffer, u32 length) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSendCueSheet;
  bytes::StoreBe24(&cdb[6], length & 0x00FFFFFF);
  cdb[6] = 0;
  return Send(cdb, buffer, length, SRB_DIR_OUT, kLog);
}

int SendDvdStructure(u8 format, void* buffer, u32 length) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kSendDvdStructure;
  cdb[7] = format;
  bytes::StoreBe16(&cdb[8], static_cast<u16>(length));
  return Send(cdb, buffer, length, SRB_DIR_OUT, kLog);
}

int SetStreaming(void* buffer, u32 length) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kSetStreaming;
  cdb[8] = 0;  // type: performance descriptor
  // The parameter list length is that of one performance descriptor, whatever the caller's
  // buffer size.
  bytes::StoreBe16(&cdb[9], 0x001C);
  return Send(cdb, buffer, length, SRB_DIR_OUT, kLog);
}

int SetCDSpeed(u32 readSpeed, u32 writeSpeed) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSetCdSpeed;
  // 0 asks for the drive's maximum, which MMC spells FFFFh.
  bytes::StoreBe16(&cdb[2], readSpeed == 0 ? 0xFFFF : static_cast<u16>(readSpeed));
  bytes::StoreBe16(&cdb[4], writeSpeed == 0 ? 0xFFFF : static_cast<u16>(writeSpeed));
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int PreventMediumRemoval(int prevent) {
  std::array<u8, 6> cdb{};
  cdb[0] = op::kPreventAllow;
  cdb[4] = prevent != 0 ? 1 : 0;
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int TestUnitReady() {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kTestUnitReady;
  // Failures are never logged: the executor knows TEST UNIT READY by its opcode.
  return Send(cdb, nullptr, 0, SRB_DIR_IN, kLog);
}

int WaitForUnitReady(u32 limitMs, u32 pollMs, bool (*stop)(const void* context), const void* context) {
  // A unit attention is reported once and then cleared; a few in a row (medium changed, then
  // power on) are normal, more mean the drive keeps resetting.
  constexpr int kUnitAttentionsInARow = 8;
  const u32 start = platform::GetTickCount();
  int attentions = 0;
  for (;;) {
    if (TestUnitReady()) return 1;
    const SenseFields sense = DecodeSense(theDeviceState.lastSense);
    if (IsUnitAttention(sense)) {
      if (++attentions > kUnitAttentionsInARow) return 0;
      continue;
    }
    attentions = 0;
    if (!IsBecomingReady(sense)) return 0;
    if (platform::GetTickCount() - start >= limitMs) return 0;
    if (stop != nullptr && stop(context)) return 0;
    platform::Sleep(pollMs);
  }
}

int Rezero10() {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kRezeroUnit;
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

void SyncCache() {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSyncCache;
  Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int SyncCacheChecked() {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSyncCache;
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int SendOpc() {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSendOpcInformation;
  cdb[1] = 0x01;  // DoOpc
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int ReserveTrack(u32 size) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kReserveTrack;
  bytes::StoreBe32(&cdb[5], size);
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int CloseTrackSession(int immediate, u8 function, u8 byte3, u8 byte4, u8 byte5) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kCloseTrackSession;
  cdb[1] = immediate != 0 ? 1 : 0;
  cdb[2] = function;
  cdb[3] = byte3;
  cdb[4] = byte4;
  cdb[5] = byte5;
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int CloseTrackOrSession(u8 track, u8 immediate) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kCloseTrackSession;
  cdb[1] = immediate != 0 ? 1 : 0;
  if (track != 0) {
    cdb[2] = 1;  // close the track ...
    cdb[5] = 0xFF;  // ... the incomplete one
  } else {
    cdb[2] = 2;  // close the session
    cdb[5] = 0;
  }
  return Send(cdb, nullptr, 0, SRB_DIR_OUT, kLog);
}

int ReadCapacity(u64* bytesOut, u32* lastLba, u32* blockLength) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kReadCapacity;
  u8 answer[8] = {};
  if (!Send(cdb, answer, sizeof(answer), SRB_DIR_IN, kLog)) {
    *bytesOut = 0;
    return 0;
  }
  *lastLba = bytes::LoadBe32(&answer[0]);
  *blockLength = bytes::LoadBe32(&answer[4]);
  *bytesOut = (u64{*lastLba} + 1) * u64{*blockLength};
  return 1;
}

int ReadSectors(u32 lba, u32 count, void* buffer, u32 length, int mode) {
  std::array<u8, 12> cdb{};
  bytes::StoreBe32(&cdb[2], lba);
  cdb[6] = 0;
  bytes::StoreBe16(&cdb[7], static_cast<u16>(count));
  switch (mode) {
    case READ_MODE_USER_DATA:
      cdb[0] = op::kRead10;  // READ(10): user data
      cdb[9] = 0;
      break;
    case READ_MODE_RAW:
      cdb[0] = op::kReadCd;  // READ CD, any sector type
      cdb[9] = 0xF8;  // sync, all headers, user data, EDC/ECC
      break;
    default:
      cdb[0] = op::kReadCd;
      cdb[9] = 0xF8;
      cdb[10] = 0x01;  // raw P-W sub-channel behind each sector
      break;
  }
  // The callers retry and skip on their own; a failed read is not an error worth a log line.
  return Send(cdb, buffer, length, SRB_DIR_IN, kQuiet);
}

int WriteSectors(u32 lba, u32 count, const void* buffer, u32 length) {
  return WriteSectorsRetrying(lba, count, buffer, length, kLongWriteRetries, kLongWriteWaitMs);
}

int WriteSectorsRetrying(u32 lba, u32 count, const void* buffer, u32 length, int busyLimit,
                         u32 waitMs) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kWrite10;
  bytes::StoreBe32(&cdb[2], lba);
  bytes::StoreBe16(&cdb[7], static_cast<u16>(count));
  // The executor only reads an out buffer, whatever its pointer type says.
  void* data = const_cast<void*>(buffer);
  for (int busy = 0;;) {
    if (Send(cdb, data, length, SRB_DIR_OUT, kQuiet)) return 1;
    if (!LastSenseIsLongWriteInProgress()) break;
    // A drive still busy after all this has hung; the burn gives up on it without more noise.
    if (++busy >= busyLimit) return 0;
    platform::Sleep(waitMs);
  }
  return Send(cdb, data, length, SRB_DIR_OUT, kLog);
}

int WriteSectorsKeepingFirstSense(u32 lba, u32 count, const void* buffer, u32 length, u8* firstSense) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kWrite10;
  bytes::StoreBe32(&cdb[2], lba);
  bytes::StoreBe16(&cdb[7], static_cast<u16>(count));
  void* data = const_cast<void*>(buffer);
  for (int busy = 0;;) {
    if (Send(cdb, data, length, SRB_DIR_OUT, kQuiet)) return 1;
    if (!LastSenseIsLongWriteInProgress()) break;
    if (++busy >= kLongWriteRetries) return 0;
    platform::Sleep(kLongWriteWaitMs);
  }
  std::memcpy(firstSense, theDeviceState.lastSense, sizeof(theDeviceState.lastSense));
  // The first answer is the one that says what went wrong; the retry's may only say that the
  // drive has moved on.
  const SenseFields sense = DecodeSense(firstSense);
  theErrorLog.Append("ExecScsiCmd error:");
  theErrorLog.HexDump(cdb.data(), static_cast<int>(cdb.size()));
  // The executor's table of error codes by sense key (-1: no text for the key).
  static constexpr int kCodes[16] = {0, 1, 2, 3, 4, 5, 6, -1, 7, 8, -1, 9, -1, 10, 11, -1};
  if (const int code = kCodes[sense.key & 0x0F]; code >= 0) theErrorLog.LogErrorCode(static_cast<u32>(code));
  theErrorLog.Printf("(Sense key=%d,ASC=%d,ASCQ=%d)", int{sense.key}, int{sense.asc}, int{sense.ascq});
  theErrorLog.Append("\r\n");
  return Send(cdb, data, length, SRB_DIR_OUT, kLog);
}

int GetNWA(i32* nwa) {
  const std::array<u8, 10> cdb = {op::kReadTrackInfo, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x10, 0x00};
  u8 info[16] = {};
  // -150: where the first track's pre-gap starts on an empty CD.
  i32 address = -static_cast<i32>(kPregapSectors);
  if (!Send(cdb, info, sizeof(info), SRB_DIR_IN, kLog)) {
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
  // Room for the 8-byte header and any block descriptors in front of the page.
  const u32 length = size + 108;
  std::vector<u8> answer(length, 0);
  if (size != 0) std::memset(out, 0, size);
  if (!ModeSense(answer.data(), length, page)) return 0;

  const u32 descriptorLength = bytes::LoadBe16(&answer[6]);
  if (header != nullptr) std::memcpy(header, answer.data(), 8);
  if (blockDescriptor != nullptr) {
    if (descriptorLength >= 8) {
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

