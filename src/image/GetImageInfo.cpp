#include "image/GetImageInfo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/Formats.h"
#include "image/ImageStream.h"
#include "runtime/ErrorLog.h"

ImageDataCheck CheckImageData(const ImageInfo& info) {
  std::vector<std::string> paths;
  for (u32 i = 0; i < kMaxImageFiles && info.imagePath[i][0] != '\0'; ++i) {
    paths.emplace_back(info.imagePath[i], strnlen(info.imagePath[i], kImagePathSize));
  }
  ImageDataCheck check;
  CImageStream stream;
  if (!stream.Open(paths)) {
    check.path = stream.ProblemPath();
    switch (stream.Problem()) {
      case ImagePartProblem::Missing: check.problem = ImageDataProblem::Missing; break;
      case ImagePartProblem::NotRegular: check.problem = ImageDataProblem::NotRegular; break;
      case ImagePartProblem::CannotOpen:
      case ImagePartProblem::None: check.problem = ImageDataProblem::CannotOpen; break;
    }
    return check;
  }
  u64 needed = 0;
  for (u32 t = 0; t < std::min(info.trackCount, kMaxTracks); ++t)
    needed = std::max(needed, info.tracks[t].fpos3);
  if (stream.Size() < needed) {
    check.problem = ImageDataProblem::Short;
    check.path = paths.empty() ? std::string() : paths.back();
    check.size = stream.Size();
    check.needed = needed;
  }
  return check;
}

namespace {

void LogDataProblem(const ImageDataCheck& check) {
  switch (check.problem) {
    case ImageDataProblem::None: return;
    case ImageDataProblem::Missing:
    case ImageDataProblem::CannotOpen:
      LogFormat("GetImageInfo: Can't open file %s \r\n", check.path);
      return;
    case ImageDataProblem::NotRegular:
      LogFormat("GetImageInfo: %s is not a regular file \r\n", check.path);
      return;
    case ImageDataProblem::Short:
      LogFormat("GetImageInfo: %s ends at %lld, the tracks need %lld bytes \r\n", check.path,
                static_cast<long long>(check.size), static_cast<long long>(check.needed));
      return;
  }
}

}  // namespace

int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind) {
  const std::string path = imagePath != nullptr ? imagePath : "";
  const ImageFormat* format = nullptr;
  if (kind == IMAGE_KIND_BY_EXTENSION) {
    format = ImageFormatOfPath(path.c_str());
    if (format == nullptr) {
      LogFormat("Unknown Image format");
      return 0;
    }
  } else {
    format = ImageFormatOfKind(kind);
  }

  auto info = std::make_unique<ImageInfo>();
  ClearDiscInfo(info.get());
  int result = 0;
  try {
    if (format != nullptr) {
      result = format->parser(path.c_str(), info.get());
      // The parsers read the tables; whether the sectors are there is asked here, before the
      // burn spends a blank on an image that ends early.
      if (result == 1) {
        const ImageDataCheck check = CheckImageData(*info);
        if (check.problem != ImageDataProblem::None) {
          LogDataProblem(check);
          result = 0;
        }
      }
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
    return result;
  }
}
