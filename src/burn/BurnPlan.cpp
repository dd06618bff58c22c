#include "burn/BurnPlan.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/ErrorLog.h"
#include "scsi/Mmc.h"
#include "scsi/Sectors.h"

u32 bSubchannel = 0;
CBurner theBurner;

CBurner::~CBurner() = default;

namespace {

struct FormRow {
  u8 dataForm;
  u32 frameSize;
};
// Indexed by write form.
constexpr FormRow kForms[kWriteFormCount] = {
    {0x00, kRawSectorSize},    // audio
    {0x10, kUserDataSize},     // mode 1, user data
    {0x11, kRawSectorSize},    // mode 1, raw
    {0x30, kMode2SectorSize},  // mode 2, past sync and header
    {0x31, kRawSectorSize},    // mode 2, raw
    {0x20, kMode2SectorSize},  // CD-ROM XA, past sync and header
    {0x21, kRawSectorSize},    // CD-ROM XA, raw
};

bool IsRawSize(u32 bytesPerSector) { return bytesPerSector == kRawSectorSize || bytesPerSector == kRawPwSectorSize; }

// The write form of one row, or false when the burn cannot write it.
bool ChooseForm(const TrackEntry& row, const ImageInfo& image, bool fallback, u32* form) {
  const u32 size = RowSectorSize(row, image);
  const bool xa = image.discType == DISC_TYPE_CDXA;
  switch (row.dataMode) {
    case DATA_MODE_UNKNOWN:
      *form = WRITE_FORM_AUDIO;
      return true;
    case DATA_MODE_1:
      if (size != kUserDataSize && !IsRawSize(size)) return false;
      *form = (size == kUserDataSize || fallback) ? WRITE_FORM_MODE1 : WRITE_FORM_MODE1_RAW;
      return true;
    case DATA_MODE_2: {
      if (size != kUserDataSize && size != kMode2SectorSize && !IsRawSize(size)) return false;
      const bool cooked = size == kUserDataSize || size == kMode2SectorSize || fallback;
      if (xa) {
        *form = cooked ? WRITE_FORM_MODE2_XA : WRITE_FORM_MODE2_XA_RAW;
      } else {
        *form = cooked ? WRITE_FORM_MODE2 : WRITE_FORM_MODE2_RAW;
      }
      return true;
    }
    default:
      return false;
  }
}

u32 LeadInKind(u8 dataMode) {
  switch (dataMode) {
    case DATA_MODE_UNKNOWN: return LEAD_IN_AUDIO;
    case DATA_MODE_1: return LEAD_IN_MODE1;
    case DATA_MODE_2: return LEAD_IN_MODE2;
    default: return LEAD_IN_OTHER;
  }
}

void PutEntry(u8* entry, u8 ctlAdr, u8 track, u8 index, u8 dataForm, i64 address) {
  const MsfTime msf(static_cast<i32>(address));
  entry[0] = ctlAdr;
  entry[1] = track;
  entry[2] = index;
  entry[3] = dataForm;
  entry[4] = 0;  // SCMS
  entry[5] = static_cast<u8>(msf.minutes);
  entry[6] = static_cast<u8>(msf.seconds);
  entry[7] = static_cast<u8>(msf.frames);
}

// The log shows 32-bit counts as a 32-bit %d would.
int S(u32 v) { return static_cast<int>(v); }

}  // namespace

u8 LeadInDataForm(u32 kind) {
  switch (kind) {
    case LEAD_IN_AUDIO: return 0x01;
    case LEAD_IN_MODE1: return 0x14;
    case LEAD_IN_MODE2: return 0x24;
    default: return 0x34;
  }
}

u8 TrackDataForm(u32 form) {
  if (form >= kWriteFormCount) return 0;
  return static_cast<u8>(kForms[form].dataForm | (bSubchannel != 0 ? kDataFormRawPw : 0));
}

u32 FrameSizeOfForm(u32 form) {
  if (form >= kWriteFormCount) return 0;
  return bSubchannel != 0 ? kRawPwSectorSize : kForms[form].frameSize;
}

u32 RowSectorSize(const TrackEntry& row, const ImageInfo& image) {
  return row.sectorSize != 0 ? row.sectorSize : image.bytesPerSector;
}

bool RowWriteForms(const ImageInfo& image, bool fallback, u32* forms) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  u32 previous = WRITE_FORM_MODE1;
  bool any = false;
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& row = image.tracks[i];
    u32 form = 0;
    if (!ChooseForm(row, image, fallback, &form)) {
      if (row.trackControl != 255) return false;
      form = previous;
    }
    forms[i] = form;
    previous = form;
    any = true;
  }
  return any || rows == 0;
}

u32 RowFrames(const TrackEntry& row, u32 bytesPerSector) {
  if (bytesPerSector == 0 || row.fpos3 <= row.fpos2) return 0;
  const u64 frames = (row.fpos3 - row.fpos2 + bytesPerSector - 1) / bytesPerSector;
  return static_cast<u32>(std::min<u64>(frames, 0xFFFFFFFFu));
}

std::unique_ptr<u8[]> BuildCueSheet(int& length, const ImageInfo& image, u32& form, bool fallback) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  length = static_cast<int>(16 * (rows + 1));
  auto cue = std::make_unique<u8[]>(static_cast<size_t>(length));
  std::memset(cue.get(), 0, static_cast<size_t>(length));

  // Audio is marked as audio in the TOC (CONTROL 0): a data CONTROL on an audio track makes
  // players skip it. The lead-in and lead-out take the first track's.
  const bool audioFirst = rows != 0 && image.tracks[0].dataMode == DATA_MODE_UNKNOWN;
  const u8 leadCtlAdr = audioFirst ? kCueCtlAdrAudio : kCueCtlAdrData;
  const u8 leadForm = LeadInDataForm(LeadInKind(rows != 0 ? image.tracks[0].dataMode : 0));
  PutEntry(&cue[0], leadCtlAdr, 0, 0, leadForm, -i64{kPregapSectors});

  // Where the writer ends each row: the rows' frames, plus the gap in front of every track
  // after the first. The image's own LBAs need not count those gaps (a CUE/BIN's do not), so
  // they are not what the drive is told.
  i64 end = 0;
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& row = image.tracks[i];
    const i64 indexZero = end;
    const i64 indexOne = i == 0 ? 0 : end + kTrackGapFrames;
    end = indexOne + RowFrames(row, RowSectorSize(row, image));
    if (row.trackControl == 255) continue;

    u32 rowForm = 0;
    if (!ChooseForm(row, image, fallback, &rowForm)) return nullptr;
    form = rowForm;

    const u8 ctlAdr = row.dataMode == DATA_MODE_UNKNOWN ? kCueCtlAdrAudio : kCueCtlAdrData;
    const u8 dataForm = TrackDataForm(rowForm);
    const u8 track = static_cast<u8>(i + 1);
    PutEntry(&cue[8 + 16 * i], ctlAdr, track, 0, dataForm, i == 0 ? -i64{kPregapSectors} : indexZero);
    PutEntry(&cue[16 + 16 * i], ctlAdr, track, 1, dataForm, indexOne);
  }

  // Frames past 99:59:74 have no CD time: their addresses would wrap into nonsense that a drive
  // might even take. Such a table (a damaged image, or one far larger than any CD) gets no sheet.
  if (end > kLastCdTimeLba) return nullptr;
  PutEntry(&cue[static_cast<size_t>(length) - 8], leadCtlAdr, kCueLeadOutTrack, 1, leadForm, end);
  return cue;
}

size_t BuildWritePage(std::span<u8> page, const WritePageFields& f) {
  const size_t n = std::min(page.size(), size_t{f.pageLength} + 2);
  std::fill(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(n), u8{0});
  // A short page keeps the fields that fit.
  auto put = [&](size_t at, u8 v) {
    if (at < n) page[at] = v;
  };
  put(page5::kCode, page5::kPageCode);
  put(page5::kLength, f.pageLength);
  put(page5::kWriteType, static_cast<u8>(f.writeType | (f.bufe ? page5::kBufe : 0)));
  put(page5::kTrackMode, f.trackMode);
  put(page5::kBlockType, f.blockType);
  put(page5::kLinkSize, f.linkSize);
  put(page5::kSessionFormat, 0);
  u8 packet[4];
  bytes::StoreBe32(packet, f.packetSize);
  for (size_t i = 0; i < 4; ++i) put(page5::kPacketSize + i, packet[i]);
  u8 pause[2];
  bytes::StoreBe16(pause, static_cast<u16>(kTrackGapFrames));
  put(page5::kPauseLength, pause[0]);
  put(page5::kPauseLength + 1, pause[1]);
  return n;
}

void BuildCDWritePage(u8* page, bool bufe) {
  WritePageFields f;
  f.pageLength = kCDWritePageBytes - 2;
  f.bufe = bufe;
  f.writeType = 0x02;  // no test write, session at once
  f.trackMode = 0x04;  // no multi-session, no fixed packets, no copy, track mode 4
  f.blockType = bSubchannel != 0 ? page5::kBlockRawPw : page5::kBlockMode1;
  BuildWritePage(std::span<u8>(page, kCDWritePageBytes), f);
}

bool SetCDWritePage(bool bufe) {
  u8 page[kCDWritePageBuffer] = {};
  u8 header[8] = {};
  if (!GetModePage(page5::kPageCode, page, sizeof(page), header, nullptr)) {
    theErrorLog.Append("GetModePage filed..........\r\n");
    return false;
  }
  // Nothing of the drive's own page is kept, only its header.
  std::memset(page, 0, sizeof(page));
  BuildCDWritePage(page, bufe);
  if (!SetModePage(page, header, nullptr)) {
    theErrorLog.Append("SetModePage filed..........\r\n");
    return false;
  }
  return true;
}

std::string CueDumpText(const u8* cue, int length) {
  std::string text = "\r\nDump cue-----------------------------------------------\r\n";
  text += "CTL/ADR   TNO   IDX   DFORM        SCMS   AM   AS   AF \r\n";
  if (cue == nullptr || length <= 0) return text;
  const int entries = (length + kCueEntryBytes - 1) / kCueEntryBytes;
  for (int e = 0; e < entries; ++e) {
    // A length that is not a multiple of 8 shows its last entry padded with zeros, never what
    // lies past the sheet.
    u8 b[kCueEntryBytes] = {};
    const int at = e * kCueEntryBytes;
    std::memcpy(b, cue + at, static_cast<size_t>(std::min(kCueEntryBytes, length - at)));
    text += fmt::sprintf("0x%02x     0x%02x   0x%02x   0x%x(0x%x)   0x%02x   %02d  %02d  %02d  \r\n", b[0],
                         b[1], b[2], b[3], b[3] & 0x3F, b[4], b[5], b[6], b[7]);
  }
  return text;
}

std::string TrackInfoText(const TrackEntry* tracks) {
  std::string text = "\r\nDump track info-----------------------------------------------\r\n";
  text += "Num   Start(M:S:F)  length(M:S:F)  Datamode  fpos1   fpos2   fpos3 \r\n";
  for (u32 i = 0; i < kMaxTracks && tracks[i].dataMode != 0; ++i) {
    const TrackEntry& row = tracks[i];
    const MsfTime start(static_cast<i32>(row.startLba));
    const MsfTime length(static_cast<i32>(row.length));
    text += fmt::sprintf("%d     %d(%d:%d:%d)      %d(%d:%d:%d)  %d        %lld      %lld    %lld \r\n",
                         S(i + 1), S(row.startLba), start.minutes, start.seconds, start.frames,
                         S(row.length), length.minutes, length.seconds, length.frames,
                         static_cast<int>(row.dataMode), static_cast<long long>(row.fpos1),
                         static_cast<long long>(row.fpos2), static_cast<long long>(row.fpos3));
  }
  return text;
}

void DumpCue(const u8* cue, int length) { theErrorLog.Append(CueDumpText(cue, length)); }

void DumpTrackInfo(const TrackEntry* tracks) { theErrorLog.Append(TrackInfoText(tracks)); }
