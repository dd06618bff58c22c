// The simulated MMC drive: media, drive personalities, fault rules, drives and where they are
// attached. Everything lives in libkvxsim.so, so tests that build drives here and the library
// that reaches them through wnaspi32.so or a "sim:<name>" device see the same drives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvxsim/Export.h"

namespace kvxsim {

// ---------------------------------------------------------------------------------------------
// Media

enum class MediumType : uint8_t {
  None,
  CdRom,
  CdR,
  CdRw,
  DvdRom,
  DvdR,
  DvdRwRestricted,  // restricted overwrite (profile 13h)
  DvdRwSequential,  // sequential recording (profile 14h)
  DvdPlusR,
  DvdPlusRw,
  DvdPlusRDl,
  DvdRam,
};

// MMC profile number of a medium type (0 for None).
KVXSIM_API uint16_t ProfileOf(MediumType type);
KVXSIM_API bool IsCd(MediumType type);
KVXSIM_API bool IsWritable(MediumType type);
// Media written in place (DVD+RW, DVD-RW restricted overwrite, DVD-RAM): one track spanning the
// formatted capacity, reported complete; blank means "formatted, all zeros".
KVXSIM_API bool IsOverwritable(MediumType type);
// Capacity in sectors of a blank medium of that type (CD: start of the last possible lead-out).
KVXSIM_API uint32_t DefaultCapacity(MediumType type);

enum class DiscState : uint8_t {
  Blank,       // nothing recorded (sequential media)
  Appendable,  // closed sessions plus an open, empty one
  Complete,    // finalised
};

enum class TrackMode : uint8_t { Mode1, Mode2Form1, Audio };

struct Content {
  enum class Kind : uint8_t {
    Zeros,
    Pattern,  // FillPattern(seed, lba, ...)
    IsoFile,  // 2048 bytes of user data per sector from path (+ offset bytes)
    BinFile,  // 2352 raw bytes per sector from path (+ offset bytes), passed through by READ CD
    // The frames this drive recorded (a session it closed). Not loadable from JSON: save the
    // medium (Drive::SaveMedium) to keep it beyond the drive.
    Recorded,
  };
  Kind kind = Kind::Zeros;
  uint32_t seed = 0;
  std::string path;
  uint64_t offset = 0;

  static Content MakeZeros() { return {}; }
  static Content MakePattern(uint32_t seed) { return {Kind::Pattern, seed, {}, 0}; }
  static Content MakeIso(std::string path, uint64_t offset = 0) {
    return {Kind::IsoFile, 0, std::move(path), offset};
  }
  static Content MakeBin(std::string path, uint64_t offset = 0) {
    return {Kind::BinFile, 0, std::move(path), offset};
  }
};

struct Track {
  TrackMode mode = TrackMode::Mode1;
  int control = -1;     // Q CONTROL nibble; -1: 4 for data tracks, 0 for audio
  uint8_t adr = 1;      // Q ADR of the track's TOC entry
  uint32_t length = 0;  // sectors; 0 with file content: the file's size
  int64_t start = -1;   // LBA of index 1; -1: right after the previous track / session gap
  Content content;
  std::array<uint8_t, 8> subheader = {0, 0, 0x08, 0, 0, 0, 0x08, 0};  // mode 2 form 1 tracks
  // CD: sectors of index 0 before `start` that are the track's own content (its source's
  // first sectors; a pattern by LBA). A gap `start` leaves before them is index 0 too, read as a
  // pressed disc's generated pause (silence, or zero user data in the track's mode).
  uint32_t pregap = 0;
  // CD: where indexes 2, 3, ... begin, in sectors after index 1 (ascending, inside the track).
  std::vector<uint32_t> indexes;
  // CD: the track's ISRC (12 characters: 5 of A-Z/0-9, then 7 digits) for Q mode 3 and READ
  // SUB-CHANNEL; empty: none.
  std::string isrc;

  static Track Data(uint32_t length, Content content = Content::MakePattern(0),
                    TrackMode mode = TrackMode::Mode1) {
    Track t;
    t.mode = mode;
    t.length = length;
    t.content = std::move(content);
    return t;
  }
  static Track Audio(uint32_t length, Content content = Content::MakePattern(0)) {
    Track t;
    t.mode = TrackMode::Audio;
    t.length = length;
    t.content = std::move(content);
    return t;
  }
};

struct Session {
  std::vector<Track> tracks;
};

// CD-Text of block 0 (ISO 8859-1, English) as a disc's lead-in holds it: the disc's texts and
// one entry per track, in track order from the disc's first track. Empty texts are left out.
struct CdText {
  struct Entry {
    std::string title, performer, songwriter;
  };
  std::string title, performer, songwriter;
  std::vector<Entry> tracks;
  bool Empty() const {
    if (!title.empty() || !performer.empty() || !songwriter.empty()) return false;
    for (const Entry& t : tracks) {
      if (!t.title.empty() || !t.performer.empty() || !t.songwriter.empty()) return false;
    }
    return true;
  }
};

struct Medium {
  MediumType type = MediumType::None;
  bool doorOpen = false;
  DiscState state = DiscState::Complete;
  uint32_t capacity = 0;  // writable media: recordable sectors; 0 = DefaultCapacity(type)
  std::vector<Session> sessions;
  // CD: the media catalogue number (13 digits) for Q mode 2 and READ SUB-CHANNEL; empty: none.
  std::string mcn;
  // CD: READ TOC format 5 answers these as CD-Text packs.
  CdText cdText;

  // Nothing recorded yet. Overwritable types (DVD+RW, DVD-RW restricted overwrite, DVD-RAM) come
  // formatted, all zeros.
  static Medium Blank(MediumType type, uint32_t capacity = 0) {
    Medium m = Make(type, IsOverwritable(type) ? DiscState::Complete : DiscState::Blank);
    m.capacity = capacity;
    return m;
  }
  // Closed sessions plus an open, empty one (CD-R/RW, DVD-R, DVD-RW sequential, DVD+R (DL)).
  static Medium Appendable(MediumType type, std::vector<Session> closed, uint32_t capacity = 0) {
    Medium m = Make(type, DiscState::Appendable, std::move(closed));
    m.capacity = capacity;
    return m;
  }
  static Medium NoMedium() { return {}; }
  static Medium DoorOpen() {
    Medium m;
    m.doorOpen = true;
    return m;
  }
  static Medium Make(MediumType type, DiscState state, std::vector<Session> sessions = {}) {
    Medium m;
    m.type = type;
    m.state = state;
    m.sessions = std::move(sessions);
    return m;
  }
  // A pressed single-session data disc: a CD-ROM of one mode 1 track, or a DVD-ROM.
  static Medium PressedData(MediumType type, uint32_t sectors, Content content) {
    return Make(type, DiscState::Complete, {Session{{Track::Data(sectors, std::move(content))}}});
  }
};

// ---------------------------------------------------------------------------------------------
// Drive personality

struct Personality {
  enum class Kind : uint8_t { Burner, CdReader, DvdReader };
  Kind kind = Kind::Burner;
  std::string vendor = "KVXSIM";
  std::string product = "DVD-RW SIM";
  std::string revision = "1.00";
  // GET CONFIGURATION profile list in the order reported; empty: the kind's usual list.
  std::vector<uint16_t> profiles;
  bool blockDescriptor = true;  // MODE SENSE answers carry an 8-byte block descriptor
  uint32_t maxTransferBytes = 0;    // largest transfer per command, 0 = no limit
  uint32_t maxTransferSectors = 0;  // largest sector count per read/write, 0 = no limit
  // READ CD forms: the raw 2352-byte form (F8h), raw with 96 bytes of raw P-W, with 16 bytes of
  // formatted Q, and the other main-channel selections (user data only, headers...).
  bool readCdRaw = true;
  bool readCdRawPw = true;
  bool readCdQ = true;
  bool readCdOther = true;
  // Speed model for reads and writes, 0 = unlimited. With a speed, recording drains a buffer of
  // bufferKiB at this rate: a WRITE returns once its frames fit, and a buffer left empty while a
  // track is open is a BUFE pause (page 05h BUFE set) or a loss of streaming (03/0C/09).
  uint32_t sectorsPerSecond = 0;
  // Capabilities page 2Ah. Speeds in kB/s; 0 maximum read speed: the kind's usual one.
  uint16_t maxReadSpeed = 0;
  std::vector<uint16_t> writeSpeeds = {7056, 5645, 4234, 2822, 1411, 706};  // descending; readers: none
  bool bufe = true;                   // buffer-underrun-free recording (byte 4 bit 7)
  bool audioPlay = true;              // byte 4 bit 0
  uint16_t bufferKiB = 2048;
  // After a CLOSE TRACK/SESSION or a closing SYNCHRONIZE CACHE sent with the immediate bit, this
  // many polls (READ DISC INFORMATION, TEST UNIT READY, and any medium command) answer "long
  // write in progress" (02/04/08) before the disc reads as closed. 0: closes finish at once.
  uint32_t closePolls = 0;
  // ASPI face: complete requests on a worker thread (status 0 first, the event signalled later).
  bool aspiAsync = false;
  // A bus device reset raises "power on, reset" (06/29/00) for the next command.
  bool unitAttentionOnReset = false;
  // Drive::Log keeps the last logCommands commands (at least 1); CountOf counts every one.
  uint32_t logCommands = 4096;
  // READ CD answers C2 error pointers when asked (error field 01b: 294 bytes, one bit per byte
  // of the 2352; 10b: 296, the block error byte and a pad byte after them); else 05/24/00.
  bool c2 = false;
  // The drive's audio read offset in samples (-3000..3000): READ CD gives, for LBA x, the audio
  // samples that start readOffset samples before x's own first sample, zeros where the disc has
  // no audio (before its first sample, after its last, data sectors).
  int32_t readOffset = 0;

  KVXSIM_API static Personality Burner();
  KVXSIM_API static Personality CdReader();
  KVXSIM_API static Personality DvdReader();
  KVXSIM_API std::vector<uint16_t> ProfileList() const;  // profiles, or the kind's default
};

// ---------------------------------------------------------------------------------------------
// Faults

struct Sense {
  uint8_t key = 0, asc = 0, ascq = 0;
  friend bool operator==(const Sense&, const Sense&) = default;
};

inline constexpr int kAnyRead = -1;  // Fault::opcode: READ(10), READ(12) and READ CD

struct Fault {
  enum class Kind : uint8_t {
    Unreadable,  // sectors in [first, last] fail with `sense` (03/11/00) for the read opcode(s)
    Timeout,     // the ASPI layer times out: host adapter status `hostStatus` (9 or 11)
    Refuse,      // the opcode is refused with `sense` (05/20/00)
    Slow,        // each sector in [first, last] takes delayMs extra
    Script,      // the opcode answers `answers` in turn (status 2 with that sense), then normally
    NoAdapters,  // GetASPI32SupportInfo reports E8h while a drive with this rule is attached
    WriteError,  // WRITE(10) of a sector in [first, last] fails with `sense` (03/0C/00); the
                 // frames before it in that command are recorded, the rest are not
    C2,          // READ CD of an audio sector in [first, last] returns samples changed
                 // (differently at each read) with their C2 bits set, for the first `times`
                 // reads of each sector (0: always); no error status, as a scratch gives
  };
  Kind kind = Kind::Unreadable;
  int opcode = kAnyRead;  // Refuse and Script need a real opcode; others: kAnyRead or one opcode
  int64_t first = INT64_MIN;  // LBA range, inclusive; commands without an LBA match only the
  int64_t last = INT64_MAX;   // unbounded range
  uint32_t times = 0;         // 0: every time; k: the first k matching commands, then no more
  Sense sense{};
  uint8_t hostStatus = 9;
  uint32_t delayMs = 0;
  std::vector<Sense> answers;
  uint32_t hits = 0;  // how often the rule fired (read back through Drive::Faults)

  KVXSIM_API static Fault Unreadable(int64_t first, int64_t last, int opcode = kAnyRead);
  KVXSIM_API static Fault FailTimes(int64_t first, int64_t last, uint32_t times,
                                    int opcode = kAnyRead);
  KVXSIM_API static Fault Timeout(int opcode, int64_t first, int64_t last, uint8_t hostStatus = 9,
                                  uint32_t times = 0);
  KVXSIM_API static Fault Refuse(int opcode, Sense sense = {5, 0x20, 0});
  KVXSIM_API static Fault Slow(int64_t first, int64_t last, uint32_t delayMs);
  KVXSIM_API static Fault Script(int opcode, std::vector<Sense> answers);
  KVXSIM_API static Fault NoAdapters();
  KVXSIM_API static Fault WriteError(int64_t first, int64_t last, uint32_t times = 0);
  KVXSIM_API static Fault C2(int64_t first, int64_t last, uint32_t times = 0);
  // SEND CUE SHEET refused (05/26/00) the first `times` times, whatever the sheet holds.
  KVXSIM_API static Fault RefuseCueSheet(uint32_t times = 1);
};

// ---------------------------------------------------------------------------------------------
// Commands

// Any: the request leaves the direction to the command (ASPI flags without 08h or 10h).
enum class Direction : uint8_t { Out = 0, In = 1, None = 2, Any = 3 };
enum class Face : uint8_t { Api, Aspi, PassThrough };

struct Result {
  uint8_t scsiStatus = 0;   // 0 good, 2 check condition
  uint8_t hostStatus = 0;   // ASPI host adapter status (9/11 time-out, 12h data over/underrun)
  std::array<uint8_t, 18> sense{};  // fixed format, valid when scsiStatus is 2
  uint32_t transferred = 0;         // bytes moved
  bool Good() const { return scsiStatus == 0 && hostStatus == 0; }
  Sense SenseCode() const { return {static_cast<uint8_t>(sense[2] & 0x0F), sense[12], sense[13]}; }
};

inline constexpr size_t kLogDataBytes = 4u << 20;

struct LoggedCommand {
  std::vector<uint8_t> cdb;  // as many bytes as the CDB length given
  uint32_t dataLength = 0;
  Direction direction = Direction::None;
  // The bytes sent to the drive (direction Out). The log keeps at most kLogDataBytes of them:
  // past that, the oldest commands' bytes are let go (their dataLength stays).
  std::vector<uint8_t> dataOut;
  Face face = Face::Api;
  Result result;
  uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

// Page 05h (write parameters) as the drive understood it.
struct WriteParameters {
  uint8_t writeType = 0;       // 0 packet/incremental, 1 TAO, 2 SAO/DAO, 3 raw
  bool testWrite = false;      // nothing reaches the medium
  bool bufe = false;           // buffer-underrun-free recording enabled
  bool linkSizeValid = false;  // LS_V
  uint8_t multiSession = 0;    // 0: close the disc, 3: leave it appendable (01 reserved, 02 too)
  bool fixedPacket = false;
  uint8_t trackMode = 0;       // Q control nibble for TAO/packet
  uint8_t dataBlockType = 0;
  uint8_t linkSize = 0;
  uint8_t sessionFormat = 0;   // 00h CD-DA/CD-ROM, 10h CD-I, 20h CD-ROM XA
  uint32_t packetSize = 0;
  uint16_t audioPauseLength = 0;
};

// A CLOSE TRACK/SESSION the drive received.
struct CloseCommand {
  uint8_t function = 0;  // 1 track, 2 session, 3 final session / stop formatting, 5, 6 (+R)
  uint16_t number = 0;   // track/session number field
  bool immediate = false;
  Sense answer{};        // what the drive answered (0/0/0 when good)
};

struct DriveState {
  bool locked = false;
  uint32_t preventCount = 0;  // PREVENT ALLOW MEDIUM REMOVAL with prevent set
  uint32_t allowCount = 0;    // ... with prevent clear
  uint32_t resets = 0;        // ASPI bus device resets
  uint16_t readSpeed = 0;     // kB/s as SET CD SPEED left it
  uint16_t writeSpeed = 0;
  std::optional<Sense> unitAttention;
  std::vector<uint8_t> writeParameters;  // mode page 05h, current values
  std::vector<uint8_t> streaming;        // last SET STREAMING performance descriptor (28 bytes)
  MediumType medium = MediumType::None;
  bool doorOpen = false;

  // Recording.
  WriteParameters writePage;              // writeParameters, parsed
  uint32_t opcCount = 0;                  // SEND OPC INFORMATION accepted
  std::vector<uint8_t> cueSheet;          // the last SEND CUE SHEET accepted, as sent
  uint32_t cueSheetsAccepted = 0;
  uint32_t cueSheetsRefused = 0;          // by its checks or by a fault rule
  std::vector<uint8_t> timestamp;         // SEND DVD STRUCTURE format 0Fh parameter list, as sent
  std::vector<uint32_t> reservations;     // RESERVE TRACK sizes in blocks, in order
  std::vector<CloseCommand> closes;       // CLOSE TRACK/SESSION, in order
  uint32_t syncCaches = 0;                // SYNCHRONIZE CACHE received
  uint32_t rezeros = 0;                   // REZERO UNIT received
  uint32_t longWritePolls = 0;            // answers of 02/04/08 given while a close ran
  uint64_t blocksWritten = 0;             // frames accepted by WRITE(10) (test writes too)
  uint64_t bytesWritten = 0;
  uint64_t writeMicros = 0;               // time from the first WRITE(10) to the last one's end
  uint32_t bufePauses = 0;                // buffer ran empty with BUFE on: the drive paused
  uint32_t underruns = 0;                 // ... with BUFE off: LOSS OF STREAMING, disc ruined
  bool ruined = false;                    // a loss of streaming spoiled the medium
  int64_t nextWritable = 0;               // where the next WRITE(10) must start (sequential)
  bool recording = false;                 // a cue sheet or reservation is open for writing
};

class KVXSIM_API Drive {
 public:
  explicit Drive(Personality personality = Personality::Burner(), Medium medium = {});
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Medium. Changing the medium raises "medium may have changed" (06/28/00) for the next
  // command unless told otherwise; a drive built with its medium starts without it.
  // Throws std::invalid_argument when the medium cannot be laid out (message names the fault).
  void InsertMedium(Medium medium, bool unitAttention = true);
  bool OpenDoor();  // false while the medium is locked
  void CloseDoor();
  Medium CurrentMedium() const;

  void AddFault(Fault fault);
  void ClearFaults();
  std::vector<Fault> Faults() const;

  // One command, as any face delivers it. data holds dataLength bytes.
  Result Execute(const uint8_t* cdb, uint8_t cdbLength, Direction direction, void* data,
                 uint32_t dataLength, Face face = Face::Api);
  // ASPI bus device reset.
  void BusReset();

  // The last commands (Personality::logCommands of them), oldest first.
  std::vector<LoggedCommand> Log() const;
  // Commands of that opcode since construction, Reset or ClearLog, however many the log keeps.
  size_t CountOf(uint8_t opcode) const;
  void ClearLog();
  DriveState State() const;
  // Back to the state after construction: log, faults' hit counts, lock, speeds, pages.
  void Reset();
  const Personality& personality() const;

  // Frames accepted by WRITE(10), by LBA, as sent (2048, 2336, 2352 or 2448 bytes on CD as the
  // cue sheet's data form gives; 2048 on DVD). Test writes are listed too.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> WrittenBlocks() const;
  // One frame as sent; empty when that LBA was not written.
  std::vector<uint8_t> WrittenFrame(int64_t lba) const;

  // Writes the medium as a saved disc: a JSON description at jsonPath (this drive's personality
  // and the medium as it reads now) and one data file beside it (jsonPath with ".raw" in place
  // of its extension): 2352-byte raw sectors per CD track, 2048-byte sectors per DVD track, in
  // track order. Sectors a recording left unwritten become unreadable fault rules. Loading the
  // JSON (LoadDescriptionFile, --sim) gives a drive that reads the same bytes. Throws
  // std::runtime_error naming the file and the reason.
  void SaveMedium(const std::string& jsonPath) const;
  // Saves the medium to jsonPath each time a recording finishes (a session or disc closed);
  // empty: never. Failures are reported on standard error ("kvxsim: <path>: <why>").
  void SaveOnFinish(std::string jsonPath);

  // Expected answer for a sector: the 2048 user bytes of a data sector, or 2352 bytes of raw
  // sector (audio samples for audio tracks). Empty when lba is in no track.
  std::vector<uint8_t> UserData(int64_t lba) const;
  std::vector<uint8_t> RawSector(int64_t lba) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Where drives are attached. Attaching replaces whatever was at that place.

KVXSIM_API std::shared_ptr<Drive> AttachAspi(uint8_t hostAdapter, uint8_t target,
                                             std::shared_ptr<Drive> drive);
KVXSIM_API std::shared_ptr<Drive> AttachDevice(const std::string& name,
                                               std::shared_ptr<Drive> drive);
KVXSIM_API std::shared_ptr<Drive> FindAspi(uint8_t hostAdapter, uint8_t target);
KVXSIM_API std::shared_ptr<Drive> FindDevice(const std::string& name);
KVXSIM_API void DetachAspi(uint8_t hostAdapter, uint8_t target);
KVXSIM_API void DetachDevice(const std::string& name);
KVXSIM_API void DetachAll();  // also forgets the environment's drives and ASPI settings
// The ASPI layer reports "no adapters" (E8h) while set (besides NoAdapters fault rules).
KVXSIM_API void SetAspiNoAdapters(bool noAdapters);
// Time-out set through the ASPI get/set time-out request (seconds, 0 = never set).
KVXSIM_API uint32_t AspiTimeout(uint8_t hostAdapter, uint8_t target);
// Reads KVXSIM_ASPI_<ha>_<target>, KVXSIM_DEVICE_<name>, KVXSIM_ASPI_NO_ADAPTERS now (done once
// on first use otherwise). Drives declared there replace those at the same place. Returns the
// messages of descriptions that could not be loaded.
KVXSIM_API std::vector<std::string> LoadEnvironment();

// ---------------------------------------------------------------------------------------------
// JSON descriptions (see sim/README.md). Throw std::invalid_argument naming the bad key/value.

struct Description {
  Personality personality;
  Medium medium;
  std::vector<Fault> faults;
  std::optional<std::pair<uint8_t, uint8_t>> aspi;  // "attach": {"aspi": [ha, target]}
  std::optional<std::string> device;                // "attach": {"device": "name"}
  // "save": where the drive saves its medium (SaveMedium) each time a recording finishes.
  std::string saveTo;
};

// baseDir: folder that relative file paths are taken from.
KVXSIM_API Description ParseDescription(const std::string& json, const std::string& baseDir = "");
KVXSIM_API Description LoadDescriptionFile(const std::string& path);
KVXSIM_API std::shared_ptr<Drive> MakeDrive(const Description& description);
// Builds the drive and attaches it where "attach" says (if anywhere).
KVXSIM_API std::shared_ptr<Drive> LoadDriveFile(const std::string& path);
KVXSIM_API std::shared_ptr<Drive> LoadDriveJson(const std::string& json,
                                                const std::string& baseDir = "");

}  // namespace kvxsim
