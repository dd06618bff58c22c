// The core's 8-bit text on POSIX: a name that is valid UTF-8 is UTF-8 and reaches the file
// system as it is; text that is not is code page 1252 (what a Windows host would have passed),
// spelled in UTF-8 for the host.
#pragma once

#include <string>

namespace platform::posix {

std::string Utf8FromCp1252(const std::string& text);

// One code point, spelled in UTF-8 at the end of out.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace platform::posix
