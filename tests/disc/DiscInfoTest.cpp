// The disc record's dump, CD times, medium names and the profile classification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disc/CdInfo.h"
#include "disc/DiscInfo.h"
#include "runtime/ErrorLog.h"
#include "support/TempDir.h"

namespace {

// Routes "C:\burn.log" into a scratch folder and hands back what was written.
class LogCapture {
 public:
  // Each capture opens its log in a scratch folder of its own, so a test that dumps several
  // records in a loop compares each text alone. The drive letter has to be mapped before the log
  // is opened under it.
  LogCapture() {
    testsupport::MapDrive('C', dir_.str());
    theErrorLog.Open(0, "C:\\burn.log");
  }
  // The body runs before dir_ is destroyed, so the log is closed before its folder goes. After
  // Text() this is a second close in a row, which Open(1, "") has to tolerate.
  ~LogCapture() { theErrorLog.Open(1, ""); }
  // Ends the capture: call it once everything to be checked has been logged.
  std::string Text() {
    theErrorLog.Open(1, "");  // closes the file so everything is on disk
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }

 private:
  testsupport::TempDir dir_;
};

// The text is read while the capture, and with it the scratch folder, still exists; the returned
// string is a copy that outlives both.
std::string Dump(const DiscInfo& info) {
  LogCapture log;
  DumpDiscInfo(info);
  return log.Text();
}

// Fields not passed in stay zero.
TrackEntry Row(u32 session, u8 trackNo, u32 startLba, u32 length, u8 dataMode) {
  TrackEntry row{};
  row.session = session;
  row.trackNo = trackNo;
  row.startLba = startLba;
  row.length = length;
  row.dataMode = dataMode;
  return row;
}

// The starting record for tests of the lines after the door status, since with any other door
// value the dump stops after that first line. All other fields are zero, which the expected texts
// rely on.
DiscInfo ClosedWithMedium() {
  DiscInfo info{};
  info.doorStatus = DOOR_HAS_MEDIUM;
  return info;
}

// Compares the whole dump, so the order of the lines, the uneven spaces before the line ends and
// the odd spellings are all fixed here. The size in brackets is in units of 1048576 bytes:
// 681574400 / 1048576 = 650.
TEST(DumpDiscInfo, FullRecordGolden) {
  DiscInfo info = ClosedWithMedium();
  info.capacityBytes = 681574400;
  info.sectorCount = 332800;
  info.bytesPerSector = 2048;
  // 332800 is 73:59:25; the record stores minutes, frames, seconds in that order.
  info.msfMinutes = 73;
  info.msfFrames = 25;
  info.msfSeconds = 59;
  info.discStatus = DISC_INCOMPLETE;
  info.discType = DISC_TYPE_CDXA;
  info.mediumType = 10;
  info.discClass = DISC_CLASS_CD;
  info.erasable = 1;
  info.writable = 1;
  info.sessionCount = 2;
  info.trackCount = 2;
  info.remainSectors = 12345;
  std::strcpy(info.volumeLabel, "MY_DISC");
  // Start and length are both shown as CD times with the 150-frame offset added: 333000 + 150 =
  // 333150 frames is 74:2:0, and a length of 0 therefore shows as 0:2:0.
  info.tracks[0] = Row(1, 1, 0, 333000, 1);
  info.tracks[1] = Row(2, 2, 345000, 0, 2);
  info.tracks[2] = Row(2, 3, 1, 1, 1);  // beyond trackCount: must not show

  EXPECT_EQ(Dump(info),
            "Door Status: Closed - has medium\r\n"
            "Capability 681574400(650M) \r\n"
            "Sectors: 332800(73:59:25) \r\n"
            "BytesPS: 2048 \r\n"
            "Disc status: no complete disc\r\n"
            "Disc type: CDXA\r\n"
            "Medium type: CD-RW\r\n"
            "CD/DVD: CD\r\n"
            "Eraseable: yes\r\n"
            "Writeable: yes\r\n"
            "Sessions: 2 \r\n"
            "Tracks: 2 \r\n"
            "Remain sectors:12345,unused sectors: 0 \r\n"
            "Volume: MY_DISC\r\n"
            "track1: session 1,mode 1,begin 0(0:2:0),length 333000(74:2:0) \r\n"
            "track2: session 2,mode 2,begin 345000(76:42:0),length 0(0:2:0) \r\n");
}

TEST(DumpDiscInfo, DoorOtherThanClosedWithMediumIsOneLine) {
  const struct {
    u32 door;
    const char* text;
  } cases[] = {
      {DOOR_OPEN, "Door Status: Open\r\n"},
      {DOOR_NO_MEDIUM, "Door Status: Closed - no medium\r\n"},
      {7, "Door Status: Closed - unknown medium \r\n"},
  };
  // The value 7 stands for any door status without a name of its own.
  for (const auto& c : cases) {
    DiscInfo info{};
    info.doorStatus = c.door;
    info.sectorCount = 5;  // ignored: nothing but the door line is written
    EXPECT_EQ(Dump(info), c.text) << c.door;
  }
}

TEST(DumpDiscInfo, EnumeratedFieldTexts) {
  const struct {
    u32 discStatus, discType, mediumType, discClass, erasable, writable;
    const char* lines;
  } cases[] = {
      {DISC_BLANK, DISC_TYPE_CD, 9, DISC_CLASS_CD, 0, 1,
       "Disc status: Blank disc\r\nDisc type: CD\r\nMedium type: CD-R\r\nCD/DVD: CD\r\n"
       "Eraseable: no\r\nWriteable: yes\r\n"},
      {DISC_COMPLETE, DISC_TYPE_DVD, 16, DISC_CLASS_DVD, 0, 0,
       "Disc status: complete disc\r\nDisc type: DVD\r\nMedium type: DVD-ROM\r\nCD/DVD: DVD\r\n"
       "Eraseable: no\r\nWriteable: no\r\n"},
      {DISC_OTHER_STATUS, DISC_TYPE_CDI, 0, DISC_CLASS_NONE, 1, 0,
       "Disc status: unknown status\r\nDisc type: CDI\r\nMedium type: None CD/DVD\r\n"
       "CD/DVD: unknown\r\nEraseable: yes\r\nWriteable: no\r\n"},
      {DISC_COMPLETE, DISC_TYPE_OTHER, 43, DISC_CLASS_DVD, 0, 1,
       "Disc status: complete disc\r\nDisc type: Unknown\r\nMedium type: DVD+R(DL)\r\n"
       "CD/DVD: DVD\r\nEraseable: no\r\nWriteable: yes\r\n"},
      // An image parser's record.
      {DISC_COMPLETE, DISC_TYPE_IMAGE, MEDIUM_IMAGE, DISC_CLASS_CD, 0, 1,
       "Disc status: complete disc\r\nDisc type: IMAGE\r\nMedium type: IMAGE\r\nCD/DVD: CD\r\n"
       "Eraseable: no\r\nWriteable: yes\r\n"},
  };
  for (const auto& c : cases) {
    DiscInfo info = ClosedWithMedium();
    info.discStatus = c.discStatus;
    info.discType = c.discType;
    info.mediumType = c.mediumType;
    info.discClass = c.discClass;
    info.erasable = c.erasable;
    info.writable = c.writable;
    // The zero BytesPS line anchors the search, so the six lines must follow it directly and in
    // this order.
    EXPECT_NE(Dump(info).find(std::string("BytesPS: 0 \r\n") + c.lines), std::string::npos)
        << c.lines;
  }
}

TEST(DumpDiscInfo, CountsShowAsSigned32BitNumbers) {
  DiscInfo info = ClosedWithMedium();
  info.capacityBytes = 0x1'0000'0000ull * 3;  // 12 GiB: the byte count keeps all 64 bits
  // As a signed number this is -1. The time in brackets comes from the record's own msf fields,
  // zero here; computed from -1 it would be 0:1:74.
  info.sectorCount = 0xFFFFFFFFu;
  const std::string text = Dump(info);
  EXPECT_NE(text.find("Capability 12884901888(12288M) \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Sectors: -1(0:0:0) \r\n"), std::string::npos) << text;
}

TEST(DumpDiscInfo, LabelFillingItsFieldIsCutAtTheField) {
  DiscInfo info = ClosedWithMedium();
  // Leaves no terminating zero in the field, so the dump has to stop at the field's size. The line
  // end straight after the last A in the expected text shows that it does.
  std::memset(info.volumeLabel, 'A', sizeof(info.volumeLabel));
  const std::string text = Dump(info);
  EXPECT_NE(text.find("Volume: " + std::string(kVolumeLabelSize, 'A') + "\r\n"), std::string::npos);
}

// The time is lba + 150 split into 75 frames a second and 60 seconds a minute: -1 gives 149
// frames, or 0:1:74. Minutes are not wrapped at 99: 2147483647 + 150 = 2147483797 frames is
// 28633117 seconds and 22 frames, or 477218:37:22.
TEST(MsfTime, FromLba) {
  const struct {
    i32 lba, minutes, seconds, frames;
  } cases[] = {
      {-150, 0, 0, 0}, {-1, 0, 1, 74}, {0, 0, 2, 0},        {4350, 1, 0, 0},
      {4349, 0, 59, 74}, {333000, 74, 2, 0}, {449849, 99, 59, 74},
      // A drive may answer any 32-bit start; lba + 150 no longer fits 32 bits here.
      {2147483647, 477218, 37, 22}, {2147483600, 477218, 36, 50},
  };
  for (const auto& c : cases) {
    const MsfTime t(c.lba);
    EXPECT_EQ(t.lba, c.lba);
    EXPECT_EQ(t.minutes, c.minutes) << c.lba;
    EXPECT_EQ(t.seconds, c.seconds) << c.lba;
    EXPECT_EQ(t.frames, c.frames) << c.lba;
  }
}

// A start near 2^31 (or a length near 2^32, a negative number to the dump) is shown, not trapped.
TEST(DumpDiscInfo, TrackAddressesAtTheEdgesOf32Bits) {
  DiscInfo info = ClosedWithMedium();
  info.trackCount = 1;
  // The length is -150 when read as signed, and adding the 150-frame offset brings it to exactly
  // 0:0:0.
  info.tracks[0] = Row(1, 1, 0x7FFFFFFFu, 0xFFFFFF6Au, DATA_MODE_1);
  const std::string text = Dump(info);
  EXPECT_NE(text.find("track1: session 1,mode 1,begin 2147483647(477218:37:22),length -150(0:0:0) \r\n"),
            std::string::npos)
      << text;
}

// The constructor leaves 0:0:0 for -150, so the minute can only come from Recompute: 4350 + 150 =
// 4500 frames, or 60 seconds.
TEST(MsfTime, RecomputeAfterLbaChange) {
  MsfTime t(-150);
  t.lba = 4350;
  t.Recompute();
  EXPECT_EQ(t.minutes, 1);
  EXPECT_EQ(t.seconds, 0);
  EXPECT_EQ(t.frames, 0);
}

TEST(MediumTypeName, EveryKnownProfileAndTheRest) {
  const struct {
    u32 profile;
    const char* name;
  } cases[] = {
      {8, "CD-ROM"},    {9, "CD-R"},       {10, "CD-RW"},       {16, "DVD-ROM"},
      {17, "DVD-R"},    {18, "DVD-RAM"},   {19, "DVD-RW(r)"},   {20, "DVD-RW(s)"},
      {26, "DVD+RW"},   {27, "DVD+R"},     {32, "DDCD-ROM"},    {33, "DDCD-R"},
      {34, "DDCD-RW"},  {43, "DVD+R(DL)"}, {255, "IMAGE"},      {0, "None CD/DVD"},
      {21, "None CD/DVD"}, {0x40, "None CD/DVD"},
  };
  // Numbers between or beyond the known profiles, such as 21 and 0x40, get the same text as 0, no
  // profile at all.
  for (const auto& c : cases) EXPECT_STREQ(MediumTypeName(c.profile), c.name) << c.profile;
}

// Class 2 is CD, which takes in the DDCD profiles 32 to 34, and class 1 is DVD. The fallback to
// writable is what GetCDInfo reports when the drive's profile list can't be read.
TEST(ProfileClassification, ClassWritableErasable) {
  const struct {
    u32 profile, discClass, writable, erasable;
  } cases[] = {
      {8, 2, 0, 0},  {9, 2, 1, 0},  {10, 2, 1, 1}, {16, 1, 0, 0}, {17, 1, 1, 0},
      {18, 1, 1, 1}, {19, 1, 1, 1}, {20, 1, 1, 1}, {26, 1, 1, 1}, {27, 1, 1, 0},
      {32, 2, 0, 0}, {33, 2, 1, 0}, {34, 2, 1, 1}, {43, 1, 1, 0},
      // Unknown profiles, and none at all, count as writable of no class.
      {0, 0, 1, 0},  {2, 0, 1, 0},  {0x40, 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiscClassOfProfile(c.profile), c.discClass) << c.profile;
    EXPECT_EQ(IsWritableProfile(c.profile), c.writable) << c.profile;
    EXPECT_EQ(IsErasableProfile(c.profile), c.erasable) << c.profile;
  }
}

}  // namespace
