// The library as a host program sees it: libkvxdisc.so loaded at run time, its exports looked up
// by their C names, a read through them from the simulated drive. Only the exports and the host
// helpers may be visible; a core symbol leaking out would clash with a host's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include <array>
#include <cstdint>
#include <string>

#include "kvxdisc/kvxdisc.h"
#include "support/TempDir.h"

namespace {

using ReadFn = decltype(&ReadCDImage);
using PeekFn = decltype(&KvxPeekMessage);

class SharedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(KVX_BIN_DIR) + "/libkvxdisc.so";
    lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    testsupport::MapDrive('C', dir_.str());
    testsupport::MapDrive('T', dir_.str());
  }
  void TearDown() override {
    kvxsim::DetachAll();
    if (lib_) ::dlclose(lib_);
  }
  void* Symbol(const char* name) { return ::dlsym(lib_, name); }

  testsupport::TempDir dir_;
  void* lib_ = nullptr;
};

TEST_F(SharedLibraryTest, ExportsOnlyTheCApi) {
  for (const char* name : {"ReadCDImage", "DebugBurnImage", "CopyDvdFiles", "KvxPeekMessage",
                           "KvxCreateWindow", "KvxSetMessageBoxHandler"}) {
    EXPECT_NE(Symbol(name), nullptr) << name;
  }
  // Core operations keep C++ names inside the library; none is reachable from outside. (The
  // names are the core's as the compiler mangles them; the version script hides them.)
  for (const char* name : {"_Z9GetCDInfoP8DiscInfo", "_Z11ExecScsiCmdPKhhPvjhi", "theErrorLog",
                           "_Z13GetCDimageISOilPKcPvPjiS2_S2_"}) {
    EXPECT_EQ(Symbol(name), nullptr) << name;
  }
}

TEST_F(SharedLibraryTest, ReadThroughTheExportReachesTheHostQueue) {
  constexpr uint32_t kSectors = 300;
  kvxsim::AttachAspi(2, 1, std::make_shared<kvxsim::Drive>(
                               kvxsim::Personality::Burner(),
                               kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, kSectors,
                                                           kvxsim::Content::MakePattern(11))));
  auto read = reinterpret_cast<ReadFn>(Symbol("ReadCDImage"));
  auto peek = reinterpret_cast<PeekFn>(Symbol("KvxPeekMessage"));
  ASSERT_NE(read, nullptr);
  ASSERT_NE(peek, nullptr);

  uint32_t total = 0, done = 0, abortFlag = 0;
  // A native path: the export turns it into a Windows path itself.
  const std::string image = (dir_.path() / "out.iso").string();
  EXPECT_EQ(read(2, 1, 0, ' ', image.c_str(), "wnaspi32.dll", KVX_FORMAT_ISO, 100, &total, &done,
                 0, &abortFlag, 0),
            1u);
  EXPECT_EQ(total, kSectors);
  EXPECT_EQ(done, kSectors);

  const std::string data = testsupport::ReadAll(image);
  ASSERT_EQ(data.size(), kSectors * 2048u);
  std::array<uint8_t, 2352> expected{};
  for (uint32_t lba : {0u, 17u, kSectors - 1}) {
    kvxsim::FillPattern(11, lba, expected);
    EXPECT_EQ(data.compare(lba * 2048, 2048, reinterpret_cast<const char*>(expected.data()), 2048), 0)
        << "sector " << lba;
  }

  // The library's own queue helpers hand the host the notifications of its call.
  KvxMessage m;
  uint32_t last = 0, count = 0;
  while (peek(&m, 1)) {
    if (m.message != WM_DISC_NOTIFY) continue;
    ++count;
    last = static_cast<uint32_t>(m.wParam);
    if (last == NOTIFY_READ_RESULT) {
      EXPECT_EQ(m.lParam, 1);
    }
  }
  EXPECT_GT(count, 2u);
  EXPECT_EQ(last, static_cast<uint32_t>(NOTIFY_READ_RESULT));
  EXPECT_NE(testsupport::ReadAll(dir_.path() / "burn.log").find("GetCDimageISO"), std::string::npos);
}

}  // namespace
