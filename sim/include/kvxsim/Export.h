// Symbols of libkvxsim.so that programs and tests use; everything else stays hidden.
#pragma once

#if defined(_WIN32)
// A Windows DLL that marks no symbol for export has all of its globals exported by MinGW's
// linker, which is what the hidden/default split gives on ELF.
#define KVXSIM_API
#else
#define KVXSIM_API __attribute__((visibility("default")))
#endif
