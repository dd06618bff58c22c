#include "image/ImageStream.h"

#include <algorithm>

ImagePartProblem CheckImagePart(const std::string& path) {
  switch (platform::KindOfPath(path)) {
    case platform::PathKind::RegularFile: return ImagePartProblem::None;
    case platform::PathKind::Missing: return ImagePartProblem::Missing;
    case platform::PathKind::Directory:
    case platform::PathKind::Other: return ImagePartProblem::NotRegular;
  }
  return ImagePartProblem::NotRegular;
}

bool CImageStream::Fail(ImagePartProblem problem, const std::string& path) {
  Close();
  problem_ = problem;
  problemPath_ = path;
  return false;
}

bool CImageStream::Open(std::span<const std::string> paths) {
  Close();
  for (const std::string& path : paths) {
    // Checked before the open: the open itself is what would hang on a FIFO.
    const ImagePartProblem problem = CheckImagePart(path);
    if (problem != ImagePartProblem::None) return Fail(problem, path);
    auto file = std::make_unique<platform::File>();
    u64 size = 0;
    if (!file->Open(path, platform::Access::Read, platform::Share::Read,
                    platform::Disposition::OpenExisting) ||
        !file->Size(&size)) {
      return Fail(ImagePartProblem::CannotOpen, path);
    }
    parts_.push_back({file.get(), size_, size});
    size_ += size;
    owned_.push_back(std::move(file));
  }
  return true;
}

bool CImageStream::Attach(std::span<platform::File> files) {
  Close();
  for (platform::File& file : files) {
    if (!file.IsOpen()) break;
    u64 size = 0;
    if (!file.Size(&size)) return Fail(ImagePartProblem::CannotOpen, std::string());
    parts_.push_back({&file, size_, size});
    size_ += size;
  }
  return true;
}

void CImageStream::Close() {
  parts_.clear();
  owned_.clear();
  size_ = 0;
  position_ = 0;
  problem_ = ImagePartProblem::None;
  problemPath_.clear();
}

bool CImageStream::PartOf(u64 offset, size_t* part) const {
  if (parts_.empty()) return false;
  // Parts are in stream order: the first one that starts after the offset ends the search.
  const auto after = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                      [](u64 at, const Part& p) { return at < p.start; });
  *part = static_cast<size_t>(std::max<std::ptrdiff_t>(after - parts_.begin() - 1, 0));
  return true;
}

bool CImageStream::ReadAt(u64 offset, void* out, u32 length, u32* got) {
  *got = 0;
  size_t part = 0;
  if (length == 0 || offset >= size_ || !PartOf(offset, &part)) {
    position_ = std::min(offset, size_);
    return true;
  }
  auto* bytes = static_cast<u8*>(out);
  u32 done = 0;
  u64 at = offset;
  for (; part < parts_.size() && done < length; ++part) {
    const Part& p = parts_[part];
    // An empty part, or one the offset lies past, gives nothing; the next part goes on.
    if (at >= p.start + p.size) continue;
    const u64 local = at - p.start;
    const u32 want = static_cast<u32>(std::min<u64>(length - done, p.size - local));
    u32 n = 0;
    if (!p.file->Seek(static_cast<i64>(local), platform::SeekFrom::Begin) ||
        !p.file->Read(bytes + done, want, &n)) {
      *got = done;
      position_ = at;
      return false;
    }
    done += n;
    at += n;
    // A part shorter now than when its size was taken: what follows it is not this sector's.
    if (n < want) break;
  }
  *got = done;
  position_ = at;
  return true;
}

bool CImageStream::Read(void* out, u32 length, u32* got) {
  return ReadAt(position_, out, length, got);
}

bool CImageStream::Seek(u64 offset) {
  if (offset > size_) return false;
  position_ = offset;
  return true;
}
