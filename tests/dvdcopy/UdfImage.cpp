#include "UdfImage.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace udftest {
namespace {

constexpr uint32_t kSector = 2048;
constexpr uint32_t kMainVds = 32;
constexpr uint32_t kReserveVds = 48;
constexpr uint32_t kVdsSectors = 16;
constexpr uint32_t kIntegrity = 64;
constexpr uint32_t kPartitionStart = 257;

void Le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

void EntityId(uint8_t* p, const char* id, uint16_t suffix = 0) {
  std::memset(p, 0, 32);
  std::memcpy(p + 1, id, std::min<size_t>(std::strlen(id), 23));
  Le16(p + 24, suffix);
}

void Charspec(uint8_t* p) {
  std::memset(p, 0, 64);
  std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

void Dstring(uint8_t* p, size_t size, const std::string& text) {
  std::memset(p, 0, size);
  p[0] = 8;
  const size_t n = std::min(text.size(), size - 2);
  std::memcpy(p + 1, text.data(), n);
  p[size - 1] = static_cast<uint8_t>(n + 1);
}

void Timestamp(uint8_t* p) {
  Le16(p, 0x1000);
  Le16(p + 2, 2024);
  p[4] = 1;
  p[5] = 1;
  p[6] = 12;
}

uint8_t* At(std::vector<uint8_t>& image, uint32_t sector) { return image.data() + size_t{sector} * kSector; }

// 8-bit names take the bytes as they are; 16-bit ones read the name as UTF-8 (bytes that are
// not UTF-8 as Latin-1) and store UTF-16 big-endian.
std::vector<uint8_t> EncodeName(const std::string& name, bool sixteen) {
  if (!sixteen) {
    std::vector<uint8_t> out(name.size() + 1, 8);
    for (size_t i = 0; i < name.size(); ++i) out[i + 1] = static_cast<uint8_t>(name[i]);
    return out;
  }
  std::vector<uint8_t> out{16};
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u));
  };
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<uint8_t>(name[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    bool ok = n != 0 && i + n <= name.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<uint8_t>(name[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3Fu);
    }
    if (!ok) {
      c = b;
      n = 1;
    }
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
    i += n;
  }
  return out;
}

size_t FidSize(size_t nameBytes) { return (38 + nameBytes + 3) & ~size_t{3}; }

// The metadata partition's map: where its metadata file and the mirror are (0: none).
struct MetadataMap {
  bool present = false;
  uint32_t file = 0;
  uint32_t mirror = 0;
};

void WriteVolumeSequence(std::vector<uint8_t>& image, uint32_t first, bool withLvd,
                         uint32_t lvdBlockSize, uint32_t partitionLength,
                         MetadataMap metadata = {}) {
  uint32_t s = first;
  uint32_t vdsNumber = 0;
  {  // Primary Volume Descriptor
    uint8_t* p = At(image, s);
    Le32(p + 16, vdsNumber++);
    Dstring(p + 24, 32, "KVXTEST");
    Le16(p + 56, 1);
    Le16(p + 58, 1);
    Le16(p + 60, 2);
    Le16(p + 62, 2);
    Le32(p + 64, 1);
    Le32(p + 68, 1);
    Dstring(p + 72, 128, "KVXTEST SET");
    Charspec(p + 200);
    Charspec(p + 264);
    Timestamp(p + 376);
    EntityId(p + 388, "*kvxdisc tests");
    SealTag(p, 1, s, 512);
    ++s;
  }
  {  // Partition Descriptor
    uint8_t* p = At(image, s);
    Le32(p + 16, vdsNumber++);
    Le16(p + 20, 1);
    Le16(p + 22, 0);
    EntityId(p + 24, "+NSR02");
    Le32(p + 184, 1);
    Le32(p + 188, kPartitionStart);
    Le32(p + 192, partitionLength);
    EntityId(p + 196, "*kvxdisc tests");
    SealTag(p, 5, s, 512);
    ++s;
  }
  if (withLvd) {  // Logical Volume Descriptor
    uint8_t* p = At(image, s);
    Le32(p + 16, vdsNumber++);
    Charspec(p + 20);
    Dstring(p + 84, 128, "KVXTEST");
    Le32(p + 212, lvdBlockSize);
    EntityId(p + 216, "*OSTA UDF Compliant", metadata.present ? 0x0250 : 0x0102);
    Le32(p + 248, kSector);  // File Set Descriptor at block 0 (of the metadata partition: ref 1)
    Le32(p + 252, 0);
    Le16(p + 256, metadata.present ? 1 : 0);
    Le32(p + 264, metadata.present ? 70 : 6);
    Le32(p + 268, metadata.present ? 2 : 1);
    EntityId(p + 272, "*kvxdisc tests");
    Le32(p + 432, 2 * kSector);
    Le32(p + 436, kIntegrity);
    p[440] = 1;  // type 1 partition map: volume 1, partition 0
    p[441] = 6;
    Le16(p + 442, 1);
    Le16(p + 444, 0);
    if (metadata.present) {
      uint8_t* m = p + 446;  // type 2: the metadata partition in partition 0
      m[0] = 2;
      m[1] = 64;
      EntityId(m + 4, "*UDF Metadata Partition", 0x0250);
      Le16(m + 36, 1);
      Le16(m + 38, 0);
      Le32(m + 40, metadata.file);
      Le32(m + 44, metadata.mirror);
      Le32(m + 48, 0xFFFFFFFF);  // no bitmap file
      Le32(m + 52, 32);
      Le16(m + 56, 1);
    }
    SealTag(p, 6, s, metadata.present ? 446 + 64 : 446);
    ++s;
  }
  {  // Unallocated Space Descriptor
    uint8_t* p = At(image, s);
    Le32(p + 16, vdsNumber++);
    SealTag(p, 7, s, 24);
    ++s;
  }
  SealTag(At(image, s), 8, s, 512);
}

}  // namespace

void SealTag(uint8_t* p, uint16_t identifier, uint32_t location, size_t length) {
  Le16(p, identifier);
  Le16(p + 2, 2);  // descriptor version
  Le16(p + 6, 0);  // serial number
  const size_t crcLength = length - 16;
  Le16(p + 8, Crc16(p + 16, crcLength));
  Le16(p + 10, static_cast<uint16_t>(crcLength));
  Le32(p + 12, location);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + p[i]);
  }
  p[4] = sum;
}

size_t ImageBuilder::DescriptorCount(const Node& node) const {
  if (node.dataLength == 0 || Embedded(node)) return 0;
  if (options_.maxExtentBytes == 0) return 1;
  return static_cast<size_t>((node.dataLength + options_.maxExtentBytes - 1) / options_.maxExtentBytes);
}

size_t ImageBuilder::FindOrAdd(size_t parent, const std::string& name, bool directory) {
  for (size_t child : nodes_[parent].children) {
    if (nodes_[child].name == name) {
      if (nodes_[child].directory != directory) throw std::invalid_argument(std::string("file/folder clash: ") + name);
      return child;
    }
  }
  Node node;
  node.name = name;
  node.directory = directory;
  node.parent = parent;
  node.path = nodes_[parent].path.empty() ? name : nodes_[parent].path + "/" + name;
  nodes_.push_back(std::move(node));
  nodes_[parent].children.push_back(nodes_.size() - 1);
  return nodes_.size() - 1;
}

static std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

size_t ImageBuilder::MakePath(const std::vector<std::string>& components, bool lastIsDirectory) {
  size_t at = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    at = FindOrAdd(at, components[i], last ? lastIsDirectory : true);
  }
  return at;
}

void ImageBuilder::AddFile(const std::string& path, std::vector<uint8_t> content) {
  nodes_[MakePath(SplitPath(path), false)].content = std::move(content);
}

void ImageBuilder::AddFileAt(const std::vector<std::string>& components,
                             std::vector<uint8_t> content) {
  nodes_[MakePath(components, false)].content = std::move(content);
}

void ImageBuilder::AddDirectory(const std::string& path) { MakePath(SplitPath(path), true); }

std::vector<uint8_t> ImageBuilder::DirectoryData(const Node& dir) const {
  std::vector<uint8_t> data;
  auto add = [&](uint8_t characteristics, const std::vector<uint8_t>& name, uint32_t icbBlock,
                 uint32_t icbLength) {
    const size_t size = FidSize(name.size());
    const size_t at = data.size();
    data.resize(at + size);
    uint8_t* p = data.data() + at;
    Le16(p + 16, 1);
    p[18] = characteristics;
    p[19] = static_cast<uint8_t>(name.size());
    Le32(p + 20, icbLength);
    Le32(p + 24, icbBlock);
    Le16(p + 28, options_.metadataPartition ? 1 : 0);
    Le16(p + 36, 0);
    if (!name.empty()) std::memcpy(p + 38, name.data(), name.size());
    // The tag location of a File Identifier Descriptor is the block it starts in.
    SealTag(p, 257, dir.dataBlock + static_cast<uint32_t>(at / kSector), size);
  };
  add(0x0A, {}, nodes_[dir.parent].entryBlock, kSector);
  for (size_t child : dir.children) {
    const Node& c = nodes_[child];
    add(c.directory ? 0x02 : 0x00, EncodeName(c.name, options_.sixteenBitNames), c.entryBlock, kSector);
  }
  return data;
}

std::vector<uint8_t> ImageBuilder::Build() {
  // Depth first, each directory before what it holds.
  std::vector<size_t> order;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    order.push_back(n);
    const auto& kids = nodes_[n].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }

  // Blocks 0 and 1 of the partition (the metadata partition when there is one): the File Set
  // Descriptor and its terminator. The files' data goes to the physical partition.
  const bool metadata = options_.metadataPartition;
  uint32_t block = 2;
  uint32_t physical = 0;
  for (size_t n : order) {
    Node& node = nodes_[n];
    node.entryBlock = block++;
    uint32_t& dataCounter = metadata && !node.directory ? physical : block;
    if (node.directory) {
      size_t length = FidSize(0);
      for (size_t child : node.children) {
        length += FidSize(EncodeName(nodes_[child].name, options_.sixteenBitNames).size());
      }
      node.dataLength = length;
    } else {
      node.dataLength = node.content.size();
    }
    node.dataBlocks = Embedded(node) ? 0 : static_cast<uint32_t>((node.dataLength + kSector - 1) / kSector);
    node.dataBlock = node.dataBlocks ? dataCounter : 0;
    dataCounter += node.dataBlocks;
    if (options_.descriptorsInEntry != 0 && DescriptorCount(node) > options_.descriptorsInEntry) {
      // Each continuation sector keeps its last descriptor for the next one.
      const size_t perAed = (kSector - 24) / AdSize() - 1;
      const size_t rest = DescriptorCount(node) - options_.descriptorsInEntry;
      node.aedBlock = block;
      node.aedBlocks = static_cast<uint32_t>((rest + perAed - 1) / perAed);
      block += node.aedBlocks;
    }
  }
  // With a metadata partition, the physical one holds the data, then the metadata's first run,
  // the mirror, the metadata's second run, the metadata file's entry and the mirror's.
  const uint32_t metaBlocks = block;
  const uint32_t half = metaBlocks / 2;
  const uint32_t runA = physical;
  const uint32_t mirrorRun = runA + half;
  const uint32_t runB = mirrorRun + metaBlocks;
  const uint32_t metaFile = runB + (metaBlocks - half);
  const uint32_t partitionLength = metadata ? metaFile + 2 : block;
  const uint32_t totalSectors = kPartitionStart + partitionLength + 1;
  std::vector<uint8_t> image(size_t{totalSectors} * kSector, 0);
  partitionStart_ = kPartitionStart;
  // The metadata is made apart and copied to its places at the end.
  std::vector<uint8_t> metaImage(metadata ? size_t{metaBlocks} * kSector : 0, 0);
  auto metaPhysical = [&](uint32_t b) { return b < half ? runA + b : runB + (b - half); };
  auto Meta = [&](uint32_t b) -> uint8_t* {
    return metadata ? metaImage.data() + size_t{b} * kSector : At(image, kPartitionStart + b);
  };
  auto metaSector = [&](uint32_t b) { return kPartitionStart + (metadata ? metaPhysical(b) : b); };

  // Volume recognition sequence.
  const char* vrs[] = {"BEA01", "NSR02", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    uint8_t* p = At(image, 16 + static_cast<uint32_t>(i));
    p[0] = 0;
    std::memcpy(p + 1, vrs[i], 5);
    p[6] = 1;
  }

  using MainLvd = ImageOptions::MainLvd;
  const bool mainHasLvd = options_.mainLvd != MainLvd::Missing;
  const uint32_t mainBlockSize =
      options_.mainLvd == MainLvd::WrongBlockSize ? 4096 : options_.lvdBlockSize;
  const MetadataMap map{metadata, metaFile, metaFile + 1};
  WriteVolumeSequence(image, kMainVds, mainHasLvd, mainBlockSize, partitionLength, map);
  WriteVolumeSequence(image, kReserveVds, true, options_.lvdBlockSize, partitionLength, map);

  {  // Logical Volume Integrity Descriptor (closed) and its terminator
    uint8_t* p = At(image, kIntegrity);
    Timestamp(p + 16);
    Le32(p + 28, 1);
    Le64(p + 40, 16 + nodes_.size());
    Le32(p + 72, 1);
    Le32(p + 76, 46);
    Le32(p + 80, 0);               // free space
    Le32(p + 84, partitionLength);  // size
    uint8_t* iu = p + 88;
    EntityId(iu, "*kvxdisc tests");
    uint32_t files = 0, dirs = 0;
    for (const Node& n : nodes_) (n.directory ? dirs : files) += 1;
    Le32(iu + 32, files);
    Le32(iu + 36, dirs);
    Le16(iu + 40, 0x0102);
    Le16(iu + 42, 0x0102);
    Le16(iu + 44, 0x0102);
    SealTag(p, 9, kIntegrity, 88 + 46);
    SealTag(At(image, kIntegrity + 1), 8, kIntegrity + 1, 512);
  }

  auto anchor = [&](uint32_t s) {
    uint8_t* p = At(image, s);
    Le32(p + 16, kVdsSectors * kSector);
    Le32(p + 20, kMainVds);
    Le32(p + 24, kVdsSectors * kSector);
    Le32(p + 28, kReserveVds);
    SealTag(p, 2, s, 512);
  };
  if (options_.anchorAt256) anchor(256);
  if (options_.anchorAtEnd) anchor(totalSectors - 1);

  {  // File Set Descriptor
    uint8_t* p = Meta(0);
    Timestamp(p + 16);
    Le16(p + 28, 3);
    Le16(p + 30, 3);
    Le32(p + 32, 1);
    Le32(p + 36, 1);
    Charspec(p + 48);
    Dstring(p + 112, 128, "KVXTEST");
    Charspec(p + 240);
    Dstring(p + 304, 32, "KVXTEST");
    Le32(p + 400, kSector);
    Le32(p + 404, nodes_[0].entryBlock);
    Le16(p + 408, metadata ? 1 : 0);
    EntityId(p + 416, "*OSTA UDF Compliant", metadata ? 0x0250 : 0x0102);
    SealTag(p, 256, 0, 512);
    SealTag(Meta(1), 8, 1, 512);
  }

  uint64_t uniqueId = 16;
  for (size_t n : order) {
    const Node& node = nodes_[n];
    const std::vector<uint8_t> data = node.directory ? DirectoryData(node) : node.content;
    const bool dataInMeta = !metadata || node.directory;
    if (!data.empty() && !Embedded(node)) {
      std::memcpy(dataInMeta ? Meta(node.dataBlock) : At(image, kPartitionStart + node.dataBlock),
                  data.data(), data.size());
    }

    uint8_t* p = Meta(node.entryBlock);
    const bool efe = options_.extendedEntries;
    // Where the two kinds of entry differ.
    const size_t timeAt = efe ? 92 : 84;
    const size_t eaLengthAt = efe ? 208 : 168;
    const size_t adLengthAt = efe ? 212 : 172;
    const size_t adAt = efe ? 216 : 176;
    Le32(p + 16, 0);
    Le16(p + 20, 4);  // strategy 4
    Le16(p + 24, 1);
    p[27] = node.directory ? 4 : 5;
    Le32(p + 28, nodes_[node.parent].entryBlock);
    Le16(p + 34, static_cast<uint16_t>(Embedded(node) ? 3 : AdType()));
    Le32(p + 36, 0xFFFFFFFF);
    Le32(p + 40, 0xFFFFFFFF);
    Le32(p + 44, node.directory ? 0x14A5 : 0x1084);  // r-x / r-- for everyone
    uint16_t links = 1;
    if (node.directory) {
      for (size_t c : node.children) links = static_cast<uint16_t>(links + (nodes_[c].directory ? 1 : 0));
    }
    Le16(p + 48, links);
    Le64(p + 56, node.dataLength);
    if (efe) {
      Le64(p + 64, node.dataLength);  // object size
      Le64(p + 72, node.dataBlocks);
      Timestamp(p + 80);
      Timestamp(p + 92);
      Timestamp(p + 104);
      Timestamp(p + 116);
      Le32(p + 128, 1);
      EntityId(p + 168, "*kvxdisc tests");
      Le64(p + 200, n == 0 ? 0 : uniqueId++);
    } else {
      Le64(p + 64, node.dataBlocks);
      Timestamp(p + 72);
      Timestamp(p + timeAt);
      Timestamp(p + 96);
      Le32(p + 108, 1);
      EntityId(p + 128, "*kvxdisc tests");
      Le64(p + 160, n == 0 ? 0 : uniqueId++);
    }
    Le32(p + eaLengthAt, 0);

    // The descriptors of the data, in order.
    const size_t adSize = AdSize();
    // A long_ad names its partition: the data's, or for a continuation the metadata's.
    auto writeAd = [&](uint8_t* ad, uint32_t lengthAndType, uint32_t block) {
      std::memset(ad, 0, adSize);
      Le32(ad, lengthAndType);
      if (metadata) Le16(ad + 8, (lengthAndType >> 30) == 3 || dataInMeta ? 1 : 0);
      if (AdType() == 2) {
        Le32(ad + 4, lengthAndType & 0x3FFFFFFF);
        Le32(ad + 8, lengthAndType & 0x3FFFFFFF);
        Le32(ad + 12, block);
      } else {
        Le32(ad + 4, block);
      }
    };
    std::vector<std::pair<uint32_t, uint32_t>> ads;  // length, block
    for (uint64_t at = 0, count = DescriptorCount(node); count != 0 && at < node.dataLength;) {
      const uint64_t step = options_.maxExtentBytes == 0 ? node.dataLength : options_.maxExtentBytes;
      const uint64_t length = std::min<uint64_t>(step, node.dataLength - at);
      ads.emplace_back(static_cast<uint32_t>(length), node.dataBlock + static_cast<uint32_t>(at / kSector));
      at += length;
    }
    uint32_t adLength = 0;
    if (Embedded(node)) {
      std::memcpy(p + adAt, data.data(), data.size());
      adLength = static_cast<uint32_t>(data.size());
    } else {
      const size_t inEntry = node.aedBlock != 0 ? options_.descriptorsInEntry : ads.size();
      for (size_t i = 0; i < inEntry; ++i) writeAd(p + adAt + i * adSize, ads[i].first, ads[i].second);
      adLength = static_cast<uint32_t>(inEntry * adSize);
      if (node.aedBlock != 0) {
        // The rest continue in a chain of allocation extent descriptors.
        writeAd(p + adAt + adLength, 0xC0000000u | kSector, node.aedBlock);
        adLength += static_cast<uint32_t>(adSize);
        const size_t perAed = (kSector - 24) / adSize - 1;
        size_t next = inEntry;
        for (uint32_t k = 0; k < node.aedBlocks; ++k) {
          const uint32_t here = node.aedBlock + k;
          uint8_t* aed = Meta(here);
          Le32(aed + 16, k == 0 ? node.entryBlock : here - 1);
          size_t count = 0;
          for (; count < perAed && next < ads.size(); ++count, ++next) {
            writeAd(aed + 24 + count * adSize, ads[next].first, ads[next].second);
          }
          if (k + 1 < node.aedBlocks) {
            writeAd(aed + 24 + count * adSize, 0xC0000000u | kSector, here + 1);
            ++count;
          }
          Le32(aed + 20, static_cast<uint32_t>(count * adSize));
          SealTag(aed, 258, here, 24 + count * adSize);
        }
      }
    }
    Le32(p + adLengthAt, adLength);
    SealTag(p, efe ? 266 : 261, node.entryBlock, adAt + adLength);

    entrySector_[node.path] = metaSector(node.entryBlock);
    if (node.dataBlocks != 0) {
      dataSector_[node.path] =
          dataInMeta ? metaSector(node.dataBlock) : kPartitionStart + node.dataBlock;
    }
  }

  if (metadata) {
    // Both copies of the metadata, and the two files that place them.
    for (uint32_t b = 0; b < metaBlocks; ++b) {
      std::memcpy(At(image, kPartitionStart + metaPhysical(b)), Meta(b), kSector);
      std::memcpy(At(image, kPartitionStart + mirrorRun + b), Meta(b), kSector);
      mirrorOf_[kPartitionStart + metaPhysical(b)] = kPartitionStart + mirrorRun + b;
    }
    auto metadataFile = [&](uint32_t at, uint8_t fileType,
                            std::vector<std::pair<uint32_t, uint32_t>> runs) {
      uint8_t* p = At(image, kPartitionStart + at);
      Le16(p + 20, 4);
      Le16(p + 24, 1);
      p[27] = fileType;
      Le16(p + 34, 0);  // short_ad, in the physical partition
      Le32(p + 36, 0xFFFFFFFF);
      Le32(p + 40, 0xFFFFFFFF);
      Le16(p + 48, 1);
      Le64(p + 56, uint64_t{metaBlocks} * kSector);
      Le64(p + 64, metaBlocks);
      Timestamp(p + 72);
      Timestamp(p + 84);
      Timestamp(p + 96);
      Le32(p + 108, 1);
      EntityId(p + 128, "*kvxdisc tests");
      Le32(p + 168, 0);
      for (size_t i = 0; i < runs.size(); ++i) {
        Le32(p + 176 + i * 8, runs[i].second * kSector);
        Le32(p + 176 + i * 8 + 4, runs[i].first);
      }
      Le32(p + 172, static_cast<uint32_t>(runs.size() * 8));
      SealTag(p, 261, at, 176 + runs.size() * 8);
    };
    metadataFile(metaFile, 250, {{runA, half}, {runB, metaBlocks - half}});
    metadataFile(metaFile + 1, 251, {{mirrorRun, metaBlocks}});
    metadataFileSector_ = kPartitionStart + metaFile;
    mirrorFileSector_ = kPartitionStart + metaFile + 1;
  }
  return image;
}

}  // namespace udftest
