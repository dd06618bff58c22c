// The NRG chunk table: written by the KVX reader, read back by PraseFile for the burn.
//
// The parser reads nothing but the table at the end of the image and 30 bytes of the first track
// for the label. The table comes from a file anyone may have made, so every length and every
// track number in it is checked before it is used: the walk never leaves the table buffer, never
// writes past the 99 track rows, and always moves forward.
#include "image/NrgImage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disc/Iso9660.h"
#include "image/FileExt.h"
#include "image/ImageStream.h"
#include "image/SectorEncoder.h"
#include "platform/Files.h"
#include "runtime/ErrorLog.h"
#include "scsi/RawSector.h"
#include "scsi/Sectors.h"

namespace {

constexpr const char kDamaged[] = "PraseFile: This is a damage nrg image file \r\n";

// The ISO 9660 volume identifier: byte 40 of the user data of the first track's sector 16.
constexpr u64 kLabelSector = iso9660::kPrimaryVolumeSector;
constexpr u64 kLabelFieldOffset = iso9660::kVolumeIdOffset;
constexpr u32 kLabelBytes = 30;

bool IdIs(const u8* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

void StoreId(u8* p, const char* id) { std::memcpy(p, id, 4); }

u8 ToBcd(u32 value) { return static_cast<u8>(((value / 10) << 4) | (value % 10)); }

void CopyPath(char (&slot)[kImagePathSize], const std::string& text) {
  const size_t n = std::min(text.size(), static_cast<size_t>(kImagePathSize - 1));
  std::memcpy(slot, text.data(), n);
  slot[n] = '\0';
}

// What a DAO mode code stands for. dataMode 0 marks a code the table does not list: such a
// code becomes the row's dataMode itself and leaves the disc type alone.
struct ModeInfo {
  u8 code;
  u8 dataMode;
  u32 discType;
  u32 sectorSize;
  u32 dataOffset;  // where the user data starts in the sector
};
// A 2336-byte mode 2 frame starts at the sub-header.
constexpr u32 kCookedMode2UserData = raw::kForm1UserData - raw::kMode2SubHeader;
constexpr ModeInfo kModes[] = {
    {nrg::kModeMode1, DATA_MODE_1, DISC_TYPE_CD, kUserDataSize, 0},
    {nrg::kModeMode2, DATA_MODE_2, DISC_TYPE_CDXA, kUserDataSize, 0},
    {nrg::kModeMode2Cooked, DATA_MODE_2, DISC_TYPE_CDXA, kMode2SectorSize, kCookedMode2UserData},
    {nrg::kModeMode1Raw, DATA_MODE_1, DISC_TYPE_CD, kRawSectorSize, raw::kMode1UserData},
    {nrg::kModeMode2Raw, DATA_MODE_2, DISC_TYPE_CDXA, kRawSectorSize, raw::kForm1UserData},
    {nrg::kModeAudio, DATA_MODE_UNKNOWN, DISC_TYPE_CD, kRawSectorSize, 0},
    {nrg::kModeMode1RawPw, DATA_MODE_1, DISC_TYPE_CD, kRawPwSectorSize, raw::kMode1UserData},
    {nrg::kModeAudioPw, DATA_MODE_UNKNOWN, DISC_TYPE_CD, kRawPwSectorSize, 0},
    {nrg::kModeMode2RawPw, DATA_MODE_2, DISC_TYPE_CDXA, kRawPwSectorSize, raw::kForm1UserData},
};

const ModeInfo* FindMode(u8 code) {
  for (const ModeInfo& m : kModes) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

bool IsAudioCode(u8 code) { return code == nrg::kModeAudio || code == nrg::kModeAudioPw; }

// The last `length` bytes of the image. Usually they all lie in the last piece; an image that
// ends just past a piece boundary has its table (or even its footer) begin in the piece before.
enum class TailRead { Done, ShortRead };
TailRead ReadTail(CImageStream& image, u64 length, u8* out) {
  u32 got = 0;
  if (length > image.Size() ||
      !image.ReadAt(image.Size() - length, out, static_cast<u32>(length), &got) || got != length) {
    return TailRead::ShortRead;
  }
  return TailRead::Done;
}

// The walk over the chunks. false when the table is not well formed.
class ChunkWalk {
 public:
  ChunkWalk(const std::vector<u8>& table, u64 chunkArea, u64 tableOffset, ImageInfo* info)
      : table_(table), area_(chunkArea), tableOffset_(tableOffset), info_(info) {}

  bool Run() {
    u64 p = 0;
    while (p < area_) {
      if (area_ - p < nrg::kChunkHeaderBytes) return false;
      const u8* chunk = table_.data() + p;
      const u32 size = bytes::LoadBe32(chunk + nrg::kChunkSize);
      // Compared in 64 bits: a size near 2^32 neither wraps the position back nor passes the end.
      if (u64{size} > area_ - p - nrg::kChunkHeaderBytes) return false;
      const u64 data = p + nrg::kChunkHeaderBytes;
      if (IdIs(chunk, "CUES") || IdIs(chunk, "CUEX")) {
        if (!Cue(data, size)) return false;
      } else if (IdIs(chunk, "DAOX") || IdIs(chunk, "DAOI")) {
        if (!Dao(data)) return false;
      } else if (IdIs(chunk, "MTYP")) {
        if (!Mtyp(data, size)) return false;
      } else if (IdIs(chunk, "KVXD")) {
        if (!Kvxd(data, size)) return false;
      } else if (IdIs(chunk, "CDTX")) {
        // Whole packs only: a torn last pack is no text.
        cdText_.assign(table_.begin() + static_cast<std::ptrdiff_t>(data),
                       table_.begin() + static_cast<std::ptrdiff_t>(data + size - size % 18));
      } else if (IdIs(chunk, "END!")) {
        break;
      }
      p = data + size;
    }
    return true;
  }

  u32 cueChunks() const { return cueChunks_; }
  const std::vector<u8>& cdText() const { return cdText_; }
  bool discPregaps() const { return discPregaps_; }
  u8 cueControl(u32 row) const { return controls_[row]; }
  bool sawDaoEntry() const { return sawDaoEntry_; }
  u8 lastModeCode() const { return lastMode_; }

 private:
  // Cue entries are read as the writer lays them out: a lead-in entry, then index 0 and index 1
  // of each track, then the lead-out. Track j's start is its index 1 (entry 2j + 2), its length
  // reaches to the next entry (the next track's index 0, or the lead-out).
  bool Cue(u64 data, u32 size) {
    ++cueChunks_;
    const u32 n = size / nrg::kCueEntryBytes;
    if (n > 2) {
      const u32 tracks = (n - 3) / 2 + 1;
      // Entry 2j + 3 of an odd-sized chunk lies behind the chunk; it is still read, as long as
      // it is inside the chunk area.
      const u64 lastEntryEnd = data + u64{2 * (tracks - 1) + 4} * nrg::kCueEntryBytes;
      if (lastEntryEnd > area_) return false;
      if (rows_ + tracks > kMaxTracks) return false;
      for (u32 j = 0; j < tracks; ++j) {
        const u32 start = EntryLba(data, 2 * j + 2);
        const u32 next = EntryLba(data, 2 * j + 3);
        TrackEntry& row = info_->tracks[rows_];
        row.session = cueChunks_;
        row.trackNo = static_cast<u8>(rows_ + 1);
        row.startLba = start;
        row.length = next - start;
        controls_[rows_] =
            table_.data()[data + u64{2 * j + 2} * nrg::kCueEntryBytes + nrg::kCueControl];
        ++rows_;
      }
    }
    info_->trackCount = rows_;
    return true;
  }

  u32 EntryLba(u64 data, u32 entry) const {
    return bytes::LoadBe32(table_.data() + data + u64{entry} * nrg::kCueEntryBytes + nrg::kCueLba);
  }

  // The entries follow the header one per track from first to last, however large the chunk
  // says it is.
  bool Dao(u64 data) {
    if (data + nrg::kDaoHeaderBytes > area_) return false;
    const u8* header = table_.data() + data;
    const u32 first = header[nrg::kDaoFirstTrack];
    const u32 last = header[nrg::kDaoLastTrack];
    if (first < 1 || first > kMaxTracks || last < 1 || last > kMaxTracks) return false;
    if (first > last) return true;
    const u64 entries = data + nrg::kDaoHeaderBytes;
    if (entries + u64{last - first + 1} * nrg::kDaoEntryBytes > area_) return false;
    for (u32 t = first; t <= last; ++t) {
      const u8* e = table_.data() + entries + u64{t - first} * nrg::kDaoEntryBytes;
      const u8 code = e[nrg::kDaoEntryMode];
      TrackEntry& row = info_->tracks[t - 1];
      if (const ModeInfo* mode = FindMode(code)) {
        row.dataMode = mode->dataMode;
        info_->discType = mode->discType;
      } else {
        row.dataMode = code;
      }
      row.trackControl = 4;
      row.fpos1 = bytes::LoadBe64(e + nrg::kDaoEntryIndex0);
      row.fpos2 = bytes::LoadBe64(e + nrg::kDaoEntryIndex1);
      row.fpos3 = bytes::LoadBe64(e + nrg::kDaoEntryEnd);
      // Each track keeps its own size: a mixed-mode image holds 2048-byte data and 2352-byte audio.
      row.sectorSize = bytes::LoadBe32(e + nrg::kDaoEntrySectorSize);
      info_->bytesPerSector = row.sectorSize;
      lastMode_ = code;
      sawDaoEntry_ = true;
    }
    return true;
  }

  // The sector count comes from where the table starts; a CD's sector size is the one the DAO
  // entries gave, so without one there is nothing to count with.
  bool Mtyp(u64 data, u32 size) {
    if (size < nrg::kMtypBytes) return false;
    if (info_->bytesPerSector == 0) return false;
    const u32 type = bytes::LoadBe32(table_.data() + data);
    u64 sectorSize = info_->bytesPerSector;
    if (type == nrg::kMediumTypeDvd) {
      info_->discClass = DISC_CLASS_DVD;
      sectorSize = kUserDataSize;
    } else {
      info_->discClass = DISC_CLASS_CD;
    }
    const u64 sectors = tableOffset_ / sectorSize;
    // A table that starts inside the first pregap has no sectors; the count does not wrap.
    info_->sectorCount =
        sectors > kPregapSectors ? static_cast<u32>(sectors - kPregapSectors) : 0;
    return true;
  }

  // The KVX reader's own chunk: the mark, the MCN, the ISRCs of the tracks named.
  bool Kvxd(u64 data, u32 size) {
    if (size < nrg::kKvxdHeaderBytes) return false;
    const u8* k = table_.data() + data;
    discPregaps_ = (bytes::LoadBe32(k + nrg::kKvxdFlags) & nrg::KVX_PREGAPS_ARE_DISC_SECTORS) != 0;
    if (IsDigits(k + nrg::kKvxdMcn, kMcnSize - 1))
      std::memcpy(info_->mcn, k + nrg::kKvxdMcn, kMcnSize - 1);
    const u32 n = k[nrg::kKvxdIsrcCount];
    if (nrg::kKvxdHeaderBytes + u64{n} * nrg::kKvxdIsrcEntryBytes > size) return false;
    for (u32 i = 0; i < n; ++i) {
      const u8* e = k + nrg::kKvxdHeaderBytes + i * nrg::kKvxdIsrcEntryBytes;
      if (e[0] < 1 || e[0] > kMaxTracks) return false;
      // Untrusted bytes that will end up in sheets: only an ISRC's characters are taken.
      bool isrc = true;
      for (u32 c = 1; c < kIsrcSize; ++c) {
        isrc = isrc && ((e[c] >= '0' && e[c] <= '9') || (e[c] >= 'A' && e[c] <= 'Z'));
      }
      if (isrc) isrcs_[e[0] - 1].assign(reinterpret_cast<const char*>(e + 1), kIsrcSize - 1);
    }
    return true;
  }
  static bool IsDigits(const u8* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
  }

 public:
  const std::string& isrc(u32 row) const { return isrcs_[row]; }

 private:
  bool discPregaps_ = false;
  u8 controls_[kMaxTracks] = {};
  std::string isrcs_[kMaxTracks];
  const std::vector<u8>& table_;
  const u64 area_;
  const u64 tableOffset_;
  ImageInfo* info_;
  u32 cueChunks_ = 0;
  std::vector<u8> cdText_;
  u32 rows_ = 0;
  bool sawDaoEntry_ = false;
  u8 lastMode_ = 0;
};

// The label lies at one place of the first track, chosen by the last DAO entry's mode code.
// firstPregap: the sectors in front of the first track's index 1 (150 generated ones in an NRG or an
// older KVX).
void ReadVolumeLabel(CImageStream& image, bool sawDaoEntry, u8 code, u64 firstPregap,
                     ImageInfo* info) {
  if (!sawDaoEntry) return;
  if (IsAudioCode(code)) {
    std::strcpy(info->volumeLabel, "Audio");
    return;
  }
  const ModeInfo* mode = FindMode(code);
  if (mode == nullptr) return;
  const u64 offset =
      (firstPregap + kLabelSector) * mode->sectorSize + mode->dataOffset + kLabelFieldOffset;
  u8 label[32] = {};
  u32 got = 0;
  if (!image.ReadAt(offset, label, kLabelBytes, &got)) return;
  size_t n = 0;
  while (n < kLabelBytes && label[n] != 0) ++n;
  std::memcpy(info->volumeLabel, label, n);
  info->volumeLabel[n] = '\0';
}

// A refused image keeps the piece paths it found and doorStatus 2, zero elsewhere.
int Refuse(ImageInfo* info, const char* logLine) {
  char paths[kMaxImageFiles][kImagePathSize];
  std::memcpy(paths, info->imagePath, sizeof(paths));
  ClearDiscInfo(info);
  info->doorStatus = DOOR_NO_MEDIUM;
  std::memcpy(info->imagePath, paths, sizeof(paths));
  theErrorLog.Append(logLine);
  return 0;
}

}  // namespace

namespace {
int ParseNrg(const char* path, ImageInfo* imageInfo, std::vector<u8>* cdText);
}  // namespace

int PraseFile(const char* path, ImageInfo* imageInfo) { return ParseNrg(path, imageInfo, nullptr); }

std::vector<u8> ReadNrgCdTextPacks(const std::string& imagePath) {
  std::vector<u8> packs;
  auto info = std::make_unique<ImageInfo>();
  if (ParseNrg(imagePath.c_str(), info.get(), &packs) != 1) packs.clear();
  return packs;
}

namespace {

int ParseNrg(const char* path, ImageInfo* imageInfo, std::vector<u8>* cdText) {
  ClearDiscInfo(imageInfo);
  imageInfo->doorStatus = DOOR_NO_MEDIUM;
  const std::string first = path != nullptr ? path : "";

  // Pieces are looked for beside the first one; a ".002" without a ".001" is not part of it.
  const std::string second = ImagePieceName(first, 2);
  const std::string third = ImagePieceName(first, 3);
  const bool hasThird = platform::FileExists(third);
  const bool hasSecond = platform::FileExists(second);
  std::vector<std::string> parts{first};
  if (hasSecond) parts.push_back(second);
  if (hasSecond && hasThird) parts.push_back(third);
  CImageStream image;
  if (!image.Open(parts)) {
    if (image.ProblemPath() == first)
      return Refuse(imageInfo, "PraseFile: Can't open nrg image to prase \r\n");
    for (size_t i = 0; i < parts.size(); ++i) CopyPath(imageInfo->imagePath[i], parts[i]);
    return Refuse(imageInfo, "PraseFile: Can't open nrg.001 image to prase\r\n");
  }
  for (size_t i = 0; i < parts.size(); ++i) CopyPath(imageInfo->imagePath[i], parts[i]);
  const u64 total = image.Size();

  u8 footer[nrg::kFooter64Bytes] = {};
  if (ReadTail(image, nrg::kFooter64Bytes, footer) != TailRead::Done) {
    return Refuse(imageInfo, "PraseFile: Can't read the end 12 bytes \r\n");
  }

  u64 tableOffset = 0;
  u32 footerBytes = 0;
  if (IdIs(footer + 4, "NERO")) {
    tableOffset = bytes::LoadBe32(footer + 8);
    footerBytes = nrg::kFooter32Bytes;
  } else if (IdIs(footer, "NER5")) {
    tableOffset = bytes::LoadBe64(footer + 4);
    footerBytes = nrg::kFooter64Bytes;
  } else {
    return Refuse(imageInfo, "PraseFile: This' isn't a real nrg image file \r\n");
  }

  // The footer is part of the table; an offset that points into the footer itself leaves no
  // room for chunks and is as damaged as one beyond the end.
  if (total < tableOffset) return Refuse(imageInfo, kDamaged);
  const u64 tableLength = total - tableOffset;
  if (tableLength > nrg::kMaxTableBytes || tableLength < footerBytes) {
    return Refuse(imageInfo, kDamaged);
  }

  std::vector<u8> table(static_cast<size_t>(tableLength));
  if (ReadTail(image, tableLength, table.data()) != TailRead::Done) {
    return Refuse(imageInfo, "PraseFile: Read end config data fault \r\n");
  }

  // Chunks fill the table up to the footer, which is not a chunk: a table without "END!" ends
  // where the footer begins.
  ChunkWalk walk(table, tableLength - footerBytes, tableOffset, imageInfo);
  if (!walk.Run()) return Refuse(imageInfo, kDamaged);
  if (cdText != nullptr) *cdText = walk.cdText();

  imageInfo->doorStatus = DOOR_HAS_MEDIUM;
  imageInfo->discStatus = DISC_COMPLETE;
  imageInfo->mediumType = MEDIUM_IMAGE;
  imageInfo->imageKind = IMAGE_KIND_NRG;
  imageInfo->sessionCount = walk.cueChunks();
  imageInfo->capacityBytes = u64{imageInfo->sectorCount} * imageInfo->bytesPerSector;
  LbaToMsf(imageInfo->sectorCount, &imageInfo->msfMinutes, &imageInfo->msfSeconds,
           &imageInfo->msfFrames);

  u64 firstPregap = kPregapSectors;
  if (walk.discPregaps()) {
    // The pregaps in the file are the disc's own: each track's from its index 0 to its index 1,
    // track 1's from LBA 0; the disc ends where its last track does.
    const u32 rows = std::min(imageInfo->trackCount, kMaxTracks);
    const u32 size = imageInfo->bytesPerSector;
    for (u32 i = 0; i < rows && size != 0; ++i) {
      TrackEntry& row = imageInfo->tracks[i];
      // The first track's pregap starts with the two generated seconds before LBA 0.
      u64 held = row.fpos2 >= row.fpos1 ? (row.fpos2 - row.fpos1) / size : 0;
      if (i == 0) held = held > kPregapSectors ? held - kPregapSectors : 0;
      row.pregapSectors = static_cast<u32>(std::min<u64>(held, row.startLba));
      row.qControl = static_cast<u8>(walk.cueControl(i) >> 4);
      row.qControlKnown = true;
      const std::string& isrc = walk.isrc(i);
      std::memcpy(row.isrc, isrc.data(), std::min<size_t>(isrc.size(), kIsrcSize - 1));
    }
    if (rows != 0) {
      const TrackEntry& last = imageInfo->tracks[rows - 1];
      imageInfo->sectorCount = last.startLba + last.length;
      imageInfo->capacityBytes = u64{imageInfo->sectorCount} * size;
      LbaToMsf(imageInfo->sectorCount, &imageInfo->msfMinutes, &imageInfo->msfSeconds,
               &imageInfo->msfFrames);
      firstPregap = kPregapSectors + imageInfo->tracks[0].pregapSectors;
    }
  }
  ReadVolumeLabel(image, walk.sawDaoEntry(), walk.lastModeCode(), firstPregap, imageInfo);
  return 1;
}

}  // namespace

std::array<u8, nrg::kCueEntryBytes> MakeCueEntry(u8 adrControl, u8 track, u8 index, i32 lba) {
  std::array<u8, nrg::kCueEntryBytes> e{};
  e[nrg::kCueControl] = adrControl;
  // Numbers above 99 have no BCD form; they (and the lead-out's 0xAA) are stored as they are.
  e[nrg::kCueTrack] = track <= 99 ? ToBcd(track) : track;
  e[nrg::kCueIndex] = index;
  bytes::StoreBe32(&e[nrg::kCueLba], static_cast<u32>(lba));
  return e;
}

// Readers of NRG take the control nibble as the track's kind: 0x41 on an audio track would make
// it a data track for them.
u8 CueControlOf(const TrackEntry& row) {
  return row.dataMode == DATA_MODE_UNKNOWN ? nrg::kCueControlAudio : nrg::kCueControlData;
}

u8 NrgModeCode(u8 dataModeByte, i32 readMode) {
  const int column = readMode == READ_MODE_RAW || readMode == READ_MODE_RAW_PW ? readMode : READ_MODE_USER_DATA;
  switch (dataModeByte) {
    case DATA_MODE_1: {
      constexpr u8 codes[] = {nrg::kModeMode1, nrg::kModeMode1Raw, nrg::kModeMode1RawPw};
      return codes[column];
    }
    case DATA_MODE_2: {
      constexpr u8 codes[] = {nrg::kModeMode2, nrg::kModeMode2Raw, nrg::kModeMode2RawPw};
      return codes[column];
    }
    case DATA_MODE_UNKNOWN: {
      constexpr u8 codes[] = {nrg::kModeAudio, nrg::kModeAudio, nrg::kModeAudioPw};
      return codes[column];
    }
    default:
      return nrg::kModeMode1;
  }
}

namespace {

// The rows of one session: the run that begins at the first row carrying its number.
struct SessionRun {
  u32 first;
  u32 count;
};

// One run per session 1..S (S the low byte of sessionCount) that has rows at all; a session
// the track table never names gets no chunks.
std::vector<SessionRun> SessionRuns(const DiscInfo& info) {
  std::vector<SessionRun> runs;
  const u32 rows = std::min(info.trackCount, kMaxTracks);
  const u32 sessions = info.sessionCount & 0xFF;
  for (u32 k = 1; k <= sessions; ++k) {
    u32 i = 0;
    while (i < rows && info.tracks[i].session != k) ++i;
    if (i == rows) continue;
    u32 end = i;
    while (end < rows && info.tracks[end].session == k) ++end;
    runs.push_back({i, end - i});
  }
  return runs;
}

u32 KvxdLength(const DiscInfo& info) {
  u32 isrcs = 0;
  for (u32 i = 0; i < std::min(info.trackCount, kMaxTracks); ++i)
    isrcs += info.tracks[i].isrc[0] != 0 ? 1 : 0;
  return nrg::kChunkHeaderBytes + nrg::kKvxdHeaderBytes + isrcs * nrg::kKvxdIsrcEntryBytes;
}

u32 TableLength(const std::vector<SessionRun>& runs) {
  u32 length = 0;
  for (const SessionRun& run : runs) {
    length += nrg::kChunkHeaderBytes + (2 * run.count + 2) * nrg::kCueEntryBytes;
    length += nrg::kChunkHeaderBytes + nrg::kDaoHeaderBytes + run.count * nrg::kDaoEntryBytes;
    length += nrg::kChunkHeaderBytes + nrg::kSinfBytes;
  }
  return length + nrg::kChunkHeaderBytes + nrg::kMtypBytes + nrg::kChunkHeaderBytes +
         nrg::kFooter64Bytes;
}

}  // namespace

u32 NrgTableLength(const DiscInfo& discInfo, bool discPregaps) {
  return TableLength(SessionRuns(discInfo)) + (discPregaps ? KvxdLength(discInfo) : 0);
}

int BuildNrgChunks(std::vector<u8>* buffer, u32* length, const DiscInfo& discInfo, i32 readMode,
                   bool discPregaps, std::span<const u8> cdTextPacks) {
  const std::vector<SessionRun> runs = SessionRuns(discInfo);
  const u32 cdTextBytes = static_cast<u32>(cdTextPacks.size());
  const u32 total = TableLength(runs) + (discPregaps ? KvxdLength(discInfo) : 0) +
                    (cdTextBytes != 0 ? nrg::kChunkHeaderBytes + cdTextBytes : 0);
  buffer->assign(total, 0);
  u8* out = buffer->data();
  const u32 sectorSize = SectorSizeOfMode(readMode);
  u32 p = 0;

  auto chunk = [&](const char* id, u32 size) {
    StoreId(out + p + nrg::kChunkId, id);
    bytes::StoreBe32(out + p + nrg::kChunkSize, size);
    p += nrg::kChunkHeaderBytes;
  };

  for (size_t k = 0; k < runs.size(); ++k) {
    const SessionRun& run = runs[k];
    const TrackEntry& firstRow = discInfo.tracks[run.first];
    const TrackEntry& lastRow = discInfo.tracks[run.first + run.count - 1];

    chunk("CUEX", (2 * run.count + 2) * nrg::kCueEntryBytes);
    auto cue = [&](u8 control, u8 track, u8 index, i32 lba) {
      const auto e = MakeCueEntry(control, track, index, lba);
      std::memcpy(out + p, e.data(), e.size());
      p += nrg::kCueEntryBytes;
    };
    // The lead-in takes the kind of the track it leads into, the lead-out of the one it ends.
    cue(CueControlOf(firstRow), 0, 0, static_cast<i32>(firstRow.startLba - kPregapSectors));
    for (u32 i = 0; i < run.count; ++i) {
      const TrackEntry& row = discInfo.tracks[run.first + i];
      const bool own = discPregaps && row.qControlKnown;
      const u8 control = own ? static_cast<u8>((row.qControl & 0x0F) << 4 | 1) : CueControlOf(row);
      // The first track's index 0 is at -150 either way: the file holds those two seconds.
      const u32 pregap = !discPregaps         ? kPregapSectors
                         : run.first + i == 0 ? row.pregapSectors + kPregapSectors
                                              : row.pregapSectors;
      cue(control, row.trackNo, 0, static_cast<i32>(row.startLba - pregap));
      cue(control, row.trackNo, 1, static_cast<i32>(row.startLba));
    }
    cue(CueControlOf(lastRow), nrg::kLeadOutTrack, 1,
        static_cast<i32>(lastRow.startLba + lastRow.length));

    const u32 daoSize = nrg::kDaoHeaderBytes + run.count * nrg::kDaoEntryBytes;
    chunk("DAOX", daoSize);
    u8* header = out + p;
    bytes::StoreBe32(header + nrg::kDaoSize, daoSize);
    header[nrg::kDaoDiscType] = static_cast<u8>(discInfo.discType);
    header[nrg::kDaoLastSession] = k + 1 == runs.size() ? 1 : 0;
    header[nrg::kDaoFirstTrack] = firstRow.trackNo;
    header[nrg::kDaoLastTrack] = lastRow.trackNo;
    p += nrg::kDaoHeaderBytes;
    for (u32 i = 0; i < run.count; ++i) {
      const TrackEntry& row = discInfo.tracks[run.first + i];
      u8* e = out + p;
      bytes::StoreBe32(e + nrg::kDaoEntrySectorSize, sectorSize);
      e[nrg::kDaoEntryMode] = NrgModeCode(row.dataMode, readMode);
      e[nrg::kDaoEntryFlag] = 1;
      bytes::StoreBe64(e + nrg::kDaoEntryIndex0, row.fpos1);
      bytes::StoreBe64(e + nrg::kDaoEntryIndex1, row.fpos2);
      bytes::StoreBe64(e + nrg::kDaoEntryEnd, row.fpos3);
      p += nrg::kDaoEntryBytes;
    }
  }

  for (const SessionRun& run : runs) {
    chunk("SINF", nrg::kSinfBytes);
    const u32 tracks = discInfo.tracks[run.first + run.count - 1].trackNo -
                       discInfo.tracks[run.first].trackNo + 1u;
    bytes::StoreBe32(out + p, tracks);
    p += nrg::kSinfBytes;
  }

  if (cdTextBytes != 0) {
    chunk("CDTX", cdTextBytes);
    std::memcpy(out + p, cdTextPacks.data(), cdTextBytes);
    p += cdTextBytes;
  }

  if (discPregaps) {
    const u32 rows = std::min(discInfo.trackCount, kMaxTracks);
    chunk("KVXD", KvxdLength(discInfo) - nrg::kChunkHeaderBytes);
    bytes::StoreBe32(out + p + nrg::kKvxdFlags, nrg::KVX_PREGAPS_ARE_DISC_SECTORS);
    std::memcpy(out + p + nrg::kKvxdMcn, discInfo.mcn, strnlen(discInfo.mcn, kMcnSize - 1));
    u8 n = 0;
    u32 e = p + nrg::kKvxdHeaderBytes;
    for (u32 i = 0; i < rows; ++i) {
      const TrackEntry& row = discInfo.tracks[i];
      if (row.isrc[0] == 0) continue;
      out[e] = row.trackNo;
      std::memcpy(out + e + 1, row.isrc, strnlen(row.isrc, kIsrcSize - 1));
      e += nrg::kKvxdIsrcEntryBytes;
      ++n;
    }
    out[p + nrg::kKvxdIsrcCount] = n;
    p = e;
  }

  chunk("MTYP", nrg::kMtypBytes);
  bytes::StoreBe32(out + p,
                   discInfo.discClass == DISC_CLASS_DVD ? nrg::kMediumTypeDvd : nrg::kMediumTypeCd);
  p += nrg::kMtypBytes;
  chunk("END!", 0);

  StoreId(out + p, "NER5");
  bytes::StoreBe64(out + p + 4, discInfo.imageDataEnd);
  p += nrg::kFooter64Bytes;

  *length = p;
  return 1;
}

u32 BuildPregapSector(u8* buffer, u32 second, u32 frame, const DiscInfo& discInfo, i32 readMode) {
  std::memset(buffer, 0, kRawPwSectorSize);
  if (readMode != READ_MODE_RAW && readMode != READ_MODE_RAW_PW) return kUserDataSize;

  const u8 s = ToBcd(second);
  const u8 f = ToBcd(frame);
  if (discInfo.discType == DISC_TYPE_CDXA) {
    // Mode 2 form 2 with zero data: form 2 carries an EDC but no parity.
    constexpr u8 kForm2Subheader[8] = {0, 0, 0x20, 0, 0, 0, 0x20, 0};
    WriteSectorHeader(buffer, 2, 0, s, f);
    std::memcpy(buffer + 16, kForm2Subheader, sizeof(kForm2Subheader));
    bytes::StoreLe32(buffer + 2348, ComputeEdc(buffer, 16, 2347));
  } else {
    BuildSectorFromHeader(SECTOR_KIND_MODE1, 0, s, f, buffer);
  }
  return SectorSizeOfMode(readMode);
}
