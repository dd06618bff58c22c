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

CDestinationTree::CDestinationTree(std::string root) : root_(std::move(root)) {
  stack_.emplace_back();
}

void CDestinationTree::Enter(const std::string& name) {
  stack_.emplace_back();
  stack_.back().discName = name;
}

void CDestinationTree::Leave() {
  if (stack_.size() > 1) stack_.pop_back();
}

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

CDestinationTree::Folder* CDestinationTree::Current() { return Make(stack_.size() - 1); }

CDestinationTree::Folder* CDestinationTree::Make(size_t level) {
  Folder& folder = stack_[level];
  if (folder.tried) return folder.usable ? &folder : nullptr;
  folder.tried = true;
  bool made = false;
  if (level == 0) {
    folder.path = root_;
    // The destination and the folders on the way to it, once.
    CreateFolders((root_ + "\\").c_str());
  } else {
    Folder* parent = Make(level - 1);
    if (parent == nullptr) return nullptr;
    bool renamed = false;
    const std::string name = Claim(parent, folder.discName, &renamed);
    folder.renamed = renamed || parent->renamed;
    folder.path = parent->path + "\\" + name;
    made = platform::MakeDirectory(parent->literal + "\\" + name);
  }
  if (!Open(&folder, made)) return nullptr;
  return &folder;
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

bool CDestinationTree::PlaceFile(const std::string& name, Place* place) {
  Folder* folder = Current();
  if (folder == nullptr) return false;
  const std::string claimed = Claim(folder, name, &place->renamed);
  place->renamed = place->renamed || folder->renamed;
  place->path = folder->path + "\\" + claimed;
  place->literal = folder->literal + "\\" + claimed;
  return true;
}

CDestinationTree::Occupants::Occupants(std::string root) : root_(std::move(root)) {
  levels_.emplace_back();
}

void CDestinationTree::Occupants::Enter(const std::string& name) {
  path_.push_back(name);
  levels_.emplace_back();
}

void CDestinationTree::Occupants::Leave() {
  if (path_.empty()) return;
  path_.pop_back();
  levels_.pop_back();
}

CDestinationTree::Occupants::Level* CDestinationTree::Occupants::Current() {
  for (size_t i = 0; i < levels_.size(); ++i) {
    Level& level = levels_[i];
    if (level.read) continue;
    level.read = true;
    if (i == 0) {
      level.host = platform::LiteralPath(root_);
    } else {
      const Level& parent = levels_[i - 1];
      const auto it =
          parent.exists ? parent.names.find(platform::FoldName(path_[i - 1])) : parent.names.end();
      if (it != parent.names.end()) level.host = parent.host + "\\" + it->second;
    }
    std::vector<std::string> names;
    level.exists = !level.host.empty() && platform::ListFolder(level.host, &names);
    for (std::string& name : names) {
      std::string folded = platform::FoldName(name);
      level.names.emplace(std::move(folded), std::move(name));
    }
  }
  return &levels_.back();
}

std::string CDestinationTree::Occupants::Of(const std::string& name) {
  const Level* level = Current();
  if (!level->exists) return {};
  const auto it = level->names.find(platform::FoldName(name));
  if (it == level->names.end()) return {};
  return platform::HostPath(level->host + "\\" + it->second);
}
