#include "platform/posix/Text1252.h"

#include <cstdint>

namespace platform::posix {
namespace {

// 0x80..0x9F of code page 1252; 0 where the code page has no character.
constexpr char32_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string Utf8FromCp1252(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    char32_t c = b;
    if (b >= 0x80 && b < 0xA0) c = kHigh[b - 0x80] ? kHigh[b - 0x80] : b;
    AppendUtf8(out, c);
  }
  return out;
}

std::string Cp1252FromUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      out += '?';
      ++i;
      continue;
    }
    if (i + n > text.size()) {
      out += '?';
      break;
    }
    bool bad = false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) bad = true;
      c = (c << 6) | (cb & 0x3F);
    }
    i += bad ? 1 : n;
    if (bad) {
      out += '?';
      continue;
    }
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (kHigh[k] == c) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

std::string LowerCp1252(const std::string& text) {
  std::string out = text;
  for (char& ch : out) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 'A' && b <= 'Z') {
      ch = static_cast<char>(b + 32);
    } else if (b >= 0xC0 && b <= 0xDE && b != 0xD7) {
      ch = static_cast<char>(b + 32);
    } else if (b == 0x8A || b == 0x8C || b == 0x8E) {
      ch = static_cast<char>(b + 16);
    } else if (b == 0x9F) {
      ch = static_cast<char>(0xFF);
    }
  }
  return out;
}

}  // namespace platform::posix
