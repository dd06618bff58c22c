// An ASPI layer that answers every execute request from the fuzzer's bytes: what a drive says is
// as untrusted as what a file holds. Shared by the drive-answer targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scsi/ScsiRequest.h"

namespace fuzzaspi {

struct Stream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  // Copies up to n bytes out of the stream; the rest of out stays as it was (zeros).
  size_t Take(uint8_t* out, size_t n) {
    const size_t k = std::min(n, size - pos);
    if (k) std::memcpy(out, data + pos, k);
    pos += k;
    return k;
  }
};

inline Stream gStream;

inline uint32_t SupportInfo() { return 0x0101; }

// Each request takes one control byte: low bits choose good / check condition / time-out; then,
// for a data-in request that succeeds, a 16-bit length and that many bytes of answer.
inline uint32_t Send(void* raw) {
  auto* request = static_cast<ScsiRequest*>(raw);
  if (request->CommandCode() != SC_EXEC_SCSI_CMD) {
    request->SetStatus(SS_COMP);
    return SS_COMP;
  }
  const uint8_t control = gStream.Byte();
  if ((control & 3) == 1 || gStream.pos >= gStream.size) {
    uint8_t sense[18] = {0x70, 0, static_cast<uint8_t>(gStream.Byte() & 0x0F), 0, 0, 0, 0, 10};
    sense[12] = gStream.Byte();
    sense[13] = gStream.Byte();
    request->SetSense(sense, sizeof sense);
    request->SetTargetStatus(2);
    request->SetStatus(SS_ERR);
    return SS_ERR;
  }
  if ((control & 3) == 2) {
    request->SetHostAdapterStatus(HASTAT_COMMAND_TIMEOUT);
    request->SetStatus(SS_ERR);
    return SS_ERR;
  }
  auto* buffer = static_cast<uint8_t*>(request->DataPointer());
  const uint32_t length = request->DataLength();
  if (buffer && length && (request->Flags() & 0x08)) {
    size_t want = static_cast<size_t>(gStream.Byte()) << 8 | gStream.Byte();
    gStream.Take(buffer, std::min<size_t>(want, length));
  }
  request->SetStatus(SS_COMP);
  return SS_COMP;
}

}  // namespace fuzzaspi
