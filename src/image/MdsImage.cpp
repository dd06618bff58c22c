// The MDS descriptor: its layout, the writer the disc reader calls after the last track, and the
// parser the burn's image description calls. Every offset of the format is in the layout
// namespace below; nothing else in the library knows them.
#include "image/MdsImage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "image/FileExt.h"
#include "image/ImageStream.h"
#include "runtime/ErrorLog.h"
#include "platform/Files.h"
#include "scsi/Sectors.h"

namespace {

namespace layout {

// All numbers little-endian; offsets count from the start of the file.

// Header. Length: 88 bytes, at offset 0.
constexpr size_t kHeaderLength = 88;
constexpr char kSignature[] = "MEDIA DESCRIPTOR";   // 0, 16 bytes, no terminating zero
constexpr size_t kSignatureLength = 16;
constexpr size_t kVersionMajor = 16;                // 1 byte: 1
constexpr size_t kVersionMinor = 17;                // 1 byte: 3
constexpr size_t kMediumType = 18;                  // 2 bytes: 0 CD, 16 DVD
constexpr size_t kSessionCount = 20;                // 2 bytes: low byte of the count, high byte 0
constexpr size_t kSingleSession = 22;               // 2 bytes: 2 with one session, else 1
                                                    // 24, 40 bytes: zero
constexpr size_t kDvdAreaOffset = 64;               // 4 bytes: 0 CD, 88 DVD
                                                    // 68, 12 bytes: zero
constexpr size_t kSessionBlockOffset = 80;          // 4 bytes: 88 CD, 4188 DVD
                                                    // 84, 4 bytes: zero
constexpr u8 kMediumTypeDvd = 16;

// Session block. Length: 24 bytes.
constexpr size_t kSessionBlockLength = 24;
constexpr size_t kSessionStart = 0;      // 4 bytes, signed: -150 CD, 0 DVD
constexpr size_t kSessionEnd = 4;        // 4 bytes: sectorCount
constexpr size_t kSessionNumber = 8;     // 2 bytes
constexpr size_t kSessionBlocks = 10;    // 1 byte: blocks in the block list, lead-in blocks included
constexpr size_t kSessionLeadIns = 11;   // 1 byte: 3
constexpr size_t kSessionFirstTrack = 12;  // 2 bytes
constexpr size_t kSessionLastTrack = 14;   // 2 bytes
                                           // 16, 4 bytes: zero
constexpr size_t kSessionBlockList = 20;   // 4 bytes: offset of the block list

// Block of the block list: a lead-in entry (points A0h, A1h, A2h) or a track. Length: 80 bytes.
constexpr size_t kBlockLength = 80;
constexpr size_t kBlockTrackMode = 0;    // 1 byte
constexpr size_t kBlockSubchannel = 1;   // 1 byte: 8 with raw P-W after each sector, else 0
constexpr size_t kBlockAdrControl = 2;   // 1 byte
                                         // 3, 1 byte: TNO, 0
constexpr size_t kBlockPoint = 4;        // 1 byte: track number, or A0h/A1h/A2h
                                         // 5, 3 bytes: MIN, SEC, FRAME, 0; 8, 1 byte: 0
constexpr size_t kBlockPmin = 9;         // 1 byte each, binary
constexpr size_t kBlockPsec = 10;
constexpr size_t kBlockPframe = 11;
constexpr size_t kBlockExtra = 12;       // 4 bytes: CD, offset of the track's extra block;
                                         //          DVD, the track's length in sectors
constexpr size_t kBlockSectorSize = 16;  // 2 bytes
constexpr size_t kBlockByte18 = 18;      // 1 byte: 2 CD, 0 DVD
                                         // 19, 17 bytes: zero
constexpr size_t kBlockStartSector = 36;  // 4 bytes: LBA
constexpr size_t kBlockStartOffset = 40;  // 8 bytes: the track's first byte in the data file
constexpr size_t kBlockFileCount = 48;    // 4 bytes: 1
constexpr size_t kBlockFooter = 52;       // 4 bytes: offset of the footer
                                          // 56, 24 bytes: zero
constexpr u8 kPointFirstTrack = 0xA0;
constexpr u8 kPointLastTrack = 0xA1;
constexpr u8 kPointLeadOut = 0xA2;
// Points above this are lead-in entries, not tracks.
constexpr u8 kLastTrackPoint = 0x99;

// Extra block of a CD track. Length: 8 bytes.
constexpr size_t kExtraBlockLength = 8;
constexpr size_t kExtraPregap = 0;  // 4 bytes: INDEX 01 - INDEX 00 (the first track's from -150)
constexpr size_t kExtraLength = 4;  // 4 bytes: the track's length in sectors

// Footer. Length: 16 bytes.
constexpr size_t kFooterLength = 16;
constexpr size_t kFooterName = 0;  // 8 bytes: offset of the file name; 8, 8 bytes: zero

// The data file's name: "*.mdf", the data file beside the descriptor. Length: 6 bytes.
constexpr char kFileName[] = "*.mdf";
constexpr size_t kFileNameLength = 6;  // with its zero byte

// Track modes.
constexpr u8 kModeAudio = 0xA9;
constexpr u8 kModeMode1 = 0xAA;
constexpr u8 kModeMode2 = 0xEC;
constexpr u8 kModeMode2Form2 = 0xED;  // written by others; taken as mode 2
constexpr u8 kModeDvd = 2;

constexpr u8 kAdrOne = 0x10;  // ADR 1 in the high nibble, the Q control bits in the low one
constexpr u8 kAdrControlData = 0x14;
constexpr u8 kAdrControlAudio = 0x10;

// CD layout, n tracks. Length: 398 + 88n bytes.
//   0          header
//   88         session block
//   112        lead-in blocks A0h, A1h, A2h
//   352 + 80i  track block of row i
//   352 + 80n  24 zero bytes
//   376 + 80n + 8i  extra block of row i
//   376 + 88n  footer
//   392 + 88n  file name
constexpr size_t kCdSessionBlock = kHeaderLength;                             // 88
constexpr size_t kCdLeadInBlocks = kCdSessionBlock + kSessionBlockLength;     // 112
constexpr size_t kCdLeadInCount = 3;
constexpr size_t kCdTrackBlocks = kCdLeadInBlocks + kCdLeadInCount * kBlockLength;  // 352
constexpr size_t kCdGapAfterTracks = 24;
constexpr size_t CdExtraBlocks(size_t n) { return kCdTrackBlocks + n * kBlockLength + kCdGapAfterTracks; }
constexpr size_t CdFooter(size_t n) { return CdExtraBlocks(n) + n * kExtraBlockLength; }
constexpr size_t CdFileName(size_t n) { return CdFooter(n) + kFooterLength; }
constexpr size_t CdLength(size_t n) { return CdFileName(n) + kFileNameLength; }
static_assert(CdLength(0) == 398 && CdLength(1) - CdLength(0) == 88);

// DVD layout: one track. Length: 4314 bytes.
constexpr size_t kDvdArea = kHeaderLength;                              // 88
constexpr size_t kDvdAreaLength = 4100;                                 // all zero
constexpr size_t kDvdSessionBlock = kDvdArea + kDvdAreaLength;          // 4188
constexpr size_t kDvdTrackBlock = kDvdSessionBlock + kSessionBlockLength;  // 4212
constexpr size_t kDvdFooter = kDvdTrackBlock + kBlockLength;            // 4292
constexpr size_t kDvdFileName = kDvdFooter + kFooterLength;             // 4308
constexpr size_t kDvdLength = kDvdFileName + kFileNameLength;           // 4314
static_assert(kDvdLength == 4314);

// The CD session starts with the first track's two-second pregap.
constexpr i32 kCdSessionStart = -static_cast<i32>(kPregapSectors);
constexpr u32 kFirstPregap = kPregapSectors;

}  // namespace layout

void PutLbaAsMsf(u8* block, u32 lba) {
  u32 minutes = 0, seconds = 0, frames = 0;
  LbaToMsf(lba, &minutes, &seconds, &frames);
  block[layout::kBlockPmin] = static_cast<u8>(minutes);
  block[layout::kBlockPsec] = static_cast<u8>(seconds);
  block[layout::kBlockPframe] = static_cast<u8>(frames);
}

void PutHeader(u8* file, u32 sessionCount, bool dvd) {
  using namespace layout;
  std::memcpy(file, kSignature, kSignatureLength);
  file[kVersionMajor] = 1;
  file[kVersionMinor] = 3;
  bytes::StoreLe16(file + kMediumType, dvd ? kMediumTypeDvd : 0);
  bytes::StoreLe16(file + kSessionCount, static_cast<u8>(sessionCount));
  bytes::StoreLe16(file + kSingleSession, sessionCount == 1 ? 2 : 1);
  bytes::StoreLe32(file + kDvdAreaOffset, dvd ? static_cast<u32>(kDvdArea) : 0);
  bytes::StoreLe32(file + kSessionBlockOffset,
                   static_cast<u32>(dvd ? kDvdSessionBlock : kCdSessionBlock));
}

void PutFooter(u8* file, size_t footer, size_t fileName) {
  bytes::StoreLe64(file + footer + layout::kFooterName, fileName);
  std::memcpy(file + fileName, layout::kFileName, layout::kFileNameLength);
}

u8 TrackModeOf(u8 dataMode) {
  using namespace layout;
  if (dataMode == DATA_MODE_2) return kModeMode2;
  // An audio track (or one whose header could not be read) must not be taken for data by
  // whoever reads the descriptor: 0xED would say mode 2 form 2.
  if (dataMode == DATA_MODE_UNKNOWN) return kModeAudio;
  return kModeMode1;
}

std::vector<u8> BuildCd(const DiscInfo& disc) {
  using namespace layout;
  const size_t n = std::min(disc.trackCount, kMaxTracks);
  std::vector<u8> out(CdLength(n), 0);
  u8* file = out.data();
  PutHeader(file, disc.sessionCount, false);

  u8* session = file + kCdSessionBlock;
  bytes::StoreLe32(session + kSessionStart, static_cast<u32>(kCdSessionStart));
  bytes::StoreLe32(session + kSessionEnd, disc.sectorCount);
  bytes::StoreLe16(session + kSessionNumber, 1);
  session[kSessionBlocks] = static_cast<u8>(n + kCdLeadInCount);
  session[kSessionLeadIns] = static_cast<u8>(kCdLeadInCount);
  bytes::StoreLe16(session + kSessionFirstTrack, 1);
  bytes::StoreLe16(session + kSessionLastTrack, static_cast<u8>(n));
  bytes::StoreLe32(session + kSessionBlockList, static_cast<u32>(kCdLeadInBlocks));

  const u8 points[kCdLeadInCount] = {kPointFirstTrack, kPointLastTrack, kPointLeadOut};
  for (size_t k = 0; k < kCdLeadInCount; ++k) {
    u8* block = file + kCdLeadInBlocks + k * kBlockLength;
    block[kBlockAdrControl] = kAdrControlData;
    block[kBlockPoint] = points[k];
  }
  file[kCdLeadInBlocks + kBlockPmin] = 1;
  file[kCdLeadInBlocks + kBlockLength + kBlockPmin] = static_cast<u8>(n);
  PutLbaAsMsf(file + kCdLeadInBlocks + 2 * kBlockLength, disc.sectorCount);

  for (size_t i = 0; i < n; ++i) {
    const TrackEntry& row = disc.tracks[i];
    u8* block = file + kCdTrackBlocks + i * kBlockLength;
    const size_t extra = CdExtraBlocks(n) + i * kExtraBlockLength;
    block[kBlockTrackMode] = TrackModeOf(row.dataMode);
    block[kBlockSubchannel] = disc.bytesPerSector == kRawPwSectorSize ? 8 : 0;
    block[kBlockAdrControl] = row.qControlKnown ? static_cast<u8>(kAdrOne | (row.qControl & 0x0F))
                              : row.dataMode == DATA_MODE_UNKNOWN ? kAdrControlAudio
                                                                  : kAdrControlData;
    block[kBlockPoint] = static_cast<u8>(i + 1);
    PutLbaAsMsf(block, row.startLba);
    bytes::StoreLe32(block + kBlockExtra, static_cast<u32>(extra));
    bytes::StoreLe16(block + kBlockSectorSize, static_cast<u16>(disc.bytesPerSector));
    block[kBlockByte18] = 2;
    bytes::StoreLe32(block + kBlockStartSector, row.startLba);
    // The track starts at its INDEX 01; the pregap the data file holds lies before it.
    bytes::StoreLe64(block + kBlockStartOffset,
                     row.fpos1 + u64{row.pregapSectors} * disc.bytesPerSector);
    bytes::StoreLe32(block + kBlockFileCount, 1);
    bytes::StoreLe32(block + kBlockFooter, static_cast<u32>(CdFooter(n)));

    bytes::StoreLe32(file + extra + kExtraPregap, (i == 0 ? kFirstPregap : 0) + row.pregapSectors);
    bytes::StoreLe32(file + extra + kExtraLength, row.length);
  }
  PutFooter(file, CdFooter(n), CdFileName(n));
  return out;
}

std::vector<u8> BuildDvd(const DiscInfo& disc) {
  using namespace layout;
  std::vector<u8> out(kDvdLength, 0);
  u8* file = out.data();
  PutHeader(file, disc.sessionCount, true);

  u8* session = file + kDvdSessionBlock;
  bytes::StoreLe32(session + kSessionStart, 0);
  bytes::StoreLe32(session + kSessionEnd, disc.sectorCount);
  bytes::StoreLe16(session + kSessionNumber, 1);
  session[kSessionBlocks] = 1;
  session[kSessionLeadIns] = 3;
  bytes::StoreLe16(session + kSessionFirstTrack, 1);
  bytes::StoreLe16(session + kSessionLastTrack, 1);
  bytes::StoreLe32(session + kSessionBlockList, static_cast<u32>(kDvdTrackBlock));

  u8* block = file + kDvdTrackBlock;
  block[kBlockTrackMode] = kModeDvd;
  block[kBlockAdrControl] = kAdrControlData;
  block[kBlockPoint] = 1;
  bytes::StoreLe32(block + kBlockExtra, disc.sectorCount);
  bytes::StoreLe16(block + kBlockSectorSize, kUserDataSize);
  bytes::StoreLe32(block + kBlockFileCount, 1);
  bytes::StoreLe32(block + kBlockFooter, static_cast<u32>(kDvdFooter));
  PutFooter(file, kDvdFooter, kDvdFileName);
  return out;
}

// Bounded reads over the descriptor's bytes: every load is checked against the end first.
class View {
 public:
  explicit View(std::span<const u8> bytes) : bytes_(bytes) {}
  u64 size() const { return bytes_.size(); }
  bool Holds(u64 offset, u64 length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Callers have checked Holds for the field.
  u8 U8(u64 offset) const { return bytes_[offset]; }
  u16 Le16(u64 offset) const { return bytes::LoadLe16(bytes_.data() + offset); }
  u32 Le32(u64 offset) const { return bytes::LoadLe32(bytes_.data() + offset); }
  u64 Le64(u64 offset) const { return bytes::LoadLe64(bytes_.data() + offset); }

 private:
  std::span<const u8> bytes_;
};

u8 DataModeOf(u8 trackMode) {
  using namespace layout;
  if (trackMode == kModeMode2 || trackMode == kModeMode2Form2) return DATA_MODE_2;
  if (trackMode == kModeAudio) return DATA_MODE_UNKNOWN;
  return DATA_MODE_1;
}

bool IsTrackPoint(u8 point) { return point >= 1 && point <= kMaxTracks; }

bool ParseCd(const View& d, ImageInfo& info) {
  using namespace layout;
  // The session block at 88 gives the sector count; without it whole there is nothing to read.
  if (!d.Holds(kCdSessionBlock, kSessionBlockLength)) return false;
  info.sectorCount = d.Le32(kCdSessionBlock + kSessionEnd);

  const u64 firstList = d.Le32(kCdSessionBlock + kSessionBlockList);
  bool haveSectorSize = false;
  u32 sectorSize = 0;
  u8 lastTrackMode = 0;
  i64 tracks = 0;
  for (u64 k = 0;; ++k) {
    const u64 session = kCdSessionBlock + k * kSessionBlockLength;
    if (!d.Holds(session, kSessionBlockLength)) return false;
    const u16 number = d.Le16(session + kSessionNumber);
    info.sessionCount = static_cast<u8>(number);
    tracks += i64{d.U8(session + kSessionLastTrack)} - d.U8(session + kSessionFirstTrack) + 1;
    // A count past the table would have the burn read rows that do not exist.
    if (tracks < 0 || tracks > kMaxTracks) return false;

    const u64 list = d.Le32(session + kSessionBlockList);
    const u32 blocks = d.U8(session + kSessionBlocks);
    for (u32 j = 0; j < blocks; ++j) {
      const u64 block = list + u64{j} * kBlockLength;
      if (!d.Holds(block, kBlockLength)) return false;
      const u8 point = d.U8(block + kBlockPoint);
      if (point > kLastTrackPoint) continue;
      if (!IsTrackPoint(point)) return false;
      const u64 extra = d.Le32(block + kBlockExtra);
      if (!d.Holds(extra, kExtraBlockLength)) return false;

      const u8 mode = d.U8(block + kBlockTrackMode);
      const u32 size = d.Le16(block + kBlockSectorSize);
      TrackEntry& row = info.tracks[point - 1];
      row.session = number;
      row.trackNo = point;
      row.startLba = d.Le32(block + kBlockStartSector);
      row.length = d.Le32(extra + kExtraLength);
      row.fpos2 = d.Le64(block + kBlockStartOffset);
      row.fpos3 = row.fpos2 + u64{size} * row.length;
      row.dataMode = DataModeOf(mode);
      // The pregap the data file holds in front of INDEX 01; the first track's counts from -150,
      // before the data file begins.
      const u32 pregapField = d.Le32(extra + kExtraPregap);
      const u32 held =
          point == 1 ? (pregapField > kFirstPregap ? pregapField - kFirstPregap : 0) : pregapField;
      if (held != 0 && held <= row.startLba && u64{held} * size <= row.fpos2) {
        row.pregapSectors = held;
        row.fpos1 = row.fpos2 - u64{held} * size;
      }
      row.qControl = static_cast<u8>(d.U8(block + kBlockAdrControl) & 0x0F);
      row.qControlKnown = true;
      if (!haveSectorSize) {
        sectorSize = size;
        haveSectorSize = true;
      }
      lastTrackMode = mode;
    }

    // Session blocks stand one after another up to where the first block list begins.
    const bool another = 120 + 24 * k <= firstList && 24 * (k + 1) + 96 < d.size();
    if (!another) break;
  }
  info.trackCount = static_cast<u32>(tracks);
  info.bytesPerSector = sectorSize;
  info.capacityBytes = u64{info.sectorCount} * sectorSize;
  info.discType = lastTrackMode == kModeMode2 || lastTrackMode == kModeMode2Form2 ? DISC_TYPE_CDXA
                                                                                   : DISC_TYPE_CD;
  return true;
}

bool ParseDvd(const View& d, ImageInfo& info) {
  using namespace layout;
  const u64 session = d.Le32(kSessionBlockOffset);
  if (!d.Holds(session, kSessionBlockLength)) return false;
  const u64 block = d.Le32(session + kSessionBlockList);
  if (!d.Holds(block, kBlockLength)) return false;
  const u8 point = d.U8(block + kBlockPoint);
  if (!IsTrackPoint(point)) return false;

  info.sectorCount = d.Le32(session + kSessionEnd);
  info.sessionCount = 1;
  info.trackCount = 1;
  info.discType = DISC_TYPE_DVD;
  info.bytesPerSector = kUserDataSize;
  info.capacityBytes = u64{info.sectorCount} * kUserDataSize;
  TrackEntry& row = info.tracks[0];
  row.session = d.U8(session + kSessionNumber);
  row.trackNo = point;
  row.startLba = d.Le32(block + kBlockStartSector);
  row.length = d.Le32(block + kBlockExtra);
  row.fpos2 = d.Le64(block + kBlockStartOffset);
  row.fpos3 = info.capacityBytes;
  row.dataMode = DATA_MODE_1;
  return true;
}

// Anything larger is no descriptor this parser can make sense of; it would only be read into
// memory for nothing.
constexpr u64 kLargestDescriptor = 16u << 20;

}  // namespace

// "*.mdf" in the descriptor means: the descriptor's own name with ".mdf" for its extension, as
// every reader of the format resolves it. The data file is given exactly that name.
std::string MdsDataFilePath(const std::string& descriptorPath) {
  return CompanionPath(descriptorPath, ".mdf");
}

std::vector<u8> BuildMdsDescriptor(const DiscInfo& disc) {
  return disc.discClass == DISC_CLASS_CD ? BuildCd(disc) : BuildDvd(disc);
}

int WriteMdsDescriptor(const std::string& path, const DiscInfo& disc) {
  platform::File file;
  if (!file.Open(path, platform::Access::Write, platform::Share::None,
                 platform::Disposition::CreateAlways)) {
    LogFormat("Cann't create file %s", path);
    return 0;
  }
  const std::vector<u8> descriptor = BuildMdsDescriptor(disc);
  const bool written = file.Write(descriptor.data(), static_cast<u32>(descriptor.size()));
  file.Close();
  return written ? 1 : 0;
}

MdsParse ParseMdsDescriptor(std::span<const u8> descriptor, ImageInfo* info) {
  using namespace layout;
  ClearDiscInfo(info);
  const View d(descriptor);
  if (!d.Holds(0, kSignatureLength) || std::memcmp(descriptor.data(), kSignature, kSignatureLength) != 0) {
    return MdsParse::NotDescriptor;
  }
  if (!d.Holds(0, kHeaderLength)) return MdsParse::Damaged;

  info->discClass = d.U8(kMediumType) == kMediumTypeDvd ? DISC_CLASS_DVD : DISC_CLASS_CD;
  info->sessionCount = d.U8(kSessionCount);
  const bool parsed = info->discClass == DISC_CLASS_CD ? ParseCd(d, *info) : ParseDvd(d, *info);
  if (!parsed) {
    ClearDiscInfo(info);
    return MdsParse::Damaged;
  }
  info->discStatus = DISC_COMPLETE;
  LbaToMsf(info->sectorCount, &info->msfMinutes, &info->msfSeconds, &info->msfFrames);
  info->doorStatus = DOOR_HAS_MEDIUM;
  info->mediumType = MEDIUM_IMAGE;
  info->imageKind = IMAGE_KIND_MDS;
  return MdsParse::Parsed;
}

int GetMDSImageInfo(const char* path, ImageInfo* info) {
  const std::string descriptorPath = path != nullptr ? path : "";
  ClearDiscInfo(info);
  LogFormat("GetMDSImageInfo: parse file %s ======== \r\n", descriptorPath);

  CImageStream file;
  if (!file.Open(std::span<const std::string>(&descriptorPath, 1))) {
    LogFormat("GetMDSImageInfo: Can't open file %s \r\n", descriptorPath);
    return 0;
  }
  // The signature first, so that a large file of another kind is not read whole.
  u8 head[20] = {};
  u32 got = 0;
  file.ReadAt(0, head, sizeof head, &got);
  if (got < layout::kSignatureLength ||
      std::memcmp(head, layout::kSignature, layout::kSignatureLength) != 0) {
    LogFormat("GetMDSImageInfo: Can't find MDS flag,isn't MDS image? \r\n");
    return 0;
  }

  std::vector<u8> bytes;
  bool readWhole = file.Size() <= kLargestDescriptor;
  if (readWhole) {
    bytes.resize(static_cast<size_t>(file.Size()));
    u32 length = 0;
    readWhole = file.ReadAt(0, bytes.data(), static_cast<u32>(bytes.size()), &length);
    bytes.resize(length);
  }

  const MdsParse parsed = readWhole ? ParseMdsDescriptor(bytes, info) : MdsParse::Damaged;
  if (parsed != MdsParse::Parsed) {
    ClearDiscInfo(info);
    LogFormat("GetMDSImageInfo: damaged descriptor \r\n");
    return 0;
  }
  const std::string dataPath = MdsDataFilePath(descriptorPath);
  const size_t length = std::min<size_t>(dataPath.size(), kImagePathSize - 1);
  std::memcpy(info->imagePath[0], dataPath.data(), length);
  info->imagePath[0][length] = '\0';
  LogFormat("MDF descriptor: %s \r\n", dataPath);
  return 1;
}
