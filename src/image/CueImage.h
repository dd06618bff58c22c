// CUE/BIN images: a BIN file of raw 2352-byte CD sectors, track after track, and the CUE sheet
// that names it and gives each track's mode and start time.
#pragma once

#include <string>

#include "disc/DiscInfo.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// Reads a single-session CD into a BIN file with READ CD raw sectors and writes its CUE sheet
// first. The number of sectors per read is probed at the start of every track (in readMode's
// ReadSectors mode; mode 0 on a DVD); a chunk that fails is stored as zeros and, once the next
// chunk reads, read again sector by sector and written over its own place.
// Results: 1 read; 2 aborted by the host (sheet and BIN deleted, flag back at 0); 0 a
// multi-session disc, a path not ending in ".cue", the BIN could not be created or written, or a
// read failed with continueOnError 0; -1 no medium or door open; -3 out of memory; -4 the drive
// took no block count in the probe. request.imagePath is the sheet's path.
i32 GetCDimageCUE(const ReadRequest& request);

// The BIN beside a sheet: the sheet's path in lower case with every ".cue" made ".bin"
// (D:\Rips\Game.cue gives d:\rips\game.bin).
std::string CueBinPath(const std::string& cuePath);

// Writes the sheet for the disc: the FILE line with the BIN's upper-cased name, then per track
// a TRACK line (AUDIO, MODE2/2352 or MODE1/2352, numbered in table order) and an INDEX 01 line
// with the track's offset in the BIN. 0 when the path has no folder part (no backslash, or only
// a leading one) and nothing was written; 1 otherwise, also when the file could not be created
// (the host has been told by a message box then).
int WriteCueSheet(const std::string& cuePath, const DiscInfo& disc);

// Describes a CUE sheet and its BIN for the burn. The sheet is read as WriteCueSheet lays it
// out: the BIN's name in double quotes on the first line, then per track one TRACK line, an
// optional PREGAP line and one INDEX line ending in mm:ss:ff. 1 described; 2 the BIN size is not
// a multiple of 2352; 0 the sheet cannot be opened, its first line names no file, it has more
// than 99 tracks, or the BIN cannot be opened. info is cleared first whatever the outcome.
int GetCUEImageInfo(const char* cuePath, ImageInfo* info);
