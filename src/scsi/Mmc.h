// One small function per MMC command: fills the CDB, picks the direction and whether failures
// are logged, and hands it to ExecScsiCmd. Fields in CDBs and answers are big-endian.
#pragma once

#include "platform/Bytes.h"

int ReadToc(void* buffer, u32 length, u8 format, u8 track);
int ReadDiscInfo(void* buffer, u32 length);
int ReadDiscInfoProbe();
int ReadTrackInfo(void* buffer, u32 length, u8 addressType, u32 number);
int GetConfiguration(void* buffer, u32 length, u16 startingFeature);
int ModeSense(void* buffer, u32 length, u8 page);
int ModeSelect(void* buffer, u32 length);
int MechanismStatus(void* buffer, u32 length);
int SendCueSheet(void* buffer, u32 length);
int SendDvdStructure(u8 format, void* buffer, u32 length);
int SetStreaming(void* buffer, u32 length);
int SetCDSpeed(u32 readSpeed, u32 writeSpeed);
int PreventMediumRemoval(int prevent);
int TestUnitReady();
// Gives a drive the time it needs after a medium was inserted or the drive was reset: TEST UNIT
// READY is repeated while the drive reports a unit attention or "becoming ready" (02/04/01 and
// the other 02/04 states of a drive at work), pollMs apart, for at most limitMs. 1 when the
// drive is ready; 0 when it is not (no medium, or still not ready at the limit).
int WaitForUnitReady(u32 limitMs, u32 pollMs);
inline constexpr u32 kUnitReadyLimitMs = 20000;
inline constexpr u32 kUnitReadyPollMs = 100;
int Rezero10();
void SyncCache();
int SendOpc();
int ReserveTrack(u32 size);
int CloseTrackSession(int immediate, u8 function, u8 byte3, u8 byte4, u8 byte5);
int CloseTrackOrSession(u8 track, u8 immediate);

int ReadCapacity(u64* bytes, u32* lastLba, u32* blockLength);
// mode 0: READ(10), 2048 bytes a sector; 1: READ CD raw, 2352; 2: READ CD raw + P-W, 2448.
int ReadSectors(u32 lba, u32 count, void* buffer, u32 length, int mode);
// WRITE(10). While the drive answers "long write in progress" the write is sent again every
// 50 ms; the 2001st such answer in a row (about 100 s) gives up with 0.
int WriteSectors(u32 lba, u32 count, const void* buffer, u32 length);
inline constexpr int kLongWriteRetries = 2001;
inline constexpr u32 kLongWriteWaitMs = 50;
// WriteSectors with its patience spelled out: busyLimit answers in a row, waitMs apart.
int WriteSectorsRetrying(u32 lba, u32 count, const void* buffer, u32 length, int busyLimit,
                         u32 waitMs);
int GetNWA(i32* nwa);
int GetModePage(u8 page, void* out, int outSize, u8* header, u8* blockDescriptor);
int SetModePage(const u8* page, const u8* header, const u8* blockDescriptor);
int SendDvdTimestamp(int year, int month, int day, int hour, int minute, int second);
u32 ProbeSkipDistance(u32 lba, int mode);
int LbaToMsf(u32 lba, u32* minutes, u32* seconds, u32* frames);

// Sector sizes delivered per ReadSectors mode.
inline constexpr u32 kSectorSizeByMode[3] = {2048, 2352, 2448};
