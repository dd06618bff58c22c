// The DVD burn: write parameters by the medium's profile, speeds, track reservation, and the
// close commands that finish the disc. It runs the CD burn's reader and writer threads with
// 2048-byte frames.
#pragma once

#include "disc/DiscInfo.h"
#include "platform/Bytes.h"
#include "platform/Messages.h"

// 1 when the burn's threads run, 0 when the burn did not start.
int BurnImageDVD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                 const DiscInfo& drive);

// Finishes the disc after the writer's last block, by profile. Always 1.
int FinishDVD(u32 profile);
