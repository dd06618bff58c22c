#include "dvdcopy/Udf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <set>

namespace {

constexpr u32 kSectorSize = 2048;
constexpr u32 kAnchorSector = 256;

// Tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1).
constexpr u16 kTagAnchor = 2;
constexpr u16 kTagPartition = 5;
constexpr u16 kTagLogicalVolume = 6;
constexpr u16 kTagTerminator = 8;
constexpr u16 kTagFileSet = 256;
constexpr u16 kTagFileId = 257;
constexpr u16 kTagFileEntry = 261;

constexpr u8 kFileTypeDirectory = 4;

// Anchor Volume Descriptor Pointer: main and reserve sequence extents.
constexpr size_t kAnchorMainLength = 16;
constexpr size_t kAnchorMainLocation = 20;
constexpr size_t kAnchorReserveLength = 24;
constexpr size_t kAnchorReserveLocation = 28;
// Partition Descriptor.
constexpr size_t kPartitionNumber = 22;
constexpr size_t kPartitionStart = 188;
// Logical Volume Descriptor: block size, then the File Set Descriptor's long_ad in the
// logical volume contents use.
constexpr size_t kLvdBlockSize = 212;
constexpr size_t kLvdFsdBlock = 252;
constexpr size_t kLvdFsdPartition = 256;
// File Set Descriptor: the root directory's ICB long_ad.
constexpr size_t kFsdRootBlock = 404;
constexpr size_t kFsdRootPartition = 408;
// File Identifier Descriptor.
constexpr size_t kFidCharacteristics = 18;
constexpr size_t kFidIdentifierLength = 19;
constexpr size_t kFidIcbBlock = 24;
constexpr size_t kFidImplementationUseLength = 36;
constexpr size_t kFidFixedSize = 38;
constexpr u8 kFidDirectory = 0x02;
constexpr u8 kFidParent = 0x08;
// File Entry.
constexpr size_t kFeFileType = 27;
constexpr size_t kFeIcbFlags = 34;
constexpr size_t kFeInformationLength = 56;
constexpr size_t kFeExtendedAttributesLength = 168;
constexpr size_t kFeAllocationLength = 172;
constexpr size_t kFeAllocationDescriptors = 176;

using Sector = std::array<u8, kSectorSize>;

u16 TagOf(const Sector& sector) { return bytes::LoadLe16(sector.data()); }

bool ReadSector(DirectAddress device, u64 lba, Sector* sector) {
  if (lba > 0xFFFFFFFFu) return false;
  return DirectRead10(device, static_cast<u32>(lba), 1, kSectorSize, sector->data());
}

// The extent of a File Entry from its first allocation descriptor, partition-relative.
struct FileEntryInfo {
  bool isDirectory = false;
  bool hasExtent = false;
  u32 firstBlock = 0;
  u32 lastBlock = 0;
  u64 infoLength = 0;
};

bool ReadFileEntry(DirectAddress device, u64 lba, u32 lengthMask, u32 blockSize,
                   FileEntryInfo* info) {
  Sector fe;
  if (!ReadSector(device, lba, &fe) || TagOf(fe) != kTagFileEntry) return false;
  info->isDirectory = fe[kFeFileType] == kFileTypeDirectory;
  info->infoLength = bytes::LoadLe64(&fe[kFeInformationLength]);
  const u32 lengthEa = bytes::LoadLe32(&fe[kFeExtendedAttributesLength]);
  const u32 lengthAd = bytes::LoadLe32(&fe[kFeAllocationLength]);
  const u64 adStart = u64{kFeAllocationDescriptors} + lengthEa;
  // Lengths that run past the sector leave the entry without a usable extent.
  if (adStart + lengthAd > kSectorSize) return true;
  const u8* ad = &fe[static_cast<size_t>(adStart)];
  size_t adSize = 0;
  size_t locationAt = 0;
  switch (bytes::LoadLe16(&fe[kFeIcbFlags]) & 7) {
    case 0:  // short_ad
      adSize = 8;
      locationAt = 4;
      break;
    case 1:  // long_ad
      adSize = 16;
      locationAt = 4;
      break;
    case 2:  // extended_ad
      adSize = 20;
      locationAt = 12;
      break;
    default:  // data inside the entry, or nothing: no extent to read
      return true;
  }
  if (lengthAd == 0 || lengthAd < adSize) return true;
  const u32 length = bytes::LoadLe32(ad) & lengthMask;
  info->firstBlock = bytes::LoadLe32(ad + locationAt);
  const u32 span = length == 0 ? 0 : (length - 1) / blockSize;
  if (u64{info->firstBlock} + span > 0xFFFFFFFFu) return true;
  info->lastBlock = info->firstBlock + span;
  info->hasExtent = true;
  return true;
}

// A sequence of volume descriptors; what it finds is kept across sequences.
struct VolumeFinds {
  bool havePartition = false;
  bool haveVolume = false;
  u32 partitionStart = 0;
  u32 fsdBlock = 0;
};

void ScanSequence(DirectAddress device, u32 location, u32 length, u32 lastLba,
                  VolumeFinds* finds) {
  if (length == 0) return;
  const u32 sectors = (length - 1) / kSectorSize + 1;
  for (u32 i = 0; i < sectors; ++i) {
    const u64 lba = u64{location} + i;
    if (lba > lastLba) return;
    Sector sector;
    const u16 tag = ReadSector(device, lba, &sector) ? TagOf(sector) : 0;
    if (tag == kTagPartition && !finds->havePartition) {
      if (bytes::LoadLe16(&sector[kPartitionNumber]) == 0) {
        finds->havePartition = true;
        finds->partitionStart = bytes::LoadLe32(&sector[kPartitionStart]);
      }
    } else if (tag == kTagLogicalVolume && !finds->haveVolume) {
      // The partition maps are not read: reference 0 is taken as partition number 0.
      if (bytes::LoadLe32(&sector[kLvdBlockSize]) == kSectorSize &&
          bytes::LoadLe16(&sector[kLvdFsdPartition]) == 0) {
        finds->haveVolume = true;
        finds->fsdBlock = bytes::LoadLe32(&sector[kLvdFsdBlock]);
      }
    } else if (tag == kTagTerminator) {
      return;
    }
    if (finds->havePartition && finds->haveVolume) return;
  }
}

UdfNode* NewDirectoryNode(const FileEntryInfo& entry, u32 partitionStart, u32 discLastLba,
                          u32 entrySector) {
  auto* node = new (std::nothrow) UdfNode;
  if (node == nullptr) return nullptr;
  node->partitionStart = partitionStart;
  node->firstBlock = entry.firstBlock;
  node->lastBlock = entry.lastBlock;
  node->remaining = static_cast<i32>(static_cast<u32>(entry.infoLength));
  node->discLastLba = discLastLba;
  node->entrySector = entrySector;
  return node;
}

// The size of the File Identifier Descriptor at offset in the directory buffer, or 0 when it
// does not fit there whole.
size_t FidSizeAt(const std::vector<u8>& buffer, size_t offset) {
  if (offset > buffer.size() || buffer.size() - offset < kFidFixedSize) return 0;
  const u8* fid = buffer.data() + offset;
  const size_t total = kFidFixedSize + bytes::LoadLe16(fid + kFidImplementationUseLength) +
                       fid[kFidIdentifierLength];
  if (total > buffer.size() - offset) return 0;
  return (total + 3) & ~size_t{3};
}

bool IsDeviceName(const std::string& base) {
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL"};
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* n : kNames) {
    if (upper == n) return true;
  }
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// path + "\" + name into a record name, the name cut to the room left. false when not even one
// character of it fits.
bool JoinDiscPath(const char* path, const char* name, char (&out)[kUdfNameSize]) {
  const size_t pathLength = std::strlen(path);
  if (pathLength + 2 > kUdfNameSize - 1) return false;
  const size_t room = kUdfNameSize - 1 - pathLength - 1;
  // Cutting may leave "." or a trailing dot, so the cut name is made safe once more.
  const std::string cut = UdfSafeName(std::string(name).substr(0, room));
  std::memcpy(out, path, pathLength);
  out[pathLength] = '\\';
  const size_t n = std::min(cut.size(), room);
  std::memcpy(out + pathLength + 1, cut.data(), n);
  out[pathLength + 1 + n] = '\0';
  return true;
}

}  // namespace

struct UdfWalkGuard {
  std::set<u32> walked;  // File Entry sectors of the directories walked so far
};

std::string UdfDecodeIdentifier(const u8* identifier, size_t length) {
  std::string name;
  if (length < 2) return name;
  if (identifier[0] & 0x10) {
    for (size_t i = 2; i < length; i += 2) name += static_cast<char>(identifier[i]);
  } else {
    name.assign(reinterpret_cast<const char*>(identifier + 1), length - 1);
  }
  return name;
}

std::string UdfSafeName(std::string name) {
  if (name.empty()) return "_";
  if (name == "." || name == "..") return std::string(name.size(), '_');
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr) c = '_';
  }
  // Windows drops trailing dots and spaces from a component, which would merge names or turn
  // ". ." into a step upwards.
  for (size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
    name[i - 1] = '_';
  }
  const size_t dot = name.find('.');
  if (IsDeviceName(name.substr(0, dot))) {
    std::fill(name.begin(), dot == std::string::npos ? name.end() : name.begin() + dot, '_');
  }
  return name;
}

UdfNode* UdfOpenVolume(DirectAddress device) {
  u32 blockLength = 0;
  u32 lastLba = 0;
  if (!DirectReadCapacity(device, &blockLength, &lastLba)) return nullptr;
  if (blockLength != kSectorSize || lastLba < kAnchorSector) return nullptr;

  Sector anchor;
  if (!ReadSector(device, kAnchorSector, &anchor) || TagOf(anchor) != kTagAnchor) {
    if (!ReadSector(device, lastLba, &anchor) || TagOf(anchor) != kTagAnchor) return nullptr;
  }

  VolumeFinds finds;
  ScanSequence(device, bytes::LoadLe32(&anchor[kAnchorMainLocation]),
               bytes::LoadLe32(&anchor[kAnchorMainLength]), lastLba, &finds);
  if (!finds.havePartition || !finds.haveVolume) {
    ScanSequence(device, bytes::LoadLe32(&anchor[kAnchorReserveLocation]),
                 bytes::LoadLe32(&anchor[kAnchorReserveLength]), lastLba, &finds);
  }
  if (!finds.havePartition || !finds.haveVolume) return nullptr;

  Sector fsd;
  if (!ReadSector(device, u64{finds.partitionStart} + finds.fsdBlock, &fsd) ||
      TagOf(fsd) != kTagFileSet || bytes::LoadLe16(&fsd[kFsdRootPartition]) != 0) {
    return nullptr;
  }
  const u64 rootSector = u64{finds.partitionStart} + bytes::LoadLe32(&fsd[kFsdRootBlock]);
  FileEntryInfo root;
  if (!ReadFileEntry(device, rootSector, 0x7FFFFFFF, kSectorSize, &root) || !root.isDirectory ||
      !root.hasExtent) {
    return nullptr;
  }
  return NewDirectoryNode(root, finds.partitionStart, lastLba, static_cast<u32>(rootSector));
}

UdfNode* UdfNextEntry(DirectAddress device, UdfNode* node) {
  if (node == nullptr) return nullptr;
  if (node->remaining <= 0) {
    node->curFid = nullptr;
    return nullptr;
  }
  size_t offset = 0;
  if (node->curFid != nullptr) {
    offset = static_cast<size_t>(node->curFid - node->dirBuffer.data());
    offset += FidSizeAt(node->dirBuffer, offset);
    node->curFid = node->dirBuffer.data() + std::min(offset, node->dirBuffer.size());
  } else {
    if (node->dirBuffer.empty()) {
      if (node->lastBlock < node->firstBlock || node->blockSize != kSectorSize) return nullptr;
      const u64 blocks = u64{node->lastBlock} - node->firstBlock + 1;
      const u64 size = blocks * node->blockSize;
      const u64 lastSector = u64{node->partitionStart} + node->lastBlock;
      // The extent comes from the disc: it must lie on it and be of a sane size.
      if (size > kUdfMaxDirectoryBytes || lastSector > node->discLastLba) return nullptr;
      node->dirBuffer.resize(static_cast<size_t>(size));
      if (!DirectRead10(device, node->partitionStart + node->firstBlock,
                        static_cast<u16>(blocks), kSectorSize, node->dirBuffer.data())) {
        node->dirBuffer.clear();
        return nullptr;
      }
    }
    node->curFid = node->dirBuffer.data();
  }

  const size_t fidSize = FidSizeAt(node->dirBuffer, offset);
  if (fidSize == 0) return nullptr;
  const u8* fid = node->curFid;
  if (bytes::LoadLe16(fid) != kTagFileId) return nullptr;

  node->remaining -= static_cast<i32>(fidSize);
  node->isDirectory = (fid[kFidCharacteristics] & kFidDirectory) ? 1 : 0;
  node->isParent = (fid[kFidCharacteristics] & kFidParent) ? 1 : 0;
  const size_t idLength = fid[kFidIdentifierLength];
  const u8* id = fid + kFidFixedSize + bytes::LoadLe16(fid + kFidImplementationUseLength);
  std::string name = UdfSafeName(UdfDecodeIdentifier(id, idLength));
  if (name.size() > kUdfNameSize - 1) name.resize(kUdfNameSize - 1);
  std::memcpy(node->name, name.data(), name.size());
  node->name[name.size()] = '\0';
  return node;
}

UdfNode* UdfOpenDirectory(DirectAddress device, const UdfNode* node) {
  if (node == nullptr || !node->isDirectory || node->isParent || node->curFid == nullptr) {
    return nullptr;
  }
  const u64 sector = u64{node->partitionStart} + bytes::LoadLe32(node->curFid + kFidIcbBlock);
  FileEntryInfo entry;
  if (!ReadFileEntry(device, sector, node->lengthMask, node->blockSize, &entry) ||
      !entry.isDirectory || !entry.hasExtent) {
    return nullptr;
  }
  UdfNode* child =
      NewDirectoryNode(entry, node->partitionStart, node->discLastLba, static_cast<u32>(sector));
  if (child == nullptr) return nullptr;
  std::memcpy(child->name, node->name, sizeof(child->name));
  child->blockSize = node->blockSize;
  child->lengthMask = node->lengthMask;
  child->guard = node->guard;
  return child;
}

bool UdfGetFileExtent(DirectAddress device, const UdfNode* node, u32* first, u32* last,
                      u64* infoLength) {
  if (node == nullptr || node->curFid == nullptr) return false;
  const u64 sector = u64{node->partitionStart} + bytes::LoadLe32(node->curFid + kFidIcbBlock);
  FileEntryInfo entry;
  if (!ReadFileEntry(device, sector, node->lengthMask, node->blockSize, &entry) ||
      !entry.hasExtent) {
    return false;
  }
  const u64 firstSector = u64{node->partitionStart} + entry.firstBlock;
  const u64 lastSector = u64{node->partitionStart} + entry.lastBlock;
  if (lastSector > 0xFFFFFFFFu) return false;
  *first = static_cast<u32>(firstSector);
  *last = static_cast<u32>(lastSector);
  if (infoLength != nullptr) *infoLength = entry.infoLength;
  return true;
}

void UdfFreeNode(UdfNode* node) { delete node; }

int UdfWalk(DirectAddress device, const char* path, int* count, UdfNode* node,
            UdfFileRecord* list) {
  if (node->guard != nullptr && !node->guard->walked.insert(node->entrySector).second) {
    return *count;
  }
  while (UdfNextEntry(device, node) != nullptr) {
    if (node->isParent) continue;
    if (node->isDirectory) {
      // Once the list is full nothing below can be listed; the rest is not read.
      if (*count >= kUdfMaxFiles) continue;
      char childPath[kUdfNameSize];
      if (!JoinDiscPath(path, node->name, childPath)) continue;
      if (UdfNode* child = UdfOpenDirectory(device, node)) {
        UdfWalk(device, childPath, count, child, list);
        UdfFreeNode(child);
      }
      continue;
    }
    if (*count >= kUdfMaxFiles) continue;
    UdfFileRecord& record = list[*count];
    record = UdfFileRecord{};
    if (!JoinDiscPath(path, node->name, record.name)) continue;
    u32 first = 0;
    u32 last = 0;
    u64 size = 0;
    // A file whose extent cannot be found stays listed, as an empty file.
    if (UdfGetFileExtent(device, node, &first, &last, &size)) {
      record.fileLba = first;
      record.fileSectors = last - first + 1;
      record.fileSize = size;
    }
    *count += 1;
  }
  return *count;
}

int UdfListFiles(DirectAddress device, UdfFileRecord* list) {
  UdfNode* root = UdfOpenVolume(device);
  if (root == nullptr) return 0;
  UdfWalkGuard guard;
  root->guard = &guard;
  int count = 0;
  UdfWalk(device, "", &count, root, list);
  UdfFreeNode(root);
  return count;
}
