// What a host needs to read the disc in a drive into an image, and to copy the files of a DVD's
// UDF volume: the formats a disc can be read into, one read or copy with the host's counters and
// flag, and what it came to. Everything comes back as values of this header; nothing of the
// readers' or the copy's records shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interface/CallOutcome.h"
#include "interface/DiscEntry.h"

// --- formats ----------------------------------------------------------------------------------

// How a disc's sectors are read: as the disc calls for (raw for a CD with audio or mode 2
// tracks, user data otherwise), as 2048 bytes of user data, raw 2352 bytes, or raw with the
// 96 bytes of P-W sub-channel behind each.
enum class ReadMode { ByDisc, UserData, Raw, RawWithSubchannel };

// A format a disc can be read into, as a user names it.
struct ReadFormat {
  std::string name;       // "cue", as the command line names it
  std::string title;      // "CUE/BIN"
  std::string extension;  // ".cue"
  // The data file's extension beside the image (".bin" for a CUE sheet); empty when the image
  // holds its sectors itself.
  std::string companion;
  uint32_t number = 0;  // ReadCDImage's format (KVX_FORMAT_*)
  // The mode the format is always read in (user data for ISO, raw for CUE/BIN); ByDisc when the
  // read mode is the disc's or the user's choice.
  ReadMode fixedMode = ReadMode::ByDisc;
  // Bytes a disc sector takes in the image when it is read in its usual mode.
  uint32_t bytesPerSector = 0;
  bool pieces = false;  // the image continues in numbered pieces past the size of one file
};
// Every format a disc can be read into, in the library's own order.
std::vector<ReadFormat> ReadFormats();
std::optional<ReadFormat> ReadFormatNamed(const std::string& name);
// By the extension of a path (case and trailing white space aside).
std::optional<ReadFormat> ReadFormatOfPath(const std::string& path);
// The file that holds the image's sectors: the companion of a sheet or descriptor, else the
// image itself. Library paths.
std::string ReadFormatDataPath(const ReadFormat& format, const std::string& imagePath);
// Whether an image of this format and size is more than the file system holding libraryPath
// takes in one file (FAT: 4 GiB less a byte), for a format that does not continue in pieces.
bool TooLargeForVolume(const ReadFormat& format, const std::string& libraryPath, uint64_t bytes);
// The sizes a sector of a disc image has: 2048, 2352, 2448 bytes.
bool IsImageSectorSize(uint32_t bytes);

// A window of the calling thread for a read's notifications: a read on another thread posts
// them to this thread's queue, where they are taken while it runs. Null when none could be made.
using NotifyWindow = void*;
NotifyWindow CreateNotifyWindow();
void DestroyNotifyWindow(NotifyWindow window);

// --- a read -----------------------------------------------------------------------------------

struct DiscReadRequest {
  DriveAddress drive;
  ReadFormat format;
  std::string imagePath;  // the image (sheet, descriptor), as the host or the library names it
  ReadMode mode = ReadMode::ByDisc;
  uint32_t skipSectors = 100;  // jumped over in a damaged area, halved while they read
  bool paranoid = false;       // audio on a drive without C2 pointers read twice and compared
  bool noLog = false;
  NotifyWindow window = nullptr;  // null: the read's own thread's queue
  // The host's memory, read and written by the host's own thread while the read runs.
  uint32_t* abortFlag = nullptr;
  uint32_t* totalSectors = nullptr;
  uint32_t* doneSectors = nullptr;
};

// Why a disc gave the read nothing to read.
enum class NothingToRead { None, NoMedium, Blank, NoTracks, InspectionFailed };

// A run of sectors, first to last, both included.
struct SectorRun {
  uint32_t first = 0;
  uint32_t last = 0;
};

// What a read left in the image.
struct DiscReadReport {
  CallOutcome outcome = CallOutcome::Failed;
  NothingToRead nothing = NothingToRead::None;
  std::string refused;                 // the format cannot hold the disc: why, as the log says
  bool unreadable = false;             // no sector read in any mode the format allows
  ReadMode mode = ReadMode::UserData;  // the mode the data was read in
  uint32_t imageSectors = 0;           // the sectors the image holds
  uint32_t discSectors = 0;            // of them, the disc's own (no generated pregaps)
  uint32_t zeroFilled = 0;             // sectors that could not be read, stored as zeros
  std::vector<SectorRun> zeroRuns;
  uint32_t notRead = 0;  // audio sectors an ISO holds as zeros (no 2048-byte form)
  // Audio sectors that read, but wrong after every re-read: they hold the drive's last answer.
  uint32_t damaged = 0;
  std::vector<SectorRun> damagedRuns;
  // How audio was checked: "c2" (the drive's C2 pointers), "compare" (two reads), or empty.
  std::string audioCheck;
  // The disc's CD-Text as the image keeps it: found at all, the disc's title and performer, and
  // packs dropped for a wrong CRC.
  bool cdText = false;
  std::string cdTextTitle;
  std::string cdTextPerformer;
  uint32_t cdTextBadPacks = 0;
  // An ISO of a disc whose data lies in a later session: where the file system starts; else 0.
  uint32_t isoStartLba = 0;
};
// Reads the disc as ReadCDImage does (the eject button locked meanwhile), into the request's
// image; the report is this call's own.
DiscReadReport ReadDiscImage(const DiscReadRequest& request);

// The most a drive's read offset is corrected by, either way, in samples.
int32_t MaxReadOffsetSamples();

// The drive's read offset corrected in a finished image's audio (its sheet, descriptor or file,
// parsed as the format its name's extension says), the disc's audio moved by `samples` as one
// stream. false with *why when the image could not be parsed or rewritten. The parsers print
// lines of their own to standard output; a host that shows its own output there sends them
// aside. (InspectImage gives a finished image's audio checksums.)
bool CorrectImageOffset(const std::string& libraryPath, int32_t samples, std::string* why);

// --- a copy of a DVD's files ------------------------------------------------------------------

struct DiscCopyRequest {
  DriveAddress drive;
  std::string destFolder;  // as the library names it
  uint32_t skipSectors = 0;
  int32_t timeoutSeconds = 0;
  bool noLog = false;
  // Refuse a destination that holds files of the disc's names already: they are named in the
  // report and nothing is written.
  bool keepExisting = false;
  uint32_t* abortFlag = nullptr;
  uint32_t* totalSectors = nullptr;
  uint32_t* doneSectors = nullptr;
  // Called on the copy's thread as each file starts, with its path on the disc.
  std::function<void(const std::string& discPath)> fileStarted;
};

struct CopiedFileReport {
  std::string discPath;     // \VIDEO_TS\VTS_01_1.VOB
  std::string destination;  // the path written (library path), after any renaming
  // File-relative sector runs (first, last) written as zeros.
  std::vector<std::pair<uint64_t, uint64_t>> zeroRuns;
  bool created = false;   // false: the destination could not be created
  bool finished = false;  // false: the copy ended inside this file
  bool renamed = false;   // its name was taken in that folder: a unique form
  bool cutShort = false;  // the disc gives fewer bytes of it than its size
};

struct DiscCopyReport {
  CallOutcome outcome = CallOutcome::Failed;
  // Why the copy did not run at all (an ASPI module that does not load), or what ended it
  // (an exception's words); empty otherwise.
  std::string notRun;
  std::string failure;
  bool volume = false;                 // a UDF volume was read
  int listed = 0;                      // files in the listing
  uint32_t leftOut = 0;                // entries a bound kept out of the listing
  uint32_t unreadableDirectories = 0;  // directories that could not be read, whole or in part
  int clean = 0;                       // files copied whole under their own names
  // Every file reached that was not copied cleanly under its own name; one the copy was inside
  // when it ended comes last, unfinished.
  std::vector<CopiedFileReport> files;
  // With keepExisting: the destination's files of the disc's names (host paths).
  std::vector<std::string> occupied;
};
DiscCopyReport CopyDiscFiles(const DiscCopyRequest& request);
