#include "dvdcopy/DestinationTree.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "dvdcopy/Udf.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace {

// At most `limit` bytes of text, cut where a character of UTF-8 text would not be split, and
// safe again (a cut may end in a dot or a space).
std::string CutText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return UdfSafeName(text.substr(0, end));
}

// "name (k).ext": the number goes before the extension, which stays what it was.
std::string NumberedForm(const std::string& name, unsigned k) {
  const std::string number = " (" + std::to_string(k) + ")";
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32;
  const std::string base = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  const size_t room = CDestinationTree::kMaxComponent - number.size() - extension.size();
  return CutText(base, room) + number + extension;
}

}  // namespace

void CreateFolders(const char* path) {
  if (path == nullptr) return;
  const std::string p = path;
  for (size_t at = p.find('\\'); at != std::string::npos; at = p.find('\\', at + 1)) {
    if (at == 0) return;
    platform::MakeDirectory(p.substr(0, at));
  }
}

CDestinationTree::CDestinationTree(std::string root) : root_(std::move(root)) {}

std::string_view CDestinationTree::NameSet::At(u32 slot) const {
  const size_t at = slots_[slot] - 1;
  const size_t length = static_cast<u8>(arena_[at]) | size_t{static_cast<u8>(arena_[at + 1])} << 8;
  return std::string_view(arena_).substr(at + 2, length);
}

size_t CDestinationTree::NameSet::Slot(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = std::hash<std::string_view>{}(name)&mask;
  while (slots_[slot] != 0 && At(static_cast<u32>(slot)) != name) slot = (slot + 1) & mask;
  return slot;
}

bool CDestinationTree::NameSet::Contains(std::string_view name) const {
  return !slots_.empty() && slots_[Slot(name)] != 0;
}

void CDestinationTree::NameSet::Insert(std::string_view name) {
  // Kept at most half full, so that a search ends soon at an empty slot.
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<u32> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), 0);
    for (const u32 offset : old) {
      if (offset == 0) continue;
      const size_t length =
          static_cast<u8>(arena_[offset - 1]) | size_t{static_cast<u8>(arena_[offset])} << 8;
      const size_t mask = slots_.size() - 1;
      size_t slot =
          std::hash<std::string_view>{}(std::string_view(arena_).substr(offset + 1, length)) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = offset;
    }
  }
  const size_t slot = Slot(name);
  if (slots_[slot] != 0) return;
  // A component is at most kMaxComponent bytes, and a folded one not much more.
  const size_t length = std::min<size_t>(name.size(), 0xFFFF);
  slots_[slot] = static_cast<u32>(arena_.size() + 1);
  arena_.push_back(static_cast<char>(length & 0xFF));
  arena_.push_back(static_cast<char>(length >> 8));
  arena_.append(name.substr(0, length));
  ++count_;
}

bool CDestinationTree::Open(Folder* folder, bool madeHere) {
  folder->literal = platform::LiteralPath(folder->path);
  if (folder->literal.empty()) return false;
  folder->usable = true;
  if (madeHere) return true;
  std::vector<std::string> names;
  platform::ListFolder(folder->literal, &names);
  const std::string host = platform::HostPath(folder->literal);
  for (std::string& name : names) {
    Folder::Existing entry;
    // Asked of the entry itself, never of what a link points to.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(host) / name, ec);
    entry.passable =
        !ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status));
    entry.name = std::move(name);
    folder->existing.emplace(platform::FoldName(entry.name), std::move(entry));
  }
  return true;
}

CDestinationTree::Folder* CDestinationTree::FolderOf(const std::string& discDirectory) {
  if (auto it = folders_.find(discDirectory); it != folders_.end()) {
    return it->second.usable ? &it->second : nullptr;
  }
  Folder folder;
  bool made = false;
  if (discDirectory.empty()) {
    folder.path = root_;
    // The destination and the folders on the way to it, once.
    CreateFolders((root_ + "\\").c_str());
    made = false;
  } else {
    const size_t cut = discDirectory.rfind('\\');
    Folder* parent = FolderOf(discDirectory.substr(0, cut));
    if (parent == nullptr) {
      folders_.emplace(discDirectory, Folder{});
      return nullptr;
    }
    bool renamed = false;
    const std::string name = Claim(parent, discDirectory.substr(cut + 1), &renamed);
    folder.renamed = renamed || parent->renamed;
    folder.path = parent->path + "\\" + name;
    made = platform::MakeDirectory(parent->literal + "\\" + name);
  }
  Folder& stored = folders_.emplace(discDirectory, std::move(folder)).first->second;
  if (!Open(&stored, made)) return nullptr;
  return &stored;
}

std::string CDestinationTree::Claim(Folder* folder, const std::string& wanted, bool* renamed) {
  std::string name = CutText(wanted, kMaxComponent);
  *renamed = name != wanted;
  // Taken: given out by this copy, or there already as something that must not be gone
  // through (a link, a device).
  auto takenHere = [&](const std::string& folded) {
    if (folder->taken.Contains(folded)) return true;
    const auto it = folder->existing.find(folded);
    return it != folder->existing.end() && !it->second.passable;
  };
  std::string folded = platform::FoldName(name);
  for (unsigned k = 2; takenHere(folded); ++k) {
    name = NumberedForm(CutText(wanted, kMaxComponent), k);
    folded = platform::FoldName(name);
    *renamed = true;
  }
  folder->taken.Insert(folded);
  // A file of an earlier copy under another case is this file's place: it is replaced, as a
  // case-insensitive file system would.
  if (auto it = folder->existing.find(folded); it != folder->existing.end()) return it->second.name;
  return name;
}

std::string CDestinationTree::Occupant(const std::string& discPath) const {
  // Each component that exists is found without regard to case.
  const std::string host = platform::HostPath(root_ + discPath);
  std::error_code ec;
  if (host.empty() || !std::filesystem::exists(std::filesystem::symlink_status(host, ec)))
    return {};
  return host;
}

bool CDestinationTree::PlaceFile(const std::string& discPath, Place* place) {
  const size_t cut = discPath.rfind('\\');
  const std::string directory = cut == std::string::npos ? std::string() : discPath.substr(0, cut);
  Folder* folder = FolderOf(directory);
  if (folder == nullptr) return false;
  const std::string name = Claim(folder, discPath.substr(cut + 1), &place->renamed);
  place->renamed = place->renamed || folder->renamed;
  place->path = folder->path + "\\" + name;
  place->literal = folder->literal + "\\" + name;
  return true;
}
