// Mode pages 01h (error recovery), 05h (write parameters) and 2Ah (capabilities), MODE
// SENSE/SELECT in their 10- and 6-byte forms, and the speeds
// SET CD SPEED and SET STREAMING choose.
#include "DriveImpl.h"

namespace kvxsim {

std::vector<uint8_t> DefaultPage05(const Personality& p) {
  std::vector<uint8_t> page(kPage05Size, 0);
  page[0] = 0x05;
  page[1] = kPage05Size - 2;
  page[2] = static_cast<uint8_t>((p.bufe ? 0x40 : 0) | 0x01);  // BUFE, track at once
  page[3] = 0x04;                                              // data track
  page[4] = 0x08;                                              // mode 1, 2048 bytes
  be::Store16(page.data() + 14, 150);                          // audio pause length
  return page;
}

std::vector<uint8_t> ChangeablePage05(const Personality& p) {
  std::vector<uint8_t> mask(kPage05Size, 0xFF);
  mask[0] = 0;
  mask[1] = 0;
  mask[2] = static_cast<uint8_t>((p.bufe ? 0x40 : 0) | 0x3F);  // BUFE, LS_V, test write, type
  mask[4] = 0x0F;
  mask[6] = 0;
  mask[7] = 0x3F;
  mask[9] = 0;
  return mask;
}

WriteParameters ParseWritePage(const std::vector<uint8_t>& page) {
  WriteParameters w;
  if (page.size() < kPage05Size) return w;
  w.bufe = page[2] & 0x40;
  w.linkSizeValid = page[2] & 0x20;
  w.testWrite = page[2] & 0x10;
  w.writeType = page[2] & 0x0F;
  w.multiSession = page[3] >> 6;
  w.fixedPacket = page[3] & 0x20;
  w.trackMode = page[3] & 0x0F;
  w.dataBlockType = page[4] & 0x0F;
  w.linkSize = page[5];
  w.sessionFormat = page[8];
  w.packetSize = be::Load32(page.data() + 10);
  w.audioPauseLength = be::Load16(page.data() + 14);
  return w;
}

std::vector<uint8_t> Drive::Impl::Page2A(int control) const {
  const auto& p = personality;
  const auto& speeds = p.writeSpeeds;
  std::vector<uint8_t> page(32 + 4 * speeds.size(), 0);
  page[0] = 0x2A;
  page[1] = static_cast<uint8_t>(page.size() - 2);
  if (control == 1) return page;  // nothing changeable
  const auto list = p.ProfileList();
  auto lists = [&](uint16_t profile) {
    return std::find(list.begin(), list.end(), profile) != list.end();
  };
  const bool dvd = lists(0x10);
  // Read bits: every drive here reads CD-R and CD-RW media (a reader under the CD-ROM profile),
  // and a DVD drive every DVD medium (DVD-R, DVD-RAM).
  page[2] = static_cast<uint8_t>(0x01 | 0x02 | 0x04 | (dvd ? 0x08 | 0x10 | 0x20 : 0));
  page[3] = static_cast<uint8_t>((lists(0x09) ? 0x01 : 0) | (lists(0x0A) ? 0x02 : 0) |
                                 (IsBurner() ? 0x04 : 0) | (lists(0x11) ? 0x10 : 0) |
                                 (lists(0x12) ? 0x20 : 0));
  page[4] =
      static_cast<uint8_t>((p.bufe ? 0x80 : 0) | 0x40 | 0x20 | 0x10 | (p.audioPlay ? 0x01 : 0));
  // CD-DA commands, accurate stream, R-W, C2 pointers, ISRC and UPC (READ SUB-CHANNEL 03h, 02h).
  page[5] = static_cast<uint8_t>(0x01 | 0x02 | (p.readCdRawPw ? 0x04 : 0) | (p.c2 ? 0x10 : 0) |
                                 0x20 | 0x40);
  page[6] = static_cast<uint8_t>(0x20 | 0x08 | (state.locked ? 0x02 : 0) | 0x01);
  be::Store16(page.data() + 8, MaxReadSpeed());
  be::Store16(page.data() + 10, 256);
  be::Store16(page.data() + 12, p.bufferKiB);
  be::Store16(page.data() + 14, control == 2 ? MaxReadSpeed() : state.readSpeed);
  const uint16_t maxWrite = speeds.empty() ? 0 : speeds.front();
  be::Store16(page.data() + 18, maxWrite);
  be::Store16(page.data() + 20, control == 2 ? maxWrite : state.writeSpeed);
  be::Store16(page.data() + 28, control == 2 ? maxWrite : state.writeSpeed);
  be::Store16(page.data() + 30, static_cast<uint32_t>(speeds.size()));
  for (size_t i = 0; i < speeds.size(); ++i) be::Store16(page.data() + 32 + 4 * i + 2, speeds[i]);
  return page;
}

std::vector<uint8_t> Drive::Impl::Page05(int control) const {
  if (control == 1) return ChangeablePage05(personality);
  if (control == 2) return DefaultPage05(personality);
  return page05;
}

// Page 01h: the drive's error recovery (read and write retry counts). MMC drives keep it for
// hosts that set the retries; the sim reads and writes without errors to recover, so only the
// values are kept.
std::vector<uint8_t> Drive::Impl::DefaultPage01() {
  std::vector<uint8_t> page(12, 0);
  page[0] = 0x01;
  page[1] = 10;
  page[3] = 0x05;  // read retry count
  page[8] = 0x05;  // write retry count
  return page;
}

std::vector<uint8_t> Drive::Impl::ChangeablePage01() {
  std::vector<uint8_t> mask(12, 0);
  mask[2] = 0xFF;  // AWRE, ARRE, TB, RC, PER, DTE, DCR
  mask[3] = 0xFF;
  mask[8] = 0xFF;
  return mask;
}

std::vector<uint8_t> Drive::Impl::Page01(int control) const {
  if (control == 1) return ChangeablePage01();
  if (control == 2) return DefaultPage01();
  return page01;
}

bool Drive::Impl::ModePages(uint8_t page, int control, std::vector<uint8_t>& pages) const {
  auto add = [&](const std::vector<uint8_t>& p) { pages.insert(pages.end(), p.begin(), p.end()); };
  if (page == 0x01) {
    add(Page01(control));
  } else if (page == 0x05 && IsBurner()) {
    add(Page05(control));
  } else if (page == 0x2A) {
    add(Page2A(control));
  } else if (page == 0x3F) {
    add(Page01(control));
    if (IsBurner()) add(Page05(control));
    add(Page2A(control));
  } else {
    return false;
  }
  return true;
}

std::vector<uint8_t> Drive::Impl::BlockDescriptor() const {
  std::vector<uint8_t> bd(8, 0);
  const uint32_t blocks =
      medium.type == MediumType::None || medium.doorOpen ? 0 : layout.LastLba() + 1;
  be::Store24(bd.data() + 1, std::min<uint32_t>(blocks, 0xFFFFFF));
  be::Store24(bd.data() + 5, 2048);
  return bd;
}

Result Drive::Impl::ModeSense10(Ctx& c) {
  const bool dbd = c.cdb[1] & 0x08;
  const int control = c.cdb[2] >> 6;
  const uint8_t page = c.cdb[2] & 0x3F;
  if (control == 3) return Check(sense::kSavingNotSupported);
  if (c.cdb[3] != 0) return Check(sense::kInvalidFieldInCdb);  // no subpages
  std::vector<uint8_t> pages;
  if (!ModePages(page, control, pages)) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> d(8, 0);
  if (personality.blockDescriptor && !dbd) {
    be::Store16(d.data() + 6, 8);
    const auto bd = BlockDescriptor();
    d.insert(d.end(), bd.begin(), bd.end());
  }
  d.insert(d.end(), pages.begin(), pages.end());
  be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

// The 6-byte forms: a 4-byte header (one byte of mode data length, one of block descriptor
// length), the same pages.
Result Drive::Impl::ModeSense6(Ctx& c) {
  if (!personality.modeCommands6) return Check(sense::kInvalidOpcode);
  const bool dbd = c.cdb[1] & 0x08;
  const int control = c.cdb[2] >> 6;
  const uint8_t page = c.cdb[2] & 0x3F;
  if (control == 3) return Check(sense::kSavingNotSupported);
  if (c.cdb[3] != 0) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> pages;
  if (!ModePages(page, control, pages)) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> d(4, 0);
  if (personality.blockDescriptor && !dbd) {
    d[3] = 8;
    const auto bd = BlockDescriptor();
    d.insert(d.end(), bd.begin(), bd.end());
  }
  d.insert(d.end(), pages.begin(), pages.end());
  d[0] = static_cast<uint8_t>(std::min<size_t>(d.size() - 1, 0xFF));
  return SendIn(c, d, c.cdb[4]);
}

// Validates the whole parameter list, then applies it: a rejected list changes nothing.
Result Drive::Impl::SelectPages(const uint8_t* d, size_t at, size_t length) {
  std::vector<uint8_t> new05 = page05, new01 = page01;
  while (at < length) {
    if (at + 2 > length) return Check(sense::kParameterListLengthError);
    const uint8_t code = d[at] & 0x3F;
    const size_t size = d[at + 1] + 2u;
    if (at + size > length) return Check(sense::kParameterListLengthError);
    std::vector<uint8_t> current, mask;
    if (code == 0x01) {
      current = page01;
      mask = ChangeablePage01();
    } else if (code == 0x05 && IsBurner()) {
      current = page05;
      mask = ChangeablePage05(personality);
    } else if (code == 0x2A) {
      current = Page2A(0);
      mask.assign(current.size(), 0);
    } else {
      return Check(sense::kInvalidFieldInParameterList);
    }
    if (size != current.size()) return Check(sense::kInvalidFieldInParameterList);
    for (size_t i = 2; i < size; ++i) {
      if ((d[at + i] ^ current[i]) & ~mask[i]) return Check(sense::kInvalidFieldInParameterList);
    }
    if (code == 0x01) {
      new01.assign(d + at, d + at + size);
      new01[0] = 0x01;
    }
    if (code == 0x05) {
      const uint8_t writeType = d[at + 2] & 0x0F;
      const uint8_t blockType = d[at + 4] & 0x0F;
      const uint8_t sessionFormat = d[at + 8];
      static constexpr uint8_t kBlockTypes[] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13};
      // Raw recording is not built.
      if (writeType > 4 || writeType == 3) return Check(sense::kInvalidFieldInParameterList);
      if (std::find(std::begin(kBlockTypes), std::end(kBlockTypes), blockType) ==
          std::end(kBlockTypes))
        return Check(sense::kInvalidFieldInParameterList);
      if (sessionFormat != 0x00 && sessionFormat != 0x10 && sessionFormat != 0x20)
        return Check(sense::kInvalidFieldInParameterList);
      new05.assign(d + at, d + at + size);
      new05[0] = 0x05;
    }
    at += size;
  }
  page05 = std::move(new05);
  page01 = std::move(new01);
  return {};
}

Result Drive::Impl::ModeSelect10(Ctx& c) {
  if (!(c.cdb[1] & 0x10)) return Check(sense::kInvalidFieldInCdb);  // page format only
  if (c.cdb[1] & 0x01) return Check(sense::kSavingNotSupported);
  const uint16_t length = be::Load16(c.cdb + 7);
  if (length == 0) return {};
  if (!CanReceive(c, length)) return DataPhaseError(c);
  const uint8_t* d = c.data;
  if (length < 8) return Check(sense::kParameterListLengthError);
  const uint16_t bdLength = be::Load16(d + 6);
  if (bdLength != 0 && bdLength != 8) return Check(sense::kInvalidFieldInParameterList);
  if (8u + bdLength > length) return Check(sense::kParameterListLengthError);
  if (bdLength == 8 && be::Load24(d + 13) != 2048)
    return Check(sense::kInvalidFieldInParameterList);
  return SelectPages(d, 8 + bdLength, length);
}

Result Drive::Impl::ModeSelect6(Ctx& c) {
  if (!personality.modeCommands6) return Check(sense::kInvalidOpcode);
  if (!(c.cdb[1] & 0x10)) return Check(sense::kInvalidFieldInCdb);
  if (c.cdb[1] & 0x01) return Check(sense::kSavingNotSupported);
  const uint8_t length = c.cdb[4];
  if (length == 0) return {};
  if (!CanReceive(c, length)) return DataPhaseError(c);
  const uint8_t* d = c.data;
  if (length < 4) return Check(sense::kParameterListLengthError);
  const uint8_t bdLength = d[3];
  if (bdLength != 0 && bdLength != 8) return Check(sense::kInvalidFieldInParameterList);
  if (4u + bdLength > length) return Check(sense::kParameterListLengthError);
  if (bdLength == 8 && be::Load24(d + 9) != 2048) return Check(sense::kInvalidFieldInParameterList);
  return SelectPages(d, 4 + bdLength, length);
}

Result Drive::Impl::SetCdSpeed(Ctx& c) {
  const uint16_t read = be::Load16(c.cdb + 2);
  const uint16_t write = be::Load16(c.cdb + 4);
  state.readSpeed = std::min(read, MaxReadSpeed());
  if (personality.writeSpeeds.empty()) {
    state.writeSpeed = 0;
  } else {
    // The fastest supported speed not above the request, else the slowest one.
    uint16_t chosen = personality.writeSpeeds.back();
    for (uint16_t s : personality.writeSpeeds) {
      if (s <= write && s > chosen) chosen = s;
    }
    state.writeSpeed = chosen;
  }
  return {};
}

Result Drive::Impl::SetStreaming(Ctx& c) {
  const uint8_t type = c.cdb[8];
  const uint16_t length = be::Load16(c.cdb + 9);
  if (type != 0) return Check(sense::kInvalidFieldInCdb);
  if (length == 0) return {};
  if (length < 28) return Check(sense::kParameterListLengthError);
  if (!CanReceive(c, length)) return DataPhaseError(c);
  const uint8_t* d = c.data;
  const uint32_t start = be::Load32(d + 4), end = be::Load32(d + 8);
  if (end < start) return Check(sense::kInvalidFieldInParameterList);
  state.streaming.assign(d, d + 28);
  return {};
}

}  // namespace kvxsim
