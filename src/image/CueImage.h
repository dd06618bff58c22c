// CUE/BIN images: a BIN file of raw 2352-byte CD sectors, track after track, and the CUE sheet
// that names it and gives each track's mode and start time.
#pragma once

#include <string>

#include "disc/CdText.h"
#include "disc/DiscInfo.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// Reads a single-session CD into a BIN file of raw sectors (READ CD) and writes its CUE sheet
// first. readMode is not used: the data, the read-mode check and the number of sectors per read
// (probed at the start of every track) all go raw. A chunk that fails is stored as zeros and,
// once a chunk reads again (or at the track's end), read again sector by sector and written over
// its own place, so that only sectors that do not read stay zero.
// Results: 1 read; 2 aborted by the host (sheet and BIN deleted, flag back at 0); 0 a DVD, a
// multi-session disc, a path not ending in ".cue", the sheet or the BIN could not be created or
// written, or a read failed with continueOnError 0; -1 nothing to read (no medium, door open, a
// blank disc, no tracks, a failed inspection); -3 out of memory; -4 no sector of the disc reads
// raw. Whatever the result but 1, no file is left; when nothing was read (0 and -1 before the
// read, -4) a file already at the path is left as it was. request.imagePath is the sheet's path;
// its readMode is not used.
i32 GetCDimageCUE(const ReadRequest& request);

// The BIN beside a sheet: the sheet's path with its extension made ".bin", letter case kept
// (D:\Rips\Game.cue gives D:\Rips\Game.bin).
std::string CueBinPath(const std::string& cuePath);

// Writes the sheet for the disc: the FILE line with the BIN's name as it is on disk, then per
// track a TRACK line (AUDIO, MODE2/2352 or MODE1/2352, numbered in table order), a PREGAP line
// when the disc has sectors between the track before and this one that the BIN does not hold,
// and an INDEX 01 line with the track's offset in the BIN. 1 written; 0 when the path has no
// folder part (no backslash, or only a leading one) or the file could not be created (the host
// has been told by a message box then).
// cdText: TITLE, PERFORMER and SONGWRITER for the disc and its tracks (null: none).
// The sheet's TITLE, PERFORMER and SONGWRITER lines, before the first TRACK for the disc and after
// each TRACK for it (packs stay empty: a sheet keeps the text, not the packs).
CdText ReadCueCdText(const std::string& cuePath);
int WriteCueSheet(const std::string& cuePath, const DiscInfo& disc, const CdText* cdText = nullptr);

// Describes a CUE sheet and its BIN files for the burn, read as CUE sheets are written by every
// tool: INDEX times are offsets into the FILE they follow; INDEX 00 starts a track's pregap
// inside the file (which the track before ends at); PREGAP and POSTGAP are sectors no file
// holds; several FILEs follow one another as one run of sectors (imagePath[0], [1], ...), and
// fpos1..fpos3 are offsets into that run. startLba is the track's address on the disc the sheet
// describes (LBA 0 at track 1's INDEX 01), sectorCount the disc's end. FILE names are taken
// from the first to the last double quote, or unquoted up to the last word; names without a
// drive are beside the sheet. Only BINARY files of 2352-byte tracks (AUDIO, MODE1/2352,
// MODE2/2352) are taken. 1 described; 2 a BIN size is not a multiple of 2352; 0 the sheet or a
// BIN cannot be opened, or the sheet is refused (a log line says why). info is cleared first.
int GetCUEImageInfo(const char* cuePath, ImageInfo* info);

// Why a sheet was not taken, for a host to say: the sheet's line (1-based; 0 when the sheet as
// a whole is at fault) and the reason. A line the parser does not know is passed over, but the
// first one is named here when the sheet fails, as a likely cause.
struct SheetProblem {
  u32 line = 0;
  std::string why;
};
// GetCUEImageInfo that also says why it refused.
int GetCUEImageInfoWhy(const char* cuePath, ImageInfo* info, SheetProblem* problem);
