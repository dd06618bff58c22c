// Every fault kind as an ASPI client sees it: through wnaspi32.so loaded by path, with the
// drives built here through the C++ API (one libkvxsim.so holds both).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kvxsim/Aspi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "SimHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

// Both function pointers stay null when dlopen fails, and the constructor reports nothing itself.
// The fixture's SetUp tests send and prints dlerror, so a library that won't load shows up there
// as a failed assertion.
struct Module {
  void* handle = nullptr;
  uint32_t (*support)() = nullptr;
  uint32_t (*send)(void*) = nullptr;
  Module() {
    handle = dlopen(KVX_BIN_DIR "/wnaspi32.so", RTLD_NOW);
    if (handle == nullptr) return;
    support = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "GetASPI32SupportInfo"));
    send = reinterpret_cast<uint32_t (*)(void*)>(dlsym(handle, "SendASPI32Command"));
  }
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

// The completion object whose address travels in the record. The captureless lambda converts to a
// plain function pointer, and it gets the Event as an argument because it can hold no state. The
// flag is atomic since Send polls it while another thread may be setting it. An atomic can't be
// copied, so the copy constructor has to load the value by hand.
struct Event {
  void (*set)(Event*) = [](Event* e) { e->signalled.store(true); };
  std::atomic<bool> signalled{false};
  Event() = default;
  // Copied only after completion, to hand results back.
  Event(const Event& other) : signalled(other.signalled.load()) {}
};

// The raw record with its completion event beside it. The sense area starts at byte 76, so sense()
// takes the key from 76 + 2, the ASC from 76 + 12 and the ASCQ from 76 + 13. The 108 bytes leave
// room for 32 sense bytes.
struct Srb {
  uint8_t bytes[108] = {};
  Event event;
  uint8_t status() const { return bytes[1]; }
  uint8_t hostStatus() const { return bytes[26]; }
  uint8_t targetStatus() const { return bytes[27]; }
  Sense sense() const { return {static_cast<uint8_t>(bytes[78] & 0x0F), bytes[88], bytes[89]}; }
};

class SimAspi : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test calls through a null pointer. Detaching
  // at both ends keeps drives from leaking from one test into the next.
  void SetUp() override {
    ASSERT_NE(module_.send, nullptr) << dlerror();
    DetachAll();
  }
  void TearDown() override { DetachAll(); }

  // Fills an execute record as an ASPI client does and sends it; waits when it pends.
  uint32_t Send(Srb& srb, uint8_t ha, uint8_t target, const std::vector<uint8_t>& cdb, uint8_t flags, void* data,
                uint32_t length, uint8_t senseLength = 14) {
    uint8_t* b = srb.bytes;
    b[0] = 2;
    b[2] = ha;
    // 0x40 asks for completion through the event, and the caller's flag gives the direction: 0x08
    // for the reads here, 0x10 for the writes.
    b[3] = static_cast<uint8_t>(flags | 0x40);
    b[8] = target;
    // Low byte first: a length of 2048 (0x800) becomes 00 08 00 00 in bytes 12 to 15.
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(length >> (8 * i));
    // Addresses are stored as eight bytes, which is why the sense length sits at 24 and the event
    // at 28.
    const uint64_t pointer = reinterpret_cast<uintptr_t>(data);
    const uint64_t event = reinterpret_cast<uintptr_t>(&srb.event);
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<uint8_t>(pointer >> (8 * i));
    b[24] = senseLength;
    b[25] = static_cast<uint8_t>(cdb.size());
    for (int i = 0; i < 8; ++i) b[28 + i] = static_cast<uint8_t>(event >> (8 * i));
    // The CDB has bytes 60 to 75, so 16 bytes is the most that fits before the sense area.
    std::memcpy(b + 60, cdb.data(), cdb.size());
    const uint32_t status = module_.send(b);
    // A return of zero means the command is still pending. The loop gives up after 5000 sleeps of
    // at least 1 ms, so a lost completion fails the expectation below instead of hanging the run.
    if (status == 0) {
      for (int i = 0; i < 5000 && !srb.event.signalled.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This holds for commands that finish at once too, and for those refused for a bad adapter or
    // target.
    EXPECT_TRUE(srb.event.signalled.load());
    return status;
  }

  // The record comes back by value for inspection. Its bytes still hold the addresses of the local
  // buffer and event, so it must not be sent again as it is.
  Srb Read(uint8_t ha, uint8_t target, uint32_t lba, uint16_t count, std::vector<uint8_t>* out = nullptr) {
    Srb srb;
    std::vector<uint8_t> data(count * 2048u);
    Send(srb, ha, target, Read10(lba, count), 0x08, data.data(), static_cast<uint32_t>(data.size()));
    if (out) *out = data;
    return srb;
  }

  // The disc has 1000 sectors filled from seed 4, so sector n should read back as Pattern(4, n),
  // and an address such as 5000 is out of range.
  std::shared_ptr<Drive> Attach(uint8_t ha, uint8_t target, Personality p = Personality::Burner()) {
    return AttachAspi(ha, target,
                      std::make_shared<Drive>(p, Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(4))));
  }

  Module module_;
};

}  // namespace

TEST_F(SimAspi, SharesDrivesWithTheApiAndAnswersTheRecord) {
  auto drive = Attach(2, 1);
  // The one drive sits on adapter 2, yet the count is 3: it follows the highest adapter number,
  // not the number of drives.
  EXPECT_EQ(module_.support(), 0x0103u) << "status 1, three host adapters (0..2)";
  std::vector<uint8_t> data;
  Srb ok = Read(2, 1, 10, 2, &data);
  EXPECT_EQ(ok.status(), 1);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 2048), Pattern(4, 10));
  ASSERT_EQ(drive->Log().size(), 1u);
  EXPECT_EQ(drive->Log()[0].face, Face::Aspi);

  // Adapter 2 exists but has nothing at target 7, while adapter 9 is beyond the reported count.
  // The two mistakes get different status codes.
  Srb noTarget = Read(2, 7, 0, 1);
  EXPECT_EQ(noTarget.status(), KVXSIM_SS_NO_DEVICE);
  Srb noAdapter = Read(9, 0, 0, 1);
  EXPECT_EQ(noAdapter.status(), KVXSIM_SS_INVALID_HA);
}

TEST_F(SimAspi, EveryFaultKindIsVisibleInTheRecord) {
  auto drive = Attach(0, 0);
  drive->AddFault(Fault::Unreadable(100, 109));
  drive->AddFault(Fault::Unreadable(200, 200, 0xBE));  // READ CD only
  drive->AddFault(Fault::FailTimes(300, 300, 2));
  // With no count the rule keeps firing, while the trailing 1 in the next one limits it to a
  // single hit. The 9 and 11 come back as host status.
  drive->AddFault(Fault::Timeout(0x28, 400, 400, 9));
  drive->AddFault(Fault::Timeout(0x28, 500, 500, 11, 1));
  drive->AddFault(Fault::Refuse(0x5A));

  Srb bad = Read(0, 0, 105, 1);
  EXPECT_EQ(bad.status(), 4);
  EXPECT_EQ(bad.targetStatus(), 2);
  EXPECT_EQ(bad.sense(), (Sense{3, 0x11, 0}));
  // 8 + 10 makes 18 bytes of sense, although Send asked for 14: the field gives the full length,
  // not the truncated one.
  EXPECT_EQ(bad.bytes[76 + 7], 10) << "additional sense length";
  // Five sectors from 95 end at 99, just short of the bad range, and a sixth touches 100.
  EXPECT_EQ(Read(0, 0, 95, 5).status(), 1);
  EXPECT_EQ(Read(0, 0, 95, 6).status(), 4) << "a chunk reaching into the range fails";

  EXPECT_EQ(Read(0, 0, 200, 1).status(), 1);
  Srb readCd;
  std::vector<uint8_t> raw(2352);
  Send(readCd, 0, 0, ReadCd(200, 1), 0x08, raw.data(), 2352);
  EXPECT_EQ(readCd.sense(), (Sense{3, 0x11, 0}));

  EXPECT_EQ(Read(0, 0, 300, 1).status(), 4);
  EXPECT_EQ(Read(0, 0, 300, 1).status(), 4);
  EXPECT_EQ(Read(0, 0, 300, 1).status(), 1) << "read after failing twice";

  // A timeout is reported in the host status with a target status of 0, unlike the medium error
  // above, which has target status 2 and sense data.
  for (int round = 0; round < 2; ++round) {
    Srb timeout = Read(0, 0, 400, 1);
    EXPECT_EQ(timeout.status(), 4);
    EXPECT_EQ(timeout.hostStatus(), 9);
    EXPECT_EQ(timeout.targetStatus(), 0);
  }
  Srb once = Read(0, 0, 500, 1);
  EXPECT_EQ(once.hostStatus(), 11);
  EXPECT_EQ(Read(0, 0, 500, 1).status(), 1);

  Srb refused;
  std::vector<uint8_t> page(1024);
  Send(refused, 0, 0, Cdb10(0x5A, 0, 0x2A000000, 0, 1024), 0x08, page.data(), 1024);
  EXPECT_EQ(refused.sense(), (Sense{5, 0x20, 0}));

  for (const Fault& f : drive->Faults()) {
    if (f.kind == Fault::Kind::Timeout && f.first == 400) {
      EXPECT_EQ(f.hits, 2u);
    }
  }
}

TEST_F(SimAspi, TransferLimitSlowSectorsAndSenseLength) {
  Personality p = Personality::Burner();
  p.maxTransferSectors = 20;
  auto drive = Attach(0, 0, p);
  drive->AddFault(Fault::Slow(50, 59, 20));
  EXPECT_EQ(Read(0, 0, 0, 20).status(), 1);
  Srb tooMany = Read(0, 0, 0, 21);
  EXPECT_EQ(tooMany.sense(), (Sense{5, 0x24, 0}));

  const auto start = std::chrono::steady_clock::now();
  // Five slow sectors at 20 ms each give the 100 ms below. Only a lower bound is checked, as a
  // busy machine may take longer.
  EXPECT_EQ(Read(0, 0, 50, 5).status(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  Srb shortSense;
  std::vector<uint8_t> data(2048);
  // LBA 5000 is past the end, so the read fails with sense. Eight bytes cover the key at offset 2
  // but not the ASC at offset 12, which keeps its initial zero.
  Send(shortSense, 0, 0, Read10(5000, 1), 0x08, data.data(), 2048, 8);
  EXPECT_EQ(shortSense.bytes[76 + 2] & 0x0F, 5);
  EXPECT_EQ(shortSense.bytes[76 + 12], 0) << "only the requested sense bytes are written";
}

TEST_F(SimAspi, ScriptedAnswersThenTheNormalOne) {
  auto drive = AttachAspi(3, 0, std::make_shared<Drive>(Personality::Burner(), Medium::Blank(MediumType::DvdPlusRw)));
  drive->AddFault(Fault::Script(0x2A, std::vector<Sense>(4, Sense{2, 4, 8})));
  std::vector<uint8_t> block(2048, 0x5A);
  auto write = Cdb10(0x2A, 0, 0, 0, 1);
  for (int i = 0; i < 4; ++i) {
    Srb busy;
    Send(busy, 3, 0, write, 0x10, block.data(), 2048);
    EXPECT_EQ(busy.status(), 4);
    EXPECT_EQ(busy.sense(), (Sense{2, 4, 8}));
  }
  Srb done;
  Send(done, 3, 0, write, 0x10, block.data(), 2048);
  EXPECT_EQ(done.status(), 1);
  // Five commands were sent but one block is stored: the scripted failures wrote nothing, though
  // they do count in CountOf.
  ASSERT_EQ(drive->WrittenBlocks().size(), 1u);
  EXPECT_EQ(drive->WrittenBlocks()[0].second, block);
  EXPECT_EQ(drive->CountOf(0x2A), 5u);
  EXPECT_EQ(drive->Log().back().dataOut, block);
}

TEST_F(SimAspi, NoAdaptersPendingCompletionResetAndTimeouts) {
  auto drive = Attach(0, 0);
  SetAspiNoAdapters(true);
  EXPECT_EQ(module_.support() >> 8, 0xE8u);
  SetAspiNoAdapters(false);
  EXPECT_EQ(module_.support() >> 8, 0x01u);
  drive->AddFault(Fault::NoAdapters());
  EXPECT_EQ(module_.support() >> 8, 0xE8u);

  Personality async = Personality::Burner();
  // This makes the module return 0 for a command still in progress, so Send has to take its
  // polling path.
  async.aspiAsync = true;
  Attach(1, 0, async);
  Srb later;
  std::vector<uint8_t> data(2048);
  EXPECT_EQ(Send(later, 1, 0, Read10(7, 1), 0x08, data.data(), 2048), 0u);
  EXPECT_EQ(later.status(), 1);
  EXPECT_EQ(data, Pattern(4, 7));

  uint8_t reset[72] = {};
  Event event;
  reset[0] = 4;
  reset[3] = 0x50;
  const uint64_t handle = reinterpret_cast<uintptr_t>(&event);
  // This record keeps its event address at byte 24, not 28, so Send's layout can't be reused.
  for (int i = 0; i < 8; ++i) reset[24 + i] = static_cast<uint8_t>(handle >> (8 * i));
  EXPECT_EQ(module_.send(reset), 1u);
  EXPECT_TRUE(event.signalled.load());
  // Adapter and target bytes are zero, so the reset lands on the first drive and not the one on
  // adapter 1.
  EXPECT_EQ(drive->State().resets, 1u);

  uint8_t timeout[16] = {8, 0, 0, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 240, 0, 0, 0};
  EXPECT_EQ(module_.send(timeout), 1u);
  EXPECT_EQ(AspiTimeout(0, 0), 240u);
}

TEST_F(SimAspi, PassThroughRouteByName) {
  auto drive = AttachDevice("reader", std::make_shared<Drive>(Personality::DvdReader(),
                                                              Medium::PressedData(MediumType::DvdRom, 64, Content::MakePattern(8))));
  drive->AddFault(Fault::Timeout(kAnyRead, 5, 5));
  uint8_t status = 0xFF, sense[32];
  std::vector<uint8_t> data(2048);
  const auto cdb = Read10(3, 1);
  EXPECT_EQ(KvxSimPassThrough("nobody", cdb.data(), 10, 1, data.data(), 2048, &status, sense), 0);
  // The return value says whether the named device was reached, not whether the command worked:
  // the timed-out read below returns 1 too.
  EXPECT_EQ(KvxSimPassThrough("reader", cdb.data(), 10, 1, data.data(), 2048, &status, sense), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data, Pattern(8, 3));
  const auto timedOut = Read10(5, 1);
  EXPECT_EQ(KvxSimPassThrough("reader", timedOut.data(), 10, 1, data.data(), 2048, &status, sense), 1);
  // This route has no host status to carry a timeout, so it arrives as a check condition with
  // sense key 0x0B and ASC 0x3E.
  EXPECT_EQ(status, 2);
  EXPECT_EQ(sense[2], 0x0B);
  EXPECT_EQ(sense[12], 0x3E);
  EXPECT_EQ(drive->Log().back().face, Face::PassThrough);
}
