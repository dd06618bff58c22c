// Who the drive is: INQUIRY, and GET CONFIGURATION's profiles and features.
#include <cstdio>

#include "DriveImpl.h"

namespace kvxsim {

namespace {

// The unit serial number: the same for every drive of one personality, so saved discs and logs
// compare equal across runs.
std::string SerialOf(const Personality& p) {
  uint32_t h = 2166136261u;
  for (const std::string* s : {&p.vendor, &p.product, &p.revision}) {
    for (char ch : *s) h = (h ^ static_cast<uint8_t>(ch)) * 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "KVX%08X", h);
  return text;
}

}  // namespace

// Vital product data: the page list, the unit serial number and one T10 vendor identifier.
static Result VitalProductData(Drive::Impl& d, Cmd& c) {
  const uint8_t page = c.cdb[2];
  const std::string serial = SerialOf(d.personality);
  std::string body;
  if (page == 0x00) {
    body = std::string("\x00\x80\x83", 3);
  } else if (page == 0x80) {
    body = serial;
  } else if (page == 0x83) {
    std::string id = d.personality.vendor;
    id.resize(8, ' ');
    id += d.personality.product + " " + serial;
    // One designator: ASCII, T10 vendor identification.
    body = std::string("\x02\x01\x00", 3) + static_cast<char>(id.size()) + id;
  } else {
    return Check(sense::kInvalidFieldInCdb);
  }
  // Sized once and filled: GCC 12 misreads the growth of a short vector as an overflow.
  std::vector<uint8_t> out(4 + body.size(), 0);
  out[0] = 0x05;
  out[1] = page;
  be::Store16(out.data() + 2, static_cast<uint32_t>(body.size()));
  std::memcpy(out.data() + 4, body.data(), body.size());
  return d.SendIn(c, out, be::Load16(c.cdb + 3));
}

Result Drive::Impl::Inquiry(Ctx& c) {
  if (c.cdb[1] & 0x01) return VitalProductData(*this, c);
  if (c.cdb[2] != 0) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> d(36, 0);
  d[0] = 0x05;  // CD/DVD device
  d[1] = 0x80;  // removable
  d[2] = 0x05;
  d[3] = 0x02;
  d[4] = 36 - 5;
  auto text = [&](size_t at, size_t width, const std::string& s) {
    for (size_t i = 0; i < width; ++i) d[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
  };
  text(8, 8, personality.vendor);
  text(16, 16, personality.product);
  text(32, 4, personality.revision);
  return SendIn(c, d, be::Load16(c.cdb + 3));
}

std::vector<Drive::Impl::Feature> Drive::Impl::Features() const {
  const uint16_t current = CurrentProfile();
  const bool present = current != 0;
  const bool cd = present && IsCd(medium.type);
  const bool dvd = present && !IsCd(medium.type);
  std::vector<Feature> f;
  {
    Feature list{0x0000, true, {}};
    for (uint16_t p : personality.ProfileList()) {
      list.body.push_back(static_cast<uint8_t>(p >> 8));
      list.body.push_back(static_cast<uint8_t>(p));
      list.body.push_back(p == current ? 0x01 : 0x00);
      list.body.push_back(0);
    }
    f.push_back(list);
  }
  f.push_back({0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}, 1});  // core: ATAPI
  f.push_back(
      {0x0003, true, {static_cast<uint8_t>(0x20 | 0x08 | 0x01), 0, 0, 0}});  // tray, eject, lock
  f.push_back({0x0010, present, {0, 0, 8, 0, 0, static_cast<uint8_t>(dvd ? 16 : 1), 0, 0}});
  // CD Read: C2 error pointers where the drive has them, CD-Text (READ TOC format 5).
  f.push_back({0x001E, cd, {static_cast<uint8_t>((personality.c2 ? 0x02 : 0) | 0x01), 0, 0, 0}, 1});
  if (personality.kind != Personality::Kind::CdReader) f.push_back({0x001F, dvd, {0, 0, 0, 0}});
  if (IsBurner()) {
    const uint16_t own = present ? ProfileOf(medium.type) : 0;
    // Incremental Streaming Writable (DVD-R, DVD-RW sequential): mode 1 blocks, BUF, one link
    // size of one ECC block, as write type 0 takes it.
    f.push_back({0x0021,
                 own == 0x11 || own == 0x14,
                 {0x01, 0x00, static_cast<uint8_t>(personality.bufe ? 0x01 : 0), 0x01, 16, 0, 0, 0},
                 1});
    f.push_back({0x002A, own == 0x1A, {0, 0, 0, 0}});
    f.push_back({0x002B, own == 0x1B || own == 0x2B, {0, 0, 0, 0}});
    const uint8_t buf = personality.bufe ? 0x40 : 0;
    // CD Track at Once: BUF, R-W raw, test write, CD-RW, R-W sub-code; the data block types
    // of page 05h it records (0 raw, 3 raw with raw P-W, 8 to 13 mode 1 and mode 2).
    f.push_back(
        {0x002D,
         own == 0x09 || own == 0x0A,
         {static_cast<uint8_t>(buf | 0x10 | 0x04 | (own == 0x0A ? 0x02 : 0) | 0x01), 0, 0x3F, 0x09},
         2});
    // CD Mastering: BUF, SAO, test write, CD-RW; the longest cue sheet it takes.
    f.push_back(
        {0x002E,
         own == 0x09 || own == 0x0A,
         {static_cast<uint8_t>(buf | 0x20 | 0x04 | (own == 0x0A ? 0x02 : 0)), 0x01, 0x35, 0x70}});
    // DVD-R/-RW Write: BUF, test write, DVD-RW.
    f.push_back({0x002F,
                 own == 0x11 || own == 0x14,
                 {static_cast<uint8_t>(buf | 0x04 | (own == 0x14 ? 0x02 : 0)), 0, 0, 0}});
  }
  return f;
}

Result Drive::Impl::GetConfiguration(Ctx& c) {
  const uint8_t rt = c.cdb[1] & 0x03;
  const uint16_t start = be::Load16(c.cdb + 2);
  if (rt == 3) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> d(8, 0);
  be::Store16(d.data() + 6, CurrentProfile());
  for (const Feature& f : Features()) {
    if (rt == 2 ? f.code != start : f.code < start) continue;
    if (rt == 1 && !f.current) continue;
    d.push_back(static_cast<uint8_t>(f.code >> 8));
    d.push_back(static_cast<uint8_t>(f.code));
    d.push_back(static_cast<uint8_t>(f.version << 2 | (f.code <= 0x0003 ? 0x02 : 0) |
                                     (f.current ? 0x01 : 0)));
    d.push_back(static_cast<uint8_t>(f.body.size()));
    d.insert(d.end(), f.body.begin(), f.body.end());
  }
  be::Store32(d.data(), static_cast<uint32_t>(d.size() - 4));
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

}  // namespace kvxsim
