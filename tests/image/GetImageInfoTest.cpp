// GetImageInfo's own choices, before and around the parsers: the extension and the kind.
#include <gtest/gtest.h>

#include <cstring>

#include "disc/DiscInfo.h"
#include "image/GetImageInfo.h"
#include "support/LogFolder.h"

namespace {
using GetImageInfoTest = testsupport::LogFolderTest;
}  // namespace

TEST_F(GetImageInfoTest, UnknownExtensionLeavesTheRecordAlone) {
  ImageInfo out{};
  out.sectorCount = 1234;
  EXPECT_EQ(GetImageInfo(&out, "T:\\rips\\game.bin", 0), 0);
  EXPECT_EQ(out.sectorCount, 1234u);
  // No line break: the next piece of the log continues this line.
  EXPECT_EQ(LogText(), "Unknown Image format");
}

TEST_F(GetImageInfoTest, UnknownKindStillDumpsAndCopiesTheEmptyRecord) {
  ImageInfo out{};
  out.sectorCount = 1234;
  out.doorStatus = DOOR_HAS_MEDIUM;
  EXPECT_EQ(GetImageInfo(&out, "T:\\rips\\game.iso", 7), 0);
  ImageInfo zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof(ImageInfo)), 0);
  EXPECT_EQ(LogText(),
            "Unknown Image file ext"
            "****************entry GetImageInfo*************\r\n"
            "File: T:\\rips\\game.iso information:\r\n"
            "Door Status: Open\r\n");
}
