// The core's 8-bit text on POSIX: a name that is valid UTF-8 is UTF-8 and reaches the file
// system as it is; only bytes that are not valid UTF-8 are read as code page 1252 (the text a
// Windows host would have passed). Host file names are UTF-8.
#pragma once

#include <string>

namespace platform::posix {

// The host name of core text: valid UTF-8 sequences pass unchanged, every other byte is taken
// as a 1252 character and written in UTF-8.
std::string HostTextFromCore(const std::string& text);
// A key for comparing names without regard to case: the text as characters (read as
// HostTextFromCore reads it), with A-Z and the accented Latin capitals of 1252 folded to lower
// case, as Windows compares names.
std::u32string FoldedName(const std::string& text);

}  // namespace platform::posix
