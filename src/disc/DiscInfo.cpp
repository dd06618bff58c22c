#include "disc/DiscInfo.h"

#include <fmt/printf.h>

#include <cstring>
#include <string>

#include "runtime/ErrorLog.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

void ClearDiscInfo(DiscInfo* info) { std::memset(info, 0, sizeof(*info)); }

const char* MediumTypeName(u32 number) {
  switch (number) {
    case profile::kCdRom: return "CD-ROM";
    case profile::kCdR: return "CD-R";
    case profile::kCdRw: return "CD-RW";
    case profile::kDvdRom: return "DVD-ROM";
    case profile::kDvdR: return "DVD-R";
    case profile::kDvdRam: return "DVD-RAM";
    case profile::kDvdRwRestricted: return "DVD-RW(r)";
    case profile::kDvdRwSequential: return "DVD-RW(s)";
    case profile::kDvdPlusRw: return "DVD+RW";
    case profile::kDvdPlusR: return "DVD+R";
    case profile::kDdcdRom: return "DDCD-ROM";
    case profile::kDdcdR: return "DDCD-R";
    case profile::kDdcdRw: return "DDCD-RW";
    case profile::kDvdPlusRDl: return "DVD+R(DL)";
    case MEDIUM_IMAGE: return "IMAGE";
    default: return "None CD/DVD";
  }
}

namespace {

const char* DoorText(u32 door) {
  switch (door) {
    case DOOR_OPEN: return "Open";
    case DOOR_HAS_MEDIUM: return "Closed - has medium";
    case DOOR_NO_MEDIUM: return "Closed - no medium";
    default: return "Closed - unknown medium ";
  }
}

const char* DiscStatusText(u32 status) {
  switch (status) {
    case DISC_BLANK: return "Blank disc";
    case DISC_INCOMPLETE: return "no complete disc";
    case DISC_COMPLETE: return "complete disc";
    default: return "unknown status";
  }
}

const char* DiscTypeText(u32 type) {
  switch (type) {
    case DISC_TYPE_CD: return "CD";
    case DISC_TYPE_DVD: return "DVD";
    case DISC_TYPE_CDI: return "CDI";
    case DISC_TYPE_CDXA: return "CDXA";
    case DISC_TYPE_IMAGE: return "IMAGE";
    default: return "Unknown";
  }
}

const char* DiscClassText(u32 discClass) {
  switch (discClass) {
    case DISC_CLASS_DVD: return "DVD";
    case DISC_CLASS_CD: return "CD";
    default: return "unknown";
  }
}

// The log shows every 32-bit count as a signed number, as a 32-bit %d would.
i32 S(u32 v) { return static_cast<i32>(v); }

}  // namespace

void DumpDiscInfo(const DiscInfo& info) {
  std::string text = "Door Status: ";
  text += DoorText(info.doorStatus);
  text += "\r\n";
  if (info.doorStatus == DOOR_HAS_MEDIUM) {
    text += fmt::sprintf("Capability %lld(%dM) \r\n", static_cast<long long>(info.capacityBytes),
                         static_cast<i32>(info.capacityBytes >> 20));
    text += fmt::sprintf("Sectors: %d(%d:%d:%d) \r\n", S(info.sectorCount), S(info.msfMinutes),
                         S(info.msfSeconds), S(info.msfFrames));
    text += fmt::sprintf("BytesPS: %d \r\n", S(info.bytesPerSector));
    text += "Disc status: ";
    text += DiscStatusText(info.discStatus);
    text += "\r\nDisc type: ";
    text += DiscTypeText(info.discType);
    text += "\r\nMedium type: ";
    text += MediumTypeName(info.mediumType);
    text += "\r\nCD/DVD: ";
    text += DiscClassText(info.discClass);
    text += "\r\nEraseable: ";
    text += info.erasable ? "yes\r\n" : "no\r\n";
    text += "Writeable: ";
    text += info.writable ? "yes\r\n" : "no\r\n";
    text += fmt::sprintf("Sessions: %d \r\n", S(info.sessionCount));
    text += fmt::sprintf("Tracks: %d \r\n", S(info.trackCount));
    text += fmt::sprintf("Remain sectors:%d,unused sectors: %d \r\n", S(info.remainSectors),
                         S(info.unusedSectors));
    text += "Volume: ";
    // The label is zero-terminated within its field; a full field is cut at its end.
    text.append(info.volumeLabel, strnlen(info.volumeLabel, sizeof(info.volumeLabel)));
    text += "\r\n";
    const u32 rows = info.trackCount < kMaxTracks ? info.trackCount : kMaxTracks;
    for (u32 i = 0; i < rows; ++i) {
      const TrackEntry& t = info.tracks[i];
      const MsfTime begin(S(t.startLba));
      const MsfTime length(S(t.length));
      text += fmt::sprintf("track%d: session %d,mode %d,begin %d(%d:%d:%d),length %d(%d:%d:%d) \r\n",
                           int{t.trackNo}, S(t.session), int{t.dataMode}, begin.lba, begin.minutes,
                           begin.seconds, begin.frames, length.lba, length.minutes, length.seconds,
                           length.frames);
    }
  }
  theErrorLog.Append(std::move(text));
}
