#include "kvxsim/Encoder.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KVXSIM_EDC_CLMUL 1
#endif
#if !defined(__GNUC__) && !defined(__clang__)
#error "the parity code needs the GCC/Clang vector extension"
#endif

namespace kvxsim {
namespace {

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (ECMA-130 Annex A).
struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  constexpr Field() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
  }
  constexpr uint8_t Mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  constexpr uint8_t Div(uint8_t a, uint8_t b) const {  // b != 0
    if (a == 0) return 0;
    return exp[log[a] + 255 - log[b]];
  }
};
constexpr Field kField;

// EDC tables for sixteen bytes at a time: kEdc[0] is the byte-wise table of the polynomial,
// kEdc[k] the remainder of a byte followed by k zero bytes.
constexpr size_t kEdcSlices = 16;
using EdcTables = std::array<std::array<uint32_t, 256>, kEdcSlices>;
constexpr EdcTables MakeEdcTables() {
  EdcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xD8018001u : 0u);
    t[0][i] = c;
  }
  for (size_t k = 1; k < kEdcSlices; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}
constexpr EdcTables kEdc = MakeEdcTables();

// CRC-16 CCITT of each byte value, most significant bit first.
constexpr std::array<uint16_t, 256> MakeQCrc() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr auto kQCrc = MakeQCrc();

#ifdef KVXSIM_EDC_CLMUL
// The EDC by carry-less multiplication: 64 bytes at a time in four lanes, each folded forward
// over 512 bits by multiplying with x^(512 +- 32) mod P, the lanes then folded into one, and the
// 128 bits left reduced to 32 (Barrett). Constants in the bit-reflected form the EDC is fed in:
// R(n) = reflect32(x^n mod P) << 1; P' and u' = floor(x^64 / P) reflected over 33 bits.
constexpr uint64_t kEdcPoly = 0x18001801Bull;  // x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1
constexpr uint64_t Reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}
constexpr uint64_t XPowerMod(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kEdcPoly;
  }
  return r;
}
constexpr uint64_t R(int n) { return Reflect(XPowerMod(n), 32) << 1; }
constexpr uint64_t QuotientX64() {
  uint64_t q = 0, rem = 0;
  for (int i = 64; i >= 0; --i) {
    rem = rem << 1 | (i == 64 ? 1 : 0);
    if (rem & (1ull << 32)) {
      rem ^= kEdcPoly;
      q |= 1ull << i;
    }
  }
  return q;
}
constexpr uint64_t kR1 = R(4 * 128 + 32), kR2 = R(4 * 128 - 32), kR3 = R(128 + 32), kR4 = R(128 - 32),
                   kR5 = R(64);
constexpr uint64_t kPoly33 = Reflect(kEdcPoly, 33), kMu33 = Reflect(QuotientX64(), 33);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

uint32_t EdcReduced(__m128i x1, const uint8_t* p, size_t n);

// n >= 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t EdcFolded(const uint8_t* p, size_t n) {
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i k12 = _mm_set_epi64x(static_cast<long long>(kR2), static_cast<long long>(kR1));
  const __m128i k34 = _mm_set_epi64x(static_cast<long long>(kR4), static_cast<long long>(kR3));
  __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = Fold(x1, k12, load(p));
    x2 = Fold(x2, k12, load(p + 16));
    x3 = Fold(x3, k12, load(p + 32));
    x4 = Fold(x4, k12, load(p + 48));
  }
  x1 = Fold(x1, k34, x2);
  x1 = Fold(x1, k34, x3);
  x1 = Fold(x1, k34, x4);
  return EdcReduced(x1, p, n);
}

// The folded 128 bits, then what is left of the bytes (a multiple of 16), down to the EDC.
__attribute__((target("pclmul,sse4.1"))) uint32_t EdcReduced(__m128i x1, const uint8_t* p,
                                                             size_t n) {
  auto load = [](const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const __m128i k34 = _mm_set_epi64x(static_cast<long long>(kR4), static_cast<long long>(kR3));
  for (; n >= 16; n -= 16, p += 16) x1 = Fold(x1, k34, load(p));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  // 128 bits to 64, 64 to 32, then the remainder.
  __m128i t = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k34, 0x10), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), _mm_set_epi64x(0, static_cast<long long>(kR5)), 0x00), t);
  const __m128i pu = _mm_set_epi64x(static_cast<long long>(kMu33), static_cast<long long>(kPoly33));
  t = x1;
  x1 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), pu, 0x10), low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, pu, 0x00), t);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// The same 256 bytes at a time: sixteen 128-bit lanes in four registers, each folded forward
// over 2048 bits, then the registers into one (512 bits apart) and its four lanes into one.
// n >= 256, a multiple of 16.
#define KVXSIM_VCLMUL __attribute__((target("avx512f,avx512dq,vpclmulqdq,pclmul,sse4.1")))
KVXSIM_VCLMUL inline __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}
KVXSIM_VCLMUL inline __m512i Lanes(uint64_t low, uint64_t high) {
  const auto l = static_cast<long long>(low), h = static_cast<long long>(high);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}
KVXSIM_VCLMUL uint32_t EdcFolded512(const uint8_t* p, size_t n) {
  const __m512i k2048 = Lanes(R(2048 + 32), R(2048 - 32));
  const __m512i k512 = Lanes(kR1, kR2);
  __m512i x1 = _mm512_loadu_si512(p), x2 = _mm512_loadu_si512(p + 64),
          x3 = _mm512_loadu_si512(p + 128), x4 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; n -= 256, p += 256) {
    x1 = Fold512(x1, k2048, _mm512_loadu_si512(p));
    x2 = Fold512(x2, k2048, _mm512_loadu_si512(p + 64));
    x3 = Fold512(x3, k2048, _mm512_loadu_si512(p + 128));
    x4 = Fold512(x4, k2048, _mm512_loadu_si512(p + 192));
  }
  x1 = Fold512(x1, k512, x2);
  x1 = Fold512(x1, k512, x3);
  x1 = Fold512(x1, k512, x4);
  // Lane i of the register lies 384 - 128 i bits before the end; the last is taken as it is.
  const __m512i kLanes =
      _mm512_set_epi64(0, 0, static_cast<long long>(kR4), static_cast<long long>(kR3),
                       static_cast<long long>(R(256 - 32)), static_cast<long long>(R(256 + 32)),
                       static_cast<long long>(R(384 - 32)), static_cast<long long>(R(384 + 32)));
  const __m512i folded = _mm512_xor_si512(_mm512_clmulepi64_epi128(x1, kLanes, 0x00),
                                          _mm512_clmulepi64_epi128(x1, kLanes, 0x11));
  __m128i x = _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, folded, 0),
                            _mm512_maskz_extracti32x4_epi32(0xF, folded, 1));
  x = _mm_xor_si128(x, _mm512_maskz_extracti32x4_epi32(0xF, folded, 2));
  x = _mm_xor_si128(x, _mm512_maskz_extracti32x4_epi32(0xF, x1, 3));
  return EdcReduced(x, p, n);
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

bool HasVclmul() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("vpclmulqdq") && HasClmul();
  return has;
}
#endif

// Division by alpha + 1 (= 3), the last step of every parity pair.
constexpr std::array<uint8_t, 256> MakeDiv3() {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) t[v] = kField.Div(static_cast<uint8_t>(v), 3);
  return t;
}
constexpr auto kDiv3 = MakeDiv3();

// The parity region starts at the header; each byte plane (even and odd offsets) is coded alone.
constexpr size_t kRegion = 12;
constexpr size_t kPColumns = 43, kPRows = 24;  // P: 43 codewords of 24 data + 2 parity, per plane
constexpr size_t kQDiagonals = 26, kQLength = 43;

// Offsets (from byte 12, in one plane's doubled units) of P codeword c, element r; the two
// parity elements are rows 24 and 25.
constexpr size_t POffset(size_t c, size_t r) { return 86 * r + 2 * c; }
// Q codeword d, element i; elements 43 and 44 are its parity at 2236 + 2d and 2288 + 2d.
constexpr size_t QOffset(size_t d, size_t i) {
  if (i < kQLength) return (86 * d + 88 * i) % 2236;
  return i == kQLength ? 2236 + 2 * d : 2288 + 2 * d;
}

// For a codeword of n elements whose last two are parity: with S0 = sum of the data and
// S1 = sum of alpha^(n-1-i) * data_i, the checks sum c = 0 and sum alpha^(n-1-i) c = 0 give
// p0 * (alpha + 1) = S0 + S1 and p1 = S0 + p0 (ComputeParity solves them).
template <typename At>
bool SyndromesZero(size_t n, At at) {
  uint8_t s0 = 0, s1 = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = at(i);
    s0 ^= v;
    // alpha^(n-1-i) weights, summed term by term (not by Horner) to stay apart from ComputeParity.
    s1 ^= kField.Mul(v, kField.exp[(n - 1 - i) % 255]);
  }
  return s0 == 0 && s1 == 0;
}

void WriteHeader(std::span<uint8_t, kRawSectorSize> s, int64_t lba, uint8_t mode) {
  s[0] = 0;
  std::fill(s.begin() + 1, s.begin() + 11, uint8_t{0xFF});
  s[11] = 0;
  const Msf msf = LbaToMsf(lba);
  s[12] = ToBcd(msf.minutes);
  s[13] = ToBcd(msf.seconds);
  s[14] = ToBcd(msf.frames);
  s[15] = mode;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

size_t SectorUserSize(SectorKind kind) {
  switch (kind) {
    case SectorKind::Mode1:
    case SectorKind::Mode2Form1:
      return 2048;
    case SectorKind::Mode2Form2:
      return 2324;
    case SectorKind::Mode0:
    case SectorKind::Mode2Formless:
      return 2336;
  }
  return 0;
}

uint8_t ToBcd(unsigned value) { return static_cast<uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }
unsigned FromBcd(uint8_t bcd) { return (bcd >> 4) * 10u + (bcd & 0x0Fu); }

Msf LbaToMsf(int64_t lba) {
  int64_t f = lba + 150;
  if (f < 0) f += 450000;  // the lead-in side wraps to 90:00:00 and up
  Msf m;
  m.minutes = static_cast<uint8_t>(f / 4500);
  m.seconds = static_cast<uint8_t>((f / 75) % 60);
  m.frames = static_cast<uint8_t>(f % 75);
  return m;
}

int64_t MsfToLba(Msf msf) {
  return (static_cast<int64_t>(msf.minutes) * 60 + msf.seconds) * 75 + msf.frames - 150;
}

uint32_t Edc(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
#ifdef KVXSIM_EDC_CLMUL
  // With an initial value of 0 the folded part's remainder carries on through the tables.
  if (n >= 256 && HasVclmul()) {
    const size_t folded = n / 16 * 16;
    crc = EdcFolded512(p, folded);
    p += folded;
    n -= folded;
  } else if (n >= 64 && HasClmul()) {
    const size_t folded = n / 16 * 16;
    crc = EdcFolded(p, folded);
    p += folded;
    n -= folded;
  }
#endif
  // Each byte of a 16-byte block goes through the table of the zeros that follow it.
  auto word = [](uint32_t w, size_t last) {
    return kEdc[last][w & 0xFF] ^ kEdc[last - 1][(w >> 8) & 0xFF] ^ kEdc[last - 2][(w >> 16) & 0xFF] ^
           kEdc[last - 3][w >> 24];
  };
  for (; n >= 16; n -= 16, p += 16) {
    crc = word(LoadLe32(p) ^ crc, 15) ^ word(LoadLe32(p + 4), 11) ^ word(LoadLe32(p + 8), 7) ^
          word(LoadLe32(p + 12), 3);
  }
  for (; n != 0; --n, ++p) crc = (crc >> 8) ^ kEdc[0][(crc ^ *p) & 0xFF];
  return crc;
}

namespace {
// Parity sixteen field elements to a register (the compiler's vector extension: SSE2 on x86-64,
// NEON on ARM). Each byte plane (even and odd offsets) is coded alone, so a two-byte lane holds
// an element of both planes' codewords; multiplying a register by alpha is a shift of each byte
// with the field polynomial folded in.
//
// P: a row of 86 bytes holds element r of all 86 codewords (43 columns, both planes), so Horner
// over the 24 data rows, A = alpha * A + row, gives every S1 at once.
//
// Q: element i of diagonal d lies in row (d + i) mod 26, column i. Placed at lane 25 - r + i, an
// element of row r lands in lane p = 25 - (r - i): one lane per value of r - i (-42..25), and
// diagonal d collects the lanes 25 - d, 51 - d and 77 - d. So each row goes in whole, 25 - r
// lanes up (one unaligned load per register, masked to the row), with no gathering. Its weight
// alpha^(44 - i) splits into alpha^(25 - r), which Horner over the rows gives, and
// alpha^(44 - p), which the lanes take when they are folded into their diagonals.
// 32-bit x86 builds do not assume SSE2 everywhere; every processor they run on has it.
#if defined(__i386__) && !defined(__SSE2__)
#pragma GCC push_options
#pragma GCC target("sse2")
#define KVXSIM_PUSHED_SSE2 1
#endif
using V16 = uint8_t __attribute__((vector_size(16)));
using S16 = int8_t __attribute__((vector_size(16)));

inline V16 Load(const uint8_t* p) {
  V16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline V16 Splat(uint8_t b) { return V16{} + b; }
inline V16 MulAlpha(V16 x) {
  const V16 carry =
      reinterpret_cast<V16>(reinterpret_cast<S16>(x) < S16{});  // FFh where bit 7 is set
  return (x + x) ^ (carry & Splat(0x1D));
}
// x times a constant c of the field: the sum of alpha^k * x over the bits k of c.
inline V16 MulConst(V16 x, uint8_t c) {
  V16 r{};
  for (int k = 0; k < 8; ++k, x = MulAlpha(x)) {
    if (c & (1u << k)) r ^= x;
  }
  return r;
}

constexpr size_t kQLanes = 68;                           // values of r - i, as lanes of two bytes
constexpr size_t kQRegisters = (2 * kQLanes + 15) / 16;  // 9
// The bytes of register j that row r (25 - r = k lanes up) covers: [2k, 2k + 86).
constexpr std::array<std::array<uint8_t, 16>, 26 * kQRegisters> MakeRowMasks() {
  std::array<std::array<uint8_t, 16>, 26 * kQRegisters> t{};
  for (size_t k = 0; k < 26; ++k) {
    for (size_t j = 0; j < kQRegisters; ++j) {
      for (size_t b = 0; b < 16; ++b) {
        const size_t at = 16 * j + b;
        t[k * kQRegisters + j][b] = at >= 2 * k && at < 2 * k + 86 ? 0xFF : 0;
      }
    }
  }
  return t;
}
constexpr auto kRowMasks = MakeRowMasks();

// Field products by a power of alpha through logarithms; the log of 0 points into a run of
// zeros, so no product needs a test.
constexpr size_t kLogZero = 600;
constexpr std::array<uint16_t, 256> MakeLog() {
  std::array<uint16_t, 256> t{};
  for (unsigned v = 1; v < 256; ++v) t[v] = kField.log[v];
  t[0] = kLogZero;
  return t;
}
constexpr std::array<uint8_t, 1024> MakeExp() {
  std::array<uint8_t, 1024> t{};
  for (size_t i = 0; i < kLogZero; ++i) t[i] = kField.exp[i % 255];
  return t;
}
constexpr auto kLog = MakeLog();
constexpr auto kExp = MakeExp();
inline uint8_t MulPower(uint8_t x, unsigned e) { return kExp[kLog[x] + e]; }  // e < 400

void ParityVector(uint8_t* base) {
  const uint8_t kInverse3 = kField.Div(1, 3);
  {
    constexpr size_t kRegs = 6;  // 96 bytes: a row and 10 bytes of the next, never stored
    V16 s0[kRegs] = {}, s1[kRegs] = {};
    for (size_t r = 0; r < kPRows; ++r) {
      const uint8_t* row = base + 86 * r;
      for (size_t j = 0; j < kRegs; ++j) {
        const V16 v = Load(row + 16 * j);
        s0[j] ^= v;
        s1[j] = MulAlpha(s1[j]) ^ v;
      }
    }
    uint8_t p0[16 * kRegs], p1[16 * kRegs];
    for (size_t j = 0; j < kRegs; ++j) {
      // p0 = (S0 + alpha^2 * S1) / (alpha + 1), p1 = S0 + p0.
      const V16 q = MulConst(s0[j] ^ MulAlpha(MulAlpha(s1[j])), kInverse3);
      const V16 q1 = s0[j] ^ q;
      std::memcpy(p0 + 16 * j, &q, 16);
      std::memcpy(p1 + 16 * j, &q1, 16);
    }
    std::memcpy(base + 86 * kPRows, p0, 86);
    std::memcpy(base + 86 * (kPRows + 1), p1, 86);
  }
  {
    V16 s0[kQRegisters] = {}, s1[kQRegisters] = {};
    for (size_t r = 0; r < 26; ++r) {
      const size_t k = 25 - r;
      const uint8_t* row = base + 86 * r;
      for (size_t j = 0; j < kQRegisters; ++j) s1[j] = MulAlpha(s1[j]);
      // Only registers the row reaches are loaded: the reads stay within 14 bytes before the
      // row and 10 after it, inside the sector.
      const size_t first = 2 * k / 16, last = (2 * k + 85) / 16;
      for (size_t j = first; j <= last; ++j) {
        V16 mask;
        std::memcpy(&mask, kRowMasks[k * kQRegisters + j].data(), 16);
        const V16 v = Load(row + 16 * j - 2 * k) & mask;
        s0[j] ^= v;
        s1[j] ^= v;
      }
    }
    uint8_t a0[16 * kQRegisters], a1[16 * kQRegisters];
    std::memcpy(a0, s0, sizeof a0);
    std::memcpy(a1, s1, sizeof a1);
    uint8_t* q0 = base + 2236;
    uint8_t* q1 = base + 2288;
    for (size_t d = 0; d < kQDiagonals; ++d) {
      for (size_t plane = 0; plane < 2; ++plane) {
        // Lane p weighs alpha^(44 - p): 25 - d gives alpha^(19 + d), 51 - d alpha^(d - 7),
        // 77 - d alpha^(d - 33) (exponents mod 255).
        const size_t p = 2 * (25 - d) + plane;
        uint8_t sum = static_cast<uint8_t>(a0[p] ^ a0[p + 52]);
        uint8_t weighted =
            static_cast<uint8_t>(MulPower(a1[p], 19 + d) ^ MulPower(a1[p + 52], 248 + d));
        if (d >= 10) {
          sum = static_cast<uint8_t>(sum ^ a0[p + 104]);
          weighted = static_cast<uint8_t>(weighted ^ MulPower(a1[p + 104], 222 + d));
        }
        const uint8_t parity = kDiv3[sum ^ weighted];
        q0[2 * d + plane] = parity;
        q1[2 * d + plane] = static_cast<uint8_t>(sum ^ parity);
      }
    }
  }
}
}  // namespace
#ifdef KVXSIM_PUSHED_SSE2
#pragma GCC pop_options
#endif

#ifdef KVXSIM_EDC_CLMUL
namespace {
// The same parity 64 bytes to a register, with GFNI: a product by a constant of the field is one
// affine transform of each byte (an 8x8 bit matrix), and products by a different constant in
// each byte go through the GFNI multiplication, whose field (x^8 + x^4 + x^3 + x + 1) is carried
// to and from this one by the linear isomorphism that sends alpha to a root of this field's
// polynomial there. P and the Q lanes are summed as in ParityVector.

// The matrix of a linear map of bytes f, as gf2p8affineqb takes it: byte 7 - i of the matrix is
// the mask of the input bits that make bit i of the output.
template <typename F>
constexpr uint64_t MatrixOf(F f) {
  uint64_t m = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (unsigned j = 0; j < 8; ++j)
      row |= static_cast<uint64_t>((f(static_cast<uint8_t>(1u << j)) >> i) & 1) << j;
    m |= row << (8 * (7 - i));
  }
  return m;
}
constexpr uint64_t MulMatrix(uint8_t c) {
  return MatrixOf([c](uint8_t x) { return kField.Mul(c, x); });
}
constexpr uint8_t MulAes(uint8_t a, uint8_t b) {  // the GFNI field, 11Bh
  unsigned r = 0, x = a;
  for (unsigned k = 0; k < 8; ++k, x <<= 1) {
    if (x & 0x100) x ^= 0x11B;
    if (b & (1u << k)) r ^= x;
  }
  return static_cast<uint8_t>(r);
}
constexpr uint8_t PowAes(uint8_t b, unsigned e) {
  uint8_t r = 1;
  for (unsigned k = 0; k < e; ++k) r = MulAes(r, b);
  return r;
}
// A root of x^8 + x^4 + x^3 + x^2 + 1 in the GFNI field: the image of alpha.
constexpr uint8_t AesAlpha() {
  for (unsigned b = 2; b < 256; ++b) {
    const uint8_t v = static_cast<uint8_t>(b);
    if ((PowAes(v, 8) ^ PowAes(v, 4) ^ PowAes(v, 3) ^ PowAes(v, 2) ^ 1) == 0) return v;
  }
  return 0;
}
constexpr uint8_t kAesAlpha = AesAlpha();
constexpr std::array<uint8_t, 8> MakeAesPowers() {
  std::array<uint8_t, 8> p{};
  for (unsigned j = 0; j < 8; ++j) p[j] = PowAes(kAesAlpha, j);
  return p;
}
// kAesAlpha^0..7, made once: FromAes below tries every byte, and a compiler's constant evaluation
// has a step limit.
constexpr std::array<uint8_t, 8> kAesPowers = MakeAesPowers();
// alpha^j to kAesAlpha^j, bit by bit.
constexpr uint8_t ToAes(uint8_t x) {
  uint8_t r = 0;
  for (unsigned j = 0; j < 8; ++j) {
    if (x & (1u << j)) r ^= kAesPowers[j];
  }
  return r;
}
constexpr uint8_t FromAes(uint8_t y) {
  for (unsigned x = 0; x < 256; ++x) {
    if (ToAes(static_cast<uint8_t>(x)) == y) return static_cast<uint8_t>(x);
  }
  return 0;
}
constexpr uint64_t kToAes = MatrixOf(ToAes), kFromAes = MatrixOf(FromAes);
constexpr uint64_t kMulAlpha = MulMatrix(2), kMulAlpha2 = MulMatrix(4);
constexpr uint64_t kDivBy3 = MulMatrix(kField.Div(1, 3));
// Lane L (bytes 2L and 2L + 1) of the Q sums weighs alpha^(44 - L), carried to the GFNI field.
constexpr std::array<uint8_t, 192> MakeQWeights() {
  std::array<uint8_t, 192> t{};
  for (size_t b = 0; b < t.size(); ++b) t[b] = ToAes(kField.exp[(44 + 255 - b / 2) % 255]);
  return t;
}
constexpr auto kQWeights = MakeQWeights();
// Which byte of the folded Q lanes goes to parity byte j: diagonal d sits in lane 25 - d.
constexpr std::array<uint8_t, 64> MakeQOrder() {
  std::array<uint8_t, 64> t{};
  for (size_t j = 0; j < 52; ++j) t[j] = static_cast<uint8_t>(50 - 2 * (j / 2) + j % 2);
  return t;
}
constexpr auto kQOrder = MakeQOrder();

#define KVXSIM_GFNI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

KVXSIM_GFNI inline __m512i Affine(__m512i x, uint64_t matrix) {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(matrix)), 0);
}

// Diagonal d collects lanes 25 - d, 51 - d and 77 - d: 52 bytes from each of three places.
KVXSIM_GFNI inline __m512i FoldQLanes(const uint8_t* a) {
  return _mm512_xor_si512(_mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(a + 52)),
                          _mm512_loadu_si512(a + 104));
}

KVXSIM_GFNI void ParityGfni(uint8_t* base) {
  {
    __m512i s0a = _mm512_setzero_si512(), s0b = s0a, s1a = s0a, s1b = s0a;
    for (size_t r = 0; r < kPRows; ++r) {
      // 128 bytes from the row's start: the 42 past it stay inside the sector and are not used.
      const __m512i a = _mm512_loadu_si512(base + 86 * r);
      const __m512i b = _mm512_loadu_si512(base + 86 * r + 64);
      s0a = _mm512_xor_si512(s0a, a);
      s0b = _mm512_xor_si512(s0b, b);
      s1a = _mm512_xor_si512(Affine(s1a, kMulAlpha), a);
      s1b = _mm512_xor_si512(Affine(s1b, kMulAlpha), b);
    }
    // p0 = (S0 + alpha^2 * S1) / (alpha + 1), p1 = S0 + p0.
    const __m512i p0a = Affine(_mm512_xor_si512(s0a, Affine(s1a, kMulAlpha2)), kDivBy3);
    const __m512i p0b = Affine(_mm512_xor_si512(s0b, Affine(s1b, kMulAlpha2)), kDivBy3);
    constexpr __mmask64 kTail = (1ull << 22) - 1;  // bytes 64..85 of a row
    _mm512_storeu_si512(base + 86 * kPRows, p0a);
    _mm512_mask_storeu_epi8(base + 86 * kPRows + 64, kTail, p0b);
    _mm512_storeu_si512(base + 86 * (kPRows + 1), _mm512_xor_si512(s0a, p0a));
    _mm512_mask_storeu_epi8(base + 86 * (kPRows + 1) + 64, kTail, _mm512_xor_si512(s0b, p0b));
  }
  __m512i s0[3], s1[3];
  for (size_t j = 0; j < 3; ++j) s0[j] = s1[j] = _mm512_setzero_si512();
  for (size_t r = 0; r < 26; ++r) {
    // Row r goes 25 - r lanes up: bytes [2k, 2k + 86) of the three registers; the masked loads
    // read nothing outside the row.
    const size_t k = 25 - r;
    const uint8_t* from = base + 86 * r - 2 * k;
    for (size_t j = 0; j < 3; ++j) {
      const size_t lo = std::max<size_t>(2 * k, 64 * j),
                   hi = std::min<size_t>(2 * k + 86, 64 * j + 64);
      const __mmask64 mask =
          lo >= hi ? 0 : ((hi - lo == 64 ? ~0ull : (1ull << (hi - lo)) - 1) << (lo - 64 * j));
      const __m512i v = _mm512_maskz_loadu_epi8(mask, from + 64 * j);
      s0[j] = _mm512_xor_si512(s0[j], v);
      s1[j] = _mm512_xor_si512(Affine(s1[j], kMulAlpha), v);
    }
  }
  alignas(64) uint8_t a0[192 + 64], a1[192 + 64];
  for (size_t j = 0; j < 3; ++j) {
    const __m512i w = _mm512_loadu_si512(kQWeights.data() + 64 * j);
    _mm512_store_si512(a0 + 64 * j, s0[j]);
    _mm512_store_si512(a1 + 64 * j,
                       Affine(_mm512_gf2p8mul_epi8(Affine(s1[j], kToAes), w), kFromAes));
  }
  // Lanes from 68 on hold zeros.
  _mm512_store_si512(a0 + 192, _mm512_setzero_si512());
  _mm512_store_si512(a1 + 192, _mm512_setzero_si512());
  const __m512i sum = FoldQLanes(a0);
  const __m512i parity = Affine(_mm512_xor_si512(sum, FoldQLanes(a1)), kDivBy3);
  const __m512i order = _mm512_loadu_si512(kQOrder.data());
  constexpr __mmask64 kQBytes = (1ull << 52) - 1;
  _mm512_mask_storeu_epi8(base + 2236, kQBytes,
                          _mm512_maskz_permutexvar_epi8(~0ull, order, parity));
  _mm512_mask_storeu_epi8(
      base + 2288, kQBytes,
      _mm512_maskz_permutexvar_epi8(~0ull, order, _mm512_xor_si512(sum, parity)));
}

bool HasGfni() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
  return has;
}
}  // namespace
#endif

void ComputeParity(std::span<uint8_t, kRawSectorSize> sector, bool headerAsZero) {
  uint8_t saved[4];
  std::memcpy(saved, sector.data() + 12, 4);
  if (headerAsZero) std::memset(sector.data() + 12, 0, 4);
#ifdef KVXSIM_EDC_CLMUL
  if (HasGfni()) {
    ParityGfni(sector.data() + kRegion);
  } else {
    ParityVector(sector.data() + kRegion);
  }
#else
  ParityVector(sector.data() + kRegion);
#endif
  if (headerAsZero) std::memcpy(sector.data() + 12, saved, 4);
}

bool ParityValid(std::span<const uint8_t, kRawSectorSize> sector, bool headerAsZero) {
  const uint8_t* base = sector.data() + kRegion;
  auto byte = [&](size_t offset) -> uint8_t {
    if (headerAsZero && offset < 4) return 0;
    return base[offset];
  };
  for (size_t plane = 0; plane < 2; ++plane) {
    for (size_t c = 0; c < kPColumns; ++c) {
      if (!SyndromesZero(kPRows + 2, [&](size_t r) { return byte(POffset(c, r) + plane); }))
        return false;
    }
    for (size_t d = 0; d < kQDiagonals; ++d) {
      if (!SyndromesZero(kQLength + 2, [&](size_t i) { return byte(QOffset(d, i) + plane); }))
        return false;
    }
  }
  return true;
}

void EncodeSector(SectorKind kind, int64_t lba, std::span<const uint8_t> userData,
                  std::span<uint8_t, kRawSectorSize> s, std::span<const uint8_t, 8> subheader) {
  const size_t userSize = SectorUserSize(kind);
  auto copyUser = [&](size_t at) {
    const size_t n = std::min(userSize, userData.size());
    if (n != 0) std::memcpy(s.data() + at, userData.data(), n);
    if (n < userSize) std::memset(s.data() + at + n, 0, userSize - n);
  };
  switch (kind) {
    case SectorKind::Mode0:
      WriteHeader(s, lba, 0);
      std::memset(s.data() + 16, 0, 2336);
      return;
    case SectorKind::Mode1:
      WriteHeader(s, lba, 1);
      copyUser(16);
      StoreLe32(s.data() + 2064, Edc(std::span<const uint8_t>(s.data(), 2064)));
      std::memset(s.data() + 2068, 0, 8);
      ComputeParity(s, false);
      return;
    case SectorKind::Mode2Form1:
      WriteHeader(s, lba, 2);
      std::memcpy(s.data() + 16, subheader.data(), 8);
      copyUser(24);
      StoreLe32(s.data() + 2072, Edc(std::span<const uint8_t>(s.data() + 16, 2056)));
      ComputeParity(s, true);
      return;
    case SectorKind::Mode2Form2:
      WriteHeader(s, lba, 2);
      std::memcpy(s.data() + 16, subheader.data(), 8);
      copyUser(24);
      StoreLe32(s.data() + 2348, Edc(std::span<const uint8_t>(s.data() + 16, 2332)));
      return;
    case SectorKind::Mode2Formless:
      WriteHeader(s, lba, 2);
      copyUser(16);
      return;
  }
}

uint16_t SubQCrc(std::span<const uint8_t, 10> q) {
  uint16_t crc = 0;
  for (uint8_t b : q) crc = static_cast<uint16_t>(crc << 8) ^ kQCrc[((crc >> 8) ^ b) & 0xFF];
  return static_cast<uint16_t>(~crc);
}

std::array<uint8_t, 12> BuildSubQ(uint8_t control, uint8_t adr, unsigned track, unsigned index,
                                  int64_t relativeFrames, int64_t lba) {
  std::array<uint8_t, 12> q{};
  q[0] = static_cast<uint8_t>((control & 0x0F) << 4 | (adr & 0x0F));
  q[1] = ToBcd(track);
  q[2] = ToBcd(index);
  // In a pause the relative time counts down towards index 1; its magnitude is what is stored.
  const int64_t rel = relativeFrames < 0 ? -relativeFrames : relativeFrames;
  q[3] = ToBcd(static_cast<unsigned>(rel / 4500));
  q[4] = ToBcd(static_cast<unsigned>((rel / 75) % 60));
  q[5] = ToBcd(static_cast<unsigned>(rel % 75));
  q[6] = 0;
  const Msf abs = LbaToMsf(lba);
  q[7] = ToBcd(abs.minutes);
  q[8] = ToBcd(abs.seconds);
  q[9] = ToBcd(abs.frames);
  const uint16_t crc = SubQCrc(std::span<const uint8_t, 10>(q.data(), 10));
  q[10] = static_cast<uint8_t>(crc >> 8);
  q[11] = static_cast<uint8_t>(crc);
  return q;
}

namespace {

// Q data bits written one field at a time, most significant bit first, from byte 1 on.
class QBits {
 public:
  explicit QBits(std::array<uint8_t, 12>& q) : q_(q) {}
  void Put(unsigned value, unsigned bits) {
    for (unsigned b = bits; b-- > 0; ++at_) {
      if ((value >> b) & 1)
        q_[1 + at_ / 8] = static_cast<uint8_t>(q_[1 + at_ / 8] | (0x80 >> (at_ % 8)));
    }
  }

 private:
  std::array<uint8_t, 12>& q_;
  unsigned at_ = 0;
};

void FinishQ(std::array<uint8_t, 12>& q, int64_t lba) {
  q[9] = ToBcd(LbaToMsf(lba).frames);
  const uint16_t crc = SubQCrc(std::span<const uint8_t, 10>(q.data(), 10));
  q[10] = static_cast<uint8_t>(crc >> 8);
  q[11] = static_cast<uint8_t>(crc);
}

unsigned Digit(char c) { return c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : 0; }

}  // namespace

std::array<uint8_t, 12> BuildSubQCatalogue(uint8_t control, std::string_view mcn, int64_t lba) {
  std::array<uint8_t, 12> q{};
  q[0] = static_cast<uint8_t>((control & 0x0F) << 4 | 2);
  QBits bits(q);
  for (size_t i = 0; i < 13; ++i) bits.Put(i < mcn.size() ? Digit(mcn[i]) : 0, 4);
  FinishQ(q, lba);
  return q;
}

std::array<uint8_t, 12> BuildSubQIsrc(uint8_t control, std::string_view isrc, int64_t lba) {
  std::array<uint8_t, 12> q{};
  q[0] = static_cast<uint8_t>((control & 0x0F) << 4 | 3);
  QBits bits(q);
  for (size_t i = 0; i < 5; ++i) {
    const char c = i < isrc.size() ? isrc[i] : '0';
    bits.Put(c >= 'A' && c <= 'Z' ? 0x11u + static_cast<unsigned>(c - 'A') : Digit(c), 6);
  }
  bits.Put(0, 2);
  for (size_t i = 5; i < 12; ++i) bits.Put(i < isrc.size() ? Digit(isrc[i]) : 0, 4);
  FinishQ(q, lba);
  return q;
}

void InterleaveSubchannel(bool p, std::span<const uint8_t, 12> q,
                          std::span<uint8_t, kSubchannelSize> out) {
  for (size_t i = 0; i < kSubchannelSize; ++i) {
    const bool qBit = (q[i / 8] >> (7 - i % 8)) & 1;
    out[i] = static_cast<uint8_t>((p ? 0x80 : 0) | (qBit ? 0x40 : 0));
  }
}

std::array<uint8_t, 12> ExtractSubQ(std::span<const uint8_t, kSubchannelSize> raw) {
  std::array<uint8_t, 12> q{};
  for (size_t i = 0; i < kSubchannelSize; ++i) {
    if (raw[i] & 0x40) q[i / 8] = static_cast<uint8_t>(q[i / 8] | (0x80 >> (i % 8)));
  }
  return q;
}

void FillPattern(uint32_t seed, int64_t lba, std::span<uint8_t> out) {
  const uint64_t key = Mix((static_cast<uint64_t>(seed) << 32) ^ static_cast<uint64_t>(lba));
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t v = Mix(key + i);
    for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace kvxsim
