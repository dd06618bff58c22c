#include "image/CueImage.h"

#include <gtest/gtest.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/ReaderSupport.h"
#include "image/SectorEncoder.h"
#include "image/GetImageInfo.h"
#include "image/MdsImage.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EndsWith;
using testsupport::Note;
using testsupport::TakeNotes;
using testsupport::ValuesOf;

using kvxsim::Content;
using kvxsim::Fault;
using kvxsim::Track;

std::set<u32> Range(u32 first, u32 last) {
  std::set<u32> s;
  for (u32 l = first; l <= last; ++l) s.insert(l);
  return s;
}

std::vector<u32> Lbas(u32 first, u32 last) {
  std::vector<u32> v;
  for (u32 l = first; l <= last; ++l) v.push_back(l);
  return v;
}

std::vector<std::string> gBoxes;
void RecordBox(const char* text, void*) { gBoxes.emplace_back(text); }

// Message boxes are recorded instead of shown, for every test here.
class MessageBoxes {
 protected:
  MessageBoxes() {
    gBoxes.clear();
    KvxSetMessageBoxHandler(&RecordBox, nullptr);
  }
  ~MessageBoxes() { KvxSetMessageBoxHandler(nullptr, nullptr); }
};

kvxsim::Medium CdOf(std::vector<Track> tracks) {
  return kvxsim::Medium::Make(kvxsim::MediumType::CdRom, kvxsim::DiscState::Complete,
                              {kvxsim::Session{std::move(tracks)}});
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "burn.log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CueReadTest : public DriveFixture, protected MessageBoxes {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    TakeNotes();
  }

  // A burner reports each track's own size (READ TRACK INFORMATION), so the tracks add up to the
  // disc; a reader's table from the full TOC would leave 150 sectors of every track out.
  void UseDisc(kvxsim::Medium medium, kvxsim::Personality personality = kvxsim::Personality::Burner()) {
    Attach(std::move(personality), std::move(medium));
  }

  i32 Read(const std::string& path = "T:\\disc.cue", i32 continueOnError = 1, i32 readMode = 0) {
    return GetCDimageCUE({.imagePath = path,
                          .readMode = readMode,
                          .abortFlag = &abort_,
                          .totalSectors = &total_,
                          .doneSectors = &done_,
                          .continueOnError = continueOnError,
                          .report = &report_});
  }

  std::string File(const std::string& name) { return testsupport::ReadAll(dir_.path() / name); }

  // The BIN must hold the drive's raw sector for every LBA of [first, first + count) at
  // consecutive offsets from `offset`, except zeros exactly where `zeros` says.
  void ExpectSectors(const std::string& bin, u64 offset, u32 first, u32 count, const std::set<u32>& zeros = {}) {
    const std::string zero(2352, '\0');
    for (u32 i = 0; i < count; ++i) {
      const u32 lba = first + i;
      const u64 at = offset + static_cast<u64>(i) * 2352;
      ASSERT_LE(at + 2352, bin.size()) << "BIN ends before LBA " << lba;
      const std::string got = bin.substr(at, 2352);
      // Compared as a whole: a failure names the LBA without printing 2352 bytes twice.
      if (zeros.count(lba)) {
        ASSERT_TRUE(got == zero) << "LBA " << lba << " should be zeros";
      } else {
        const std::vector<u8> want = drive_->RawSector(lba);
        ASSERT_TRUE(got == std::string(want.begin(), want.end())) << "LBA " << lba << " is not its own sector";
      }
    }
  }

  // The sector counts of the READ(10) and READ CD commands the drive saw, in order.
  std::vector<u32> ReadCounts(u8 opcode) const {
    std::vector<u32> counts;
    for (const kvxsim::LoggedCommand& c : drive_->Log()) {
      if (c.opcode() != opcode) continue;
      counts.push_back(opcode == 0x28 ? bytes::LoadBe16(&c.cdb[7]) : bytes::LoadBe24(&c.cdb[6]));
    }
    return counts;
  }

  u32 abort_ = 0;
  ReadReport report_;
  u32 total_ = 0;
  u32 done_ = 0;
};

TEST_F(CueReadTest, DataAndAudioTracksMakeTheBinAndTheSheet) {
  UseDisc(CdOf({Track::Data(1000, Content::MakePattern(3)), Track::Audio(300, Content::MakePattern(4))}));
  ASSERT_EQ(Read(), 1);
  const std::vector<Note> notes = TakeNotes();
  const std::vector<u32> starts = ValuesOf(notes, 9100);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0u);
  const u32 first = starts[1];  // the first track's length as the disc's table gives it
  const u32 sectors = first + 300;
  EXPECT_EQ(notes.front(), (Note{9070, sectors}));
  EXPECT_EQ(notes.back(), (Note{9110, 1}));
  EXPECT_TRUE(ValuesOf(notes, 9090).empty());
  // 32 at a time, each track ending in a shorter chunk (1000 sectors end with 8), then the total.
  std::vector<u32> progress;
  for (u32 d = 32; d < first; d += 32) progress.push_back(d);
  progress.push_back(first);
  for (u32 d = first + 32; d < sectors; d += 32) progress.push_back(d);
  progress.push_back(sectors);
  progress.push_back(sectors);
  EXPECT_EQ(ValuesOf(notes, 9080), progress);
  EXPECT_EQ(total_, sectors);
  EXPECT_EQ(done_, sectors);

  const std::string bin = File("disc.bin");
  EXPECT_EQ(bin.size(), static_cast<u64>(sectors) * 2352);
  ExpectSectors(bin, 0, 0, sectors);
  const std::string index = fmt::format("{:02}:{:02}:{:02}", first / 4500, first % 4500 / 75, first % 75);
  EXPECT_EQ(File("disc.cue"),
            "FILE \"disc.bin\" BINARY\r\n"
            "  TRACK 01 MODE1/2352\r\n"
            "    INDEX 01 00:00:00\r\n"
            "  TRACK 02 AUDIO\r\n"
            "    INDEX 01 " + index + "\r\n");
  // Everything is read raw, the read-mode check and the block-count probe included.
  EXPECT_TRUE(ReadCounts(0x28).empty());
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageCUE: Read complete successfully \r\n"));
}

// The drive builds every raw sector itself; the ones the BIN holds must pass our own EDC and
// P/Q, and carry their own address.
// A host that passes a report of its own gets it filled, and a read without one fills none.
TEST_F(CueReadTest, TheRequestsOwnReportIsFilled) {
  Track audio = Track::Audio(200, Content::MakePattern(6));
  audio.pregap = 75;
  UseDisc(CdOf({Track::Data(100, Content::MakePattern(5)), audio}));
  ReadReport own;
  ReadRequest request{.imagePath = "T:\\disc.cue",
                      .abortFlag = &abort_,
                      .totalSectors = &total_,
                      .doneSectors = &done_};
  request.report = &own;
  ASSERT_EQ(GetCDimageCUE(request), 1);
  EXPECT_TRUE(own.started);
  EXPECT_EQ(own.imageSectors, 375u);
  EXPECT_EQ(own.pregapSectors, 75u);
  EXPECT_TRUE(own.subchannelQ);
  // The next read without a report of its own leaves this one as it was.
  const ReadReport before = own;
  request.report = nullptr;
  ASSERT_EQ(GetCDimageCUE(request), 1);
  EXPECT_EQ(own.imageSectors, before.imageSectors);
  EXPECT_EQ(own.zeroRanges, before.zeroRanges);
}

TEST_F(CueReadTest, DataSectorsCarryTheirAddressEdcAndParity) {
  struct Case {
    kvxsim::TrackMode mode;
    const char* sheetMode;
  };
  for (const Case& c : {Case{kvxsim::TrackMode::Mode1, "MODE1/2352"}, Case{kvxsim::TrackMode::Mode2Form1, "MODE2/2352"}}) {
    SCOPED_TRACE(c.sheetMode);
    UseDisc(CdOf({Track::Data(300, Content::MakePattern(9), c.mode)}));
    ASSERT_EQ(Read(), 1);
    TakeNotes();
    EXPECT_NE(File("disc.cue").find(std::string("  TRACK 01 ") + c.sheetMode + "\r\n"), std::string::npos);
    const std::string bin = File("disc.bin");
    ASSERT_EQ(bin.size(), 300u * 2352);
    const bool mode1 = c.mode == kvxsim::TrackMode::Mode1;
    for (u32 lba = 0; lba < 300; ++lba) {
      std::array<u8, 2352> sector;
      std::memcpy(sector.data(), bin.data() + static_cast<size_t>(lba) * 2352, 2352);
      std::array<u8, 16> header;
      WriteSectorHeader(header.data(), mode1 ? 1 : 2, lba);
      ASSERT_EQ(std::memcmp(sector.data(), header.data(), 16), 0) << "LBA " << lba;
      const u32 edcEnd = mode1 ? 2063 : 2071;
      ASSERT_EQ(ComputeEdc(sector.data(), mode1 ? 0 : 16, edcEnd), bytes::LoadLe32(&sector[edcEnd + 1]))
          << "LBA " << lba;
      std::array<u8, 2352> again = sector;
      if (!mode1) std::memset(again.data() + 12, 0, 4);  // mode 2 parity counts the header as zero
      ComputeEccP(again.data());
      ComputeEccQ(again.data());
      ASSERT_EQ(std::memcmp(again.data() + 2076, sector.data() + 2076, 276), 0) << "LBA " << lba;
    }
  }
}

TEST_F(CueReadTest, DriveTakingAtMost20SectorsIsReadIn20s) {
  kvxsim::Personality narrow = kvxsim::Personality::Burner();
  narrow.maxTransferSectors = 20;
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 110, Content::MakePattern(5)), narrow);
  ASSERT_EQ(Read(), 1);
  // The read-mode check takes one sector; the probe fails 12 times (32 down to 21) before 20
  // reads; then the data.
  EXPECT_EQ(ReadCounts(0xBE), (std::vector<u32>{1, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                                                20, 20, 20, 20, 20, 10}));
  EXPECT_EQ(ValuesOf(TakeNotes(), 9080), (std::vector<u32>{20, 40, 60, 80, 100, 110, 110}));
  const std::string bin = File("disc.bin");
  EXPECT_EQ(bin.size(), 110u * 2352);
  ExpectSectors(bin, 0, 0, 110);
}

// A reader-only drive's table from the full TOC leaves a short disc's only track below zero
// sectors long; the reader stops at the disc's end all the same (and the host's abort stops a
// runaway read here before it fills the volume).
TEST_F(CueReadTest, ReaderOnlyDriveNeverReadsPastTheDisc) {
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, Content::MakePattern(6)),
          kvxsim::Personality::CdReader());
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    while (!finished.load()) {
      if (std::atomic_ref<u32>(done_).load() > 1000) std::atomic_ref<u32>(abort_).store(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const i32 result = Read();
  finished.store(true);
  watchdog.join();
  ASSERT_EQ(result, 1);
  const std::string bin = File("disc.bin");
  EXPECT_EQ(bin.size(), 100u * 2352);
  ExpectSectors(bin, 0, 0, 100);
  EXPECT_EQ(File("disc.cue"), "FILE \"disc.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n");
}

// Whatever is lost, every other sector keeps its own offset, and the BIN ends with exactly the
// disc's sector count. Every failed chunk is read again sector by sector once the drive reads
// again (or at the track's end): only sectors that do not read stay zero.
TEST_F(CueReadTest, FailedChunksAreRepairedInPlace) {
  struct Case {
    const char* name;
    u32 length;
    std::vector<Fault> faults;
    std::set<u32> zeros;
    std::vector<u32> errors;  // the 9090 values in order
  };
  auto then = [](std::vector<u32> v, const std::vector<u32>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"chunk fails once", 300, {Fault::FailTimes(32, 63, 1, 0xBE)}, {}, {32}},
      {"one bad sector", 300, {Fault::Unreadable(40, 40)}, {40}, {32, 40}},
      {"two failing chunks in a row", 300, {Fault::Unreadable(64, 127)}, Range(64, 127), then({64, 96}, Lbas(64, 127))},
      // Every chunk of a run is read again, not only its last: the good sectors of the first
      // ones are not lost.
      {"three chunks in a row, one bad sector each", 300,
       {Fault::Unreadable(40, 40), Fault::Unreadable(70, 70), Fault::Unreadable(100, 100)},
       {40, 70, 100}, {32, 64, 96, 40, 70, 100}},
      // A run at the track's end is read again before the track is done.
      {"run to the track's end", 300, {Fault::Unreadable(240, 299)}, Range(240, 299),
       then({224, 256, 288}, Lbas(240, 299))},
      // The chunk after the failed one is the track's shortened last chunk (4 sectors): the
      // whole failed chunk is read again all the same.
      {"before a short last chunk", 100, {Fault::FailTimes(64, 95, 1, 0xBE)}, {}, {64}},
      {"bad sector before a short last chunk", 100, {Fault::Unreadable(70, 70)}, {70}, {64, 70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, c.length, Content::MakePattern(11)));
    for (const Fault& f : c.faults) drive_->AddFault(f);
    ASSERT_EQ(Read(), 1);
    const std::vector<Note> notes = TakeNotes();
    EXPECT_EQ(ValuesOf(notes, 9090), c.errors);
    EXPECT_EQ(ValuesOf(notes, 9080).back(), c.length);
    EXPECT_EQ(notes.back(), (Note{9110, 1}));
    const std::string bin = File("disc.bin");
    EXPECT_EQ(bin.size(), static_cast<u64>(c.length) * 2352);
    ExpectSectors(bin, 0, 0, c.length, c.zeros);
    // The report names exactly the sectors that are zeros in the BIN.
    std::set<u32> reported;
    for (const LbaRange& r : report_.zeroRanges) {
      for (u32 l = r.first; l <= r.last; ++l) reported.insert(l);
    }
    EXPECT_EQ(reported, c.zeros);
    EXPECT_EQ(report_.zeroFilled, c.zeros.size());
  }
}

TEST_F(CueReadTest, StoppingFailuresDeleteSheetAndBin) {
  struct Case {
    const char* name;
    i32 continueOnError;
    bool fullVolume;
    std::vector<Note> notes;
  };
  const Case cases[] = {
      {"read error, continueOnError 0",
       0,
       false,
       {{9070, 200}, {9100, 0}, {9080, 32}, {9080, 64}, {9080, 96}, {9090, 96}, {9110, 0}}},
      // The BIN's bytes are sent in blocks: a full volume shows when the first one is, here as
      // the repair of the skipped sectors moves back.
      {"BIN cannot be written",
       1,
       true,
       {{9070, 200},
        {9100, 0},
        {9080, 32},
        {9080, 64},
        {9080, 96},
        {9090, 96},
        {9080, 128},
        {9110, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 200, Content::MakePattern(5)));
    drive_->AddFault(Fault::Unreadable(100, 100));
    if (c.fullVolume) fs::create_symlink("/dev/full", dir_.path() / "disc.bin");
    theErrorLog.Open(0, "");
    ASSERT_EQ(Read("T:\\disc.cue", c.continueOnError), 0);
    EXPECT_TRUE(FilesIn(dir_.path()).empty());
    EXPECT_TRUE(fs::exists("/dev/full"));
    EXPECT_EQ(TakeNotes(), c.notes);
    EXPECT_TRUE(EndsWith(LogText(), "GetCDimageCUE: becourse error return \r\n"));
  }
}

TEST_F(CueReadTest, AbortHalfwayDeletesSheetAndBin) {
  UseDisc(CdOf({Track::Data(320, Content::MakePattern(1)), Track::Data(64, Content::MakePattern(2))}));
  // Slow enough that the host's abort lands well inside the first track.
  drive_->AddFault(Fault::Slow(0, 400, 1));
  std::thread host([this] {
    while (std::atomic_ref<u32>(done_).load() < 96) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic_ref<u32>(abort_).store(1);
  });
  const i32 result = Read();
  host.join();
  EXPECT_EQ(result, 2);
  EXPECT_EQ(abort_, 0u);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
  const std::vector<Note> notes = TakeNotes();
  ASSERT_GE(notes.size(), 3u);
  const u32 sectors = notes.front().value;
  EXPECT_EQ(notes[notes.size() - 2], (Note{9080, sectors}));
  EXPECT_EQ(notes.back(), (Note{9110, 2}));
  EXPECT_EQ(ValuesOf(notes, 9100).size(), 2u);  // the second track is still announced
  EXPECT_LT(ValuesOf(notes, 9080).size(), 10u);
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageCUE: User abort! \r\n"));
}

// A disc that gives nothing to read, or one that the format cannot hold, is refused before any
// file is made: a sheet and a BIN already at the paths stay as they were.
TEST_F(CueReadTest, RefusedBeforeAnyFileIsWritten) {
  struct Case {
    const char* name;
    kvxsim::Medium medium;
    kvxsim::Personality personality;
    std::vector<Fault> faults;
    std::string path;
    i32 result;
    std::vector<std::string> boxes;
    std::string log;
  };
  const kvxsim::Personality burner = kvxsim::Personality::Burner();
  const Case cases[] = {
      {"two sessions",
       kvxsim::Medium::Make(kvxsim::MediumType::CdRom, kvxsim::DiscState::Complete,
                            {kvxsim::Session{{Track::Data(70, Content::MakePattern(1))}},
                             kvxsim::Session{{Track::Data(45, Content::MakePattern(2))}}}),
       burner, {}, "T:\\disc.cue", 0,
       {"This is a mutil session CD,please use KVX format save."},
       "GetCDimageCUE: mutil session can't save as CUE \r\n"},
      {"a DVD", kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 500, Content::MakePattern(1)),
       kvxsim::Personality::DvdReader(), {}, "T:\\disc.cue", 0, {"This is a DVD,please use ISO format save."},
       "GetCDimageCUE: DVD can't save as CUE \r\n"},
      {"door open", kvxsim::Medium::DoorOpen(), burner, {}, "T:\\disc.cue", -1, {}, "GetCDimageCUE: no meidum or door opened \r\n"},
      {"no medium", kvxsim::Medium::NoMedium(), burner, {}, "T:\\disc.cue", -1, {}, "GetCDimageCUE: no meidum or door opened \r\n"},
      {"blank CD-R", kvxsim::Medium::Make(kvxsim::MediumType::CdR, kvxsim::DiscState::Blank), burner, {},
       "T:\\disc.cue", -1, {}, "GetCDimageCUE: blank disc, nothing to read \r\n"},
      {"READ TOC refused", kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 500, Content::MakePattern(1)),
       kvxsim::Personality::CdReader(), {Fault::Refuse(0x43)}, "T:\\disc.cue", -1, {},
       "GetCDimageCUE: no track on the disc \r\n"},
      {"no sector reads raw", kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 500, Content::MakePattern(1)),
       burner, {Fault::Refuse(0xBE)}, "T:\\disc.cue", -4, {}, "GetCDimageCUE: the disc cannot be read raw \r\n"},
      // The BIN is named after the sheet: any other name would put the BIN over the sheet.
      {"not a .cue path", kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 50, Content::MakePattern(1)),
       burner, {}, "T:\\disc.bin", 0, {}, "GetCDimageCUE: the image path must end in .cue \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(c.medium, c.personality);
    for (const Fault& f : c.faults) drive_->AddFault(f);
    std::ofstream(dir_.path() / "disc.cue", std::ios::binary) << "an older sheet";
    std::ofstream(dir_.path() / "disc.bin", std::ios::binary) << "an older BIN";
    gBoxes.clear();
    theErrorLog.Open(0, "");
    EXPECT_EQ(Read(c.path), c.result);
    EXPECT_EQ(File("disc.cue"), "an older sheet");
    EXPECT_EQ(File("disc.bin"), "an older BIN");
    EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"disc.bin", "disc.cue"}));
    const std::vector<Note> notes = TakeNotes();
    // -4 is the one refusal the host is not told of by a notification.
    const std::vector<Note> refused = c.result == -4 ? std::vector<Note>() : std::vector<Note>(1, Note{9110, 0});
    EXPECT_EQ(notes, refused);
    EXPECT_EQ(gBoxes, c.boxes);
    EXPECT_TRUE(EndsWith(LogText(), c.log));
    EXPECT_EQ(ReadCounts(0xBE).size(), c.result == -4 ? kModeCheckSectors : 0u) << "no data was read";
  }
}

// Every failure after the sheet was written takes the sheet and the BIN with it.
TEST_F(CueReadTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool binInTheWay;
    bool failAllocation;
    i32 result;
    std::vector<Note> notes;
    std::vector<std::string> boxes;
    std::string log;
  };
  const Case cases[] = {
      {"BIN cannot be created", true, false, 0, {{9110, 0}}, {"Can't create file to save image"},
       "GetCDimageCUE: can't create file T:\\disc.cue(size:0M)  \r\n"},
      {"no memory", false, true, -3, {{9070, 100}, {9110, 0}}, {}, "GetCDimageCUE: no enough memory \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, Content::MakePattern(5)));
    if (c.binInTheWay) fs::create_directory(dir_.path() / "disc.bin");
    gBoxes.clear();
    theErrorLog.Open(0, "");
    FailChunkAllocations(c.failAllocation ? 1 : 0);
    EXPECT_EQ(Read(), c.result);
    FailChunkAllocations(0);
    const std::vector<std::string> left = c.binInTheWay ? std::vector<std::string>(1, "disc.bin") : std::vector<std::string>();
    EXPECT_EQ(FilesIn(dir_.path()), left);
    EXPECT_EQ(TakeNotes(), c.notes);
    EXPECT_EQ(gBoxes, c.boxes);
    EXPECT_TRUE(EndsWith(LogText(), c.log));
    fs::remove(dir_.path() / "disc.bin");
  }
  // A sheet that cannot be created: no BIN is made without it.
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 100, Content::MakePattern(5)));
  gBoxes.clear();
  theErrorLog.Open(0, "");
  EXPECT_EQ(Read("T:\\missing\\disc.cue"), 0);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
  EXPECT_EQ(gBoxes, (std::vector<std::string>{"Cann't create cue file!!! "}));
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{9110, 0}}));
}

// Everything goes raw, the block-count probe at each track's own start: a drive that refuses
// READ(10) altogether reads a data and an audio track all the same.
TEST_F(CueReadTest, ProbeAtEachTracksOwnStart) {
  UseDisc(CdOf({Track::Data(100, Content::MakePattern(5)), Track::Audio(100, Content::MakePattern(6))}));
  drive_->AddFault(Fault::Refuse(0x28));
  ASSERT_EQ(Read(), 1);
  std::vector<u32> lbas;
  for (const kvxsim::LoggedCommand& c : drive_->Log()) {
    if (c.opcode() == 0xBE) lbas.push_back(bytes::LoadBe32(&c.cdb[2]));
  }
  // The inspection's look at the audio track's first sector, the mode check at 16, the layout's
  // look at the Q sub-channel (whether the drive gives one at 0, the sector before track 2 for
  // its pregap, track 2's first 100 sectors for its ISRC), then per track the probe at its start
  // and its chunks.
  EXPECT_EQ(lbas, (std::vector<u32>{100, 16, 0, 99, 100, 125, 150, 175, 0, 0, 32, 64, 96, 100, 100,
                                    132, 164, 196}));
  ExpectSectors(File("disc.bin"), 0, 0, 200);
}

// The BIN is named after the sheet, letter case kept, and the FILE line names it exactly so:
// a tool on a file system that tells case apart finds it, and so does the parser.
TEST_F(CueReadTest, NamesOfSheetAndBin) {
  fs::create_directory(dir_.path() / "Rips");
  UseDisc(kvxsim::Medium::PressedData(kvxsim::MediumType::CdRom, 60, Content::MakePattern(8)));
  ASSERT_EQ(Read("T:\\Rips\\Game.CUE"), 1);
  EXPECT_EQ(FilesIn(dir_.path() / "Rips"), (std::vector<std::string>{"Game.CUE", "Game.bin"}));
  EXPECT_EQ(testsupport::ReadAll(dir_.path() / "Rips" / "Game.CUE").substr(0, 24), "FILE \"Game.bin\" BINARY\r\n");
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(info.get(), "T:\\Rips\\Game.CUE", 0), 1);
  EXPECT_STREQ(info->imagePath[0], "T:\\Rips\\Game.bin");
  EXPECT_EQ(info->sectorCount, 60u);
}

// Through the export: the pair is what other tools take a BIN/CUE pair to be. bchunk gives the
// source ISO back from the data track; libcdio lists the same tracks.
TEST_F(CueReadTest, OutsideToolsReadThePair) {
  std::string iso;
  for (u32 i = 0; i < 1000 * 2048; ++i) iso.push_back(static_cast<char>((i * 7 + i / 2048) & 0xFF));
  const fs::path source = dir_.path() / "source.iso";
  std::ofstream(source, std::ios::binary) << iso;
  UseDisc(CdOf({Track::Data(0, Content::MakeIso(source.string())), Track::Audio(300, Content::MakePattern(4))}));

  const fs::path out = dir_.path() / "out";
  fs::create_directory(out);
  const std::string sheet = (out / "disc.cue").string();
  u32 total = 0, done = 0, abort = 0;
  ASSERT_EQ(ReadCDImage(kHostAdapter, kTarget, 0, ' ', sheet.c_str(), "wnaspi32.dll", KVX_FORMAT_CUE, 100, &total,
                        &done, 0, &abort, 0),
            1u);
  ASSERT_EQ(fs::file_size(out / "disc.bin"), static_cast<u64>(total) * 2352);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetCUEImageInfo(("Z:" + std::regex_replace(sheet, std::regex("/"), "\\")).c_str(), info.get()), 1);
  ASSERT_EQ(info->trackCount, 2u);
  const u32 second = static_cast<u32>(info->tracks[1].fpos2 / 2352);  // where track 2 begins in the BIN

  if (std::system("command -v bchunk >/dev/null 2>&1") == 0) {
    const std::string command = "cd '" + out.string() + "' && bchunk disc.bin disc.cue track >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(testsupport::ReadAll(out / "track01.iso"), iso);
    EXPECT_EQ(fs::file_size(out / "track02.cdr"), static_cast<u64>(total - second) * 2352);
  }
  if (std::system("command -v cd-info >/dev/null 2>&1") == 0) {
    const fs::path listing = dir_.path() / "cd-info.txt";
    const std::string command = "cd-info --no-device-info --no-cddb --no-analyze --cue-file '" + sheet + "' > '" +
                                listing.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testsupport::ReadAll(listing);
    // Track lines: "  1: 00:02:00  000000 data  ..." with the LBA in the third column.
    const std::string text = testsupport::ReadAll(listing);
    std::vector<std::pair<int, u32>> tracks;
    const std::regex line(R"(^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (\w+))");
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) tracks.emplace_back(std::stoi(m[1]), static_cast<u32>(std::stoul(m[2])));
    }
    EXPECT_EQ(tracks, (std::vector<std::pair<int, u32>>{{1, 0}, {2, second}, {170, total}})) << text;
  } else {
    GTEST_SKIP() << "cd-info not installed";
  }
}

// ---------------------------------------------------------------------------------------------
// The sheet writer and the parser, without a drive.

class CueSheetTest : public testsupport::LogFolderTest, protected MessageBoxes {
 protected:
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_.path() / name).parent_path());
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  void MakeSparse(const std::string& name, u64 size) {
    Write(name, "");
    fs::resize_file(dir_.path() / name, size);
  }
  // Tracks one after another on the disc, each `gap` sectors after the one before.
  struct DiscTrack {
    u8 mode;
    u32 length;
    u32 gap = 0;
  };
  static std::unique_ptr<DiscInfo> Disc(const std::vector<DiscTrack>& tracks) {
    auto disc = std::make_unique<DiscInfo>();
    ClearDiscInfo(disc.get());
    u32 next = 0;
    for (const DiscTrack& d : tracks) {
      TrackEntry& t = disc->tracks[disc->trackCount++];
      t.dataMode = d.mode;
      t.startLba = next + (disc->trackCount > 1 ? d.gap : 0);
      t.length = d.length;
      next = t.startLba + t.length;
    }
    return disc;
  }
};

TEST_F(CueSheetTest, SheetText) {
  struct Case {
    const char* name;
    std::vector<DiscTrack> tracks;
    std::string body;  // after the FILE line
  };
  const Case cases[] = {
      {"data and audio", {{1, 1000}, {15, 20}}, "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
                                                "  TRACK 02 AUDIO\r\n    INDEX 01 00:13:25\r\n"},
      {"58 seconds", {{2, 4350}, {15, 1}}, "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                                            "  TRACK 02 AUDIO\r\n    INDEX 01 00:58:00\r\n"},
      // Modes other than 2 and 15 are written as mode 1; offsets add up over the tracks.
      {"a minute", {{0, 4500}, {1, 4500}, {15, 1}}, "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
                                                     "  TRACK 02 MODE1/2352\r\n    INDEX 01 01:00:00\r\n"
                                                     "  TRACK 03 AUDIO\r\n    INDEX 01 02:00:00\r\n"},
      // Sectors of the disc between two tracks are not in the BIN: the sheet names them, and the
      // INDEX offsets stay offsets into the BIN.
      {"pregaps", {{1, 1000}, {15, 300, 150}, {15, 75, 151}},
       "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
       "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 01 00:13:25\r\n"
       "  TRACK 03 AUDIO\r\n    PREGAP 00:02:01\r\n    INDEX 01 00:17:25\r\n"},
      {"no tracks", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteCueSheet("T:\\Game.cue", *Disc(c.tracks)), 1);
    EXPECT_EQ(testsupport::ReadAll(dir_.path() / "Game.cue"), "FILE \"Game.bin\" BINARY\r\n" + c.body);
  }
}

// The FILE line names the BIN exactly as the reader creates it: same letters, same case, only
// the sheet's extension replaced.
TEST_F(CueSheetTest, SheetPaths) {
  const auto disc = Disc({{1, 100}});
  EXPECT_EQ(WriteCueSheet("game.cue", *disc), 0);
  EXPECT_EQ(WriteCueSheet("\\game.cue", *disc), 0);
  EXPECT_TRUE(gBoxes.empty());
  struct Case {
    const char* sheet;
    const char* hostName;
    const char* fileLine;
  };
  for (const Case& c : {Case{"T:\\sub.cue.Cue", "sub.cue.Cue", "FILE \"sub.cue.bin\" BINARY\r\n"},
                        Case{"T:\\Rips\\MiXed Case.CUE", "Rips/MiXed Case.CUE", "FILE \"MiXed Case.bin\" BINARY\r\n"},
                        Case{"T:\\Rips\\\xE6\x97\xA5\xE6\x9C\xAC.cue", "Rips/\xE6\x97\xA5\xE6\x9C\xAC.cue",
                             "FILE \"\xE6\x97\xA5\xE6\x9C\xAC.bin\" BINARY\r\n"}}) {
    SCOPED_TRACE(c.sheet);
    fs::create_directories(dir_.path() / "Rips");
    EXPECT_EQ(WriteCueSheet(c.sheet, *disc), 1);
    const std::string text = testsupport::ReadAll(dir_.path() / c.hostName);
    EXPECT_EQ(text.substr(0, std::strlen(c.fileLine)), c.fileLine);
  }
  EXPECT_EQ(CueBinPath("D:\\Rips\\Game.CUE"), "D:\\Rips\\Game.bin");
  EXPECT_EQ(CueBinPath("D:\\a.cue\\b.cue"), "D:\\a.cue\\b.bin");
  EXPECT_EQ(WriteCueSheet("T:\\missing\\game.cue", *disc), 0);
  EXPECT_EQ(gBoxes, (std::vector<std::string>{"Cann't create cue file!!! "}));
  EXPECT_EQ(LogText(), "Cann't create cue file");
}

// The sheets other tools write, and ours: every track's place on the disc and the BIN bytes
// that hold it. Where cdrdao is installed it reads the same sheets, and the track starts it
// finds are the ones parsed here.
TEST_F(CueSheetTest, SheetsAndTheBinOffsetsTheyImply) {
  struct Row {
    u32 startLba, length;
    u64 fpos1, fpos2, fpos3;  // in sectors of the run of files
    u8 dataMode;
  };
  struct Case {
    const char* name;
    std::string sheet;
    std::vector<std::pair<std::string, u64>> files;  // name, sectors
    std::vector<Row> rows;
    u32 sectorCount;
    // false where cdrdao cannot read the sheet, or counts a first track's pregap in the file as
    // part of the disc
    bool cdrdaoReads;
  };
  const Case cases[] = {
      {"ours, tracks end to end",
       "FILE \"o.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
       "  TRACK 02 AUDIO\r\n    INDEX 01 00:58:00\r\n  TRACK 03 AUDIO\r\n    INDEX 01 01:11:25\r\n",
       {{"o.bin", 7350}},
       {{0, 4350, 0, 0, 4350, 1},
        {4350, 1000, 4350, 4350, 5350, 15},
        {5350, 2000, 5350, 5350, 7350, 15}},
       7350,
       true},
      {"ours, from a reader with pregaps",
       "FILE \"p.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
       "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 01 00:13:25\r\n",
       {{"p.bin", 1300}},
       {{0, 1000, 0, 0, 1000, 1}, {1150, 300, 1000, 1000, 1300, 15}},
       1450,
       true},
      {"old form, trailing blanks",
       "FILE \"Q.BIN\" BINARY \r\n  TRACK 01 MODE1 \r\n    INDEX 01 00:00:00 \r\n"
       "  TRACK 02 AUDIO \r\n    PREGAP 00:02:00 \r\n    INDEX 01 10:00:00 \r\n",
       {{"Q.BIN", 50000}},
       {{0, 45000, 0, 0, 45000, 1}, {45150, 5000, 45000, 45000, 50000, 15}},
       50150,
       false},  // cdrdao takes no mode without its sector size
      {"INDEX 00: the pregap is in the file",
       "FILE \"r.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
       "  TRACK 02 AUDIO\n    INDEX 00 00:58:00\n    INDEX 01 01:00:00\n",
       {{"r.bin", 6000}},
       {{0, 4350, 0, 0, 4350, 15}, {4500, 1500, 4350, 4500, 6000, 15}},
       6000,
       true},
      // The BIN's first sector is LBA 0: what lies before track 1's INDEX 01 is its pregap.
      {"first track's pregap in the file",
       "FILE \"s.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n    INDEX 01 "
       "00:02:00\n"
       "  TRACK 02 AUDIO\n    INDEX 01 00:15:25\n",
       {{"s.bin", 1450}},
       {{150, 1000, 0, 150, 1150, 1}, {1150, 300, 1150, 1150, 1450, 15}},
       1450,
       false},
      {"POSTGAP",
       "FILE \"t.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n    POSTGAP 00:02:00\n"
       "  TRACK 02 AUDIO\n    INDEX 01 00:13:25\n",
       {{"t.bin", 1300}},
       {{0, 1000, 0, 0, 1000, 1}, {1150, 300, 1000, 1000, 1300, 15}},
       1450,
       true},
      {"a FILE per track",
       "FILE \"a.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
       "FILE \"b.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n",
       {{"a.bin", 1000}, {"b.bin", 300}},
       {{0, 1000, 0, 0, 1000, 1}, {1150, 150, 1000, 1150, 1300, 15}},
       1300,
       true},
      {"a pregap at the end of the file before",
       "FILE \"g.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    "
       "INDEX 00 00:13:25\n"
       "FILE \"h.bin\" BINARY\n    INDEX 01 00:00:00\n",
       {{"g.bin", 1200}, {"h.bin", 500}},
       {{0, 1000, 0, 0, 1000, 15}, {1200, 500, 1000, 1200, 1700, 15}},
       1700,
       false},
      {"comments, titles, flags, lower case and an unquoted name",
       "REM GENRE Rock\nCATALOG 0000000000000\nPERFORMER \"Someone\"\nFILE u.bin BINARY\n"
       "  track 01 mode1/2352\n    FLAGS DCP\n    TITLE \"One\"\n    index 01 00:00:00\n    INDEX "
       "02 00:01:00\n",
       {{"u.bin", 500}},
       {{0, 500, 0, 0, 500, 1}},
       500,
       true},
  };
  const bool cdrdao = std::system("command -v cdrdao >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, sectors] : c.files) MakeSparse(name, sectors * 2352);
    Write("x.cue", c.sheet);
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetCUEImageInfo("T:\\x.cue", info.get()), 1);
    ASSERT_EQ(info->trackCount, c.rows.size());
    u64 bytes = 0;
    for (size_t f = 0; f < c.files.size(); ++f) {
      EXPECT_EQ(info->imagePath[f], "T:\\" + c.files[f].first);
      bytes += c.files[f].second * 2352;
    }
    EXPECT_EQ(info->imagePath[c.files.size()][0], '\0');
    EXPECT_EQ(info->capacityBytes, bytes);
    EXPECT_EQ(info->sectorCount, c.sectorCount);
    std::vector<u32> starts;
    for (size_t t = 0; t < c.rows.size(); ++t) {
      const TrackEntry& got = info->tracks[t];
      const Row& want = c.rows[t];
      EXPECT_EQ((std::vector<u64>{got.trackNo, got.startLba, got.length, got.fpos1, got.fpos2, got.fpos3, got.dataMode}),
                (std::vector<u64>{t + 1, want.startLba, want.length, want.fpos1 * 2352, want.fpos2 * 2352,
                                  want.fpos3 * 2352, want.dataMode}))
          << "track " << t + 1;
      starts.push_back(got.startLba);
    }
    if (cdrdao && c.cdrdaoReads) {
      // "START  00:13:25(  1000)": the track's index 1 on the disc.
      const fs::path listing = dir_.path() / "cdrdao.txt";
      const std::string command = "cd '" + dir_.str() + "' && cdrdao show-toc x.cue > '" + listing.string() + "' 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << testsupport::ReadAll(listing);
      const std::string text = testsupport::ReadAll(listing);
      std::vector<u32> theirs;
      const std::regex start(R"(START\s+\d+:\d\d:\d\d\(\s*(\d+)\))");
      for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it) {
        theirs.push_back(static_cast<u32>(std::stoul((*it)[1])));
      }
      EXPECT_EQ(theirs, starts) << text;
    }
  }
}

// A mode 2 disc's volume identifier sits after the sub-header: 24 bytes into the raw sector.
TEST_F(CueSheetTest, LabelAtTheFirstTracksUserData) {
  struct Case {
    const char* mode;
    u64 userData;
  };
  for (const Case& c : {Case{"MODE1/2352", 16}, Case{"MODE2/2352", 24}}) {
    SCOPED_TRACE(c.mode);
    std::string bin(40ull * 2352, '\0');
    const std::string label = std::string("LABEL_") + c.mode;
    bin.replace(16 * 2352 + c.userData + 40, label.size(), label);
    Write("l.bin", bin);
    Write("l.cue", std::string("FILE \"l.bin\" BINARY\r\n  TRACK 01 ") + c.mode + "\r\n    INDEX 01 00:00:00\r\n");
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetCUEImageInfo("T:\\l.cue", info.get()), 1);
    EXPECT_EQ(std::string(info->volumeLabel), label);
  }
}

// What the writer writes, the parser reads back exactly: every track where it was on the disc,
// each as long as it was.
TEST_F(CueSheetTest, WrittenSheetReadsBack) {
  const auto disc = Disc({{1, 4350}, {2, 1000, 150}, {15, 2000, 150}});
  ASSERT_EQ(WriteCueSheet("T:\\r.cue", *disc), 1);
  std::string bin(7350ull * 2352, '\0');
  const std::string label = "ROUND_TRIP" + std::string(22, ' ');
  bin.replace(16 * 2352 + 16 + 40, label.size(), label);
  Write("r.bin", bin);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetCUEImageInfo("T:\\r.cue", info.get()), 1);
  ASSERT_EQ(info->trackCount, 3u);
  std::vector<std::vector<u32>> got;
  for (u32 t = 0; t < 3; ++t) got.push_back({info->tracks[t].startLba, info->tracks[t].length, info->tracks[t].dataMode});
  EXPECT_EQ(got, (std::vector<std::vector<u32>>{{0, 4350, 1}, {4500, 1000, 2}, {5650, 2000, 15}}));
  for (u32 t = 0; t < 3; ++t) {
    EXPECT_EQ(info->tracks[t].startLba, disc->tracks[t].startLba);
    EXPECT_EQ(info->tracks[t].length, disc->tracks[t].length);
  }
  EXPECT_EQ(info->tracks[2].fpos3, bin.size());
  EXPECT_EQ(info->sectorCount, 7650u);
  EXPECT_EQ(std::string(info->volumeLabel), label.substr(0, 30));
}

// A disc's pregaps, indexes, flags and codes as the sheet states them, read back field by field
// (from a sheet an editor saved with a byte order mark): hidden audio before track 1's INDEX 01
// is its INDEX 00 at 00:00:00, each pregap the disc holds an INDEX 00 inside the BIN.
TEST_F(CueSheetTest, IndexesFlagsAndCodesGoBothWays) {
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  std::strcpy(disc->mcn, "0724384960650");
  struct R {
    u8 mode;
    u32 start, length, pregap;
    u8 control;
    const char* isrc;
  };
  const R rows[] = {{15, 300, 1000, 300, Q_CONTROL_PREEMPHASIS, "USRC17607839"},
                    {15, 1450, 500, 150, Q_CONTROL_COPY_PERMITTED | Q_CONTROL_FOUR_CHANNEL, ""},
                    {15, 1950, 400, 0, 0, "GBAYE0000351"},
                    {1, 2575, 600, 225, Q_CONTROL_DATA, ""}};
  for (const R& r : rows) {
    TrackEntry& t = disc->tracks[disc->trackCount++];
    t.session = 1;
    t.trackNo = static_cast<u8>(disc->trackCount);
    t.dataMode = r.mode;
    t.startLba = r.start;
    t.length = r.length;
    t.pregapSectors = r.pregap;
    t.qControl = r.control;
    t.qControlKnown = true;
    std::strcpy(t.isrc, r.isrc);
  }
  disc->tracks[2].indexCount = 1;
  disc->tracks[2].indexLba[0] = 2025;
  ASSERT_EQ(WriteCueSheet("T:\\codes.cue", *disc), 1);
  const std::string sheet = testsupport::ReadAll(dir_.path() / "codes.cue");
  EXPECT_EQ(
      sheet,
      "CATALOG 0724384960650\r\n"
      "FILE \"codes.bin\" BINARY\r\n"
      "  TRACK 01 AUDIO\r\n    FLAGS PRE\r\n    ISRC USRC17607839\r\n"
      "    INDEX 00 00:00:00\r\n    INDEX 01 00:04:00\r\n"
      "  TRACK 02 AUDIO\r\n    FLAGS DCP 4CH\r\n    INDEX 00 00:17:25\r\n    INDEX 01 00:19:25\r\n"
      "  TRACK 03 AUDIO\r\n    ISRC GBAYE0000351\r\n    INDEX 01 00:26:00\r\n    INDEX 02 "
      "00:27:00\r\n"
      "  TRACK 04 MODE1/2352\r\n    INDEX 00 00:31:25\r\n    INDEX 01 00:34:25\r\n");

  Write("codes.cue", "\xEF\xBB\xBF" + sheet);
  MakeSparse("codes.bin", 3175ull * 2352);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetCUEImageInfo("T:\\codes.cue", info.get()), 1);
  EXPECT_STREQ(info->mcn, "0724384960650");
  ASSERT_EQ(info->trackCount, 4u);
  EXPECT_EQ(info->sectorCount, 3175u);
  for (u32 t = 0; t < 4; ++t) {
    SCOPED_TRACE(t + 1);
    const TrackEntry& got = info->tracks[t];
    EXPECT_EQ(got.startLba, rows[t].start);
    EXPECT_EQ(got.length, rows[t].length);
    EXPECT_EQ(got.pregapSectors, rows[t].pregap);
    EXPECT_EQ(got.fpos1, u64{rows[t].start - rows[t].pregap} * 2352);
    EXPECT_EQ(got.fpos2, u64{rows[t].start} * 2352);
    EXPECT_TRUE(got.qControlKnown);
    EXPECT_EQ(got.qControl, rows[t].control);
    EXPECT_STREQ(got.isrc, rows[t].isrc);
    EXPECT_EQ(got.pregapGenerated, 0u);
  }
  EXPECT_EQ(info->tracks[2].indexCount, 1u);
  EXPECT_EQ(info->tracks[2].indexLba[0], 2025u);

  // cdrdao reads the same sheet: every track's start, its pregap, its flags, its ISRC. (It takes
  // no INDEX 02 from a sheet, whatever its place.)
  if (std::system("command -v cdrdao >/dev/null 2>&1") == 0) {
    std::string withoutIndex2 = sheet;
    withoutIndex2.erase(withoutIndex2.find("    INDEX 02"),
                        std::strlen("    INDEX 02 00:27:00\r\n"));
    Write("codes.cue", withoutIndex2);
    const std::string out = (dir_.path() / "cdrdao.txt").string();
    ASSERT_EQ(
        std::system(
            ("cd '" + dir_.str() + "' && cdrdao show-toc codes.cue > '" + out + "' 2>&1").c_str()),
        0)
        << testsupport::ReadAll(out);
    const std::string toc = testsupport::ReadAll(out);
    for (const char* line :
         {"CATALOG NUMBER: 0724384960650", "PRE-EMPHASIS", "COPY PERMITTED", "FOUR CHANNEL AUDIO",
          "ISRC US RC1 76 07839", "ISRC GB AYE 00 00351", "PREGAP 00:04:00(   300)",
          "START  00:19:25(  1450)", "PREGAP 00:02:00(   150)", "START  00:34:25(  2575)",
          "PREGAP 00:03:00(   225)", "END    00:42:25(  3175)"}) {
      EXPECT_NE(toc.find(line), std::string::npos) << line << "\n" << toc;
    }
  }
  // So does libcdio's cd-info: the starts, the copy, channel and pre-emphasis bits, the MCN.
  if (std::system("command -v cd-info >/dev/null 2>&1") == 0) {
    std::string plain = sheet;
    plain.erase(plain.find("    INDEX 02"), std::strlen("    INDEX 02 00:27:00\r\n"));
    Write("codes.cue", plain);
    const std::string out = (dir_.path() / "cd-info.txt").string();
    const int status = std::system(
        ("cd '" + dir_.str() +
         "' && cd-info --no-header --no-device-info --no-analyze --cue-file codes.cue > '" + out +
         "' 2>&1")
            .c_str());
    const std::string text = testsupport::ReadAll(out);
    EXPECT_EQ(status, 0) << text;
    for (const char* line :
         {"  1: 00:06:00  000300 audio  false  no    2        yes",
          "  2: 00:21:25  001450 audio  false  yes   4        no",
          "  3: 00:28:00  001950 audio  false  no    2        no", "  4: 00:36:25  002575 data",
          "170: 00:44:25  003175 leadout", "Media Catalog Number (MCN): 0724384960650"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

TEST_F(CueSheetTest, WhereTheBinIsLookedFor) {
  struct Case {
    const char* name;
    std::string sheet;
    std::string fileLine;
    std::string binPath;  // as imagePath[0] or the log line shows it
    bool exists;
  };
  const Case cases[] = {
      {"beside the sheet", "rips\\a.cue", "FILE \"A.BIN\" BINARY", "T:\\rips\\A.BIN", true},
      {"absolute name", "rips\\b.cue", "FILE \"T:\\other\\B.BIN\" BINARY", "T:\\other\\B.BIN", true},
      // A folder in a relative name is beside the sheet too, as other tools take it.
      {"relative name with a folder", "rips\\c.cue", "FILE \"SUB\\C.BIN\" BINARY", "T:\\rips\\SUB\\C.BIN", true},
      {"forward slashes", "rips\\d.cue", "FILE \"sub/c.bin\" BINARY", "T:\\rips\\sub\\c.bin", true},
      {"a quote inside the name", "rips\\e.cue", "FILE \"say \"hi\".bin\" BINARY", "T:\\rips\\say \"hi\".bin", true},
      {"missing", "rips\\f.cue", "FILE \"F.BIN\" BINARY", "T:\\rips\\F.BIN", false},
  };
  MakeSparse("rips/a.bin", 2352);
  MakeSparse("other/b.bin", 2352);
  MakeSparse("rips/sub/c.bin", 2352);
  MakeSparse("rips/say \"hi\".bin", 2352);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theErrorLog.Open(0, "");
    Write(std::regex_replace(c.sheet, std::regex("\\\\"), "/"), c.fileLine + "\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n");
    auto info = std::make_unique<ImageInfo>();
    const int result = GetCUEImageInfo(("T:\\" + c.sheet).c_str(), info.get());
    if (c.exists) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(info->imagePath[0], c.binPath);
      EXPECT_EQ(LogText(), "");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(info->trackCount, 1u);  // the table stays as parsed
      EXPECT_EQ(LogText(), "GetCUEImageInfo: Can't open file " + c.binPath + " \r\n");
    }
  }
}

TEST_F(CueSheetTest, SheetsThatAreRefused) {
  std::string tracks99, tracks100;
  for (int k = 1; k <= 100; ++k) {
    const std::string track = fmt::format("  TRACK {:02} MODE1/2352\r\n    INDEX 01 {:02}:00:00\r\n", k, k);
    if (k <= 99) tracks99 += track;
    tracks100 += track;
  }
  const std::string file = "FILE \"X.BIN\" BINARY\r\n";
  const std::string track = "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n";
  struct Case {
    const char* name;
    std::string sheet;  // empty: no sheet at all
    u64 binSize;
    int result;
    std::string log;
  };
  const Case cases[] = {
      {"no sheet", "", 2352, 0, ""},
      {"no FILE line", "\"X.BIN\" BINARY\r\n" + track, 2352, 0, "GetCUEImageInfo: TRACK before any FILE \r\n"},
      {"empty sheet", "\r\n", 2352, 0, ""},
      {"no tracks", file, 2352, 0, "GetCUEImageInfo: no TRACK in the sheet \r\n"},
      {"BIN of 2351 bytes", file + track, 2351, 2, "GetCUEImageInfo: cue file can't be devi by 2352 \r\n"},
      {"99 tracks", file + tracks99, 2352ull * 450000, 1, ""},
      {"100 tracks", file + tracks100, 2352ull * 450000, 0, "GetCUEImageInfo: too many tracks \r\n"},
      // The burn has frames only for 2352-byte sectors of a plain binary file.
      {"a WAVE file", "FILE \"X.BIN\" WAVE\r\n" + track, 2352, 0, "GetCUEImageInfo: unsupported file type WAVE \r\n"},
      {"2048-byte track", file + "  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n", 2352, 0,
       "GetCUEImageInfo: unsupported track type MODE1/2048 \r\n"},
      {"no closing quote", "FILE \"X.BIN BINARY\r\n" + track, 2352, 0, "GetCUEImageInfo: unsupported file type  \r\n"},
      {"bad time", file + "  TRACK 01 MODE1/2352\r\n    INDEX 01 00:60:00\r\n", 2352, 0, "GetCUEImageInfo: bad time 00:60:00 \r\n"},
      {"no INDEX 01", file + "  TRACK 01 MODE1/2352\r\n    INDEX 00 00:00:00\r\n", 2352, 0,
       "GetCUEImageInfo: track 1 has no INDEX 01 \r\n"},
      {"INDEX past the BIN", file + track + "  TRACK 02 AUDIO\r\n    INDEX 01 00:00:02\r\n", 2352, 0,
       "GetCUEImageInfo: INDEX beyond the end of T:\\X.BIN \r\n"},
      {"a gap no disc can have", file + track + "  TRACK 02 AUDIO\r\n    PREGAP 999999:00:00\r\n    INDEX 01 00:00:01\r\n",
       2 * 2352, 0, "GetCUEImageInfo: addresses beyond any disc \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "x.cue");
    if (!c.sheet.empty()) Write("x.cue", c.sheet);
    MakeSparse("X.BIN", c.binSize);
    theErrorLog.Open(0, "");
    auto info = std::make_unique<ImageInfo>();
    std::memset(info.get(), 0x5A, sizeof(ImageInfo));
    EXPECT_EQ(GetCUEImageInfo("T:\\x.cue", info.get()), c.result);
    EXPECT_EQ(LogText(), c.log);
    if (c.result != 1) {
      EXPECT_EQ(info->imageKind, 0u);  // cleared, and not filled
    }
    EXPECT_LE(info->trackCount, kMaxTracks);
  }
}

}  // namespace

namespace {

// Audio the drive misreads with C2 errors on every read: the export still reads the disc (result
// 1) but posts 9090 for each damaged sector and the report counts them; every single-sector
// re-read follows a read elsewhere, so no drive cache can hand back the same answer.
TEST_F(CueReadTest, AudioWithPersistentC2ErrorsIsDamagedNotClean) {
  kvxsim::Personality c2 = kvxsim::Personality::Burner();
  c2.c2 = true;
  UseDisc(CdOf({Track::Audio(1000, Content::MakePattern(4))}), c2);
  drive_->AddFault(Fault::C2(500, 502, 0));
  ReadReport report;
  ASSERT_EQ(GetCDimageCUE({.imagePath = "T:\\disc.cue",
                           .abortFlag = &abort_,
                           .totalSectors = &total_,
                           .doneSectors = &done_,
                           .report = &report}),
            1);
  const std::vector<Note> notes = TakeNotes();
  EXPECT_EQ(ValuesOf(notes, 9090), Lbas(500, 502));
  EXPECT_EQ(notes.back(), (Note{9110, 1}));
  EXPECT_EQ(report.audioCheck, "c2");
  EXPECT_EQ(report.damaged, 3u);
  EXPECT_EQ(report.damagedRanges, (std::vector<LbaRange>{{500, 502}}));
  EXPECT_EQ(report.zeroFilled, 0u);

  const std::vector<kvxsim::LoggedCommand> log = drive_->Log();
  u32 rereads = 0;
  for (size_t i = 1; i < log.size(); ++i) {
    const kvxsim::LoggedCommand& c = log[i];
    if (c.opcode() != 0xBE || bytes::LoadBe24(&c.cdb[6]) != 1 || c.cdb[9] != 0xFA) continue;
    const u32 lba = bytes::LoadBe32(&c.cdb[2]);
    if (lba < 500 || lba > 502) continue;
    ++rereads;
    const kvxsim::LoggedCommand& before = log[i - 1];
    ASSERT_EQ(before.opcode(), 0xBE);
    const u32 away = bytes::LoadBe32(&before.cdb[2]);
    EXPECT_GE(away > lba ? away - lba : lba - away, 400u)
        << "re-read of LBA " << lba << " after LBA " << away;
  }
  EXPECT_GE(rereads, 3u * 2);
}

// An audio sector is checked whatever read it: in its chunk, alone after the chunk failed (MDS
// retries the first failing chunk sector by sector at once; CUE stores it as zeros and repairs it
// once the drive reads again; told to stop at errors, CUE reads the chunk again sector by sector),
// by C2 pointers or, on a drive without them, two reads compared. The chunk 480-511 fails (510
// once, or always) while 505 beside it is misread: a misread that ends is re-read until clean, one
// that stays is damaged, named in the report and the log and posted as 9090; the sectors that read
// clean are the disc's own, read alone no more often than the check needs (481: once with C2
// pointers, twice compared); data sectors are read as ever. A transient error on the chunk is no
// refusal of C2 pointers: the check stays the drive's.
TEST_F(CueReadTest, AudioReadAloneIsCheckedAsInItsChunk) {
  // Cue: the repair of zeros; Stop: CUE told to stop at errors; Mds: the sector-by-sector retry.
  enum class Reader { Cue, Stop, Mds };
  using enum Reader;
  struct Case {
    const char* name;
    Reader reader;
    bool c2;     // the drive gives C2 pointers; otherwise --paranoid compares two reads
    bool mixed;  // data sectors 0-399, audio from 400 on; else audio only
    std::vector<Fault> faults;
    std::vector<LbaRange> damaged;
    std::vector<LbaRange> zeros;
    u32 aloneReads;  // how often a clean sector of the failed chunk is read on its own
  };
  const auto once = [](u32 lba) { return Fault::FailTimes(lba, lba, 1); };
  const auto bad = [](u32 lba) { return Fault::Unreadable(lba, lba); };
  const auto misread = [](u32 lba, u32 times) { return Fault::C2(lba, lba, times); };
  const auto misreads = [](u32 first, u32 last) { return Fault::C2(first, last, 0); };
  const auto at = [](u32 lba) { return LbaRange{lba, lba}; };
  const Case cases[] = {
      {"c2 chunk", Cue, true, false, {misread(505, 0)}, {at(505)}, {}, 0},
      {"c2 repair", Cue, true, false, {once(510), misread(505, 0)}, {at(505)}, {}, 1},
      {"c2 repair passes", Cue, true, false, {once(510), misread(505, 2)}, {}, {}, 1},
      {"c2 repair bad", Cue, true, false, {bad(510), misread(505, 0)}, {at(505)}, {at(510)}, 1},
      {"compare repair", Cue, false, false, {once(510), misreads(505, 506)}, {{505, 506}}, {}, 2},
      {"compare repair passes", Cue, false, false, {once(510), misread(505, 2)}, {}, {}, 2},
      {"c2 stop", Stop, true, false, {once(510), misread(505, 0)}, {at(505)}, {}, 1},
      {"compare stop passes", Stop, false, false, {once(510), misread(505, 2)}, {}, {}, 2},
      {"c2 retry", Mds, true, false, {once(510), misread(505, 0)}, {at(505)}, {}, 1},
      {"c2 retry bad passes", Mds, true, false, {bad(510), misread(505, 3)}, {}, {at(510)}, 1},
      {"compare retry", Mds, false, false, {once(510), misread(505, 0)}, {at(505)}, {}, 2},
      {"compare retry passes", Mds, false, false, {once(510), misread(505, 3)}, {}, {}, 2},
      {"compare data", Cue, false, true, {once(110), once(510), misread(505, 0)}, {at(505)}, {}, 1},
      {"c2 data", Mds, true, true, {once(110), once(510), misread(505, 2)}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 probe = c.mixed ? 97 : 481;  // in the chunk of the first fault
    kvxsim::Personality personality = kvxsim::Personality::Burner();
    personality.c2 = c.c2;
    UseDisc(c.mixed ? CdOf({Track::Data(400, Content::MakePattern(3)),
                            Track::Audio(600, Content::MakePattern(4))})
                    : CdOf({Track::Audio(1000, Content::MakePattern(4))}),
            personality);
    for (const Fault& f : c.faults) drive_->AddFault(f);
    theErrorLog.Open(0, "");
    TakeNotes();
    ReadReport report;
    const ReadRequest request{.imagePath = c.reader == Mds ? "T:\\disc.mds" : "T:\\disc.cue",
                              .readMode = READ_MODE_RAW,
                              .abortFlag = &abort_,
                              .totalSectors = &total_,
                              .doneSectors = &done_,
                              .continueOnError = c.reader == Stop ? 0 : 1,
                              .paranoid = !c.c2,
                              .report = &report};
    ASSERT_EQ(c.reader == Mds ? GetCDimageMDS(request) : GetCDimageCUE(request), 1);

    EXPECT_EQ(report.audioCheck, c.c2 ? "c2" : "compare");
    EXPECT_EQ(report.damagedRanges, c.damaged);
    EXPECT_EQ(report.zeroRanges, c.zeros);
    std::set<u32> damaged;
    for (const LbaRange& r : c.damaged) damaged.merge(Range(r.first, r.last));
    std::set<u32> zeros;
    for (const LbaRange& r : c.zeros) zeros.merge(Range(r.first, r.last));
    EXPECT_EQ(report.damaged, damaged.size());

    const std::vector<u32> posted = ValuesOf(TakeNotes(), 9090);
    for (u32 lba : damaged) {
      EXPECT_NE(std::find(posted.begin(), posted.end(), lba), posted.end()) << "LBA " << lba;
    }
    EXPECT_EQ(std::find(posted.begin(), posted.end(), probe), posted.end());
    const std::string log = LogText();
    std::set<u32> logged;
    const std::regex line("Audio sector (\\d+) still wrong after 6 reads: damaged\r\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      logged.insert(static_cast<u32>(std::stoul((*it)[1])));
    }
    EXPECT_EQ(logged, damaged) << log;

    // Every sector the disc's own but the damaged ones (the drive's latest answer) and the zeros.
    const std::string image = File(c.reader == Mds ? "disc.mdf" : "disc.bin");
    ASSERT_EQ(image.size(), 1000u * 2352);
    std::vector<u32> wrong;  // LBAs that hold what they should not
    for (u32 lba = 0; lba < 1000; ++lba) {
      const std::vector<u8> raw = drive_->RawSector(lba);
      const std::string own(raw.begin(), raw.end());
      const std::string got = image.substr(lba * 2352ull, 2352);
      const bool right = zeros.count(lba)     ? got == std::string(2352, '\0')
                         : damaged.count(lba) ? got != own
                                              : got == own;
      if (!right) wrong.push_back(lba);
    }
    EXPECT_EQ(wrong, std::vector<u32>{});

    u32 alone = 0;
    for (const kvxsim::LoggedCommand& command : drive_->Log()) {
      if (command.opcode() == 0xBE && bytes::LoadBe32(&command.cdb[2]) == probe &&
          bytes::LoadBe24(&command.cdb[6]) == 1) {
        ++alone;
      }
    }
    EXPECT_EQ(alone, c.aloneReads);
  }
}

}  // namespace
