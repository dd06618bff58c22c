// ReadCDImage through the export, as a host calls it, on simulated drives, every format, with
// outside tools as judges where they are installed: an unpadded ISO 9660 comes back whole from a
// reader-only drive; audio is read, not zeroed; a disc with nothing to read, or one the format
// cannot hold, leaves the files at the image path alone; one bad sector at the start fails no
// disc; names reach the file system as given.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "disc/CdInfo.h"
#include "image/GetImageInfo.h"
#include "image/ReaderSupport.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "support/DriveFixture.h"
#include "sim/SimHelpers.h"
#include "support/Notifications.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using kvxsim::Content;
using kvxsim::Fault;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Personality;
using kvxsim::Session;
using kvxsim::Track;

using testsupport::Installed;

// Runs a shell command; its output lands in `output`, and a failure is the command's text.
bool Shell(const std::string& command, const fs::path& output) {
  return std::system((command + " >'" + output.string() + "' 2>&1").c_str()) == 0;
}

struct FormatCase {
  const char* name;
  u32 format;
  const char* file;
};
constexpr FormatCase kFormats[] = {
    {"ISO", KVX_FORMAT_ISO, "disc.iso"},
    {"CUE/BIN", KVX_FORMAT_CUE, "disc.cue"},
    {"MDS/MDF", KVX_FORMAT_MDS, "disc.mds"},
    {"KVX", KVX_FORMAT_KVX, "disc.kvx"},
};

Track At(Track t, i64 start) {
  t.start = start;
  return t;
}

Medium Cd(std::vector<Session> sessions) {
  return Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, std::move(sessions));
}

class ReadCDImageTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::TakeNotes();
    KvxSetMessageBoxHandler(&ReadCDImageTest::Box, nullptr);
  }
  void TearDown() override {
    KvxSetMessageBoxHandler(nullptr, nullptr);
    DriveFixture::TearDown();
  }
  static void Box(const char*, void*) {}

  void UseDisc(Medium medium, Personality personality = Personality::CdReader()) {
    Attach(std::move(personality), std::move(medium));
  }

  // As the export reads, with a host path in the scratch folder as a POSIX host passes it, into
  // the fixture's own report.
  u32 Read(u32 format, const std::string& name) {
    const std::string path = Host(name).string();
    total_ = done_ = abort_ = 0;
    ReadRequest request = ReadCDImageRequest(path.c_str(), &abort_, &total_, &done_);
    request.report = &report_;
    const u32 result = ReadCDImageWith(DiscReaderForFormat(format),
                                       {.hostAdapter = kHostAdapter, .targetId = kTarget}, request);
    testsupport::TakeNotes();
    return result;
  }

  fs::path Host(const std::string& name) const { return dir_.path() / name; }
  std::string File(const std::string& name) const { return testsupport::ReadAll(Host(name)); }
  std::string Core(const std::string& name) const {
    std::string path = "Z:" + Host(name).string();
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  // What the image holds for the disc's sectors [first, first + count) of one track, in the
  // sector size it was read in: the data file, the BIN, or the ISO from `offset`.
  std::string Sectors(u32 first, u32 count, bool raw) const {
    std::string out;
    for (u32 lba = first; lba < first + count; ++lba) {
      const std::vector<u8> s = raw ? drive_->RawSector(lba) : drive_->UserData(lba);
      out.append(s.begin(), s.end());
    }
    return out;
  }

  // The user data of every sector of a BIN of raw mode 1 sectors.
  static std::string UserDataOfBin(const std::string& bin) {
    std::string out;
    for (size_t at = 0; at + 2352 <= bin.size(); at += 2352) out.append(bin, at + 16, 2048);
    return out;
  }

  u32 total_ = 0;
  u32 done_ = 0;
  u32 abort_ = 0;
  ReadReport report_;
};

// A file system made without the run-out that mastering tools usually add ends in the disc's
// last sector. A reader-only drive describes the disc from its full TOC; every format must hold
// the source, up to its last byte, and the counters say so.
TEST_F(ReadCDImageTest, UnpaddedIsoInAReaderOnlyDriveComesBackWhole) {
  const fs::path tree = Host("tree");
  fs::create_directories(tree);
  std::string last;
  for (int i = 0; i < 3000 * 7; ++i) last.push_back(static_cast<char>((i * 13 + i / 255) & 0xFF));
  std::ofstream(tree / "FIRST.TXT") << "the first file\n";
  std::ofstream(tree / "ZLAST.BIN", std::ios::binary) << last;
  const fs::path source = Host("source.iso");
  const bool made = Installed("genisoimage") &&
                    Shell("genisoimage -quiet -no-pad -V UNPADDED -o '" + source.string() + "' '" + tree.string() + "'",
                        Host("genisoimage.txt"));
  if (!made) {
    // Without the tool, a source of the same shape: every sector its own.
    std::string bytes;
    for (u32 i = 0; i < 300 * 2048; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 2048) & 0xFF));
    std::ofstream(source, std::ios::binary) << bytes;
  }
  const std::string iso = File(source.filename().string());
  ASSERT_EQ(iso.size() % 2048, 0u);
  const u32 sectors = static_cast<u32>(iso.size() / 2048);

  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    UseDisc(Medium::PressedData(MediumType::CdRom, 0, Content::MakeIso(source.string())));
    ASSERT_EQ(Read(f.format, f.file), 1u);
    std::string data;
    u32 imageSectors = sectors;
    switch (f.format) {
      case KVX_FORMAT_ISO: data = File("disc.iso"); break;
      case KVX_FORMAT_CUE: data = UserDataOfBin(File("disc.bin")); break;
      case KVX_FORMAT_MDS: data = File("disc.mdf"); break;
      case KVX_FORMAT_KVX:
        data = File("disc.kvx").substr(150 * 2048, iso.size());
        imageSectors += 150;
        break;
    }
    EXPECT_TRUE(data == iso) << data.size() << " bytes of " << iso.size();
    EXPECT_EQ(total_, imageSectors);
    EXPECT_EQ(done_, imageSectors);
    EXPECT_EQ(report_.zeroFilled, 0u);
    EXPECT_EQ(report_.discSectors, sectors);
  }
  if (made && Installed("isoinfo")) {
    // The last file of the volume, taken out of our image by a reader of the file system.
    ASSERT_TRUE(Shell("isoinfo -i '" + Host("disc.iso").string() + "' -x '/ZLAST.BIN;1' > '" +
                        Host("zlast.bin").string() + "'; true",
                    Host("isoinfo.txt")));
    EXPECT_TRUE(File("zlast.bin") == last);
  }
  if (Installed("bchunk")) {
    ASSERT_TRUE(Shell("cd '" + dir_.str() + "' && bchunk disc.bin disc.cue track", Host("bchunk.txt")))
        << File("bchunk.txt");
    EXPECT_TRUE(File("track01.iso") == iso);
  }
}

// Discs with audio as CUE/BIN from a reader-only drive: the BIN holds every sector of the disc,
// each track is where the disc has it and holds the disc's own bytes. bchunk cuts the BIN into the
// tracks byte for byte; cdrdao takes the sheet and finds every track where the disc has it.
TEST_F(ReadCDImageTest, AudioAndMixedModeCdsAsCueBin) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    std::vector<u32> starts;
    std::vector<u32> lengths;
  };
  const Case cases[] = {
      {"mixed mode",
       {Track::Data(1000, Content::MakePattern(1)), At(Track::Audio(300, Content::MakePattern(2)), 1150)},
       {0, 1150},
       {1000, 300}},
      {"audio only",
       {Track::Audio(600, Content::MakePattern(3)), At(Track::Audio(450, Content::MakePattern(4)), 750),
        At(Track::Audio(300, Content::MakePattern(5)), 1350)},
       {0, 750, 1350},
       {600, 450, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(Cd({Session{c.tracks}}));
    ASSERT_EQ(Read(KVX_FORMAT_CUE, "disc.cue"), 1u);
    EXPECT_EQ(report_.readMode, READ_MODE_RAW);
    // One BIN of every sector from LBA 0 to the lead-out, the gaps before tracks included.
    const u32 sectors = c.starts.back() + c.lengths.back();
    EXPECT_TRUE(File("disc.bin") == Sectors(0, sectors, true));
    // From a track's start to the next one's: where Q puts INDEX 00 these sectors are the next
    // track's pregap, otherwise the end of this track.
    auto span = [&](size_t t) {
      return t + 1 < c.starts.size() ? c.starts[t + 1] - c.starts[t] : c.lengths[t];
    };

    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), Core("disc.cue").c_str(), 0), 1);
    ASSERT_EQ(info->trackCount, c.starts.size());
    EXPECT_EQ(info->sectorCount, sectors);
    for (size_t t = 0; t < c.starts.size(); ++t) {
      EXPECT_EQ(info->tracks[t].startLba, c.starts[t]) << "track " << t + 1;
      const u32 nextPregap = t + 1 < c.starts.size() ? info->tracks[t + 1].pregapSectors : 0;
      EXPECT_EQ(info->tracks[t].length + nextPregap, span(t)) << "track " << t + 1;
    }

    if (Installed("bchunk")) {
      for (const auto& e : fs::directory_iterator(dir_.path())) {
        if (e.path().filename().string().rfind("track", 0) == 0) fs::remove(e.path());
      }
      ASSERT_TRUE(Shell("cd '" + dir_.str() + "' && bchunk disc.bin disc.cue track", Host("bchunk.txt")))
          << File("bchunk.txt");
      for (size_t t = 0; t < c.starts.size(); ++t) {
        const bool audio = c.tracks[t].mode == kvxsim::TrackMode::Audio;
        const std::string name = "track0" + std::to_string(t + 1) + (audio ? ".cdr" : ".iso");
        // bchunk cuts a track from its INDEX 01 to the next track's first INDEX.
        EXPECT_TRUE(File(name) == Sectors(c.starts[t], info->tracks[t].length, audio)) << name;
      }
    }
    if (Installed("cdrdao")) {
      ASSERT_TRUE(Shell("cd '" + dir_.str() + "' && cdrdao show-toc disc.cue", Host("cdrdao.txt"))) << File("cdrdao.txt");
      const std::string text = File("cdrdao.txt");
      std::vector<u32> theirs;
      const std::regex start(R"(START\s+\d+:\d\d:\d\d\(\s*(\d+)\))");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it) {
        theirs.push_back(static_cast<u32>(std::stoul((*it)[1])));
      }
      EXPECT_EQ(theirs, c.starts) << text;
    }
  }
}

// A mixed-mode CD as MDS/MDF and KVX, and the CD-Extra sample as KVX: the disc is read raw, so
// the audio tracks hold their samples and the data keeps its headers.
TEST_F(ReadCDImageTest, KvxAndMdsHoldRealAudio) {
  struct Case {
    const char* name;
    u32 format;
    const char* file;
    bool sample;  // sim/discs/pressed-cd-extra.json
  };
  const Case cases[] = {
      {"mixed mode as MDS/MDF", KVX_FORMAT_MDS, "disc.mds", false},
      {"mixed mode as KVX", KVX_FORMAT_KVX, "disc.kvx", false},
      {"CD-Extra sample as KVX", KVX_FORMAT_KVX, "disc.kvx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sample) {
      const kvxsim::Description d = kvxsim::LoadDescriptionFile((simtest::SampleDiscs() / "pressed-cd-extra.json").string());
      drive_ = kvxsim::MakeDrive(d);
      kvxsim::AttachAspi(kHostAdapter, kTarget, drive_);
    } else {
      UseDisc(Cd({Session{{Track::Data(700, Content::MakePattern(6)), At(Track::Audio(400, Content::MakePattern(7)), 850)}}}));
    }
    ASSERT_EQ(Read(c.format, c.file), 1u);
    EXPECT_EQ(report_.readMode, READ_MODE_RAW);
    EXPECT_EQ(report_.zeroFilled, 0u);
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), Core(c.file).c_str(), 0), 1);
    const std::string data = File(c.format == KVX_FORMAT_MDS ? "disc.mdf" : "disc.kvx");
    // The disc's own table, asked of the drive again (the export has let go of the ASPI layer).
    ASSERT_EQ(InitASPI32Library("wnaspi32.dll"), 1);
    auto disc = std::make_unique<DiscInfo>();
    ASSERT_EQ(GetCDInfo(disc.get()), 1);
    ExitASPI32Library();
    ASSERT_EQ(info->trackCount, disc->trackCount);
    for (u32 t = 0; t < disc->trackCount; ++t) {
      const TrackEntry& row = disc->tracks[t];
      const std::string want = Sectors(row.startLba, row.length, true);
      EXPECT_EQ(info->tracks[t].dataMode, row.dataMode) << "track " << t + 1;
      EXPECT_TRUE(data.compare(info->tracks[t].fpos2, want.size(), want) == 0) << "track " << t + 1;
    }
  }
  // The sample has two sessions, which MDS/MDF does not hold: refused, nothing written.
  const kvxsim::Description d = kvxsim::LoadDescriptionFile((simtest::SampleDiscs() / "pressed-cd-extra.json").string());
  drive_ = kvxsim::MakeDrive(d);
  kvxsim::AttachAspi(kHostAdapter, kTarget, drive_);
  fs::remove(Host("disc.mds"));
  fs::remove(Host("disc.mdf"));
  EXPECT_EQ(Read(KVX_FORMAT_MDS, "disc.mds"), 0u);
  EXPECT_FALSE(fs::exists(Host("disc.mds")));
  EXPECT_FALSE(fs::exists(Host("disc.mdf")));
}

// Nothing to read, or a disc the format cannot hold: result 0, and whatever was at the image's
// paths (an older image of the same name) is still there, byte for byte.
TEST_F(ReadCDImageTest, RefusalsKeepAnOlderImage) {
  struct Case {
    const char* name;
    Medium medium;
    Personality personality;
    std::vector<Fault> faults;
    std::vector<u32> formats;
    NoDisc noDisc;
  };
  const Medium cd = Medium::PressedData(MediumType::CdRom, 400, Content::MakePattern(1));
  const std::vector<u32> all = {KVX_FORMAT_ISO, KVX_FORMAT_CUE, KVX_FORMAT_MDS, KVX_FORMAT_KVX};
  const Case cases[] = {
      {"empty drive", Medium::NoMedium(), Personality::Burner(), {}, all, NoDisc::NoMedium},
      {"door open", Medium::DoorOpen(), Personality::Burner(), {}, all, NoDisc::NoMedium},
      {"blank CD-R", Medium::Make(MediumType::CdR, kvxsim::DiscState::Blank), Personality::Burner(), {}, all,
       NoDisc::Blank},
      {"blank DVD+R", Medium::Make(MediumType::DvdPlusR, kvxsim::DiscState::Blank), Personality::Burner(), {}, all,
       NoDisc::Blank},
      {"READ TOC refused", cd, Personality::CdReader(), {Fault::Refuse(0x43)}, all, NoDisc::NoTracks},
      {"capacity unreadable", cd, Personality::Burner(), {Fault::Refuse(0x25)}, all, NoDisc::InspectionFailed},
      {"a DVD as CUE/BIN", Medium::PressedData(MediumType::DvdRom, 400, Content::MakePattern(2)),
       Personality::DvdReader(), {}, {KVX_FORMAT_CUE}, NoDisc::None},
      {"an audio CD as ISO", Cd({Session{{Track::Audio(400, Content::MakePattern(3))}}}), Personality::Burner(), {},
       {KVX_FORMAT_ISO}, NoDisc::None},
      // No sector reads in the format's mode: nothing to make an image of.
      {"no user data as ISO", cd, Personality::Burner(), {Fault::Refuse(0x28)}, {KVX_FORMAT_ISO}, NoDisc::None},
      {"nothing raw as CUE/BIN", cd, Personality::Burner(), {Fault::Refuse(0xBE)}, {KVX_FORMAT_CUE}, NoDisc::None},
      {"nothing at all", cd, Personality::Burner(), {Fault::Unreadable(0, 399)}, {KVX_FORMAT_MDS, KVX_FORMAT_KVX},
       NoDisc::None},
  };
  for (const Case& c : cases) {
    for (u32 format : c.formats) {
      const FormatCase& f = kFormats[format == KVX_FORMAT_ISO ? 0 : format == KVX_FORMAT_CUE ? 1
                                     : format == KVX_FORMAT_MDS ? 2 : 3];
      SCOPED_TRACE(std::string(c.name) + " as " + f.name);
      UseDisc(c.medium, c.personality);
      for (const Fault& fault : c.faults) drive_->AddFault(fault);
      const std::vector<std::string> files = {"disc.iso", "disc.cue", "disc.bin", "disc.mds", "disc.mdf", "disc.kvx",
                                              "disc.kvx.001", "disc.iso.001"};
      for (const std::string& name : files) std::ofstream(Host(name), std::ios::binary) << "older " << name;
      EXPECT_EQ(Read(format, f.file), 0u);
      EXPECT_EQ(report_.noDisc, c.noDisc);
      if (c.noDisc == NoDisc::None) {
        EXPECT_TRUE(!report_.refused.empty() || report_.unreadable);
      }
      for (const std::string& name : files) EXPECT_EQ(File(name), "older " + name) << name;
    }
  }
}

// One unreadable sector at LBA 0 (where a block-count probe starts) or 16 (the read-mode check)
// fails no disc: every format reads it, with exactly those two sectors as zeros.
TEST_F(ReadCDImageTest, BadSectorsAtZeroAndSixteen) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    UseDisc(Medium::PressedData(MediumType::CdRom, 300, Content::MakePattern(4)), Personality::Burner());
    drive_->AddFault(Fault::Unreadable(0, 0));
    drive_->AddFault(Fault::Unreadable(16, 16));
    ASSERT_EQ(Read(f.format, f.file), 1u);
    EXPECT_EQ(report_.zeroRanges, (std::vector<LbaRange>{{0, 0}, {16, 16}}));
    std::string data;
    bool raw = false;
    switch (f.format) {
      case KVX_FORMAT_ISO: data = File("disc.iso"); break;
      case KVX_FORMAT_CUE: data = File("disc.bin"); raw = true; break;
      case KVX_FORMAT_MDS: data = File("disc.mdf"); break;
      case KVX_FORMAT_KVX: data = File("disc.kvx").substr(150 * 2048, 300 * 2048); break;
    }
    const size_t s = raw ? 2352 : 2048;
    ASSERT_EQ(data.size(), 300 * s);
    for (u32 lba = 0; lba < 300; ++lba) {
      const std::string want = lba == 0 || lba == 16 ? std::string(s, '\0') : Sectors(lba, 1, raw);
      ASSERT_TRUE(data.compare(lba * s, s, want) == 0) << "LBA " << lba;
    }
  }
}

// A drive that has just taken a disc answers "becoming ready" for a while, or reports that the
// medium changed: the read waits for it instead of taking the drive for empty.
TEST_F(ReadCDImageTest, ADriveThatIsBecomingReadyIsWaitedFor) {
  struct Case {
    const char* name;
    bool unitAttention;
    std::vector<kvxsim::Sense> becomingReady;
  };
  const Case cases[] = {
      {"becoming ready twice", false, {{2, 4, 1}, {2, 4, 1}}},
      {"medium may have changed", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(5)), Personality::Burner());
    if (c.unitAttention) drive_->InsertMedium(Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(5)));
    if (!c.becomingReady.empty()) drive_->AddFault(Fault::Script(0x00, c.becomingReady));
    ASSERT_EQ(Read(KVX_FORMAT_ISO, "disc.iso"), 1u);
    EXPECT_EQ(File("disc.iso"), Sectors(0, 100, false));
  }
}

// Names reach the file system as given, letters and case alike, and the names written into the
// images (the sheet's FILE line, the descriptor's data file) are the files' own.
TEST_F(ReadCDImageTest, NamesKeepTheirLettersAndCase) {
  struct Case {
    u32 format;
    std::string name;
    std::vector<std::string> files;  // what the read leaves in the folder
  };
  const Case cases[] = {
      {KVX_FORMAT_ISO, "\xE6\x97\xA5\xE6\x9C\xAC.iso", {"\xE6\x97\xA5\xE6\x9C\xAC.iso"}},
      {KVX_FORMAT_CUE, "Mixed Case.CUE", {"Mixed Case.CUE", "Mixed Case.bin"}},
      {KVX_FORMAT_MDS, "\xC3\x9C" "ber Disc.MDS", {"\xC3\x9C" "ber Disc.MDS", "\xC3\x9C" "ber Disc.mdf"}},
      {KVX_FORMAT_KVX, "Caf\xC3\xA9 Disc.kvx", {"Caf\xC3\xA9 Disc.kvx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = Host("out");
    fs::remove_all(folder);
    fs::create_directories(folder);
    UseDisc(Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(8)), Personality::Burner());
    ASSERT_EQ(Read(c.format, "out/" + c.name), 1u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>(c.files.begin(), c.files.end()));
    auto info = std::make_unique<ImageInfo>();
    EXPECT_EQ(GetImageInfo(info.get(), Core("out/" + c.name).c_str(), 0), 1);
    if (c.format == KVX_FORMAT_CUE) {
      EXPECT_EQ(File("out/Mixed Case.CUE").substr(0, 30), "FILE \"Mixed Case.bin\" BINARY\r\n");
      // A tool that opens the name the sheet gives, on a file system that tells case apart.
      if (Installed("cdrdao")) {
        EXPECT_TRUE(Shell("cd '" + folder.string() + "' && cdrdao show-toc 'Mixed Case.CUE'", Host("cdrdao.txt")))
            << File("cdrdao.txt");
      }
    }
  }
}

}  // namespace
