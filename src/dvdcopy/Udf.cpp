#include "dvdcopy/Udf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/Paths.h"

namespace {

constexpr u32 kSectorSize = 2048;
constexpr u32 kAnchorSector = 256;
// A volume descriptor sequence is 16 sectors or a little more; a longer one is not read past
// this.
constexpr u32 kMaxSequenceSectors = 256;
// Allocation extent descriptors followed for one file or directory.
constexpr u32 kMaxContinuations = 4096;

// Tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1).
constexpr u16 kTagAnchor = 2;
constexpr u16 kTagPartition = 5;
constexpr u16 kTagLogicalVolume = 6;
constexpr u16 kTagTerminator = 8;
constexpr u16 kTagFileSet = 256;
constexpr u16 kTagFileId = 257;
constexpr u16 kTagAllocationExtent = 258;
constexpr u16 kTagFileEntry = 261;
constexpr u16 kTagExtendedFileEntry = 266;

constexpr u8 kFileTypeDirectory = 4;

// Anchor Volume Descriptor Pointer: main and reserve sequence extents.
constexpr size_t kAnchorMainLength = 16;
constexpr size_t kAnchorMainLocation = 20;
constexpr size_t kAnchorReserveLength = 24;
constexpr size_t kAnchorReserveLocation = 28;
// Partition Descriptor.
constexpr size_t kPartitionNumber = 22;
constexpr size_t kPartitionStart = 188;
constexpr size_t kPartitionLength = 192;
// Logical Volume Descriptor: block size, then the File Set Descriptor's long_ad in the
// logical volume contents use, then the partition maps.
constexpr size_t kLvdBlockSize = 212;
constexpr size_t kLvdFsdBlock = 252;
constexpr size_t kLvdFsdPartition = 256;
constexpr size_t kLvdMapTableLength = 264;
constexpr size_t kLvdMapCount = 268;
constexpr size_t kLvdMaps = 440;
// Partition maps (3/10.7): type 1 names a partition; type 2 a partition of a kind its entity
// identifier says, of which the metadata partition of UDF 2.50 is read (UDF 2.2.10).
constexpr u8 kMapType1 = 1;
constexpr u8 kMapType2 = 2;
constexpr size_t kMap1Partition = 4;
constexpr size_t kMap2Identifier = 5;  // the identifier of the entity at 4, past its flags
constexpr size_t kMap2Partition = 38;
constexpr size_t kMap2MetadataFile = 40;
constexpr size_t kMap2MirrorFile = 44;
constexpr size_t kMap2Size = 64;
constexpr char kMetadataPartitionId[] = "*UDF Metadata Partition";
// Partition maps a volume may have; more are not read.
constexpr size_t kMaxPartitionMaps = 8;
// File Set Descriptor: the root directory's ICB long_ad.
constexpr size_t kFsdRootBlock = 404;
constexpr size_t kFsdRootPartition = 408;
// File Identifier Descriptor.
constexpr size_t kFidCharacteristics = 18;
constexpr size_t kFidIdentifierLength = 19;
constexpr size_t kFidIcbBlock = 24;
constexpr size_t kFidIcbPartition = 28;
constexpr size_t kFidImplementationUseLength = 36;
constexpr size_t kFidFixedSize = 38;
constexpr u8 kFidDirectory = 0x02;
constexpr u8 kFidDeleted = 0x04;
constexpr u8 kFidParent = 0x08;
// ICB tag, the same in both kinds of entry.
constexpr size_t kIcbFileType = 27;
constexpr size_t kIcbFlags = 34;
constexpr u16 kIcbAllocationMask = 7;
// File Entry (4/14.9) and Extended File Entry (4/14.17): where their fields differ.
constexpr size_t kEntryInformationLength = 56;
struct EntryLayout {
  size_t modificationTime;
  size_t extendedAttributesLength;
  size_t allocationLength;
  size_t extendedAttributes;  // the allocation descriptors follow them
};
constexpr EntryLayout kFileEntryLayout{84, 168, 172, 176};
constexpr EntryLayout kExtendedEntryLayout{92, 208, 212, 216};
// Allocation Extent Descriptor (4/14.5).
constexpr size_t kAedLength = 20;
constexpr size_t kAedDescriptors = 24;
// Extent length: 30 bits of length, 2 of type (4/14.14.1.1).
constexpr u32 kExtentLengthMask = 0x3FFFFFFF;
constexpr u32 kExtentRecorded = 0;
constexpr u32 kExtentContinuation = 3;
// Timestamp (1/7.3).
constexpr size_t kTimestampSize = 12;

using Sector = std::array<u8, kSectorSize>;

u16 TagOf(const u8* sector) { return bytes::LoadLe16(sector); }

// A descriptor, an entry or a directory sector is read as file data is: again after a failure,
// so that one transient error does not cost the volume, a directory or a file.
bool ReadSector(DirectAddress device, u64 lba, Sector* sector) {
  if (lba > 0xFFFFFFFFu) return false;
  for (int attempt = 0; attempt < kUdfMetadataAttempts; ++attempt) {
    if (DirectRead10(device, static_cast<u32>(lba), 1, kSectorSize, sector->data())) return true;
  }
  return false;
}

bool AbortSet(const u32* flag) {
  return flag != nullptr &&
         std::atomic_ref<u32>(*const_cast<u32*>(flag)).load(std::memory_order_relaxed) != 0;
}

// A block of the logical volume: its partition reference number and the block in it.
struct Address {
  u16 partition = 0;
  u32 block = 0;
  u64 Key() const { return (u64{partition} << 32) | block; }
};

// What a partition reference number of the volume names.
struct Partition {
  enum class Kind { Physical, Metadata, Unread };
  Kind kind = Kind::Unread;
  u32 start = 0;   // physical: the first sector; metadata: that of the partition it lies in
  u32 length = 0;  // physical: blocks, 0 when the descriptor gives none
  // Metadata: the metadata file's extents and its mirror's, as runs of physical-partition
  // blocks that follow each other in the metadata partition (first kNoBlock: a hole).
  struct Run {
    u32 first = 0;
    u32 blocks = 0;
  };
  std::vector<Run> main;
  std::vector<Run> mirror;
};
constexpr u32 kNoBlock = 0xFFFFFFFFu;

struct Volume {
  std::vector<Partition> partitions;  // by reference number
  u32 lastLba = 0;
};

// The sector of a block, and how many blocks from it on follow it on the disc (at least 1).
// false when the partition does not hold the block.
bool Locate(const Volume& volume, Address address, bool mirror, u64* lba, u32* following) {
  if (address.partition >= volume.partitions.size()) return false;
  const Partition& p = volume.partitions[address.partition];
  if (p.kind == Partition::Kind::Physical) {
    if (p.length != 0 && address.block >= p.length) return false;
    *lba = u64{p.start} + address.block;
    *following = p.length != 0 ? p.length - address.block : kNoBlock - address.block;
    return true;
  }
  if (p.kind != Partition::Kind::Metadata) return false;
  u64 at = 0;
  for (const Partition::Run& run : mirror ? p.mirror : p.main) {
    if (address.block < at + run.blocks) {
      if (run.first == kNoBlock) return false;
      const u32 into = static_cast<u32>(address.block - at);
      *lba = u64{p.start} + run.first + into;
      *following = run.blocks - into;
      return true;
    }
    at += run.blocks;
  }
  return false;
}

bool HasMirror(const Volume& volume, u16 partition) {
  return partition < volume.partitions.size() && !volume.partitions[partition].mirror.empty();
}

// A (Extended) File Entry with its data laid out as extents.
struct Entry {
  bool isDirectory = false;
  u64 informationLength = 0;
  u64 length = 0;  // what the extents cover, at most the information length
  u64 sectors = 0;
  std::vector<UdfExtent> extents;
  // Of each extent, its first sector in the metadata's mirror (0: none), for a directory whose
  // main copy does not read.
  std::vector<u32> mirrors;
  u32 problems = 0;
  bool hasTime = false;
  i64 seconds = 0;
  u32 nanoseconds = 0;
};

// Shared by the whole walk: what has been read, and what is left of the bounds.
struct Walk {
  DirectAddress device = 0;
  Volume volume;
  const u32* abortFlag = nullptr;
  UdfVisitor* visitor = nullptr;
  UdfWalkResult* result = nullptr;
  UdfEntryMemo* memo = nullptr;
  std::set<u64> visitedEntries;  // directory entries walked (Address keys)
  std::set<u32> visitedExtents;  // first sectors of directory extents read
  u64 directoryBytes = 0;
  size_t extents = 0;
  std::string path;  // of the directory being walked ("" the root)
  // Files of the directory being walked, taken together up to kUdfBatchFiles at a time: their
  // entries, where they lie close to each other, are read up to kUdfChunkSectors at once.
  std::vector<UdfFileRecord> records;
  // Entry sectors read at once (to be taken from here), and how many the next structure read
  // may take together: the entries of the files that follow.
  std::vector<u8> ahead;
  u64 aheadLba = 0;
  u32 aheadCount = 0;
  u32 aheadWanted = 1;
  // After a read of several entries fails, the sectors it would have covered are read one by
  // one: a damaged place costs one failed read more, not one per entry.
  u64 noAheadBefore = 0;
};

// One sector of the volume's structures (at most `following` of them lie side by side from
// it), from the entries read ahead when they hold it.
bool ReadStructure(Walk* walk, u64 lba, u32 following, Sector* sector) {
  if (lba >= walk->aheadLba && lba < walk->aheadLba + walk->aheadCount) {
    std::memcpy(sector->data(), walk->ahead.data() + (lba - walk->aheadLba) * kSectorSize,
                kSectorSize);
    return true;
  }
  if (walk->aheadWanted > 1 && lba >= walk->noAheadBefore && lba < walk->volume.lastLba) {
    const u32 n =
        static_cast<u32>(std::min<u64>({walk->aheadWanted, following, DirectState.readSectors,
                                        u64{walk->volume.lastLba} - lba + 1}));
    walk->ahead.resize(size_t{kUdfChunkSectors} * kSectorSize);
    if (n > 1 && DirectRead10(walk->device, static_cast<u32>(lba), static_cast<u16>(n), kSectorSize,
                              walk->ahead.data())) {
      walk->aheadLba = lba;
      walk->aheadCount = n;
      std::memcpy(sector->data(), walk->ahead.data(), kSectorSize);
      return true;
    }
    walk->aheadCount = 0;
    if (n > 1 && !DirectTransferRefused(static_cast<u16>(n))) walk->noAheadBefore = lba + n;
  }
  return ReadSector(walk->device, lba, sector);
}

// A block of the volume's structures; of the metadata partition, from the mirror when the main
// copy does not read. *lba (if given) receives the sector read.
bool ReadBlock(Walk* walk, Address address, Sector* sector, u64* lba = nullptr) {
  for (bool mirror : {false, true}) {
    if (mirror && !HasMirror(walk->volume, address.partition)) break;
    u64 at = 0;
    u32 following = 0;
    if (!Locate(walk->volume, address, mirror, &at, &following) || at > walk->volume.lastLba)
      continue;
    if (ReadStructure(walk, at, following, sector)) {
      if (lba != nullptr) *lba = at;
      return true;
    }
  }
  return false;
}

// The allocation descriptors of an entry, followed through their continuation extents.
class DescriptorReader {
 public:
  // partition: the entry's own, which short descriptors refer to.
  DescriptorReader(Walk* walk, u16 kind, u16 partition, const u8* area, size_t length)
      : walk_(walk), kind_(kind), partition_(partition), area_(area, area + length) {}

  // The next descriptor: false at the end of the list (length 0, or what cannot be read).
  bool Next(u32* type, u32* bytes, Address* where) {
    const size_t size = kind_ == 0 ? 8 : kind_ == 1 ? 16 : 20;
    const size_t locationAt = kind_ == 2 ? 12 : 4;
    while (true) {
      if (at_ + size > area_.size()) return false;
      const u8* ad = area_.data() + at_;
      at_ += size;
      const u32 raw = bytes::LoadLe32(ad);
      *type = raw >> 30;
      *bytes = raw & kExtentLengthMask;
      where->block = bytes::LoadLe32(ad + locationAt);
      where->partition = kind_ == 0 ? partition_ : bytes::LoadLe16(ad + locationAt + 4);
      if (*bytes == 0) return false;
      if (*type != kExtentContinuation) return true;
      if (!Continue(*where)) return false;
    }
  }

  bool Refused() const { return refused_; }

 private:
  bool Continue(Address where) {
    if (++continuations_ > kMaxContinuations || !seen_.insert(where.Key()).second) {
      refused_ = true;
      return false;
    }
    Sector aed;
    if (!ReadBlock(walk_, where, &aed) || TagOf(aed.data()) != kTagAllocationExtent) {
      refused_ = true;
      return false;
    }
    const u32 length = bytes::LoadLe32(&aed[kAedLength]);
    if (length > kSectorSize - kAedDescriptors) {
      refused_ = true;
      return false;
    }
    area_.assign(aed.begin() + kAedDescriptors, aed.begin() + kAedDescriptors + length);
    at_ = 0;
    return true;
  }

  Walk* walk_;
  u16 kind_;
  u16 partition_;
  std::vector<u8> area_;
  size_t at_ = 0;
  u32 continuations_ = 0;
  std::set<u64> seen_;
  bool refused_ = false;
};

// together: how many blocks from address on hold entries that the walk will read next (1 when
// it does not know), which are then read at once.
bool ReadEntry(Walk* walk, Address address, Entry* entry, u32 together = 1) {
  Sector fe;
  u64 lba = 0;
  walk->aheadWanted = together;
  const bool read = ReadBlock(walk, address, &fe, &lba);
  walk->aheadWanted = 1;
  if (!read) return false;
  const u16 tag = TagOf(fe.data());
  if (tag != kTagFileEntry && tag != kTagExtendedFileEntry) return false;
  const EntryLayout& layout = tag == kTagFileEntry ? kFileEntryLayout : kExtendedEntryLayout;
  entry->isDirectory = fe[kIcbFileType] == kFileTypeDirectory;
  entry->informationLength = bytes::LoadLe64(&fe[kEntryInformationLength]);
  entry->hasTime =
      UdfDecodeTimestamp(&fe[layout.modificationTime], &entry->seconds, &entry->nanoseconds);
  const u32 lengthEa = bytes::LoadLe32(&fe[layout.extendedAttributesLength]);
  const u32 lengthAd = bytes::LoadLe32(&fe[layout.allocationLength]);
  const u64 adStart = u64{layout.extendedAttributes} + lengthEa;
  // Lengths that run past the sector leave the entry without usable data.
  if (adStart + lengthAd > kSectorSize) return false;
  const u64 wanted = entry->informationLength;
  const u16 kind = bytes::LoadLe16(&fe[kIcbFlags]) & kIcbAllocationMask;

  if (kind == 3) {
    // The data is the allocation descriptors' area itself.
    const u64 n = std::min<u64>(wanted, lengthAd);
    if (n != 0) {
      entry->extents.push_back(UdfExtent{UdfExtent::Kind::Embedded, static_cast<u16>(adStart),
                                         static_cast<u32>(lba), n});
    }
    entry->length = n;
    if (n < wanted) entry->problems |= UDF_EXTENTS_SHORT;
    return true;
  }
  if (kind > 3) return false;

  // Zeros of unrecorded extents are not read, but are written: no more of them than the disc
  // could hold.
  const u64 discBytes = (u64{walk->volume.lastLba} + 1) * kSectorSize;
  u64 zeros = 0;
  DescriptorReader reader(walk, kind, address.partition, &fe[static_cast<size_t>(adStart)],
                          lengthAd);
  u32 type = 0;
  u32 length = 0;
  Address where;
  while (entry->length < wanted && reader.Next(&type, &length, &where)) {
    if (walk->extents >= kUdfMaxExtents) {
      entry->problems |= UDF_EXTENTS_BOUND;
      break;
    }
    const u64 n = std::min<u64>(length, wanted - entry->length);
    // A recorded extent is where its partition puts it: in pieces, when that is the metadata
    // partition and the metadata file's own extents divide it.
    std::vector<UdfExtent> pieces;
    std::vector<u32> pieceMirrors;
    if (type == kExtentRecorded) {
      u64 left = n;
      u32 block = where.block;
      bool outside = false;
      while (left > 0) {
        u64 first = 0;
        u32 following = 0;
        if (!Locate(walk->volume, Address{where.partition, block}, false, &first, &following)) {
          outside = true;
          break;
        }
        u64 mirror = 0;
        u32 mirrorFollowing = 0;
        if (HasMirror(walk->volume, where.partition) &&
            Locate(walk->volume, Address{where.partition, block}, true, &mirror,
                   &mirrorFollowing) &&
            mirror + mirrorFollowing - 1 <= walk->volume.lastLba) {
          following = std::min(following, mirrorFollowing);
        } else {
          mirror = 0;
        }
        const u64 sectors = std::min<u64>((left + kSectorSize - 1) / kSectorSize, following);
        if (first + sectors - 1 > walk->volume.lastLba) {
          outside = true;
          break;
        }
        UdfExtent piece;
        piece.lba = static_cast<u32>(first);
        piece.bytes = std::min<u64>(left, sectors * kSectorSize);
        pieces.push_back(piece);
        pieceMirrors.push_back(static_cast<u32>(mirror));
        entry->sectors += sectors;
        left -= piece.bytes;
        block += static_cast<u32>(sectors);
      }
      if (outside) {
        entry->problems |= UDF_EXTENT_OUTSIDE;
        break;
      }
    } else {
      zeros += n;
      if (zeros > discBytes) {
        entry->problems |= UDF_EXTENTS_BOUND;
        break;
      }
      UdfExtent extent;
      extent.kind = UdfExtent::Kind::Zeros;
      extent.bytes = n;
      pieces.push_back(extent);
      pieceMirrors.push_back(0);
    }
    bool bounded = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const UdfExtent& extent = pieces[i];
      const u32 mirror = pieceMirrors[i];
      // Runs that continue each other are one read (in the mirror as well, when there is one).
      UdfExtent* last = entry->extents.empty() ? nullptr : &entry->extents.back();
      const u32 lastMirror = entry->mirrors.empty() ? 0 : entry->mirrors.back();
      if (last != nullptr && last->kind == extent.kind &&
          extent.kind == UdfExtent::Kind::Recorded && last->bytes % kSectorSize == 0 &&
          u64{last->lba} + last->bytes / kSectorSize == extent.lba &&
          last->bytes + extent.bytes <= kExtentLengthMask &&
          ((lastMirror == 0 && mirror == 0) ||
           (lastMirror != 0 && u64{lastMirror} + last->bytes / kSectorSize == mirror))) {
        last->bytes += extent.bytes;
      } else {
        if (walk->extents >= kUdfMaxExtents) {
          bounded = true;
          break;
        }
        entry->extents.push_back(extent);
        entry->mirrors.push_back(mirror);
        walk->extents += 1;
      }
      entry->length += extent.bytes;
    }
    if (bounded) {
      entry->problems |= UDF_EXTENTS_BOUND;
      break;
    }
  }
  if (reader.Refused()) entry->problems |= UDF_EXTENTS_SHORT;
  if (entry->length < wanted && entry->problems == 0) entry->problems |= UDF_EXTENTS_SHORT;
  return true;
}

// A sequence of volume descriptors; what it finds is kept across sequences.
struct VolumeFinds {
  // Partition descriptors by partition number: first sector and length in blocks.
  std::vector<std::pair<u16, std::pair<u32, u32>>> partitions;
  bool haveVolume = false;
  Address fsd;
  std::vector<u8> maps;  // the partition map table
  u32 mapCount = 0;
};

bool FindPartition(const VolumeFinds& finds, u16 number, u32* start, u32* length) {
  for (const auto& [n, where] : finds.partitions) {
    if (n != number) continue;
    *start = where.first;
    *length = where.second;
    return true;
  }
  return false;
}

void ScanSequence(DirectAddress device, u32 location, u32 length, u32 lastLba,
                  VolumeFinds* finds) {
  if (length == 0) return;
  const u32 sectors = std::min((length - 1) / kSectorSize + 1, kMaxSequenceSectors);
  for (u32 i = 0; i < sectors; ++i) {
    const u64 lba = u64{location} + i;
    if (lba > lastLba) return;
    Sector sector;
    const u16 tag = ReadSector(device, lba, &sector) ? TagOf(sector.data()) : 0;
    if (tag == kTagPartition) {
      const u16 number = bytes::LoadLe16(&sector[kPartitionNumber]);
      u32 start = 0;
      u32 blocks = 0;
      if (!FindPartition(*finds, number, &start, &blocks)) {
        finds->partitions.push_back({number,
                                     {bytes::LoadLe32(&sector[kPartitionStart]),
                                      bytes::LoadLe32(&sector[kPartitionLength])}});
      }
    } else if (tag == kTagLogicalVolume && !finds->haveVolume) {
      if (bytes::LoadLe32(&sector[kLvdBlockSize]) == kSectorSize) {
        finds->haveVolume = true;
        finds->fsd = Address{bytes::LoadLe16(&sector[kLvdFsdPartition]),
                             bytes::LoadLe32(&sector[kLvdFsdBlock])};
        const u32 tableLength =
            std::min<u32>(bytes::LoadLe32(&sector[kLvdMapTableLength]), kSectorSize - kLvdMaps);
        finds->maps.assign(sector.begin() + kLvdMaps, sector.begin() + kLvdMaps + tableLength);
        finds->mapCount = bytes::LoadLe32(&sector[kLvdMapCount]);
      }
    } else if (tag == kTagTerminator) {
      return;
    }
    if (!finds->partitions.empty() && finds->haveVolume) return;
  }
}

// The runs of a metadata file (or its mirror): its entry at `block` of the physical partition,
// its short or long descriptors recorded extents of that partition. false when the entry does
// not read or is not one.
bool ReadMetadataFile(DirectAddress device, const Partition& physical, u32 block,
                      std::vector<Partition::Run>* runs) {
  Sector fe;
  if (block == kNoBlock || (physical.length != 0 && block >= physical.length) ||
      !ReadSector(device, u64{physical.start} + block, &fe)) {
    return false;
  }
  const u16 tag = TagOf(fe.data());
  if (tag != kTagFileEntry && tag != kTagExtendedFileEntry) return false;
  const EntryLayout& layout = tag == kTagFileEntry ? kFileEntryLayout : kExtendedEntryLayout;
  const u32 lengthEa = bytes::LoadLe32(&fe[layout.extendedAttributesLength]);
  const u32 lengthAd = bytes::LoadLe32(&fe[layout.allocationLength]);
  const u64 adStart = u64{layout.extendedAttributes} + lengthEa;
  if (adStart + lengthAd > kSectorSize) return false;
  const u16 kind = bytes::LoadLe16(&fe[kIcbFlags]) & kIcbAllocationMask;
  if (kind > 1) return false;
  const size_t size = kind == 0 ? 8 : 16;
  runs->clear();
  for (size_t at = static_cast<size_t>(adStart); at + size <= adStart + lengthAd; at += size) {
    const u32 raw = bytes::LoadLe32(&fe[at]);
    const u32 bytes = raw & kExtentLengthMask;
    if (bytes == 0 || (raw >> 30) == kExtentContinuation) break;
    const u32 blocks = (bytes + kSectorSize - 1) / kSectorSize;
    runs->push_back(
        {(raw >> 30) == kExtentRecorded ? bytes::LoadLe32(&fe[at + 4]) : kNoBlock, blocks});
  }
  return !runs->empty();
}

// The partitions the volume's maps name. A volume without maps has one: partition 0.
bool MapPartitions(DirectAddress device, const VolumeFinds& finds, Volume* volume) {
  volume->partitions.clear();
  u32 start = 0;
  u32 length = 0;
  if (finds.mapCount == 0) {
    if (!FindPartition(finds, 0, &start, &length)) return false;
    volume->partitions.push_back({Partition::Kind::Physical, start, length, {}, {}});
    return true;
  }
  size_t at = 0;
  for (u32 i = 0; i < finds.mapCount && i < kMaxPartitionMaps && at + 2 <= finds.maps.size(); ++i) {
    const u8* map = finds.maps.data() + at;
    const u8 type = map[0];
    const u8 mapLength = map[1];
    if (mapLength < 2 || at + mapLength > finds.maps.size()) break;
    Partition partition;
    if (type == kMapType1 && mapLength >= 6 &&
        FindPartition(finds, bytes::LoadLe16(map + kMap1Partition), &start, &length)) {
      partition = {Partition::Kind::Physical, start, length, {}, {}};
    } else if (type == kMapType2 && mapLength >= kMap2Size &&
               std::memcmp(map + kMap2Identifier, kMetadataPartitionId,
                           sizeof kMetadataPartitionId - 1) == 0 &&
               FindPartition(finds, bytes::LoadLe16(map + kMap2Partition), &start, &length)) {
      // The metadata partition lies in a physical one, as its metadata file says; the mirror
      // file stands in for it when the main one does not read.
      const Partition physical{Partition::Kind::Physical, start, length, {}, {}};
      partition.kind = Partition::Kind::Metadata;
      partition.start = start;
      const bool main = ReadMetadataFile(device, physical, bytes::LoadLe32(map + kMap2MetadataFile),
                                         &partition.main);
      const bool mirror = ReadMetadataFile(device, physical, bytes::LoadLe32(map + kMap2MirrorFile),
                                           &partition.mirror);
      if (!main && mirror) partition.main = partition.mirror;
      if (!main && !mirror) partition.kind = Partition::Kind::Unread;
    }
    volume->partitions.push_back(std::move(partition));
    at += mapLength;
  }
  return !volume->partitions.empty();
}

// The root directory's entry, or false when there is no volume.
bool OpenVolume(DirectAddress device, Volume* volume, Address* root) {
  u32 blockLength = 0;
  u32 lastLba = 0;
  bool capacity = false;
  for (int attempt = 0; attempt < kUdfMetadataAttempts && !capacity; ++attempt) {
    capacity = DirectReadCapacity(device, &blockLength, &lastLba);
  }
  if (!capacity) return false;
  if (blockLength != kSectorSize || lastLba < kAnchorSector) return false;

  Sector anchor;
  if (!ReadSector(device, kAnchorSector, &anchor) || TagOf(anchor.data()) != kTagAnchor) {
    if (!ReadSector(device, lastLba, &anchor) || TagOf(anchor.data()) != kTagAnchor) return false;
  }

  VolumeFinds finds;
  ScanSequence(device, bytes::LoadLe32(&anchor[kAnchorMainLocation]),
               bytes::LoadLe32(&anchor[kAnchorMainLength]), lastLba, &finds);
  if (finds.partitions.empty() || !finds.haveVolume) {
    ScanSequence(device, bytes::LoadLe32(&anchor[kAnchorReserveLocation]),
                 bytes::LoadLe32(&anchor[kAnchorReserveLength]), lastLba, &finds);
  }
  if (finds.partitions.empty() || !finds.haveVolume) return false;
  volume->lastLba = lastLba;
  if (!MapPartitions(device, finds, volume)) return false;

  Walk probe;
  probe.device = device;
  probe.volume = *volume;
  Sector fsd;
  if (!ReadBlock(&probe, finds.fsd, &fsd) || TagOf(fsd.data()) != kTagFileSet) return false;
  *root = Address{bytes::LoadLe16(&fsd[kFsdRootPartition]), bytes::LoadLe32(&fsd[kFsdRootBlock])};
  return true;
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

// One entry of a directory, as much as the walk keeps of it once the directory's bytes are gone.
struct Child {
  std::string name;
  Address icb;
  bool isDirectory = false;
};

// The directory's bytes, read within the bounds. false when nothing of it could be read; a
// directory read in part is counted unreadable and walked as far as it goes.
bool ReadDirectory(Walk* walk, const Entry& entry, std::vector<u8>* data) {
  for (const UdfExtent& e : entry.extents) {
    if (e.kind == UdfExtent::Kind::Recorded && walk->visitedExtents.count(e.lba) != 0) {
      // Another directory's extent: a loop or a crafted volume.
      walk->result->leftOut += 1;
      return false;
    }
  }
  if (entry.length > kUdfMaxDirectoryBytes ||
      walk->directoryBytes + entry.length > kUdfMaxTotalDirectoryBytes) {
    walk->result->leftOut += 1;
    return false;
  }
  walk->directoryBytes += entry.length;
  for (const UdfExtent& e : entry.extents) {
    if (e.kind == UdfExtent::Kind::Recorded) walk->visitedExtents.insert(e.lba);
  }
  data->reserve(static_cast<size_t>(entry.length));
  bool whole = true;
  for (size_t k = 0; k < entry.extents.size(); ++k) {
    const UdfExtent& e = entry.extents[k];
    const size_t at = data->size();
    const size_t n = static_cast<size_t>(e.bytes);
    if (e.kind == UdfExtent::Kind::Zeros) {
      data->resize(at + n, 0);
    } else if (e.kind == UdfExtent::Kind::Embedded) {
      Sector fe;
      if (!ReadSector(walk->device, e.lba, &fe)) return false;
      data->insert(data->end(), fe.begin() + e.offset, fe.begin() + e.offset + n);
    } else {
      const u32 sectors = static_cast<u32>((e.bytes + kSectorSize - 1) / kSectorSize);
      std::vector<u8> buffer(size_t{sectors} * kSectorSize);
      std::vector<u32> failed;
      UdfReadSectors(walk->device, e.lba, sectors, buffer.data(), &failed);
      // What the main copy lost, the metadata's mirror may still give.
      const u32 mirror = k < entry.mirrors.size() ? entry.mirrors[k] : 0;
      std::erase_if(failed, [&](u32 lost) {
        Sector copy;
        if (mirror == 0 || !ReadSector(walk->device, u64{mirror} + lost, &copy)) return false;
        std::memcpy(buffer.data() + size_t{lost} * kSectorSize, copy.data(), kSectorSize);
        return true;
      });
      if (!failed.empty()) whole = false;
      data->insert(data->end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
  }
  if (!whole) walk->result->unreadableDirectories += 1;
  return true;
}

// The next File Identifier Descriptor of a directory's bytes from *at, which moves past it.
// false at the end: a descriptor that does not fit, or is not one, ends the directory there.
bool NextChild(const std::vector<u8>& data, size_t* at, Child* child) {
  while (data.size() - *at >= kFidFixedSize) {
    const u8* fid = data.data() + *at;
    if (TagOf(fid) != kTagFileId) return false;
    const size_t total = kFidFixedSize + bytes::LoadLe16(fid + kFidImplementationUseLength) +
                         fid[kFidIdentifierLength];
    if (total > data.size() - *at) return false;
    const u8 characteristics = fid[kFidCharacteristics];
    *at += (total + 3) & ~size_t{3};
    // Deleted entries name nothing any more: their entries may since have been reused.
    if ((characteristics & (kFidParent | kFidDeleted)) == 0) {
      const u8* id = fid + kFidFixedSize + bytes::LoadLe16(fid + kFidImplementationUseLength);
      child->name = UdfSafeName(UdfDecodeIdentifier(id, fid[kFidIdentifierLength]));
      child->icb =
          Address{bytes::LoadLe16(fid + kFidIcbPartition), bytes::LoadLe32(fid + kFidIcbBlock)};
      child->isDirectory = (characteristics & kFidDirectory) != 0;
      return true;
    }
    if (*at > data.size()) return false;
  }
  return false;
}

// The files gathered from a directory, given to the visitor in order, their entries read first
// (those in blocks that follow each other at once). false when the visitor ends the walk.
bool GiveFiles(Walk* walk, std::vector<Child>* files) {
  std::vector<UdfFileRecord>& records = walk->records;
  if (records.size() < files->size()) records.resize(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const Child& child = (*files)[i];
    // The entries of the files that follow, in blocks close after this one, in the same read.
    u32 lastBlock = child.icb.block;
    for (size_t j = i + 1; j < files->size(); ++j) {
      const Address& next = (*files)[j].icb;
      if (next.partition != child.icb.partition || next.block <= lastBlock ||
          next.block - lastBlock > kUdfGapSectors + 1 ||
          u64{next.block} - child.icb.block >= kUdfChunkSectors) {
        break;
      }
      lastBlock = next.block;
    }
    const u32 together = lastBlock - child.icb.block + 1;
    UdfFileRecord& record = records[i];
    record.name.assign(walk->path).append(1, '\\').append(child.name);
    record.extents.clear();
    UdfEntryMemo* memo = walk->memo;
    if (memo != nullptr && memo->Replaying() && memo->Take(child.icb.Key(), &record)) {
      walk->extents += record.extents.size();
      walk->result->totalSectors += record.fileSectors;
      continue;
    }
    Entry entry;
    if (ReadEntry(walk, child.icb, &entry, together)) {
      record.fileSize = entry.length;
      record.fileSectors = entry.sectors;
      record.extents.swap(entry.extents);
      record.problems = entry.problems;
      record.hasTime = entry.hasTime;
      record.modifiedSeconds = entry.seconds;
      record.modifiedNanoseconds = entry.nanoseconds;
      if (memo != nullptr && !memo->Replaying()) memo->Keep(child.icb.Key(), &record);
    } else {
      // The second walk tries it again.
      if (memo != nullptr && !memo->Replaying()) memo->Keep(child.icb.Key(), nullptr);
      record.fileSize = 0;
      record.fileSectors = 0;
      record.problems = UDF_ENTRY_UNREADABLE;
      record.hasTime = false;
      record.modifiedSeconds = 0;
      record.modifiedNanoseconds = 0;
    }
    walk->result->totalSectors += record.fileSectors;
  }
  const size_t n = files->size();
  files->clear();
  for (size_t i = 0; i < n; ++i) {
    const std::span<const UdfFileRecord> following(records.data() + i + 1, n - i - 1);
    if (!walk->visitor->File(records[i], following)) {
      walk->result->stopped = true;
      return false;
    }
  }
  return true;
}

// The directory's entries are taken one at a time from its bytes: a folder of many files costs
// its bytes and no list of names beside them. false when the walk ends here (abort, visitor).
bool WalkDirectory(Walk* walk, const Entry& directory, u32 depth, bool* empty) {
  *empty = true;
  std::vector<u8> data;
  if (!ReadDirectory(walk, directory, &data)) return true;
  UdfWalkResult* result = walk->result;
  Child child;
  std::vector<Child> files;
  for (size_t at = 0; at <= data.size() && NextChild(data, &at, &child);) {
    if (AbortSet(walk->abortFlag)) {
      result->aborted = true;
      return false;
    }
    const Address sector = child.icb;
    if (child.isDirectory) {
      // The files before it come first.
      if (!GiveFiles(walk, &files)) return false;
      Entry entry;
      if (depth + 1 > kUdfMaxDepth) {
        result->leftOut += 1;
      } else if (!ReadEntry(walk, sector, &entry) || !entry.isDirectory) {
        result->unreadableDirectories += 1;
      } else if (!walk->visitedEntries.insert(sector.Key()).second) {
        result->leftOut += 1;
      } else {
        // What the entry does describe is still walked.
        if (entry.problems != 0) result->unreadableDirectories += 1;
        *empty = false;
        const size_t pathLength = walk->path.size();
        walk->path += '\\';
        walk->path += child.name;
        walk->visitor->EnterDirectory(child.name);
        bool childEmpty = true;
        if (!WalkDirectory(walk, entry, depth + 1, &childEmpty)) return false;
        walk->visitor->LeaveDirectory(walk->path, childEmpty);
        walk->path.resize(pathLength);
      }
      continue;
    }
    if (result->files >= kUdfMaxFiles) {
      result->leftOut += 1;
      continue;
    }
    result->files += 1;
    *empty = false;
    files.push_back(std::move(child));
    if (files.size() == kUdfBatchFiles && !GiveFiles(walk, &files)) return false;
  }
  return GiveFiles(walk, &files);
}

// The whole listing, as the walk gives it.
class ListingVisitor : public UdfVisitor {
 public:
  explicit ListingVisitor(UdfListing* listing) : listing_(listing) {}

  void EnterDirectory(const std::string& name) override {
    directories_.push_back(listing_->AddDirectory(directories_.back(), name));
  }
  void LeaveDirectory(const std::string& path, bool empty) override {
    // Only the deepest: the folders on the way to it are made with it.
    if (empty) listing_->emptyDirectories.push_back(path);
    directories_.pop_back();
  }
  bool File(const UdfFileRecord& record, std::span<const UdfFileRecord> following) override {
    (void)following;
    listing_->AddFile(directories_.back(), record.name.substr(record.name.rfind('\\') + 1), record);
    return true;
  }

 private:
  UdfListing* listing_;
  std::vector<u32> directories_{UdfListing::kRootDirectory};
};

void AppendUtf32(std::u32string& out, char32_t c) { out.push_back(c); }

}  // namespace

u32 UdfListing::AddDirectory(u32 parent, const std::string& name) {
  directories_.push_back(directories_[parent] + "\\" + name);
  return static_cast<u32>(directories_.size() - 1);
}

void UdfListing::AddFile(u32 directory, const std::string& name, const UdfFileRecord& record) {
  Record packed;
  // Components come from identifiers of at most 255 bytes: far below a block.
  const size_t length = std::min(name.size(), size_t{0xFFFF});
  if (kNameBlock - nameFill_ < length) {
    names_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlock));
    nameFill_ = 0;
  }
  std::memcpy(names_.back().get() + nameFill_, name.data(), length);
  packed.name = static_cast<u32>((names_.size() - 1) * kNameBlock + nameFill_);
  packed.nameLength = static_cast<u16>(length);
  nameFill_ += length;
  packed.directory = directory;
  packed.fileSize = record.fileSize;
  packed.fileSectors = record.fileSectors;
  packed.modifiedSeconds = record.modifiedSeconds;
  packed.modifiedNanoseconds = record.modifiedNanoseconds;
  packed.hasTime = record.hasTime;
  packed.problems = record.problems;
  packed.firstExtent = static_cast<u32>(extents_.size());
  packed.extentCount = static_cast<u32>(record.extents.size());
  for (const UdfExtent& e : record.extents) extents_.push_back(e);
  records_.push_back(packed);
}

UdfFileRecord UdfListing::File(size_t i) const {
  const Record& packed = records_[i];
  UdfFileRecord record;
  const std::string& folder = directories_[packed.directory];
  record.name.reserve(folder.size() + 1 + packed.nameLength);
  record.name = folder;
  record.name += '\\';
  record.name.append(names_[packed.name / kNameBlock].get() + packed.name % kNameBlock,
                     packed.nameLength);
  record.fileSize = packed.fileSize;
  record.fileSectors = packed.fileSectors;
  record.problems = packed.problems;
  record.hasTime = packed.hasTime;
  record.modifiedSeconds = packed.modifiedSeconds;
  record.modifiedNanoseconds = packed.modifiedNanoseconds;
  record.extents.reserve(packed.extentCount);
  for (u32 k = 0; k < packed.extentCount; ++k)
    record.extents.push_back(extents_[packed.firstExtent + k]);
  return record;
}

u32 UdfFileRecord::FirstLba() const {
  for (const UdfExtent& e : extents) {
    if (e.kind == UdfExtent::Kind::Recorded) return e.lba;
  }
  return 0;
}

void UdfRereadSectors(DirectAddress device, u32 lba, u32 count, u8* buffer, std::vector<u32>* failed) {
  for (u32 i = 0; i < count; ++i) {
    u8* at = buffer + size_t{i} * kSectorSize;
    bool read = false;
    for (int attempt = 0; attempt < kUdfSectorAttempts && !read; ++attempt) {
      read = u64{lba} + i <= 0xFFFFFFFFu && DirectRead10(device, lba + i, 1, kSectorSize, at);
    }
    if (!read) {
      std::memset(at, 0, kSectorSize);
      failed->push_back(i);
    }
  }
}

void UdfReadSectors(DirectAddress device, u32 lba, u32 count, u8* buffer, std::vector<u32>* failed) {
  for (u32 done = 0; done < count;) {
    const u32 n = std::min({kUdfChunkSectors, u32{DirectState.readSectors}, count - done});
    u8* at = buffer + size_t{done} * kSectorSize;
    if (!DirectRead10(device, lba + done, static_cast<u16>(n), kSectorSize, at)) {
      // Asked too much at once: the same sectors again, in the smaller chunks it takes.
      if (DirectTransferRefused(static_cast<u16>(n))) continue;
      std::vector<u32> lost;
      UdfRereadSectors(device, lba + done, n, at, &lost);
      for (u32 s : lost) failed->push_back(done + s);
    }
    done += n;
  }
}

std::string UdfDecodeIdentifier(const u8* identifier, size_t length) {
  std::u32string text;
  if (length < 2) return {};
  if (identifier[0] == 16) {
    for (size_t i = 1; i + 1 < length; i += 2) {
      char32_t c = (char32_t{identifier[i]} << 8) | identifier[i + 1];
      // A surrogate pair is one character; a lone half is none.
      if (c >= 0xD800 && c <= 0xDBFF && i + 3 < length) {
        const char32_t low = (char32_t{identifier[i + 2]} << 8) | identifier[i + 3];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf32(text, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = '_';
      AppendUtf32(text, c);
    }
  } else {
    for (size_t i = 1; i < length; ++i) AppendUtf32(text, identifier[i]);
  }
  return platform::NameFromUnicode(text);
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

bool UdfDecodeTimestamp(const u8* t, i64* seconds, u32* nanoseconds) {
  const u16 typeAndZone = bytes::LoadLe16(t);
  const auto year = static_cast<i16>(bytes::LoadLe16(t + 2));
  const u32 month = t[4], day = t[5], hour = t[6], minute = t[7], second = t[8];
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      year < 1 || t[9] > 99 || t[10] > 99 || t[11] > 99) {
    return false;
  }
  // Days from 1970-01-01 of a civil date (proleptic Gregorian).
  const i64 y = i64{year} - (month <= 2 ? 1 : 0);
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const i64 days = era * 146097 + doe - 719468;
  i64 s = days * 86400 + i64{hour} * 3600 + i64{minute} * 60 + second;
  // Type 1 is local time with its offset from UTC in minutes (12 bits, signed); -2047 means
  // the offset is not known, and the time is then taken as UTC.
  if ((typeAndZone >> 12) == 1) {
    i32 offset = typeAndZone & 0x0FFF;
    if (offset & 0x800) offset -= 0x1000;
    if (offset != -2047 && offset >= -1440 && offset <= 1440) s -= i64{offset} * 60;
  }
  *seconds = s;
  *nanoseconds = (u32{t[9]} * 10000 + u32{t[10]} * 100 + t[11]) * 1000;
  (void)kTimestampSize;
  return true;
}

void UdfEntryMemo::Keep(u64 key, const UdfFileRecord* record) {
  if (full_) return;
  const size_t extents = record != nullptr ? record->extents.size() : 0;
  if (kept_.size() >= kMaxFiles || extents_.size() + extents > kMaxExtents) {
    full_ = true;
    return;
  }
  if (kept_.empty()) {
    kept_.reserve(kMaxFiles);
    extents_.reserve(kMaxExtents);
  }
  Kept k;
  k.key = key;
  k.read = record != nullptr;
  if (record != nullptr) {
    k.fileSize = record->fileSize;
    k.fileSectors = record->fileSectors;
    k.modifiedSeconds = record->modifiedSeconds;
    k.modifiedNanoseconds = record->modifiedNanoseconds;
    k.problems = record->problems;
    k.hasTime = record->hasTime;
    k.firstExtent = static_cast<u32>(extents_.size());
    k.extentCount = static_cast<u32>(extents);
    extents_.insert(extents_.end(), record->extents.begin(), record->extents.end());
  }
  kept_.push_back(k);
}

bool UdfEntryMemo::Take(u64 key, UdfFileRecord* record) {
  if (parted_ || next_ >= kept_.size()) return false;
  const Kept& k = kept_[next_];
  if (k.key != key) {
    parted_ = true;
    return false;
  }
  ++next_;
  if (!k.read) return false;
  record->fileSize = k.fileSize;
  record->fileSectors = k.fileSectors;
  record->modifiedSeconds = k.modifiedSeconds;
  record->modifiedNanoseconds = k.modifiedNanoseconds;
  record->problems = k.problems;
  record->hasTime = k.hasTime;
  record->extents.assign(extents_.begin() + k.firstExtent,
                         extents_.begin() + k.firstExtent + k.extentCount);
  return true;
}

UdfWalkResult UdfWalkFiles(DirectAddress device, UdfVisitor* visitor, const u32* abortFlag,
                           UdfEntryMemo* memo) {
  UdfWalkResult result;
  Walk walk;
  walk.memo = memo;
  walk.device = device;
  walk.abortFlag = abortFlag;
  walk.visitor = visitor;
  walk.result = &result;
  Address rootSector;
  if (!OpenVolume(device, &walk.volume, &rootSector)) return result;
  Entry root;
  if (!ReadEntry(&walk, rootSector, &root) || !root.isDirectory) return result;
  result.volume = true;
  if (root.problems != 0) result.unreadableDirectories += 1;
  visitor->Opened(walk.volume.lastLba);
  walk.visitedEntries.insert(rootSector.Key());
  bool empty = true;
  WalkDirectory(&walk, root, 0, &empty);
  return result;
}

void UdfListFiles(DirectAddress device, UdfListing* listing, const u32* abortFlag) {
  *listing = UdfListing{};
  ListingVisitor visitor(listing);
  const UdfWalkResult result = UdfWalkFiles(device, &visitor, abortFlag);
  listing->volume = result.volume;
  listing->aborted = result.aborted;
  listing->unreadableDirectories = result.unreadableDirectories;
  listing->leftOut = result.leftOut;
  listing->totalSectors = result.totalSectors;
}

std::string UdfLogicalVolumeName(const UserDataReader& read) {
  // The anchor's extent of the main sequence: length at byte 16, location at byte 20; the
  // logical volume descriptor's name: a 128-byte dstring at byte 84. Every descriptor starts with
  // a 16-byte tag whose byte 4 is the checksum of the other fifteen.
  constexpr size_t kSequenceLength = 16;
  constexpr size_t kSequenceLocation = 20;
  constexpr size_t kVolumeId = 84;
  constexpr size_t kVolumeIdSize = 128;
  // How far into the sequence the descriptor is looked for: ECMA-167's sequence is short.
  constexpr u32 kLookedAt = 16;
  const auto tagOf = [](const Sector& sector) -> u16 {
    u8 sum = 0;
    for (size_t i = 0; i < 16; ++i) {
      if (i != 4) sum = static_cast<u8>(sum + sector[i]);
    }
    return sum == sector[4] ? TagOf(sector.data()) : 0;
  };
  Sector sector{};
  if (!read(kAnchorSector, sector.data()) || tagOf(sector) != kTagAnchor) return {};
  const u32 length = bytes::LoadLe32(&sector[kSequenceLength]);
  const u32 location = bytes::LoadLe32(&sector[kSequenceLocation]);
  const u32 sectors = std::min(length / kSectorSize, kLookedAt);
  for (u32 i = 0; i < sectors; ++i) {
    if (!read(location + i, sector.data())) return {};
    const u16 tag = tagOf(sector);
    if (tag == kTagTerminator) return {};
    if (tag != kTagLogicalVolume) continue;
    const u8* id = &sector[kVolumeId];
    // A dstring: its last byte counts the bytes used.
    const size_t used = std::min<size_t>(id[kVolumeIdSize - 1], kVolumeIdSize - 1);
    return UdfDecodeIdentifier(id, used);
  }
  return {};
}
