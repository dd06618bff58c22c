#include "burn/Burn.h"

#include <atomic>
#include <memory>

#include "burn/BurnPlan.h"
#include "burn/CdBurn.h"
#include "burn/DvdBurn.h"
#include "burn/MediumCheck.h"
#include "disc/Guards.h"
#include "image/GetImageInfo.h"
#include "platform/MessageBox.h"
#include "runtime/ErrorLog.h"

namespace {

std::atomic<u32> gWriteSpeed{0};

// The medium must take the image before anything is recorded; a refused one is left as it was.
bool MediumTakes(const ImageInfo& image, const DiscInfo& drive, bool cd, MediumCheck* check) {
  *check = CheckMedium(drive.mediumType, SectorsToRecord(image, cd));
  LogFormat("Medium check: profile 0x%x, status %d, room %d, needed %d, BUF %d \r\n",
            static_cast<int>(check->profile), static_cast<int>(check->discStatus),
            check->roomKnown ? static_cast<int>(check->room) : -1,
            static_cast<int>(check->neededSectors), check->bufCapable ? 1 : 0);
  if (check->refusal.empty()) return true;
  LogFormat("Medium check: %s \r\n", check->refusal.c_str());
  return false;
}

}  // namespace

void SetBurnWriteSpeed(u32 kBytesPerSecond) { gWriteSpeed.store(kBytesPerSecond); }
u32 BurnWriteSpeed() { return gWriteSpeed.load(); }

int BurnImage(const char* path, platform::WindowHandle hWnd) {
  bSubchannel = 0;
  auto image = std::make_unique<ImageInfo>();
  ClearDiscInfo(image.get());
  // The CUE parser's 2 (a BIN that is not whole sectors) is no description either.
  if (GetImageInfo(image.get(), path, IMAGE_KIND_BY_EXTENSION) != 1) return 0;
  if (image->sessionCount != 1) {
    LogFormat("Can't support mutil session burn!");
    return 0;
  }
  if (image->bytesPerSector == kRawPwSectorSize) bSubchannel = 1;
  DumpTrackInfo(image->tracks);

  auto drive = std::make_unique<DiscInfo>();
  ClearDiscInfo(drive.get());
  GuardedGetCDInfo(drive.get());

  MediumCheck medium;
  const bool dvdInDrive = drive->discClass == DISC_CLASS_DVD;
  if (image->imageKind == IMAGE_KIND_ISO) {
    if (dvdInDrive) {
      theErrorLog.Append("Burn iso image to DVD medium...return BurnImageDVD \r\n");
      if (!MediumTakes(*image, *drive, false, &medium)) return 0;
      return BurnImageDVD(path, hWnd, *image, *drive, medium, BurnWriteSpeed());
    }
  } else if (image->discClass == DISC_CLASS_DVD) {
    if (dvdInDrive) {
      theErrorLog.Append("Burn DVD image to DVD medium... \r\n");
      if (!MediumTakes(*image, *drive, false, &medium)) return 0;
      return BurnImageDVD(path, hWnd, *image, *drive, medium, BurnWriteSpeed());
    }
    theErrorLog.Append("Cannot burn a DVD image to CD \r\n");
    platform::MessageBoxOk("Cannot burn a DVD image to CD medium");
    return 0;
  } else if (dvdInDrive) {
    theErrorLog.Append("Cannot burn a CD image to DVD \r\n");
    platform::MessageBoxOk("Cannot burn a CD image to DVD medium");
    return 0;
  }
  if (!MediumTakes(*image, *drive, true, &medium)) return 0;
  return BurnImageCD(path, hWnd, *image, medium, BurnWriteSpeed());
}
