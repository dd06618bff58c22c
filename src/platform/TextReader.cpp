// The line reader is the same on every platform: it only needs File.
#include "platform/Files.h"

namespace platform {

TextReader::TextReader() = default;
TextReader::~TextReader() = default;

// Dropping buffered text first lets one reader serve several files in turn.
bool TextReader::Open(const std::string& path) {
  pending_.clear();
  pos_ = 0;
  eof_ = false;
  return file_.Open(path, Access::Read, Share::Read, Disposition::OpenExisting);
}

bool TextReader::ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    size_t nl = pending_.find('\n', pos_);
    if (nl != std::string::npos) {
      line->assign(pending_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    // An unterminated last line still counts: "a\nb" gives "a" then "b", while "a\n" gives only
    // "a".
    if (eof_ || !file_.IsOpen()) {
      if (pos_ >= pending_.size()) return false;
      line->assign(pending_, pos_, std::string::npos);
      pos_ = pending_.size();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    // Only the unfinished line is kept, so a line may span several reads.
    pending_.erase(0, pos_);
    pos_ = 0;
    char buf[4096];
    u32 got = 0;
    // A read error ends the text just as end of file does; the next pass hands out what remains.
    if (!file_.Read(buf, sizeof buf, &got) || got == 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, got);
  }
}

void TextReader::Close() { file_.Close(); }

}  // namespace platform
