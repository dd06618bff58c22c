// The core's 8-bit text is code page 1252; host file names are UTF-8.
#pragma once

#include <string>

namespace platform::posix {

std::string Utf8FromCp1252(const std::string& text);
// Characters without a 1252 form become '?'.
std::string Cp1252FromUtf8(const std::string& text);
// Lower case as Windows folds names in 1252 (A-Z and the accented capitals).
std::string LowerCp1252(const std::string& text);

}  // namespace platform::posix
