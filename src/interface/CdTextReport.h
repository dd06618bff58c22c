// CD-Text as a host sees it, of a disc in the drive or of an image: the disc's fields and each
// track's, as decoded text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ImageCdTextFields {
  std::string title;
  std::string performer;
  std::string songwriter;
};
struct ImageCdText {
  ImageCdTextFields disc;
  std::vector<ImageCdTextFields> tracks;  // tracks[n] is track n; tracks[0] stays empty
  uint32_t badPacks = 0;                  // packs dropped for a wrong CRC
  bool Empty() const;
};
