// JSON disc descriptions: the sample discs, refusals that name the offending key or value, and
// drives declared by environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "SimHelpers.h"
#include "support/TempDir.h"

using namespace kvxsim;
using namespace simtest;

namespace {

// JSON text is parsed into a description, a drive is made from it, and SCSI commands show whether
// the media, limits and faults it declares take effect. Bad input is refused with an exception
// whose text names the place, and this helper turns that into a string; accepted input gives a
// text that matches none of the expected messages. Drives can also be registered under a device
// name or an ASPI address, directly or through environment variables. That registry outlives a
// test, so tests that register drives also detach them.
std::string Refusal(const std::string& json) {
  try {
    ParseDescription(json);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(accepted)";
}

}  // namespace

TEST(SimJson, SampleDiscsLoadAndDescribeTheirMedia) {
  testsupport::TempDir dir;
  // The samples are copied because one of them needs an ISO image beside it, which is created here
  // in the temporary directory.
  std::filesystem::copy(SampleDiscs(), dir.path(), std::filesystem::copy_options::recursive);
  std::ofstream(dir.path() / "dvd-rom.iso", std::ios::binary) << std::string(40 * 2048, '\0');

  struct Case {
    const char* file;
    MediumType type;
    uint16_t profile;
  };
  for (const Case c : {Case{"pressed-cd-extra.json", MediumType::CdRom, 0x08},
                       Case{"blank-cd-r.json", MediumType::CdR, 0x09},
                       Case{"dvd-rom-iso.json", MediumType::DvdRom, 0x10},
                       Case{"blank-dvd+r.json", MediumType::DvdPlusR, 0x1B}}) {
    SCOPED_TRACE(c.file);
    auto drive = MakeDrive(LoadDescriptionFile((dir.path() / c.file).string()));
    EXPECT_EQ(drive->CurrentMedium().type, c.type);
    auto config = In(*drive, Cdb10(0x46, 0x02, 0, 0, 2048));
    EXPECT_EQ(Be16(config.data.data() + 6), c.profile);
  }
  auto dvd = MakeDrive(LoadDescriptionFile((dir.path() / "dvd-rom-iso.json").string()));
  // 40 sectors of 2048 bytes end at address 39. The image is found although the working directory
  // is a different one, so its name is resolved against the description file.
  EXPECT_EQ(Be32(In(*dvd, Cdb10(0x25, 0, 0, 0, 0), 8).data.data()), 39u) << "ISO found beside the file";
}

TEST(SimJson, RefusalsNameTheKeyOrValue) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages give the path to the fault, with array positions counted from 0. The rows cover
  // unknown keys, wrong types, values out of range, keys that do not fit the kind of fault, a
  // missing image and text that is not JSON.
  const Case cases[] = {
      {R"({"medium": {"type": "cd-rom", "tracks": [{"lenght": 5}]}})", "medium.tracks[0]: unknown key \"lenght\""},
      {R"({"medium": {"type": "cd-x"}})", "medium.type: unknown value \"cd-x\""},
      {R"({"drive": {"kind": "burner", "maxTransferSectors": -1}})", "drive.maxTransferSectors: value -1 out of range"},
      {R"({"drive": {"readCd": {"raw": "yes"}}})", "drive.readCd.raw: expected true or false"},
      {R"({"faults": [{"kind": "flaky"}]})", "faults[0].kind: unknown value \"flaky\""},
      {R"({"faults": [{"kind": "unreadable", "first": 5, "hostStatus": 9}]})", "faults[0]: unknown key \"hostStatus\""},
      {R"({"faults": [{"kind": "script", "opcode": "0x2A", "answers": [[2, 4]]}]})",
       "faults[0].answers[0]: expected [key, asc, ascq]"},
      {R"({"medium": {"type": "cd-rom", "tracks": [{"length": 10, "content": {"iso": "/no/such.iso"}}]}})",
       "cannot open \"/no/such.iso\""},
      {R"({"medium": {"type": "cd-rom", "state": "blank"}})", "a pressed disc is always complete"},
      {R"({"colour": 1})", "description: unknown key \"colour\""},
      {R"({"faults": [{"kind": "writeError", "opcode": "0x28"}]})", "faults[0]: unknown key \"opcode\""},
      {R"({"drive": {"closePolls": -2}})", "drive.closePolls: value -2 out of range"},
      {R"({"save": ""})", "save: empty path"},
      {"{", "not JSON"},
  };
  // Only part of the message has to match, so its wording around the path may change.
  for (const Case& c : cases) EXPECT_NE(Refusal(c.json).find(c.message), std::string::npos) << Refusal(c.json);
}

TEST(SimJson, FaultsAndPersonalityFromJson) {
  // Each fault runs out: the unreadable range fails once, and the script has a single answer. That
  // is why the commands below are sent twice, failing first and then succeeding.
  auto drive = LoadDriveJson(R"({
    "drive": {"kind": "cd-reader", "maxTransferSectors": 8, "readCd": {"rawPw": false}},
    "medium": {"type": "cd-rom", "tracks": [{"length": 100, "content": {"pattern": 5}}]},
    "faults": [
      {"kind": "unreadable", "opcode": "0x28", "first": 10, "last": 12, "times": 1},
      {"kind": "script", "opcode": "0x00", "answers": [[2, "0x04", 1]]}
    ],
    "attach": {"device": "json-drive"}
  })");
  // The registry holds this same drive and not a copy, so state changed through one is seen
  // through the other.
  EXPECT_EQ(FindDevice("json-drive"), drive);
  EXPECT_EQ(NoData(*drive, Cdb(6, {})).SenseCode(), (Sense{2, 4, 1}));
  EXPECT_TRUE(NoData(*drive, Cdb(6, {})).Good());
  // Sector 11 lies inside the faulty range 10 to 12; the second read finds the fault used up.
  EXPECT_EQ(In(*drive, Read10(11, 1), 2048).sense(), (Sense{3, 0x11, 0}));
  EXPECT_TRUE(In(*drive, Read10(11, 1), 2048).good());
  // Nine sectors are one more than the limit of 8 set above.
  EXPECT_EQ(In(*drive, Read10(0, 9), 9 * 2048).sense(), (Sense{5, 0x24, 0}));
  // 2448 bytes are a raw sector of 2352 plus 96 of sub-channel data, which the description
  // switched off.
  EXPECT_EQ(In(*drive, ReadCd(0, 1, 0xF8, 1), 2448).sense(), (Sense{5, 0x24, 0}));
  EXPECT_EQ(In(*drive, Read10(20, 1), 2048).data, Pattern(5, 20));
  DetachDevice("json-drive");
  EXPECT_EQ(FindDevice("json-drive"), nullptr);
}

TEST(SimJson, RecordingKeys) {
  // The second argument is the base directory, against which the relative save path is resolved.
  const Description d = ParseDescription(R"({
    "drive": {"kind": "burner", "closePolls": 2},
    "medium": {"type": "dvd+rw"},
    "faults": [{"kind": "writeError", "first": 32, "last": 47, "times": 1}],
    "save": "out.json"
  })", "/base");
  EXPECT_EQ(d.personality.closePolls, 2u);
  EXPECT_EQ(d.saveTo, "/base/out.json");
  auto drive = MakeDrive(d);
  std::vector<uint8_t> cdb(10, 0);
  cdb[0] = 0x2A;
  // The write covers sectors 16 to 47 and meets the fault at 32, in the middle of the transfer.
  // Bytes 3 to 6 of the sense data must name that first failing sector, not the start of the
  // command.
  Put32(cdb, 2, 16);
  Put16(cdb, 7, 32);
  const Result r = Out(*drive, cdb, std::vector<uint8_t>(32 * 2048, 1));
  EXPECT_EQ(r.SenseCode(), (Sense{3, 0x0C, 0}));
  EXPECT_EQ(Be32(&r.sense[3]), 32u);
  EXPECT_TRUE(Out(*drive, cdb, std::vector<uint8_t>(32 * 2048, 1)).Good()) << "once";
}

TEST(SimJson, DrivesDeclaredByEnvironment) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "d.json") << R"({"medium": {"type": "dvd+r", "state": "blank"}})";
  std::ofstream(dir.path() / "bad.json") << R"({"medium": {"type": "dvd+r", "sessions": 3}})";
  const std::string good = (dir.path() / "d.json").string(), bad = (dir.path() / "bad.json").string();
  // Two variables are good. One has an address that is not a number, and one points to a
  // description with a wrong type; neither may stop the good ones from loading.
  setenv("KVXSIM_ASPI_6_2", good.c_str(), 1);
  setenv("KVXSIM_DEVICE_envdrive", good.c_str(), 1);
  setenv("KVXSIM_ASPI_6_x", good.c_str(), 1);
  setenv("KVXSIM_DEVICE_broken", bad.c_str(), 1);
  const auto messages = LoadEnvironment();
  // The variables are removed before the checks, since a failed ASSERT leaves the test early and
  // would pass them on to later tests.
  unsetenv("KVXSIM_ASPI_6_2");
  unsetenv("KVXSIM_DEVICE_envdrive");
  unsetenv("KVXSIM_ASPI_6_x");
  unsetenv("KVXSIM_DEVICE_broken");

  ASSERT_NE(FindAspi(6, 2), nullptr);
  EXPECT_EQ(FindAspi(6, 2)->CurrentMedium().type, MediumType::DvdPlusR);
  ASSERT_NE(FindDevice("envdrive"), nullptr);
  EXPECT_EQ(FindDevice("broken"), nullptr);
  // One message for each bad variable and none for the good ones. They are joined before the
  // search, so their order does not matter.
  ASSERT_EQ(messages.size(), 2u);
  std::string all = messages[0] + "\n" + messages[1];
  EXPECT_NE(all.find("KVXSIM_ASPI_6_x"), std::string::npos);
  EXPECT_NE(all.find("medium.sessions: expected an array"), std::string::npos);
  DetachAll();
}
