// MDS/MDF images: a data file (".mdf") holding the disc's sectors one after another, all of one
// size (2048, 2352 or 2448 bytes), with nothing before, between or after them, and a small
// little-endian descriptor (".mds") recording the sessions and tracks and where each track lies
// in the data file. MdsImage.cpp is the one place that knows the descriptor's offsets.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "disc/DiscInfo.h"
#include "image/ReadRequest.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// The data file beside a descriptor, the one the descriptor's "*.mdf" names: the descriptor's
// path with its extension made ".mdf", letter case kept (D:\Images\Disc.MDS gives
// D:\Images\Disc.mdf).
std::string MdsDataFilePath(const std::string& descriptorPath);

// The descriptor of a disc that has just been read: the CD layout (398 + 88 bytes a track) when
// discClass is 2, else the DVD layout (4314 bytes, one track over sectorCount sectors of 2048
// bytes). Taken from the record: discClass, sessionCount, sectorCount, trackCount (at most 99),
// bytesPerSector and, per row, dataMode, startLba, length and fpos1.
std::vector<u8> BuildMdsDescriptor(const DiscInfo& disc);

// Writes BuildMdsDescriptor's bytes to path, replacing any file there. 1 written; 0 when the file
// cannot be created ("Cann't create file %s" in the log) or not every byte was written.
int WriteMdsDescriptor(const std::string& path, const DiscInfo& disc);

enum class MdsParse {
  Parsed,
  NotDescriptor,  // no "MEDIA DESCRIPTOR" signature in the first 16 bytes
  Damaged,        // an offset, count or walk leads outside the bytes, or a track number is not 1..99
};

// Fills info from the bytes of a descriptor, everything but imagePath. info is cleared first and
// stays cleared unless the result is Parsed. Nothing outside `descriptor` is read and no row
// outside the 99-row track table is written, whatever the bytes say.
MdsParse ParseMdsDescriptor(std::span<const u8> descriptor, ImageInfo* info);

// Describes an MDS/MDF image for the burn from its descriptor at path. 1 parsed; 0 the file
// cannot be opened, is no descriptor or is damaged, with a log line each and info all zero.
int GetMDSImageInfo(const char* path, ImageInfo* info);

// Reads a single-session CD or a DVD into an MDS/MDF pair: the data file first, then the
// descriptor at path. readMode 0 reads 2048-byte user data, 1 raw 2352-byte sectors, 2 raw
// sectors with 96 bytes of raw P-W (any other value reads as 0); READ_MODE_BY_DISC chooses
// (ChooseReadMode), and a CD with audio tracks is read raw whatever was asked. The transfer size
// is found once for the disc, from 32 sectors down, at the first track's start. A block that
// fails is read again sector by sector, the blocks that fail after it are written as zeros, and
// once a block reads again (or at a track's end) every sector left as zeros is read once more on
// its own and written over its zeros if it reads.
//
// Results: 1 image complete; 2 aborted by the host (files deleted, flag back at 0); 0 a
// multi-session disc, a file not created or written, a read error with continueOnError 0; -1
// nothing to read (no medium, door open, blank disc, no tracks, a failed inspection); -3 out of
// memory; -4 no sector of the disc reads in the mode nor raw. Whenever the result is not 1, no
// image file remains; refusals before the read leave files at the paths alone.
// request.imagePath is the descriptor's.
i32 GetCDimageMDS(const ReadRequest& request);
