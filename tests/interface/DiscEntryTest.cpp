// The host's entries for inspection and reading: what they give back is the drive's and the
// reader's own findings as values, and every read's report is that read's.
#include <gtest/gtest.h>

#include <kvxsim/Sim.h>

#include <string>

#include "interface/DiscEntry.h"
#include "interface/ReadEntry.h"
#include "support/DriveFixture.h"

namespace {

using kvxsim::Content;
using kvxsim::Medium;
using kvxsim::MediumType;
using kvxsim::Personality;
using kvxsim::Session;
using kvxsim::Track;

class DiscEntryTest : public DriveFixture {
 protected:
  DriveAddress Address() const {
    DriveAddress a;
    a.hostAdapter = kHostAdapter;
    a.target = kTarget;
    return a;
  }
  DiscReadReport ReadInto(const std::string& name) {
    DiscReadRequest request;
    request.drive = Address();
    request.format = *ReadFormatOfPath(name);
    request.imagePath = (dir_.path() / name).string();
    request.abortFlag = &abort_;
    request.totalSectors = &total_;
    request.doneSectors = &done_;
    return ReadDiscImage(request);
  }
  uint32_t abort_ = 0, total_ = 0, done_ = 0;
};

TEST_F(DiscEntryTest, InspectionOfAMixedCdWithCdText) {
  Medium cd =
      Medium::Make(MediumType::CdRom, kvxsim::DiscState::Complete,
                   {Session{{Track::Data(300, Content::MakePattern(3)), Track::Audio(450)}}});
  cd.cdText.title = "Mixed";
  cd.cdText.tracks = {{"Data", "", ""}, {"Song", "Band", ""}};
  Attach(Personality::CdReader(), cd);
  DiscInspection d;
  ASSERT_EQ(InspectDrive(Address(), nullptr, &d), InspectFailure::None);
  EXPECT_EQ(d.door, DoorState::HasMedium);
  EXPECT_EQ(d.profile, 8u);
  EXPECT_EQ(ProfileName(d.profile), "CD-ROM");
  EXPECT_EQ(d.family, DiscFamily::Cd);
  EXPECT_EQ(d.state, RecordedState::Complete);
  EXPECT_EQ(d.kind.name, "reader");
  EXPECT_EQ(d.kind.writes, "reads only");
  ASSERT_EQ(d.tracks.size(), 2u);
  EXPECT_EQ(d.tracks[0].mode, TrackKind::Mode1);
  EXPECT_EQ(d.tracks[0].start, 0u);
  EXPECT_EQ(d.tracks[1].mode, TrackKind::Audio);
  EXPECT_EQ(d.tracks[1].track, 2u);
  EXPECT_EQ(d.tracks[1].session, 1u);
  EXPECT_TRUE(d.hasAudio);
  EXPECT_FALSE(d.rawRefused);
  EXPECT_TRUE(d.speedsRead);
  EXPECT_EQ(d.cdText.disc.title, "Mixed");
  ASSERT_EQ(d.cdText.tracks.size(), 3u);
  EXPECT_EQ(d.cdText.tracks[2].performer, "Band");
}

TEST_F(DiscEntryTest, AModuleThatDoesNotLoadIsSaidSo) {
  DriveAddress a = Address();
  a.aspiModule = "no-such-aspi-layer.dll";
  DiscInspection d;
  EXPECT_EQ(InspectDrive(a, nullptr, &d), InspectFailure::NoModule);
}

TEST_F(DiscEntryTest, EveryReadReportsItsOwnFindings) {
  Attach(Personality::CdReader(),
         Medium::PressedData(MediumType::CdRom, 400, Content::MakePattern(5)));
  const DiscReadReport first = ReadInto("first.iso");
  ASSERT_EQ(first.outcome, CallOutcome::Done);
  EXPECT_EQ(first.nothing, NothingToRead::None);
  EXPECT_EQ(first.discSectors, 400u);
  EXPECT_EQ(first.mode, ReadMode::UserData);

  // A blank disc next: its report says so and carries nothing of the read before.
  Attach(Personality::Burner(), Medium::Blank(MediumType::CdR));
  const DiscReadReport second = ReadInto("second.iso");
  EXPECT_EQ(second.outcome, CallOutcome::Failed);
  EXPECT_EQ(second.nothing, NothingToRead::Blank);
  EXPECT_EQ(second.discSectors, 0u);
  EXPECT_EQ(second.imageSectors, 0u);
  EXPECT_EQ(first.discSectors, 400u);
}

}  // namespace
