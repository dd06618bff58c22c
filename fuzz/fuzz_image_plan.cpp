// What the burn makes of an image file it is given: GetImageInfo over arbitrary bytes, then the
// cue sheet and the ring's frame counts from whatever description came out. The first byte
// chooses the extension (iso, cue, mds, nrg, kvx), the cooked fallback and raw sub-channel; for a
// sheet the next byte sizes a.bin beside it (as fuzz_cue does). The sheet must stay inside its own
// length and every address in it must be a time a drive can take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "Scratch.h"
#include "burn/BurnPlan.h"
#include "disc/DiscInfo.h"
#include "image/GetImageInfo.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {"iso", "cue", "mds", "nrg", "kvx"};
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const std::string extension = kExtensions[choice % 5];
  const bool fallback = (choice & 0x10) != 0;
  bSubchannel = (choice & 0x20) != 0 ? 1 : 0;

  const fs::path& folder = fuzzscratch::Folder("image_plan");
  std::error_code ec;
  if (extension == "cue") {
    std::uintmax_t binSize = 0;
    if (size > 0) {
      binSize = static_cast<std::uintmax_t>(data[0] >> 1) * 2352 + (data[0] & 1);
      ++data;
      --size;
    }
    { std::ofstream(folder / "a.bin", std::ios::binary | std::ios::trunc); }
    fs::resize_file(folder / "a.bin", binSize, ec);
  }
  const fs::path file = folder / ("x." + extension);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  const int described = GetImageInfo(info.get(), ("F:\\x." + extension).c_str(), IMAGE_KIND_BY_EXTENSION);
  fs::remove(file, ec);
  if (described != 1 || info->trackCount == 0) return 0;
  if (info->trackCount > kMaxTracks) std::abort();

  for (u32 t = 0; t < info->trackCount; ++t) RowFrames(info->tracks[t], info->bytesPerSector);
  int length = 0;
  u32 form = 0;
  const std::unique_ptr<u8[]> sheet = BuildCueSheet(length, *info, form, fallback);
  if (!sheet) return 0;
  if (length < 0 || length > 16 * static_cast<int>(kMaxTracks + 1)) std::abort();
  for (int at = 0; at + kCueEntryBytes <= length; at += kCueEntryBytes) {
    // Bytes 5 to 7 of an entry: minutes, seconds and frames of its address.
    const u8* entry = sheet.get() + at;
    if (entry[6] >= 60 || entry[7] >= 75) std::abort();
  }
  return 0;
}
