// PraseFile over arbitrary bytes. The parser takes a path, so each input becomes an image file
// in a scratch folder reached through a drive letter; the first byte chooses whether the rest is
// one file or split into x, x.001 (and x.002), so the piece arithmetic is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Scratch.h"
#include "disc/DiscInfo.h"
#include "image/NrgImage.h"

namespace fs = std::filesystem;

namespace {

const fs::path& ScratchFolder() { return fuzzscratch::Folder("nrg"); }

void WritePiece(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = ScratchFolder();
  const fs::path image = folder / "x.nrg";
  std::error_code ec;
  fs::remove(folder / "x.nrg.001", ec);
  fs::remove(folder / "x.nrg.002", ec);

  size_t pieces = 1;
  if (size > 0) {
    pieces = 1 + data[0] % 3;
    ++data;
    --size;
  }
  // Pieces of equal size, the last taking the rest.
  const size_t step = size / pieces;
  for (size_t k = 0; k < pieces; ++k) {
    const size_t from = k * step;
    const size_t to = k + 1 == pieces ? size : from + step;
    const fs::path name = k == 0 ? image : fs::path(image.string() + (k == 1 ? ".001" : ".002"));
    WritePiece(name, data + from, to - from);
  }

  static ImageInfo info;
  PraseFile("F:\\x.nrg", &info);
  return 0;
}
