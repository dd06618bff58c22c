// Describing an image file for the burn: the parser of the image's format (image/Formats), and a
// check that the files the description names hold what it says.
#pragma once

#include <string>

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

// What is wrong with the data files of a parsed record, if anything.
enum class ImageDataProblem {
  None,
  Missing,     // a file the record names is not there
  NotRegular,  // a folder, FIFO or device where a file should be
  CannotOpen,
  Short,  // the files end before the last byte a track needs
};
struct ImageDataCheck {
  ImageDataProblem problem = ImageDataProblem::None;
  std::string path;  // the file at fault (for Short: the last of them)
  u64 size = 0;      // Short: the bytes the files hold
  u64 needed = 0;    // Short: the bytes the tracks need
};
// The record's imagePath files opened as one stream: each a regular file, together long enough
// for every row's fpos3.
ImageDataCheck CheckImageData(const ImageInfo& info);

// Describes an image file for the burn. kind IMAGE_KIND_BY_EXTENSION chooses by the file's
// extension. A description whose data files are missing, not files, or too short for its tracks
// is no description: the result is then 0, with a log line naming the file.
int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind);
