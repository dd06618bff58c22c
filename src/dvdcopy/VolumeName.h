// The name of the volume on a data track, from its file system: the ISO 9660 primary volume
// descriptor's volume identifier, else the UDF logical volume descriptor's name; never whatever
// bytes happen to sit where a label would be. The sectors come from a reader (a drive, an
// image), as 2048 bytes of user data each.
#pragma once

#include <string>

#include "dvdcopy/Udf.h"

// Empty when the track holds neither volume.
std::string VolumeNameOnTrack(const UserDataReader& read);
