// GetCUEImageInfo over arbitrary sheets. The parser takes a path, so each input becomes a sheet
// in a scratch folder reached through a drive letter, beside a BIN named a.bin; the first byte
// chooses the BIN's size (up to 127 sectors, odd values one byte more, which the parser refuses),
// so both the track table arithmetic and the label read are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "Scratch.h"
#include "disc/DiscInfo.h"
#include "image/CueImage.h"

namespace fs = std::filesystem;

namespace {

const fs::path& ScratchFolder() { return fuzzscratch::Folder("cue"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = ScratchFolder();
  std::uintmax_t binSize = 0;
  if (size > 0) {
    binSize = static_cast<std::uintmax_t>(data[0] >> 1) * 2352 + (data[0] & 1);
    ++data;
    --size;
  }
  {
    std::ofstream sheet(folder / "x.cue", std::ios::binary | std::ios::trunc);
    sheet.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  { std::ofstream(folder / "a.bin", std::ios::binary | std::ios::trunc); }
  fs::resize_file(folder / "a.bin", binSize, ec);

  auto info = std::make_unique<ImageInfo>();
  const int result = GetCUEImageInfo("F:\\x.cue", info.get());
  // What the burn relies on, whatever the sheet said.
  if (info->trackCount > kMaxTracks) std::abort();
  if (result == 1) {
    for (u32 t = 0; t < info->trackCount; ++t) {
      if (info->tracks[t].fpos3 < info->tracks[t].fpos2) std::abort();
    }
  }
  return 0;
}
