// A UDF reader over raw sector reads, enough for a plain single-partition DVD: 2048-byte
// blocks, one partition, File Entries (not Extended File Entries) and one extent per file. It
// lists every file of the volume with the place of its data, so that the copy can read the
// sectors itself and go on past damaged ones.
//
// Everything on the disc is untrusted: names are made safe for the host's file system before
// anyone joins them to a folder, directory extents are checked against the disc and a size
// limit, and descriptor lengths that run past their sector or buffer end the walk there.
#pragma once

#include <string>
#include <vector>

#include "dvdcopy/Direct.h"
#include "platform/Bytes.h"

inline constexpr int kUdfMaxFiles = 3000;
inline constexpr size_t kUdfNameSize = 256;
// A directory is read into memory whole; nothing on a DVD comes near this.
inline constexpr u32 kUdfMaxDirectoryBytes = 16u << 20;

struct UdfWalkGuard;

// The reader's handle on one directory. Allocate through UdfOpenVolume or UdfOpenDirectory,
// free with UdfFreeNode.
struct UdfNode {
  // The name of the entry UdfNextEntry decoded last, already made safe (in a subdirectory's new
  // node: the subdirectory's own name until then).
  char name[kUdfNameSize] = {};
  u32 isDirectory = 1;
  u32 isParent = 0;
  // ANDed with every extent length: the top bit belongs to the extent type.
  u32 lengthMask = 0x7FFFFFFF;
  std::vector<u8> dirBuffer;  // the whole directory, empty until the first UdfNextEntry
  const u8* curFid = nullptr;  // the current File Identifier Descriptor in dirBuffer
  u32 partitionStart = 0;     // every logical block number is relative to it
  u32 firstBlock = 0;          // the directory's extent, partition-relative, inclusive
  u32 lastBlock = 0;
  u32 blockSize = 2048;
  i32 remaining = 0;  // bytes of the directory's information length not yet walked

  // Last LBA of the disc: no extent may reach past it.
  u32 discLastLba = 0;
  // Absolute sector of this directory's own File Entry.
  u32 entrySector = 0;
  // Shared by all nodes of one listing, so that no directory is walked twice (a disc may link a
  // directory into itself).
  UdfWalkGuard* guard = nullptr;
};

// One listed file.
struct UdfFileRecord {
  // The file's path from the root, each level introduced by a backslash
  // (\VIDEO_TS\VTS_01_1.VOB), every component safe for the host's file system.
  char name[kUdfNameSize] = {};
  u32 fileLba = 0;      // absolute sector of the first block
  u32 fileSectors = 0;  // 2048-byte sectors of its extent (0: none found)
  u64 fileSize = 0;     // the File Entry's information length, in bytes
};

UdfNode* UdfOpenVolume(DirectAddress device);
// Moves to the next File Identifier Descriptor; null at the end of the directory or when it
// cannot be read.
UdfNode* UdfNextEntry(DirectAddress device, UdfNode* node);
// The node of the subdirectory the current entry names; null for a file, the parent entry, or
// a directory whose File Entry cannot be used.
UdfNode* UdfOpenDirectory(DirectAddress device, const UdfNode* node);
// Absolute first and last sector of the current entry's data, and its information length.
bool UdfGetFileExtent(DirectAddress device, const UdfNode* node, u32* first, u32* last,
                      u64* infoLength = nullptr);
void UdfFreeNode(UdfNode* node);
// Appends the files of the directory and all its subdirectories to list (3000 entries at most).
int UdfWalk(DirectAddress device, const char* path, int* count, UdfNode* node,
            UdfFileRecord* list);
// Lists the volume's files into list, which holds kUdfMaxFiles records. 0 when the volume
// cannot be opened.
int UdfListFiles(DirectAddress device, UdfFileRecord* list);

// An OSTA compressed identifier as the reader keeps it: 8-bit characters as they are, 16-bit
// ones by their low byte. Not yet made safe.
std::string UdfDecodeIdentifier(const u8* identifier, size_t length);
// A path component safe to join to a folder: every character the host file system refuses
// (separators, colon, wildcards, control characters), and trailing dots and spaces, become
// "_"; an empty name, "." and ".." are replaced the same way, and so are device names.
std::string UdfSafeName(std::string name);
