// Where the copy puts each file: the host folder of each disc directory, made once, and a name
// in it that no other file of this copy has taken. The tree follows the walk of the disc down
// and up again and holds only the folders on the way to the directory being walked: a folder's
// names are read once, when the copy first puts something into a folder it did not make
// itself, kept up to date as the copy adds names, and forgotten when the walk leaves it (no
// name can be given out there again), so that a file costs one open and no lookup however many
// share its folder, and the tree's memory does not grow with the files copied.
//
// Nothing already in the destination is followed: a name there that is a symbolic link, a
// device, a FIFO or a socket is taken, and the disc's file or folder gets a unique form beside
// it. A link to elsewhere never receives the copy's bytes, nor a device node.
//
// Host file systems compare names without regard to case (Windows; the drive table's lookups on
// POSIX), and the safe-name rules map several disc names to one: a name already given out in a
// folder gets a unique form, "readme (2).txt".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Bytes.h"

// Creates every folder on the way to a file: for each backslash past the first character, the
// folder named by what precedes it. Failures (the folder exists, a drive root) are ignored.
void CreateFolders(const char* path);

class CDestinationTree {
 public:
  // root: the destination folder as a Windows path, without a trailing backslash.
  explicit CDestinationTree(std::string root);

  struct Place {
    std::string path;     // as the host names it (currentPath, messages)
    std::string literal;  // the same in the literal form, to open
    bool renamed = false;
  };
  // The walk goes down into a subdirectory (name: a safe component) of the directory it is in,
  // and back up. Nothing is made until something is placed in it or below it.
  void Enter(const std::string& name);
  void Leave();
  // The place of a file (a safe component) of the directory being walked, its folders made on
  // the way. false when one of them could not be made.
  bool PlaceFile(const std::string& name, Place* place);
  // Makes the folder of the directory being walked (\A\empty) and those on the way. false when
  // one of them could not be made.
  bool PlaceFolder() { return Current() != nullptr; }

  // What the destination holds already under the names of the disc's files, looked up without
  // regard to case as the walk goes: a folder's names are read once, and a folder that is not
  // there has nothing below it. Makes nothing.
  class Occupants {
   public:
    explicit Occupants(std::string root);
    void Enter(const std::string& name);
    void Leave();
    // The host path of what is there where the file `name` of the current directory would go,
    // or "" when nothing is there.
    std::string Of(const std::string& name);

   private:
    struct Level {
      bool read = false;
      bool exists = false;
      std::string host;                                    // the folder's host path, when it exists
      std::unordered_map<std::string, std::string> names;  // folded -> as on disk
    };
    Level* Current();
    std::string root_;
    std::vector<std::string> path_;  // disc names from the root
    std::vector<Level> levels_;
  };

  // The longest component the host takes, in bytes of the core's text.
  static constexpr size_t kMaxComponent = 255;

 private:
  // The folded names given out in one folder: their bytes in one arena and a table of their
  // offsets, so that a folder of many files costs little more than its names.
  class NameSet {
   public:
    bool Contains(std::string_view name) const;
    void Insert(std::string_view name);

   private:
    // The slot that holds name, or the empty slot where it would go.
    size_t Slot(std::string_view name) const;
    std::string_view At(u32 slot) const;

    std::string arena_;       // each name as a 2-byte length and its bytes
    std::vector<u32> slots_;  // 1 + the name's offset in arena_; 0: empty
    size_t count_ = 0;
  };

  struct Folder {
    std::string discName;  // its component on the disc ("" the root)
    bool tried = false;    // made, or found unusable
    std::string path;
    std::string literal;
    bool usable = false;
    bool renamed = false;  // it, or a folder above it, has another name than on the disc
    // Folded name -> the name as it exists on disk (read once; empty for folders made here),
    // and what it is.
    struct Existing {
      std::string name;
      bool passable = false;  // a regular file or a real folder (not a link to one)
    };
    std::unordered_map<std::string, Existing> existing;
    // Folded names given out by this copy.
    NameSet taken;
  };

  // The folder of the directory being walked, made (with those on the way) when first asked
  // for; null when it could not be made.
  Folder* Current();
  Folder* Make(size_t level);
  // A name for `name` in folder that this copy has not given out yet: the name on disk when it
  // exists there, a unique form when taken.
  std::string Claim(Folder* folder, const std::string& name, bool* renamed);
  bool Open(Folder* folder, bool madeHere);

  std::string root_;
  // The root and the folders of the directories on the way down, outermost first.
  std::vector<Folder> stack_;
};
