// Disc to image to disc: a table of discs read into CUE/BIN, MDS/MDF and KVX, each image burned
// back onto a blank CD-R. The recorded disc holds every sector of the original at its LBA, and
// read again it gives the same image byte for byte (the sheet or descriptor included, so the
// same starts, INDEX 00, control bits, MCN and ISRCs as the readers find them in Q): a second
// generation equals the first.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "burn/Burn.h"
#include "burn/BurnPlan.h"
#include "burn/BurnWriter.h"
#include "burn/Verify.h"
#include "image/CueImage.h"
#include "image/GetImageInfo.h"
#include "image/KvxImage.h"
#include "image/MdsImage.h"
#include "image/ReadRequest.h"
#include "image/SectorEncoder.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"
#include "support/TraceableTracks.h"

namespace fs = std::filesystem;

namespace {

using kvxsim::Content;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Personality;
using kvxsim::Session;
using kvxsim::Track;

struct DiscCase {
  const char* name;
  Medium medium;
  u32 sectors;  // LBA 0 up to the lead-out
  friend void PrintTo(const DiscCase& c, std::ostream* out) { *out << c.name; }
};

using testsupport::Audio;
using testsupport::Data;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Medium Cd(std::vector<Track> tracks, std::string mcn = "") {
  Medium m =
      Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, {Session{std::move(tracks)}});
  m.mcn = std::move(mcn);
  return m;
}

std::vector<DiscCase> Discs() {
  std::vector<DiscCase> cases;
  cases.push_back({"gapless boundaries", Cd({Audio(300, 1), Audio(300, 2), Audio(300, 3)}), 900});
  cases.push_back({"silent 2 s pregap", Cd({Audio(300, 1), Audio(300, 2, 450)}), 750});
  cases.push_back({"3 s pregap of noise", Cd({Audio(300, 1), Audio(300, 2, -1, 225)}), 825});
  cases.push_back({"hidden track one audio", Cd({Audio(300, 1, -1, 600), Audio(200, 2)}), 1100});
  {
    Track pre = Audio(300, 1);
    pre.control = Q_CONTROL_PREEMPHASIS;
    Track four = Audio(300, 2);
    four.control = Q_CONTROL_FOUR_CHANNEL | Q_CONTROL_COPY_PERMITTED;
    cases.push_back({"pre-emphasis and four channels", Cd({pre, four}), 600});
  }
  {
    Track a = Audio(300, 1);
    a.isrc = "USRC17607839";
    Track b = Audio(300, 2, -1, 173);
    Track c = Audio(300, 3);
    c.isrc = "GBAYE0000351";
    cases.push_back({"ISRC and MCN", Cd({a, b, c}, "0724384960650"), 1073});
  }
  cases.push_back({"data then audio", Cd({Data(400, 1), Audio(300, 2, 550)}), 850});
  cases.push_back({"audio then data", Cd({Audio(300, 1), Data(400, 2, 450)}), 850});
  return cases;
}

struct FormatCase {
  const char* name;
  u32 format;
  DiscReaderFn reader;
  const char* file;
  std::vector<const char*> files;
};
const FormatCase kFormats[] = {
    {"CUE", KVX_FORMAT_CUE, GetCDimageCUE, "disc.cue", {"disc.cue", "disc.bin"}},
    {"MDS", KVX_FORMAT_MDS, GetCDimageMDS, "disc.mds", {"disc.mds", "disc.mdf"}},
    {"KVX", KVX_FORMAT_KVX, GetCDImage, "disc.kvx", {"disc.kvx"}},
};

class DiscRoundTripTest : public DriveFixture, public ::testing::WithParamInterface<DiscCase> {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    window_ = platform::CreateMessageWindow();
    testsupport::TakeNotes();
    KvxSetMessageBoxHandler([](const char*, void*) {}, nullptr);
  }
  void TearDown() override {
    KvxSetMessageBoxHandler(nullptr, nullptr);
    pBurnThread = {};
    pCacheThread.reset();
    platform::DestroyMessageWindow(window_);
    bSubchannel = 0;
    DriveFixture::TearDown();
  }

  u32 Read(const FormatCase& f) {
    for (const char* name : f.files) fs::remove(dir_.path() / name);
    ReadRequest read;
    read.imagePath = std::string("T:\\") + f.file;
    read.readMode = READ_MODE_RAW;
    const i32 result = f.reader(read);
    testsupport::TakeNotes();
    return static_cast<u32>(result);
  }
  std::vector<std::string> Files(const FormatCase& f) const {
    std::vector<std::string> out;
    for (const char* name : f.files) out.push_back(testsupport::ReadAll(dir_.path() / name));
    return out;
  }
  int Burn(const FormatCase& f) {
    const std::string path = std::string("T:\\") + f.file;
    if (BurnImage(path.c_str(), window_) != 1) return -1;
    pBurnThread.thread->Join(-1);
    pCacheThread->Join(-1);
    testsupport::TakeNotes();
    return static_cast<int>(pBurnThread.written->load());
  }
  std::vector<std::vector<u8>> Sectors(u32 count) const {
    std::vector<std::vector<u8>> out;
    for (u32 lba = 0; lba < count; ++lba) out.push_back(drive_->RawSector(lba));
    return out;
  }

  platform::WindowHandle window_ = nullptr;
};

TEST_P(DiscRoundTripTest, TheBurnedDiscIsTheOriginal) {
  const DiscCase& disc = GetParam();
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    Attach(Personality::Burner(), disc.medium);
    const std::vector<std::vector<u8>> original = Sectors(disc.sectors);
    ASSERT_EQ(Read(f), 1u);
    const std::vector<std::string> first = Files(f);

    Attach(Personality::Burner(), Medium::Blank(MediumType::CdR));
    ASSERT_EQ(Burn(f), 1) << LogText();
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(
        GetImageInfo(image.get(), (std::string("T:\\") + f.file).c_str(), IMAGE_KIND_BY_EXTENSION),
        1);
    const VerifyResult verify = VerifyBurn(*image);
    EXPECT_TRUE(verify.Matches());
    // The sheet the drive took carries the catalogue number as two ADR 2 rows (an MDS has no
    // field for it).
    const std::vector<u8> sheet = drive_->State().cueSheet;
    bool mcnRows = false;
    for (size_t at = 0; at + 8 <= sheet.size(); at += 8)
      mcnRows = mcnRows || (sheet[at] & 0x0F) == 2;
    EXPECT_EQ(mcnRows, f.format != KVX_FORMAT_MDS && !disc.medium.mcn.empty());
    const std::vector<std::vector<u8>> burned = Sectors(disc.sectors);
    for (u32 lba = 0; lba < disc.sectors; ++lba) {
      ASSERT_EQ(burned[lba], original[lba]) << "LBA " << lba;
    }
    EXPECT_TRUE(drive_->RawSector(disc.sectors).empty()) << "the lead-out where the original's is";

    // The second generation: the recorded disc read back is the same image.
    ASSERT_EQ(Read(f), 1u);
    const std::vector<std::string> second = Files(f);
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(second[i].size(), first[i].size()) << f.files[i];
      EXPECT_TRUE(second[i] == first[i])
          << f.files[i]
          << (f.format == KVX_FORMAT_CUE && i == 0 ? "\n" + second[i] + "\n" + first[i] : "");
    }
  }
}

// A drive that refuses the sheet with the codes is sent the same sheet without them: the disc is
// still the image's, only without its MCN and ISRCs, and the log says so.
TEST_F(DiscRoundTripTest, ASheetRefusedWithItsCodesGoesWithoutThem) {
  Track a = Audio(300, 1);
  a.isrc = "USRC17607839";
  Attach(Personality::Burner(), Cd({a, Audio(300, 2, -1, 150)}, "0724384960650"));
  const std::vector<std::vector<u8>> original = Sectors(750);
  const FormatCase& cue = kFormats[0];
  ASSERT_EQ(Read(cue), 1u);
  Attach(Personality::Burner(), Medium::Blank(MediumType::CdR));
  drive_->AddFault(kvxsim::Fault::RefuseCueSheet(1));
  ASSERT_EQ(Burn(cue), 1) << LogText();
  EXPECT_EQ(drive_->State().cueSheetsRefused, 1u);
  const std::vector<u8> sheet = drive_->State().cueSheet;
  for (size_t at = 0; at + 8 <= sheet.size(); at += 8)
    EXPECT_EQ(sheet[at] & 0x0F, 1) << "row " << at / 8;
  EXPECT_EQ(sheet[3 * 8 + 3], 0x00) << "the second track's INDEX 00, audio the image holds";
  EXPECT_NE(LogText().find("without the MCN and ISRCs"), std::string::npos);
  for (u32 lba = 0; lba < 750; ++lba)
    ASSERT_EQ(drive_->RawSector(lba), original[lba]) << "LBA " << lba;
}

// Gaps a CUE sheet declares without data (PREGAP, POSTGAP) around a data track between audio:
// the pregap goes in the generated mode 1 form, so no WRITE covers it, the post-gap as mode 1
// sectors of zeros built for their addresses; the data lands at the LBAs its headers carry.
// Without those gaps the image is burned as it says, with a warning for each.
TEST_F(DiscRoundTripTest, DeclaredGapsAroundADataTrack) {
  auto dataSector = [](u32 lba, u8 fill) {
    std::vector<u8> user(2048, fill), raw(2352);
    BuildSectorFromData(SECTOR_KIND_MODE1, lba, user.data(), raw.data());
    return raw;
  };
  auto audioSector = [](u32 n) {
    std::vector<u8> s(2352);
    for (u32 b = 0; b < s.size(); ++b) s[b] = static_cast<u8>(n * 7 + b);
    return s;
  };
  for (const bool gaps : {true, false}) {
    SCOPED_TRACE(gaps ? "with PREGAP and POSTGAP" : "without");
    const u32 dataStart = gaps ? 450 : 300;
    const u32 audioStart = gaps ? 800 : 500;
    std::string bin;
    for (u32 i = 0; i < 300; ++i)
      bin.append(reinterpret_cast<const char*>(audioSector(i).data()), 2352);
    for (u32 i = 0; i < 200; ++i) {
      bin.append(
          reinterpret_cast<const char*>(dataSector(dataStart + i, static_cast<u8>(i + 1)).data()),
          2352);
    }
    for (u32 i = 0; i < 100; ++i)
      bin.append(reinterpret_cast<const char*>(audioSector(1000 + i).data()), 2352);
    WriteFile(dir_.path() / "mix.bin", bin);
    WriteFile(dir_.path() / "mix.cue",
              std::string("FILE \"mix.bin\" BINARY\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
                          "  TRACK 02 MODE1/2352\r\n") +
                  (gaps ? "    PREGAP 00:02:00\r\n" : "") + "    INDEX 01 00:04:00\r\n" +
                  (gaps ? "    POSTGAP 00:02:00\r\n" : "") +
                  "  TRACK 03 AUDIO\r\n    INDEX 01 00:06:50\r\n");
    auto image = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(image.get(), "T:\\mix.cue", IMAGE_KIND_BY_EXTENSION), 1);
    const std::string warnings = LayoutWarnings(*image);
    if (gaps) {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_EQ(warnings,
                "track 2: a data track after audio with 0 frames of pregap, less than 2 seconds\n"
                "track 2: a data track followed by audio without a post-gap\n");
    }

    Attach(Personality::Burner(), Medium::Blank(MediumType::CdR));
    const std::string path = "T:\\mix.cue";
    ASSERT_EQ(BurnImage(path.c_str(), window_), 1);
    pBurnThread.thread->Join(-1);
    pCacheThread->Join(-1);
    ASSERT_EQ(pBurnThread.written->load(), 1u) << LogText();
    EXPECT_EQ(pBurnThread.counts->gapFramesSent.load(), gaps ? 300u : 0u);
    if (!gaps) {
      EXPECT_NE(LogText().find("burned as the image says"), std::string::npos);
    }

    const std::vector<u8> sheet = drive_->State().cueSheet;
    struct Row {
      u8 ctlAdr, track, index, form;
      i64 lba;
    };
    std::vector<Row> want = {
        {0x01, 0, 0, 0x01, -150}, {0x01, 1, 0, 0x01, -150}, {0x01, 1, 1, 0x00, 0}};
    if (gaps) want.push_back({0x41, 2, 0, 0x14, 300});
    want.push_back({0x41, 2, 1, 0x11, dataStart});
    want.push_back({0x01, 3, 1, 0x00, audioStart});
    want.push_back({0x01, 0xAA, 1, 0x01, audioStart + 100});
    ASSERT_EQ(sheet.size(), want.size() * 8);
    for (size_t r = 0; r < want.size(); ++r) {
      const u8* e = &sheet[r * 8];
      const i64 lba = (e[5] * 60 + e[6]) * 75 + e[7] - 150;
      EXPECT_EQ(e[0], want[r].ctlAdr) << "row " << r;
      EXPECT_EQ(e[1], want[r].track) << "row " << r;
      EXPECT_EQ(e[2], want[r].index) << "row " << r;
      EXPECT_EQ(e[3], want[r].form) << "row " << r;
      EXPECT_EQ(lba, want[r].lba) << "row " << r;
    }
    for (u32 lba = 300; lba < dataStart; ++lba)
      ASSERT_TRUE(drive_->WrittenFrame(lba).empty()) << "LBA " << lba;
    for (u32 i = 0; i < 200; i += 37)
      EXPECT_EQ(drive_->RawSector(dataStart + i),
                dataSector(dataStart + i, static_cast<u8>(i + 1)));
    if (gaps) {
      EXPECT_EQ(drive_->RawSector(300), dataSector(300, 0)) << "the pregap the drive made";
      EXPECT_EQ(drive_->WrittenFrame(650), dataSector(650, 0)) << "the post-gap, built";
    }
    EXPECT_EQ(drive_->RawSector(audioStart + 5), audioSector(1005));
    EXPECT_TRUE(VerifyBurn(*image).Matches());
    // The table is compared too: an image asking for pre-emphasis on track 1 is not this disc.
    image->tracks[0].qControl = Q_CONTROL_PREEMPHASIS;
    const VerifyResult other = VerifyBurn(*image);
    EXPECT_FALSE(other.Matches());
    ASSERT_FALSE(other.tracks.empty());
    EXPECT_EQ(other.tracks[0].tocControl, 0u);
    EXPECT_EQ(other.tracks[0].firstDifferingLba, -1);
  }
}

// The sheet of a CUE with CATALOG, ISRC, FLAGS PRE and INDEX 00, row for row as cdrdao 1.2.4
// sends it for the same CUE (its 'write' through a simulated drive), but for the first pregap:
// cdrdao sends its 150 frames as zeros (DATA FORM 00h), the burn has the drive make them (01h).
TEST_F(DiscRoundTripTest, CodesAndFlagsOnTheSheet) {
  WriteFile(dir_.path() / "codes.bin", std::string(750 * 2352, '\1'));
  WriteFile(
      dir_.path() / "codes.cue",
      "CATALOG 0724384960650\nFILE \"codes.bin\" BINARY\n  TRACK 01 AUDIO\n    ISRC USRC17607839\n"
      "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n    ISRC GBAYE0000351\n"
      "    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n");
  auto image = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(image.get(), "T:\\codes.cue", IMAGE_KIND_BY_EXTENSION), 1);
  const std::vector<std::string> want = {
      "02 30 37 32 34 33 38 34", "02 39 36 30 36 35 30 00", "01 00 00 01 00 00 00 00",
      "03 01 55 53 52 43 31 37", "03 01 36 30 37 38 33 39", "01 01 00 01 00 00 00 00",
      "01 01 01 00 00 00 02 00", "13 02 47 42 41 59 45 30", "13 02 30 30 30 33 35 31",
      "11 02 00 00 00 00 06 00", "11 02 01 00 00 00 08 00", "01 aa 01 01 00 00 0c 00"};
  int length = 0;
  u32 form = 0;
  const std::unique_ptr<u8[]> cue = BuildCueSheet(length, *image, form, false);
  ASSERT_TRUE(cue);
  ASSERT_EQ(length, static_cast<int>(want.size() * 8));
  for (size_t r = 0; r < want.size(); ++r) {
    char row[3 * 8] = {};
    for (int b = 0; b < 8; ++b)
      std::snprintf(row + 3 * b, 4, b == 7 ? "%02x" : "%02x ", cue[r * 8 + b]);
    EXPECT_EQ(std::string(row), want[r]) << "row " << r;
  }
  // Without the codes: the same rows less the four of the ISRCs and the two of the catalogue.
  const std::unique_ptr<u8[]> plain = BuildCueSheet(length, *image, form, false, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(length, static_cast<int>((want.size() - 6) * 8));
}

INSTANTIATE_TEST_SUITE_P(Discs, DiscRoundTripTest, ::testing::ValuesIn(Discs()),
                         [](const ::testing::TestParamInfo<DiscCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
