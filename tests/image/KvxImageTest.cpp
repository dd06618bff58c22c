// The KVX disc reader against simulated drives: the image's layout byte for byte (pregaps built
// by us and checked against the simulator's own encoder, the disc's sectors, session ends, the
// chunk table), the recovery from unreadable blocks, the host abort, every failure path, and the
// round trip back through the parser. Outside NRG readers check the layout where installed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "image/FileExt.h"
#include "image/KvxImage.h"
#include "image/NrgImage.h"
#include "image/ReaderSupport.h"
#include "runtime/DeviceState.h"
#include "runtime/ErrorLog.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "scsi/Executor.h"
#include "support/TempDir.h"

#include "support/Notifications.h"

namespace fs = std::filesystem;
using kvxsim::Content;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Session;
using kvxsim::Track;

namespace {

// The KVXD chunk of an image read from a disc without MCN or ISRCs: its header and 18 bytes.
constexpr u64 kKvxdBytes = 8 + 18;

using Bytes = std::vector<u8>;

using testsupport::Note;
using testsupport::ValuesOf;
using testsupport::TakeNotes;

Bytes FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Slice(const Bytes& b, u64 at, u64 n) {
  if (at + n > b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
u64 Be64(const u8* p) { return (u64{Be32(p)} << 32) | Be32(p + 4); }

// The table as an outside reader sees it: the "NER5" footer's offset, then chunk after chunk up
// to "END!".
struct Chunk {
  std::string id;
  Bytes data;
};
std::vector<Chunk> ChunksOf(const Bytes& image) {
  std::vector<Chunk> chunks;
  if (image.size() < 12 || std::memcmp(&image[image.size() - 12], "NER5", 4) != 0) return chunks;
  u64 p = Be64(&image[image.size() - 8]);
  while (p + 8 <= image.size() - 12) {
    Chunk c{std::string(reinterpret_cast<const char*>(&image[p]), 4), {}};
    const u32 size = Be32(&image[p + 4]);
    c.data = Slice(image, p + 8, size);
    chunks.push_back(c);
    if (c.id == "END!") break;
    p += 8 + size;
  }
  return chunks;
}

std::vector<std::string> IdsOf(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const Chunk& c : chunks) ids.push_back(c.id);
  return ids;
}

// Outside tools, run through the shell; skipped when not installed.
bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}
std::string RunTool(const std::string& command, const fs::path& output) {
  const int status = std::system((command + " >'" + output.string() + "' 2>&1").c_str());
  std::string text = testsupport::ReadAll(output);
  if (status != 0) text += "\n(exit status " + std::to_string(status) + ")";
  return text;
}

// What a pregap sector at 00:second:frame must be, made by the simulator's encoder: the time
// 00:00:00 is LBA -150.
Bytes ExpectedPregap(kvxsim::SectorKind kind, int j) {
  std::array<u8, kvxsim::kRawSectorSize> sector{};
  if (kind == kvxsim::SectorKind::Mode2Form2) {
    std::vector<u8> zeros(2324, 0);
    kvxsim::EncodeSector(kind, j - 150, zeros, sector, kvxsim::kForm2Subheader);
  } else {
    std::vector<u8> zeros(2048, 0);
    kvxsim::EncodeSector(kind, j - 150, zeros, sector);
  }
  return Bytes(sector.begin(), sector.end());
}

// Public: the failure cases arrange the fixture from lambdas.
class KvxReadTest : public ::testing::Test {
 public:
  static constexpr u8 kHostAdapter = 1;
  static constexpr u8 kTarget = 0;

  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    testsupport::MapDrive('T', dir_.str());
    TakeNotes();
  }

  void TearDown() override {
    theErrorLog.Open(1, "");
    ExitASPI32Library();
    theDeviceState.usePassThrough = 0;
    theDeviceState.skipSectors = 100;
    CFileExt::SetDefaultPieceRule(CFileExt::PieceRule{});
    FailChunkAllocations(0);
    kvxsim::DetachAll();
    TakeNotes();
  }

  void Insert(Medium medium, kvxsim::Personality personality = kvxsim::Personality::Burner()) {
    drive_ = std::make_shared<kvxsim::Drive>(std::move(personality), std::move(medium));
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive_);
    ASSERT_EQ(InitASPI32Library("wnaspi32.dll"), 1);
    theDeviceState.hostAdapter = kHostAdapter;
    theDeviceState.targetId = kTarget;
    theDeviceState.usePassThrough = 0;
    theDeviceState.skipSectors = 100;
    theErrorLog.Open(0, "");
  }

  i32 Read(i32 readMode, i32 continueOnError = 1, const std::string& name = "disc.kvx") {
    // The host's counters may be watched from another thread while the read runs.
    std::atomic_ref<u32>(total_).store(0);
    std::atomic_ref<u32>(done_).store(0);
    const std::string path = "T:\\" + name;
    const i32 r = GetCDImage({.imagePath = path,
                              .readMode = readMode,
                              .abortFlag = &abort_,
                              .totalSectors = &total_,
                              .doneSectors = &done_,
                              .continueOnError = continueOnError,
                              .report = &report_});
    notes_ = TakeNotes();
    return r;
  }

  std::string LogText() {
    theErrorLog.Open(1, "");
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }

  fs::path Host(const std::string& name) const { return dir_.path() / name; }
  Bytes Image(const std::string& name = "disc.kvx") const { return FileBytes(Host(name)); }

  // The files the read left in the scratch folder, the log aside.
  std::vector<std::string> FilesLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n != "burn.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The disc's sectors as they must appear in the image in readMode.
  Bytes Sector(i64 lba, i32 readMode) const {
    if (readMode == 0) return drive_->UserData(lba);
    return drive_->RawSector(lba);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<kvxsim::Drive> drive_;
  u32 abort_ = 0;
  ReadReport report_;
  u32 total_ = 0;
  u32 done_ = 0;
  std::vector<Note> notes_;
};

TEST_F(KvxReadTest, SingleSessionUserDataImageLayout) {
  Insert(Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(3)));
  ASSERT_EQ(Read(0), 1);

  const Bytes image = Image();
  ASSERT_EQ(image.size(), 307200u + 2048000u + 156u + kKvxdBytes);
  EXPECT_EQ(Slice(image, 0, 307200), Bytes(307200, 0));
  for (i64 lba = 0; lba < 1000; ++lba) {
    ASSERT_EQ(Slice(image, 307200 + lba * 2048, 2048), Sector(lba, 0)) << "lba " << lba;
  }

  const std::vector<Chunk> chunks = ChunksOf(image);
  ASSERT_EQ(IdsOf(chunks),
            (std::vector<std::string>{"CUEX", "DAOX", "SINF", "KVXD", "MTYP", "END!"}));
  EXPECT_EQ(chunks[0].data, (Bytes{0x41, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x6A,  //
                                   0x41, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x6A,  //
                                   0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                   0x41, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x03, 0xE8}));
  const Bytes& dao = chunks[1].data;
  ASSERT_EQ(dao.size(), 64u);
  EXPECT_EQ(Be32(&dao[0]), 64u);
  EXPECT_EQ(dao[18], 0);  // disc type CD
  EXPECT_EQ(dao[19], 1);  // the last session
  EXPECT_EQ(dao[20], 1);
  EXPECT_EQ(dao[21], 1);
  const u8* e = &dao[22];
  EXPECT_EQ(Bytes(e, e + 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00}));
  EXPECT_EQ(e[14], 0);  // mode code: mode 1 user data
  EXPECT_EQ(e[17], 1);
  EXPECT_EQ(Be64(e + 18), 0u);
  EXPECT_EQ(Be64(e + 26), 307200u);
  EXPECT_EQ(Be64(e + 34), 2355200u);
  EXPECT_EQ(chunks[2].data, (Bytes{0, 0, 0, 1}));
  // The mark "pregaps are disc sectors", no MCN, no ISRC.
  Bytes kvxd(18, 0);
  kvxd[3] = 1;
  EXPECT_EQ(chunks[3].data, kvxd);
  EXPECT_EQ(chunks[4].data, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(Slice(image, image.size() - 12, 4), (Bytes{'N', 'E', 'R', '5'}));
  EXPECT_EQ(Be64(&image[image.size() - 8]), 2355200u);

  // One 9070 with the sectors the image holds (the pregap's 150 and the track's 1000), a 9080
  // for the pregap, one 9100, a 9080 per block and the final one, 9110 with 1; no errors.
  ASSERT_GE(notes_.size(), 4u);
  EXPECT_EQ(notes_.front(), (Note{NOTIFY_READ_TOTAL, 1150}));
  EXPECT_EQ(notes_[1], (Note{NOTIFY_READ_PROGRESS, 150}));
  EXPECT_EQ(notes_[2], (Note{NOTIFY_TRACK_START, 0}));
  std::vector<u32> progress{150};
  for (u32 p = 150 + 32; p < 1150; p += 32) progress.push_back(p);
  progress.push_back(1150);
  progress.push_back(1150);
  EXPECT_EQ(ValuesOf(notes_, NOTIFY_READ_PROGRESS), progress);
  EXPECT_TRUE(ValuesOf(notes_, NOTIFY_READ_ERROR).empty());
  EXPECT_EQ(notes_.back(), (Note{NOTIFY_READ_RESULT, 1}));
  EXPECT_EQ(total_, 1150u);
  EXPECT_EQ(done_, 1150u);
  EXPECT_NE(LogText().find("Check read mode...\r\nAdjust read blocks to 32  \r\n"
                           "GetCDImage: Read image successful.<reutrn> \r\n"),
            std::string::npos);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  EXPECT_EQ(info->sectorCount, 1000u);
  EXPECT_EQ(info->trackCount, 1u);
  EXPECT_EQ(info->sessionCount, 1u);
  EXPECT_EQ(info->tracks[0].startLba, 0u);
  EXPECT_EQ(info->tracks[0].length, 1000u);
  EXPECT_EQ(info->tracks[0].fpos1, 0u);
  EXPECT_EQ(info->tracks[0].fpos2, 307200u);
  EXPECT_EQ(info->tracks[0].fpos3, 2355200u);
  EXPECT_EQ(info->bytesPerSector, 2048u);
  EXPECT_EQ(info->discClass, DISC_CLASS_CD);
  EXPECT_EQ(info->capacityBytes, 2048000u);
}

// Raw reads: the pregap is 150 generated sectors at 00:00:00 ... 00:01:74, each a complete mode 1
// sector (or mode 2 form 2 on a CD-ROM XA disc) with correct EDC and parity.
TEST_F(KvxReadTest, RawReadsCarryGeneratedPregaps) {
  struct Case {
    i32 readMode;
    kvxsim::TrackMode trackMode;
    u32 sectorSize;
    u8 modeCode;
    u8 discType;
    kvxsim::SectorKind pregapKind;
  } cases[] = {
      {1, kvxsim::TrackMode::Mode1, 2352, 5, 0, kvxsim::SectorKind::Mode1},
      {2, kvxsim::TrackMode::Mode1, 2448, 15, 0, kvxsim::SectorKind::Mode1},
      {1, kvxsim::TrackMode::Mode2Form1, 2352, 6, 32, kvxsim::SectorKind::Mode2Form2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "readMode " << c.readMode << " code " << int{c.modeCode});
    Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                        {Session{{Track::Data(1000, Content::MakePattern(5), c.trackMode)}}}));
    ASSERT_EQ(Read(c.readMode), 1);
    const Bytes image = Image();
    const u64 s = c.sectorSize;
    ASSERT_EQ(image.size(), 150 * s + 1000 * s + 156 + kKvxdBytes);
    for (int j = 0; j < 150; ++j) {
      const Bytes sector = Slice(image, j * s, s);
      ASSERT_EQ(Slice(sector, 0, 2352), ExpectedPregap(c.pregapKind, j)) << "pregap " << j;
      ASSERT_EQ(Slice(sector, 2352, s - 2352), Bytes(s - 2352, 0));
      // The header's time: 00, second, frame in BCD.
      ASSERT_EQ(sector[12], 0);
      ASSERT_EQ(sector[13], j / 75);
      ASSERT_EQ(sector[14], ((j % 75) / 10) << 4 | (j % 75) % 10);
    }
    if (c.pregapKind == kvxsim::SectorKind::Mode1) {
      std::array<u8, kvxsim::kRawSectorSize> last;
      std::memcpy(last.data(), &image[149 * s], last.size());
      EXPECT_TRUE(kvxsim::ParityValid(last, false));
    } else {
      EXPECT_EQ(Slice(image, 149 * s + 2348, 4), (Bytes{0x3F, 0x13, 0xB0, 0xBE}));
    }
    for (i64 lba = 0; lba < 1000; lba += 111) {
      ASSERT_EQ(Slice(image, (150 + lba) * s, 2352), Sector(lba, 1)) << "lba " << lba;
    }
    const std::vector<Chunk> chunks = ChunksOf(image);
    ASSERT_EQ(chunks.size(), 6u);
    const u8* e = &chunks[1].data[22];
    EXPECT_EQ(Be32(e + 10), c.sectorSize);
    EXPECT_EQ(e[14], c.modeCode);
    EXPECT_EQ(chunks[1].data[18], c.discType);
    EXPECT_EQ(Be64(e + 26), 150 * s);
    EXPECT_EQ(Be64(e + 34), 1150 * s);

    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
    EXPECT_EQ(info->bytesPerSector, c.sectorSize);
    EXPECT_EQ(info->sectorCount, 1000u);
    EXPECT_EQ(info->discType, c.discType);
    EXPECT_EQ(info->tracks[0].dataMode, c.trackMode == kvxsim::TrackMode::Mode1 ? 1 : 2);
    TearDown();
    SetUp();
  }
}

TEST_F(KvxReadTest, DvdIsReadAsUserDataWhateverTheModeAsked) {
  Insert(Medium::PressedData(MediumType::DvdRom, 1000, Content::MakePattern(9)));
  ASSERT_EQ(Read(1), 1);
  const Bytes image = Image();
  ASSERT_EQ(image.size(), 307200u + 2048000u + 156u + kKvxdBytes);
  EXPECT_EQ(Slice(image, 0, 307200), Bytes(307200, 0));
  EXPECT_EQ(Slice(image, 307200 + 500 * 2048, 2048), Sector(500, 0));
  const std::vector<Chunk> chunks = ChunksOf(image);
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks[3].id, "KVXD");
  EXPECT_EQ(chunks[4].id, "MTYP");
  EXPECT_EQ(chunks[4].data, (Bytes{0, 0, 0, 28}));
  EXPECT_EQ(Be32(&chunks[1].data[22 + 10]), 2048u);
  EXPECT_EQ(chunks[1].data[22 + 14], 0);
  // The reads themselves went out as READ(10), never as READ CD.
  EXPECT_EQ(drive_->CountOf(0xBE), 0u);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  EXPECT_EQ(info->discClass, DISC_CLASS_DVD);
  EXPECT_EQ(info->sectorCount, 1000u);
}

// Tracks 1-2 in session 1, track 3 in session 2: every session as the disc holds it, the first
// track behind the two generated seconds before LBA 0, the chunks of each session in turn, then
// the SINF chunks and the KVXD mark.
TEST_F(KvxReadTest, TwoSessionDisc) {
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                      {Session{{Track::Data(300, Content::MakePattern(1)),
                                Track::Data(200, Content::MakePattern(2))}},
                       Session{{Track::Data(100, Content::MakePattern(3))}}}));
  ASSERT_EQ(Read(1), 1);
  const Bytes image = Image();
  const u64 s = 2352;

  // Track 1: the generated pregap, 300 sectors. Track 2: 200, gapless. Track 3: the session's
  // pause of 150 sectors before it (its index 0, which the disc holds), 100.
  const u64 t1 = 0, t2 = t1 + (150 + 300) * s, t3 = t2 + 200 * s;
  const u64 end = t3 + (150 + 100) * s;
  EXPECT_EQ(Slice(image, t2, s), Sector(300, 1));
  EXPECT_EQ(Slice(image, t2 + 199 * s, s), Sector(499, 1));

  const std::vector<Chunk> chunks = ChunksOf(image);
  ASSERT_EQ(IdsOf(chunks), (std::vector<std::string>{"CUEX", "DAOX", "CUEX", "DAOX", "SINF", "SINF",
                                                     "KVXD", "MTYP", "END!"}));
  EXPECT_EQ(chunks[1].data[19], 0);
  EXPECT_EQ(chunks[3].data[19], 1);
  EXPECT_EQ(chunks[1].data[20], 1);
  EXPECT_EQ(chunks[1].data[21], 2);
  EXPECT_EQ(chunks[3].data[20], 3);
  EXPECT_EQ(chunks[3].data[21], 3);
  EXPECT_EQ(chunks[4].data, (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(chunks[5].data, (Bytes{0, 0, 0, 1}));
  const u8* e2 = &chunks[1].data[22 + 42];
  EXPECT_EQ(Be64(e2 + 18), t2);
  EXPECT_EQ(Be64(e2 + 34), t3);
  const u8* e3 = &chunks[3].data[22];
  EXPECT_EQ(Be64(e3 + 34), end);
  EXPECT_EQ(Be64(&image[image.size() - 8]), end);

  auto disc = std::make_unique<DiscInfo>();
  ASSERT_EQ(GetCDInfo(disc.get()), 1);
  ASSERT_EQ(disc->trackCount, 3u);
  const u32 start3 = disc->tracks[2].startLba;
  // The second session's cue sheet: lead-in 150 before track 3, lead-out after its 100 sectors.
  const Bytes& cue2 = chunks[2].data;
  ASSERT_EQ(cue2.size(), 32u);
  EXPECT_EQ(Be32(&cue2[4]), start3 - 150);
  EXPECT_EQ(cue2[9], 0x03);
  EXPECT_EQ(Be32(&cue2[28]), start3 + 100);
  EXPECT_EQ(Be32(&cue2[12]), start3 - 150);  // index 0: the pause is the track's pregap
  EXPECT_EQ(Be64(e3 + 18), t3);
  EXPECT_EQ(Be64(e3 + 26), t3 + 150 * s);
  EXPECT_EQ(Slice(image, t3 + 150 * s, s), Sector(start3, 1));
  EXPECT_EQ(Slice(image, t3, s), Sector(start3 - 150, 1));
  // What the image holds: the generated pregap, the tracks and the second session's pause.
  EXPECT_EQ(done_, 150 + 600u + 150);
  EXPECT_EQ(total_, done_);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  EXPECT_EQ(info->sessionCount, 2u);
  ASSERT_EQ(info->trackCount, 3u);
  const u32 sessions[] = {1, 1, 2};
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(info->tracks[i].session, sessions[i]) << i;
    EXPECT_EQ(info->tracks[i].trackNo, i + 1) << i;
    EXPECT_EQ(info->tracks[i].startLba, disc->tracks[i].startLba) << i;
  }
  // Row 0 ends where track 2 (gapless) begins; the last row is exact.
  EXPECT_EQ(info->tracks[0].length, 300u);
  EXPECT_EQ(info->tracks[2].length, 100u);
  EXPECT_EQ(info->tracks[1].fpos3, t3);
  EXPECT_EQ(info->tracks[2].pregapSectors, 150u);
}

// 70 tracks make a table of 4158 bytes; track numbers are BCD in the cue entries.
TEST_F(KvxReadTest, SeventyTracksReadAndParsedBack) {
  std::vector<Track> tracks;
  for (int i = 0; i < 70; ++i) tracks.push_back(Track::Data(20, Content::MakePattern(100 + i)));
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, {Session{tracks}}));
  ASSERT_EQ(Read(0), 1);
  const Bytes image = Image();
  const std::vector<Chunk> chunks = ChunksOf(image);
  ASSERT_EQ(chunks.size(), 6u);
  const u64 tableOffset = Be64(&image[image.size() - 8]);
  EXPECT_EQ(image.size() - tableOffset, 58u * 70 + 66 + 32 + kKvxdBytes);
  const Bytes& cue = chunks[0].data;
  ASSERT_EQ(cue.size(), 8u * (2 * 70 + 2));
  // Entries 1 + 2(t - 1) and 2 + 2(t - 1) belong to track t.
  EXPECT_EQ(cue[8 * (1 + 2 * 11) + 1], 0x12);
  EXPECT_EQ(cue[8 * (2 + 2 * 11) + 1], 0x12);
  EXPECT_EQ(cue[8 * (2 + 2 * 69) + 1], 0x70);
  EXPECT_EQ(cue[8 * 141 + 1], 0xAA);
  EXPECT_EQ(chunks[1].data[21], 70);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  ASSERT_EQ(info->trackCount, 70u);
  for (u32 i = 0; i < 70; ++i) {
    const TrackEntry& row = info->tracks[i];
    // Behind the two generated seconds, the gapless tracks follow one another.
    const u64 fpos2 = (150 + u64{i} * 20) * 2048;
    ASSERT_EQ(row.startLba, 20u * i) << i;
    ASSERT_EQ(row.fpos1, i == 0 ? 0 : fpos2) << i;
    ASSERT_EQ(row.fpos2, fpos2) << i;
    ASSERT_EQ(row.fpos3, fpos2 + 20 * 2048) << i;
    ASSERT_EQ(Slice(image, row.fpos2 + 19 * 2048, 2048), Sector(20 * i + 19, 0)) << i;
  }
}

// On a volume without large-file support the image goes on in x.kvx.001; read back as one
// stream it is the image a single file would hold, and the parser finds the table there.
TEST_F(KvxReadTest, SplitImageReadBackWhole) {
  Insert(Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(3)));
  ASSERT_EQ(Read(0, 1, "whole.kvx"), 1);
  const Bytes whole = Image("whole.kvx");

  CFileExt::PieceRule rule;
  rule.pieceLimit = 1500000;
  rule.volumeQuery = [](const std::string&, platform::VolumeInfo* v) {
    v->flags = 0;
    return true;
  };
  CFileExt::SetDefaultPieceRule(rule);
  ASSERT_EQ(Read(0), 1);
  Bytes pieces = Image("disc.kvx");
  EXPECT_EQ(pieces.size(), 1500000u);
  const Bytes second = Image("disc.kvx.001");
  pieces.insert(pieces.end(), second.begin(), second.end());
  EXPECT_FALSE(fs::exists(Host("disc.kvx.002")));
  EXPECT_EQ(pieces, whole);

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  EXPECT_STREQ(info->imagePath[0], "T:\\disc.kvx");
  EXPECT_STREQ(info->imagePath[1], "T:\\disc.kvx.001");
  EXPECT_STREQ(info->imagePath[2], "");
  EXPECT_EQ(info->sectorCount, 1000u);
  EXPECT_EQ(info->tracks[0].fpos3, 2355200u);
}

// Two failing blocks in a row with the probe answering 100: the second block and the 68 sectors
// after it are written as zeros and reading resumes 100 sectors after the second block's start.
// The good block there makes every sector left as zeros be read once more on its own: only the
// unreadable ones stay zero.
TEST_F(KvxReadTest, FailingRunIsSkippedByTheProbedDistance) {
  Insert(Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(4)));
  drive_->AddFault(kvxsim::Fault::Unreadable(64, 127));
  // Sector 196 is where the probe from 96 looks first; it fails that once only.
  drive_->AddFault(kvxsim::Fault::FailTimes(196, 196, 1));
  ASSERT_EQ(Read(0), 1);
  EXPECT_EQ(drive_->Faults()[1].hits, 1u);

  const Bytes image = Image();
  ASSERT_EQ(image.size(), 307200u + 2048000u + 156u + kKvxdBytes);
  for (i64 lba = 0; lba < 1000; ++lba) {
    // 64..95: the first failure, retried sector by sector (all bad); 96..195 skipped, then read
    // again one by one when 196 read well: 96..127 stay bad, 128..195 are the disc's.
    const Bytes expected = lba >= 64 && lba < 128 ? Bytes(2048, 0) : Sector(lba, 0);
    ASSERT_EQ(Slice(image, 307200 + lba * 2048, 2048), expected) << "lba " << lba;
  }
  std::vector<u32> errors;
  for (u32 lba = 64; lba < 96; ++lba) errors.push_back(lba);
  errors.push_back(64);
  errors.push_back(196);
  for (u32 lba = 64; lba < 128; ++lba) errors.push_back(lba);
  EXPECT_EQ(ValuesOf(notes_, NOTIFY_READ_ERROR), errors);
  EXPECT_EQ(notes_.back(), (Note{NOTIFY_READ_RESULT, 1}));
  EXPECT_EQ(done_, 1150u);
  EXPECT_EQ(report_.zeroRanges, (std::vector<LbaRange>{{64, 127}}));
}

// A skip near the track's end stops there: the next track's data stays where it belongs.
TEST_F(KvxReadTest, SkipStopsAtTheTrackEnd) {
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                      {Session{{Track::Data(150, Content::MakePattern(1)),
                                Track::Data(300, Content::MakePattern(2))}}}));
  drive_->AddFault(kvxsim::Fault::Unreadable(64, 149));
  drive_->AddFault(kvxsim::Fault::FailTimes(196, 196, 1));
  ASSERT_EQ(Read(0), 1);
  const Bytes image = Image();
  const u64 t2 = (150 + 150) * 2048;
  ASSERT_EQ(image.size(), t2 + 300 * 2048 + 58 * 2 + 66 + 32 + kKvxdBytes);
  EXPECT_EQ(Slice(image, 150 * 2048 + 63 * 2048, 2048), Sector(63, 0));
  EXPECT_EQ(Slice(image, 150 * 2048 + 64 * 2048, 86 * 2048), Bytes(86 * 2048, 0));
  for (i64 lba = 150; lba < 450; lba += 7) {
    ASSERT_EQ(Slice(image, t2 + (lba - 150) * 2048, 2048), Sector(lba, 0)) << lba;
  }
  // The probe from 96 answered 100, but reading resumes at the track's end, 150; the zeros are
  // tried once more before the next track.
  EXPECT_EQ(drive_->Faults()[1].hits, 1u);
  const std::vector<u32> errors = ValuesOf(notes_, NOTIFY_READ_ERROR);
  ASSERT_EQ(errors.size(), 32u + 2 + 86);
  EXPECT_EQ(errors[32], 64u);
  EXPECT_EQ(errors[33], 150u);
  EXPECT_EQ(report_.zeroRanges, (std::vector<LbaRange>{{64, 149}}));
}

// The host stops the read during track 2 of 4: tracks 3 and 4 are announced but not read, the
// image goes with all its pieces and the flag is back at 0.
TEST_F(KvxReadTest, HostAbortDuringTheSecondOfFourTracks) {
  std::vector<Track> tracks;
  for (int i = 0; i < 4; ++i) tracks.push_back(Track::Data(400, Content::MakePattern(i)));
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, {Session{tracks}}));
  drive_->AddFault(kvxsim::Fault::Slow(400, 799, 2));
  CFileExt::PieceRule rule;
  rule.pieceLimit = 1000000;
  rule.volumeQuery = [](const std::string&, platform::VolumeInfo* v) {
    v->flags = 0;
    return true;
  };
  CFileExt::SetDefaultPieceRule(rule);

  // The host's side: once track 2 is under way, ask the reader to stop.
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop.load()) {
      if (std::atomic_ref<u32>(done_).load() > 450) {
        std::atomic_ref<u32>(abort_).store(1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const i32 result = Read(0);
  stop.store(true);
  host.join();

  EXPECT_EQ(result, 2);
  EXPECT_EQ(abort_, 0u);
  EXPECT_TRUE(FilesLeft().empty());
  EXPECT_EQ(ValuesOf(notes_, NOTIFY_TRACK_START), (std::vector<u32>{0, 400, 800, 1200}));
  ASSERT_GE(notes_.size(), 2u);
  EXPECT_EQ(notes_[notes_.size() - 2], (Note{NOTIFY_READ_PROGRESS, 150 + 4 * 400}));
  EXPECT_EQ(notes_.back(), (Note{NOTIFY_READ_RESULT, 2}));
  // No sector of tracks 3 and 4 was asked for, not even for a probe.
  for (const kvxsim::LoggedCommand& c : drive_->Log()) {
    if (c.opcode() != 0x28) continue;
    EXPECT_LT(Be32(&c.cdb[2]), 800u);
  }
  EXPECT_NE(LogText().find("GetCDImage: User abort!<return> \r\n"), std::string::npos);
}

// Every way a read can fail: its result, its notifications, its log line, and no image left.
TEST_F(KvxReadTest, FailuresLeaveNoImageBehind) {
  struct Case {
    const char* name;
    std::function<void(KvxReadTest&)> arrange;
    std::string path;
    i32 continueOnError;
    i32 result;
    std::vector<u32> resultNotes;  // the 9110 values posted
    bool posted;                   // anything posted at all
    const char* logLine;
  };
  const Medium disc = Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(3));
  const std::vector<Case> cases = {
      {"empty drive",
       [](KvxReadTest& t) { t.Insert(Medium::NoMedium()); },
       "disc.kvx",
       1,
       -1,
       {0},
       true,
       "GetCDImage: no meidum or door opened \r\n"},
      {"blank disc",
       [](KvxReadTest& t) { t.Insert(Medium::Make(MediumType::CdR, kvxsim::DiscState::Blank)); },
       "disc.kvx",
       1,
       -1,
       {0},
       true,
       "GetCDImage: blank disc, nothing to read \r\n"},
      {"no such folder",
       [&](KvxReadTest& t) { t.Insert(disc); },
       "missing\\disc.kvx",
       1,
       0,
       {0},
       true,
       "KVX/NRG: Can't create file T:\\missing\\disc.kvx(size:1M).<return>  \r\n"},
      {"out of memory",
       [&](KvxReadTest& t) {
         t.Insert(disc);
         FailChunkAllocations(1);
       },
       "disc.kvx",
       1,
       -3,
       {0},
       true,
       "GetCDImage: not enough memory.<return> \r\n"},
      {"no sector reads in any mode",
       [&](KvxReadTest& t) {
         t.Insert(disc);
         t.drive_->AddFault(kvxsim::Fault::Unreadable(0, 999));
       },
       "disc.kvx",
       1,
       -4,
       {},
       false,
       "Check read mode...\r\n"},
      {"unreadable block, no going on",
       [&](KvxReadTest& t) {
         t.Insert(disc);
         t.drive_->AddFault(kvxsim::Fault::Unreadable(500, 510));
       },
       "disc.kvx",
       0,
       0,
       {0},
       true,
       "GetCDImage: becourse error return.<return> \r\n"},
      {"piece cannot be created",
       [&](KvxReadTest& t) {
         t.Insert(disc);
         CFileExt::PieceRule rule;
         rule.pieceLimit = 1000000;
         rule.volumeQuery = [](const std::string&, platform::VolumeInfo* v) {
           v->flags = 0;
           return true;
         };
         CFileExt::SetDefaultPieceRule(rule);
         fs::create_directory(t.Host("disc.kvx.002"));
       },
       "disc.kvx",
       1,
       0,
       {0},
       true,
       "GetCDImage: becourse error return.<return> \r\n"},
      // A full volume, seen when a block is sent midway, or only when the image is closed.
      {"volume full midway",
       [&](KvxReadTest& t) {
         t.Insert(disc);
         fs::create_symlink("/dev/full", t.Host("disc.kvx"));
       },
       "disc.kvx",
       1,
       0,
       {0},
       true,
       "GetCDImage: becourse error return.<return> \r\n"},
      {"volume full at the close",
       [&](KvxReadTest& t) {
         t.Insert(Medium::PressedData(MediumType::CdRom, 200, Content::MakePattern(3)));
         fs::create_symlink("/dev/full", t.Host("disc.kvx"));
       },
       "disc.kvx",
       1,
       0,
       {0},
       true,
       "GetCDImage: becourse error return.<return> \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    EXPECT_EQ(Read(0, c.continueOnError, c.path), c.result);
    EXPECT_EQ(ValuesOf(notes_, NOTIFY_READ_RESULT), c.resultNotes);
    EXPECT_EQ(!notes_.empty(), c.posted);
    const std::string log = LogText();
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    std::vector<std::string> left = FilesLeft();
    std::erase(left, "disc.kvx.002");  // the folder that stood in the way
    EXPECT_TRUE(left.empty()) << left.front();
    fs::remove_all(Host("disc.kvx.002"));
    TearDown();
    SetUp();
  }
}

// A disc of data and audio tracks read and parsed back gives its track table: starts, sessions,
// modes, and lengths up to the next track's index 0 (its start: the tracks of a session are
// gapless; the second session's first track has the pause after the lead-in as its pregap). The
// last track being audio, the label is "Audio".
TEST_F(KvxReadTest, RoundTripGivesTheTrackTableBack) {
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                      {Session{{Track::Data(400, Content::MakePattern(1)),
                                Track::Audio(500, Content::MakePattern(2))}},
                       Session{{Track::Data(300, Content::MakePattern(3),
                                            kvxsim::TrackMode::Mode1),
                                Track::Audio(250, Content::MakePattern(4))}}}));
  ASSERT_EQ(Read(1), 1);
  auto disc = std::make_unique<DiscInfo>();
  ASSERT_EQ(GetCDInfo(disc.get()), 1);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);

  ASSERT_EQ(info->trackCount, disc->trackCount);
  EXPECT_EQ(info->sessionCount, disc->sessionCount);
  for (u32 i = 0; i < disc->trackCount; ++i) {
    const TrackEntry& want = disc->tracks[i];
    const TrackEntry& got = info->tracks[i];
    EXPECT_EQ(got.session, want.session) << i;
    EXPECT_EQ(got.trackNo, want.trackNo) << i;
    EXPECT_EQ(got.startLba, want.startLba) << i;
    EXPECT_EQ(got.dataMode, want.dataMode) << i;
    const bool lastOfSession = i + 1 == disc->trackCount || disc->tracks[i + 1].session != want.session;
    // The disc's tracks are gapless: each runs up to the next one's start.
    const u32 length = lastOfSession ? want.length : disc->tracks[i + 1].startLba - want.startLba;
    EXPECT_EQ(got.length, length) << i;
    const bool firstOfLaterSession = i > 0 && disc->tracks[i - 1].session != want.session;
    EXPECT_EQ(got.pregapSectors, firstOfLaterSession ? 150u : 0u) << i;
    EXPECT_EQ(got.fpos3 - got.fpos2, length * 2352ull) << i;
  }
  EXPECT_STREQ(info->volumeLabel, "Audio");
  EXPECT_EQ(info->tracks[1].dataMode, DATA_MODE_UNKNOWN);

  const Bytes image = Image();
  const TrackEntry& audio = info->tracks[1];
  EXPECT_EQ(Slice(image, audio.fpos2 + 10 * 2352, 2352), Sector(disc->tracks[1].startLba + 10, 1));
}

// A KVX image of a data CD renamed .nrg, given to NRG readers that know nothing of this
// library: the user data comes back as the ISO the disc was made from, the track list as the
// disc's.
TEST_F(KvxReadTest, OutsideNrgReadersTakeTheImage) {
  if (!HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage not installed";
  const fs::path src = Host("src");
  fs::create_directories(src);
  for (int i = 1; i <= 3; ++i) {
    std::ofstream f(src / ("file" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int k = 0; k < 40000 * i; ++k) f.put(static_cast<char>((k * 7 + i) & 0xFF));
  }
  const fs::path iso = Host("made.iso");
  ASSERT_EQ(std::system(("genisoimage -quiet -R -V KVXORACLE -o '" + iso.string() + "' '" +
                         src.string() + "'")
                            .c_str()),
            0);
  const Bytes isoBytes = FileBytes(iso);
  ASSERT_EQ(isoBytes.size() % 2048, 0u);
  const u32 sectors = static_cast<u32>(isoBytes.size() / 2048);

  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                      {Session{{Track::Data(0, Content::MakeIso(iso.string()))}}}));
  ASSERT_EQ(Read(0), 1);
  const Bytes image = Image();
  fs::copy_file(Host("disc.kvx"), Host("disc.nrg"));

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.nrg", info.get()), 1);
  EXPECT_EQ(std::string(info->volumeLabel), "KVXORACLE" + std::string(21, ' '));

  bool any = false;
  if (HaveTool("iat")) {
    any = true;
    const std::string out = RunTool("iat '" + Host("disc.nrg").string() + "' '" +
                                    Host("iat.iso").string() + "'", Host("iat.txt"));
    EXPECT_EQ(FileBytes(Host("iat.iso")), isoBytes) << out;
  }
  if (HaveTool("nrg2iso")) {
    any = true;
    // nrg2iso drops the first pregap and copies the rest, table included.
    const std::string out = RunTool("nrg2iso '" + Host("disc.nrg").string() + "' '" +
                                    Host("nrg2iso.iso").string() + "'", Host("nrg2iso.txt"));
    const Bytes copied = FileBytes(Host("nrg2iso.iso"));
    EXPECT_EQ(Slice(copied, 0, isoBytes.size()), isoBytes) << out;
    EXPECT_EQ(copied.size(), isoBytes.size() + 156 + kKvxdBytes) << out;
  }
  if (HaveTool("cd-info")) {
    any = true;
    const std::string out = RunTool("cd-info --no-header --no-device-info --nrg-file '" +
                                    Host("disc.nrg").string() + "'", Host("cd-info.txt"));
    EXPECT_NE(out.find("  1: 00:02:00  000000 data"), std::string::npos) << out;
    const std::string leadOut =
        fmt::format("170: {:02}:{:02}:{:02}  {:06} leadout", (sectors + 150) / 4500,
                    (sectors + 150) / 75 % 60, (sectors + 150) % 75, sectors);
    EXPECT_NE(out.find(leadOut), std::string::npos) << out;
  }
  if (!any) GTEST_SKIP() << "no NRG reader installed";
}

// A mixed-mode CD read raw: the audio track's real samples land behind its pregap, its cue
// entries say audio (0x01) so that NRG readers take it as audio, and our parser reads it back.
TEST_F(KvxReadTest, MixedModeDiscKeepsItsAudio) {
  Track audio = Track::Audio(300, Content::MakePattern(8));
  audio.start = 1000 + 150;
  Insert(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                      {Session{{Track::Data(1000, Content::MakePattern(7)), audio}}}));
  ASSERT_EQ(Read(1), 1);
  const Bytes image = Image();
  const u64 s = 2352;
  const u64 t2 = (150 + 1000 + 150) * s;  // the audio track's first sector
  for (i64 lba = 1150; lba < 1450; lba += 37) {
    ASSERT_EQ(Slice(image, t2 + (lba - 1150) * s, s), Sector(lba, 1)) << "lba " << lba;
  }
  const std::vector<Chunk> chunks = ChunksOf(image);
  ASSERT_GE(chunks.size(), 2u);
  const Bytes& cue = chunks[0].data;
  ASSERT_EQ(cue.size(), 6u * 8);
  // lead-in, track 1 index 0 and 1, track 2 index 0 and 1, lead-out
  const std::vector<u8> controls = {cue[0], cue[8], cue[16], cue[24], cue[32], cue[40]};
  EXPECT_EQ(controls, (std::vector<u8>{0x41, 0x41, 0x41, 0x01, 0x01, 0x01}));
  EXPECT_EQ(chunks[1].data[22 + 42 + 14], 7) << "audio mode code";

  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(PraseFile("T:\\disc.kvx", info.get()), 1);
  ASSERT_EQ(info->trackCount, 2u);
  EXPECT_EQ(info->tracks[0].dataMode, 1);
  EXPECT_EQ(info->tracks[1].dataMode, 15);
  EXPECT_EQ(info->tracks[1].startLba, 1150u);
  EXPECT_EQ(info->tracks[1].fpos2, t2);
}

// The pregap builder on its own: sizes per read mode and the XA sector's constant EDC.
TEST(BuildPregapSector, SizesAndContent) {
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  std::array<u8, 2448> buffer;
  buffer.fill(0xEE);
  EXPECT_EQ(BuildPregapSector(buffer.data(), 0, 0, *disc, 0), 2048u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Bytes(2448, 0));
  buffer.fill(0xEE);
  EXPECT_EQ(BuildPregapSector(buffer.data(), 1, 74, *disc, 2), 2448u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2352), ExpectedPregap(kvxsim::SectorKind::Mode1, 149));
  EXPECT_EQ(Bytes(buffer.begin() + 2352, buffer.end()), Bytes(96, 0));

  disc->discType = DISC_TYPE_CDXA;
  EXPECT_EQ(BuildPregapSector(buffer.data(), 0, 16, *disc, 1), 2352u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2352), ExpectedPregap(kvxsim::SectorKind::Mode2Form2, 16));
  EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.begin() + 24), (Bytes{0, 0, 0x20, 0, 0, 0, 0x20, 0}));
  EXPECT_EQ(Bytes(buffer.begin() + 2348, buffer.begin() + 2352), (Bytes{0x3F, 0x13, 0xB0, 0xBE}));
}

}  // namespace
