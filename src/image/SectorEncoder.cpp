#include "image/SectorEncoder.h"

#include <array>
#include <cstring>
#include <type_traits>

// x86-64 builds with GCC or Clang fold the EDC with carry-less multiplication where the CPU has
// it (checked once at run time); everything else takes the table path, which gives the same
// value.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KVX_EDC_CLMUL 1
#include <immintrin.h>
#endif

// GCC and Clang run the Q chains two at a time in one vector register (SSE2, NEON) through
// their generic vectors; elsewhere they run one word at a time. A 32-bit x86 build targets CPUs
// without SSE2 (the 32-bit DLL's baseline), where a vector would live in memory and its passing
// would differ between compilers: it takes the word path.
#if (defined(__GNUC__) || defined(__clang__)) && !(defined(__i386__) && !defined(__SSE2__))
#define KVX_WORD_PAIRS 1
#endif

// Speed notes. The textbook encoder runs one codeword at a time through a multiply-by-alpha
// table, so every byte waits for the previous look-up; that is what holds public encoders near
// 100,000 sectors a second. Here the codewords are run side by side instead: eight GF(2^8)
// lanes in a 64-bit word, multiplied by alpha (or alpha^4) with shifts and masks, so the parity
// needs no table look-up per data byte at all. The EDC is a slice-by-16 CRC, or folded 64
// bytes at a time with carry-less multiplies where the CPU has them.

namespace {

// ---- Layout --------------------------------------------------------------------------------

// The sector's fields are those of scsi/RawSector.h; the parity region below counts from the
// header on.
constexpr u32 kHeaderOffset = raw::kHeaderOffset;
constexpr u32 kMode1Data = raw::kMode1UserData;
constexpr u32 kMode1Edc = raw::kMode1Edc;
constexpr u32 kMode1Zero = raw::kMode1Edc + 4;  // eight zero bytes, 2068..2075
constexpr u32 kMode2Subheader = raw::kMode2SubHeader;
constexpr u32 kMode2SubheaderSize = raw::kMode2SubHeaderSize;
constexpr u32 kMode2Data = raw::kForm1UserData;
constexpr u32 kMode2Edc = raw::kForm1Edc;
static_assert(kHeaderOffset + 2064 + 172 == raw::kQParity);  // P parity rows end where Q begins

// Parity region: everything from the header on, seen as rows of 86 bytes (43 columns of byte
// pairs; the even and odd bytes of a pair are two independent planes coded alike).
constexpr u32 kRowBytes = 86;
constexpr u32 kPRows = 24;                 // 24 data rows, 2064 bytes
constexpr u32 kPParity0 = 2064;            // region offsets of the two P parity rows
constexpr u32 kPParity1 = 2150;
constexpr u32 kQRows = 26;                 // the P rows join in: 2236 bytes
constexpr u32 kQColumns = 43;              // element i of diagonal d: row (d + i) mod 26, pair i
constexpr u32 kQParity0 = 2236;
constexpr u32 kQParity1 = 2288;

// ---- Tables --------------------------------------------------------------------------------

constexpr u32 kEdcPolynomial = 0xD8018001;  // (x^16+x^15+x^2+1)(x^16+x^2+x+1), reflected

// kEdcTable[s][b]: the CRC of byte b followed by s zero bytes, so sixteen bytes fold at once.
constexpr std::array<std::array<u32, 256>, 16> MakeEdcTable() {
  std::array<std::array<u32, 256>, 16> t{};
  for (u32 b = 0; b < 256; ++b) {
    u32 c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1) ? kEdcPolynomial : 0);
    t[0][b] = c;
  }
  for (u32 s = 1; s < 16; ++s)
    for (u32 b = 0; b < 256; ++b) t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFF];
  return t;
}
constexpr auto kEdcTable = MakeEdcTable();

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, alpha = 2.
constexpr u8 GfMul(u8 a, u8 b) {
  u32 r = 0, x = a;
  for (; b; b >>= 1, x <<= 1) {
    if (x & 0x100) x ^= 0x11D;
    if (b & 1) r ^= x;
  }
  return static_cast<u8>(r);
}

constexpr u8 GfInverse(u8 a) {
  for (u32 b = 1; b < 256; ++b)
    if (GfMul(a, static_cast<u8>(b)) == 1) return static_cast<u8>(b);
  return 0;
}

// Both parity bytes p, q of a codeword follow from two sums over its data: S = sum of the data,
// A = sum of data times alpha^(its distance from the end). The checks S + p + q = 0 and
// A + alpha p + q = 0 give p = (S + A) / (1 + alpha) and q = S + p.
constexpr std::array<u8, 256> MakeDivideByOnePlusAlpha() {
  std::array<u8, 256> t{};
  const u8 inverse = GfInverse(3);
  for (u32 v = 0; v < 256; ++v) t[v] = GfMul(static_cast<u8>(v), inverse);
  return t;
}
constexpr auto kDivideByOnePlusAlpha = MakeDivideByOnePlusAlpha();

// ---- Eight field elements in a word --------------------------------------------------------

constexpr u64 kLanes01 = 0x0101010101010101ULL;

// The word helpers take a u64 or a vector of them alike.
//
// Each byte times alpha: shift left, and fold the bit that falls out back in as
// x^8 = x^4 + x^3 + x^2 + 1.
template <typename Word>
constexpr Word MulAlpha(Word x) {
  const Word carry = (x >> 7) & kLanes01;
  const Word shifted = (x & 0x7F7F7F7F7F7F7F7FULL) << 1;
  // A scalar multiply is one instruction; vectors have no 64-bit multiply to speak of.
  if constexpr (std::is_same_v<Word, u64>)
    return shifted ^ (carry * 0x1D);
  else
    return shifted ^ carry ^ (carry << 2) ^ (carry << 3) ^ (carry << 4);
}

// Each byte times alpha^4: the high nibble h comes back as h * x^8 = h * (x^4 + x^3 + x^2 + 1),
// which stays below x^8, so no second reduction is needed.
template <typename Word>
constexpr Word MulAlpha4(Word x) {
  const Word h = (x >> 4) & 0x0F0F0F0F0F0F0F0FULL;
  return ((x & 0x0F0F0F0F0F0F0F0FULL) << 4) ^ h ^ (h << 2) ^ (h << 3) ^ (h << 4);
}

static_assert(MulAlpha(u64{0x0000000000000080}) == 0x1D);
static_assert(MulAlpha4(u64{0x8000000000000001}) == ((u64{GfMul(0x80, 16)} << 56) | 16));

// Stores the two parity rows of a run of codewords from their sums, one byte per codeword.
void StoreParity(const u8* s, const u8* a, u32 count, u8* parity0, u8* parity1) {
  for (u32 k = 0; k < count; ++k) {
    const u8 p = kDivideByOnePlusAlpha[s[k] ^ a[k]];
    parity0[k] = p;
    parity1[k] = static_cast<u8>(s[k] ^ p);
  }
}

// CRC of n bytes, continuing from crc.
u32 EdcTable(u32 crc, const u8* p, u64 n) {
  const auto& t = kEdcTable;
  for (; n >= 16; n -= 16, p += 16) {
    const u32 a = crc ^ bytes::LoadLe32(p);
    const u32 b = bytes::LoadLe32(p + 4);
    const u32 c = bytes::LoadLe32(p + 8);
    const u32 d = bytes::LoadLe32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

#ifdef KVX_EDC_CLMUL
// With initial value 0 and no final inversion the EDC depends only on the message polynomial
// modulo the generator. So 16-byte blocks can be folded onto the ones after them, keeping a
// 128-bit remainder congruent to everything read so far, and the table finishes that remainder
// and the tail: no final reduction step is needed.
//
// Bytes are reflected (the first bit is the highest power), so a 16-byte block loaded as it
// lies has its higher-power half in the low quadword. Moving a block D bits further on
// multiplies it by x^D: the low quadword by x^(D+64), the high one by x^D, each reduced modulo
// the generator to 32 bits. A reflected carry-less product comes out one bit short, hence the
// constants x^(D+63) and x^(D-1).
constexpr u32 XPowerModGenerator(u32 n) {
  u64 r = 1;
  for (u32 i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= 0x18001801BULL;  // the generator, unreflected
  }
  return static_cast<u32>(r);
}

constexpr u64 Reflect64(u64 v) {
  u64 r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

constexpr u64 FoldLow(u32 bits) { return Reflect64(XPowerModGenerator(bits + 63)); }
constexpr u64 FoldHigh(u32 bits) { return Reflect64(XPowerModGenerator(bits - 1)); }
constexpr u64 kFold512Low = FoldLow(512), kFold512High = FoldHigh(512);
constexpr u64 kFold128Low = FoldLow(128), kFold128High = FoldHigh(128);

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

__attribute__((target("pclmul"))) u32 EdcFolded(const u8* p, u64 n) {
  auto load = [](const u8* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // Four blocks in flight hide the multiplier's latency.
  __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512High),
                                      static_cast<long long>(kFold512Low));
  for (; n >= 64; n -= 64, p += 64) {
    x0 = Fold(x0, k512, load(p));
    x1 = Fold(x1, k512, load(p + 16));
    x2 = Fold(x2, k512, load(p + 32));
    x3 = Fold(x3, k512, load(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128High),
                                      static_cast<long long>(kFold128Low));
  __m128i x = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  for (; n >= 16; n -= 16, p += 16) x = Fold(x, k128, load(p));
  u8 rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return EdcTable(EdcTable(0, rest, 16), p, n);
}
#endif

// The Q codewords run diagonally, so no stretch of memory holds one element of each. Instead a
// word of four pairs (columns 4j..4j+3 of one row) is read whole; its lane k holds element 4j+k
// of diagonal (row - 4j - k) mod 26. Taking for accumulator m the words of rows (m + 4j) mod 26,
// j = 0..10, puts the same diagonal m - k into lane k at every step, so each lane is its own
// Horner chain over j, stepping by alpha^4. Lane k then still lacks the factor alpha^(4 - k)
// for its place inside the group of four, and the four lanes of diagonal d end up in
// accumulators d, d+1, d+2, d+3.
constexpr u32 kQSteps = (kQColumns + 3) / 4;  // 11; the last has three columns

// Lane k of an accumulator times alpha^(4 - k).
template <typename Word>
constexpr Word PlaceWeights(Word a) {
  const Word a1 = MulAlpha(a);
  const Word a2 = MulAlpha(a1);
  const Word a3 = MulAlpha(a2);
  const Word a4 = MulAlpha(a3);
  return (a4 & 0x000000000000FFFFULL) | (a3 & 0x00000000FFFF0000ULL) |
         (a2 & 0x0000FFFF00000000ULL) | (a1 & 0xFFFF000000000000ULL);
}

constexpr auto kQWordOffsets = [] {
  std::array<std::array<u16, kQSteps>, kQRows> offsets{};
  for (u32 m = 0; m < kQRows; ++m)
    for (u32 j = 0; j < kQSteps; ++j)
      offsets[m][j] = static_cast<u16>((m + 4 * j) % kQRows * kRowBytes + 8 * j);
  return offsets;
}();

// Runs accumulators first..first+kChains-1 over all eleven steps.
template <u32 kChains>
void QChains(const u8* region, u32 first, u64* weighted, u64* sums) {
  u64 a[kChains] = {}, s[kChains] = {};
  for (u32 j = 0; j < kQSteps; ++j) {
    // Column 43 does not exist: in the last step that lane would read the next row's first pair
    // (or, in row 25, the Q parity itself).
    const u64 keep = j + 1 < kQSteps ? ~u64{0} : 0x0000FFFFFFFFFFFFULL;
    for (u32 c = 0; c < kChains; ++c) {
      const u64 x = bytes::LoadLe64(region + kQWordOffsets[first + c][j]) & keep;
      a[c] = MulAlpha4(a[c]) ^ x;
      s[c] ^= x;
    }
  }
  for (u32 c = 0; c < kChains; ++c) {
    weighted[first + c] = PlaceWeights(a[c]);
    sums[first + c] = s[c];
  }
}

#ifdef KVX_WORD_PAIRS
typedef u64 WordPair __attribute__((vector_size(16)));

// As QChains, with accumulators first + 2c and first + 2c + 1 sharing vector c.
template <u32 kPairs>
void QChainPairs(const u8* region, u32 first, u64* weighted, u64* sums) {
  WordPair a[kPairs] = {}, s[kPairs] = {};
  for (u32 j = 0; j < kQSteps; ++j) {
    const u64 keep = j + 1 < kQSteps ? ~u64{0} : 0x0000FFFFFFFFFFFFULL;
    for (u32 c = 0; c < kPairs; ++c) {
      const WordPair x =
          WordPair{bytes::LoadLe64(region + kQWordOffsets[first + 2 * c][j]),
                   bytes::LoadLe64(region + kQWordOffsets[first + 2 * c + 1][j])} &
          keep;
      a[c] = MulAlpha4(a[c]) ^ x;
      s[c] ^= x;
    }
  }
  for (u32 c = 0; c < kPairs; ++c) {
    const WordPair w = PlaceWeights(a[c]);
    weighted[first + 2 * c] = w[0];
    weighted[first + 2 * c + 1] = w[1];
    sums[first + 2 * c] = s[c][0];
    sums[first + 2 * c + 1] = s[c][1];
  }
}
#endif

// Lane k of accumulator d + k, k = 0..3, summed: diagonal d's pair.
constexpr u64 DiagonalPair(const u64* w) {
  u64 g = (w[0] & 0x000000000000FFFFULL) | (w[1] & 0x00000000FFFF0000ULL) |
          (w[2] & 0x0000FFFF00000000ULL) | (w[3] & 0xFFFF000000000000ULL);
  g ^= g >> 32;
  g ^= g >> 16;
  return g & 0xFFFF;
}

constexpr u8 Bcd(u32 v) { return static_cast<u8>(((v / 10) << 4) | (v % 10)); }

void WriteSync(u8* sector) {
  sector[0] = 0x00;
  std::memset(sector + 1, 0xFF, 10);
  sector[11] = 0x00;
}

bool KnownKind(i32 kind) { return kind == SECTOR_KIND_MODE1 || kind == SECTOR_KIND_MODE2_FORM1; }

// EDC, zero fields and parity of a sector whose header and user data are in place.
void FinishSector(i32 kind, u8* sector) {
  if (kind == SECTOR_KIND_MODE1) {
    bytes::StoreLe32(sector + kMode1Edc, ComputeEdc(sector, 0, kMode1Edc - 1));
    std::memset(sector + kMode1Zero, 0, 8);
    ComputeEccP(sector);
    ComputeEccQ(sector);
    return;
  }
  bytes::StoreLe32(sector + kMode2Edc, ComputeEdc(sector, kMode2Subheader, kMode2Edc - 1));
  // The form 1 parity leaves the header out (counted as zero) so that a sector keeps its parity
  // when it moves; the header itself stays in the sector.
  u8 header[4];
  std::memcpy(header, sector + kHeaderOffset, 4);
  std::memset(sector + kHeaderOffset, 0, 4);
  ComputeEccP(sector);
  ComputeEccQ(sector);
  std::memcpy(sector + kHeaderOffset, header, 4);
}

}  // namespace

void WriteSectorHeader(u8* sector, u8 mode, u8 minutes, u8 seconds, u8 frames) {
  WriteSync(sector);
  sector[12] = minutes;
  sector[13] = seconds;
  sector[14] = frames;
  sector[15] = mode;
}

void WriteSectorHeader(u8* sector, u8 mode, u32 lba) {
  // Unsigned on purpose: the pre-gap's LBAs (-150 .. -1 as u32) wrap to the frames 0 .. 149.
  const MsfTime time = FramesToMsf(static_cast<u32>(lba + kPregapSectors));
  WriteSectorHeader(sector, mode, Bcd(time.minutes), Bcd(time.seconds), Bcd(time.frames));
}

u32 ComputeEdc(const u8* sector, u32 first, u32 last) {
  if (first > last) return 0;
  const u8* p = sector + first;
  const u64 n = u64{last} - first + 1;
#ifdef KVX_EDC_CLMUL
  static const bool clmul = __builtin_cpu_supports("pclmul");
  if (clmul && n >= 64) return EdcFolded(p, n);
#endif
  return EdcTable(0, p, n);
}

// The 86 P codewords are the columns of the 24 rows, so a row read as eleven words feeds every
// codeword at once, Horner style: A = A * alpha + row. The last word of a row runs two bytes into
// the next row (or, for row 23, into the P parity); those lanes are never stored.
void ComputeEccP(u8* sector) {
  const u8* region = sector + kHeaderOffset;
  constexpr u32 kWords = (kRowBytes + 7) / 8;
  u64 a[kWords] = {};
  u64 s[kWords] = {};
  for (u32 r = 0; r < kPRows; ++r) {
    const u8* row = region + r * kRowBytes;
    for (u32 w = 0; w < kWords; ++w) {
      const u64 x = bytes::LoadLe64(row + 8 * w);
      a[w] = MulAlpha(a[w]) ^ x;
      s[w] ^= x;
    }
  }
  // Horner leaves the last data row with weight 1; in the codeword it sits two places before
  // the end, weight alpha^2.
  u8 sBytes[8 * kWords];
  u8 aBytes[8 * kWords];
  for (u32 w = 0; w < kWords; ++w) {
    bytes::StoreLe64(sBytes + 8 * w, s[w]);
    bytes::StoreLe64(aBytes + 8 * w, MulAlpha(MulAlpha(a[w])));
  }
  StoreParity(sBytes, aBytes, kRowBytes, sector + kHeaderOffset + kPParity0,
              sector + kHeaderOffset + kPParity1);
}

void ComputeEccQ(u8* sector) {
  const u8* region = sector + kHeaderOffset;
  // Three more at the end repeat the first three, so a diagonal's lanes never wrap.
  u64 weighted[kQRows + 3];
  u64 sums[kQRows + 3];
  // A dozen or six accumulators side by side keep the multiplier busy; one chain alone would
  // wait on every multiply.
#ifdef KVX_WORD_PAIRS
  static_assert(kQRows == 2 * 6 + 2 * 6 + 2);
  QChainPairs<6>(region, 0, weighted, sums);
  QChainPairs<6>(region, 12, weighted, sums);
  QChainPairs<1>(region, 24, weighted, sums);
#else
  for (u32 m = 0; m + 6 <= kQRows; m += 6) QChains<6>(region, m, weighted, sums);
  QChains<kQRows % 6>(region, kQRows - kQRows % 6, weighted, sums);
#endif
  for (u32 m = 0; m < 3; ++m) {
    weighted[kQRows + m] = weighted[m];
    sums[kQRows + m] = sums[m];
  }
  u64 sumPairs[kQRows];
  u64 weightedPairs[kQRows];
  for (u32 d = 0; d < kQRows; ++d) {
    sumPairs[d] = DiagonalPair(sums + d);
    weightedPairs[d] = DiagonalPair(weighted + d);
  }
  u8 sBytes[2 * kQRows];
  u8 aBytes[2 * kQRows];
  for (u32 d = 0; d < kQRows; ++d) {
    bytes::StoreLe16(sBytes + 2 * d, static_cast<u16>(sumPairs[d]));
    bytes::StoreLe16(aBytes + 2 * d, static_cast<u16>(weightedPairs[d]));
  }
  StoreParity(sBytes, aBytes, 2 * kQRows, sector + kHeaderOffset + kQParity0,
              sector + kHeaderOffset + kQParity1);
}

bool BuildSectorFromHeader(i32 kind, u8 minutes, u8 seconds, u8 frames, u8* sector) {
  if (!KnownKind(kind)) return false;
  if (kind == SECTOR_KIND_MODE1) {
    WriteSectorHeader(sector, 1, minutes, seconds, frames);
  } else {
    WriteSectorHeader(sector, 2, minutes, seconds, frames);
    std::memset(sector + kMode2Subheader, 0, kMode2SubheaderSize);
  }
  FinishSector(kind, sector);
  return true;
}

bool BuildSectorFromData(i32 kind, u32 lba, const u8* userData, u8* sector) {
  if (!KnownKind(kind)) return false;
  if (kind == SECTOR_KIND_MODE1) {
    WriteSectorHeader(sector, 1, lba);
    std::memcpy(sector + kMode1Data, userData, kUserDataSize);
  } else {
    WriteSectorHeader(sector, 2, lba);
    std::memset(sector + kMode2Subheader, 0, kMode2SubheaderSize);
    std::memcpy(sector + kMode2Data, userData, kUserDataSize);
  }
  FinishSector(kind, sector);
  return true;
}
