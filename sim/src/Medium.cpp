// Media: profile numbers, capacities, and laying out sessions and tracks on the LBA scale.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "File.h"
#include "Internal.h"
#include "kvxsim/Encoder.h"

namespace kvxsim {

uint16_t ProfileOf(MediumType type) {
  switch (type) {
    case MediumType::None: return 0x00;
    case MediumType::CdRom: return 0x08;
    case MediumType::CdR: return 0x09;
    case MediumType::CdRw: return 0x0A;
    case MediumType::DvdRom: return 0x10;
    case MediumType::DvdR: return 0x11;
    case MediumType::DvdRam: return 0x12;
    case MediumType::DvdRwRestricted: return 0x13;
    case MediumType::DvdRwSequential: return 0x14;
    case MediumType::DvdPlusRw: return 0x1A;
    case MediumType::DvdPlusR: return 0x1B;
    case MediumType::DvdPlusRDl: return 0x2B;
  }
  return 0;
}

bool IsCd(MediumType type) {
  return type == MediumType::CdRom || type == MediumType::CdR || type == MediumType::CdRw;
}

bool IsWritable(MediumType type) {
  return type != MediumType::None && type != MediumType::CdRom && type != MediumType::DvdRom;
}

bool IsOverwritable(MediumType type) {
  return type == MediumType::DvdPlusRw || type == MediumType::DvdRwRestricted ||
         type == MediumType::DvdRam;
}

uint32_t DefaultCapacity(MediumType type) {
  switch (type) {
    case MediumType::CdR:
    case MediumType::CdRw:
      return 359849;  // lead-out no later than 79:59:74
    case MediumType::DvdR: return 2298496;
    case MediumType::DvdRwRestricted:
    case MediumType::DvdRwSequential: return 2297888;
    case MediumType::DvdPlusR:
    case MediumType::DvdPlusRw: return 2295104;
    case MediumType::DvdPlusRDl: return 4173824;
    case MediumType::DvdRam: return 2236704;
    default: return 0;
  }
}

const LaidTrack* Layout::TrackAt(int64_t lba) const {
  for (const LaidTrack& t : tracks) {
    if (lba >= t.first && lba < t.end()) return &t;
  }
  return nullptr;
}

const LaidTrack* Layout::TrackNumbered(int number) const {
  for (const LaidTrack& t : tracks) {
    if (t.number == number) return &t;
  }
  return nullptr;
}

uint32_t Layout::LastLba() const {
  if (sessions.empty()) return 0;
  const int64_t last = sessions.back().leadOut - 1;
  return last < 0 ? 0 : static_cast<uint32_t>(last);
}

namespace {

[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument(what); }

void OpenContent(LaidTrack& t, const std::string& where) {
  if (t.content.kind != Content::Kind::IsoFile && t.content.kind != Content::Kind::BinFile) return;
  t.file = File::OpenRead(t.content.path);
  if (t.file == nullptr) Refuse(where + ": cannot open \"" + t.content.path + "\"");
  if (t.length == 0) {
    const uint64_t size = t.file->Size();
    const uint64_t unit = t.content.kind == Content::Kind::IsoFile ? 2048 : 2352;
    const uint64_t bytes = size > t.content.offset ? size - t.content.offset : 0;
    t.length = static_cast<uint32_t>((bytes + unit - 1) / unit);
  }
}

bool ReadAt(const File* f, uint64_t offset, std::span<uint8_t> out) {
  if (f == nullptr) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return false;
  }
  return f->ReadAt(offset, out);
}

}  // namespace

bool ValidMcn(const std::string& mcn) {
  return mcn.size() == 13 &&
         std::all_of(mcn.begin(), mcn.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidIsrc(const std::string& isrc) {
  if (isrc.size() != 12) return false;
  for (size_t i = 0; i < 12; ++i) {
    const char c = isrc[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < 5 ? !(digit || (c >= 'A' && c <= 'Z')) : !digit) return false;
  }
  return true;
}

Layout LayOut(const Medium& medium) {
  Layout layout;
  layout.type = medium.type;
  layout.state = medium.state;
  if (medium.type == MediumType::None) return layout;
  layout.cd = IsCd(medium.type);
  const bool writable = IsWritable(medium.type);
  layout.capacity = medium.capacity != 0 ? medium.capacity : DefaultCapacity(medium.type);

  if (!writable && medium.state != DiscState::Complete)
    Refuse("medium: a pressed disc is always complete");
  if (medium.state == DiscState::Blank && !medium.sessions.empty() &&
      !IsOverwritable(medium.type))
    Refuse("medium: a blank disc has no sessions");
  if (medium.state == DiscState::Complete && medium.sessions.empty() &&
      !IsOverwritable(medium.type))
    Refuse("medium: a complete disc needs at least one session");

  if (IsOverwritable(medium.type)) {
    // Written in place: one track over the whole formatted capacity, whatever the state says.
    if (medium.sessions.size() > 1 ||
        (!medium.sessions.empty() && medium.sessions[0].tracks.size() > 1))
      Refuse("medium: an overwritable disc holds a single track");
    LaidTrack t;
    t.number = 1;
    t.session = 1;
    t.start = 0;
    t.first = 0;
    t.contentStart = 0;
    t.mode = TrackMode::Mode1;
    t.control = 4;
    if (!medium.sessions.empty() && !medium.sessions[0].tracks.empty()) {
      t.content = medium.sessions[0].tracks[0].content;
      OpenContent(t, "session 1 track 1");
    }
    t.length = layout.capacity;
    layout.tracks.push_back(t);
    layout.sessions.push_back({1, 1, 1, t.end()});
    layout.state = DiscState::Complete;
    return layout;
  }

  if (!medium.mcn.empty()) {
    if (!layout.cd) Refuse("medium: a catalogue number is for CDs");
    if (!ValidMcn(medium.mcn))
      Refuse("medium: catalogue number \"" + medium.mcn + "\" is not 13 digits");
  }
  layout.mcn = medium.mcn;
  if (!medium.cdText.Empty()) {
    if (!layout.cd) Refuse("medium: CD-Text is for CDs");
    layout.cdText = medium.cdText;
  }

  int64_t cursor = 0;
  int number = 0;
  for (size_t s = 0; s < medium.sessions.size(); ++s) {
    const Session& session = medium.sessions[s];
    const std::string sname = "session " + std::to_string(s + 1);
    if (session.tracks.empty()) Refuse(sname + ": no tracks");
    LaidSession laid;
    laid.number = static_cast<int>(s + 1);
    for (size_t k = 0; k < session.tracks.size(); ++k) {
      const Track& track = session.tracks[k];
      const std::string where = sname + " track " + std::to_string(k + 1);
      LaidTrack t;
      t.number = ++number;
      if (number > 99) Refuse(where + ": more than 99 tracks");
      t.session = laid.number;
      t.mode = track.mode;
      t.adr = track.adr;
      const int control = track.control >= 0 ? track.control : (track.mode == TrackMode::Audio ? 0 : 4);
      if (control > 15) Refuse(where + ": control above 15");
      t.control = static_cast<uint8_t>(control);
      // A recording keeps the control bits its cue sheet sent, whatever they say, and so does
      // a disc saved from one (raw sectors).
      const bool recorded =
          track.content.kind == Content::Kind::Recorded || track.content.kind == Content::Kind::BinFile;
      if (!recorded && track.mode == TrackMode::Audio && (t.control & 4))
        Refuse(where + ": audio track with data control");
      if (!recorded && track.mode != TrackMode::Audio && !(t.control & 4))
        Refuse(where + ": data track with audio control");
      if (!layout.cd && track.mode != TrackMode::Mode1) Refuse(where + ": DVD tracks are mode 1");
      if (track.mode == TrackMode::Audio && track.content.kind == Content::Kind::IsoFile)
        Refuse(where + ": audio track from an ISO file");
      t.content = track.content;
      t.subheader = track.subheader;
      t.length = track.length;
      OpenContent(t, where);
      // A file without a length holds the track's pregap sectors and then the track.
      if (track.length == 0) t.length = t.length > track.pregap ? t.length - track.pregap : 0;
      if (t.length == 0) Refuse(where + ": length 0");
      if (!layout.cd && (track.pregap != 0 || !track.indexes.empty() || !track.isrc.empty()))
        Refuse(where + ": pregaps, indexes and ISRCs are for CD tracks");
      // Index 1 no earlier than `cursor`; the track's own sectors from `first` (the previous
      // track's end; a later session's first track also holds the 150 sectors of pregap that
      // follow its lead-in); its content may begin before sector 0 only on the disc's first
      // track, in the pregap a drive cannot read.
      const bool laterFirst = layout.cd && s > 0 && k == 0;
      t.first = laterFirst ? cursor - 150 : cursor;
      const int64_t lowestContent = (s == 0 && k == 0) ? -150 : t.first;
      if (track.start >= 0) {
        if (track.start < cursor) Refuse(where + ": start overlaps the previous track");
        t.start = track.start;
      } else {
        t.start = std::max<int64_t>(cursor, t.first + track.pregap);
      }
      t.contentStart = t.start - track.pregap;
      if (t.contentStart < lowestContent) Refuse(where + ": pregap overlaps the previous track");
      if (!layout.cd) t.first = t.start;
      int64_t previousIndex = 0;
      for (uint32_t at : track.indexes) {
        if (at <= previousIndex || at >= t.length)
          Refuse(where + ": indexes must ascend inside the track");
        previousIndex = at;
        t.indexes.push_back(t.start + at);
      }
      if (track.indexes.size() > 98) Refuse(where + ": more than 99 indexes");
      if (!track.isrc.empty() && !ValidIsrc(track.isrc))
        Refuse(where + ": ISRC \"" + track.isrc + "\" is not 5 letters or digits and 7 digits");
      t.isrc = track.isrc;
      if (track.mode == TrackMode::Mode2Form1) layout.xa = true;
      cursor = t.end();
      if (k == 0) laid.firstTrack = t.number;
      laid.lastTrack = t.number;
      layout.tracks.push_back(std::move(t));
    }
    laid.leadOut = cursor;
    layout.sessions.push_back(laid);
    // Orange Book: 6750 sectors of lead-out after the first session, 2250 after later ones,
    // then 4500 of lead-in and the 150-sector pregap of the next session's first track.
    if (layout.cd) cursor += (s == 0 ? 6750 : 2250) + 4500 + 150;
  }

  if (!layout.cdText.Empty()) {
    if (layout.cdText.tracks.size() > layout.tracks.size())
      Refuse("medium: CD-Text for more tracks than the disc has");
    if (CdTextPacks(layout.cdText, layout.tracks.empty() ? 1 : layout.tracks.front().number,
                    layout.tracks.empty() ? 1 : layout.tracks.back().number)
            .size() > 256 * 18)
      Refuse("medium: CD-Text longer than one block of 256 packs");
  }

  if (writable) {
    if (cursor > static_cast<int64_t>(layout.capacity) && medium.state != DiscState::Complete)
      Refuse("medium: the sessions do not fit the capacity");
    if (layout.sessions.size() > 0 && layout.sessions.back().leadOut > layout.capacity)
      Refuse("medium: the sessions do not fit the capacity");
    if (medium.state != DiscState::Complete) {
      layout.open = true;
      layout.openSession = static_cast<int>(layout.sessions.size()) + 1;
      layout.openTrack = number + 1;
      layout.nwa = medium.state == DiscState::Blank ? 0 : cursor;
      layout.freeBlocks = static_cast<uint32_t>(layout.capacity - layout.nwa);
    }
  }
  return layout;
}

namespace {

// Where a data sector's 2048 bytes of user data start.
size_t UserAt(SectorType type) { return type == SectorType::Mode2Form1 ? 24 : 16; }

void UserFromRaw(SectorType type, std::span<const uint8_t, 2352> raw, std::span<uint8_t, 2048> out) {
  std::memcpy(out.data(), raw.data() + UserAt(type), 2048);
}

}  // namespace

void ReadUser(const LaidTrack& track, int64_t lba, std::span<uint8_t, 2048> out) {
  if (track.recorded) {
    if (const auto f = track.recorded->At(lba)) {
      if (f->form == 0x10 && f->size >= 2048) {  // DVD sectors and CD mode 1 user data
        track.recorded->Read(*f, out);
        return;
      }
      std::array<uint8_t, 2352> raw{};
      FrameToRaw(*track.recorded, *f, lba, raw);
      UserFromRaw(f->type, raw, out);
      return;
    }
  }
  if (lba < track.contentStart && track.content.kind != Content::Kind::Recorded) {
    std::fill(out.begin(), out.end(), uint8_t{0});  // the pause before the content
    return;
  }
  const uint64_t index = static_cast<uint64_t>(lba - track.contentStart);
  switch (track.content.kind) {
    case Content::Kind::Zeros:
    case Content::Kind::Recorded:  // never written: a DVD pads it with zeros
      std::fill(out.begin(), out.end(), uint8_t{0});
      return;
    case Content::Kind::Pattern:
      FillPattern(track.content.seed, lba, out);
      return;
    case Content::Kind::IsoFile:
      ReadAt(track.file.get(), track.content.offset + index * 2048, out);
      return;
    case Content::Kind::BinFile: {
      std::array<uint8_t, 2352> raw{};
      ReadAt(track.file.get(), track.content.offset + index * 2352, raw);
      UserFromRaw(track.mode == TrackMode::Mode2Form1 ? SectorType::Mode2Form1 : SectorType::Mode1, raw, out);
      return;
    }
  }
}

void ReadRaw(const LaidTrack& track, int64_t lba, std::span<uint8_t, 2352> out) {
  if (track.recorded) {
    if (const auto f = track.recorded->At(lba)) {
      FrameToRaw(*track.recorded, *f, lba, out);
      return;
    }
  }
  const bool pause = lba < track.contentStart && track.content.kind != Content::Kind::Recorded;
  const uint64_t index = static_cast<uint64_t>(lba - track.contentStart);
  if (!pause && track.content.kind == Content::Kind::BinFile) {
    ReadAt(track.file.get(), track.content.offset + index * 2352, out);
    return;
  }
  if (track.mode == TrackMode::Audio) {
    if (!pause && track.content.kind == Content::Kind::Pattern) {
      FillPattern(track.content.seed, lba, out);
    } else {
      std::fill(out.begin(), out.end(), uint8_t{0});
    }
    return;
  }
  std::array<uint8_t, 2048> user{};
  ReadUser(track, lba, user);
  EncodeSector(track.mode == TrackMode::Mode2Form1 ? SectorKind::Mode2Form1 : SectorKind::Mode1,
               lba, user, out, track.subheader);
}

namespace {

// size bytes of scratch from a cache line's start: the system copies into a buffer that starts
// mid-line (as a large allocation does, 16 bytes into a page) markedly slower.
std::span<uint8_t> LineAligned(std::vector<uint8_t>& scratch, size_t size) {
  constexpr size_t kLine = 64;
  scratch.resize(size + kLine);
  const size_t skip = (kLine - reinterpret_cast<uintptr_t>(scratch.data()) % kLine) % kLine;
  return std::span<uint8_t>(scratch.data() + skip, size);
}

}  // namespace

void ReadUserRange(const LaidTrack& track, int64_t lba, uint32_t count, uint8_t* out,
                   std::vector<uint8_t>& scratch) {
  const bool recorded = track.recorded && track.recorded->AnyIn(lba, lba + count);
  // Sectors of the pause before the content, one by one; the rest as one stretch.
  for (; count != 0 && lba < track.contentStart; ++lba, --count, out += 2048)
    ReadUser(track, lba, std::span<uint8_t, 2048>(out, 2048));
  const uint64_t index = static_cast<uint64_t>(lba - track.contentStart);
  if (!recorded && track.content.kind == Content::Kind::IsoFile) {
    ReadAt(track.file.get(), track.content.offset + index * 2048,
           std::span<uint8_t>(out, static_cast<size_t>(count) * 2048));
    return;
  }
  if (!recorded && track.content.kind == Content::Kind::BinFile) {
    const SectorType type = track.mode == TrackMode::Mode2Form1 ? SectorType::Mode2Form1 : SectorType::Mode1;
    // The user data of each sector straight into the answer, where the file holds them all.
    if (track.file && track.file->ReadPieces(track.content.offset + index * 2352 + UserAt(type),
                                             2352, 2048, count, out))
      return;
    const std::span<uint8_t> raw = LineAligned(scratch, static_cast<size_t>(count) * 2352);
    ReadAt(track.file.get(), track.content.offset + index * 2352, raw);
    for (uint32_t i = 0; i < count; ++i) {
      UserFromRaw(type,
                  std::span<const uint8_t, 2352>(raw.data() + static_cast<size_t>(i) * 2352, 2352),
                  std::span<uint8_t, 2048>(out + static_cast<size_t>(i) * 2048, 2048));
    }
    return;
  }
  for (uint32_t i = 0; i < count;) {
    const int64_t l = lba + i;
    int64_t runEnd = 0;
    const auto f = recorded ? track.recorded->Find(l, &runEnd) : std::nullopt;
    if (f && !f->test && f->form == 0x10 && f->size == 2048) {
      // A run of recorded user data lies in one piece of the scratch file.
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(runEnd, lba + count) - l);
      track.recorded->Read(*f, std::span<uint8_t>(out + static_cast<size_t>(i) * 2048, static_cast<size_t>(n) * 2048));
      i += n;
      continue;
    }
    ReadUser(track, l, std::span<uint8_t, 2048>(out + static_cast<size_t>(i) * 2048, 2048));
    ++i;
  }
}

void ReadRawRange(const LaidTrack& track, int64_t lba, uint32_t count, uint8_t* out,
                  std::vector<uint8_t>& scratch) {
  const bool recorded = track.recorded && track.recorded->AnyIn(lba, lba + count);
  for (; count != 0 && lba < track.contentStart; ++lba, --count, out += 2352)
    ReadRaw(track, lba, std::span<uint8_t, 2352>(out, 2352));
  const uint64_t index = static_cast<uint64_t>(lba - track.contentStart);
  if (!recorded && track.content.kind == Content::Kind::BinFile) {
    ReadAt(track.file.get(), track.content.offset + index * 2352,
           std::span<uint8_t>(out, static_cast<size_t>(count) * 2352));
    return;
  }
  if (!recorded && track.content.kind == Content::Kind::IsoFile && track.mode != TrackMode::Audio) {
    const std::span<uint8_t> user = LineAligned(scratch, static_cast<size_t>(count) * 2048);
    ReadAt(track.file.get(), track.content.offset + index * 2048, user);
    const SectorKind kind = track.mode == TrackMode::Mode2Form1 ? SectorKind::Mode2Form1 : SectorKind::Mode1;
    for (uint32_t i = 0; i < count; ++i) {
      EncodeSector(kind, lba + i,
                   std::span<const uint8_t>(user.data() + static_cast<size_t>(i) * 2048, 2048),
                   std::span<uint8_t, 2352>(out + static_cast<size_t>(i) * 2352, 2352),
                   track.subheader);
    }
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ReadRaw(track, lba + i, std::span<uint8_t, 2352>(out + static_cast<size_t>(i) * 2352, 2352));
  }
}

bool Readable(const LaidTrack& track, int64_t lba, bool cd) {
  if (!cd || track.content.kind != Content::Kind::Recorded) return true;
  return track.recorded && track.recorded->At(lba).has_value();
}

SectorType TypeOf(const LaidTrack& track, int64_t lba) {
  if (track.recorded) {
    if (const auto f = track.recorded->At(lba)) return f->type;
  }
  switch (track.mode) {
    case TrackMode::Audio: return SectorType::Audio;
    case TrackMode::Mode2Form1: return SectorType::Mode2Form1;
    case TrackMode::Mode1: break;
  }
  return SectorType::Mode1;
}

std::array<uint8_t, 12> PositionQOf(const LaidTrack& track, int64_t lba) {
  // In the pause the relative time counts down and is zero at its last sector; from index 1
  // it counts up from zero.
  const int64_t relative = lba < track.start ? track.start - 1 - lba : lba - track.start;
  return BuildSubQ(track.control, 1, static_cast<unsigned>(track.number), track.IndexAt(lba),
                   relative, lba);
}

namespace {

// The first sector of a track, of its index 1, or of a further index.
bool StartsIndex(const Layout& layout, int64_t lba) {
  const LaidTrack* t = layout.TrackAt(lba);
  if (t == nullptr) return false;
  return lba == t->first || lba == t->start ||
         std::find(t->indexes.begin(), t->indexes.end(), lba) != t->indexes.end();
}

}  // namespace

std::array<uint8_t, 12> SubQOf(const Layout& layout, const LaidTrack& track, int64_t lba) {
  // Of every hundred sectors one carries the catalogue number and one the track's ISRC (after
  // index 1), far enough apart that any ten sectors hold at least nine positions. Neither takes
  // the first sector of a track or index, whose position tells where it begins: the code moves
  // to the sector after it.
  const int64_t place = ((lba % 100) + 100) % 100;
  auto here = [&](int64_t at) {
    return (place == at && !StartsIndex(layout, lba)) ||
           (place == at + 1 && StartsIndex(layout, lba - 1));
  };
  if (!layout.mcn.empty() && here(kMcnPlace))
    return BuildSubQCatalogue(track.control, layout.mcn, lba);
  if (!track.isrc.empty() && lba >= track.start && here(kIsrcPlace))
    return BuildSubQIsrc(track.control, track.isrc, lba);
  return PositionQOf(track, lba);
}

// ---------------------------------------------------------------------------------------------

Personality Personality::Burner() { return Personality{}; }

Personality Personality::CdReader() {
  Personality p;
  p.kind = Kind::CdReader;
  p.product = "CD-ROM SIM";
  p.bufe = false;
  p.writeSpeeds.clear();
  return p;
}

Personality Personality::DvdReader() {
  Personality p;
  p.kind = Kind::DvdReader;
  p.product = "DVD-ROM SIM";
  p.bufe = false;
  p.writeSpeeds.clear();
  return p;
}

std::vector<uint16_t> Personality::ProfileList() const {
  if (!profiles.empty()) return profiles;
  switch (kind) {
    case Kind::Burner: return {0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08};
    case Kind::CdReader: return {0x08};
    case Kind::DvdReader: return {0x10, 0x08};
  }
  return {};
}

Fault Fault::Unreadable(int64_t first, int64_t last, int opcode) {
  Fault f;
  f.kind = Kind::Unreadable;
  f.first = first;
  f.last = last;
  f.opcode = opcode;
  f.sense = {0x03, 0x11, 0x00};
  return f;
}

Fault Fault::FailTimes(int64_t first, int64_t last, uint32_t times, int opcode) {
  Fault f = Unreadable(first, last, opcode);
  f.times = times;
  return f;
}

Fault Fault::Timeout(int opcode, int64_t first, int64_t last, uint8_t hostStatus, uint32_t times) {
  Fault f;
  f.kind = Kind::Timeout;
  f.opcode = opcode;
  f.first = first;
  f.last = last;
  f.hostStatus = hostStatus;
  f.times = times;
  return f;
}

Fault Fault::Refuse(int opcode, Sense sense) {
  Fault f;
  f.kind = Kind::Refuse;
  f.opcode = opcode;
  f.sense = sense;
  return f;
}

Fault Fault::Slow(int64_t first, int64_t last, uint32_t delayMs) {
  Fault f;
  f.kind = Kind::Slow;
  f.first = first;
  f.last = last;
  f.delayMs = delayMs;
  return f;
}

Fault Fault::Script(int opcode, std::vector<Sense> answers) {
  Fault f;
  f.kind = Kind::Script;
  f.opcode = opcode;
  f.answers = std::move(answers);
  return f;
}

Fault Fault::NoAdapters() {
  Fault f;
  f.kind = Kind::NoAdapters;
  return f;
}

Fault Fault::WriteError(int64_t first, int64_t last, uint32_t times) {
  Fault f;
  f.kind = Kind::WriteError;
  f.opcode = 0x2A;
  f.first = first;
  f.last = last;
  f.times = times;
  f.sense = {0x03, 0x0C, 0x00};
  return f;
}

Fault Fault::C2(int64_t first, int64_t last, uint32_t times) {
  Fault f;
  f.kind = Kind::C2;
  f.opcode = 0xBE;
  f.first = first;
  f.last = last;
  f.times = times;
  return f;
}

Fault Fault::RefuseCueSheet(uint32_t times) {
  Fault f = Refuse(0x5D, {0x05, 0x26, 0x00});
  f.times = times;
  return f;
}

}  // namespace kvxsim
