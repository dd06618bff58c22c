// The MMC commands as the rest of the library calls them: one function each, sent to the
// process-wide device session (TheDeviceSession, addressed by DeviceState) through the commands
// of scsi/Commands.h, 1 for success and 0 for failure; the sense of a failure is in
// DeviceState::lastSense. The answers' decoders are those of scsi/Commands.h.
#pragma once

#include <span>
#include <vector>

#include "platform/Bytes.h"
#include "scsi/Commands.h"
#include "scsi/Sectors.h"

// --- the commands -----------------------------------------------------------------------------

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
// mmc::WaitForUnitReady on the process-wide session: 1 when the drive is ready; 0 when it is not
// (no medium, or still not ready when the wait ended).
int WaitForUnitReady(u32 limitMs, u32 pollMs, bool (*stop)(const void* context) = nullptr,
                     const void* context = nullptr);
inline constexpr u32 kUnitReadyLimitMs = 20000;
inline constexpr u32 kUnitReadyPollMs = 100;
int Rezero10();
void SyncCache();
// SYNCHRONIZE CACHE with its answer: 1 when the drive took it. The sense is in lastSense.
int SyncCacheChecked();
int SendOpc();
int ReserveTrack(u32 size);
int CloseTrackSession(int immediate, u8 function, u8 byte3, u8 byte4, u8 byte5);
int CloseTrackOrSession(u8 track, u8 immediate);

// The commands that answer with a length field, asking for the answer's header first and then
// for all the drive says it has (at most mmc::kMaxAnswer bytes): 1 with *answer holding it, 0
// with *answer empty.
int ReadTocAnswer(u8 format, u8 track, std::vector<u8>* answer);
int ReadDiscInfoAnswer(std::vector<u8>* answer);
int ReadTrackInfoAnswer(u8 addressType, u32 number, std::vector<u8>* answer);
int GetConfigurationAnswer(u16 startingFeature, std::vector<u8>* answer);
int ModeSenseAnswer(u8 page, std::vector<u8>* answer);
int MechanismStatusAnswer(std::vector<u8>* answer);

int ReadCapacity(u64* bytes, u32* lastLba, u32* blockLength);
// mode: READ_MODE_* (scsi/Sectors.h); SectorSizeOfMode(mode) bytes a sector.
int ReadSectors(u32 lba, u32 count, void* buffer, u32 length, int mode);
// WRITE(10). While the drive answers "long write in progress" the write is sent again every
// 50 ms; the 2001st such answer in a row (about 100 s) gives up with 0.
int WriteSectors(u32 lba, u32 count, const void* buffer, u32 length);
inline constexpr int kLongWriteRetries = 2001;
inline constexpr u32 kLongWriteWaitMs = 50;
// WriteSectors with its patience spelled out: busyLimit answers in a row, waitMs apart.
int WriteSectorsRetrying(u32 lba, u32 count, const void* buffer, u32 length, int busyLimit,
                         u32 waitMs);
// WriteSectors that keeps the sense of its first failing answer other than "long write in
// progress" in firstSense (14 bytes, as lastSense) and logs it before the retry does; the retry's
// own answer is in lastSense as always.
int WriteSectorsKeepingFirstSense(u32 lba, u32 count, const void* buffer, u32 length,
                                  u8* firstSense);
int GetNWA(i32* nwa);
int GetModePage(u8 page, void* out, int outSize, u8* header, u8* blockDescriptor);
int SetModePage(const u8* page, const u8* header, const u8* blockDescriptor);
int SendDvdTimestamp(int year, int month, int day, int hour, int minute, int second);
u32 ProbeSkipDistance(u32 lba, int mode);
