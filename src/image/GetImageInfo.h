// Describing an image file for the burn: the parser of each image kind, and the choice of one by
// the file's extension.
#pragma once

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"

// The parser signature: fills the record from the image file.
using ImageParserFn = int (*)(const char* imagePath, ImageInfo* info);

// The parser of a GetImageInfo kind (1 to 5); null when the kind has none.
ImageParserFn ImageParserForKind(u32 kind);

// Describes an image file for the burn. kind 0 chooses by the file extension; 1 ISO, 2 and 4
// NRG or KVX, 3 CUE, 5 MDS.
int GetImageInfo(ImageInfo* out, const char* imagePath, u32 kind);
