// One read of the disc in the drive into an image file: what every disc reader takes.
#pragma once

#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Messages.h"
#include "scsi/Sectors.h"

// ReadRequest::readMode: the disc chooses, raw (READ_MODE_RAW) for a CD with an audio or a
// mode 2 track, user data for one of mode 1 data only and for a DVD.
inline constexpr i32 READ_MODE_BY_DISC = -1;

// Why a disc gives a reader nothing to read.
enum class NoDisc { None, NoMedium, Blank, NoTracks, InspectionFailed };

struct LbaRange {
  u32 first;
  u32 last;
  friend bool operator==(const LbaRange&, const LbaRange&) = default;
};
// What a read left in the image, for the host that wants more than the counters: the CLI's
// summary.
struct ReadReport {
  bool started = false;              // a reader ran (the report below is its own)
  NoDisc noDisc = NoDisc::None;      // the reader found nothing to read
  std::string refused;               // the format cannot hold the disc: why, as the host was told
  bool unreadable = false;           // no sector read in any mode the format allows (result -4)
  i32 readMode = 0;                  // the mode the data was read in
  u32 imageSectors = 0;              // the sectors the image holds (the total counter)
  u32 discSectors = 0;               // of them, the disc's own (no generated pregaps)
  u32 zeroFilled = 0;                // sectors that could not be read, stored as zeros
  std::vector<LbaRange> zeroRanges;  // those sectors, runs merged
  u32 notRead = 0;                   // audio sectors an ISO holds as zeros (no 2048-byte form)
  u32 pregapSectors = 0;             // INDEX 00 sectors the image holds, found in the Q sub-channel
  bool subchannelQ = false;          // the drive gave Q: the pregaps are where Q puts them
  // Audio sectors that read, but wrong: C2 errors, or two reads that differed (--paranoid), left
  // so after the re-reads. They hold the drive's last answer; the image is not a clean one.
  u32 damaged = 0;
  std::vector<LbaRange> damagedRanges;  // those sectors, runs merged
  // How audio was checked: "c2" (the drive's C2 pointers), "compare" (two reads), or empty (not
  // checked, or no audio read).
  std::string audioCheck;
  // The disc's CD-Text as the image keeps it (CUE, KVX): found at all, the disc's title and
  // performer, and packs dropped for a wrong CRC.
  bool cdText = false;
  std::string cdTextTitle;
  std::string cdTextPerformer;
  u32 cdTextBadPacks = 0;
  // An ISO whose data lies in a later session (a CD-Extra): the image holds every sector at its
  // own LBA and the file system starts here (isoinfo -T, mount -o sbsector=). 0 otherwise.
  u32 isoStartLba = 0;
};

struct ReadRequest {
  // Windows path: the image, for CUE/BIN the sheet, for MDS/MDF the descriptor.
  std::string imagePath;
  // READ_MODE_*, or READ_MODE_BY_DISC; the ISO reader reads user data and the CUE/BIN reader raw
  // sectors whatever it says, the others read user data on a DVD (ChooseReadMode).
  i32 readMode = READ_MODE_USER_DATA;
  // The notifications' window; null posts them to the calling thread's queue.
  platform::WindowHandle window = nullptr;
  // The host's memory, read and written by the host's own thread while the read runs; null
  // pointers are passed over.
  u32* abortFlag = nullptr;
  u32* totalSectors = nullptr;
  u32* doneSectors = nullptr;
  // 0 ends the read at the first chunk that cannot be read.
  i32 continueOnError = 1;
  // Audio on a drive without C2 pointers is read twice and compared, a sector re-read until two
  // reads agree.
  bool paranoid = false;
  // Filled by the reader with what the image holds; null: the caller does not want it.
  ReadReport* report = nullptr;
};

// The signature every disc reader shares. Results: 1 read, 2 aborted by the host, 0 failed, -1
// no medium, -3 out of memory, -4 the drive could not be read in any mode or block count.
using DiscReaderFn = i32 (*)(const ReadRequest& request);
