// Describing an image file for the burn: the parser of each image kind, and the choice of one by
// the file's extension.
#pragma once

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

// The parser signature: fills the record from the image file.
using ImageParserFn = int (*)(const char* imagePath, ImageInfo* info);

// The parser of a GetImageInfo kind (IMAGE_KIND_ISO to IMAGE_KIND_MDS); null when the kind has
// none.
ImageParserFn ImageParserForKind(u32 kind);

// The extensions GetImageInfo knows, with the kind each stands for and the name a user sees.
struct ImageExtension {
  const char* extension;  // lower case, with its dot; four characters
  u32 kind;
  const char* title;
};
inline constexpr ImageExtension kImageExtensions[] = {
    {".iso", IMAGE_KIND_ISO, "ISO"},     {".nrg", IMAGE_KIND_NRG, "NRG"},
    {".kvx", IMAGE_KIND_NRG, "KVX"},     {".cue", IMAGE_KIND_CUE, "CUE/BIN"},
    {".mds", IMAGE_KIND_MDS, "MDS/MDF"},
};

// The entry for a path's last four characters, compared without regard to case and after
// trailing white space is dropped; null when none matches.
const ImageExtension* ImageExtensionOfPath(const char* path);

// Describes an image file for the burn. kind IMAGE_KIND_BY_EXTENSION chooses by the file's
// extension (kImageExtensions).
int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind);
