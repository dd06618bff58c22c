/*
 * Checks the reading of a disc into an MDS descriptor with its MDF data file, and the parsing of
 * such a descriptor back into a track table. The disc tests put a simulated disc in a simulated
 * drive, run one read, then compare the files, the posted notes, the log text and sometimes the
 * drive's own command log with expected values. The descriptor tests need no disc: they build a
 * descriptor in memory, alter or shorten it, save it and parse it. Both groups reach one temporary
 * folder by two names, dir_ for the test's own file access and drive T: for the code under test.
 * Posted notes and log text pile up until taken, so a test starts a fresh set before the step it
 * wants to judge.
 */
#include "image/MdsImage.h"

#include <gtest/gtest.h>
#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disc/CdInfo.h"
#include "image/ReaderSupport.h"
#include "image/GetImageInfo.h"
#include "kvxdisc/kvxdisc.h"
#include "platform/Messages.h"
#include "support/DriveFixture.h"
#include "support/Notifications.h"
#include "support/LogFolder.h"
#include "scsi/Mmc.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EndsWith;
using testsupport::Note;
using testsupport::TakeNotes;
using testsupport::ValuesOf;

using kvxsim::Content;
using kvxsim::Fault;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Track;

using Reads = std::vector<std::pair<u32, u32>>;  // (LBA, sectors) of each read command

// The last `count` reads: the inspection at the start of a read sends reads of its own.
Reads Tail(const Reads& reads, size_t count) {
  // The count is capped at the list's size, so a list shorter than expected comes back whole and
  // fails the comparison instead of stepping in front of begin().
  return Reads(reads.end() - static_cast<std::ptrdiff_t>(std::min(count, reads.size())), reads.end());
}

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// Stores the low 16 bits, low byte first. Nothing grows the vector, so at + 1 must already lie
// inside it. Put32 and Put64 are built on this: -150 as u32 is 0xFFFFFF6A and lands as 6A FF FF
// FF.
void Put16(std::vector<u8>& v, size_t at, u32 x) {
  v[at] = static_cast<u8>(x);
  v[at + 1] = static_cast<u8>(x >> 8);
}
void Put32(std::vector<u8>& v, size_t at, u32 x) {
  Put16(v, at, x & 0xFFFF);
  Put16(v, at + 2, x >> 16);
}
void Put64(std::vector<u8>& v, size_t at, u64 x) {
  Put32(v, at, static_cast<u32>(x));
  Put32(v, at + 4, static_cast<u32>(x >> 32));
}
u32 Get32(const std::vector<u8>& v, size_t at) {
  // Each byte is widened to u32 before its shift, because a u8 would be promoted to signed int and
  // a high top byte shifted by 24 would not fit.
  return u32{v[at]} | u32{v[at + 1]} << 8 | u32{v[at + 2]} << 16 | u32{v[at + 3]} << 24;
}

// Points at the first byte that differs, which a plain vector comparison does not.
void ExpectSameBytes(const std::vector<u8>& got, const std::vector<u8>& want) {
  // The sizes are compared first so that got[i] stays in range below. A failed ASSERT leaves this
  // helper but not the test that called it.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "first difference at offset " << i;
  }
}

// A 1000-sector single-track CD's descriptor, written out from the format's tables by hand.
std::vector<u8> ExpectedOneTrackCd(u16 sectorSize, u8 subchannel) {
  // The 486 bytes are laid end to end: header to 88, session block to 112, four 80-byte blocks to
  // 432, 24 zero bytes to 456, one 8-byte extra block to 464, a 16-byte footer to 480 and a 6-byte
  // name.
  std::vector<u8> d(486, 0);
  std::memcpy(d.data(), "MEDIA DESCRIPTOR", 16);
  d[16] = 1;
  d[17] = 3;
  Put16(d, 20, 1);    // sessions
  Put16(d, 22, 2);    // one session
  Put32(d, 80, 88);   // session block
  // The session starts at LBA -150, two seconds of 75 frames before LBA 0, and is stored as a
  // 32-bit two's complement value. The next field is the end, LBA 1000.
  Put32(d, 88, static_cast<u32>(-150));
  Put32(d, 92, 1000);
  Put16(d, 96, 1);
  d[98] = 4;          // three lead-in blocks and one track
  d[99] = 3;
  Put16(d, 100, 1);
  Put16(d, 102, 1);
  Put32(d, 108, 112);
  // The three lead-in blocks. Within an 80-byte block the point is at +4 and its minute, second
  // and frame are at +9, +10 and +11, which gives 116 and 121 for the first block, 196 and 201 for
  // the second, 276 and 281 for the third.
  for (size_t block : {112, 192, 272}) d[block + 2] = 0x14;
  d[116] = 0xA0;
  d[121] = 1;
  d[196] = 0xA1;
  d[201] = 1;
  d[276] = 0xA2;
  // 1000 sectors plus the 150-frame offset are 1150 frames: 15 seconds take 1125 and 25 frames
  // remain.
  d[281] = 0;  // lead-out 0:15:25
  d[282] = 15;
  d[283] = 25;
  d[352] = 0xAA;
  d[353] = subchannel;
  d[354] = 0x14;
  d[356] = 1;
  d[362] = 2;  // 0:2:0
  // Offset +12 of the track block at 352 names the extra block, which holds the 150-sector gap and
  // the track length. The field at +52, set below, names the footer at 464 in the same way.
  Put32(d, 364, 456);
  Put16(d, 368, sectorSize);
  d[370] = 2;
  Put32(d, 400, 1);
  Put32(d, 404, 464);
  Put32(d, 456, 150);
  Put32(d, 460, 1000);
  // The footer holds the offset of the data file's name. The name is a wildcard, so a renamed pair
  // still fits together: the data file is found from the descriptor's own name.
  Put64(d, 464, 480);
  // Six bytes are copied so that the terminating zero is part of the file.
  std::memcpy(d.data() + 480, "*.mdf", 6);
  return d;
}

std::vector<u8> ExpectedDvd(u32 sectors) {
  // No lead-in blocks and no extra block here: the session block at 4188 is followed by one track
  // block at 4212, the footer at 4292 and the name at 4308, 4314 bytes in all. The 4100 bytes from
  // 88 to 4188, which offset 64 points to, stay zero.
  std::vector<u8> d(4314, 0);
  std::memcpy(d.data(), "MEDIA DESCRIPTOR", 16);
  d[16] = 1;
  d[17] = 3;
  Put16(d, 18, 16);
  Put16(d, 20, 1);
  Put16(d, 22, 2);
  Put32(d, 64, 88);
  Put32(d, 80, 4188);
  // The session start before this field stays 0; the -150 of a CD is not used for a DVD.
  Put32(d, 4192, sectors);
  Put16(d, 4196, 1);
  d[4198] = 1;
  d[4199] = 3;
  Put16(d, 4200, 1);
  Put16(d, 4202, 1);
  Put32(d, 4208, 4212);
  d[4212] = 2;
  d[4214] = 0x14;
  d[4216] = 1;
  // At +12, where a CD's track block has the offset of its extra block, a DVD's track block has
  // the track length itself.
  Put32(d, 4224, sectors);
  Put16(d, 4228, 2048);
  Put32(d, 4260, 1);
  Put32(d, 4264, 4292);
  Put64(d, 4292, 4308);
  std::memcpy(d.data() + 4308, "*.mdf", 6);
  return d;
}

// All tracks go into one closed session, the form the reader accepts; a disc with two sessions is
// refused.
Medium Disc(std::vector<Track> tracks) {
  return Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete, {kvxsim::Session{std::move(tracks)}});
}

// Runs whole disc reads against the simulated drive. T: is mapped to the temporary folder, so the
// Windows paths given to the reader end up where File() and Leftovers() look.
class MdsReadTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    testsupport::MapDrive('T', dir_.str());
    TakeNotes();
  }

  // A new drive, and a fresh log and queue for the read that follows. A burner by default: its
  // track table comes from READ TRACK INFORMATION, with each track's whole length.
  void UseDisc(Medium medium, kvxsim::Personality personality = kvxsim::Personality::Burner()) {
    Attach(std::move(personality), std::move(medium));
    // The log is opened and the notes are dropped after the disc is attached, so nothing from the
    // change of disc is mistaken for output of the read.
    theErrorLog.Open(0, "");
    TakeNotes();
  }

  // Results the tests below rely on: 1 complete, 2 aborted, 0 failed or refused, -1 no disc or a
  // blank one, -3 out of memory, -4 no sector readable in any mode.
  i32 Read(int readMode, const std::string& path = "T:\\disc.mds", i32 continueOnError = 1) {
    return GetCDimageMDS({.imagePath = path, .readMode = readMode, .abortFlag = &abort_, .totalSectors = &total_,
                          .doneSectors = &done_, .continueOnError = continueOnError});
  }

  std::string File(const std::string& name) { return testsupport::ReadAll(dir_.path() / name); }

  // What is left in the folder besides the log.
  std::set<std::string> Leftovers() {
    // After a failed or aborted read this set must be empty, which shows that neither the
    // descriptor nor a partial data file was left behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename() != "burn.log") names.insert(e.path().filename().string());
    }
    return names;
  }

  // The data file holds the sectors of [first, first + count) one after another from `offset`,
  // as the read mode delivers them, with zeros exactly where `zeros` says.
  void ExpectSectors(const std::string& data, u64 offset, u32 first, u32 count, int mode,
                     const std::set<u32>& zeros = {}) {
    const u32 s = SectorSizeOfMode(mode);
    for (u32 i = 0; i < count; ++i) {
      const u32 lba = first + i;
      const u64 at = offset + u64{i} * s;
      // Checked before substr, which throws when the start lies beyond the end of the string.
      ASSERT_LE(at + s, data.size()) << "data file ends before LBA " << lba;
      const std::string got = data.substr(at, s);
      // Both directions are strict: a listed sector must be entirely zero, and an unlisted one
      // must match the disc, so a sector that was wrongly left as zeros is caught too.
      if (zeros.count(lba)) {
        ASSERT_EQ(got, std::string(s, '\0')) << "LBA " << lba << " should be zeros";
        continue;
      }
      // The disc's copy is 2048 bytes in mode 0 and 2352 otherwise. In mode 2 the file has 2448
      // per sector, so the comparison takes just the front part and the sub-channel is checked
      // separately.
      const std::vector<u8> want = mode == 0 ? drive_->UserData(lba) : drive_->RawSector(lba);
      ASSERT_EQ(got.substr(0, want.size()), std::string(want.begin(), want.end())) << "LBA " << lba;
      if (mode == 2) {
        // The sub-channel's Q carries the sector's own absolute time.
        std::array<u8, kvxsim::kSubchannelSize> raw{};
        std::memcpy(raw.data(), got.data() + 2352, raw.size());
        const std::array<u8, 12> q = kvxsim::ExtractSubQ(raw);
        const kvxsim::Msf msf = kvxsim::LbaToMsf(lba);
        // Bytes 7 to 9 of Q are the absolute minute, second and frame in packed BCD: frame 25 is
        // stored as 0x25, not 0x19. This catches sub-channel data that belongs to a neighbouring
        // sector.
        ASSERT_EQ((std::vector<u8>{q[7], q[8], q[9]}),
                  (std::vector<u8>{kvxsim::ToBcd(msf.minutes), kvxsim::ToBcd(msf.seconds),
                                   kvxsim::ToBcd(msf.frames)}))
            << "LBA " << lba;
      }
    }
  }

  // Sector counts of the reads the drive saw after the transfer-size probe, per LBA.
  Reads BlockReads() {
    // Collects the successful reads in the command log, inspection and probe included. Tests that
    // care about exact commands clear the drive's log first and cut the list with Tail().
    Reads reads;
    for (const kvxsim::LoggedCommand& c : Commands()) {
      if (!c.result.Good()) continue;
      // The two commands keep the count in different places: READ(10), 0x28, has 16 bits from byte
      // 7, while READ CD, 0xBE, has 24 bits from byte 6. The address is in bytes 2 to 5 of both.
      if (c.opcode() == 0x28) {
        reads.emplace_back(bytes::LoadBe32(&c.cdb[2]), bytes::LoadBe16(&c.cdb[7]));
      } else if (c.opcode() == 0xBE) {
        reads.emplace_back(bytes::LoadBe32(&c.cdb[2]), bytes::LoadBe24(&c.cdb[6]));
      }
    }
    return reads;
  }

  // The read gets the addresses of these three. The abort test has a second thread that writes
  // abort_ and polls done_ during the read, so it goes through atomic_ref there.
  u32 abort_ = 0;
  u32 total_ = 0;
  u32 done_ = 0;
};

TEST_F(MdsReadTest, OneTrackCdInEachReadMode) {
  struct Case {
    int mode;
    u16 sectorSize;
    u8 subchannel;
  };
  // The read mode fixes the sector size: 0 gives 2048 bytes of user data, 1 gives 2352 raw bytes,
  // 2 adds 96 bytes of sub-channel for 2448. The descriptor's sub-channel byte is 8 just for mode
  // 2.
  for (const Case c : {Case{1, 2352, 0}, Case{0, 2048, 0}, Case{2, 2448, 8}}) {
    SCOPED_TRACE(c.mode);
    UseDisc(Medium::PressedData(MediumType::CdRom, 1000, Content::MakePattern(4)));
    ASSERT_EQ(Read(c.mode), 1);
    ExpectSameBytes(Bytes(File("disc.mds")), ExpectedOneTrackCd(c.sectorSize, c.subchannel));
    const std::string data = File("disc.mdf");
    EXPECT_EQ(data.size(), 1000u * c.sectorSize);
    ExpectSectors(data, 0, 0, 1000, c.mode);

    // A clean read: 31 blocks of 32 sectors and one of 8, each posted, then the total again.
    std::vector<Note> expected = {{9070, 1000}, {9100, 0}};
    // What the note numbers carry in these tests: 9070 the total sectors, 9100 the first LBA of a
    // track, 9080 the sectors done so far, 9090 an address that failed, 9110 the outcome.
    for (u32 done = 32; done <= 992; done += 32) expected.push_back({9080, done});
    expected.insert(expected.end(), {{9080, 1000}, {9080, 1000}, {9110, 1}});
    EXPECT_EQ(TakeNotes(), expected);
    EXPECT_EQ(total_, 1000u);
    EXPECT_EQ(done_, 1000u);
    const std::string log = LogText();
    EXPECT_NE(log.find("Begin read, at blocks size 32  \r\n"), std::string::npos);
    EXPECT_TRUE(EndsWith(log, "GetCDimageMDS: Read complete successfully \r\n"));
  }
}

TEST_F(MdsReadTest, DvdGivesThe4314ByteDescriptor) {
  UseDisc(Medium::PressedData(MediumType::DvdRom, 3000, Content::MakePattern(9)), kvxsim::Personality::DvdReader());
  // Mode 0 fits a DVD, whose sectors are 2048 bytes of user data: 3000 of them make a data file of
  // 6,144,000 bytes.
  ASSERT_EQ(Read(0), 1);
  ExpectSameBytes(Bytes(File("disc.mds")), ExpectedDvd(3000));
  ExpectSectors(File("disc.mdf"), 0, 0, 3000, 0);
  EXPECT_EQ(fs::file_size(dir_.path() / "disc.mdf"), 3000u * 2048);
}

TEST_F(MdsReadTest, TwoSessionDiscIsRefusedBeforeAnyFile) {
  UseDisc(Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                       {kvxsim::Session{{Track::Data(70)}}, kvxsim::Session{{Track::Data(45)}}}));
  EXPECT_EQ(Read(0), 0);
  // The outcome is the sole note: the refusal comes before the total or any track is announced.
  EXPECT_EQ(TakeNotes(), (std::vector<Note>{{9110, 0}}));
  EXPECT_TRUE(Leftovers().empty());
  // Log texts are compared byte for byte, odd spellings included, so a change of wording in the
  // reader has to be made here as well.
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageMDS: Unsupport mutil-session disc,can't read image <return>\r\n"));
}

// The transfer size is found once at LBA 0 and then serves every track; each track starts again
// with a whole block, only its last block being shorter.
TEST_F(MdsReadTest, TransferSizeIsFoundOncePerDisc) {
  struct Case {
    u32 limit;
    u32 blocks;
  };
  // A limit of 0 leaves the drive unrestricted and the reader settles on 32 sectors. With 20 the
  // drive refuses longer transfers and the reader has to come down to 20.
  for (const Case c : {Case{20, 20}, Case{0, 32}}) {
    SCOPED_TRACE(c.limit);
    kvxsim::Personality drive = kvxsim::Personality::Burner();
    drive.maxTransferSectors = c.limit;
    UseDisc(Disc({Track::Data(1000, Content::MakePattern(1)), Track::Data(300, Content::MakePattern(2))}), drive);
    // Cleared after the disc is in place, so the command log starts with what the read itself
    // sends.
    drive_->ClearLog();
    ASSERT_EQ(Read(0), 1);
    EXPECT_NE(LogText().find("Begin read, at blocks size " + std::to_string(c.blocks) + "  \r\n"), std::string::npos);

    // Sector 16 is read alone to check the read mode, then one block is read at LBA 0 to find the
    // size. The same list shows that no second probe comes before the second track.
    Reads want = {{16, 1}, {0, c.blocks}};  // read-mode check, probe
    for (u32 track : {0u, 1u}) {
      const u32 start = track == 0 ? 0 : 1000;
      const u32 length = track == 0 ? 1000 : 300;
      // Positions count from the track's start, not from the last block. With 32 sectors the first
      // track ends with 8 sectors at 992, and the second begins with a full block at 1000 and ends
      // with 12 at 1288.
      for (u32 p = 0; p < length; p += c.blocks) want.emplace_back(start + p, std::min(c.blocks, length - p));
    }
    EXPECT_EQ(Tail(BlockReads(), want.size()), want);
    ExpectSectors(File("disc.mdf"), 0, 0, 1300, 0);
  }
}

// LBA 70 spoils the block at 64, LBA 100 the block at 96. The block at 64 is retried sector by
// sector; the one at 96 is written as zeros at once; once 128 reads, every sector left as zeros
// (70, and the block at 96) is tried once more on its own and written over its zeros if it
// reads; the block at 128 is written as it was read.
TEST_F(MdsReadTest, FailingRunIsRetriedAtBothEnds) {
  UseDisc(Medium::PressedData(MediumType::CdRom, 200, Content::MakePattern(6)));
  drive_->AddFault(Fault::Unreadable(70, 70));
  drive_->AddFault(Fault::Unreadable(100, 100));
  drive_->ClearLog();
  ASSERT_EQ(Read(1), 1);

  const std::vector<Note> notes = TakeNotes();
  // In order: sector 70 fails in the sector-by-sector retry, then its block at 64 is reported; the
  // block at 96 is given up at once; in the later single tries 70 and 100 fail again.
  EXPECT_EQ(ValuesOf(notes, 9090), (std::vector<u32>{70, 64, 96, 70, 100}));
  // Failed sectors count as done, so progress climbs by whole blocks as on a clean disc. The
  // second 200 is the total posted at the end.
  EXPECT_EQ(ValuesOf(notes, 9080), (std::vector<u32>{32, 64, 96, 128, 160, 192, 200, 200}));
  EXPECT_EQ(notes.back(), (Note{9110, 1}));
  const std::string data = File("disc.mdf");
  EXPECT_EQ(data.size(), 200u * 2352);
  // Of the block at 96, first written as zeros, 31 sectors are recovered by the single tries, so
  // just 70 and 100 stay empty.
  ExpectSectors(data, 0, 0, 200, 1, {70, 100});

  // What the drive was asked, from the first failing block on.
  const Reads reads = BlockReads();
  Reads want;
  for (u32 l = 64; l < 96; ++l) want.emplace_back(l, 1);
  // The block at 128 is read before the sectors of the block at 96 are tried again: a good block
  // marks the end of the failing run.
  want.emplace_back(128, 32);
  for (u32 l = 96; l < 128; ++l) want.emplace_back(l, 1);
  want.insert(want.end(), {{160, 32}, {192, 8}});
  // The drive's log has only the good reads: 70 and 100 fail, and so do the blocks at 64 and 96.
  want.erase(std::remove(want.begin(), want.end(), std::pair<u32, u32>{70, 1}), want.end());
  // Without the two failed sectors 65 reads remain: 31 singles, the block at 128, 31 singles and
  // the last two blocks.
  want.erase(std::remove(want.begin(), want.end(), std::pair<u32, u32>{100, 1}), want.end());
  EXPECT_EQ(Tail(reads, want.size()), want);
}

TEST_F(MdsReadTest, ReadErrorWithoutContinueLeavesNothing) {
  UseDisc(Medium::PressedData(MediumType::CdRom, 200, Content::MakePattern(5)));
  drive_->AddFault(Fault::Unreadable(100, 100));
  EXPECT_EQ(Read(0, "T:\\disc.mds", 0), 0);
  EXPECT_TRUE(Leftovers().empty());
  const std::vector<Note> notes = TakeNotes();
  // The retry names the bad sector first and the block's start follows, the same order as when the
  // read goes on after errors.
  EXPECT_EQ(ValuesOf(notes, 9090), (std::vector<u32>{100, 96}));
  EXPECT_EQ(notes.back(), (Note{9110, 0}));
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageMDS: becourse error <return> \r\n"));
}

TEST_F(MdsReadTest, AbortInTheThirdOfFiveTracks) {
  std::vector<Track> tracks;
  for (u32 t = 0; t < 5; ++t) tracks.push_back(Track::Data(100, Content::MakePattern(t)));
  UseDisc(Disc(tracks));
  // Slow in the third track, so that the host's abort lands inside it.
  drive_->AddFault(Fault::Slow(200, 299, 2));
  drive_->ClearLog();
  std::atomic<bool> finished{false};
  std::thread host([this, &finished] {
    // The third track starts at 200, so 232 means its first block of 32 is done. The finished flag
    // ends the wait if the read returns early; without it the join below could hang.
    while (!finished && std::atomic_ref<u32>(done_).load() < 232) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic_ref<u32>(abort_).store(1);
  });
  const i32 result = Read(1);
  // Set before the join, since the host thread may still be waiting for a count that will not
  // come.
  finished = true;
  host.join();
  EXPECT_EQ(result, 2);
  // The reader resets the flag itself, so a later read does not stop at once on an old request.
  EXPECT_EQ(abort_, 0u);
  EXPECT_TRUE(Leftovers().empty());

  const std::vector<Note> notes = TakeNotes();
  // The tracks after the abort are still announced and counted as done, which brings the progress
  // to 500, but their sectors are not read.
  EXPECT_EQ(ValuesOf(notes, 9100), (std::vector<u32>{0, 100, 200, 300, 400}));
  // Guards the index below: with fewer than two notes, size() - 2 would go out of range.
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2], (Note{9080, 500}));
  EXPECT_EQ(notes.back(), (Note{9110, 2}));
  EXPECT_EQ(done_, 500u);
  for (const auto& [lba, count] : BlockReads()) {
    // Single-sector reads are left out because the inspection may touch any track; the track data
    // is read in larger blocks.
    if (count > 1) {
      EXPECT_LT(lba, 300u) << "the fourth and fifth tracks are not read";
    }
  }
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageMDS: User abort! \r\n"));
}

// A descriptor named like its own data file: the data file is open, the descriptor cannot be
// created and the read ends through the error exit.
TEST_F(MdsReadTest, DescriptorPathThatIsTheDataFile) {
  UseDisc(Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(5)));
  // The data file's name is the descriptor path with its extension changed to .mdf, so for this
  // path the two names are the same.
  EXPECT_EQ(Read(0, "T:\\disc.mdf"), 0);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(TakeNotes().back(), (Note{9110, 0}));
  // The message about the file has no line ending, so the next message follows directly on the
  // same line.
  EXPECT_TRUE(EndsWith(LogText(), "Cann't create file T:\\disc.mdfGetCDimageMDS: becourse error <return> \r\n"));
}

// A volume that is full: the data file is no good, so both files go.
TEST_F(MdsReadTest, FailedDataFileWriteIsAnError) {
  UseDisc(Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(5)));
  // Writing to /dev/full fails with "no space left", and the link makes the reader open that
  // device as its data file. The cleanup must remove the link and leave the device itself alone.
  fs::create_symlink("/dev/full", dir_.path() / "full.mdf");
  EXPECT_EQ(Read(0, "T:\\full.mds"), 0);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(fs::exists("/dev/full"));
  EXPECT_EQ(TakeNotes().back(), (Note{9110, 0}));
  EXPECT_TRUE(EndsWith(LogText(), "GetCDimageMDS: becourse error <return> \r\n"));
}

TEST_F(MdsReadTest, ReadsThatCannotStart) {
  const Medium disc = Medium::PressedData(MediumType::CdRom, 100, Content::MakePattern(5));
  struct Case {
    const char* name;
    Medium medium;
    std::vector<Fault> faults;
    int failedAllocations;
    std::string path;
    i32 result;
    std::vector<Note> notes;
    std::string logTail;
  };
  // No disc and a blank disc share result -1 and differ in the log text. When no sector can be
  // read the result is -4 and no note is posted at all. The last case uses 1536 sectors because
  // 1536 * 2048 bytes are exactly the 3M named in its log line.
  const Case cases[] = {
      {"empty drive", Medium::NoMedium(), {}, 0, "T:\\disc.mds", -1, {{9110, 0}},
       "GetCDimageMDS: no meidum or door opened \r\n"},
      {"blank disc", Medium::Make(MediumType::CdR, kvxsim::DiscState::Blank), {}, 0, "T:\\disc.mds", -1,
       {{9110, 0}}, "GetCDimageMDS: blank disc, nothing to read \r\n"},
      {"no sector reads in any mode", disc, {Fault::Unreadable(0, 99)}, 0, "T:\\disc.mds", -4, {},
       "Check read mode... cann't read NO.16 sector <return>\r\n"},
      {"out of memory", disc, {}, 1, "T:\\disc.mds", -3, {{9110, 0}},
       "GetCDImageMDS: not enough memory.<return> \r\n"},
      {"data file not created", Medium::PressedData(MediumType::CdRom, 1536, Content::MakePattern(5)), {}, 0,
       "T:\\missing\\disc.mds", 0, {{9110, 0}},
       "GetCDimageMDS: cann't create file T:\\missing\\disc.mds(size:3M) <return> \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(c.medium);
    for (const Fault& f : c.faults) drive_->AddFault(f);
    // Armed after the disc is attached, so the failure hits the read's own allocation. It is
    // disarmed right after the read, and the check between uses EXPECT, so an unused failure
    // cannot reach the next case.
    FailChunkAllocations(c.failedAllocations);
    EXPECT_EQ(Read(0, c.path), c.result);
    FailChunkAllocations(0);
    EXPECT_EQ(TakeNotes(), c.notes);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(EndsWith(LogText(), c.logTail));
  }
}

// What the descriptor says comes back from it: the track table of the disc that was read.
TEST_F(MdsReadTest, ParsedDescriptorGivesBackTheTrackTable) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
    int mode;
    u32 discType;
  };
  const Case cases[] = {
      {"data then audio",
       {Track::Data(300, Content::MakePattern(1)), Track::Audio(200, Content::MakePattern(2)),
        Track::Audio(150, Content::MakePattern(3))},
       1, DISC_TYPE_CD},
      {"mode 2 with sub-channel",
       {Track::Data(400, Content::MakePattern(4), kvxsim::TrackMode::Mode2Form1)}, 2, DISC_TYPE_CDXA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseDisc(Disc(c.tracks));
    auto disc = std::make_unique<DiscInfo>();
    ClearDiscInfo(disc.get());
    // The track table taken straight from the drive before the read serves as the reference for
    // the one parsed from the descriptor.
    GetCDInfo(disc.get());
    ASSERT_EQ(Read(c.mode), 1);

    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), "T:\\disc.mds", 0), 1);
    const u32 s = SectorSizeOfMode(c.mode);
    EXPECT_EQ(info->imageKind, 5u);
    EXPECT_STREQ(info->imagePath[0], "T:\\disc.mdf");
    EXPECT_EQ(info->imagePath[1][0], '\0');
    EXPECT_EQ(info->discClass, DISC_CLASS_CD);
    EXPECT_EQ(info->discType, c.discType);
    EXPECT_EQ(info->sessionCount, 1u);
    EXPECT_EQ(info->sectorCount, disc->sectorCount);
    EXPECT_EQ(info->bytesPerSector, s);
    EXPECT_EQ(info->capacityBytes, u64{disc->sectorCount} * s);
    EXPECT_EQ((std::vector<u32>{info->doorStatus, info->mediumType, info->discStatus}),
              (std::vector<u32>{1, 255, 2}));
    u32 minutes = 0, seconds = 0, frames = 0;
    LbaToMsf(disc->sectorCount, &minutes, &seconds, &frames);
    EXPECT_EQ((std::vector<u32>{info->msfMinutes, info->msfSeconds, info->msfFrames}),
              (std::vector<u32>{minutes, seconds, frames}));
    ASSERT_EQ(info->trackCount, disc->trackCount);
    ASSERT_EQ(info->trackCount, c.tracks.size());

    const std::string data = File("disc.mdf");
    // Runs through the data file track by track: fpos2 must be where the previous track ended and
    // fpos3 becomes the next start. In the first case the ends are 705600, 1176000 and 1528800
    // bytes, the last being 650 sectors of 2352.
    u64 offset = 0;
    for (u32 i = 0; i < info->trackCount; ++i) {
      SCOPED_TRACE(i);
      const TrackEntry& got = info->tracks[i];
      const TrackEntry& read = disc->tracks[i];
      EXPECT_EQ(got.session, 1u);
      EXPECT_EQ(got.trackNo, i + 1);
      EXPECT_EQ(got.startLba, read.startLba);
      EXPECT_EQ(got.length, read.length);
      EXPECT_EQ(got.dataMode, read.dataMode);
      EXPECT_EQ(got.fpos2, offset);
      EXPECT_EQ(got.fpos3, offset + u64{s} * read.length);
      ExpectSectors(data, got.fpos2, got.startLba, got.length, c.mode);
      offset = got.fpos3;
    }
    // No bytes may follow the last track.
    EXPECT_EQ(offset, data.size());
    // Audio tracks are written so that they come back as audio.
    if (c.tracks.back().mode == kvxsim::TrackMode::Audio) {
      EXPECT_EQ(info->tracks[2].dataMode, DATA_MODE_UNKNOWN);
    }
    // The row after the last track must still be empty, so the parser has not added a lead-in
    // block as a track.
    EXPECT_EQ(info->tracks[info->trackCount].dataMode, 0u);
  }
}

// Outside readers of the data file: the MDF of a mode 1 CD, read with each read mode (0 through
// the export, as a host asks for it), gives back the disc's user data.
TEST_F(MdsReadTest, OutsideToolsReadTheDataFile) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso not installed";
  const fs::path tree = dir_.path() / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / "readme.txt") << "read through an MDS/MDF pair\n";
  // 300000 bytes take 147 sectors of 2048, so the disc needs several blocks and not just one short
  // one.
  std::ofstream(tree / "big.bin") << std::string(300000, 'b');
  const fs::path source = dir_.path() / "source.iso";
  ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -V MDS_TEST -o '" + source.string() + "' '" + tree.string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string iso = testsupport::ReadAll(source);

  UseDisc(Medium::PressedData(MediumType::CdRom, 0, Content::MakeIso(source.string())));
  for (int mode : {1, 2}) ASSERT_EQ(Read(mode, "T:\\rip" + std::to_string(mode) + ".mds"), 1);
  u32 total = 0, done = 0, abort = 0;
  // The exported entry point gets the folder's real path instead of the T: one, and local counters
  // in place of the fixture's.
  ASSERT_EQ(ReadCDImage(kHostAdapter, kTarget, 0, ' ', (dir_.path() / "rip0.mds").string().c_str(),
                        "wnaspi32.dll", KVX_FORMAT_MDS, 100, &total, &done, 0, &abort, 0),
            1u);

  struct Tool {
    const char* name;
    std::vector<int> modes;  // the read modes whose sector size it takes
  };
  // mdf2iso converts only the raw 2352-byte form: it calls a 2048-byte file an ISO already and
  // does not know the form with sub-channel.
  const Tool tools[] = {{"mdf2iso", {1}}, {"iat", {0, 1, 2}}};
  // Tells a run that compared something from one where no tool was found; the latter is reported
  // as skipped, not as passed.
  bool ran = false;
  for (const Tool& tool : tools) {
    if (std::system(("command -v " + std::string(tool.name) + " >/dev/null 2>&1").c_str()) != 0) continue;
    for (int mode : tool.modes) {
      const fs::path mdf = dir_.path() / ("rip" + std::to_string(mode) + ".mdf");
      const fs::path out = dir_.path() / "out.iso";
      // An output left by the previous round would otherwise satisfy the comparison even if the
      // tool wrote nothing.
      fs::remove(out);
      const std::string command = std::string(tool.name) + " '" + mdf.string() + "' '" + out.string() + "'";
      SCOPED_TRACE(command);
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
      // Compared as a bool so that a mismatch does not print two whole disc images.
      EXPECT_TRUE(testsupport::ReadAll(out) == iso) << "the user data did not come back";
      ran = true;
    }
  }
  if (!ran) GTEST_SKIP() << "neither mdf2iso nor iat is installed";
}

// Exercises the descriptor functions alone, without a drive. Files written by Save() are opened
// again by the parser under T:.
class MdsDescriptorTest : public testsupport::LogFolderTest {
 protected:
  // Each look at the log starts a fresh one for what the test does next.
  std::string LogText() { return LogTextAndReopen(); }
  void Save(const std::string& name, const std::vector<u8>& bytes) {
    // Binary mode keeps the bytes as they are, and the temporary stream closes at the end of the
    // statement, so the file is complete before it is parsed.
    std::ofstream(dir_.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(MdsDescriptorTest, DataFileNameRule) {
  // The last extension is replaced whatever its case or text, a dot in a folder name does not
  // count, a name without extension gets one, and UTF-8 bytes pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\Images\\Disc.MDS", "D:\\Images\\Disc.mdf"},
      {"D:\\a.mds\\b.mds", "D:\\a.mds\\b.mdf"},
      {"T:\\x.iso", "T:\\x.mdf"},
      {"T:\\x", "T:\\x.mdf"},
      {"T:\\\xE6\x97\xA5\xE6\x9C\xAC.mds", "T:\\\xE6\x97\xA5\xE6\x9C\xAC.mdf"},
  };
  for (const auto& [descriptor, data] : cases) EXPECT_EQ(MdsDataFilePath(descriptor), data) << descriptor;
}

// Three rows of different kinds, as a disc read leaves them.
std::unique_ptr<DiscInfo> ThreeTrackCd(u32 bytesPerSector) {
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  disc->discClass = DISC_CLASS_CD;
  disc->sessionCount = 1;
  disc->trackCount = 3;
  disc->sectorCount = 4500;
  disc->bytesPerSector = bytesPerSector;
  const u8 modes[3] = {DATA_MODE_1, DATA_MODE_2, DATA_MODE_UNKNOWN};
  const u32 starts[3] = {0, 1000, 3000};
  for (u32 i = 0; i < 3; ++i) {
    TrackEntry& row = disc->tracks[i];
    row.trackNo = static_cast<u8>(i + 1);
    row.dataMode = modes[i];
    row.startLba = starts[i];
    // A track runs up to the next start and the last one up to sector 4500, giving lengths of
    // 1000, 2000 and 1500. The test on i keeps starts[3] from being read.
    row.length = (i == 2 ? 4500 : starts[i + 1]) - starts[i];
    // The track's byte position in the data file. The builder stores it in the descriptor and the
    // parser returns it as fpos2.
    row.fpos1 = u64{starts[i]} * bytesPerSector;
  }
  return disc;
}

TEST_F(MdsDescriptorTest, TrackModesOfEachKindOfRow) {
  const auto disc = ThreeTrackCd(2352);
  const std::vector<u8> d = BuildMdsDescriptor(*disc);
  // Every track adds 88 bytes, an 80-byte block and an 8-byte extra block, so three tracks give
  // 662.
  ASSERT_EQ(d.size(), 398u + 88 * 3);
  // Track blocks at 352 + 80i: mode, sub-channel, ADR/control, point, PMIN/PSEC/PFRAME.
  EXPECT_EQ((std::vector<u8>{d[352], d[354], d[356], d[361], d[362], d[363]}),
            (std::vector<u8>{0xAA, 0x14, 1, 0, 2, 0}));
  // LBA 1000 is 1150 frames with the offset, hence 0:15:25. The third track, at 3000, is 3150
  // frames or 0:42:0, and as audio it has 0x10 in the control byte where data has 0x14.
  EXPECT_EQ((std::vector<u8>{d[432], d[434], d[436], d[441], d[442], d[443]}),
            (std::vector<u8>{0xEC, 0x14, 2, 0, 15, 25}));
  EXPECT_EQ((std::vector<u8>{d[512], d[514], d[516], d[521], d[522], d[523]}),
            (std::vector<u8>{0xA9, 0x10, 3, 0, 42, 0}));
  // Lead-in: A1 names the last track, A2 the lead-out 1:2:0.
  EXPECT_EQ(d[201], 3);
  // 4500 + 150 = 4650 frames are exactly 62 seconds.
  EXPECT_EQ((std::vector<u8>{d[281], d[282], d[283]}), (std::vector<u8>{1, 2, 0}));
  // Extra blocks at 376 + 80 * 3 + 8i, footer at 376 + 88 * 3 naming 392 + 88 * 3.
  EXPECT_EQ((std::vector<u32>{Get32(d, 616), Get32(d, 620), Get32(d, 624), Get32(d, 628), Get32(d, 632),
                              Get32(d, 636)}),
            (std::vector<u32>{150, 1000, 0, 2000, 0, 1500}));
  // The footer starts at 640 and takes 16 bytes, so the name follows at 656.
  EXPECT_EQ(Get32(d, 640), 656u);
  EXPECT_EQ((std::vector<u32>{Get32(d, 352 + 12), Get32(d, 432 + 12), Get32(d, 512 + 12)}),
            (std::vector<u32>{616, 624, 632}));
  // Offset +40 of a track block holds the track's first byte in the data file.
  EXPECT_EQ(Get32(d, 512 + 40), 3000u * 2352);
  EXPECT_EQ(std::string(d.end() - 6, d.end()), std::string("*.mdf\0", 6));

  Save("three.mds", d);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetMDSImageInfo("T:\\three.mds", info.get()), 1);
  EXPECT_EQ(info->discType, DISC_TYPE_CD);  // the last track is audio
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TrackEntry& row = info->tracks[i];
    EXPECT_EQ(row.dataMode, disc->tracks[i].dataMode);
    EXPECT_EQ(row.startLba, disc->tracks[i].startLba);
    EXPECT_EQ(row.length, disc->tracks[i].length);
    EXPECT_EQ(row.fpos2, disc->tracks[i].fpos1);
    EXPECT_EQ(row.fpos3, row.fpos2 + u64{2352} * row.length);
  }
  EXPECT_EQ(LogText(),
            "GetMDSImageInfo: parse file T:\\three.mds ======== \r\n"
            "MDF descriptor: T:\\three.mdf \r\n");
}

// Descriptors of other programs: medium type 18 is still a CD, and 0xED (mode 2 form 2) is mode 2.
TEST_F(MdsDescriptorTest, OtherMediumTypeAndForm2Mode) {
  auto disc = ThreeTrackCd(2048);
  std::vector<u8> d = BuildMdsDescriptor(*disc);
  d[18] = 18;
  // Byte 512 is the mode of the third track, which was audio. Its control byte stays 0x10, so the
  // result below shows that the mode byte alone decides.
  d[512] = 0xED;
  Save("other.mds", d);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetMDSImageInfo("T:\\other.mds", info.get()), 1);
  EXPECT_EQ(info->discClass, DISC_CLASS_CD);
  // The disc type follows the last track: with a mode 2 track in the middle and audio at the end,
  // the previous test got a plain CD.
  EXPECT_EQ(info->discType, DISC_TYPE_CDXA);
  EXPECT_EQ(info->tracks[2].dataMode, DATA_MODE_2);
  EXPECT_EQ(info->bytesPerSector, 2048u);
}

TEST_F(MdsDescriptorTest, LargeDvdCapacityIs64Bit) {
  auto disc = std::make_unique<DiscInfo>();
  ClearDiscInfo(disc.get());
  disc->discClass = DISC_CLASS_DVD;
  disc->sessionCount = 1;
  // 2295104 sectors of 2048 bytes are 4,700,372,992 bytes, more than 32 bits hold; a product cut
  // to 32 bits would give 405,405,696. No track row or sector size is filled in, so the builder
  // has to derive the single track from the sector count.
  disc->sectorCount = 2295104;
  disc->trackCount = 1;
  const std::vector<u8> d = BuildMdsDescriptor(*disc);
  ExpectSameBytes(d, ExpectedDvd(2295104));
  Save("dvd.mds", d);
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetMDSImageInfo("T:\\dvd.mds", info.get()), 1);
  EXPECT_EQ(info->discClass, DISC_CLASS_DVD);
  EXPECT_EQ(info->discType, DISC_TYPE_DVD);
  EXPECT_EQ(info->capacityBytes, 4700372992ull);
  EXPECT_EQ(info->bytesPerSector, 2048u);
  ASSERT_EQ(info->trackCount, 1u);
  const TrackEntry& row = info->tracks[0];
  EXPECT_EQ((std::vector<u64>{row.session, row.trackNo, row.startLba, row.length, row.dataMode, row.fpos2,
                              row.fpos3}),
            (std::vector<u64>{1, 1, 0, 2295104, 1, 0, 4700372992ull}));
}

TEST_F(MdsDescriptorTest, UnusableFilesAreRefused) {
  const std::vector<u8> good = BuildMdsDescriptor(*ThreeTrackCd(2352));
  auto dvd = std::make_unique<DiscInfo>();
  ClearDiscInfo(dvd.get());
  dvd->discClass = DISC_CLASS_DVD;
  dvd->sectorCount = 5000;
  const std::vector<u8> goodDvd = BuildMdsDescriptor(*dvd);

  // The descriptor is taken by value, so each case alters its own copy and the good one stays
  // intact for the next.
  auto changed = [](std::vector<u8> d, const std::function<void(std::vector<u8>&)>& change) {
    change(d);
    return d;
  };
  auto cut = [](std::vector<u8> d, size_t length) {
    d.resize(length);
    return d;
  };
  const std::string damaged = "GetMDSImageInfo: damaged descriptor \r\n";
  const std::string noFlag = "GetMDSImageInfo: Can't find MDS flag,isn't MDS image? \r\n";
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    std::string logTail;
  };
  // The good CD descriptor has 662 bytes. Its session block spans 88 to 112, its block list 112 to
  // 592 and its extra blocks 616 to 640, so the cuts at 100, 400 and 630 each fall inside one of
  // them. Offset 0xFFFFFFF0 plus an 80-byte block would wrap to 0x40 in 32 bits, so the range
  // check must not add that way. Byte 436 is the second track's number, valid from 1 to 99. The
  // DVD form has 4314 bytes, too few for a block starting at 4300.
  const Case cases[] = {
      {"first byte", changed(good, [](auto& d) { d[0] = 'm'; }), noFlag},
      {"shorter than the signature", cut(good, 15), noFlag},
      {"shorter than the header", cut(good, 87), damaged},
      {"session block cut", cut(good, 100), damaged},
      {"block list cut", cut(good, 400), damaged},
      {"extra blocks cut", cut(good, 630), damaged},
      {"block count past the end", changed(good, [](auto& d) { d[98] = 200; }), damaged},
      {"block list offset past the end", changed(good, [](auto& d) { Put32(d, 108, 0xFFFFFFF0u); }), damaged},
      {"extra-block offset past the end", changed(good, [](auto& d) { Put32(d, 432 + 12, 5000); }), damaged},
      {"point 0", changed(good, [](auto& d) { d[436] = 0; }), damaged},
      {"point 100", changed(good, [](auto& d) { d[436] = 100; }), damaged},
      {"point 153", changed(good, [](auto& d) { d[436] = 0x99; }), damaged},
      {"more than 99 tracks", changed(good, [](auto& d) { Put16(d, 102, 120); }), damaged},
      {"last track before the first", changed(good, [](auto& d) { Put16(d, 100, 5); }), damaged},
      // The block list named after the first session block: the walk takes a second session
      // block, which the file is too short to hold.
      {"session walk past the end",
       changed(cut(good, 130),
               [](auto& d) {
                 d[98] = 0;
                 // With no blocks and a list offset of 400, the walk goes on past the first
                 // session block at 88 to 112. A second one would need bytes up to 136, and the
                 // file ends at 130.
                 Put32(d, 108, 400);
               }),
       damaged},
      {"DVD session block past the end", changed(goodDvd, [](auto& d) { Put32(d, 80, 4300); }), damaged},
      {"DVD track block past the end", changed(goodDvd, [](auto& d) { Put32(d, 4208, 4300); }), damaged},
      {"DVD point 0", changed(goodDvd, [](auto& d) { d[4216] = 0; }), damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save("bad.mds", c.bytes);
    auto info = std::make_unique<ImageInfo>();
    // Filled with a pattern first, so the comparison with a cleared record passes only if the
    // parser itself wiped the record and left no half-parsed values in it.
    std::memset(info.get(), 0x5A, sizeof(ImageInfo));
    EXPECT_EQ(GetMDSImageInfo("T:\\bad.mds", info.get()), 0);
    auto zero = std::make_unique<ImageInfo>();
    ClearDiscInfo(zero.get());
    // The raw comparison covers every byte of the record, fields not named elsewhere included.
    EXPECT_EQ(std::memcmp(info.get(), zero.get(), sizeof(ImageInfo)), 0) << "the record stays cleared";
    EXPECT_TRUE(EndsWith(LogText(), "GetMDSImageInfo: parse file T:\\bad.mds ======== \r\n" + c.logTail));
  }
  auto info = std::make_unique<ImageInfo>();
  EXPECT_EQ(GetMDSImageInfo("T:\\absent.mds", info.get()), 0);
  EXPECT_TRUE(EndsWith(LogText(), "GetMDSImageInfo: Can't open file T:\\absent.mds \r\n"));
}

TEST_F(MdsDescriptorTest, DescriptorThatCannotBeCreated) {
  const auto disc = ThreeTrackCd(2048);
  EXPECT_EQ(WriteMdsDescriptor("T:\\missing\\x.mds", *disc), 0);
  // The whole log is compared, not just its end: one message without a line ending and nothing
  // else.
  EXPECT_EQ(LogText(), "Cann't create file T:\\missing\\x.mds");
}

}  // namespace
