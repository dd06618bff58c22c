// Builds the CLI's built-in disc: an ISO 9660 (ECMA-119) file system made from a folder of the
// source tree, plus SECTORS.DAT, whose every sector names its own LBA. Written here rather than
// by an outside tool so that a fresh checkout needs nothing beyond the compiler; the output is the
// same on every run (fixed dates), so the build only redoes it when the folder changes. The volume
// is followed by 150 zero sectors that belong to no file.
//
//   kvxdisc_mkdemo FOLDER OUT.iso [SECTORS]
//
// Names must already be ISO 9660 level 1 names (upper-case 8.3, directories 8): the demo folder
// is ours, and a name that does not fit is a mistake to be told about, not mangled.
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
constexpr uint32_t kFirstFreeSector = 18;  // after the system area, the PVD and the terminator
// Zero sectors after the volume, as mastering tools add them: a reader-only drive's track table
// ends its last track 150 sectors before the lead-out, and the file system must still be whole.
constexpr uint32_t kRunOutSectors = 150;

struct Node {
  std::string name;  // identifier on the disc ("README.TXT;1" for files, "DOCS" for folders)
  bool directory = false;
  std::string data;  // file contents
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
  uint32_t extent = 0;
  uint32_t size = 0;      // bytes (directories: whole sectors)
  uint16_t number = 0;    // directory number in the path table, from 1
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

std::vector<uint8_t> Build(std::unique_ptr<Node> root, uint32_t markedSectors) {
  // SECTORS.DAT is filled in once its place is known; it goes last, so its sectors end the disc.
  Node* marked = nullptr;
  if (markedSectors != 0) {
    auto file = std::make_unique<Node>();
    file->name = "SECTORS.DAT;1";
    file->size = markedSectors * kSector;
    file->parent = root.get();
    marked = file.get();
    root->children.push_back(std::move(file));
    std::sort(root->children.begin(), root->children.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
  }

  const std::vector<Node*> dirs = DirectoriesInPathTableOrder(root.get());
  const size_t pathTableSize = PathTable(dirs, false).size();
  const uint32_t pathTableSectors = SectorsFor(pathTableSize);
  uint32_t next = kFirstFreeSector;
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
  const uint32_t totalSectors = next;

  std::vector<uint8_t> image(static_cast<size_t>(totalSectors + kRunOutSectors) * kSector, 0);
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

  uint8_t* pvd = image.data() + 16 * kSector;
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  Text(pvd + 8, 32, "");
  Text(pvd + 40, 32, "KVXDISC_DEMO");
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

  uint8_t* terminator = image.data() + 17 * kSector;
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;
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
