// The burn behind DebugBurnImage: reads the image and the medium, checks that the medium takes
// the image, and hands over to the CD or the DVD burn.
#pragma once

#include "burn/BurnWriter.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// 1 when the burn's threads run, 0 when the burn did not start. Notifications go to hWnd (null:
// the posting thread's own queue).
int BurnImage(const char* path, platform::WindowHandle hWnd);

// The write speed of the next burns in kB/s; 0 (the default) for the drive's best on a CD and
// the drive's own on a DVD. Set by the host before it starts a burn.
void SetBurnWriteSpeed(u32 kBytesPerSecond);
u32 BurnWriteSpeed();
