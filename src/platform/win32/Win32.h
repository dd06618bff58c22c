// The one way the Windows backend includes the Windows API: lean, and without min/max macros
// that would break <algorithm> and std::numeric_limits in the same unit.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// A 16-bit era alias of FreeLibrary that would rename platform::FreeModule.
#ifdef FreeModule
#undef FreeModule
#endif
