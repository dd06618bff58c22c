// GetISOImageInfo over arbitrary bytes written as an image file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "disc/DiscInfo.h"
#include "image/IsoImage.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kvx-fuzz-iso-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("KVXDISC_DRIVE_F", pattern.c_str(), 1);
    ::setenv("KVXDISC_DRIVE_C", pattern.c_str(), 1);
    return fs::path(pattern);
  }();
  {
    std::ofstream out(folder / "x.iso", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  GetISOImageInfo("F:\\x.iso", info.get());
  return 0;
}
