// The disc's structure: READ CAPACITY, READ DISC INFORMATION, READ TRACK INFORMATION, READ TOC.
#include "DriveImpl.h"

namespace kvxsim {

Result Drive::Impl::ReadCapacity(Ctx& c) {
  std::vector<uint8_t> d(8, 0);
  be::Store32(d.data(), layout.LastLba());
  be::Store32(d.data() + 4, 2048);
  return SendIn(c, d, 8);
}

bool Drive::Impl::Erasable() const {
  return medium.type == MediumType::CdRw || medium.type == MediumType::DvdRwRestricted ||
         medium.type == MediumType::DvdRwSequential || medium.type == MediumType::DvdPlusRw ||
         medium.type == MediumType::DvdRam;
}

Result Drive::Impl::ReadDiscInfo(Ctx& c) {
  if ((c.cdb[1] & 0x07) != 0) return Check(sense::kInvalidFieldInCdb);
  const Layout& L = layout;
  std::vector<uint8_t> d(34, 0);
  be::Store16(d.data(), 32);
  uint8_t status = 2, lastState = 3;
  if (L.open) {
    // Something written or reserved makes a blank disc incomplete.
    status = L.state == DiscState::Blank && !recorder.SessionStarted() ? 0 : 1;
    lastState = recorder.SessionStarted() ? 1 : 0;  // incomplete, or empty
  } else if (medium.type == MediumType::DvdRam) {
    status = 3;
  }
  d[2] = static_cast<uint8_t>((Erasable() ? 0x10 : 0) | lastState << 2 | status);
  d[3] = 1;
  const int sessions = L.open ? L.openSession : static_cast<int>(L.sessions.size());
  Unit u = UnitOf();
  const int firstLast = L.open ? L.openTrack : L.sessions.back().firstTrack;
  const int lastLast = L.open ? recorder.InvisibleTrack(u) : L.sessions.back().lastTrack;
  d[4] = static_cast<uint8_t>(sessions);
  d[5] = static_cast<uint8_t>(firstLast);
  d[6] = static_cast<uint8_t>(lastLast);
  d[9] = static_cast<uint8_t>(sessions >> 8);
  d[10] = static_cast<uint8_t>(firstLast >> 8);
  d[11] = static_cast<uint8_t>(lastLast >> 8);
  d[8] = L.cd && L.xa ? 0x20 : 0x00;
  if (!L.open) {
    be::Store32(d.data() + 16, 0xFFFFFFFF);
    be::Store32(d.data() + 20, 0xFFFFFFFF);
  } else if (L.cd) {
    // Lead-in of the open session: the ATIP's on a blank disc, else after the last lead-out.
    if (L.sessions.empty()) {
      d[16] = 0, d[17] = 97, d[18] = 26, d[19] = 66;
    } else {
      StoreMsf(d.data() + 16, L.sessions.back().leadOut + (L.sessions.size() == 1 ? 6750 : 2250));
    }
    StoreMsf(d.data() + 20, L.capacity);
  } else {
    be::Store32(d.data() + 16, L.sessions.empty() ? 0 : static_cast<uint32_t>(L.nwa));
    be::Store32(d.data() + 20, L.capacity);
  }
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

std::vector<uint8_t> Drive::Impl::TrackInfo(const LaidTrack& t) const {
  std::vector<uint8_t> d(48, 0);
  be::Store16(d.data(), 46);
  d[2] = static_cast<uint8_t>(t.number);
  d[3] = static_cast<uint8_t>(t.session);
  d[5] = t.control & 0x0F;
  d[6] = t.mode == TrackMode::Audio ? 0x0F : (t.mode == TrackMode::Mode2Form1 ? 0x02 : 0x01);
  if (IsWritable(medium.type)) d[7] = 0x02;  // LRA_V
  be::Store32(d.data() + 8, static_cast<uint32_t>(t.start));
  be::Store32(d.data() + 24, t.length);
  if (IsWritable(medium.type)) be::Store32(d.data() + 28, static_cast<uint32_t>(t.end() - 1));
  d[32] = static_cast<uint8_t>(t.number >> 8);
  d[33] = static_cast<uint8_t>(t.session >> 8);
  return d;
}

std::vector<uint8_t> Drive::Impl::InvisibleTrackInfo() const {
  const Layout& L = layout;
  std::vector<uint8_t> d(48, 0);
  be::Store16(d.data(), 46);
  d[2] = static_cast<uint8_t>(L.openTrack);
  d[3] = static_cast<uint8_t>(L.openSession);
  d[5] = 0x04;
  d[6] = static_cast<uint8_t>(0x40 | (L.cd ? 0x0F : 0x01));  // blank; no data mode yet on CD
  d[7] = 0x01;                                               // NWA_V
  be::Store32(d.data() + 8, static_cast<uint32_t>(L.nwa));
  be::Store32(d.data() + 12, static_cast<uint32_t>(L.nwa));
  be::Store32(d.data() + 16, L.freeBlocks);
  be::Store32(d.data() + 24, L.freeBlocks);
  d[32] = static_cast<uint8_t>(L.openTrack >> 8);
  d[33] = static_cast<uint8_t>(L.openSession >> 8);
  return d;
}

Result Drive::Impl::ReadTrackInfo(Ctx& c) {
  const uint8_t type = c.cdb[1] & 0x03;
  const uint32_t number = be::Load32(c.cdb + 2);
  const Layout& L = layout;
  std::vector<uint8_t> d;
  if (L.open) {
    // The tracks a recording holds open, and the invisible one.
    Unit u = UnitOf();
    if (auto open = recorder.OpenTrackInfo(u, type, number))
      return SendIn(c, *open, be::Load16(c.cdb + 7));
  }
  if (type == 0) {  // the track holding an LBA
    if (const LaidTrack* t = L.TrackAt(static_cast<int32_t>(number))) {
      d = TrackInfo(*t);
    } else if (L.open && static_cast<int64_t>(number) >= L.nwa &&
               static_cast<int64_t>(number) < L.capacity) {
      d = InvisibleTrackInfo();
    } else {
      return Check(sense::kLbaOutOfRange);
    }
  } else if (type == 1) {
    if (number == 0xFF || (L.open && number == static_cast<uint32_t>(L.openTrack))) {
      if (!L.open) return Check(sense::kInvalidFieldInCdb);
      d = InvisibleTrackInfo();
    } else if (const LaidTrack* t = L.TrackNumbered(static_cast<int>(number))) {
      d = TrackInfo(*t);
    } else {
      return Check(sense::kInvalidFieldInCdb);
    }
  } else if (type == 2) {  // first track of a session
    if (L.open && number == static_cast<uint32_t>(L.openSession)) {
      d = InvisibleTrackInfo();
    } else if (number >= 1 && number <= L.sessions.size()) {
      d = TrackInfo(*L.TrackNumbered(L.sessions[number - 1].firstTrack));
    } else {
      return Check(sense::kInvalidFieldInCdb);
    }
  } else {
    return Check(sense::kInvalidFieldInCdb);
  }
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

uint8_t Drive::Impl::AdrControl(const LaidTrack& t) const {
  return static_cast<uint8_t>((t.adr & 0x0F) << 4 | (t.control & 0x0F));
}

void Drive::Impl::StoreAddress(uint8_t* p, int64_t lba, bool msf) const {
  if (msf) {
    StoreMsf(p, lba);
  } else {
    be::Store32(p, static_cast<uint32_t>(lba));
  }
}

Result Drive::Impl::ReadToc(Ctx& c) {
  const bool msf = c.cdb[1] & 0x02;
  const uint8_t format = c.cdb[2] & 0x0F;
  const uint8_t number = c.cdb[6];
  const uint16_t allocation = be::Load16(c.cdb + 7);
  const Layout& L = layout;
  std::vector<uint8_t> d(4, 0);
  if (format == 4) {  // ATIP, recordable CD only
    if (medium.type != MediumType::CdR && medium.type != MediumType::CdRw)
      return Check(sense::kInvalidFieldInCdb);
    std::vector<uint8_t> a(24, 0);
    a[0] = 0x80 | 0x50 | 0x05;  // indicative writing power 5, reference speed
    a[2] = static_cast<uint8_t>(0x80 | (medium.type == MediumType::CdRw ? 0x40 : 0));
    a[4] = 97, a[5] = 26, a[6] = 66;  // start time of lead-in
    const Msf out = LbaToMsf(L.capacity);
    a[8] = out.minutes, a[9] = out.seconds, a[10] = out.frames;  // last possible lead-out
    d.insert(d.end(), a.begin(), a.end());
    be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
    return SendIn(c, d, allocation);
  }
  if (L.sessions.empty()) return Check(sense::kInvalidFieldInCdb);  // nothing recorded yet
  const int firstTrack = L.tracks.front().number;
  const int lastTrack = L.sessions.back().lastTrack;
  if (format == 0) {
    if (number > lastTrack && number != 0xAA) return Check(sense::kInvalidFieldInCdb);
    d[2] = static_cast<uint8_t>(firstTrack);
    d[3] = static_cast<uint8_t>(lastTrack);
    auto entry = [&](uint8_t adrControl, uint8_t track, int64_t lba) {
      uint8_t e[8] = {0, adrControl, track, 0, 0, 0, 0, 0};
      StoreAddress(e + 4, lba, msf);
      d.insert(d.end(), e, e + 8);
    };
    for (const LaidTrack& t : L.tracks) {
      if (t.session > static_cast<int>(L.sessions.size())) break;
      if (number != 0xAA && t.number >= number)
        entry(AdrControl(t), static_cast<uint8_t>(t.number), t.start);
    }
    const LaidTrack& last = *L.TrackNumbered(lastTrack);
    entry(static_cast<uint8_t>(0x10 | (last.control & 0x0F)), 0xAA, L.sessions.back().leadOut);
  } else if (format == 1) {
    d[2] = 1;
    d[3] = static_cast<uint8_t>(L.sessions.size());
    const LaidTrack& first = *L.TrackNumbered(L.sessions.back().firstTrack);
    uint8_t e[8] = {0, AdrControl(first), static_cast<uint8_t>(first.number), 0, 0, 0, 0, 0};
    StoreAddress(e + 4, first.start, msf);
    d.insert(d.end(), e, e + 8);
  } else if (format == 2) {
    if (!L.cd) return Check(sense::kInvalidFieldInCdb);
    d[2] = 1;
    d[3] = static_cast<uint8_t>(L.sessions.size());
    auto point = [&](int session, uint8_t adrControl, uint8_t pt, Msf pmsf, uint8_t zero = 0,
                     Msf atime = {}) {
      uint8_t e[11] = {static_cast<uint8_t>(session),
                       adrControl,
                       0,
                       pt,
                       atime.minutes,
                       atime.seconds,
                       atime.frames,
                       zero,
                       pmsf.minutes,
                       pmsf.seconds,
                       pmsf.frames};
      d.insert(d.end(), e, e + 11);
    };
    const bool more = L.open || L.sessions.size() > 1;
    for (const LaidSession& s : L.sessions) {
      if (s.number < number) continue;
      const LaidTrack& first = *L.TrackNumbered(s.firstTrack);
      const LaidTrack& last = *L.TrackNumbered(s.lastTrack);
      const uint8_t discType = L.xa ? 0x20 : 0x00;
      point(s.number, AdrControl(first), 0xA0, {static_cast<uint8_t>(s.firstTrack), discType, 0});
      point(s.number, AdrControl(last), 0xA1, {static_cast<uint8_t>(s.lastTrack), 0, 0});
      point(s.number, AdrControl(last), 0xA2, LbaToMsf(s.leadOut));
      for (int n = s.firstTrack; n <= s.lastTrack; ++n) {
        const LaidTrack& t = *L.TrackNumbered(n);
        point(s.number, AdrControl(t), static_cast<uint8_t>(n), LbaToMsf(t.start));
      }
      // Mode 5 pointer of a disc with room for (or holding) a further session: where the next
      // program area may start, and the outermost possible lead-out.
      const bool lastClosed = s.number == static_cast<int>(L.sessions.size());
      if (more && !(lastClosed && !L.open)) {
        const int64_t next = s.leadOut + (s.number == 1 ? 6750 : 2250) + 4500 + 150;
        point(s.number, static_cast<uint8_t>(0x50 | (last.control & 0x0F)), 0xB0,
              LbaToMsf(L.capacity != 0 ? L.capacity : 449849), 1, LbaToMsf(next));
      }
    }
  } else if (format == 5) {  // CD-Text, as the lead-in holds it; none: the header alone
    if (!L.cd) return Check(sense::kInvalidFieldInCdb);
    const auto packs = CdTextPacks(L.cdText, L.tracks.front().number, L.tracks.back().number);
    d.insert(d.end(), packs.begin(), packs.end());
  } else {
    return Check(sense::kInvalidFieldInCdb);
  }
  be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
  return SendIn(c, d, allocation);
}

// READ SUB-CHANNEL: the Q of the last sector read (ADR 1), the disc's catalogue number, or a
// track's ISRC. No audio is ever played, so the audio status is "none to report" (15h).
Result Drive::Impl::ReadSubChannel(Ctx& c) {
  const bool msf = c.cdb[1] & 0x02;
  const bool subQ = c.cdb[2] & 0x40;
  const uint8_t format = c.cdb[3];
  const uint8_t trackNumber = c.cdb[6];
  const uint16_t allocation = be::Load16(c.cdb + 7);
  if (!layout.cd) return Check(sense::kIllegalModeForTrack);
  if (format < 1 || format > 3) return Check(sense::kInvalidFieldInCdb);
  if (layout.tracks.empty() && format != 2)
    return Check(sense::kInvalidFieldInCdb);  // nothing recorded
  std::vector<uint8_t> d(4, 0);
  d[1] = 0x15;
  if (!subQ) return SendIn(c, d, allocation);
  auto text = [&](const std::string& s) {
    for (size_t i = 0; i < 15; ++i) d.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  };
  if (format == 1) {
    const LaidTrack* t = layout.TrackAt(position_);
    if (t == nullptr) t = &layout.tracks.front();
    const int64_t lba = std::clamp<int64_t>(position_, t->first, t->end() - 1);
    const auto q = PositionQOf(*t, lba);
    d.resize(16, 0);
    d[4] = 0x01;
    d[5] = static_cast<uint8_t>(0x10 | (t->control & 0x0F));
    d[6] = static_cast<uint8_t>(t->number);
    d[7] = static_cast<uint8_t>(t->IndexAt(lba));
    StoreAddress(d.data() + 8, lba, msf);
    if (msf) {
      d[12] = 0;
      d[13] = static_cast<uint8_t>(FromBcd(q[3]));
      d[14] = static_cast<uint8_t>(FromBcd(q[4]));
      d[15] = static_cast<uint8_t>(FromBcd(q[5]));
    } else {
      be::Store32(d.data() + 12, static_cast<uint32_t>(static_cast<int32_t>(lba - t->start)));
    }
  } else if (format == 2) {
    d.insert(d.end(), {0x02, 0, 0, 0, static_cast<uint8_t>(layout.mcn.empty() ? 0 : 0x80)});
    text(layout.mcn);
  } else {
    const LaidTrack* t = layout.TrackNumbered(trackNumber);
    if (t == nullptr || t->session > static_cast<int>(layout.sessions.size()))
      return Check(sense::kInvalidFieldInCdb);
    d.insert(d.end(), {0x03, static_cast<uint8_t>(0x10 | (t->control & 0x0F)),
                       static_cast<uint8_t>(t->number), 0,
                       static_cast<uint8_t>(t->isrc.empty() ? 0 : 0x80)});
    text(t->isrc);
  }
  be::Store16(d.data() + 2, static_cast<uint32_t>(d.size() - 4));
  return SendIn(c, d, allocation);
}

}  // namespace kvxsim
