// The image formats, one row each: everything a part of the library needs to know about a
// format (its extension, the export's number, its disc reader and parser, the files beside it,
// pieces, sector size) is in its row, and every place that deals with formats reads the rows
// instead of switching over format numbers. A new format is a row here and its own files.
#pragma once

#include <span>
#include <string>

#include "disc/DiscInfo.h"
#include "image/FileExt.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"

// The parser signature: fills the record from the image file.
using ImageParserFn = int (*)(const char* imagePath, ImageInfo* info);

struct ImageFormat {
  const char* name;       // as the command line names it: "iso"
  const char* title;      // as a user reads it: "CUE/BIN"
  const char* extension;  // lower case with its dot, four characters, as GetImageInfo compares
  u32 number;             // ReadCDImage's format (KVX_FORMAT_*); 0 when no reader writes it
  u32 kind;               // GetImageInfo's kind (IMAGE_KIND_*)
  DiscReaderFn reader;    // reads a disc into this format; null without a number
  ImageParserFn parser;   // describes an image of this format for the burn
  // The data file the reader writes beside the image, named from it with this extension; null
  // when the image holds its sectors itself.
  const char* companion;
  bool pieces;      // the image may continue in numbered pieces, written and read back
  u32 sectorSize;   // bytes of a data-file sector whatever the read mode; 0: the read mode's
  u32 trackPregap;  // sectors the reader puts before every track in the data file
  u32 readBack;     // the number of the format a disc burned from such an image is read back in
  ImageDeletion deletion;  // what DeleteImageFiles(path, number) removes besides path
};

std::span<const ImageFormat> ImageFormats();

// The row of an export number, a GetImageInfo kind, a command-line name; null when none has it.
const ImageFormat* ImageFormatOfNumber(u32 number);
const ImageFormat* ImageFormatOfKind(u32 kind);
const ImageFormat* ImageFormatNamed(const std::string& name);
// The row for a path's last four characters, compared without regard to case and after
// trailing white space is dropped; null when none matches.
const ImageFormat* ImageFormatOfPath(const char* path);

// The file that holds the sectors of an image the format's reader wrote at imagePath: its
// companion, or the image itself.
std::string ImageDataPath(const ImageFormat& format, const std::string& imagePath);
