// The disc notifications a read posted to this thread's queue, for checking their order and
// values.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

namespace testsupport {

struct Note {
  u32 code;
  u32 value;
  friend bool operator==(const Note&, const Note&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Note& n) {
  return out << "{" << n.code << ", " << n.value << "}";
}

// Takes every WM_DISC_NOTIFY waiting in the calling thread's queue.
inline std::vector<Note> TakeNotes() {
  std::vector<Note> notes;
  platform::Message m;
  while (platform::PeekWindowMessage(&m, true)) {
    if (m.message == WM_DISC_NOTIFY) notes.push_back({static_cast<u32>(m.wParam), static_cast<u32>(m.lParam)});
  }
  return notes;
}

inline std::vector<u32> ValuesOf(const std::vector<Note>& notes, u32 code) {
  std::vector<u32> out;
  for (const Note& n : notes) {
    if (n.code == code) out.push_back(n.value);
  }
  return out;
}

inline bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace testsupport
