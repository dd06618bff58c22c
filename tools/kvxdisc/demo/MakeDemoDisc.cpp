// Builds the CLI's built-in disc from a folder of the source tree, plus SECTORS.DAT, whose every
// sector names its own LBA. The disc is a bridge disc, as DVD-Video discs are: an ISO 9660
// (ECMA-119) file system for the readers that know only that, and a UDF 1.02 volume (ECMA-167 as
// OSTA restricts it) for the file copy, which reads nothing else, both pointing at one copy of
// every file's data. Written here rather than by an outside tool so that a fresh checkout needs
// nothing beyond the compiler; the output is the same on every run (fixed dates and identifiers),
// so the build only redoes it when the folder changes. The disc ends with the volume's last
// sector (the second UDF anchor), with no run-out after it: an image of the disc must reach its
// very end to be whole.
//
//   kvxdisc_mkdemo FOLDER OUT.iso [SECTORS]
//
// Names must already be ISO 9660 level 1 names (upper-case 8.3, directories 8): the demo folder
// is ours, and a name that does not fit is a mistake to be told about, not mangled. UDF carries
// the same names without the ";1".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSector = 2048;
// The fixed places of the volume structures. After the ISO descriptors (16, 17) comes the
// recognition sequence that tells a reader there is UDF on the disc; the UDF volume descriptor
// sequences and the integrity sequence sit in the room below the anchor at 256, where mastering
// tools put them, and the partition takes everything from just after the anchor to the second
// anchor in the volume's last sector.
constexpr uint32_t kIsoPrimary = 16;
constexpr uint32_t kIsoTerminator = 17;
constexpr uint32_t kRecognition = 18;  // BEA01, NSR02, TEA01
constexpr uint32_t kMainSequence = 32;
constexpr uint32_t kReserveSequence = 48;
constexpr uint32_t kSequenceSectors = 16;  // the least UDF allows each sequence
constexpr uint32_t kIntegritySequence = 64;  // the integrity descriptor and its terminator
constexpr uint32_t kAnchor = 256;
constexpr uint32_t kPartitionStart = 257;
struct Node {
  std::string name;  // identifier on the disc ("README.TXT;1" for files, "DOCS" for folders)
  bool directory = false;
  std::string data;  // file contents
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
  uint32_t extent = 0;
  uint32_t size = 0;      // bytes (directories: whole sectors)
  uint16_t number = 0;    // directory number in the path table, from 1
  // The UDF side: the name without its version, and partition-relative blocks.
  std::string udfName;
  uint32_t udfEntry = 0;    // the File Entry
  uint32_t udfData = 0;     // a directory's File Identifier Descriptors
  uint32_t udfLength = 0;   // their bytes
  uint64_t uniqueId = 0;
};

void Both16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void Both32(uint8_t* p, uint32_t v) {
  Le32(p, v);
  Be32(p + 4, v);
}
void Text(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, ' ', width);
  std::memcpy(p, s.data(), std::min(width, s.size()));
}

bool DChars(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string FileIdentifier(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (!DChars(base) || base.size() > 8 || ext.size() > 3 || (!ext.empty() && !DChars(ext))) {
    throw std::runtime_error("not an ISO 9660 level 1 file name: " + name);
  }
  return base + "." + ext + ";1";
}

std::unique_ptr<Node> Load(const fs::path& folder) {
  auto node = std::make_unique<Node>();
  node->directory = true;
  std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), fs::directory_iterator{});
  for (const auto& entry : entries) {
    auto child = std::make_unique<Node>();
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      if (!DChars(name) || name.size() > 8) throw std::runtime_error("not an ISO 9660 folder name: " + name);
      child = Load(entry.path());
      child->name = name;
    } else {
      child->name = FileIdentifier(name);
      std::ifstream in(entry.path(), std::ios::binary);
      child->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      child->size = static_cast<uint32_t>(child->data.size());
    }
    child->udfName = name;
    node->children.push_back(std::move(child));
  }
  // Directory records are kept in identifier order.
  std::sort(node->children.begin(), node->children.end(),
            [](const auto& a, const auto& b) { return a->name < b->name; });
  for (auto& c : node->children) c->parent = node.get();
  return node;
}

// The recording date of every record: 2024-01-01 00:00:00 UTC.
void RecordDate(uint8_t* p) {
  const uint8_t date[7] = {124, 1, 1, 0, 0, 0, 0};
  std::memcpy(p, date, 7);
}
constexpr char kVolumeDate[] = "2024010100000000";

size_t RecordLength(size_t nameLength) { return 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0); }

void PutRecord(std::vector<uint8_t>& out, const std::string& id, const Node& target) {
  const size_t length = RecordLength(id.size());
  // Records never straddle a sector: the rest of the sector stays zero.
  const size_t room = kSector - out.size() % kSector;
  if (length > room) out.resize(out.size() + room, 0);
  const size_t at = out.size();
  out.resize(at + length, 0);
  uint8_t* r = out.data() + at;
  r[0] = static_cast<uint8_t>(length);
  Both32(r + 2, target.extent);
  Both32(r + 10, target.size);
  RecordDate(r + 18);
  r[25] = target.directory ? 0x02 : 0x00;
  Both16(r + 28, 1);
  r[32] = static_cast<uint8_t>(id.size());
  std::memcpy(r + 33, id.data(), id.size());
}

std::vector<uint8_t> DirectoryBytes(const Node& dir) {
  std::vector<uint8_t> out;
  PutRecord(out, std::string(1, '\0'), dir);
  PutRecord(out, std::string(1, '\1'), dir.parent ? *dir.parent : dir);
  for (const auto& c : dir.children) PutRecord(out, c->name, *c);
  out.resize((out.size() + kSector - 1) / kSector * kSector, 0);
  return out;
}

// Path table order: by level, then by parent's number, then by name (children are sorted).
std::vector<Node*> DirectoriesInPathTableOrder(Node* root) {
  std::vector<Node*> order{root};
  for (size_t i = 0; i < order.size(); ++i) {
    order[i]->number = static_cast<uint16_t>(i + 1);
    for (auto& c : order[i]->children) {
      if (c->directory) order.push_back(c.get());
    }
  }
  return order;
}

std::vector<uint8_t> PathTable(const std::vector<Node*>& dirs, bool bigEndian) {
  std::vector<uint8_t> out;
  for (const Node* d : dirs) {
    const std::string id = d->parent ? d->name : std::string(1, '\0');
    const size_t at = out.size();
    out.resize(at + 8 + id.size() + id.size() % 2, 0);
    uint8_t* r = out.data() + at;
    r[0] = static_cast<uint8_t>(id.size());
    const uint16_t parent = d->parent ? d->parent->number : 1;
    if (bigEndian) {
      Be32(r + 2, d->extent);
      r[6] = static_cast<uint8_t>(parent >> 8);
      r[7] = static_cast<uint8_t>(parent);
    } else {
      Le32(r + 2, d->extent);
      r[6] = static_cast<uint8_t>(parent);
      r[7] = static_cast<uint8_t>(parent >> 8);
    }
    std::memcpy(r + 8, id.data(), id.size());
  }
  return out;
}

uint32_t SectorsFor(size_t bytes) { return static_cast<uint32_t>((bytes + kSector - 1) / kSector); }

void AllocateFiles(Node& dir, uint32_t& next) {
  for (auto& c : dir.children) {
    if (c->directory) {
      AllocateFiles(*c, next);
    } else {
      c->extent = next;
      next += SectorsFor(c->size);
    }
  }
}

void PlaceFiles(const Node& dir, std::vector<uint8_t>& image) {
  for (const auto& c : dir.children) {
    if (c->directory) {
      PlaceFiles(*c, image);
    } else {
      std::memcpy(image.data() + static_cast<size_t>(c->extent) * kSector, c->data.data(), c->data.size());
    }
  }
}

void Le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint16_t kUdfRevision = 0x0102;
constexpr uint16_t kDescriptorVersion = 2;  // NSR02
constexpr uint16_t kTagSerial = 1;
// The most a short_ad extent may hold: its top two bits are the extent's type, and every extent
// but the last is whole blocks.
constexpr uint32_t kMaxExtentBytes = 0x40000000u - kSector;

enum TagId : uint16_t {
  kTagPrimary = 1,
  kTagAnchorPointer = 2,
  kTagImplementationUse = 4,
  kTagPartition = 5,
  kTagLogicalVolume = 6,
  kTagUnallocated = 7,
  kTagTerminating = 8,
  kTagIntegrity = 9,
  kTagFileSet = 256,
  kTagFileIdentifier = 257,
  kTagFileEntry = 261,
};

// CRC-CCITT (x^16 + x^12 + x^5 + 1), nothing reflected, starting from 0.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// The descriptor tag, written last: its CRC covers the body after it and its checksum the tag.
// location is where the descriptor lies: an absolute sector for the volume structures, a
// partition block for what lies in the partition.
void Tag(uint8_t* d, uint16_t id, uint32_t location, size_t length) {
  Le16(d, id);
  Le16(d + 2, kDescriptorVersion);
  d[5] = 0;
  Le16(d + 6, kTagSerial);
  Le16(d + 8, Crc16(d + 16, length - 16));
  Le16(d + 10, static_cast<uint16_t>(length - 16));
  Le32(d + 12, location);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  }
  d[4] = sum;
}

// A dstring of the given width: compression id 8, the characters, their count (id included) in
// the last byte. An empty one is all zeros.
void Dstring(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, 0, width);
  if (s.empty()) return;
  if (s.size() > width - 2) throw std::runtime_error("UDF identifier too long: " + s);
  p[0] = 8;
  std::memcpy(p + 1, s.data(), s.size());
  p[width - 1] = static_cast<uint8_t>(s.size() + 1);
}

// CS0 as OSTA restricts it.
void Charspec(uint8_t* p) {
  p[0] = 0;
  std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

void EntityId(uint8_t* p, const char* identifier) {
  p[0] = 0;  // flags
  std::memcpy(p + 1, identifier, std::strlen(identifier));
}
// Domain and UDF identifiers carry the UDF revision in their suffix; OS class and identifier
// after it stay 0 (undefined), as do the domain flags.
void RevisionId(uint8_t* p, const char* identifier) {
  EntityId(p, identifier);
  Le16(p + 24, kUdfRevision);
}
void ImplementationId(uint8_t* p) { EntityId(p, "*kvxdisc mkdemo"); }

// 2024-01-01 00:00:00, local time at UTC.
void Timestamp(uint8_t* p) {
  Le16(p, 0x1000);  // type 1 (local time), offset 0 minutes
  Le16(p + 2, 2024);
  p[4] = 1;
  p[5] = 1;
  std::memset(p + 6, 0, 6);
}

void LongAd(uint8_t* p, uint32_t length, uint32_t block) {
  Le32(p, length);
  Le32(p + 4, block);
  Le16(p + 8, 0);  // partition reference: the only partition
}

constexpr char kVolumeName[] = "KVXDISC_DEMO";
// The first 16 characters tell this volume set from others: the creation time in hex, then the
// name.
constexpr char kVolumeSetName[] = "65920080KVXDISC_DEMO";

struct UdfVolume {
  uint32_t lastSector = 0;  // the second anchor
  uint32_t partitionLength = 0;
  uint32_t rootEntry = 0;
  uint32_t files = 0;
  uint32_t directories = 0;
  uint64_t nextUniqueId = 0;
};

size_t FidSize(size_t identifierLength) { return (38 + identifierLength + 3) & ~size_t{3}; }

size_t FidBytesFor(const Node& dir) {
  size_t bytes = FidSize(0);  // the parent entry
  for (const auto& c : dir.children) bytes += FidSize(1 + c->udfName.size());
  return bytes;
}

// A File Identifier Descriptor: 38 bytes, the identifier, padding to four bytes.
void PutFid(std::vector<uint8_t>& out, uint32_t firstBlock, uint8_t characteristics,
            const std::string& name, uint32_t entry) {
  const size_t identifierLength = name.empty() ? 0 : 1 + name.size();
  const size_t at = out.size();
  const size_t size = FidSize(identifierLength);
  out.resize(at + size, 0);
  uint8_t* f = out.data() + at;
  Le16(f + 16, 1);  // file version
  f[18] = characteristics;
  f[19] = static_cast<uint8_t>(identifierLength);
  LongAd(f + 20, kSector, entry);
  Le16(f + 36, 0);  // no implementation use
  if (identifierLength != 0) {
    f[38] = 8;
    std::memcpy(f + 39, name.data(), name.size());
  }
  Tag(f, kTagFileIdentifier, firstBlock + static_cast<uint32_t>(at / kSector), size);
}

std::vector<uint8_t> FidBytes(const Node& dir) {
  constexpr uint8_t kDirectory = 0x02;
  constexpr uint8_t kParent = 0x08;
  std::vector<uint8_t> out;
  // The root is its own parent.
  PutFid(out, dir.udfData, kDirectory | kParent, "",
         dir.parent != nullptr ? dir.parent->udfEntry : dir.udfEntry);
  for (const auto& c : dir.children) {
    PutFid(out, dir.udfData, c->directory ? kDirectory : 0, c->udfName, c->udfEntry);
  }
  return out;
}

// Every node's File Entry in the partition, each directory's identifiers right after its entry.
void AllocateUdf(Node& node, uint32_t& next, UdfVolume& volume) {
  node.udfEntry = next++;
  node.uniqueId = node.parent == nullptr ? 0 : volume.nextUniqueId++;
  if (!node.directory) {
    ++volume.files;
    return;
  }
  ++volume.directories;
  node.udfLength = static_cast<uint32_t>(FidBytesFor(node));
  node.udfData = next;
  next += SectorsFor(node.udfLength);
  for (auto& c : node.children) AllocateUdf(*c, next, volume);
}

// The node's File Entry, 176 bytes and its allocation descriptors, and below a directory its
// identifiers and the entries of everything in it.
void WriteFileEntry(const Node& node, uint8_t* image) {
  uint8_t* fe = image + static_cast<size_t>(kPartitionStart + node.udfEntry) * kSector;
  // Directories read and searched by all; files read by all.
  constexpr uint32_t kDirectoryPermissions = 0x14A5;
  constexpr uint32_t kFilePermissions = 0x1084;
  // icbtag: strategy 4, one entry, the type, short_ad allocation descriptors.
  Le16(fe + 20, 4);
  Le16(fe + 24, 1);
  fe[27] = node.directory ? 4 : 5;
  Le16(fe + 34, 0);
  Le32(fe + 36, 0xFFFFFFFFu);  // no owner
  Le32(fe + 40, 0xFFFFFFFFu);  // no group
  Le32(fe + 44, node.directory ? kDirectoryPermissions : kFilePermissions);
  // Links: the entry naming it, and for a directory each subdirectory's parent entry.
  uint16_t links = 1;
  for (const auto& c : node.children) links = static_cast<uint16_t>(links + (c->directory ? 1 : 0));
  Le16(fe + 48, links);
  const uint64_t length = node.directory ? node.udfLength : node.size;
  const uint32_t first = node.directory ? node.udfData : node.extent - kPartitionStart;
  Le64(fe + 56, length);
  Le64(fe + 64, SectorsFor(static_cast<size_t>(length)));
  Timestamp(fe + 72);
  Timestamp(fe + 84);
  Timestamp(fe + 96);
  Le32(fe + 108, 1);  // checkpoint
  ImplementationId(fe + 128);
  Le64(fe + 160, node.uniqueId);
  Le32(fe + 168, 0);  // no extended attributes
  // An empty file has no extent at all.
  size_t adBytes = 0;
  for (uint64_t done = 0; done < length; done += kMaxExtentBytes) {
    if (176 + adBytes + 8 > kSector) throw std::runtime_error("file too large for one File Entry");
    const uint64_t extent = std::min<uint64_t>(length - done, kMaxExtentBytes);
    Le32(fe + 176 + adBytes, static_cast<uint32_t>(extent));
    Le32(fe + 180 + adBytes, first + static_cast<uint32_t>(done / kSector));
    adBytes += 8;
  }
  Le32(fe + 172, static_cast<uint32_t>(adBytes));
  Tag(fe, kTagFileEntry, node.udfEntry, 176 + adBytes);

  if (!node.directory) return;
  const std::vector<uint8_t> fids = FidBytes(node);
  std::memcpy(image + static_cast<size_t>(kPartitionStart + node.udfData) * kSector, fids.data(),
              fids.size());
  for (const auto& c : node.children) WriteFileEntry(*c, image);
}

// The volume structure descriptors that say the disc holds an NSR02 (UDF 1.02) volume.
void WriteRecognition(uint8_t* image) {
  const char* const ids[] = {"BEA01", "NSR02", "TEA01"};
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* d = image + static_cast<size_t>(kRecognition + i) * kSector;
    d[0] = 0;
    std::memcpy(d + 1, ids[i], 5);
    d[6] = 1;
  }
}

// One volume descriptor sequence; the main and the reserve one are the same but for where their
// descriptors say they lie.
void WriteVolumeSequence(uint8_t* image, uint32_t first, const UdfVolume& volume) {
  auto sector = [&](uint32_t i) { return image + static_cast<size_t>(first + i) * kSector; };
  uint32_t number = 0;

  // Primary Volume Descriptor, 512 bytes.
  uint8_t* pvd = sector(0);
  Le32(pvd + 16, number++);
  Le32(pvd + 20, 0);
  Dstring(pvd + 24, 32, kVolumeName);
  Le16(pvd + 56, 1);  // volume 1 of 1
  Le16(pvd + 58, 1);
  Le16(pvd + 60, 2);  // interchange level: a single volume
  Le16(pvd + 62, 2);
  Le32(pvd + 64, 1);  // character sets: CS0 only
  Le32(pvd + 68, 1);
  Dstring(pvd + 72, 128, kVolumeSetName);
  Charspec(pvd + 200);
  Charspec(pvd + 264);
  EntityId(pvd + 344, "*kvxdisc");
  Timestamp(pvd + 376);
  ImplementationId(pvd + 388);
  Tag(pvd, kTagPrimary, first + 0, 512);

  // Implementation Use Volume Descriptor carrying the logical volume information, 512 bytes.
  uint8_t* iuvd = sector(1);
  Le32(iuvd + 16, number++);
  RevisionId(iuvd + 20, "*UDF LV Info");
  Charspec(iuvd + 52);
  Dstring(iuvd + 116, 128, kVolumeName);
  ImplementationId(iuvd + 352);
  Tag(iuvd, kTagImplementationUse, first + 1, 512);

  // Partition Descriptor, 512 bytes.
  uint8_t* pd = sector(2);
  Le32(pd + 16, number++);
  Le16(pd + 20, 1);  // allocated
  Le16(pd + 22, 0);  // partition number
  EntityId(pd + 24, "+NSR02");
  Le32(pd + 184, 1);  // read-only: no space bitmap or table to keep
  Le32(pd + 188, kPartitionStart);
  Le32(pd + 192, volume.partitionLength);
  ImplementationId(pd + 196);
  Tag(pd, kTagPartition, first + 2, 512);

  // Logical Volume Descriptor with its one partition map, 446 bytes.
  uint8_t* lvd = sector(3);
  Le32(lvd + 16, number++);
  Charspec(lvd + 20);
  Dstring(lvd + 84, 128, kVolumeName);
  Le32(lvd + 212, kSector);
  RevisionId(lvd + 216, "*OSTA UDF Compliant");
  LongAd(lvd + 248, 2 * kSector, 0);  // the file set descriptor and its terminator
  Le32(lvd + 264, 6);  // map table length
  Le32(lvd + 268, 1);  // maps
  ImplementationId(lvd + 272);
  Le32(lvd + 432, 2 * kSector);  // the integrity sequence
  Le32(lvd + 436, kIntegritySequence);
  // Partition map type 1: volume 1, partition 0.
  lvd[440] = 1;
  lvd[441] = 6;
  Le16(lvd + 442, 1);
  Le16(lvd + 444, 0);
  Tag(lvd, kTagLogicalVolume, first + 3, 446);

  // Unallocated Space Descriptor, 24 bytes.
  uint8_t* usd = sector(4);
  Le32(usd + 16, number++);
  Le32(usd + 20, 0);  // nothing unallocated outside the partition
  Tag(usd, kTagUnallocated, first + 4, 24);

  Tag(sector(5), kTagTerminating, first + 5, 512);  // 512 bytes, all reserved
}

// Logical Volume Integrity Descriptor for one partition with UDF's implementation use, 134
// bytes, closed: nothing is left half-written on a pressed disc.
void WriteIntegrity(uint8_t* image, const UdfVolume& volume) {
  uint8_t* lvid = image + static_cast<size_t>(kIntegritySequence) * kSector;
  Timestamp(lvid + 16);
  Le32(lvid + 28, 1);  // integrity type: close
  Le64(lvid + 40, volume.nextUniqueId);
  Le32(lvid + 72, 1);   // partitions
  Le32(lvid + 76, 46);  // implementation use bytes
  Le32(lvid + 80, 0);   // free blocks
  Le32(lvid + 84, volume.partitionLength);
  ImplementationId(lvid + 88);
  Le32(lvid + 120, volume.files);
  Le32(lvid + 124, volume.directories);
  Le16(lvid + 128, kUdfRevision);  // least revision to read, least and most to write
  Le16(lvid + 130, kUdfRevision);
  Le16(lvid + 132, kUdfRevision);
  Tag(lvid, kTagIntegrity, kIntegritySequence, 134);
  Tag(lvid + kSector, kTagTerminating, kIntegritySequence + 1, 512);
}

// File Set Descriptor, 512 bytes, in the partition's first block.
void WriteFileSet(uint8_t* image, const UdfVolume& volume) {
  uint8_t* fsd = image + static_cast<size_t>(kPartitionStart) * kSector;
  Timestamp(fsd + 16);
  Le16(fsd + 28, 3);  // interchange level, and the most allowed
  Le16(fsd + 30, 3);
  Le32(fsd + 32, 1);  // character sets: CS0 only
  Le32(fsd + 36, 1);
  Le32(fsd + 40, 0);  // file set 0, its descriptor 0
  Le32(fsd + 44, 0);
  Charspec(fsd + 48);
  Dstring(fsd + 112, 128, kVolumeName);
  Charspec(fsd + 240);
  Dstring(fsd + 304, 32, kVolumeName);
  LongAd(fsd + 400, kSector, volume.rootEntry);
  RevisionId(fsd + 416, "*OSTA UDF Compliant");
  Tag(fsd, kTagFileSet, 0, 512);
  Tag(fsd + kSector, kTagTerminating, 1, 512);
}

// Anchor Volume Descriptor Pointer, 512 bytes: where the two sequences lie.
void WriteAnchor(uint8_t* image, uint32_t at) {
  uint8_t* avdp = image + static_cast<size_t>(at) * kSector;
  Le32(avdp + 16, kSequenceSectors * kSector);
  Le32(avdp + 20, kMainSequence);
  Le32(avdp + 24, kSequenceSectors * kSector);
  Le32(avdp + 28, kReserveSequence);
  Tag(avdp, kTagAnchorPointer, at, 512);
}

std::vector<uint8_t> Build(std::unique_ptr<Node> root, uint32_t markedSectors) {
  // SECTORS.DAT is filled in once its place is known; it goes last, so its sectors end the disc.
  Node* marked = nullptr;
  if (markedSectors != 0) {
    auto file = std::make_unique<Node>();
    file->name = "SECTORS.DAT;1";
    file->udfName = "SECTORS.DAT";
    file->size = markedSectors * kSector;
    file->parent = root.get();
    marked = file.get();
    root->children.push_back(std::move(file));
    std::sort(root->children.begin(), root->children.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
  }

  // The partition opens with the file set descriptor and its terminator, then the UDF entries
  // and directories; the ISO path tables and directories come after them (unused blocks as far
  // as UDF is concerned), and then the file data both file systems share.
  UdfVolume udf;
  udf.nextUniqueId = 16;  // 1-15 are kept back; the root has 0
  uint32_t block = 2;
  AllocateUdf(*root, block, udf);
  udf.rootEntry = root->udfEntry;

  const std::vector<Node*> dirs = DirectoriesInPathTableOrder(root.get());
  const size_t pathTableSize = PathTable(dirs, false).size();
  const uint32_t pathTableSectors = SectorsFor(pathTableSize);
  uint32_t next = kPartitionStart + block;
  const uint32_t lPathTable = next;
  next += pathTableSectors;
  const uint32_t mPathTable = next;
  next += pathTableSectors;
  // Directory sizes depend only on their entries' names, so they can be laid out before the
  // extents they point at are known.
  for (Node* d : dirs) {
    d->size = static_cast<uint32_t>(DirectoryBytes(*d).size());
    d->extent = next;
    next += d->size / kSector;
  }
  AllocateFiles(*root, next);
  udf.lastSector = next;
  udf.partitionLength = udf.lastSector - kPartitionStart;
  const uint32_t totalSectors = udf.lastSector + 1;

  std::vector<uint8_t> image(static_cast<size_t>(totalSectors) * kSector, 0);
  for (Node* d : dirs) {
    const std::vector<uint8_t> bytes = DirectoryBytes(*d);
    std::memcpy(image.data() + static_cast<size_t>(d->extent) * kSector, bytes.data(), bytes.size());
  }
  const std::vector<uint8_t> lTable = PathTable(dirs, false);
  const std::vector<uint8_t> mTable = PathTable(dirs, true);
  std::memcpy(image.data() + static_cast<size_t>(lPathTable) * kSector, lTable.data(), lTable.size());
  std::memcpy(image.data() + static_cast<size_t>(mPathTable) * kSector, mTable.data(), mTable.size());
  PlaceFiles(*root, image);
  if (marked != nullptr) {
    for (uint32_t i = 0; i < markedSectors; ++i) {
      const uint32_t lba = marked->extent + i;
      char* sector = reinterpret_cast<char*>(image.data()) + static_cast<size_t>(lba) * kSector;
      char line[64];
      const int n = std::snprintf(line, sizeof line, "kvxdisc demo disc, LBA %07u\n", lba);
      std::memset(sector, '.', kSector);
      std::memcpy(sector, line, static_cast<size_t>(n));
      sector[kSector - 1] = '\n';
    }
  }

  uint8_t* pvd = image.data() + kIsoPrimary * kSector;
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  Text(pvd + 8, 32, "");
  Text(pvd + 40, 32, kVolumeName);
  Both32(pvd + 80, totalSectors);
  Both16(pvd + 120, 1);
  Both16(pvd + 124, 1);
  Both16(pvd + 128, static_cast<uint16_t>(kSector));
  Both32(pvd + 132, static_cast<uint32_t>(pathTableSize));
  Le32(pvd + 140, lPathTable);
  Be32(pvd + 148, mPathTable);
  std::vector<uint8_t> rootRecord;
  PutRecord(rootRecord, std::string(1, '\0'), *root);
  std::memcpy(pvd + 156, rootRecord.data(), 34);
  Text(pvd + 190, 128, "");
  Text(pvd + 318, 128, "KVXDISC");
  Text(pvd + 446, 128, "");
  Text(pvd + 574, 128, "KVXDISC_MKDEMO");
  Text(pvd + 702, 37, "");
  Text(pvd + 739, 37, "");
  Text(pvd + 776, 37, "");
  for (int field : {813, 830, 864}) std::memcpy(pvd + field, kVolumeDate, 16);
  std::memcpy(pvd + 847, "0000000000000000", 16);  // never expires
  pvd[881] = 1;

  uint8_t* terminator = image.data() + kIsoTerminator * kSector;
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;

  WriteRecognition(image.data());
  WriteVolumeSequence(image.data(), kMainSequence, udf);
  WriteVolumeSequence(image.data(), kReserveSequence, udf);
  WriteIntegrity(image.data(), udf);
  WriteAnchor(image.data(), kAnchor);
  WriteFileSet(image.data(), udf);
  WriteFileEntry(*root, image.data());
  WriteAnchor(image.data(), udf.lastSector);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s FOLDER OUT.iso [SECTORS]\n", argv[0]);
    return 2;
  }
  try {
    const uint32_t marked = argc == 4 ? static_cast<uint32_t>(std::stoul(argv[3])) : 0;
    const std::vector<uint8_t> image = Build(Load(argv[1]), marked);
    const std::string temporary = std::string(argv[2]) + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    fs::rename(temporary, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
