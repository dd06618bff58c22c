// The two entry points of an ASPI layer, looked up by these plain names.
#pragma once

#include "platform/Bytes.h"

// An ASPI layer exports them in the C calling convention (the caller pops the arguments). On x86
// a call through a pointer of another convention would leave the stack four bytes off after every
// command, so the convention is stated rather than left to a compiler default.
#if defined(_WIN32)
#define KVX_ASPI_CALL __cdecl
#else
#define KVX_ASPI_CALL
#endif

using AspiSupportInfoFn = u32(KVX_ASPI_CALL*)();
using AspiSendCommandFn = u32(KVX_ASPI_CALL*)(void* request);

inline constexpr char kAspiSupportInfoName[] = "GetASPI32SupportInfo";
inline constexpr char kAspiSendCommandName[] = "SendASPI32Command";
