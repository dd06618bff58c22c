// The UDF reader over a disc made of the fuzzer's bytes: sector n of the disc is bytes
// n*2048... of the input, read through the copy's own command path with an ASPI layer that
// serves them. Listing must stay bounded and every listed name safe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvdcopy/Direct.h"
#include "dvdcopy/Udf.h"
#include "platform/Bytes.h"
#include "scsi/ScsiRequest.h"

namespace {

const uint8_t* gDisc = nullptr;
size_t gDiscSize = 0;

uint32_t SupportInfo() { return 0x0101; }

uint32_t Send(void* raw) {
  auto* request = static_cast<ScsiRequest*>(raw);
  if (request->CommandCode() != SC_EXEC_SCSI_CMD) {
    request->SetStatus(SS_COMP);
    return SS_COMP;
  }
  const uint8_t* cdb = request->Cdb();
  auto* buffer = static_cast<uint8_t*>(request->DataPointer());
  const uint32_t length = request->DataLength();
  const uint32_t sectors = static_cast<uint32_t>((gDiscSize + 2047) / 2048);
  if (cdb[0] == 0x25 && buffer && length >= 8) {  // READ CAPACITY
    bytes::StoreBe32(buffer, sectors ? sectors - 1 : 0);
    bytes::StoreBe32(buffer + 4, 2048);
  } else if (cdb[0] == 0x28 && buffer) {  // READ(10)
    const uint32_t lba = bytes::LoadBe32(cdb + 2);
    const uint32_t count = bytes::LoadBe16(cdb + 7);
    if (lba >= sectors || count > sectors - lba) {
      request->SetStatus(SS_ERR);
      return SS_ERR;
    }
    std::memset(buffer, 0, length);
    const size_t from = static_cast<size_t>(lba) * 2048;
    const size_t n = std::min<size_t>({static_cast<size_t>(count) * 2048, length, gDiscSize - from});
    std::memcpy(buffer, gDisc + from, n);
  }
  request->SetStatus(SS_COMP);
  return SS_COMP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gDisc = data;
  gDiscSize = size;
  DirectState.spti = 0;
  DirectState.getASPI32SupportInfo = &SupportInfo;
  DirectState.sendASPI32Command = &Send;
  UdfListing listing;
  UdfListFiles(0, &listing);
  if (listing.files.size() > kUdfMaxFiles) std::abort();
  for (const UdfFileRecord& file : listing.files) {
    const std::string& name = file.name;
    // A listed name never climbs out of the destination.
    if (name.find("\\..\\") != std::string::npos || name.find(':') != std::string::npos) std::abort();
    // Its extents stay on the disc and within its size.
    u64 bytes = 0;
    for (const UdfExtent& e : file.extents) {
      bytes += e.bytes;
      if (e.kind == UdfExtent::Kind::Recorded &&
          (u64{e.lba} + (e.bytes + 2047) / 2048) * 2048 > (gDiscSize + 2047) / 2048 * 2048) std::abort();
    }
    if (bytes != file.fileSize) std::abort();
  }
  return 0;
}
