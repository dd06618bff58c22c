// GetCDInfo and its drive queries against the simulated drive, reached the way the library
// reaches any drive: theDeviceState's address through the ASPI module.
#include <gtest/gtest.h>
#include <kvxsim/Aspi.h>
#include <kvxsim/Sim.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "scsi/Executor.h"
#include "scsi/ScsiRequest.h"
#include "support/TempDir.h"

namespace {

using kvxsim::DiscState;
using kvxsim::Fault;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Personality;
using kvxsim::Session;
using kvxsim::Track;

constexpr u8 kHostAdapter = 2;
constexpr u8 kTarget = 1;

const char kEntry[] = "*******************entry GetCDInfo****************** \r\n";

// The log split after every "\n"; lines of the command layer's failure report are left out
// where a test looks only at GetCDInfo's own lines.
std::vector<std::string> Lines(const std::string& text, bool withCommandErrors) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (withCommandErrors || line.rfind("ExecScsiCmd error:", 0) != 0) lines.push_back(line);
    at = end;
  }
  return lines;
}

class CdInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    theErrorLog.Open(0, "C:\\burn.log");
    theDeviceState.hostAdapter = kHostAdapter;
    theDeviceState.targetId = kTarget;
    theDeviceState.usePassThrough = 0;
    ASSERT_EQ(InitASPI32Library(KVX_BIN_DIR "/wnaspi32.so"), 1);
  }
  void TearDown() override {
    ExitASPI32Library();
    kvxsim::DetachAll();
    theErrorLog.Open(1, "");
  }

  std::shared_ptr<kvxsim::Drive> Attach(Personality personality, Medium medium,
                                        const std::vector<Fault>& faults = {}) {
    auto drive = std::make_shared<kvxsim::Drive>(std::move(personality), std::move(medium));
    for (const Fault& f : faults) drive->AddFault(f);
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive);
    return drive;
  }

  std::string Log() {
    theErrorLog.Open(1, "");
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }

  testsupport::TempDir dir_;
};

struct Row {
  u32 session;
  u32 trackNo;
  u32 startLba;
  u32 length;
  u32 dataMode;
  u32 trackControl;
};

struct Expected {
  int result;
  u32 doorStatus, discClass, mediumType, discType, discStatus, erasable, writable;
  u32 sessionCount, trackCount, sectorCount, remainSectors;
  std::vector<Row> rows;
  std::vector<std::string> ownLines;  // the log without the command layer's failure lines
};

struct Case {
  const char* name;
  Personality personality;
  Medium medium;
  std::vector<Fault> faults;
  Expected expected;
};

void ExpectRecord(const DiscInfo& info, const Expected& e) {
  EXPECT_EQ(info.doorStatus, e.doorStatus);
  EXPECT_EQ(info.discClass, e.discClass);
  EXPECT_EQ(info.mediumType, e.mediumType);
  EXPECT_EQ(info.discType, e.discType);
  EXPECT_EQ(info.discStatus, e.discStatus);
  EXPECT_EQ(info.erasable, e.erasable);
  EXPECT_EQ(info.writable, e.writable);
  EXPECT_EQ(info.sessionCount, e.sessionCount);
  EXPECT_EQ(info.trackCount, e.trackCount);
  EXPECT_EQ(info.sectorCount, e.sectorCount);
  EXPECT_EQ(info.remainSectors, e.remainSectors);
  EXPECT_EQ(info.unusedSectors, 0u);
  if (e.sectorCount != 0) {
    EXPECT_EQ(info.bytesPerSector, 2048u);
    EXPECT_EQ(info.capacityBytes, u64{e.sectorCount} * 2048);
  }
  for (size_t i = 0; i < kMaxTracks; ++i) {
    const TrackEntry& t = info.tracks[i];
    if (i >= e.rows.size()) {
      EXPECT_EQ(t.dataMode, 0) << "row " << i << " should be unused";
      continue;
    }
    const Row& r = e.rows[i];
    EXPECT_EQ(t.session, r.session) << "row " << i;
    EXPECT_EQ(t.trackNo, r.trackNo) << "row " << i;
    EXPECT_EQ(t.startLba, r.startLba) << "row " << i;
    EXPECT_EQ(t.length, r.length) << "row " << i;
    EXPECT_EQ(t.dataMode, r.dataMode) << "row " << i;
    EXPECT_EQ(t.trackControl, r.trackControl) << "row " << i;
  }
}

Medium CdR(DiscState state, std::vector<Session> sessions = {}, u32 capacity = 0) {
  Medium m = Medium::Make(MediumType::CdR, state, std::move(sessions));
  m.capacity = capacity;
  return m;
}

Track DataAt(int64_t start, u32 length, kvxsim::TrackMode mode = kvxsim::TrackMode::Mode1) {
  Track t = Track::Data(length, kvxsim::Content::MakePattern(7), mode);
  t.start = start;
  return t;
}

std::vector<Case> DriveCases() {
  const std::string noMedium = "no medium in door.<return> \r\n";
  const std::string blank = "Find blank disc.<return> \r\n";
  const std::string burner = "This is a burner,use GetTrackInfo... \r\n";
  const std::string rawToc = "Isn't burner,read cd raw toc... \r\n";
  const std::string dvdDefault = "Isn't burner,use default dvd cfg... \r\n";

  std::vector<Case> cases;
  cases.push_back({"DoorOpen", Personality::Burner(), Medium::DoorOpen(), {},
                   {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {kEntry, noMedium}}});
  cases.push_back({"ClosedWithoutMedium", Personality::Burner(), Medium::NoMedium(), {},
                   {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {kEntry, noMedium}}});

  // An empty disc counts its open session and track: one each, and its capacity answer is a
  // last LBA of 0. The free space is track 1's free blocks...
  cases.push_back({"BlankCdRFreeBlocks", Personality::Burner(), CdR(DiscState::Blank, {}, 300000), {},
                   {1, 1, 2, 9, 0, 0, 0, 1, 1, 1, 1, 300000, {}, {kEntry, blank}}});
  // ... and, when those read 0, the ATIP's last possible lead-out start: a CD time, 300000 + 150
  // frames, so 300000 sectors.
  cases.push_back({"BlankCdRFromAtip", Personality::Burner(), CdR(DiscState::Blank, {}, 300000),
                   {Fault::Refuse(0x52)},
                   {1, 1, 2, 9, 0, 0, 0, 1, 1, 1, 1, 300000, {}, {kEntry, blank}}});

  // The drive counts the open second session and its empty track 2.
  cases.push_back({"AppendableCdROneClosedSession", Personality::Burner(),
                   CdR(DiscState::Appendable, {Session{{DataAt(0, 10000)}}}), {},
                   {1, 1, 2, 9, 0, 1, 0, 1, 1, 1, 10000, 0, {{1, 1, 0, 10000, 1, 4}},
                    {kEntry, burner}}});

  // The full TOC gives the last track of a session everything up to its lead-out.
  cases.push_back({"PressedCdRomSingleTrack", Personality::CdReader(),
                   Medium::PressedData(MediumType::CdRom, 300000, kvxsim::Content::MakePattern(3)),
                   {},
                   {1, 1, 2, 8, 0, 2, 0, 0, 1, 1, 300000, 0, {{1, 1, 0, 300000, 1, 0x14}},
                    {kEntry, rawToc}}});

  // Session 1: audio 0-2999, pregap, mode 1 data 3150-8149 (lead-out 8150). Session 2 starts
  // after 6750 + 4500 + 150 sectors: mode 2 at 19550-23549.
  {
    Medium m = Medium::Make(
        MediumType::CdRom, DiscState::Complete,
        {Session{{Track::Audio(3000), DataAt(3150, 5000)}},
         Session{{DataAt(-1, 4000, kvxsim::TrackMode::Mode2Form1)}}});
    cases.push_back({"PressedCdRomTwoSessions", Personality::CdReader(), m, {},
                     {1, 1, 2, 8, 32, 2, 0, 0, 2, 3, 23550, 0,
                      {{1, 1, 0, 3000, 15, 0x10}, {1, 2, 3150, 5000, 1, 0x14},
                       {2, 3, 19550, 4000, 2, 0x14}},
                      {kEntry, rawToc}}});
  }

  cases.push_back({"DvdRomInReader", Personality::DvdReader(),
                   Medium::PressedData(MediumType::DvdRom, 50000, kvxsim::Content::MakePattern(5)),
                   {},
                   {1, 1, 1, 16, 64, 2, 0, 0, 1, 1, 50000, 0, {{1, 1, 0, 50000, 1, 0x14}},
                    {kEntry, dvdDefault}}});

  // Its only track starts at 100, so the track is 100 sectors shorter than the capacity.
  cases.push_back({"BurnerTrackShortOfCapacity", Personality::Burner(),
                   CdR(DiscState::Complete, {Session{{DataAt(100, 20000)}}}), {},
                   {1, 1, 2, 9, 0, 2, 0, 1, 1, 1, 20100, 0, {{1, 1, 100, 20100, 1, 4}},
                    {kEntry, burner, "Track1 length error(20000 < 20100),modify!!!\r\n"}}});

  // Formatted but never written: the drive calls it complete, sector 16 holds no volume.
  cases.push_back({"DvdPlusRwZeroVolumeIsBlank", Personality::Burner(),
                   Medium::Make(MediumType::DvdPlusRw, DiscState::Blank), {},
                   {1, 1, 1, 26, 64, 0, 1, 1, 1, 1, 2295104, 2295104, {}, {kEntry, blank}}});

  // No profile: class 0, writable, not a burner, so the default DVD row even for a CD.
  cases.push_back({"ProfileListUnreadable", Personality::Burner(),
                   Medium::PressedData(MediumType::CdRom, 40000, kvxsim::Content::MakePattern(1)),
                   {Fault::Refuse(0x46)},
                   {1, 1, 0, 0, 0, 2, 0, 1, 1, 1, 40000, 0, {{1, 1, 0, 40000, 1, 0x14}},
                    {kEntry, dvdDefault}}});

  // Defaults from the profile: CD-RW is erasable; a nonzero capacity means complete.
  cases.push_back({"DiscInformationUnreadable", Personality::Burner(),
                   Medium::Make(MediumType::CdRw, DiscState::Complete, {Session{{DataAt(0, 8000)}}}),
                   {Fault::Refuse(0x51)},
                   {1, 1, 2, 10, 0, 2, 1, 1, 1, 1, 8000, 0, {{1, 1, 0, 8000, 1, 4}},
                    {kEntry, "Get disk property fault use default config \r\n", burner}}});

  cases.push_back({"CapacityUnreadable", Personality::CdReader(),
                   Medium::PressedData(MediumType::CdRom, 40000, kvxsim::Content::MakePattern(1)),
                   {Fault::Refuse(0x25)},
                   {0, 1, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0, {},
                    {kEntry, "Get Disc capacity fault.<return> \r\n"}}});
  return cases;
}

TEST_F(CdInfoTest, TableOfDrivesAndMedia) {
  for (Case& c : DriveCases()) {
    SCOPED_TRACE(c.name);
    kvxsim::DetachAll();
    Attach(c.personality, c.medium, c.faults);
    theErrorLog.Open(0, "C:\\burn.log");
    DiscInfo info;
    std::memset(&info, 0xA5, sizeof(info));  // GetCDInfo clears whatever was there
    const int result = GetCDInfo(&info);
    const std::string log = Log();
    EXPECT_EQ(result, c.expected.result);
    ExpectRecord(info, c.expected);
    EXPECT_EQ(Lines(log, false), c.expected.ownLines) << log;
  }
}

TEST_F(CdInfoTest, DoorOpenLeavesOnlyTheDoorInTheRecord) {
  Attach(Personality::Burner(), Medium::DoorOpen());
  DiscInfo info;
  std::memset(&info, 0x5A, sizeof(info));
  EXPECT_EQ(GetCDInfo(&info), 1);
  DiscInfo expected{};
  expected.doorStatus = DOOR_OPEN;
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof(info)), 0);
  EXPECT_EQ(Log(), std::string(kEntry) + "no medium in door.<return> \r\n");
}

TEST_F(CdInfoTest, BurnerRowCarriesTheTrackInformation) {
  Attach(Personality::Burner(), CdR(DiscState::Appendable, {Session{{DataAt(0, 10000)}}}));
  DiscInfo info{};
  ASSERT_EQ(GetCDInfo(&info), 1);
  const TrackEntry& t = info.tracks[0];
  EXPECT_EQ(t.lastRecorded, 9999u);
  EXPECT_EQ(t.freeBlocks, 0u);
  EXPECT_EQ(t.fixedPacketSize, 0u);
  EXPECT_EQ(t.nextWritable, 0u);
  // Nothing failed: the log is GetCDInfo's own lines only.
  EXPECT_EQ(Log(), std::string(kEntry) + "This is a burner,use GetTrackInfo... \r\n");
}

TEST_F(CdInfoTest, DvdPlusRwWithAVolumeIsComplete) {
  // Sector 16 of the image: an ISO 9660 primary volume descriptor whose volume space size
  // (bytes 80-87, both byte orders) is 17.
  std::vector<u8> iso(17 * 2048, 0);
  u8* pvd = &iso[16 * 2048];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  bytes::StoreLe32(pvd + 80, 17);
  bytes::StoreBe32(pvd + 84, 17);
  const auto path = dir_.path() / "volume.iso";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(iso.data()),
                                              static_cast<std::streamsize>(iso.size()));
  Attach(Personality::Burner(),
         Medium::Make(MediumType::DvdPlusRw, DiscState::Complete,
                      {Session{{Track::Data(0, kvxsim::Content::MakeIso(path.string()))}}}));
  DiscInfo info{};
  ASSERT_EQ(GetCDInfo(&info), 1);
  EXPECT_EQ(info.discStatus, DISC_COMPLETE);
  EXPECT_EQ(info.trackCount, 1u);
  EXPECT_EQ(info.tracks[0].length, info.sectorCount);
  EXPECT_EQ(info.remainSectors, 0u);
}

TEST_F(CdInfoTest, UnknownModeOfABurnerTrackIsReadFromItsFirstSector) {
  // A burner reports data mode 15 for audio; the raw sector then decides (no sync: stays 15).
  Attach(Personality::Burner(),
         CdR(DiscState::Complete, {Session{{Track::Audio(6000), DataAt(6150, 3000)}}}));
  DiscInfo info{};
  ASSERT_EQ(GetCDInfo(&info), 1);
  ASSERT_EQ(info.trackCount, 2u);
  EXPECT_EQ(info.tracks[0].dataMode, DATA_MODE_UNKNOWN);
  EXPECT_EQ(info.tracks[0].trackControl, 0);
  EXPECT_EQ(info.tracks[1].dataMode, DATA_MODE_1);
  EXPECT_EQ(info.tracks[1].trackControl, 4);
  const std::vector<std::string> lines = Lines(Log(), true);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Find Datmode = 15,use read cd vertify Datmode... \r\n"),
            1);
}

TEST_F(CdInfoTest, UnreadableStartOfATrackDoesNotDecideItsMode) {
  // The first readable of a data track's first sectors decides; when none reads, the control
  // does: an audio track stays audio (read as data it would become a MODE1 track of zeros).
  using kvxsim::TrackMode;
  struct ModeCase {
    const char* name;
    Personality personality;
    Track track;
    u32 lastUnreadable;
    u8 dataMode;
  };
  const std::vector<ModeCase> cases = {
      {"audio, first sector bad", Personality::CdReader(), Track::Audio(3000), 0, DATA_MODE_UNKNOWN},
      {"audio on a burner, first sector bad", Personality::Burner(), Track::Audio(3000), 0, DATA_MODE_UNKNOWN},
      {"mode 2, first 4 bad", Personality::CdReader(), DataAt(0, 3000, TrackMode::Mode2Form1), 3, DATA_MODE_2},
      {"mode 2, first 8 bad", Personality::CdReader(), DataAt(0, 3000, TrackMode::Mode2Form1), 7, DATA_MODE_1},
      {"mode 1, first 8 bad", Personality::CdReader(), DataAt(0, 3000), 7, DATA_MODE_1},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.personality, Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{{c.track}}}),
           {Fault::Unreadable(0, c.lastUnreadable, 0xBE)});
    DiscInfo info{};
    ASSERT_EQ(GetCDInfo(&info), 1);
    ASSERT_EQ(info.trackCount, 1u);
    EXPECT_EQ(info.tracks[0].dataMode, c.dataMode);
    kvxsim::DetachAll();
  }
}

TEST_F(CdInfoTest, NinetyNineTracksAreAllThere) {
  // POINT 63h is track 99: without it the disc loses its last track, and the one before it,
  // whose end only the next track gives, its length.
  std::vector<Track> tracks;
  for (int i = 0; i < 99; ++i) tracks.push_back(Track::Audio(200 + i));
  Attach(Personality::CdReader(), Medium::Make(MediumType::CdRom, DiscState::Complete, {Session{tracks}}));
  DiscInfo info{};
  ASSERT_EQ(GetCDInfo(&info), 1);
  ASSERT_EQ(info.trackCount, 99u);
  EXPECT_EQ(info.tracks[97].length, 297u - 150u);
  EXPECT_EQ(info.tracks[98].trackNo, 99);
  EXPECT_EQ(info.tracks[98].length, 298u);
}

TEST_F(CdInfoTest, FullTocLongerThanTwoKibibytesIsReadWhole) {
  // 49 one-track sessions (as many as the record keeps): at least 4 + 49 * 4 * 11 = 2160 bytes of
  // full TOC (A0h, A1h, A2h and the track of each), more than a 2 KiB buffer holds; every session
  // and track is there, the last one included.
  std::vector<Session> sessions;
  for (int s = 0; s < 49; ++s) sessions.push_back(Session{{DataAt(-1, 400)}});
  const auto drive = Attach(Personality::CdReader(),
                            Medium::Make(MediumType::CdRom, DiscState::Complete, sessions));
  DiscInfo info{};
  ASSERT_EQ(GetCDInfo(&info), 1);
  // Asked for its header, then for as much as the header says.
  u32 fullTocAsked = 0;
  for (const kvxsim::LoggedCommand& c : drive->Log()) {
    if (c.opcode() == 0x43 && (c.cdb[2] & 0x0F) == 2)  // READ TOC, full TOC
      fullTocAsked = std::max<u32>(fullTocAsked, bytes::LoadBe16(&c.cdb[7]));
  }
  EXPECT_GT(fullTocAsked, 2048u);
  ASSERT_EQ(info.trackCount, 49u);
  EXPECT_EQ(info.sessionCount, 49u);
  for (u32 i = 0; i < info.trackCount; ++i) {
    const TrackEntry& t = info.tracks[i];
    // First session after 0, later ones after 400 sectors of data and a 2250 + 4500 + 150 gap;
    // the second session follows a 6750-sector lead-out.
    const u32 start = i == 0 ? 0 : 400 + 6750 + 4500 + 150 + (i - 1) * (400 + 2250 + 4500 + 150);
    EXPECT_EQ(t.session, i + 1) << i;
    EXPECT_EQ(t.trackNo, i + 1) << i;
    EXPECT_EQ(t.startLba, start) << i;
    EXPECT_EQ(t.length, 400u) << i;
  }
  EXPECT_EQ(info.tracks[info.trackCount].dataMode, 0);
}

// --- hostile full TOC answers ---------------------------------------------------------------

// Answers READ TOC format 2 with bytes of the test's making and passes everything else on to
// the simulated drive's ASPI layer.
std::vector<u8> gFakeToc;
u32 (*gRealSend)(void*) = nullptr;

u32 SendWithFakeToc(void* request) {
  ScsiRequest r;
  std::memcpy(r.Data(), request, ScsiRequest::kSize);
  if (r.CommandCode() == SC_EXEC_SCSI_CMD && r.Cdb()[0] == 0x43 && (r.Cdb()[2] & 0x0F) == 2) {
    const size_t n = std::min<size_t>(gFakeToc.size(), r.DataLength());
    std::memcpy(r.DataPointer(), gFakeToc.data(), n);
    static_cast<u8*>(request)[1] = SS_COMP;
    return SS_COMP;
  }
  return gRealSend(request);
}

struct TocBuilder {
  std::vector<u8> bytes = std::vector<u8>(4, 0);
  void Add(u8 session, u8 control, u8 point, u8 m, u8 s, u8 f) {
    const u8 d[11] = {session, control, 0, point, 0, 0, 0, 0, m, s, f};
    bytes.insert(bytes.end(), d, d + 11);
  }
  // lengthField: what the header claims (0: the true length).
  std::vector<u8> Build(u32 lengthField = 0) {
    std::vector<u8> out = bytes;
    bytes::StoreBe16(out.data(), static_cast<u16>(lengthField ? lengthField : out.size() - 2));
    out.resize(2048, 0);
    return out;
  }
};

class HostileTocTest : public CdInfoTest {
 protected:
  void SetUp() override {
    CdInfoTest::SetUp();
    Attach(Personality::CdReader(),
           Medium::PressedData(MediumType::CdRom, 20000, kvxsim::Content::MakePattern(2)));
    gRealSend = theDeviceState.sendASPI32Command;
    theDeviceState.sendASPI32Command = &SendWithFakeToc;
  }
  void TearDown() override {
    theDeviceState.sendASPI32Command = gRealSend;
    CdInfoTest::TearDown();
  }
  // Rows of tracks is kMaxTracks long; the guard rows behind it catch a write past it.
  struct Table {
    TrackEntry tracks[kMaxTracks];
    TrackEntry guard[4];
  };
};

TEST_F(HostileTocTest, SessionsOfFiftyAndMoreAreIgnored) {
  TocBuilder toc;
  toc.Add(1, 0x14, 0xA0, 1, 0, 0);
  toc.Add(1, 0x14, 0xA1, 1, 0, 0);
  toc.Add(1, 0x14, 0xA2, 0, 12, 0);  // lead-out 00:12:00 = LBA 750
  toc.Add(1, 0x14, 1, 0, 2, 0);      // track 1 at LBA 0
  toc.Add(50, 0x14, 0xA2, 0, 40, 0);
  toc.Add(200, 0x14, 0xA0, 2, 0, 0);
  toc.Add(77, 0x14, 2, 0, 30, 0);
  gFakeToc = toc.Build();
  Table table{};
  u32 sessions = 0, tracks = 0;
  EXPECT_EQ(ReadRawToc(&sessions, &tracks, table.tracks), 1);
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(tracks, 1u);
  EXPECT_EQ(table.tracks[0].session, 1u);
  EXPECT_EQ(table.tracks[0].startLba, 0u);
  EXPECT_EQ(table.tracks[0].length, 750u);
  EXPECT_EQ(table.tracks[1].trackNo, 0);
}

TEST_F(HostileTocTest, LengthPastTheBufferAndTooManyPointsStayInTheTables) {
  // A header claiming 64 KiB, followed by as many descriptors as the buffer holds: lead-outs
  // for every session slot over and over, and track POINTs 1 to 98 repeated.
  TocBuilder toc;
  toc.Add(1, 0x14, 0xA0, 1, 0, 0);
  toc.Add(1, 0x14, 0xA1, 99, 0, 0);
  for (int s = 1; s < 50; ++s) toc.Add(static_cast<u8>(s), 0x14, 0xA2, 70, 0, 0);
  for (int s = 1; s < 20; ++s) toc.Add(static_cast<u8>(s), 0x14, 0xA2, 70, 0, 0);
  for (int i = 0; toc.bytes.size() + 11 <= 2048; ++i) {
    toc.Add(1, 0x14, static_cast<u8>(1 + i % 98), 0, 2, static_cast<u8>(i % 75));
  }
  gFakeToc = toc.Build(0xFFFF);
  Table table{};
  u32 sessions = 0, tracks = 0;
  EXPECT_EQ(ReadRawToc(&sessions, &tracks, table.tracks), 1);
  EXPECT_EQ(sessions, 49u);
  EXPECT_EQ(tracks, kMaxTracks);
  for (u32 i = 0; i < kMaxTracks; ++i) EXPECT_EQ(table.tracks[i].trackNo, i + 1);
  for (const TrackEntry& g : table.guard) EXPECT_EQ(g.trackNo, 0);
}

TEST_F(HostileTocTest, PointsAboveTheTrackRangeAreNotTracks) {
  TocBuilder toc;
  toc.Add(1, 0x14, 0xA0, 1, 0, 0);
  toc.Add(1, 0x14, 0xA1, 1, 0, 0);
  toc.Add(1, 0x14, 0xA2, 0, 12, 0);
  toc.Add(1, 0x14, 1, 0, 2, 0);
  toc.Add(1, 0x54, 0xB0, 10, 0, 0);
  toc.Add(1, 0x54, 0xC0, 10, 0, 0);
  toc.Add(1, 0x14, 0x64, 0, 9, 0);
  toc.Add(1, 0x14, 0xFF, 0, 9, 0);
  gFakeToc = toc.Build();
  Table table{};
  u32 sessions = 0, tracks = 0;
  ReadRawToc(&sessions, &tracks, table.tracks);
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(tracks, 1u);
}

// --- drive capabilities and profiles ----------------------------------------------------------

// The page follows the block descriptor when the drive sends one; read at byte 8 regardless, the
// descriptor's bytes came out as speeds (10496 for 7056).
TEST_F(CdInfoTest, DriveCapabilitiesKeepAtMostTwentySpeeds) {
  for (const bool blockDescriptor : {false, true}) {
    SCOPED_TRACE(blockDescriptor ? "with block descriptor" : "without block descriptor");
    Personality p = Personality::Burner();
    p.blockDescriptor = blockDescriptor;
    p.writeSpeeds.clear();
    for (u16 k = 0; k < 25; ++k) p.writeSpeeds.push_back(static_cast<u16>(11080 - 277 * k));
    auto drive = Attach(p, Medium::Make(MediumType::DvdR, DiscState::Blank));
    // Give the drive a current read speed of its own (SET CD SPEED straight to the drive).
    u8 setSpeed[12] = {0xBB, 0, 0x1B, 0x90, 0xFF, 0xFF};
    ASSERT_TRUE(drive->Execute(setSpeed, 12, kvxsim::Direction::None, nullptr, 0).Good());
    ASSERT_EQ(drive->State().readSpeed, 7056);
    DriveCapabilities caps;
    std::memset(&caps, 0xEE, sizeof(caps));
    ASSERT_EQ(GetDriveCapabilities(&caps), 1);
    EXPECT_EQ(caps.currentReadSpeed, 7056u);
    EXPECT_EQ(caps.writeSpeedCount, kMaxWriteSpeeds);
    for (u32 k = 0; k < kMaxWriteSpeeds; ++k) EXPECT_EQ(caps.writeSpeeds[k], 11080 - 277 * k) << k;
    kvxsim::DetachAll();
  }
}

// underrunFree is BUF, byte 4 bit 7; bit 0 beside it is Audio Play and says nothing of it.
TEST_F(CdInfoTest, DriveCapabilitiesUnderrunFreeIsBuf) {
  const struct {
    bool bufe;
    bool audioPlay;
    bool blockDescriptor;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, true}, {false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "BUF " << c.bufe << ", audio play " << c.audioPlay
                                    << ", block descriptor " << c.blockDescriptor);
    Personality p = Personality::Burner();
    p.blockDescriptor = c.blockDescriptor;
    p.writeSpeeds = {5540, 2770};
    p.audioPlay = c.audioPlay;
    p.bufe = c.bufe;
    Attach(p, Medium::Make(MediumType::DvdR, DiscState::Blank));
    DriveCapabilities caps;
    std::memset(&caps, 0xEE, sizeof(caps));
    ASSERT_EQ(GetDriveCapabilities(&caps), 1);
    EXPECT_EQ(caps.underrunFree, c.bufe ? 1u : 0u);
    EXPECT_EQ(caps.writeSpeedCount, 2u);
    EXPECT_EQ(caps.writeSpeeds[0], 5540u);
    EXPECT_EQ(caps.writeSpeeds[1], 2770u);
    for (u32 k = 2; k < kMaxWriteSpeeds; ++k) EXPECT_EQ(caps.writeSpeeds[k], 0u) << k;
    kvxsim::DetachAll();
  }
}

TEST_F(CdInfoTest, DriveCapabilitiesUnreadable) {
  Attach(Personality::Burner(), Medium::NoMedium(), {Fault::Refuse(0x5A)});
  DriveCapabilities caps;
  std::memset(&caps, 0xEE, sizeof(caps));
  EXPECT_EQ(GetDriveCapabilities(&caps), 0);
  EXPECT_EQ(caps.writeSpeedCount, 0u);
}

TEST_F(CdInfoTest, ProfilesMakeABurnerWithTwoWritableOfAKind) {
  const struct {
    std::vector<u16> list;
    u32 current, cdWriter, dvdWriter;
  } cases[] = {
      {{0x08}, 8, 0, 0},
      {{0x10, 0x08}, 8, 0, 0},
      {{0x09, 0x08}, 8, 0, 0},          // one CD-writable profile is not enough
      {{0x0A, 0x09, 0x08}, 8, 1, 0},
      {{0x21, 0x22, 0x08}, 8, 1, 0},    // DDCD-R and DDCD-RW
      {{0x12, 0x11, 0x10}, 0, 0, 0},    // DVD-RAM does not count; no CD profile current
      {{0x2B, 0x1B, 0x10}, 0, 0, 1},
      {{0x1A, 0x14, 0x09, 0x08}, 8, 0, 1},
      {{0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08}, 8, 1, 1},
  };
  for (const auto& c : cases) {
    Personality p = Personality::Burner();
    p.profiles = c.list;
    kvxsim::DetachAll();
    Attach(p, Medium::PressedData(MediumType::CdRom, 1000, kvxsim::Content::MakePattern(1)));
    ProfileSet set;
    std::memset(&set, 0xEE, sizeof(set));
    ASSERT_EQ(GetProfiles(&set), 1);
    EXPECT_EQ(set.currentProfile, c.current);
    EXPECT_EQ(set.cdWriter, c.cdWriter) << c.list.size();
    EXPECT_EQ(set.dvdWriter, c.dvdWriter) << c.list.size();
  }
}

TEST_F(CdInfoTest, ProfilesUnreadableLeaveTheSetClear) {
  Attach(Personality::Burner(), Medium::NoMedium(), {Fault::Refuse(0x46)});
  ProfileSet set;
  std::memset(&set, 0xEE, sizeof(set));
  EXPECT_EQ(GetProfiles(&set), 0);
  EXPECT_EQ(set.currentProfile, 0u);
  EXPECT_EQ(set.cdWriter, 0u);
  EXPECT_EQ(set.dvdWriter, 0u);
}

TEST_F(CdInfoTest, VolumeLabelOfNoDriveIsEmpty) {
  char label[kVolumeLabelSize];
  std::memset(label, 'x', sizeof(label));
  EXPECT_EQ(GetVolumeLabel(' ', label), 0);
  EXPECT_STREQ(label, "");
}

}  // namespace
