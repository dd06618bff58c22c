// The UDF reader over a disc made of the fuzzer's bytes, read through the copy's own command path
// with an ASPI layer that serves them. Listing must stay bounded and every listed name safe.
//
// A UDF volume starts at sector 256 and its structures point at each other across the disc, so a
// plain image as input is half a megabyte of mostly zeros that byte mutations rarely improve.
// The input is a sparse disc instead: records of a little-endian 32-bit sector number and that
// sector's 2048 bytes; sectors not named read as zeros, the highest named is the disc's last.
// The mutator knows the structures: it edits inside one sector, points a descriptor at another
// entry (shared extents, loops), turns File Entries into Extended File Entries, moves a
// directory's data into its entry, and copies, moves or drops sectors. Seeds: fuzz/corpus/udf
// (fuzz/udf_seeds.py), dictionary fuzz/udf.dict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dvdcopy/Direct.h"
#include "dvdcopy/Udf.h"
#include "platform/Bytes.h"
#include "scsi/ScsiRequest.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kRecord = 4 + kSector;

// Tags and offsets the mutator aims at (ECMA-167 4/14).
constexpr uint16_t kTagPartition = 5;
constexpr uint16_t kTagFileId = 257;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint16_t kTagExtendedFileEntry = 266;
constexpr size_t kPartitionStart = 188;
constexpr size_t kFidIcbBlock = 24;
constexpr size_t kIcbFlags = 34;
constexpr size_t kFeEaLength = 168;   // then the allocation descriptors' length, then both
constexpr size_t kEfeEaLength = 208;

struct Disc {
  std::map<uint32_t, std::vector<uint8_t>> sectors;  // first record of a number wins
  uint64_t lastLba = 0;
};

Disc Parse(const uint8_t* data, size_t size) {
  Disc disc;
  for (size_t at = 0; at < size; at += kRecord) {
    if (size - at < 4) break;
    const uint32_t lba = bytes::LoadLe32(data + at);
    std::vector<uint8_t> body(kSector, 0);
    std::memcpy(body.data(), data + at + 4, std::min(kSector, size - at - 4));
    if (disc.sectors.emplace(lba, std::move(body)).second) disc.lastLba = std::max<uint64_t>(disc.lastLba, lba);
  }
  return disc;
}

size_t Serialise(const Disc& disc, uint8_t* out, size_t maxSize) {
  size_t n = 0;
  for (const auto& [lba, body] : disc.sectors) {
    if (n + kRecord > maxSize) break;
    bytes::StoreLe32(out + n, lba);
    std::memcpy(out + n + 4, body.data(), kSector);
    n += kRecord;
  }
  return n;
}

Disc gDisc;

uint32_t SupportInfo() { return 0x0101; }

uint32_t Send(void* raw) {
  auto* request = static_cast<ScsiRequest*>(raw);
  if (request->CommandCode() != SC_EXEC_SCSI_CMD) {
    request->SetStatus(SS_COMP);
    return SS_COMP;
  }
  const uint8_t* cdb = request->Cdb();
  auto* buffer = static_cast<uint8_t*>(request->DataPointer());
  const uint32_t length = request->DataLength();
  if (cdb[0] == 0x25 && buffer && length >= 8) {  // READ CAPACITY
    bytes::StoreBe32(buffer, static_cast<uint32_t>(gDisc.lastLba));
    bytes::StoreBe32(buffer + 4, kSector);
  } else if (cdb[0] == 0x28 && buffer) {  // READ(10)
    const uint32_t lba = bytes::LoadBe32(cdb + 2);
    const uint32_t count = bytes::LoadBe16(cdb + 7);
    if (uint64_t{lba} + count > gDisc.lastLba + 1) {
      request->SetStatus(SS_ERR);
      return SS_ERR;
    }
    std::memset(buffer, 0, length);
    for (uint32_t k = 0; k < count && size_t{k + 1} * kSector <= length; ++k) {
      const auto found = gDisc.sectors.find(lba + k);
      if (found != gDisc.sectors.end()) std::memcpy(buffer + size_t{k} * kSector, found->second.data(), kSector);
    }
  }
  request->SetStatus(SS_COMP);
  return SS_COMP;
}

// --- the mutator ---

uint16_t Tag(const std::vector<uint8_t>& s, size_t at = 0) { return bytes::LoadLe16(s.data() + at); }
bool IsEntry(const std::vector<uint8_t>& s) {
  return Tag(s) == kTagFileEntry || Tag(s) == kTagExtendedFileEntry;
}
// Where an entry's extended attributes length sits; the descriptors' length and area follow.
size_t EaLengthAt(const std::vector<uint8_t>& s) {
  return Tag(s) == kTagFileEntry ? kFeEaLength : kEfeEaLength;
}

uint32_t PartitionStartOf(const Disc& disc) {
  for (const auto& [lba, s] : disc.sectors) {
    if (Tag(s) == kTagPartition) return bytes::LoadLe32(s.data() + kPartitionStart);
  }
  return 257;
}

// Offsets of File Identifier Descriptors in a sector (directory data, or inside an entry).
std::vector<size_t> Fids(const std::vector<uint8_t>& s) {
  std::vector<size_t> at;
  for (size_t o = 0; o + 38 <= kSector; o += 4) {
    if (Tag(s, o) == kTagFileId && s[o + 2] <= 3 && s[o + 3] == 0) at.push_back(o);
  }
  return at;
}

// A File Entry laid out again as an Extended File Entry, or back: the fixed fields up to the
// information length stay, the lengths and the descriptor area move.
void SwapEntryKind(std::vector<uint8_t>& s) {
  const bool toExtended = Tag(s) == kTagFileEntry;
  const size_t from = EaLengthAt(s);
  const uint32_t lea = bytes::LoadLe32(s.data() + from);
  const uint32_t lad = bytes::LoadLe32(s.data() + from + 4);
  std::vector<uint8_t> area(s.begin() + static_cast<long>(from + 8), s.end());
  const size_t to = toExtended ? kEfeEaLength : kFeEaLength;
  std::vector<uint8_t> out(kSector, 0);
  std::memcpy(out.data(), s.data(), 64);
  if (toExtended) std::memcpy(out.data() + 64, s.data() + 56, 8);  // object size = information length
  bytes::StoreLe16(out.data(), toExtended ? kTagExtendedFileEntry : kTagFileEntry);
  bytes::StoreLe32(out.data() + to, lea);
  bytes::StoreLe32(out.data() + to + 4, lad);
  std::memcpy(out.data() + to + 8, area.data(), std::min(area.size(), kSector - to - 8));
  s = std::move(out);
}

size_t Mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  std::minstd_rand rng(seed);
  Disc disc = Parse(data, size);
  if (disc.sectors.empty() || rng() % 16 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  std::vector<uint32_t> lbas, entries;
  for (const auto& [lba, s] : disc.sectors) {
    lbas.push_back(lba);
    if (IsEntry(s)) entries.push_back(lba);
  }
  auto pick = [&](const std::vector<uint32_t>& from) { return from[rng() % from.size()]; };
  const uint32_t partition = PartitionStartOf(disc);
  std::vector<uint8_t>& s = disc.sectors[pick(lbas)];
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2: {  // a few bytes inside one sector, where a descriptor's fields are
      const size_t at = (rng() % (kSector / 4)) * 4 % (kSector - 64);
      const size_t window = 8 + rng() % 56;
      const size_t n = LLVMFuzzerMutate(s.data() + at, window, window);
      std::fill(s.begin() + static_cast<long>(at + n), s.begin() + static_cast<long>(at + window), 0);
      break;
    }
    case 3: {  // a file identifier names another entry: shared extents, loops, cross links
      if (entries.empty()) break;
      std::vector<uint8_t>& holder = disc.sectors[pick(lbas)];
      const auto fids = Fids(holder);
      if (fids.empty()) break;
      const uint32_t target = pick(entries) - partition;
      bytes::StoreLe32(holder.data() + fids[rng() % fids.size()] + kFidIcbBlock, target);
      if (rng() % 2) holder[fids[rng() % fids.size()] + 18] ^= 0x02;  // file <-> directory
      break;
    }
    case 4: {  // an entry's first extent moves to another sector's block
      if (entries.empty()) break;
      std::vector<uint8_t>& e = disc.sectors[pick(entries)];
      const size_t area = EaLengthAt(e) + 8 + bytes::LoadLe32(e.data() + EaLengthAt(e));
      const size_t locationAt = (bytes::LoadLe16(e.data() + kIcbFlags) & 7) == 2 ? 12 : 4;
      if (area + locationAt + 4 > kSector) break;
      bytes::StoreLe32(e.data() + area + locationAt, pick(lbas) - partition);
      break;
    }
    case 5:  // File Entry <-> Extended File Entry
      if (!entries.empty()) SwapEntryKind(disc.sectors[pick(entries)]);
      break;
    case 6: {  // an entry's first extent copied into the entry itself, or the kind of its descriptors
      if (entries.empty()) break;
      std::vector<uint8_t>& e = disc.sectors[pick(entries)];
      const size_t eaAt = EaLengthAt(e);
      const size_t area = eaAt + 8 + bytes::LoadLe32(e.data() + eaAt);
      if (rng() % 3 == 0 || area + 8 > kSector) {
        e[kIcbFlags] = static_cast<uint8_t>((e[kIcbFlags] & ~7u) | rng() % 4);
        break;
      }
      const uint32_t from = bytes::LoadLe32(e.data() + area + 4) + partition;
      const auto found = disc.sectors.find(from);
      if (found == disc.sectors.end()) break;
      const size_t room = kSector - area;
      const size_t n = std::min<size_t>(room, static_cast<size_t>(bytes::LoadLe64(e.data() + 56)));
      const std::vector<uint8_t> source = found->second;
      std::memcpy(e.data() + area, source.data(), n);
      bytes::StoreLe32(e.data() + eaAt + 4, static_cast<uint32_t>(n));
      e[kIcbFlags] = static_cast<uint8_t>((e[kIcbFlags] & ~7u) | 3);
      break;
    }
    case 7: {  // a copy of a sector somewhere else
      const std::vector<uint8_t> copy = s;
      disc.sectors[rng() % 2 ? static_cast<uint32_t>(disc.lastLba + 1) : pick(lbas) + rng() % 8] = copy;
      break;
    }
    case 8:  // a sector moved or dropped
      if (disc.sectors.size() > 1) {
        const uint32_t lba = pick(lbas);
        std::vector<uint8_t> moved = std::move(disc.sectors[lba]);
        disc.sectors.erase(lba);
        if (rng() % 2) disc.sectors[lba + 1 + rng() % 4] = std::move(moved);
      }
      break;
    default:  // a whole sector, as libFuzzer sees fit
      LLVMFuzzerMutate(s.data(), kSector, kSector);
      break;
  }
  return Serialise(disc, data, maxSize);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  return Mutate(data, size, maxSize, seed);
}

// Sectors of two discs mixed: one disc's directories over the other's entries.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize,
                                            uint8_t* out, size_t maxSize, unsigned seed) {
  std::minstd_rand rng(seed);
  Disc mixed = Parse(a, aSize);
  const Disc other = Parse(b, bSize);
  for (const auto& [lba, s] : other.sectors) {
    if (rng() % 3 == 0) mixed.sectors[lba] = s;
  }
  return Serialise(mixed, out, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gDisc = Parse(data, size);
  DirectState.spti = 0;
  DirectState.getASPI32SupportInfo = &SupportInfo;
  DirectState.sendASPI32Command = &Send;
  UdfListing listing;
  UdfListFiles(0, &listing);
  if (listing.FileCount() > kUdfMaxFiles) std::abort();
  for (size_t i = 0; i < listing.FileCount(); ++i) {
    const UdfFileRecord file = listing.File(i);
    const std::string& name = file.name;
    // A listed name never climbs out of the destination.
    if (name.find("\\..\\") != std::string::npos || name.find(':') != std::string::npos) std::abort();
    // Its extents stay on the disc and within its size.
    u64 bytes = 0;
    for (const UdfExtent& e : file.extents) {
      bytes += e.bytes;
      if (e.kind == UdfExtent::Kind::Recorded &&
          u64{e.lba} + (e.bytes + 2047) / 2048 > gDisc.lastLba + 1) std::abort();
    }
    if (bytes != file.fileSize) std::abort();
  }
  return 0;
}
