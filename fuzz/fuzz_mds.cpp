// GetMDSImageInfo over arbitrary bytes: each input becomes a descriptor file in a scratch folder
// reached through a drive letter. Inputs that start with the signature are the interesting ones;
// the dictionary-free fuzzer finds it slowly, so every other input gets it put in front.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Scratch.h"
#include "disc/DiscInfo.h"
#include "image/MdsImage.h"

namespace fs = std::filesystem;

namespace {

const fs::path& ScratchFolder() { return fuzzscratch::Folder("mds"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes;
  if (size > 0 && data[0] % 2 == 1) {
    static const char kSignature[] = "MEDIA DESCRIPTOR";
    bytes.assign(kSignature, kSignature + 16);
    ++data;
    --size;
  }
  bytes.insert(bytes.end(), data, data + size);
  {
    std::ofstream out(ScratchFolder() / "x.mds", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static ImageInfo info;
  if (GetMDSImageInfo("F:\\x.mds", &info) == 1) {
    // Whatever the bytes said, the record names only rows of its table.
    if (info.trackCount > kMaxTracks) std::abort();
  }
  return 0;
}
