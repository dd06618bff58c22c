#include "image/Formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "image/CueImage.h"
#include "image/IsoImage.h"
#include "image/KvxImage.h"
#include "image/MdsImage.h"
#include "image/NrgImage.h"
#include "kvxdisc/kvxdisc.h"
#include "scsi/Sectors.h"

namespace {

constexpr ImageDeletion kJustTheFile{};
constexpr ImageDeletion kWithPieces{.pieces = true};

constexpr ImageFormat kFormats[] = {
    {.name = "iso",
     .title = "ISO",
     .extension = ".iso",
     .number = KVX_FORMAT_ISO,
     .kind = IMAGE_KIND_ISO,
     .reader = GetCDimageISO,
     .parser = GetISOImageInfo,
     .companion = nullptr,
     .pieces = false,
     .sectorSize = kUserDataSize,
     .trackPregap = 0,
     .readBack = KVX_FORMAT_ISO,
     .deletion = kWithPieces},
    {.name = "cue",
     .title = "CUE/BIN",
     .extension = ".cue",
     .number = KVX_FORMAT_CUE,
     .kind = IMAGE_KIND_CUE,
     .reader = GetCDimageCUE,
     .parser = GetCUEImageInfo,
     .companion = ".bin",
     .pieces = false,
     .sectorSize = kRawSectorSize,
     .trackPregap = 0,
     .readBack = KVX_FORMAT_CUE,
     .deletion = {.pieces = false, .companion = ".bin"}},
    {.name = "mds",
     .title = "MDS/MDF",
     .extension = ".mds",
     .number = KVX_FORMAT_MDS,
     .kind = IMAGE_KIND_MDS,
     .reader = GetCDimageMDS,
     .parser = GetMDSImageInfo,
     .companion = ".mdf",
     .pieces = false,
     .sectorSize = 0,
     .trackPregap = 0,
     .readBack = KVX_FORMAT_MDS,
     .deletion = kWithPieces},
    // NRG images come from other programs; a disc burned from one is read back as KVX, which
    // has the same layout.
    {.name = "nrg",
     .title = "NRG",
     .extension = ".nrg",
     .number = 0,
     .kind = IMAGE_KIND_NRG,
     .reader = nullptr,
     .parser = PraseFile,
     .companion = nullptr,
     .pieces = true,
     .sectorSize = 0,
     .trackPregap = 0,
     .readBack = KVX_FORMAT_KVX,
     .deletion = kJustTheFile},
    // The KVX reader removes its pieces itself; by its number only the file goes.
    {.name = "kvx",
     .title = "KVX",
     .extension = ".kvx",
     .number = KVX_FORMAT_KVX,
     .kind = IMAGE_KIND_KVX,
     .reader = GetCDImage,
     .parser = PraseFile,
     .companion = nullptr,
     .pieces = true,
     .sectorSize = 0,
     .trackPregap = kPregapSectors,
     .readBack = KVX_FORMAT_KVX,
     .deletion = kJustTheFile},
};

// The rows hold together: names, extensions, numbers and kinds are each one row's, and every
// format is read back by a format with a number. (That a number comes with a reader and every
// row with a parser, the compiler cannot tell of a function's address; the tests check it.)
consteval bool RowsAreWhole() {
  const auto same = [](const char* a, const char* b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b) {
      if (*a != *b) return false;
    }
    return true;
  };
  const auto length = [](const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
  };
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    const ImageFormat& f = kFormats[i];
    if (length(f.extension) != 4 || f.extension[0] != '.') return false;
    bool readBackHasReader = false;
    for (size_t j = 0; j < std::size(kFormats); ++j) {
      const ImageFormat& g = kFormats[j];
      if (g.number != 0 && g.number == f.readBack) readBackHasReader = true;
      if (j == i) continue;
      if (same(f.name, g.name) || same(f.extension, g.extension) || f.kind == g.kind) return false;
      if (f.number != 0 && f.number == g.number) return false;
    }
    if (!readBackHasReader) return false;
  }
  return true;
}
static_assert(RowsAreWhole());

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::span<const ImageFormat> ImageFormats() { return kFormats; }

const ImageFormat* ImageFormatOfNumber(u32 number) {
  if (number == 0) return nullptr;
  for (const ImageFormat& f : kFormats) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

const ImageFormat* ImageFormatOfKind(u32 kind) {
  for (const ImageFormat& f : kFormats) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

const ImageFormat* ImageFormatNamed(const std::string& name) {
  for (const ImageFormat& f : kFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const ImageFormat* ImageFormatOfPath(const char* path) {
  std::string name = Lower(path != nullptr ? path : "");
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (name.size() < 4) return nullptr;
  const std::string ending = name.substr(name.size() - 4);
  for (const ImageFormat& f : kFormats) {
    if (ending == f.extension) return &f;
  }
  return nullptr;
}

std::string ImageDataPath(const ImageFormat& format, const std::string& imagePath) {
  return format.companion != nullptr ? CompanionPath(imagePath, format.companion) : imagePath;
}

// Declared beside CFileExt, where the readers find it; the rule of each number is its row's.
void DeleteImageFiles(const std::string& path, u32 format) {
  const ImageFormat* row = ImageFormatOfNumber(format);
  DeleteImageFiles(path, row != nullptr ? row->deletion : kJustTheFile);
}
