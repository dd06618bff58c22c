// Discs with traceable content (every sector distinct) read into CUE/BIN, MDS/MDF and KVX by a
// reader-only drive and by a burner: the image holds every sector of every session at its place,
// pregaps included, and the sheet or descriptor states the disc's layout (INDEX 01 from the TOC,
// INDEX 00 where Q puts it, control bits, MCN and ISRCs) as the parsers read it back. cdrdao
// reads the CUE sheets and must find the same starts and pregaps.
#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "image/GetImageInfo.h"
#include "image/ReaderSupport.h"
#include "interface/Entry.h"
#include "kvxdisc/kvxdisc.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"
#include "support/TempDir.h"
#include "support/TraceableTracks.h"

namespace fs = std::filesystem;

namespace {

using kvxsim::Content;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Personality;
using kvxsim::Session;
using kvxsim::Track;

// What the descriptor must say of a track.
struct Want {
  u32 start;   // INDEX 01
  u32 pregap;  // INDEX 00 sectors the disc holds before it
  u32 length;  // INDEX 01 to the next track's INDEX 00 or the lead-out
  u8 control;
  const char* isrc = "";
};

struct DiscCase {
  const char* name;
  Medium medium;
  std::vector<Want> tracks;
  const char* mcn = "";
  friend void PrintTo(const DiscCase& c, std::ostream* out) { *out << c.name; }
};

using testsupport::Audio;
using testsupport::Data;

Medium Cd(std::vector<Session> sessions, std::string mcn = "") {
  Medium m = Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, std::move(sessions));
  m.mcn = std::move(mcn);
  return m;
}

std::vector<DiscCase> Discs() {
  std::vector<DiscCase> cases;
  cases.push_back({"gapless boundaries",
                   Cd({Session{{Audio(300, 1), Audio(300, 2), Audio(300, 3)}}}),
                   {{0, 0, 300, 0}, {300, 0, 300, 0}, {600, 0, 300, 0}}});
  cases.push_back({"silent 2 s pregap",
                   Cd({Session{{Audio(300, 1), Audio(300, 2, 450)}}}),
                   {{0, 0, 300, 0}, {450, 150, 300, 0}}});
  cases.push_back({"3 s pregap of noise",
                   Cd({Session{{Audio(300, 1), Audio(300, 2, -1, 225)}}}),
                   {{0, 0, 300, 0}, {525, 225, 300, 0}}});
  cases.push_back({"hidden track one audio",
                   Cd({Session{{Audio(300, 1, -1, 600), Audio(200, 2)}}}),
                   {{600, 600, 300, 0}, {900, 0, 200, 0}}});
  {
    Track pre = Audio(300, 1);
    pre.control = Q_CONTROL_PREEMPHASIS;
    Track four = Audio(300, 2);
    four.control = Q_CONTROL_FOUR_CHANNEL | Q_CONTROL_COPY_PERMITTED;
    cases.push_back({"pre-emphasis and four channels",
                     Cd({Session{{pre, four}}}),
                     {{0, 0, 300, Q_CONTROL_PREEMPHASIS},
                      {300, 0, 300, Q_CONTROL_FOUR_CHANNEL | Q_CONTROL_COPY_PERMITTED}}});
  }
  {
    Track a = Audio(300, 1);
    a.isrc = "USRC17607839";
    Track b = Audio(300, 2);
    Track c = Audio(300, 3);
    c.isrc = "GBAYE0000351";
    cases.push_back(
        {"ISRC and MCN",
         Cd({Session{{a, b, c}}}, "0724384960650"),
         {{0, 0, 300, 0, "USRC17607839"}, {300, 0, 300, 0}, {600, 0, 300, 0, "GBAYE0000351"}},
         "0724384960650"});
    // Pregaps found among the MCN and ISRC frames, which say no track or index.
    Track d = Audio(400, 4);
    d.isrc = "USRC17607840";
    Track e = Audio(300, 5, -1, 173);
    e.isrc = "USRC17607841";
    Track f = Audio(300, 6, 573 + 300 + 211);
    cases.push_back(
        {"pregaps among MCN and ISRC frames",
         Cd({Session{{d, e, f}}}, "0724384960650"),
         {{0, 0, 400, 0, "USRC17607840"}, {573, 173, 300, 0, "USRC17607841"}, {1084, 211, 300, 0}},
         "0724384960650"});
  }
  cases.push_back({"data then audio",
                   Cd({Session{{Data(400, 1), Audio(300, 2, 550)}}}),
                   {{0, 0, 400, Q_CONTROL_DATA}, {550, 150, 300, 0}}});
  cases.push_back({"audio then data",
                   Cd({Session{{Audio(300, 1), Data(400, 2, 450)}}}),
                   {{0, 0, 300, 0}, {450, 150, 400, Q_CONTROL_DATA}}});
  {
    std::vector<Track> tracks;
    std::vector<Want> want;
    for (u32 i = 0; i < 80; ++i) {
      tracks.push_back(Audio(30, 10 + i));
      want.push_back({30 * i, 0, 30, 0});
    }
    cases.push_back({"80 gapless tracks", Cd({Session{tracks}}), want});
  }
  return cases;
}

struct FormatCase {
  const char* name;
  u32 format;
  const char* file;
  const char* data;
  u32 lead;  // generated sectors in front of LBA 0
};
constexpr FormatCase kFormats[] = {
    {"CUE/BIN", KVX_FORMAT_CUE, "disc.cue", "disc.bin", 0},
    {"MDS/MDF", KVX_FORMAT_MDS, "disc.mds", "disc.mdf", 0},
    {"KVX", KVX_FORMAT_KVX, "disc.kvx", "disc.kvx", 150},
};

class DiscLayoutTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::TakeNotes();
    KvxSetMessageBoxHandler([](const char*, void*) {}, nullptr);
  }
  void TearDown() override {
    KvxSetMessageBoxHandler(nullptr, nullptr);
    DriveFixture::TearDown();
  }

  u32 Read(u32 format, const std::string& name) {
    for (const char* f : {"disc.cue", "disc.bin", "disc.mds", "disc.mdf", "disc.kvx", "disc.iso"})
      fs::remove(Host(f));
    const std::string path = Host(name).string();
    u32 total = 0, done = 0, abort = 0;
    ReadRequest request = ReadCDImageRequest(path.c_str(), &abort, &total, &done);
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
  std::string Raw(u32 first, u32 count) const {
    std::string out;
    for (u32 lba = first; lba < first + count; ++lba) {
      const std::vector<u8> s = drive_->RawSector(lba);
      out.append(s.begin(), s.end());
    }
    return out;
  }
  ReadReport report_;  // what the last Read found
};

using testsupport::Installed;

class DiscLayoutTableTest : public DiscLayoutTest,
                            public ::testing::WithParamInterface<DiscCase> {};

TEST_P(DiscLayoutTableTest, EverySectorAtItsPlaceAndTheLayoutStated) {
  const bool cdrdao = Installed("cdrdao");
  const DiscCase& disc = GetParam();
  {
    for (const bool reader : {true, false}) {
      for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(std::string(disc.name) + " / " + (reader ? "reader" : "burner") + " / " +
                     f.name);
        Attach(reader ? Personality::CdReader() : Personality::Burner(), disc.medium);
        ASSERT_EQ(Read(f.format, f.file), 1u);
        const Want& last = disc.tracks.back();
        const u32 sectors = last.start + last.length;
        EXPECT_EQ(report_.zeroFilled, 0u);
        EXPECT_EQ(report_.discSectors, sectors);
        EXPECT_TRUE(report_.subchannelQ);

        const std::string data = File(f.data);
        const u64 s = 2352;
        ASSERT_GE(data.size(), (f.lead + u64{sectors}) * s);
        EXPECT_TRUE(data.compare(f.lead * s, sectors * s, Raw(0, sectors)) == 0)
            << "the disc's sectors";
        if (f.format != KVX_FORMAT_KVX) {
          EXPECT_EQ(data.size(), sectors * s);
        }

        auto info = std::make_unique<ImageInfo>();
        ASSERT_EQ(GetImageInfo(info.get(), Core(f.file).c_str(), 0), 1);
        ASSERT_EQ(info->trackCount, disc.tracks.size());
        EXPECT_EQ(info->sectorCount, sectors);
        for (size_t t = 0; t < disc.tracks.size(); ++t) {
          SCOPED_TRACE(t + 1);
          const Want& want = disc.tracks[t];
          const TrackEntry& got = info->tracks[t];
          EXPECT_EQ(got.startLba, want.start);
          EXPECT_EQ(got.length, want.length);
          EXPECT_EQ(got.pregapSectors, want.pregap);
          EXPECT_EQ(got.fpos2, (f.lead + u64{want.start}) * s);
          EXPECT_TRUE(got.qControlKnown);
          EXPECT_EQ(got.qControl, want.control);
          // An MDS has no field for the codes.
          if (f.format != KVX_FORMAT_MDS) {
            EXPECT_STREQ(got.isrc, want.isrc);
          }
        }
        if (f.format != KVX_FORMAT_MDS) {
          EXPECT_STREQ(info->mcn, disc.mcn);
        } else {
          // The descriptor's own fields: per track the ADR/control byte (block 352 + 80i, byte
          // 2) and the pregap (extra block 376 + 80n + 8i): INDEX 01 - INDEX 00, the first
          // track's counted from -150.
          const std::string mds = File("disc.mds");
          const size_t n = disc.tracks.size();
          for (size_t t = 0; t < n; ++t) {
            const size_t extra = 376 + 80 * n + 8 * t;
            ASSERT_GE(mds.size(), extra + 4);
            const u32 field = static_cast<u8>(mds[extra]) | static_cast<u8>(mds[extra + 1]) << 8 |
                              static_cast<u8>(mds[extra + 2]) << 16 |
                              static_cast<u32>(static_cast<u8>(mds[extra + 3])) << 24;
            EXPECT_EQ(field, (t == 0 ? 150u : 0u) + disc.tracks[t].pregap) << "track " << t + 1;
            EXPECT_EQ(static_cast<u8>(mds[352 + 80 * t + 2]), 0x10 | disc.tracks[t].control)
                << "track " << t + 1;
          }
        }

        if (cdrdao && f.format == KVX_FORMAT_CUE && reader) {
          const std::string out = Host("cdrdao.txt").string();
          ASSERT_EQ(std::system(
                        ("cd '" + dir_.str() + "' && cdrdao show-toc disc.cue >'" + out + "' 2>&1")
                            .c_str()),
                    0)
              << File("cdrdao.txt");
          const std::string toc = File("cdrdao.txt");
          std::vector<u32> starts, pregaps;
          const std::regex start(R"(START\s+\d+:\d\d:\d\d\(\s*(\d+)\))");
          const std::regex pregap(R"(PREGAP\s+\d+:\d\d:\d\d\(\s*(\d+)\))");
          for (auto it = std::sregex_iterator(toc.begin(), toc.end(), start);
               it != std::sregex_iterator(); ++it) {
            starts.push_back(static_cast<u32>(std::stoul((*it)[1])));
          }
          for (auto it = std::sregex_iterator(toc.begin(), toc.end(), pregap);
               it != std::sregex_iterator(); ++it) {
            pregaps.push_back(static_cast<u32>(std::stoul((*it)[1])));
          }
          std::vector<u32> wantStarts, wantPregaps;
          for (const Want& w : disc.tracks) {
            wantStarts.push_back(w.start);
            if (w.pregap != 0) wantPregaps.push_back(w.pregap);
          }
          EXPECT_EQ(starts, wantStarts) << toc;
          EXPECT_EQ(pregaps, wantPregaps) << toc;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Discs, DiscLayoutTableTest, ::testing::ValuesIn(Discs()),
                         [](const ::testing::TestParamInfo<DiscCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A CD-Extra (audio in session 1, data in session 2) as KVX: both sessions whole, the second
// from the pause after its lead-in; as ISO: the data at its own LBA with zeros before it, and the
// report names where the file system starts. CUE/BIN and MDS/MDF hold one session: refused.
TEST_F(DiscLayoutTest, CdExtraKeepsBothSessionsAtTheirAddresses) {
  for (const bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "reader" : "burner");
    const Medium medium = Cd({Session{{Audio(300, 1), Audio(300, 2)}}, Session{{Data(200, 3)}}});
    Attach(reader ? Personality::CdReader() : Personality::Burner(), medium);
    ASSERT_EQ(Read(KVX_FORMAT_KVX, "disc.kvx"), 1u);
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), Core("disc.kvx").c_str(), 0), 1);
    ASSERT_EQ(info->trackCount, 3u);
    EXPECT_EQ(info->sessionCount, 2u);
    const TrackEntry& data = info->tracks[2];
    EXPECT_EQ(data.pregapSectors, 150u);
    EXPECT_EQ(data.length, 200u);
    const std::string kvx = File("disc.kvx");
    const u64 s = 2352;
    EXPECT_TRUE(kvx.compare(150 * s, 600 * s, Raw(0, 600)) == 0);
    EXPECT_EQ(data.fpos1, (150 + 600) * s);
    EXPECT_TRUE(kvx.compare(data.fpos1, 350 * s, Raw(data.startLba - 150, 350)) == 0);
    EXPECT_EQ(info->sectorCount, data.startLba + 200);

    ASSERT_EQ(Read(KVX_FORMAT_ISO, "disc.iso"), 1u);
    const std::string iso = File("disc.iso");
    EXPECT_EQ(report_.isoStartLba, data.startLba);
    ASSERT_EQ(iso.size(), (u64{data.startLba} + 200) * 2048);
    for (u32 lba = data.startLba; lba < data.startLba + 200; lba += 19) {
      const std::vector<u8> user = drive_->UserData(lba);
      EXPECT_EQ(iso.compare(u64{lba} * 2048, 2048, std::string(user.begin(), user.end())), 0)
          << lba;
    }
    EXPECT_EQ(iso.substr(0, 600 * 2048), std::string(600 * 2048, '\0'));

    EXPECT_EQ(Read(KVX_FORMAT_CUE, "disc.cue"), 0u);
    EXPECT_EQ(Read(KVX_FORMAT_MDS, "disc.mds"), 0u);
  }
}

// The ISO of a CD-Extra whose data session holds an ISO 9660 volume made for its own addresses
// (as a CD-Extra's is): isoinfo, told where the file system starts, finds its file.
TEST_F(DiscLayoutTest, CdExtraIsoIsReadByIsoinfoAtItsStart) {
  if (!Installed("genisoimage") || !Installed("isoinfo"))
    GTEST_SKIP() << "genisoimage or isoinfo not installed";
  // After 600 sectors of audio: the lead-out (6750), the next lead-in (4500) and the pause (150).
  constexpr u32 kStart = 600 + 6750 + 4500 + 150;
  fs::create_directories(Host("tree"));
  std::ofstream(Host("tree") / "HELLO.TXT") << "hello from session two\n";
  const std::string iso = Host("session2.iso").string();
  ASSERT_EQ(std::system(("genisoimage -quiet -C 0," + std::to_string(kStart) + " -o '" + iso +
                         "' '" + Host("tree").string() + "' 2>/dev/null")
                            .c_str()),
            0);
  Attach(Personality::CdReader(), Cd({Session{{Audio(300, 1), Audio(300, 2)}},
                                      Session{{Track::Data(0, Content::MakeIso(iso))}}}));
  ASSERT_EQ(Read(KVX_FORMAT_ISO, "disc.iso"), 1u);
  ASSERT_EQ(report_.isoStartLba, kStart);
  const std::string out = Host("hello.txt").string();
  ASSERT_EQ(std::system(("isoinfo -i '" + Host("disc.iso").string() + "' -T " +
                         std::to_string(kStart) + " -x '/HELLO.TXT;1' > '" + out + "'")
                            .c_str()),
            0);
  EXPECT_EQ(File("hello.txt"), "hello from session two\n");
}

// A drive that takes at most 20 sectors a command still gives every code and pregap.
TEST_F(DiscLayoutTest, SmallTransfersFindTheCodesToo) {
  Personality reader = Personality::CdReader();
  reader.maxTransferSectors = 20;
  Track a = Audio(300, 1);
  a.isrc = "USRC17607839";
  Track b = Audio(300, 2, -1, 150);
  b.isrc = "GBAYE0000351";
  Attach(reader, Cd({Session{{a, b}}}, "0724384960650"));
  ASSERT_EQ(Read(KVX_FORMAT_CUE, "disc.cue"), 1u);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(info.get(), Core("disc.cue").c_str(), 0), 1);
  EXPECT_STREQ(info->mcn, "0724384960650");
  EXPECT_STREQ(info->tracks[0].isrc, "USRC17607839");
  EXPECT_STREQ(info->tracks[1].isrc, "GBAYE0000351");
  EXPECT_EQ(info->tracks[1].pregapSectors, 150u);
  EXPECT_TRUE(File("disc.bin") == Raw(0, 750));
}

// A drive that gives no Q sub-channel: the pregap sectors stay in the track before (still every
// sector at its place), and no INDEX 00 is stated.
TEST_F(DiscLayoutTest, WithoutQThePregapStaysInTheTrackBefore) {
  Personality reader = Personality::CdReader();
  reader.readCdRawPw = false;
  reader.readCdQ = false;
  Attach(reader, Cd({Session{{Audio(300, 1), Audio(300, 2, -1, 225)}}}));
  ASSERT_EQ(Read(KVX_FORMAT_CUE, "disc.cue"), 1u);
  EXPECT_FALSE(report_.subchannelQ);
  EXPECT_TRUE(File("disc.bin") == Raw(0, 825));
  const std::string sheet = File("disc.cue");
  EXPECT_EQ(sheet.find("INDEX 00"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("PREGAP"), std::string::npos) << sheet;
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(info.get(), Core("disc.cue").c_str(), 0), 1);
  EXPECT_EQ(info->tracks[0].length, 525u);
  EXPECT_EQ(info->tracks[1].startLba, 525u);
  EXPECT_EQ(info->tracks[1].pregapSectors, 0u);
}

}  // namespace
