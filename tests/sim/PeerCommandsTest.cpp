// The commands disc programs send beyond reading and recording: tray, events, performance,
// buffer, formatting and blanking, DVD structures, the 6-byte mode commands, page 01h, VPD.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SimHelpers.h"

using namespace kvxsim;
using namespace simtest;

namespace {

std::vector<uint8_t> Cdb6(uint8_t opcode, uint8_t b1, uint8_t b2, uint8_t b4) {
  return {opcode, b1, b2, 0, b4, 0};
}
std::vector<uint8_t> Cdb12(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  return Cdb(12, bytes);
}

uint16_t CurrentProfile(Drive& d) {
  auto a = In(d, Cdb10(0x46, 0, 0, 0, 8), 8);
  return Be16(a.data.data() + 6);
}

std::vector<uint8_t> DvdStructure(uint8_t format, uint8_t layer = 0) {
  auto c = Cdb12({{0, 0xAD}, {6, layer}, {7, format}});
  Put16(c, 8, 4096);
  return c;
}

// One command to one drive: what it answers, and what the answer holds.
struct Case {
  const char* name;
  Personality personality;
  Medium medium;
  std::vector<uint8_t> cdb;
  Sense sense;
  std::function<void(const std::vector<uint8_t>&)> check = nullptr;
};

}  // namespace

TEST(SimPeerCommands, AnswersByDriveAndMedium) {
  const Medium dvdRom = Medium::PressedData(MediumType::DvdRom, 5000, Content::MakePattern(1));
  const Medium cdRom = Medium::PressedData(MediumType::CdRom, 3000, Content::MakePattern(1));
  auto readBufferCapacity = Cdb10(0x5C, 0, 0, 0, 12);
  auto performance = [](uint8_t type, uint8_t b1) {
    auto c = Cdb12({{0, 0xAC}, {1, b1}, {10, type}});
    Put16(c, 8, 16);
    return c;
  };
  auto events = [](uint8_t classes, bool polled) {
    auto c = Cdb(10, {{0, 0x4A}, {1, static_cast<uint8_t>(polled ? 1 : 0)}, {4, classes}});
    Put16(c, 7, 64);
    return c;
  };
  auto formatCapacities = Cdb10(0x23, 0, 0, 0, 252);
  const std::vector<Case> cases = {
      {"event status: polled only",
       Personality::Burner(),
       cdRom,
       events(0x10, false),
       {5, 0x24, 0}},
      {"event status: media class",
       Personality::Burner(),
       cdRom,
       events(0x10, true),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[2], 4);
         EXPECT_EQ(d[3], 0x16) << "operational change, power, media";
         EXPECT_EQ(d[5], 0x02) << "medium present, door closed";
       }},
      {"event status: no class asked is supported",
       Personality::Burner(),
       cdRom,
       events(0x40, true),
       {},
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[2], 0x80); }},
      {"performance: reading over the disc",
       Personality::Burner(),
       dvdRom,
       performance(0, 0x10),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(Be32(d.data()), 4u + 16);
         EXPECT_EQ(Be32(d.data() + 8 + 8), 4999u) << "end LBA";
         EXPECT_EQ(Be32(d.data() + 8 + 4), 7056u) << "kB/s";
       }},
      {"performance: write speeds",
       Personality::Burner(),
       dvdRom,
       performance(3, 0),
       {},
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(Be32(d.data() + 8 + 12), 7056u); }},
      {"performance: other types", Personality::Burner(), dvdRom, performance(5, 0), {5, 0x24, 0}},
      {"buffer capacity in bytes",
       Personality::Burner(),
       cdRom,
       readBufferCapacity,
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(Be16(d.data()), 10);
         EXPECT_EQ(Be32(d.data() + 4), 2048u * 1024);
       }},
      {"READ BUFFER descriptor",
       Personality::Burner(),
       cdRom,
       Cdb(10, {{0, 0x3C}, {1, 0x03}, {8, 4}}),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[1] << 16 | d[2] << 8 | d[3], 2048 * 1024);
       }},
      {"READ BUFFER vendor modes",
       Personality::Burner(),
       cdRom,
       Cdb(10, {{0, 0x3C}, {1, 0x01}, {8, 4}}),
       {5, 0x24, 0}},
      {"format capacities: no medium",
       Personality::Burner(),
       Medium::NoMedium(),
       formatCapacities,
       {},
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[8] & 3, 3); }},
      {"format capacities: DVD+RW",
       Personality::Burner(),
       Medium::Blank(MediumType::DvdPlusRw),
       formatCapacities,
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[3], 16);
         EXPECT_EQ(d[8] & 3, 2) << "formatted";
         EXPECT_EQ(d[12 + 4] >> 2, 0x26);
         EXPECT_EQ(Be32(d.data() + 12), DefaultCapacity(MediumType::DvdPlusRw));
       }},
      {"format capacities: DVD-RW",
       Personality::Burner(),
       Medium::Blank(MediumType::DvdRwSequential),
       formatCapacities,
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[3], 32);
         EXPECT_EQ(d[8] & 3, 1) << "blank";
         EXPECT_EQ(d[16] >> 2, 0x00);
         EXPECT_EQ(d[24] >> 2, 0x10);
         EXPECT_EQ(d[32] >> 2, 0x15);
       }},
      {"BLANK: CD-R cannot be",
       Personality::Burner(),
       Medium::Blank(MediumType::CdR),
       Cdb12({{0, 0xA1}}),
       {5, 0x30, 0x05}},
      {"BLANK: track blanking is not built",
       Personality::Burner(),
       Medium::Blank(MediumType::CdRw),
       Cdb12({{0, 0xA1}, {1, 0x02}}),
       {5, 0x24, 0}},
      {"BLANK: readers do not record",
       Personality::CdReader(),
       cdRom,
       Cdb12({{0, 0xA1}}),
       {5, 0x20, 0}},
      {"DVD structure: physical format",
       Personality::Burner(),
       dvdRom,
       DvdStructure(0),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(Be16(d.data()), 2050);
         EXPECT_EQ(d[4], 0x01) << "DVD-ROM, version 1";
         EXPECT_EQ(d[6] & 0x0F, 0x01) << "read-only layer";
         EXPECT_EQ(Be32(d.data() + 8), 0x030000u);
         EXPECT_EQ(Be32(d.data() + 12), 0x030000u + 4999);
       }},
      {"DVD structure: DVD+R ADIP",
       Personality::Burner(),
       Medium::Blank(MediumType::DvdPlusR),
       DvdStructure(0x11),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(std::string(d.begin() + 4 + 19, d.begin() + 4 + 25), "KVXSIM");
       }},
      {"DVD structure: ADIP is +R/+RW only",
       Personality::Burner(),
       dvdRom,
       DvdStructure(0x11),
       {5, 0x24, 0}},
      {"DVD structure: no BCA", Personality::Burner(), dvdRom, DvdStructure(0x03), {5, 0x24, 0}},
      {"DVD structure: second layer of a single-layer disc",
       Personality::Burner(),
       dvdRom,
       DvdStructure(0, 1),
       {5, 0x24, 0}},
      {"DVD structure: a CD", Personality::Burner(), cdRom, DvdStructure(0), {5, 0x30, 0x02}},
      {"DVD structure: a CD reader", Personality::CdReader(), cdRom, DvdStructure(0), {5, 0x20, 0}},
      {"MODE SENSE(6): the page follows the 4-byte header",
       Personality::Burner(),
       cdRom,
       Cdb6(0x1A, 0, 0x2A, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[3], 0) << "no block descriptor";
         EXPECT_EQ(d[4] & 0x3F, 0x2A);
         EXPECT_EQ(d[0] + 1, 4 + d[5] + 2);
       }},
      {"MODE SENSE(6): page 01h",
       Personality::Burner(),
       cdRom,
       Cdb6(0x1A, 0, 0x01, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[4], 0x01);
         EXPECT_EQ(d[5], 10);
       }},
      {"page 2Ah: a CD reader reads CD-R and CD-RW",
       Personality::CdReader(),
       cdRom,
       Cdb10(0x5A, 0, 0x2A000000, 0, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[8 + 2] & 0x03, 0x03);
         EXPECT_EQ(d[8 + 2] & 0x08, 0) << "no DVD";
       }},
      {"page 2Ah: a DVD reader reads DVD-R and DVD-RAM",
       Personality::DvdReader(),
       dvdRom,
       Cdb10(0x5A, 0, 0x2A000000, 0, 255),
       {},
       [](const std::vector<uint8_t>& d) { EXPECT_EQ(d[8 + 2] & 0x3B, 0x3B); }},
      {"VPD page list",
       Personality::Burner(),
       cdRom,
       Cdb6(0x12, 0x01, 0x00, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[1], 0x00);
         EXPECT_EQ(d[3], 3);
         EXPECT_EQ((std::vector<uint8_t>(d.begin() + 4, d.begin() + 7)),
                   (std::vector<uint8_t>{0x00, 0x80, 0x83}));
       }},
      {"VPD serial number",
       Personality::Burner(),
       cdRom,
       Cdb6(0x12, 0x01, 0x80, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[1], 0x80);
         EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 7), "KVX");
       }},
      {"VPD device identification",
       Personality::Burner(),
       cdRom,
       Cdb6(0x12, 0x01, 0x83, 255),
       {},
       [](const std::vector<uint8_t>& d) {
         EXPECT_EQ(d[4] & 0x0F, 2) << "ASCII";
         EXPECT_EQ(d[5] & 0x0F, 1) << "T10 vendor identification";
         EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 14), "KVXSIM");
       }},
      {"VPD pages not offered",
       Personality::Burner(),
       cdRom,
       Cdb6(0x12, 0x01, 0xB0, 255),
       {5, 0x24, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Drive d(k.personality, k.medium);
    auto a = In(d, k.cdb, 4096);
    EXPECT_EQ(a.sense(), k.sense);
    if (k.check && a.good()) k.check(a.data);
  }
}

TEST(SimPeerCommands, TrayAndMediaEvents) {
  Drive d(Personality::Burner(),
          Medium::PressedData(MediumType::CdRom, 3000, Content::MakePattern(1)));
  auto media = [&] {
    auto c = Cdb(10, {{0, 0x4A}, {1, 1}, {4, 0x10}});
    Put16(c, 7, 8);
    return In(d, c, 8).data;
  };
  EXPECT_EQ(media()[4], 0) << "built with its medium: no event";
  ASSERT_TRUE(NoData(d, Cdb6(0x1E, 0, 0, 1)).Good());
  EXPECT_EQ(NoData(d, Cdb6(0x1B, 0, 0, 0x02)).SenseCode(), (Sense{5, 0x53, 0x02})) << "locked";
  EXPECT_TRUE(NoData(d, Cdb6(0x1B, 0, 0, 0x01)).Good()) << "spinning up needs no tray";
  ASSERT_TRUE(NoData(d, Cdb6(0x1E, 0, 0, 0)).Good());
  ASSERT_TRUE(NoData(d, Cdb6(0x1B, 0, 0, 0x02)).Good());
  EXPECT_EQ(NoData(d, Cdb6(0x00, 0, 0, 0)).SenseCode(), (Sense{2, 0x3A, 0x02}));
  EXPECT_EQ(media()[5], 0x01) << "door open, no medium";
  ASSERT_TRUE(NoData(d, Cdb6(0x1B, 0, 0, 0x03)).Good());
  const auto e = media();
  EXPECT_EQ(e[4], 0x02) << "new media";
  EXPECT_EQ(e[5], 0x02);
  EXPECT_EQ(media()[4], 0) << "told once";
  EXPECT_EQ(NoData(d, Cdb6(0x00, 0, 0, 0)).SenseCode(), (Sense{6, 0x28, 0}));
  EXPECT_TRUE(NoData(d, Cdb6(0x00, 0, 0, 0)).Good());
}

TEST(SimPeerCommands, FormatAndBlankChangeTheMedium) {
  auto format = [](uint8_t type) {
    std::vector<uint8_t> list(12, 0);
    list[3] = 8;
    list[8] = static_cast<uint8_t>(type << 2);
    return list;
  };
  const auto formatCdb = Cdb6(0x04, 0x11, 0, 0);
  {
    Drive d(Personality::Burner(), Medium::Blank(MediumType::DvdRwSequential));
    EXPECT_EQ(Out(d, formatCdb, format(0x26)).SenseCode(), (Sense{5, 0x26, 0}));
    ASSERT_TRUE(Out(d, formatCdb, format(0x15)).Good());
    EXPECT_EQ(CurrentProfile(d), 0x13) << "restricted overwrite";
    ASSERT_TRUE(Out(d, formatCdb, format(0x10)).Good());
    EXPECT_EQ(CurrentProfile(d), 0x14) << "sequential again";
    EXPECT_EQ(Out(d, Cdb6(0x04, 0x01, 0, 0), format(0x10)).SenseCode(), (Sense{5, 0x24, 0}))
        << "FmtData clear";
  }
  {
    // A written DVD+RW formatted again reads as zeros.
    Drive d(Personality::Burner(), Medium::Blank(MediumType::DvdPlusRw));
    auto w = Cdb10(0x2A, 0, 100, 0, 1);
    ASSERT_TRUE(Out(d, w, Pattern(3, 100)).Good());
    EXPECT_EQ(In(d, Read10(100, 1), 2048).data, Pattern(3, 100));
    ASSERT_TRUE(Out(d, formatCdb, format(0x26)).Good());
    EXPECT_EQ(In(d, Read10(100, 1), 2048).data, std::vector<uint8_t>(2048, 0));
  }
  {
    Drive d(Personality::Burner(),
            Medium::Make(MediumType::CdRw, DiscState::Complete,
                         {Session{{Track::Data(1000, Content::MakePattern(2))}}}));
    auto info = [&] { return In(d, Cdb10(0x51, 0, 0, 0, 34), 34).data[2] & 0x03; };
    EXPECT_EQ(info(), 2) << "complete";
    ASSERT_TRUE(NoData(d, Cdb12({{0, 0xA1}, {1, 0x01}})).Good());
    EXPECT_EQ(info(), 0) << "blank";
  }
}

TEST(SimPeerCommands, ModeSelect6ChangesOnlyWhatIsChangeable) {
  Drive d(Personality::Burner(), Medium::Blank(MediumType::CdR));
  auto page01 = In(d, Cdb6(0x1A, 0, 0x01, 255), 255).data;
  std::vector<uint8_t> list(4, 0);
  list.insert(list.end(), page01.begin() + 4, page01.begin() + 4 + 12);
  list[4 + 3] = 0x20;  // read retry count
  ASSERT_TRUE(Out(d, Cdb6(0x15, 0x10, 0, static_cast<uint8_t>(list.size())), list).Good());
  EXPECT_EQ(In(d, Cdb6(0x1A, 0, 0x01, 255), 255).data[4 + 3], 0x20);
  list[4 + 5] = 0x01;  // a byte no mask lets change
  EXPECT_EQ(Out(d, Cdb6(0x15, 0x10, 0, static_cast<uint8_t>(list.size())), list).SenseCode(),
            (Sense{5, 0x26, 0}));

  Personality atapi = Personality::Burner();
  atapi.modeCommands6 = false;
  Drive refusing(atapi, Medium::Blank(MediumType::CdR));
  EXPECT_EQ(In(refusing, Cdb6(0x1A, 0, 0x2A, 255), 255).sense(), (Sense{5, 0x20, 0}));
  EXPECT_EQ(Out(refusing, Cdb6(0x15, 0x10, 0, static_cast<uint8_t>(list.size())), list).SenseCode(),
            (Sense{5, 0x20, 0}));
}
