// One byte stream over the files an image is made of: the numbered pieces of a split image
// ("x.kvx", "x.kvx.001", ...) or the FILEs of a CUE sheet, each part following the one before.
// Every reader of image data goes through it (the parsers, the burn's reader thread, verify), so
// a sector that straddles two parts is read the same way everywhere.
//
// Part sizes are taken once, when the stream is opened: the parts do not change while they are
// read, and a reader asks for every sector. Only regular files are taken as parts; a FIFO would
// block the open until some writer appears, a device would read without end.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Files.h"

// Why a part was not taken.
enum class ImagePartProblem {
  None,
  Missing,     // no such file
  NotRegular,  // a folder, a FIFO, a device, a socket
  CannotOpen,  // there, but the open or its size failed
};

// The part a path names, checked without opening it: only a regular file is None.
ImagePartProblem CheckImagePart(const std::string& path);

class CImageStream {
 public:
  CImageStream() = default;
  CImageStream(const CImageStream&) = delete;
  CImageStream& operator=(const CImageStream&) = delete;
  CImageStream(CImageStream&&) noexcept = default;
  CImageStream& operator=(CImageStream&&) noexcept = default;

  // Opens the parts in order, shared for reading, and takes their sizes. false when one is not
  // a regular file or cannot be opened; the stream is then empty and Problem()/ProblemPath()
  // say which part and why.
  bool Open(std::span<const std::string> paths);
  // Reads over files another owner has open (the burn's job holds its parts). Parts are taken up
  // to the first file that is not open; they must outlive the stream. false when a size cannot
  // be had.
  bool Attach(std::span<platform::File> files);
  void Close();

  bool IsOpen() const { return !parts_.empty(); }
  size_t PartCount() const { return parts_.size(); }
  u64 PartStart(size_t part) const { return parts_[part].start; }
  u64 PartSize(size_t part) const { return parts_[part].size; }
  u64 Size() const { return size_; }

  // The part that holds byte `offset` of the stream: the last one whose start is at or before
  // it (so the end of the stream belongs to the last part). false on an empty stream.
  bool PartOf(u64 offset, size_t* part) const;

  // Up to `length` bytes from `offset`, across parts as needed. *got is length, or less only
  // where the stream ends. false on an I/O error, with *got the bytes read before it.
  bool ReadAt(u64 offset, void* out, u32 length, u32* got);
  // The same from the current position, which moves past what was read.
  bool Read(void* out, u32 length, u32* got);
  // Any position up to Size(); false beyond it.
  bool Seek(u64 offset);
  u64 Tell() const { return position_; }

  ImagePartProblem Problem() const { return problem_; }
  const std::string& ProblemPath() const { return problemPath_; }

 private:
  struct Part {
    platform::File* file = nullptr;
    u64 start = 0;
    u64 size = 0;
  };
  bool Fail(ImagePartProblem problem, const std::string& path);

  std::vector<std::unique_ptr<platform::File>> owned_;
  std::vector<Part> parts_;
  u64 size_ = 0;
  u64 position_ = 0;
  ImagePartProblem problem_ = ImagePartProblem::None;
  std::string problemPath_;
};
