// The CD burn, session at once: the write page and cue sheet the drive is given before its first
// sector, the write speed, and the strategy the writer thread follows on a CD (150-frame gaps,
// finished with SYNCHRONIZE CACHE).
#pragma once

#include <memory>

#include "burn/BurnWriter.h"
#include "burn/MediumCheck.h"
#include "disc/DiscInfo.h"
#include "platform/Messages.h"

// 1 when the burn's threads run, 0 when the burn did not start (the drive refused the write
// page or both cue sheets, or a track cannot be written). medium is what CheckMedium found;
// writeSpeed in kB/s, 0 for the drive's best.
int BurnImageCD(const char* path, platform::WindowHandle hWnd, const ImageInfo& image,
                const MediumCheck& medium, u32 writeSpeed);

// Sets the job's frame sizes (a slot as large as the largest frame, each row its own) by the
// rows' write forms. false when a row cannot be written.
bool SetCdFrameSizes(BurnJob& job, bool fallback);

// Sets the job's gaps by the layout the cue sheet states.
void SetCdGaps(BurnJob& job, const CdLayout& layout);

// The writer's strategy on a CD: leadInGap zero frames at the start address (150 in front of LBA
// 0 on an empty disc), 150 in front of every later track, and SYNCHRONIZE CACHE at the end.
std::unique_ptr<CWriteStrategy> MakeCdStrategy(u32 leadInGap);
