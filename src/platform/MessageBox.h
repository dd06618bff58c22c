// OK-only message boxes. POSIX calls the host's handler (KvxSetMessageBoxHandler); the default
// writes the text to standard error and returns at once.
#pragma once

#include <string>

namespace platform {

void MessageBoxOk(const std::string& text);

}  // namespace platform
