// The exception guards around the disc steps that the exports and the burn share.
#pragma once

#include "disc/DiscInfo.h"

// PREVENT/ALLOW MEDIUM REMOVAL behind an exception guard: 1 done, 0 failed or threw.
int LockCD(int lock);

// GetCDInfo behind an exception guard: its result, or 0 when it threw.
int GuardedGetCDInfo(DiscInfo* out);
