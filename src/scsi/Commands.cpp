#include "scsi/Commands.h"

#include <algorithm>
#include <array>

#include "platform/Sync.h"
#include "scsi/Opcodes.h"
#include "scsi/ScsiRequest.h"

namespace {

template <size_t N>
ScsiStatus Send(ScsiDevice& device, const std::array<u8, N>& cdb, void* data, u32 length,
                u8 direction, bool report = true) {
  return device.Execute({cdb, direction, data, length, report});
}
template <size_t N>
ScsiStatus SendIn(ScsiDevice& device, const std::array<u8, N>& cdb, std::span<u8> answer,
                  bool report = true) {
  return Send(device, cdb, answer.data(), static_cast<u32>(answer.size()), SRB_DIR_IN, report);
}
template <size_t N>
ScsiStatus SendOut(ScsiDevice& device, const std::array<u8, N>& cdb, std::span<const u8> data) {
  // The executor only reads an out buffer, whatever its pointer type says.
  return Send(device, cdb, const_cast<u8*>(data.data()), static_cast<u32>(data.size()),
              SRB_DIR_OUT);
}
template <size_t N>
ScsiStatus SendNoData(ScsiDevice& device, const std::array<u8, N>& cdb) {
  return Send(device, cdb, nullptr, 0, SRB_DIR_OUT);
}

// A 10-byte CDB with its opcode set and the allocation/parameter length in bytes 7-8, the layout
// most MMC commands share.
std::array<u8, 10> Cdb10WithLength(u8 opcode, size_t length) {
  std::array<u8, 10> cdb{};
  cdb[0] = opcode;
  bytes::StoreBe16(&cdb[7], static_cast<u16>(length));
  return cdb;
}

u32 Be32At(std::span<const u8> data, size_t offset) {
  return offset + 4 <= data.size() ? bytes::LoadBe32(&data[offset]) : 0;
}
u8 ByteAt(std::span<const u8> data, size_t offset) {
  return offset < data.size() ? data[offset] : 0;
}

std::string Printable(std::span<const u8> data, size_t at, size_t length) {
  std::string text;
  for (size_t i = at; i < at + length && i < data.size(); ++i) {
    const char c = static_cast<char>(data[i]);
    text += c >= 0x20 && c < 0x7F ? c : ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Asks for the answer's header, then for as much as its length field says it has. The field is
// lengthBytes wide (2 or 4) at lengthAt and counts the bytes after itself.
template <typename Ask>
std::vector<u8> HeaderFirst(size_t headerSize, size_t lengthAt, size_t lengthBytes,
                            ScsiStatus* status, Ask ask) {
  std::vector<u8> answer(headerSize, 0);
  *status = ask(std::span<u8>(answer));
  if (!status->Good()) return {};
  const u64 said =
      lengthBytes == 4 ? bytes::LoadBe32(&answer[lengthAt]) : bytes::LoadBe16(&answer[lengthAt]);
  const size_t whole =
      static_cast<size_t>(std::min<u64>(said + lengthAt + lengthBytes, mmc::kMaxAnswer));
  if (whole <= headerSize) return answer;
  answer.assign(whole, 0);
  *status = ask(std::span<u8>(answer));
  if (!status->Good()) return {};
  return answer;
}

}  // namespace

std::span<const u8> ModePageIn(std::span<const u8> answer) {
  if (answer.size() < 8) return {};
  const u32 modeDataLength = bytes::LoadBe16(&answer[0]);
  const u32 descriptorLength = bytes::LoadBe16(&answer[6]);
  if (modeDataLength <= descriptorLength + 6) return {};
  // The drive's lengths are untrusted: the page must lie within what we asked for.
  const size_t pageOffset = 8 + size_t{descriptorLength};
  if (pageOffset + 2 > answer.size()) return {};
  const size_t pageSize =
      std::min<size_t>(size_t{answer[pageOffset + 1]} + 2, answer.size() - pageOffset);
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

DiscInformation DecodeDiscInformation(std::span<const u8> answer) {
  DiscInformation d{};
  const u8 status = ByteAt(answer, 2);
  d.discStatus = status & 0x03;
  d.erasable = ((status >> 4) & 1) != 0;
  d.sessions = ByteAt(answer, 4);
  d.lastTrack = ByteAt(answer, 6);
  d.discTypeCode = ByteAt(answer, 8);
  return d;
}

bool DoorOpenIn(std::span<const u8> mechanismStatus) {
  return (ByteAt(mechanismStatus, 1) & 0x10) != 0;
}

namespace mmc {

ScsiStatus Inquiry(ScsiDevice& device, InquiryData* out) {
  constexpr u8 kStandardLength = 36;
  std::array<u8, 6> cdb{};
  cdb[0] = op::kInquiry;
  cdb[4] = kStandardLength;
  std::array<u8, kStandardLength> answer{};
  const ScsiStatus status = SendIn(device, cdb, answer);
  if (status.Good()) {
    // Bytes 8-15 vendor, 16-31 product, 32-35 revision.
    out->vendor = Printable(answer, 8, 8);
    out->product = Printable(answer, 16, 16);
    out->revision = Printable(answer, 32, 4);
  }
  return status;
}

ScsiStatus ReadToc(ScsiDevice& device, std::span<u8> answer, u8 format, u8 track) {
  auto cdb = Cdb10WithLength(op::kReadToc, answer.size());
  cdb[1] = 0;  // LBA form
  cdb[2] = format;
  // Session information takes no track number.
  cdb[6] = format == TOC_FORMAT_SESSION_INFO ? 0 : track;
  return SendIn(device, cdb, answer);
}

ScsiStatus ReadDiscInfo(ScsiDevice& device, std::span<u8> answer, bool report) {
  return SendIn(device, Cdb10WithLength(op::kReadDiscInfo, answer.size()), answer, report);
}

ScsiStatus ReadTrackInfo(ScsiDevice& device, std::span<u8> answer, u8 addressType, u32 number) {
  auto cdb = Cdb10WithLength(op::kReadTrackInfo, answer.size());
  cdb[1] = addressType & 0x03;
  bytes::StoreBe32(&cdb[2], number);
  return SendIn(device, cdb, answer);
}

ScsiStatus GetConfiguration(ScsiDevice& device, std::span<u8> answer, u16 startingFeature) {
  auto cdb = Cdb10WithLength(op::kGetConfiguration, answer.size());
  cdb[1] = 0x02;  // RT 10b: the starting feature only
  bytes::StoreBe16(&cdb[2], startingFeature);
  return SendIn(device, cdb, answer);
}

ScsiStatus ModeSense(ScsiDevice& device, std::span<u8> answer, u8 page) {
  auto cdb = Cdb10WithLength(op::kModeSense10, answer.size());
  cdb[2] = page & 0x3F;  // PC 00b: current values
  return SendIn(device, cdb, answer);
}

ScsiStatus ModeSelect(ScsiDevice& device, std::span<const u8> parameters) {
  auto cdb = Cdb10WithLength(op::kModeSelect10, parameters.size());
  cdb[1] = 0x10;  // PF: the pages are in MMC's page format
  return SendOut(device, cdb, parameters);
}

ScsiStatus MechanismStatus(ScsiDevice& device, std::span<u8> answer) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kMechanismStatus;
  bytes::StoreBe16(&cdb[8], static_cast<u16>(answer.size()));
  return SendIn(device, cdb, answer);
}

ScsiStatus SendCueSheet(ScsiDevice& device, std::span<const u8> sheet) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSendCueSheet;
  bytes::StoreBe24(&cdb[6], static_cast<u32>(sheet.size()) & 0x00FFFFFF);
  cdb[6] = 0;
  return SendOut(device, cdb, sheet);
}

ScsiStatus SendDvdStructure(ScsiDevice& device, u8 format, std::span<const u8> structure) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kSendDvdStructure;
  cdb[7] = format;
  bytes::StoreBe16(&cdb[8], static_cast<u16>(structure.size()));
  return SendOut(device, cdb, structure);
}

ScsiStatus SetStreaming(ScsiDevice& device, std::span<const u8> descriptor) {
  std::array<u8, 12> cdb{};
  cdb[0] = op::kSetStreaming;
  cdb[8] = 0;  // type: performance descriptor
  bytes::StoreBe16(&cdb[9], 0x001C);
  return SendOut(device, cdb, descriptor);
}

ScsiStatus SetCDSpeed(ScsiDevice& device, u32 readSpeed, u32 writeSpeed) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSetCdSpeed;
  // 0 asks for the drive's maximum, which MMC spells FFFFh.
  bytes::StoreBe16(&cdb[2], readSpeed == 0 ? 0xFFFF : static_cast<u16>(readSpeed));
  bytes::StoreBe16(&cdb[4], writeSpeed == 0 ? 0xFFFF : static_cast<u16>(writeSpeed));
  return SendNoData(device, cdb);
}

ScsiStatus PreventMediumRemoval(ScsiDevice& device, bool prevent) {
  std::array<u8, 6> cdb{};
  cdb[0] = op::kPreventAllow;
  cdb[4] = prevent ? 1 : 0;
  return SendNoData(device, cdb);
}

ScsiStatus TestUnitReady(ScsiDevice& device) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kTestUnitReady;
  // Failures are never logged: the session knows TEST UNIT READY by its opcode.
  return Send(device, cdb, nullptr, 0, SRB_DIR_IN);
}

ScsiStatus Rezero10(ScsiDevice& device) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kRezeroUnit;
  return SendNoData(device, cdb);
}

ScsiStatus SyncCache(ScsiDevice& device) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSyncCache;
  return SendNoData(device, cdb);
}

ScsiStatus SendOpc(ScsiDevice& device) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kSendOpcInformation;
  cdb[1] = 0x01;  // DoOpc
  return SendNoData(device, cdb);
}

ScsiStatus ReserveTrack(ScsiDevice& device, u32 size) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kReserveTrack;
  bytes::StoreBe32(&cdb[5], size);
  return SendNoData(device, cdb);
}

ScsiStatus CloseTrackSession(ScsiDevice& device, bool immediate, u8 function, u8 byte3, u8 byte4,
                             u8 byte5) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kCloseTrackSession;
  cdb[1] = immediate ? 1 : 0;
  cdb[2] = function;
  cdb[3] = byte3;
  cdb[4] = byte4;
  cdb[5] = byte5;
  return SendNoData(device, cdb);
}

ScsiStatus ReadCapacity(ScsiDevice& device, Capacity* out) {
  std::array<u8, 8> answer{};
  return ReadCapacity(device, out, answer);
}

ScsiStatus ReadCapacity(ScsiDevice& device, Capacity* out, std::span<u8> answer) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kReadCapacity;
  const ScsiStatus status = SendIn(device, cdb, answer);
  if (status.Good() && answer.size() >= 8) {
    out->lastLba = bytes::LoadBe32(&answer[0]);
    out->blockLength = bytes::LoadBe32(&answer[4]);
  }
  return status;
}

ScsiStatus ReadSectors(ScsiDevice& device, u32 lba, u32 count, std::span<u8> buffer, int mode) {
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
      cdb[9] = 0xF8;         // sync, all headers, user data, EDC/ECC
      break;
    case READ_MODE_RAW_C2:
      cdb[0] = op::kReadCd;
      cdb[9] = 0xFA;  // as raw, with the C2 error pointers (error field 01b)
      break;
    case READ_MODE_RAW_PW_C2:
      cdb[0] = op::kReadCd;
      cdb[9] = 0xFA;
      cdb[10] = 0x01;
      break;
    default:
      cdb[0] = op::kReadCd;
      cdb[9] = 0xF8;
      cdb[10] = 0x01;  // raw P-W sub-channel behind each sector
      break;
  }
  return SendIn(device, cdb, buffer, false);
}

ScsiStatus Write10(ScsiDevice& device, u32 lba, u32 count, std::span<const u8> data, bool report) {
  std::array<u8, 10> cdb{};
  cdb[0] = op::kWrite10;
  bytes::StoreBe32(&cdb[2], lba);
  bytes::StoreBe16(&cdb[7], static_cast<u16>(count));
  return Send(device, cdb, const_cast<u8*>(data.data()), static_cast<u32>(data.size()), SRB_DIR_OUT,
              report);
}

ScsiStatus ReadNwaTrackInfo(ScsiDevice& device, std::span<u8> answer) {
  const std::array<u8, 10> cdb = {
      op::kReadTrackInfo, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x10, 0x00};
  return SendIn(device, cdb, answer);
}

std::vector<u8> GetConfigurationAnswer(ScsiDevice& device, u16 startingFeature,
                                       ScsiStatus* status) {
  // The feature header (8 bytes, its length field 4 bytes wide) and the first feature's header.
  return HeaderFirst(12, 0, 4, status, [&](std::span<u8> answer) {
    return GetConfiguration(device, answer, startingFeature);
  });
}

std::vector<u8> ReadDiscInfoAnswer(ScsiDevice& device, ScsiStatus* status) {
  return HeaderFirst(2, 0, 2, status,
                     [&](std::span<u8> answer) { return ReadDiscInfo(device, answer); });
}

std::vector<u8> ReadTocAnswer(ScsiDevice& device, u8 format, u8 track, ScsiStatus* status) {
  // The 4-byte header: the TOC data length (bytes 0-1), then the first and last track or session.
  return HeaderFirst(4, 0, 2, status,
                     [&](std::span<u8> answer) { return ReadToc(device, answer, format, track); });
}

std::vector<u8> ReadTrackInfoAnswer(ScsiDevice& device, u8 addressType, u32 number,
                                    ScsiStatus* status) {
  return HeaderFirst(2, 0, 2, status, [&](std::span<u8> answer) {
    return ReadTrackInfo(device, answer, addressType, number);
  });
}

std::vector<u8> ModeSenseAnswer(ScsiDevice& device, u8 page, ScsiStatus* status) {
  // The mode parameter header (8 bytes) with the mode data length in bytes 0-1.
  return HeaderFirst(8, 0, 2, status,
                     [&](std::span<u8> answer) { return ModeSense(device, answer, page); });
}

std::vector<u8> MechanismStatusAnswer(ScsiDevice& device, ScsiStatus* status) {
  // The 8-byte header ends in the length of the slot tables that follow it (bytes 6-7).
  return HeaderFirst(8, 6, 2, status,
                     [&](std::span<u8> answer) { return MechanismStatus(device, answer); });
}

bool WaitForUnitReady(ScsiDevice& device, u32 limitMs, u32 pollMs,
                      bool (*stop)(const void* context), const void* context) {
  // A unit attention is reported once and then cleared; a few in a row (medium changed, then
  // power on) are normal, more mean the drive keeps resetting.
  constexpr int kUnitAttentionsInARow = 8;
  const u32 start = platform::GetTickCount();
  int attentions = 0;
  for (;;) {
    const ScsiStatus status = TestUnitReady(device);
    if (status.Good()) return true;
    if (status.kind == StatusClass::Retry) {
      if (++attentions > kUnitAttentionsInARow) return false;
      continue;
    }
    attentions = 0;
    if (status.kind != StatusClass::Wait) return false;
    if (platform::GetTickCount() - start >= limitMs) return false;
    if (stop != nullptr && stop(context)) return false;
    platform::Sleep(pollMs);
  }
}

ScsiStatus ReadDriveProfiles(ScsiDevice& device, DriveProfiles* out) {
  ScsiStatus status;
  const std::vector<u8> answer = GetConfigurationAnswer(device, 0, &status);
  out->list = DecodeProfileList(answer);
  out->kind = DriveKindOf(out->list);
  return status;
}

}  // namespace mmc
