// The simulated drive's own CD sector and sub-channel encoder (ECMA-130 layout).
//
// Kept apart from the library's encoder on purpose: tests hold the two against each other, so
// this one is written from the standard alone. Everything here is pure computation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kvxsim/Export.h"

namespace kvxsim {

inline constexpr size_t kRawSectorSize = 2352;
inline constexpr size_t kSubchannelSize = 96;
inline constexpr size_t kUserDataSize = 2048;

enum class SectorKind : uint8_t {
  Mode0,         // 2336 zero bytes after the header
  Mode1,         // 2048 user bytes, EDC, 8 zero bytes, P and Q parity
  Mode2Form1,    // subheader, 2048 user bytes, EDC, P and Q parity (header counted as zero)
  Mode2Form2,    // subheader, 2324 user bytes, EDC (no parity)
  Mode2Formless  // 2336 user bytes straight after the header
};

// User bytes a sector of this kind carries (2048, 2324 or 2336).
KVXSIM_API size_t SectorUserSize(SectorKind kind);

// XA subheaders a mastering tool writes for plain data: submode 08h (data) for form 1,
// 20h (form 2) for form 2; file and channel 0, coding 0; each copy twice.
inline constexpr std::array<uint8_t, 8> kForm1Subheader = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
inline constexpr std::array<uint8_t, 8> kForm2Subheader = {0, 0, 0x20, 0, 0, 0, 0x20, 0};

KVXSIM_API uint8_t ToBcd(unsigned value);  // 0..99
KVXSIM_API unsigned FromBcd(uint8_t bcd);

// Minutes, seconds, frames of an LBA on the CD time scale (LBA 0 = 00:02:00), in binary.
struct Msf {
  uint8_t minutes = 0, seconds = 0, frames = 0;
};
KVXSIM_API Msf LbaToMsf(int64_t lba);
KVXSIM_API int64_t MsfToLba(Msf msf);

// EDC of ECMA-130 14.3: CRC-32 with P(x) = (x^16+x^15+x^2+1)(x^16+x^2+x+1), fed least significant
// bit first, initial value 0, no final inversion.
KVXSIM_API uint32_t Edc(std::span<const uint8_t> bytes);

// Writes sync, header (BCD address of lba, mode byte) and the rest of the sector for its kind.
// userData must hold SectorUserSize(kind) bytes (Mode0 ignores it). subheader is used by the
// mode 2 kinds.
KVXSIM_API void EncodeSector(SectorKind kind, int64_t lba, std::span<const uint8_t> userData,
                  std::span<uint8_t, kRawSectorSize> sector,
                  std::span<const uint8_t, 8> subheader = kForm1Subheader);

// Recomputes P then Q parity of a sector (mode 2 form 1: header bytes 12..15 counted as zero).
KVXSIM_API void ComputeParity(std::span<uint8_t, kRawSectorSize> sector, bool headerAsZero);

// True when every P and Q codeword of the sector has both syndromes zero (computed from the
// codeword definition, not from the encoder's arithmetic).
KVXSIM_API bool ParityValid(std::span<const uint8_t, kRawSectorSize> sector, bool headerAsZero);

// Q sub-channel CRC: CRC-16 CCITT (x^16+x^12+x^5+1) over bytes 0..9, initial 0, inverted.
KVXSIM_API uint16_t SubQCrc(std::span<const uint8_t, 10> q);

// The 12-byte mode-1 Q of a program-area sector: ADR/CONTROL, track, index, relative time,
// absolute time (BCD), CRC.
KVXSIM_API std::array<uint8_t, 12> BuildSubQ(uint8_t control, uint8_t adr, unsigned track, unsigned index,
                                  int64_t relativeFrames, int64_t lba);

// The 12-byte mode-2 Q: ADR/CONTROL, the 13 catalogue digits (BCD, two to a byte), twelve zero
// bits, the absolute frame (BCD), CRC. mcn holds 13 ASCII digits.
KVXSIM_API std::array<uint8_t, 12> BuildSubQCatalogue(uint8_t control, std::string_view mcn,
                                                      int64_t lba);
// The 12-byte mode-3 Q: ADR/CONTROL, the ISRC's first five characters in six bits each (digits
// 00h-09h, letters A-Z 11h-2Ah), two zero bits, its seven digits in BCD, four zero bits, the
// absolute frame (BCD), CRC. isrc holds 12 ASCII characters.
KVXSIM_API std::array<uint8_t, 12> BuildSubQIsrc(uint8_t control, std::string_view isrc,
                                                 int64_t lba);

// 96 bytes of raw (interleaved) P-W: byte i holds bit i of each channel, P in bit 7, Q in
// bit 6, R..W in bits 5..0 (zero here).
KVXSIM_API void InterleaveSubchannel(bool p, std::span<const uint8_t, 12> q,
                          std::span<uint8_t, kSubchannelSize> out);
// Gathers the Q channel (bit 6) back out of 96 raw P-W bytes.
KVXSIM_API std::array<uint8_t, 12> ExtractSubQ(std::span<const uint8_t, kSubchannelSize> raw);

// The pattern content of simulated tracks: a deterministic function of (seed, lba, byte index),
// different for every sector, so a sector read from the wrong place never matches.
KVXSIM_API void FillPattern(uint32_t seed, int64_t lba, std::span<uint8_t> out);

}  // namespace kvxsim
