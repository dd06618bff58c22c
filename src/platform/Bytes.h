// Fixed-width names and the endian load/store helpers every byte layout goes through. Layouts
// Names avoid the Windows API's macros (DeleteFile, PostMessage, WM_QUIT, ...) so that the
// win32 backend can include <windows.h> next to these headers.
// are read and written byte by byte over spans, never by casting structs onto buffers.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

namespace bytes {

constexpr u16 LoadBe16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
constexpr u32 LoadBe24(const u8* p) { return (u32{p[0]} << 16) | (u32{p[1]} << 8) | p[2]; }
constexpr u32 LoadBe32(const u8* p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
}
constexpr u64 LoadBe64(const u8* p) { return (u64{LoadBe32(p)} << 32) | LoadBe32(p + 4); }
constexpr u16 LoadLe16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
constexpr u32 LoadLe32(const u8* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}
constexpr u64 LoadLe64(const u8* p) { return u64{LoadLe32(p)} | (u64{LoadLe32(p + 4)} << 32); }

constexpr void StoreBe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
constexpr void StoreBe24(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 16);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v);
}
constexpr void StoreBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
constexpr void StoreBe64(u8* p, u64 v) {
  StoreBe32(p, static_cast<u32>(v >> 32));
  StoreBe32(p + 4, static_cast<u32>(v));
}
constexpr void StoreLe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
constexpr void StoreLe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}
constexpr void StoreLe64(u8* p, u64 v) {
  StoreLe32(p, static_cast<u32>(v));
  StoreLe32(p + 4, static_cast<u32>(v >> 32));
}

}  // namespace bytes
