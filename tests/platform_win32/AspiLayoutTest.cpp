// The simulated wnaspi32.dll as a 32-bit ASPI client sees it: records filled field by field
// through the ASPI header's own x86 declarations (scsi/ScsiRequest.h), not through the library's
// accessors, so that the simulated layer is held to the header and not only to the library. The
// library's records are held to the same declarations at compile time.
#include <gtest/gtest.h>

#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Modules.h"
#include "platform/win32/Win32.h"
#include "runtime/AspiEntryPoints.h"
#include "scsi/ScsiRequest.h"

namespace {

#if UINTPTR_MAX == UINT32_MAX

using wnaspi32_x86::SRB_BusDeviceReset;
using wnaspi32_x86::SRB_ExecSCSICmd;
using wnaspi32_x86::SRB_GetSetTimeouts;

constexpr u8 kHostAdapter = 2;
constexpr u8 kTarget = 1;
constexpr u32 kSectors = 40;
constexpr u32 kSeed = 5;

class AspiX86Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = platform::LoadModule("wnaspi32.dll");
    ASSERT_NE(module_, nullptr);
    support_ = reinterpret_cast<AspiSupportInfoFn>(platform::FindSymbol(module_, kAspiSupportInfoName));
    send_ = reinterpret_cast<AspiSendCommandFn>(platform::FindSymbol(module_, kAspiSendCommandName));
    ASSERT_NE(support_, nullptr);
    ASSERT_NE(send_, nullptr);
    event_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    kvxsim::DetachAll();
    if (event_ != nullptr) ::CloseHandle(event_);
    if (module_ != nullptr) platform::FreeModule(module_);
  }

  void Attach(kvxsim::Personality personality) {
    kvxsim::AttachAspi(kHostAdapter, kTarget,
                       std::make_shared<kvxsim::Drive>(
                           personality, kvxsim::Medium::PressedData(
                                            kvxsim::MediumType::CdRom, kSectors,
                                            kvxsim::Content::MakePattern(kSeed))));
  }

  // Fills the execute record by its header fields, with a guard pattern around the CDB and the
  // sense area, and waits for the event when the layer answers "pending".
  u32 Execute(SRB_ExecSCSICmd& srb, const std::vector<u8>& cdb, u8 direction, void* data,
              u32 length) {
    std::memset(&srb, 0, sizeof(srb));
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = kHostAdapter;
    srb.SRB_Flags = static_cast<u8>(direction | SRB_EVENT_NOTIFY);
    srb.SRB_Target = kTarget;
    srb.SRB_BufLen = length;
    srb.SRB_BufPointer = static_cast<u8*>(data);
    srb.SRB_SenseLen = kRequestSenseLength;
    srb.SRB_CDBLen = static_cast<u8>(cdb.size());
    srb.SRB_PostProc = event_;
    std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
    ::ResetEvent(event_);
    const u32 status = send_(&srb);
    if (status == SS_PENDING) {
      EXPECT_EQ(::WaitForSingleObject(event_, 10000), WAIT_OBJECT_0);
    } else {
      EXPECT_EQ(::WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "event not signalled";
    }
    return status;
  }

  static std::vector<u8> Read10(u32 lba, u16 count) {
    return {0x28, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
            static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0,
            static_cast<u8>(count >> 8), static_cast<u8>(count), 0};
  }

  platform::ModuleHandle module_ = nullptr;
  AspiSupportInfoFn support_ = nullptr;
  AspiSendCommandFn send_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(AspiX86Layout, ExecuteRecordAtOnceAndPending) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "pending" : "at once");
    kvxsim::Personality personality = kvxsim::Personality::Burner();
    personality.aspiAsync = async;
    Attach(personality);
    EXPECT_EQ(support_() >> 8, u32{SS_COMP});

    SRB_ExecSCSICmd srb;
    std::vector<u8> data(2048 * 2, 0xEE);
    Execute(srb, Read10(7, 2), 0x08, data.data(), static_cast<u32>(data.size()));
    EXPECT_EQ(srb.SRB_Status, SS_COMP);
    EXPECT_EQ(srb.SRB_HaStat, 0);
    EXPECT_EQ(srb.SRB_TargStat, 0);
    std::vector<u8> expected(2048);
    for (u32 k = 0; k < 2; ++k) {
      kvxsim::FillPattern(kSeed, 7 + k, expected);
      EXPECT_EQ(std::memcmp(data.data() + 2048 * k, expected.data(), 2048), 0) << "sector " << 7 + k;
    }
    kvxsim::DetachAll();
  }
}

TEST_F(AspiX86Layout, SenseLandsInTheSenseAreaAndNowhereElse) {
  Attach(kvxsim::Personality::Burner());
  SRB_ExecSCSICmd srb;
  std::vector<u8> data(2048);
  Execute(srb, Read10(kSectors + 100, 1), 0x08, data.data(), 2048);
  EXPECT_EQ(srb.SRB_Status, SS_ERR);
  EXPECT_EQ(srb.SRB_TargStat, 2);  // check condition
  EXPECT_EQ(srb.SenseArea[2] & 0x0F, 0x05);
  EXPECT_EQ(srb.SenseArea[12], 0x21);  // logical block address out of range
  EXPECT_EQ(srb.SenseArea[14], 0);     // past the 14 bytes asked for
  for (const u8 reserved : srb.SRB_Rsvd2) EXPECT_EQ(reserved, 0);
  EXPECT_EQ(srb.CDBByte[0], 0x28);  // the CDB is the client's, untouched
}

TEST_F(AspiX86Layout, ResetSignalsItsEventAndTimeoutIsReadAtOffsetTen) {
  Attach(kvxsim::Personality::Burner());
  SRB_BusDeviceReset reset;
  std::memset(&reset, 0, sizeof(reset));
  reset.SRB_Cmd = SC_RESET_DEV;
  reset.SRB_HaId = kHostAdapter;
  reset.SRB_Flags = AspiResetRequest::kFlags;
  reset.SRB_Target = kTarget;
  reset.SRB_PostProc = event_;
  ::ResetEvent(event_);
  EXPECT_EQ(send_(&reset), u32{SS_COMP});
  EXPECT_EQ(::WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(kvxsim::FindAspi(kHostAdapter, kTarget)->State().resets, 1u);

  SRB_GetSetTimeouts timeouts;
  std::memset(&timeouts, 0, sizeof(timeouts));
  timeouts.SRB_Cmd = SC_GETSET_TIMEOUTS;
  timeouts.SRB_HaId = kHostAdapter;
  timeouts.SRB_Flags = SRB_FLAG_SET;
  timeouts.SRB_Target = AspiTimeoutRequest::kAllTargets;
  timeouts.SRB_Lun = AspiTimeoutRequest::kAllLuns;
  timeouts.SRB_Timeout = 0x00012345;  // every byte of it counts
  EXPECT_EQ(send_(&timeouts), u32{SS_COMP});
  EXPECT_EQ(kvxsim::AspiTimeout(kHostAdapter, kTarget), 0x00012345u);
}

#endif  // the 64-bit build has no x86 records to hold

}  // namespace
