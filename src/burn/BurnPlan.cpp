#include "burn/BurnPlan.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

bool ImageStatesLayout(const ImageInfo& image) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  if (rows == 0) return false;
  for (u32 i = 0; i < rows; ++i) {
    if (!image.tracks[i].qControlKnown) return false;
  }
  return true;
}

u64 RowDataStart(const TrackEntry& row, u32 bytesPerSector) {
  const u64 held = u64{row.pregapSectors} * bytesPerSector;
  return row.fpos2 - std::min(held, row.fpos2);
}

u32 RowFrames(const TrackEntry& row, u32 bytesPerSector) {
  const u64 start = RowDataStart(row, bytesPerSector);
  if (bytesPerSector == 0 || row.fpos3 <= start) return 0;
  const u64 frames = (row.fpos3 - start + bytesPerSector - 1) / bytesPerSector;
  return static_cast<u32>(std::min<u64>(frames, 0xFFFFFFFFu));
}

u8 GeneratedDataForm(u8 dataMode, bool xa) {
  switch (dataMode) {
    case DATA_MODE_UNKNOWN: return 0x01;
    case DATA_MODE_1: return 0x14;
    default: return xa ? 0x24 : 0x34;
  }
}

std::unique_ptr<CdLayout> PlanCdLayout(const ImageInfo& image) {
  auto plan = std::make_unique<CdLayout>();
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  plan->fromImage = ImageStatesLayout(image);
  if (!plan->fromImage) {
    // Every track after the first behind 150 gap frames; the first from LBA 0 behind the two
    // seconds in front of it.
    i64 end = 0;
    for (u32 i = 0; i < rows; ++i) {
      const TrackEntry& row = image.tracks[i];
      plan->index0[i] = i == 0 ? -i64{kPregapSectors} : end;
      if (i != 0) plan->gaps[i].zeros = kTrackGapFrames;
      end = (i == 0 ? 0 : end + kTrackGapFrames) + RowFrames(row, RowSectorSize(row, image));
    }
    plan->leadOut = end;
    return plan;
  }
  i64 end = -i64{kPregapSectors};
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& row = image.tracks[i];
    const u32 size = RowSectorSize(row, image);
    const u32 frames = RowFrames(row, size);
    const u32 held = size == 0 ? 0 : static_cast<u32>((row.fpos2 - RowDataStart(row, size)) / size);
    RowGap& gap = plan->gaps[i];
    if (i == 0) {
      // The two seconds in front of LBA 0: made by the drive, unless the track's pregap holds
      // data from LBA 0 on (hidden audio), which opens INDEX 00 in the track's own form.
      (held == 0 ? gap.generated : gap.zeros) = kPregapSectors;
    } else if (held == 0) {
      gap.generated = row.pregapGenerated;
    } else {
      // Part of the pregap held, part declared: one INDEX 00 in the held part's form.
      gap.zeros = row.pregapGenerated;
    }
    gap.tailZeros = row.postgapGenerated;
    const i64 index0 = i64{row.startLba} - held - gap.generated - gap.zeros;
    plan->index0[i] = i == 0 ? -i64{kPregapSectors} : index0;
    if (index0 != end || frames < held || frames - held != row.length) {
      if (plan->problem.empty()) {
        plan->problem = fmt::sprintf(
            "track %d: the image puts INDEX 01 at LBA %d with %d frames, where its sectors put it "
            "at LBA %d with "
            "%d",
            S(i + 1), S(row.startLba), S(row.length),
            static_cast<int>(end + gap.generated + gap.zeros + held),
            S(frames >= held ? frames - held : 0));
      }
    }
    end = i64{row.startLba} + (frames >= held ? frames - held : 0) + gap.tailZeros;
  }
  plan->leadOut = end;
  return plan;
}

std::string LayoutWarnings(const ImageInfo& image) {
  std::string text;
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  if (!ImageStatesLayout(image)) return text;
  for (u32 i = 1; i < rows; ++i) {
    const TrackEntry& before = image.tracks[i - 1];
    const TrackEntry& row = image.tracks[i];
    const bool audioBefore = before.dataMode == DATA_MODE_UNKNOWN;
    const bool audioNow = row.dataMode == DATA_MODE_UNKNOWN;
    const u32 pregap = row.pregapSectors + row.pregapGenerated;
    if (audioBefore && !audioNow && pregap < kPregapSectors) {
      text += fmt::sprintf(
          "track %d: a data track after audio with %d frames of pregap, less than 2 seconds\n",
          S(i + 1), S(pregap));
    }
    if (!audioBefore && audioNow && before.postgapGenerated == 0) {
      text += fmt::sprintf("track %d: a data track followed by audio without a post-gap\n", S(i));
    }
  }
  return text;
}

bool SheetHasCodes(const ImageInfo& image) {
  if (!ImageStatesLayout(image)) return false;
  if (image.mcn[0] != '\0') return true;
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  for (u32 i = 0; i < rows; ++i) {
    if (image.tracks[i].isrc[0] != '\0') return true;
  }
  return false;
}

namespace {

// The two rows of a code: the catalogue number's 13 digits as 7 and 6 after the ADR byte, an
// ISRC's 12 characters as 6 and 6 after the track number.
void PutCodeRows(std::vector<u8>& sheet, u8 ctl, u8 adr, u8 track, const char* code) {
  u8 rows[2 * kCueEntryBytes] = {};
  rows[0] = rows[8] = static_cast<u8>(ctl << 4 | adr);
  if (adr == kCueAdrMcn) {
    std::memcpy(&rows[1], code, 7);
    std::memcpy(&rows[9], code + 7, 6);
  } else {
    rows[1] = rows[9] = track;
    std::memcpy(&rows[2], code, 6);
    std::memcpy(&rows[10], code + 6, 6);
  }
  sheet.insert(sheet.end(), rows, rows + sizeof(rows));
}

void AppendEntry(std::vector<u8>& sheet, u8 ctlAdr, u8 track, u8 index, u8 dataForm, i64 address) {
  u8 e[kCueEntryBytes];
  PutEntry(e, ctlAdr, track, index, dataForm, address);
  sheet.insert(sheet.end(), e, e + kCueEntryBytes);
}

u8 RowControl(const TrackEntry& row) {
  if (row.qControlKnown) return static_cast<u8>(row.qControl & 0x0F);
  return row.dataMode == DATA_MODE_UNKNOWN ? 0 : Q_CONTROL_DATA;
}

// The sheet of an image that states its layout.
std::unique_ptr<u8[]> LayoutCueSheet(int& length, const ImageInfo& image, const CdLayout& plan,
                                     u32& form, bool fallback, bool codes) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  if (!plan.problem.empty() || rows == 0) return nullptr;
  codes = codes && !fallback;
  const bool xa = image.discType == DISC_TYPE_CDXA;
  std::vector<u8> sheet;
  const TrackEntry& first = image.tracks[0];
  const u8 leadCtl = RowControl(first);
  const u8 leadForm = LeadInDataForm(LeadInKind(first.dataMode));
  // The catalogue number ahead of everything, each ISRC ahead of its track's first entry.
  if (codes && std::strlen(image.mcn) == kMcnSize - 1)
    PutCodeRows(sheet, leadCtl, kCueAdrMcn, 0, image.mcn);
  AppendEntry(sheet, static_cast<u8>(leadCtl << 4 | 1), 0, 0, leadForm, -i64{kPregapSectors});
  for (u32 i = 0; i < rows; ++i) {
    const TrackEntry& row = image.tracks[i];
    u32 rowForm = 0;
    if (!ChooseForm(row, image, fallback, &rowForm)) return nullptr;
    form = rowForm;
    const u8 ctl = RowControl(row);
    const u8 ctlAdr = static_cast<u8>(ctl << 4 | 1);
    const u8 track = static_cast<u8>(i + 1);
    const u8 dataForm = TrackDataForm(rowForm);
    if (codes && strnlen(row.isrc, kIsrcSize) == kIsrcSize - 1)
      PutCodeRows(sheet, ctl, kCueAdrIsrc, track, row.isrc);
    const RowGap& gap = plan.gaps[i];
    if (plan.index0[i] < i64{row.startLba}) {
      // A pregap made wholly by the drive takes the generated form: no host data, no zero frames.
      const bool generated = gap.generated != 0 && gap.zeros == 0 && row.pregapSectors == 0;
      AppendEntry(sheet, ctlAdr, track, 0,
                  generated ? GeneratedDataForm(row.dataMode, xa) : dataForm, plan.index0[i]);
    }
    AppendEntry(sheet, ctlAdr, track, 1, dataForm, row.startLba);
    const u32 further = std::min(row.indexCount, kMaxFurtherIndexes);
    for (u32 k = 0; k < further; ++k) {
      AppendEntry(sheet, ctlAdr, track, static_cast<u8>(2 + k), dataForm, row.indexLba[k]);
    }
  }
  if (plan.leadOut > kLastCdTimeLba) return nullptr;
  // The lead-out follows the last track: its kind, and of its control only the data bit.
  const TrackEntry& last = image.tracks[rows - 1];
  const u8 outCtl = static_cast<u8>(RowControl(last) & Q_CONTROL_DATA);
  AppendEntry(sheet, static_cast<u8>(outCtl << 4 | 1), kCueLeadOutTrack, 1,
              LeadInDataForm(LeadInKind(last.dataMode)), plan.leadOut);
  length = static_cast<int>(sheet.size());
  auto cue = std::make_unique<u8[]>(sheet.size());
  std::memcpy(cue.get(), sheet.data(), sheet.size());
  return cue;
}

}  // namespace

std::unique_ptr<u8[]> BuildCueSheet(int& length, const ImageInfo& image, u32& form, bool fallback,
                                    bool codes) {
  const u32 rows = std::min(image.trackCount, kMaxTracks);
  length = static_cast<int>(16 * (rows + 1));
  if (ImageStatesLayout(image)) {
    const std::unique_ptr<CdLayout> plan = PlanCdLayout(image);
    return LayoutCueSheet(length, image, *plan, form, fallback, codes);
  }
  auto cue = std::make_unique<u8[]>(static_cast<size_t>(length));
  std::memset(cue.get(), 0, static_cast<size_t>(length));

  // Audio is marked as audio in the TOC (CONTROL 0): a data CONTROL on an audio track makes
  // players skip it. The lead-in and lead-out take the first track's.
  const bool audioFirst = rows != 0 && image.tracks[0].dataMode == DATA_MODE_UNKNOWN;
  const u8 leadCtlAdr = audioFirst ? kCueCtlAdrAudio : kCueCtlAdrData;
  const u8 leadForm = LeadInDataForm(LeadInKind(rows != 0 ? image.tracks[0].dataMode : 0));
  PutEntry(&cue[0], leadCtlAdr, 0, 0, leadForm, -i64{kPregapSectors});

  // Where the writer ends each row: the rows' frames, plus the gap in front of every track
  // after the first. The image's own LBAs need not count those gaps, so they are not what the
  // drive is told.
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
