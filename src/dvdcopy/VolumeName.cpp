#include "dvdcopy/VolumeName.h"

#include <array>

#include "disc/Iso9660.h"
#include "scsi/Sectors.h"

std::string VolumeNameOnTrack(const UserDataReader& read) {
  std::array<u8, kUserDataSize> sector{};
  if (read(iso9660::kPrimaryVolumeSector, sector.data()) &&
      iso9660::IsPrimaryVolumeDescriptor(sector)) {
    // As the descriptor has it, padding off: discs carry more than d-characters there, and the
    // host shows the bytes in its own way.
    std::string label(reinterpret_cast<const char*>(&sector[iso9660::kVolumeIdOffset]),
                      iso9660::kVolumeIdSize);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    if (!label.empty()) return label;
  }
  return UdfLogicalVolumeName(read);
}
