// A small UDF image writer for the cases outside tools do not make: an anchor only at the last
// sector, a usable Logical Volume Descriptor only in the reserve sequence, another block size,
// 16-bit identifiers, thousands of files. It writes ECMA-167 structures with correct tag
// checksums and CRCs, so other readers (7z) accept what it makes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace udftest {

struct ImageOptions {
  bool anchorAt256 = true;
  bool anchorAtEnd = true;
  enum class MainLvd { Usable, WrongBlockSize, Missing };
  MainLvd mainLvd = MainLvd::Usable;
  uint32_t lvdBlockSize = 2048;   // what the usable LVD claims
  bool sixteenBitNames = false;   // identifiers with compression ID 16
  int allocationType = 0;         // 0 short_ad, 1 long_ad, 2 extended_ad
  bool extendedEntries = false;   // Extended File Entries (tag 266) in place of File Entries
  size_t embedUpTo = 0;           // data of at most this many bytes is held inside its entry
  uint32_t maxExtentBytes = 0;    // data split into extents of at most this (0: one extent)
  size_t descriptorsInEntry = 0;  // more descriptors than this continue in an extent of their own
  // UDF 2.50: the File Set Descriptor, the entries and the directories in a metadata partition
  // (a type 2 partition map), the files' data in the physical one (long_ad). The metadata file
  // places the metadata in two runs of the physical partition, apart; its mirror in one.
  bool metadataPartition = false;
};

class ImageBuilder {
 public:
  explicit ImageBuilder(ImageOptions options = {}) : options_(options) {}

  // path uses "/" between components ("VIDEO_TS/VTS_01_1.VOB"); folders on the way are made.
  void AddFile(const std::string& path, std::vector<uint8_t> content);
  void AddDirectory(const std::string& path);
  // Components taken as they are, "/" and ".." included: for names a disc may hold but a path
  // cannot spell.
  void AddFileAt(const std::vector<std::string>& components, std::vector<uint8_t> content);

  std::vector<uint8_t> Build();

  // After Build: absolute sectors of what tests patch. "" is the root directory.
  uint32_t EntrySector(const std::string& path) const { return entrySector_.at(path); }
  uint32_t DirectorySector(const std::string& path) const { return dataSector_.at(path); }
  uint32_t PartitionStart() const { return partitionStart_; }
  // With metadataPartition: the sectors of the metadata file's entry and of its mirror's, and
  // the mirror's copy of the metadata block that sector (of the main copy) holds.
  uint32_t MetadataFileSector() const { return metadataFileSector_; }
  uint32_t MirrorFileSector() const { return mirrorFileSector_; }
  uint32_t MirrorOf(uint32_t sector) const { return mirrorOf_.at(sector); }
  // The modification time every entry gets: 2024-01-01 12:00:00 UTC.
  static constexpr int64_t kModifiedSeconds = 1704110400;

 private:
  struct Node {
    std::string name;
    bool directory = false;
    std::vector<uint8_t> content;
    std::vector<size_t> children;
    size_t parent = 0;
    uint32_t entryBlock = 0;
    uint32_t aedBlock = 0;  // the first allocation extent descriptor, 0 when none
    uint32_t aedBlocks = 0;  // a chain of them, in consecutive blocks
    uint32_t dataBlock = 0;
    uint32_t dataBlocks = 0;
    uint64_t dataLength = 0;
    std::string path;
  };
  size_t FindOrAdd(size_t parent, const std::string& name, bool directory);
  size_t MakePath(const std::vector<std::string>& components, bool lastIsDirectory);
  std::vector<uint8_t> DirectoryData(const Node& dir) const;
  size_t DescriptorCount(const Node& node) const;
  int AdType() const { return options_.metadataPartition ? 1 : options_.allocationType; }
  size_t AdSize() const { return AdType() == 0 ? 8 : AdType() == 1 ? 16 : 20; }
  bool Embedded(const Node& node) const { return node.dataLength != 0 && node.dataLength <= options_.embedUpTo; }

  ImageOptions options_;
  std::vector<Node> nodes_{Node{"", true, {}, {}, 0, 0, 0, 0, 0, 0, 0, ""}};
  std::map<std::string, uint32_t> entrySector_;
  std::map<std::string, uint32_t> dataSector_;
  uint32_t partitionStart_ = 0;
  uint32_t metadataFileSector_ = 0;
  uint32_t mirrorFileSector_ = 0;
  std::map<uint32_t, uint32_t> mirrorOf_;
};

// Tag checksum and CRC over a descriptor whose tag is at p, for `length` bytes in all.
void SealTag(uint8_t* p, uint16_t identifier, uint32_t location, size_t length);

}  // namespace udftest
