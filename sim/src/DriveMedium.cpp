// The medium and what programs ask of the drive around reading and recording: START STOP UNIT
// (tray), GET EVENT STATUS NOTIFICATION, GET PERFORMANCE, READ BUFFER CAPACITY, READ BUFFER,
// READ FORMAT CAPACITIES, FORMAT UNIT, BLANK and READ DVD STRUCTURE.
#include "DriveImpl.h"

namespace kvxsim {

namespace {

constexpr Sense kMediumRemovalPrevented{0x05, 0x53, 0x02};
constexpr Sense kCannotReadIncompatibleFormat{0x05, 0x30, 0x02};

// The value the DVD structures give the start of the data zone.
constexpr uint32_t kDvdDataZoneStart = 0x030000;

bool Rewritable(MediumType t) {
  return t == MediumType::CdRw || t == MediumType::DvdRwRestricted ||
         t == MediumType::DvdRwSequential;
}

}  // namespace

void Drive::Impl::Replace(Medium m) {
  Layout l = LayOut(m);
  recorder.Forget();
  state.ruined = false;
  state.recording = false;
  for (LaidTrack& t : l.tracks) t.recorded = recorder.SharedFrames();
  medium = std::move(m);
  layout = std::move(l);
  position_ = 0;
}

// LoEj with Start clear opens the tray (refused while the medium is locked), with Start set
// closes it; without LoEj the spindle starts or stops, which changes nothing here.
Result Drive::Impl::StartStopUnit(Ctx& c) {
  const bool start = c.cdb[4] & 0x01;
  const bool loej = c.cdb[4] & 0x02;
  if ((c.cdb[4] >> 4) != 0) return {};  // a power condition: the drive is always active
  if (!loej) return {};
  if (!start) {
    if (state.locked) return Check(kMediumRemovalPrevented);
    medium.doorOpen = true;
    return {};
  }
  if (medium.doorOpen) {
    medium.doorOpen = false;
    if (medium.type != MediumType::None) {
      state.unitAttention = sense::kMediumChanged;
      mediaEvent = true;
    }
  }
  return {};
}

// Polled operation only; classes: operational change (1), power management (2), media (4).
Result Drive::Impl::GetEventStatus(Ctx& c) {
  if (!(c.cdb[1] & 0x01)) return Check(sense::kInvalidFieldInCdb);
  const uint8_t request = c.cdb[4];
  constexpr uint8_t kSupported = 0x02 | 0x04 | 0x10;
  std::vector<uint8_t> d(4, 0);
  d[3] = kSupported;
  int chosen = -1;
  for (int k : {1, 2, 4}) {
    if (request & (1 << k)) {
      chosen = k;
      break;
    }
  }
  if (chosen < 0) {
    d[2] = 0x80;  // NEA: no event class asked for is supported
  } else {
    d[2] = static_cast<uint8_t>(chosen);
    std::vector<uint8_t> e(4, 0);
    if (chosen == 2) {
      e[1] = 0x01;  // active
    } else if (chosen == 4) {
      const bool present = medium.type != MediumType::None && !medium.doorOpen;
      if (mediaEvent && present) {
        e[0] = 0x02;  // new media
        mediaEvent = false;
      }
      e[1] = static_cast<uint8_t>((medium.doorOpen ? 0x01 : 0) | (present ? 0x02 : 0));
    }
    d.insert(d.end(), e.begin(), e.end());
  }
  be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

// Type 00h (performance: one descriptor over the medium) and 03h (write speeds).
Result Drive::Impl::GetPerformance(Ctx& c) {
  const uint8_t type = c.cdb[10];
  const uint16_t maxDescriptors = be::Load16(c.cdb + 8);
  const bool present = medium.type != MediumType::None && !medium.doorOpen;
  const uint32_t last =
      present ? (layout.LastLba() != 0 ? layout.LastLba() : layout.capacity - 1) : 0;
  std::vector<uint8_t> d(8, 0);
  std::vector<std::vector<uint8_t>> descriptors;
  if (type == 0x00) {
    const bool write = c.cdb[1] & 0x04;
    const uint8_t except = c.cdb[1] & 0x03;
    d[4] = static_cast<uint8_t>(write ? 0x02 : 0);
    if (write && personality.writeSpeeds.empty()) return Check(sense::kInvalidFieldInCdb);
    if (except == 0 && present) {
      const uint32_t speed = write ? state.writeSpeed : state.readSpeed;
      std::vector<uint8_t> e(16, 0);
      be::Store32(e.data() + 0, 0);
      be::Store32(e.data() + 4, speed);
      be::Store32(e.data() + 8, last);
      be::Store32(e.data() + 12, speed);
      descriptors.push_back(e);
    }
  } else if (type == 0x03) {
    for (uint16_t speed : personality.writeSpeeds) {
      std::vector<uint8_t> e(16, 0);
      be::Store32(e.data() + 4, last);
      be::Store32(e.data() + 8, MaxReadSpeed());
      be::Store32(e.data() + 12, speed);
      descriptors.push_back(e);
    }
  } else {
    return Check(sense::kInvalidFieldInCdb);
  }
  for (size_t i = 0; i < descriptors.size() && i < maxDescriptors; ++i)
    d.insert(d.end(), descriptors[i].begin(), descriptors[i].end());
  be::Store32(d.data(), static_cast<uint32_t>(d.size() - 4));
  return SendIn(c, d, static_cast<uint32_t>(8 + 16u * maxDescriptors));
}

// The buffer as the host sees it between writes: the sim records as soon as frames arrive, so
// the whole buffer is free when the host asks.
Result Drive::Impl::ReadBufferCapacity(Ctx& c) {
  const bool block = c.cdb[1] & 0x01;
  const uint32_t size = static_cast<uint32_t>(personality.bufferKiB) * 1024;
  std::vector<uint8_t> d(12, 0);
  be::Store16(d.data(), 10);
  if (block) {
    d[3] = 0x01;
    be::Store32(d.data() + 8, size / 2048);
  } else {
    be::Store32(d.data() + 4, size);
    be::Store32(d.data() + 8, size);
  }
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

// Buffer 0 only: mode 00h (header and data), 02h (data), 03h (descriptor). The buffer holds
// zeros: nothing is kept in it between commands.
Result Drive::Impl::ReadBuffer(Ctx& c) {
  const uint8_t mode = c.cdb[1] & 0x1F;
  const uint8_t id = c.cdb[2];
  const uint32_t offset = be::Load24(c.cdb + 3);
  const uint32_t allocation = be::Load24(c.cdb + 6);
  const uint32_t size = static_cast<uint32_t>(personality.bufferKiB) * 1024;
  if (id != 0) return Check(sense::kInvalidFieldInCdb);
  if (mode == 0x03) {
    std::vector<uint8_t> d(4, 0);
    be::Store24(d.data() + 1, size);
    return SendIn(c, d, allocation);
  }
  if (mode != 0x00 && mode != 0x02) return Check(sense::kInvalidFieldInCdb);
  if (offset > size) return Check(sense::kInvalidFieldInCdb);
  const uint32_t header = mode == 0x00 ? 4 : 0;
  const uint32_t data = std::min(size - offset, allocation > header ? allocation - header : 0);
  std::vector<uint8_t> d(header + data, 0);
  if (header != 0) be::Store24(d.data() + 1, size);
  return SendIn(c, d, allocation);
}

// Current/maximum capacity, then the format types FORMAT UNIT takes for the medium.
Result Drive::Impl::ReadFormatCapacities(Ctx& c) {
  std::vector<uint8_t> d(4, 0);
  auto add = [&](uint32_t blocks, uint8_t typeByte, uint32_t parameter) {
    const size_t at = d.size();
    d.resize(at + 8, 0);
    be::Store32(d.data() + at, blocks);
    d[at + 4] = typeByte;
    be::Store24(d.data() + at + 5, parameter);
  };
  const bool present = medium.type != MediumType::None && !medium.doorOpen && CurrentProfile() != 0;
  if (!present) {
    add(0, 0x03, 2048);  // no medium
  } else {
    const uint32_t capacity = layout.capacity;
    const bool formatted = IsOverwritable(medium.type) || medium.state != DiscState::Blank;
    const uint32_t current = formatted && layout.LastLba() != 0 ? layout.LastLba() + 1 : capacity;
    add(current, formatted ? 0x02 : 0x01, 2048);
    if (IsBurner() && CanWrite()) {
      switch (medium.type) {
        case MediumType::DvdPlusRw: add(capacity, 0x26 << 2, 0); break;
        case MediumType::DvdRwRestricted:
        case MediumType::DvdRwSequential:
          add(capacity, 0x00 << 2, 16);  // full format (restricted overwrite)
          add(capacity, 0x10 << 2, 16);  // full format for sequential recording
          add(0, 0x15 << 2, 16);         // quick format (restricted overwrite)
          break;
        case MediumType::DvdRam: add(capacity, 0x00 << 2, 0); break;
        default: break;
      }
    }
  }
  d[3] = static_cast<uint8_t>(d.size() - 4);
  return SendIn(c, d, be::Load16(c.cdb + 7));
}

// Format code 1 with a parameter list of one descriptor; the types READ FORMAT CAPACITIES lists.
Result Drive::Impl::FormatUnit(Ctx& c) {
  if (!(c.cdb[1] & 0x10) || (c.cdb[1] & 0x07) != 1) return Check(sense::kInvalidFieldInCdb);
  if (!CanReceive(c, 12)) return DataPhaseError(c);
  const uint8_t* d = c.data;
  if (be::Load16(d + 2) != 8) return Check(sense::kParameterListLengthError);
  const uint8_t type = d[8] >> 2;
  const uint32_t capacity = medium.capacity;
  switch (medium.type) {
    case MediumType::DvdPlusRw:
      if (type != 0x26) return Check(sense::kInvalidFieldInParameterList);
      Replace(Medium::Blank(MediumType::DvdPlusRw, capacity));
      break;
    case MediumType::DvdRam:
      if (type != 0x00) return Check(sense::kInvalidFieldInParameterList);
      Replace(Medium::Blank(MediumType::DvdRam, capacity));
      break;
    case MediumType::DvdRwRestricted:
    case MediumType::DvdRwSequential:
      if (type == 0x00 || type == 0x15) {
        Replace(Medium::Blank(MediumType::DvdRwRestricted, capacity));
      } else if (type == 0x10) {
        Replace(Medium::Blank(MediumType::DvdRwSequential, capacity));
      } else {
        return Check(sense::kInvalidFieldInParameterList);
      }
      break;
    default:
      return Check(
          sense::kInvalidFieldInParameterList);  // CD-RW formats for packet writing: not built
  }
  ++formats;
  return {};
}

// Full (0) and minimal (1) blanking of CD-RW and DVD-RW; a DVD-RW comes back sequential.
Result Drive::Impl::Blank(Ctx& c) {
  const uint8_t type = c.cdb[1] & 0x07;
  if (type > 1) return Check(sense::kInvalidFieldInCdb);
  if (!Rewritable(medium.type)) return Check(sense::kCannotWriteIncompatibleFormat);
  const MediumType after =
      medium.type == MediumType::CdRw ? MediumType::CdRw : MediumType::DvdRwSequential;
  Replace(Medium::Blank(after, medium.capacity));
  ++blanks;
  return {};
}

Result Drive::Impl::ReadDvdStructure(Ctx& c) {
  if (personality.kind == Personality::Kind::CdReader) return Check(sense::kInvalidOpcode);
  const uint8_t mediaType = c.cdb[1] & 0x0F;
  const uint8_t layer = c.cdb[6];
  const uint8_t format = c.cdb[7];
  const uint16_t allocation = be::Load16(c.cdb + 8);
  if (mediaType != 0) return Check(sense::kInvalidFieldInCdb);
  if (IsCd(medium.type)) return Check(kCannotReadIncompatibleFormat);
  const MediumType t = medium.type;
  const bool dual = t == MediumType::DvdPlusRDl;
  const bool plus = t == MediumType::DvdPlusR || t == MediumType::DvdPlusRw || dual;
  if (format < 0xC0 && layer > (dual ? 1 : 0)) return Check(sense::kInvalidFieldInCdb);
  std::vector<uint8_t> body;
  switch (format) {
    case 0x00: {  // physical format information
      body.assign(2048, 0);
      uint8_t book = 0x01, layerType = 0x01;
      switch (t) {
        case MediumType::DvdRam:
          book = 0x16;
          layerType = 0x04;
          break;
        case MediumType::DvdR:
          book = 0x25;
          layerType = 0x02;
          break;
        case MediumType::DvdRwRestricted:
        case MediumType::DvdRwSequential:
          book = 0x32;
          layerType = 0x04;
          break;
        case MediumType::DvdPlusRw:
          book = 0x92;
          layerType = 0x04;
          break;
        case MediumType::DvdPlusR:
          book = 0xA1;
          layerType = 0x02;
          break;
        case MediumType::DvdPlusRDl:
          book = 0xE1;
          layerType = 0x02;
          break;
        default: break;
      }
      const uint32_t sectors =
          IsWritable(t) && layout.LastLba() == 0 ? layout.capacity : layout.LastLba() + 1;
      body[0] = book;
      body[1] = 0x02;  // 120 mm, 10.08 Mbit/s
      body[2] = static_cast<uint8_t>((dual ? 0x20 : 0) | layerType);
      body[3] = 0x10;  // 0.267 um a bit, 0.74 um track pitch
      be::Store32(body.data() + 4, kDvdDataZoneStart);
      be::Store32(body.data() + 8, kDvdDataZoneStart + sectors - 1);
      be::Store32(body.data() + 12, dual ? kDvdDataZoneStart + layout.capacity / 2 - 1 : 0);
      break;
    }
    case 0x01:  // copyright: no protection, every region
      body.assign(4, 0);
      break;
    case 0x04:  // disc manufacturing information
      body.assign(2048, 0);
      break;
    case 0x11: {  // ADIP of DVD+R/+RW
      if (!plus) return Check(sense::kInvalidFieldInCdb);
      body.assign(256, 0);
      body[0] = t == MediumType::DvdPlusRw ? 0x92 : dual ? 0xE1 : 0xA1;
      body[1] = 0x02;
      body[2] =
          static_cast<uint8_t>((dual ? 0x20 : 0) | (t == MediumType::DvdPlusRw ? 0x04 : 0x02));
      const char id[] = "KVXSIM\0\0";
      std::memcpy(body.data() + 19, id, 8);
      std::memcpy(body.data() + 27, "001", 3);
      body[30] = 0x01;
      break;
    }
    case 0xFF: {  // the list of structures this medium offers
      const uint8_t codes[] = {0x00, 0x01, 0x04, 0x11, 0xFF};
      for (uint8_t f : codes) {
        if (f == 0x11 && !plus) continue;
        const uint16_t size = f == 0x01 ? 4 : f == 0x11 ? 256 : f == 0xFF ? 0 : 2048;
        body.insert(body.end(),
                    {f, 0x40, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
      }
      break;
    }
    default: return Check(sense::kInvalidFieldInCdb);  // BCA (none on these media), keys, RMD, ...
  }
  std::vector<uint8_t> d(4, 0);
  d.insert(d.end(), body.begin(), body.end());
  be::Store16(d.data(), static_cast<uint32_t>(d.size() - 2));
  return SendIn(c, d, allocation);
}

}  // namespace kvxsim
