// GetISOImageInfo over arbitrary bytes written as an image file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Scratch.h"
#include "disc/DiscInfo.h"
#include "image/IsoImage.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = fuzzscratch::Folder("iso");
  {
    // Truncation drops the tail of a longer earlier input, and the block's end closes the stream,
    // so all bytes are written before the parser opens the file.
    std::ofstream out(folder / "x.iso", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  // Folder() has already mapped F: to the scratch folder; the result is ignored, so a rejected
  // image passes too.
  GetISOImageInfo("F:\\x.iso", info.get());
  return 0;
}
