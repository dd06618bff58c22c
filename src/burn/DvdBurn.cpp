#include "burn/DvdBurn.h"

#include "scsi/Mmc.h"

// The DVD burn is not built yet: a DVD in the drive starts no burn, and the CD burn's set-up
// reports that as a burn that did not start.
int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                 const DiscInfo& drive) {
  (void)path;
  (void)hWnd;
  (void)image;
  (void)drive;
  return 0;
}

// Never reached while BurnImageDVD starts nothing; flushing is the least a finished write needs.
int FinishDVD(u32 profile) {
  (void)profile;
  SyncCache();
  return 1;
}
