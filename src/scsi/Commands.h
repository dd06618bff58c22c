// The MMC commands, one function each, over an explicit device session: each fills its CDB,
// picks the direction and whether a failure is worth the session's log line, and returns the
// command's status. Answers go into the caller's span, whose size is the allocation length; the
// *Answer forms ask for the answer's header first and return a buffer sized to what the drive
// has. The decoders of the answers sit beside their commands, one each. Fields in CDBs and
// answers are big-endian.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "scsi/Device.h"
#include "scsi/Profiles.h"
#include "scsi/Sectors.h"

// --- the answers' layouts, each decoded in one place ---------------------------------------

// The page in a MODE SENSE(10) answer: after the 8-byte mode parameter header and the block
// descriptors the header counts (bytes 6-7), as long as the page says (its byte 1 + 2), within
// the answer. Empty when the mode data length (bytes 0-1) leaves no room for a page or the page
// would start past the answer.
std::span<const u8> ModePageIn(std::span<const u8> answer);

// READ TRACK INFORMATION's track information block. Fields past the end of the answer read 0.
struct TrackInformation {
  u8 trackNumber;       // byte 2
  u8 sessionNumber;     // byte 3
  u8 trackMode;         // byte 5, low nibble (the CONTROL nibble)
  bool reservedTrack;   // byte 6 bit 7 (RT)
  bool blank;           // byte 6 bit 6
  bool packet;          // byte 6 bit 5
  bool fixedPacket;     // byte 6 bit 4
  u8 dataMode;          // byte 6, low nibble
  bool nwaValid;        // byte 7 bit 0
  u32 startAddress;     // bytes 8-11
  u32 nextWritable;     // bytes 12-15
  u32 freeBlocks;       // bytes 16-19
  u32 fixedPacketSize;  // bytes 20-23
  u32 trackSize;        // bytes 24-27
  u32 lastRecorded;     // bytes 28-31
};
TrackInformation DecodeTrackInformation(std::span<const u8> answer);

// READ DISC INFORMATION's disc information block: the disc's state. Fields past the end of the
// answer read 0.
inline constexpr u8 DISC_STATE_BLANK = 0;
inline constexpr u8 DISC_STATE_INCOMPLETE = 1;
inline constexpr u8 DISC_STATE_COMPLETE = 2;
inline constexpr u8 DISC_STATE_OTHER = 3;
struct DiscInformation {
  u8 discStatus;    // byte 2 bits 0-1: DISC_STATE_*
  bool erasable;    // byte 2 bit 4
  u8 sessions;      // byte 4: sessions on the disc, an open one counted
  u8 lastTrack;     // byte 6: the last track of the last session
  u8 discTypeCode;  // byte 8: 00h CD-DA or CD-ROM, 10h CD-I, 20h CD-ROM XA
};
inline constexpr u8 kDiscTypeCodeCdi = 0x10;
inline constexpr u8 kDiscTypeCodeCdXa = 0x20;
DiscInformation DecodeDiscInformation(std::span<const u8> answer);

// MECHANISM STATUS: the header's door-open bit (byte 1 bit 4).
bool DoorOpenIn(std::span<const u8> mechanismStatus);

// READ CAPACITY's answer.
struct Capacity {
  u32 lastLba = 0;
  u32 blockLength = 0;
};

// INQUIRY's standard data: vendor, product and revision, printable ASCII with the padding cut.
struct InquiryData {
  std::string vendor, product, revision;
};

// --- the commands -----------------------------------------------------------------------------

// READ TOC/PMA/ATIP formats (CDB byte 2) and READ TRACK INFORMATION address types (byte 1).
inline constexpr u8 TOC_FORMAT_TOC = 0;
inline constexpr u8 TOC_FORMAT_SESSION_INFO = 1;  // takes no track number
inline constexpr u8 TOC_FORMAT_FULL_TOC = 2;
inline constexpr u8 TOC_FORMAT_PMA = 3;
inline constexpr u8 TOC_FORMAT_ATIP = 4;
inline constexpr u8 TOC_FORMAT_CD_TEXT = 5;
inline constexpr u8 TRACK_ADDRESS_LBA = 0;
inline constexpr u8 TRACK_ADDRESS_TRACK_NUMBER = 1;
inline constexpr u8 TRACK_ADDRESS_SESSION_NUMBER = 2;

namespace mmc {

// The allocation lengths a header-first answer is asked with: the header, then at most this.
inline constexpr u32 kMaxAnswer = 0xFFFF;

ScsiStatus Inquiry(ScsiDevice& device, InquiryData* out);
ScsiStatus ReadToc(ScsiDevice& device, std::span<u8> answer, u8 format, u8 track);
ScsiStatus ReadDiscInfo(ScsiDevice& device, std::span<u8> answer, bool report = true);
ScsiStatus ReadTrackInfo(ScsiDevice& device, std::span<u8> answer, u8 addressType, u32 number);
ScsiStatus GetConfiguration(ScsiDevice& device, std::span<u8> answer, u16 startingFeature);
ScsiStatus ModeSense(ScsiDevice& device, std::span<u8> answer, u8 page);
ScsiStatus ModeSelect(ScsiDevice& device, std::span<const u8> parameters);
ScsiStatus MechanismStatus(ScsiDevice& device, std::span<u8> answer);
ScsiStatus SendCueSheet(ScsiDevice& device, std::span<const u8> sheet);
ScsiStatus SendDvdStructure(ScsiDevice& device, u8 format, std::span<const u8> structure);
// The parameter list length sent is that of one performance descriptor, whatever the span.
ScsiStatus SetStreaming(ScsiDevice& device, std::span<const u8> descriptor);
ScsiStatus SetCDSpeed(ScsiDevice& device, u32 readSpeed, u32 writeSpeed);
ScsiStatus PreventMediumRemoval(ScsiDevice& device, bool prevent);
// A 10-byte CDB with the data-in flag and no data.
ScsiStatus TestUnitReady(ScsiDevice& device);
ScsiStatus Rezero10(ScsiDevice& device);
ScsiStatus SyncCache(ScsiDevice& device);
ScsiStatus SendOpc(ScsiDevice& device);
ScsiStatus ReserveTrack(ScsiDevice& device, u32 size);
ScsiStatus CloseTrackSession(ScsiDevice& device, bool immediate, u8 function, u8 byte3, u8 byte4,
                             u8 byte5);
ScsiStatus ReadCapacity(ScsiDevice& device, Capacity* out);
// The same into the caller's buffer (at least 8 bytes), for a path whose transfer length is fixed.
ScsiStatus ReadCapacity(ScsiDevice& device, Capacity* out, std::span<u8> answer);
// count sectors at lba in a read mode (READ_MODE_*), a 12-byte CDB in every mode; the span is
// the data length. Never logged: the callers retry and skip on their own.
ScsiStatus ReadSectors(ScsiDevice& device, u32 lba, u32 count, std::span<u8> buffer, int mode);
// WRITE(10) once. report: whether a failure is logged.
ScsiStatus Write10(ScsiDevice& device, u32 lba, u32 count, std::span<const u8> data, bool report);
// Track information of the invisible track (FFh) in 16 bytes, as GetNWA asks.
ScsiStatus ReadNwaTrackInfo(ScsiDevice& device, std::span<u8> answer);

// Header-first answers: the buffer holds what the drive has (its length field and the header),
// at most kMaxAnswer bytes; empty when the command failed.
std::vector<u8> GetConfigurationAnswer(ScsiDevice& device, u16 startingFeature, ScsiStatus* status);
std::vector<u8> ReadDiscInfoAnswer(ScsiDevice& device, ScsiStatus* status);
std::vector<u8> ReadTocAnswer(ScsiDevice& device, u8 format, u8 track, ScsiStatus* status);
std::vector<u8> ReadTrackInfoAnswer(ScsiDevice& device, u8 addressType, u32 number,
                                    ScsiStatus* status);
std::vector<u8> ModeSenseAnswer(ScsiDevice& device, u8 page, ScsiStatus* status);
std::vector<u8> MechanismStatusAnswer(ScsiDevice& device, ScsiStatus* status);

// Gives a drive the time it needs after a medium was inserted or the drive was reset: TEST UNIT
// READY is repeated while its answers' class is Retry (a unit attention; a few in a row) or Wait
// (becoming ready; pollMs apart, for at most limitMs), or until stop() says so (the host's
// abort). true when the drive is ready.
bool WaitForUnitReady(ScsiDevice& device, u32 limitMs, u32 pollMs,
                      bool (*stop)(const void* context) = nullptr, const void* context = nullptr);

// GET CONFIGURATION's profile list (feature 0) decoded, and the drive's kind by its rule.
struct DriveProfiles {
  ProfileList list;
  DriveKind kind;
};
ScsiStatus ReadDriveProfiles(ScsiDevice& device, DriveProfiles* out);

}  // namespace mmc
