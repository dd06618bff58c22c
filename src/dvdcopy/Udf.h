// A UDF reader over raw sector reads, for a volume of 2048-byte blocks: its partition maps (type
// 1, and the metadata partition of UDF 2.50 and 2.60, read through its metadata file or, where
// that fails, its mirror), File Entries and Extended File Entries, every allocation descriptor
// (short, long, extended, with continuation extents), data held inside the entry, and extents
// allocated but not recorded. Structures are read again after a failure, as file data is.
// It lists every file of the volume with the places of its data, so that the copy can read
// the sectors itself and go on past damaged ones.
//
// Everything on the disc is untrusted: names are made safe for the host's file system before
// anyone joins them to a folder, each directory is read once whatever links to it, and the
// work a volume can ask for (directory bytes, depth, files, allocation descriptors) has a
// bound; what a bound leaves out is counted, never dropped without a word.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dvdcopy/Direct.h"
#include "platform/Bytes.h"

// Bounds far above anything a DVD holds. A directory is read into memory whole, and held while
// the walk is below it.
inline constexpr u32 kUdfMaxDirectoryBytes = 16u << 20;
inline constexpr u64 kUdfMaxTotalDirectoryBytes = 32u << 20;
inline constexpr u32 kUdfMaxDepth = 128;
inline constexpr size_t kUdfMaxFiles = 200000;
// Allocation descriptors a walk follows in all (16 bytes of memory each while a file's are held).
inline constexpr size_t kUdfMaxExtents = 1u << 20;
// Sectors per READ(10) of directories and file data.
inline constexpr u32 kUdfChunkSectors = 32;
// Sectors between two entries (or two small files' data) that one read takes along rather than
// being made as two: many discs lay out each file's entry just before its data.
inline constexpr u32 kUdfGapSectors = 4;
// Files of one directory whose entries a walk reads before it gives them to its visitor.
inline constexpr size_t kUdfBatchFiles = 1024;

// One run of a file's data, in file order.
struct UdfExtent {
  enum class Kind : u8 {
    Recorded,  // sectors on the disc from lba
    Zeros,     // allocated but not recorded, or not allocated: zeros, nothing to read
    Embedded,  // inside the file's entry: `bytes` bytes at `offset` of sector lba
  };
  Kind kind = Kind::Recorded;
  u16 offset = 0;
  u32 lba = 0;  // absolute
  u64 bytes = 0;
};

// What keeps a listed file from being copied whole.
enum UdfProblem : u32 {
  UDF_ENTRY_UNREADABLE = 1,  // its (Extended) File Entry could not be read or used
  UDF_EXTENT_OUTSIDE = 2,    // an extent lies outside the partition: cut there
  UDF_EXTENTS_SHORT = 4,     // the extents end before the information length: cut there
  UDF_EXTENTS_BOUND = 8,     // more allocation descriptors than the listing allows: cut there
};

// One listed file, as UdfListing::File gives it.
struct UdfFileRecord {
  // The file's path from the root, each level introduced by a backslash
  // (\VIDEO_TS\VTS_01_1.VOB), every component safe for the host's file system.
  std::string name;
  u64 fileSize = 0;     // bytes the copy writes: the information length, or less when cut
  u64 fileSectors = 0;  // sectors to read (of the recorded extents)
  std::vector<UdfExtent> extents;
  u32 problems = 0;  // UdfProblem bits
  // Modification time recorded on the disc, in seconds and nanoseconds since 1970 UTC.
  bool hasTime = false;
  i64 modifiedSeconds = 0;
  u32 modifiedNanoseconds = 0;
  // The first absolute sector of the data (0 when nothing is recorded).
  u32 FirstLba() const;
};

// The listing of a whole volume. A file costs a fixed-size record, its extents and its name's
// last component; the directories' paths are kept once each. The arrays grow block by block, so
// a large listing is never copied whole while it grows.
class UdfListing {
 public:
  bool volume = false;   // a UDF volume was found and its root read
  bool aborted = false;  // the abort flag was seen during the listing
  // Directories with no file anywhere below them (\A\empty), which a copy must make itself.
  std::vector<std::string> emptyDirectories;
  // Entries left out: directories that could not be read (whole or in part), and what a bound
  // kept out (files past kUdfMaxFiles, directories past the depth or byte bounds).
  u32 unreadableDirectories = 0;
  u32 leftOut = 0;
  u64 totalSectors = 0;

  size_t FileCount() const { return records_.size(); }
  // File i in listing order, with its whole path and its extents.
  UdfFileRecord File(size_t i) const;

  // A directory below `parent` (kRootDirectory for the root's children); its path is
  // parent's path, a backslash and name.
  static constexpr u32 kRootDirectory = 0;
  u32 AddDirectory(u32 parent, const std::string& name);
  const std::string& DirectoryPath(u32 directory) const { return directories_[directory]; }
  // A file of `directory` named `name` (a safe component); record.name is not looked at.
  void AddFile(u32 directory, const std::string& name, const UdfFileRecord& record);

 private:
  // Fixed-size blocks of T: growing never moves what is stored.
  template <typename T, size_t kBlock>
  class Blocks {
   public:
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    void push_back(const T& value) {
      if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<T[]>(kBlock));
      blocks_[size_ / kBlock][size_ % kBlock] = value;
      ++size_;
    }

   private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
  };
  struct Record {
    u64 fileSize = 0;
    u64 fileSectors = 0;
    i64 modifiedSeconds = 0;
    u32 modifiedNanoseconds = 0;
    u32 directory = 0;
    u32 firstExtent = 0;
    u32 extentCount = 0;
    u32 problems = 0;
    u32 name = 0;  // block * kNameBlock + offset in names_ (a name never straddles blocks)
    u16 nameLength = 0;
    bool hasTime = false;
  };
  static constexpr size_t kNameBlock = 65536;  // a component is at most some 800 bytes

  Blocks<Record, 4096> records_;
  Blocks<UdfExtent, 4096> extents_;
  std::vector<std::unique_ptr<char[]>> names_;
  size_t nameFill_ = kNameBlock;  // bytes used of the last block of names_
  std::vector<std::string> directories_{std::string()};
};

// What a walk of the volume meets, in the order of the descriptors: each directory entered and
// left, the files of each in between, a subdirectory's whole walk at the place of its descriptor.
// The walk holds the directories on the way down and nothing of what it has passed, so that a
// volume of any number of files costs the memory of its deepest path of directories.
class UdfVisitor {
 public:
  virtual ~UdfVisitor() = default;
  // The volume was found; its last sector is lastLba.
  virtual void Opened(u32 lastLba) { (void)lastLba; }
  // A subdirectory of the directory being walked (name: a safe component), before its entries.
  virtual void EnterDirectory(const std::string& name) { (void)name; }
  // The end of the directory entered last (path: its whole path). empty: it lists no file and
  // no subdirectory was walked in it.
  virtual void LeaveDirectory(const std::string& path, bool empty) {
    (void)path;
    (void)empty;
  }
  // A listed file, record.name its whole path; following: the files of the same directory that
  // come next (as many as the walk has read the entries of, at most kUdfBatchFiles in all), so
  // that reads of their data can be planned together. The records are the walk's own, reused for the files after
  // them. false ends the walk: no call follows.
  virtual bool File(const UdfFileRecord& record, std::span<const UdfFileRecord> following) = 0;
};

// What a walk came to.
struct UdfWalkResult {
  bool volume = false;   // a UDF volume was found and its root read
  bool aborted = false;  // the abort flag was seen: no call followed
  bool stopped = false;  // the visitor ended the walk
  // Directories that could not be read (whole or in part), and entries a bound kept out (files
  // past kUdfMaxFiles, directories past the depth or byte bounds, loops).
  u32 unreadableDirectories = 0;
  u32 leftOut = 0;
  size_t files = 0;
  u64 totalSectors = 0;
};

// What a walk learnt of the files' entries, kept for a second walk of the same volume so that
// it need not read them again: up to a bound of memory (the first files of a large volume), in
// the order of the walk. The second walk takes an entry only where it meets the same entry at
// the same place of its walk; once the walks part, it reads every entry itself.
class UdfEntryMemo {
 public:
  static constexpr size_t kMaxFiles = 32768;
  static constexpr size_t kMaxExtents = 32768;

  // Called by the walks: the first keeps, the second (after Replay) takes.
  void Replay() { replaying_ = true; }
  bool Replaying() const { return replaying_; }
  // record null: the entry could not be read (the second walk tries again).
  void Keep(u64 key, const UdfFileRecord* record);
  // Fills all of record but its name; false when the memo does not hold this entry here.
  bool Take(u64 key, UdfFileRecord* record);

 private:
  struct Kept {
    u64 key = 0;
    u64 fileSize = 0;
    u64 fileSectors = 0;
    i64 modifiedSeconds = 0;
    u32 modifiedNanoseconds = 0;
    u32 problems = 0;
    u32 firstExtent = 0;
    u32 extentCount = 0;
    bool hasTime = false;
    bool read = false;
  };
  std::vector<Kept> kept_;
  std::vector<UdfExtent> extents_;
  size_t next_ = 0;
  bool full_ = false;
  bool parted_ = false;
  bool replaying_ = false;
};

// Walks the volume depth first, in descriptor order. abortFlag (may be null) is read between
// directories and files. memo (may be null): see UdfEntryMemo.
UdfWalkResult UdfWalkFiles(DirectAddress device, UdfVisitor* visitor,
                           const u32* abortFlag = nullptr, UdfEntryMemo* memo = nullptr);
// The same walk kept whole, for a caller that wants the listing at once.
void UdfListFiles(DirectAddress device, UdfListing* listing, const u32* abortFlag = nullptr);

// Reads `count` sectors at lba in chunks of at most kUdfChunkSectors; a chunk that fails is read
// again with UdfRereadSectors. *failed receives the sectors (relative to lba) that stayed
// unreadable; their bytes are zeros.
void UdfReadSectors(DirectAddress device, u32 lba, u32 count, u8* buffer, std::vector<u32>* failed);
// Reads `count` sectors at lba one by one, each up to kUdfSectorAttempts times: a transient
// error, a unit attention or one time-out loses nothing. Appends the sectors (relative to lba)
// that stayed unreadable to *failed and zeros them in buffer.
inline constexpr int kUdfSectorAttempts = 2;
// Reads of the volume's own structures (descriptors, entries, the capacity): a few more, since
// one lost there loses every file below it.
inline constexpr int kUdfMetadataAttempts = 4;
void UdfRereadSectors(DirectAddress device, u32 lba, u32 count, u8* buffer, std::vector<u32>* failed);

// An OSTA compressed identifier (compression ID 8: Latin-1; 16: UCS-2 big-endian) as the
// core's text (platform::NameFromUnicode). Not yet made safe.
std::string UdfDecodeIdentifier(const u8* identifier, size_t length);

// Reads the 2048 bytes of user data of the sector `lba` sectors into a data track; false when it
// cannot be read.
using UserDataReader = std::function<bool(u32 lba, u8* sector)>;
// The logical volume's name of a UDF volume on the track (the anchor at sector 256, the main
// volume descriptor sequence it points at); empty when there is none. Only descriptors whose tag
// checksum holds are taken.
std::string UdfLogicalVolumeName(const UserDataReader& read);
// A path component safe to join to a folder: every character the host file system refuses
// (separators, colon, wildcards, control characters), and trailing dots and spaces, become
// "_"; an empty name, "." and ".." are replaced the same way, and so are device names.
std::string UdfSafeName(std::string name);
// A UDF timestamp (12 bytes) as seconds and nanoseconds since 1970 UTC. false when it holds no
// valid date.
bool UdfDecodeTimestamp(const u8* timestamp, i64* seconds, u32* nanoseconds);
