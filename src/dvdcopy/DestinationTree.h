// Where the copy puts each file: the host folder of each disc directory, made once, and a name
// in it that no other file of this copy has taken. A folder's names are read once, when the copy
// first puts something into a folder it did not make itself, and kept up to date as the copy
// adds names, so that a file costs one open and no lookup however many share its folder.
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
#include <unordered_set>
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
  // The place of a disc file (\A\B\c.txt, safe components), its folders made on the way. false
  // when one of them could not be made.
  bool PlaceFile(const std::string& discPath, Place* place);
  // Makes the folder of a disc directory (\A\empty) and those on the way. false when one of
  // them could not be made.
  bool PlaceFolder(const std::string& discDirectory) { return FolderOf(discDirectory) != nullptr; }
  // The host path of what the destination holds already where a disc file would go (found
  // without regard to case), or "" when nothing is there. Makes nothing.
  std::string Occupant(const std::string& discPath) const;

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

  // The folder of a disc directory path ("" is the root), made when first asked for.
  Folder* FolderOf(const std::string& discDirectory);
  // A name for `name` in folder that this copy has not given out yet: the name on disk when it
  // exists there, a unique form when taken.
  std::string Claim(Folder* folder, const std::string& name, bool* renamed);
  bool Open(Folder* folder, bool madeHere);

  std::string root_;
  std::unordered_map<std::string, Folder> folders_;
};
