/*
 * Picks a parser for an image file, runs it on a private record and hands the caller a copy. The
 * kind comes from the caller or, on request, from the path's extension. The record is dumped to
 * the log before the copy, whatever the parser returned.
 */
#include "image/GetImageInfo.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "image/CueImage.h"
#include "image/IsoImage.h"
#include "image/MdsImage.h"
#include "image/NrgImage.h"
#include "runtime/ErrorLog.h"

ImageParserFn ImageParserForKind(u32 kind) {
  switch (kind) {
    case IMAGE_KIND_ISO: return GetISOImageInfo;
    case IMAGE_KIND_NRG: case IMAGE_KIND_KVX: return PraseFile;
    case IMAGE_KIND_CUE: return GetCUEImageInfo;
    case IMAGE_KIND_MDS: return GetMDSImageInfo;
    default:
      return nullptr;
  }
}

const ImageExtension* ImageExtensionOfPath(const char* path) {
  std::string name = path != nullptr ? path : "";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  // A name under four characters gives an empty ext, which matches no entry; "A.ISO " has become
  // "a.iso" here and gives ".iso".
  const std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
  for (const ImageExtension& e : kImageExtensions) {
    if (ext == e.extension) return &e;
  }
  return nullptr;
}

int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind) {
  const std::string path = imagePath != nullptr ? imagePath : "";
  if (kind == IMAGE_KIND_BY_EXTENSION) {
    const ImageExtension* known = ImageExtensionOfPath(path.c_str());
    if (known == nullptr) {
      LogFormat("Unknown Image format");
      // This exit leaves out untouched, unlike those below.
      return 0;
    }
    kind = known->kind;
  }

  // A parser may fail without writing its record: an ISO of 2049 bytes returns 2, and out then
  // receives the cleared record.
  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  int result = 0;
  try {
    if (ImageParserFn parser = ImageParserForKind(kind)) {
      result = parser(path.c_str(), info.get());
    } else {
      LogFormat("Unknown Image file ext");
    }
    theErrorLog.Append("****************entry GetImageInfo*************\r\n");
    theErrorLog.Printf("File: %s information:\r\n", path);
    DumpDiscInfo(*info);
    std::memcpy(out, info.get(), sizeof(ImageInfo));
    return result;
  } catch (...) {
    LogFormat("UnKnown exception in GetImageInfo");
    std::memcpy(out, info.get(), sizeof(ImageInfo));
    // Still 0 if the parser threw, but the parser's own result if a later step did.
    return result;
  }
}
