// The format registry: every row whole, and every format's image read from a disc, described by
// GetImageInfo through its extension and removed by DeleteImageFiles with its number's rule.
// Image parts that are not regular files (FIFO, folder, device) and data files cut short are
// refused while the image is described: at once, and before the burn sends the drive anything.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "burn/Burn.h"
#include "image/Formats.h"
#include "image/GetImageInfo.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 kDiscSectors = 300;

std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "burn.log") names.insert(name);
  }
  return names;
}

class FormatsTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    Attach(kvxsim::Personality::Burner(),
           kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, kDiscSectors,
                                       kvxsim::Content::MakePattern(3)));
  }
  void TearDown() override {
    testsupport::TakeNotes();
    DriveFixture::TearDown();
  }

  // The image of the disc in this format's file, made by its reader, or for a format without one
  // by the reader it is read back with, under this format's name.
  void MakeImage(const ImageFormat& format, const std::string& name) {
    const ImageFormat* reader =
        format.reader != nullptr ? &format : ImageFormatOfNumber(format.readBack);
    ASSERT_NE(reader, nullptr);
    const std::string made = "disc" + std::string(reader->extension);
    u32 total = 0, done = 0, abort = 0;
    ASSERT_EQ(ReadCDImage(kHostAdapter, kTarget, 0, ' ', (dir_.path() / made).c_str(),
                          "wnaspi32.dll", reader->number, 100, &total, &done, 0, &abort, 0),
              1u);
    if (made != name) fs::rename(dir_.path() / made, dir_.path() / name);
    theErrorLog.Open(0, "");
  }

  fs::path Host(const std::string& name) const { return dir_.path() / name; }
  std::string LogTextAndReopen() {
    std::string text = LogText();
    theErrorLog.Open(0, "");
    return text;
  }
};

TEST_F(FormatsTest, EveryRowIsWhole) {
  ASSERT_FALSE(ImageFormats().empty());
  for (const ImageFormat& f : ImageFormats()) {
    SCOPED_TRACE(f.title);
    EXPECT_NE(f.parser, nullptr);
    EXPECT_EQ(f.number != 0, f.reader != nullptr);
    EXPECT_EQ(DiscReaderForFormat(f.number), f.reader);
    if (f.number != 0) {
      EXPECT_EQ(ImageFormatOfNumber(f.number), &f);
    }
    EXPECT_EQ(ImageFormatOfKind(f.kind), &f);
    EXPECT_EQ(ImageFormatNamed(f.name), &f);
    const ImageFormat* back = ImageFormatOfNumber(f.readBack);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->reader, nullptr);
    // The extension is found whatever its case and with blanks after it, as GetImageInfo takes it.
    std::string upper = std::string("T:\\Rips\\Disc") + f.extension;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ImageFormatOfPath((upper + "  ").c_str()), &f);
  }
  EXPECT_EQ(ImageFormatOfPath("T:\\disc.bin"), nullptr);
  EXPECT_EQ(ImageFormatOfNumber(0), nullptr);
  EXPECT_EQ(ImageFormatOfNumber(5), nullptr);
  EXPECT_EQ(DiscReaderForFormat(5), nullptr);
}

TEST_F(FormatsTest, EveryFormatIsDescribedByItsExtensionAndDeletedByItsRule) {
  for (const ImageFormat& f : ImageFormats()) {
    SCOPED_TRACE(f.title);
    const std::string name = std::string("disc") + f.extension;
    MakeImage(f, name);
    if (HasFatalFailure()) return;
    const std::string path = "T:\\" + name;
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), path.c_str(), IMAGE_KIND_BY_EXTENSION), 1);
    // The record is the work of this row's parser.
    const ImageFormat* described = ImageFormatOfKind(info->imageKind);
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->parser, f.parser);
    EXPECT_EQ(info->sectorCount, kDiscSectors);
    EXPECT_EQ(CheckImageData(*info).problem, ImageDataProblem::None);
    if (f.companion != nullptr) {
      EXPECT_TRUE(fs::exists(Host("disc" + std::string(f.companion))));
    }

    // A stray piece beside the image shows whether the rule takes pieces.
    std::ofstream(Host(name + ".001")) << "piece";
    const std::set<std::string> before = FilesIn(dir_.path());
    DeleteImageFiles(path, f.number);
    std::set<std::string> expected = before;
    expected.erase(name);
    if (f.deletion.pieces) expected.erase(name + ".001");
    if (f.deletion.companion != nullptr) expected.erase("disc" + std::string(f.deletion.companion));
    EXPECT_EQ(FilesIn(dir_.path()), expected);
    for (const std::string& left : FilesIn(dir_.path())) fs::remove(Host(left));
  }
}

// The description of each way an image part can fail to be a file, run where it cannot hang the
// test: a FIFO that blocked the open would be released by a writer after the time-out.
int DescribeWithin(const std::string& path, const fs::path& fifo, ImageInfo* info) {
  auto described =
      std::async(std::launch::async, [&] { return GetImageInfo(info, path.c_str(), 0); });
  if (described.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "describing " << path << " waits on the FIFO";
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return described.get();
}

TEST_F(FormatsTest, PartsThatAreNotFilesAreRefusedAtOnceAndBeforeTheDrive) {
  const auto makeFifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; };
  const auto makeFolder = [](const fs::path& at) { return fs::create_directory(at); };
  const auto makeDevice = [](const fs::path& at) {
    fs::create_symlink("/dev/zero", at);
    return true;
  };
  const auto sheet = [&](const std::string& name, const std::string& file) {
    std::ofstream(Host(name)) << "FILE \"" << file
                              << "\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n";
    return "T:\\" + name;
  };
  MakeImage(*ImageFormatOfNumber(KVX_FORMAT_MDS), "disc.mds");
  fs::remove(Host("disc.mdf"));
  struct Case {
    const char* name;
    std::string image;  // the path described
    const char* part;   // the part made into something else than a file
    std::function<bool(const fs::path&)> make;
    std::string refused;  // the part the log names; empty when the image itself is refused
  };
  const Case cases[] = {
      {"a FIFO as the sheet's FILE", sheet("fifo.cue", "fifo.bin"), "fifo.bin", makeFifo,
       "T:\\fifo.bin"},
      {"a folder as the sheet's FILE", sheet("folder.cue", "folder.bin"), "folder.bin", makeFolder,
       "T:\\folder.bin"},
      {"a device as the sheet's FILE", sheet("device.cue", "/dev/zero"), nullptr, nullptr,
       "Z:\\dev\\zero"},
      {"a FIFO as the MDF", "T:\\disc.mds", "disc.mdf", makeFifo, "T:\\disc.mdf"},
      {"a folder as the MDF", "T:\\disc.mds", "disc.mdf", makeFolder, "T:\\disc.mdf"},
      {"a device as the MDF", "T:\\disc.mds", "disc.mdf", makeDevice, "T:\\disc.mdf"},
      {"a FIFO as the sheet", "T:\\pipe.cue", "pipe.cue", makeFifo, ""},
      {"a FIFO as the ISO", "T:\\pipe.iso", "pipe.iso", makeFifo, ""},
      {"a FIFO as an NRG piece", "T:\\disc.nrg", "disc.nrg.001", makeFifo, ""},
  };
  std::ofstream(Host("disc.nrg")) << "not much";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.part != nullptr) {
      ASSERT_TRUE(c.make(Host(c.part)));
    }

    auto info = std::make_unique<ImageInfo>();
    EXPECT_EQ(DescribeWithin(c.image, c.part != nullptr ? Host(c.part) : fs::path(), info.get()),
              0);
    if (!c.refused.empty()) {
      const std::string log = LogTextAndReopen();
      EXPECT_NE(log.find(c.refused), std::string::npos) << log;
      const ImageDataCheck check = CheckImageData(*info);
      EXPECT_EQ(check.problem, ImageDataProblem::NotRegular);
      EXPECT_EQ(check.path, c.refused);
    }

    // The burn describes the image before it asks the drive anything.
    drive_->ClearLog();
    EXPECT_EQ(BurnImage(c.image.c_str(), nullptr), 0);
    EXPECT_TRUE(drive_->Log().empty()) << drive_->Log().size() << " commands";
    if (c.part != nullptr) fs::remove_all(Host(c.part));
  }
}

TEST_F(FormatsTest, ShortOrMissingMdfIsNoDescription) {
  MakeImage(*ImageFormatOfNumber(KVX_FORMAT_MDS), "disc.mds");
  const u64 full = fs::file_size(Host("disc.mdf"));
  fs::resize_file(Host("disc.mdf"), full - 1);

  auto info = std::make_unique<ImageInfo>();
  EXPECT_EQ(GetImageInfo(info.get(), "T:\\disc.mds", 0), 0);
  const ImageDataCheck check = CheckImageData(*info);
  EXPECT_EQ(check.problem, ImageDataProblem::Short);
  EXPECT_EQ(check.size, full - 1);
  EXPECT_EQ(check.needed, full);

  fs::remove(Host("disc.mdf"));
  EXPECT_EQ(GetImageInfo(info.get(), "T:\\disc.mds", 0), 0);
  EXPECT_EQ(CheckImageData(*info).problem, ImageDataProblem::Missing);
  EXPECT_NE(LogText().find("GetImageInfo: Can't open file T:\\disc.mdf \r\n"), std::string::npos);
}

}  // namespace
