// Shared pieces of the kvxdisc subcommands, and the conventions every one of them keeps: exit
// statuses, where text and JSON go (--json, --quiet), INT/TERM/HUP, drive selection, refusing to
// overwrite, the progress display, and waiting for a job that runs on a worker thread.
#pragma once

#include <CLI/CLI.hpp>
#include <fmt/printf.h>
#include <kvxsim/Sim.h>
#include <nlohmann/json.hpp>

#include "interface/DiscEntry.h"
#include "interface/ImageEntry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

// ---- Exit statuses, the same for every command (documented in --help, the man page, README).
inline constexpr int kExitClean = 0;    // complete and clean
inline constexpr int kExitFailed = 1;   // failed, nothing kept
inline constexpr int kExitUsage = 2;    // bad or missing argument, unknown option or command
inline constexpr int kExitDamaged = 3;  // finished with damage; the result is kept
inline constexpr int kExitVerifyFailed =
    4;  // a disc was burned, but its verify failed or could not read it
// 128 + the signal (130 INT, 143 TERM, 129 HUP) when a signal stopped the command.
extern const char kExitStatusHelp[];

// ---- Output. Human text (summaries) goes to standard output, or to standard error under
// --json, where standard output carries one JSON object per line; --quiet drops the human text
// and the progress display. Errors always go to standard error.
void AddOutputOptions(CLI::App& app);
void BeginOutput();  // once the options are parsed, before any command runs
bool JsonOutput();
bool Quiet();
void Say(const std::string& line);    // one line of human text, without its newline
void Error(const std::string& line);  // one line on standard error, whatever the mode
void Note(const std::string& line);   // one line on standard error, not under --quiet
// One JSON line, only under --json. A "start" event carries the schema's version
// (kJsonSchemaVersion, field "schema"); every Error line is an "error" event as well.
inline constexpr int kJsonSchemaVersion = 1;
void Emit(const nlohmann::json& event);
// Runs a library call with standard output sent aside: the library's trace lines ("using ASPI
// ...", a parser's track lines) never land in the human text or the JSON. RunJob does this for
// its job.
void RouteLibraryOutput(const std::function<void()>& call);
// The columns of the terminal on standard error (COLUMNS, else the terminal's own, else 80).
size_t TerminalColumns();
// Human text made printf-style (type-checked by fmt), or a block of lines; a final newline is the
// line's own.
template <typename... Args>
void Sayf(const char* format, const Args&... args) {
  std::string text = fmt::sprintf(format, args...);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  Say(text);
}
inline void SayText(std::string text) {
  if (text.empty()) return;
  if (text.back() == '\n') text.pop_back();
  Say(text);
}

// "the OS's reason" for a failed file call (errno), as strerror words it.
std::string Reason(int error);

// ---- Signals. INT, TERM and HUP set *flag (the export's abort flag) so that the command ends
// cleanly; a second signal ends the program at once with the same status.
void InstallAbortHandler(uint32_t* flag);
bool AbortRequested();
int AbortExitStatus();  // 128 + the first signal taken, or 130 when none was

// ---- Jobs. Runs job on a worker thread and returns as soon as it ends; while it runs, tick is
// called about every intervalMs on this thread (progress, notifications).
void RunJob(const std::function<void()>& job, const std::function<void()>& tick, uint32_t intervalMs);

// ---- Drives.
struct DriveOptions {
  std::string simJson;       // --sim DISC.json: a simulated drive described in JSON
  std::string aspiModule;    // --aspi MODULE: a real ASPI module
  int hostAdapter = 0;       // --ha
  int target = 0;            // --target
  std::string drive;         // --drive: a letter (D, D:) or a device path (/dev/sr0, /dev/sg3)
};

void AddDriveOptions(CLI::App* command, DriveOptions* options);

// What the exports are called with once the drive is ready.
struct Drive {
  uint8_t hostAdapter = 0;
  uint8_t target = 0;
  char letter = ' ';
  std::string aspiModule = "wnaspi32.dll";
  uint32_t usePassThrough = 0;
  std::string description;  // for the summary
};
// The drive as the library's entries take it.
DriveAddress AddressOf(const Drive& drive);

// Attaches a simulated drive when one is asked for (or by default). false with a message on
// standard error when the drive cannot be prepared.
bool PrepareDrive(const DriveOptions& options, Drive* drive);

// Attaches a simulated drive built from a description (where its "attach" says, else at the
// drive's --ha/--target). what names it in the summary.
bool AttachDescribed(const kvxsim::Description& description, const std::string& what, Drive* drive);
bool NoDriveNamed(const DriveOptions& options);

// Where the program's data is: the built-in disc and the sample descriptions (share/kvxdisc
// beside the installed program, build/share/kvxdisc in a build tree).
std::string DataFolder();
std::string SampleDiscFolder();
// The built-in disc: the ISO 9660 and UDF image the build makes, and the simulated drive and
// medium that serve it.
std::string DemoDiscPath();
kvxsim::Description BuiltInDisc();

// What the library's disc inspection finds in the drive (no log written), its label as the
// terminal shows it (ShownLabel). false, with *why, when no drive answers there (no device behind
// a letter, an ASPI module that does not load).
struct Inspection {
  DiscInspection disc;
};
bool InspectDrive(const Drive& drive, Inspection* out, std::string* why);
// Why a disc cannot be read, in words ("no disc in drive", "the drive's door is open", "the disc
// is blank"); "" when it can be tried.
std::string UnreadableBecause(const DiscInspection& disc);
// The label of a disc's volume as the terminal shows it: control bytes, which would move its
// cursor, as '?', the rest as this system shows the bytes.
std::string ShownLabel(const std::string& label);

// ---- Files. A path the program writes to must be a regular file when it exists: a device node,
// a FIFO, a folder or a symbolic link is refused (an image written through a link lands
// elsewhere; a failed write would unlink a node). false with a message naming each.
bool RefuseNonRegular(const std::vector<std::string>& hostPaths, const std::string& command);
// Whether two host paths name one file: the same file on disk when both exist, else the same
// absolute path (compared as the host's names compare).
bool SameFile(const std::string& a, const std::string& b);

// Outputs are made in a folder of their own beside the target, under their final names, and
// moved to those names only once complete: a stop, a full disk or a kill leaves any older file
// of those names as it was and nothing complete-looking under them. The folder goes with the
// object unless Commit moved everything out; one a killed run left behind is removed by the next
// run that makes one beside it (its owner's lock tells it is nobody's).
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { Discard(); }
  // Makes the folder beside finalHostPath; false with a message naming the folder and why.
  bool Begin(const std::string& finalHostPath, const std::string& command);
  // Where a final file is made meanwhile (the same name in the staging folder).
  std::string PathFor(const std::string& finalHostPath) const;
  const std::string& Folder() const { return folder_; }
  // Moves the staged files, in the order given (a sheet or descriptor last), onto their final
  // names, replacing what is there; then removes `stale` (old pieces the new image has not).
  // false with a message naming the file and the reason; the final names moved before the
  // failure are listed in the message.
  bool Commit(const std::vector<std::string>& finalHostPaths, const std::vector<std::string>& stale,
              const std::string& command);
  void Discard();

 private:
  void TakeOwnership(const std::string& folderPath);
  std::string folder_;
  std::intptr_t ownerHandle_ = -1;  // the owner file, held while this run lives (host::OwnFile)
};

// ---- Files. An image that is there already (with any of its pieces) is refused before the drive
// is touched, unless --force. The message names every file in the way.
bool RefuseExisting(const std::vector<std::string>& hostPaths, bool force, const std::string& command);
// The folder a new file goes into must exist and be writable; false with a message naming the
// folder and the reason.
bool CheckWritableFolder(const std::string& hostPath, const std::string& command);
// Bytes free for new files on the file system that holds hostPath (its nearest existing folder);
// UINT64_MAX when that cannot be asked.
uint64_t FreeSpace(const std::string& hostPath);
// Less room than this left while a job wrote, and a failed write is taken for a full disk.
inline constexpr uint64_t kFullDiskSlack = 8u << 20;

// Whether a file can be made in the folder (tried, not guessed from permissions); false with
// the OS's reason.
bool CanCreateIn(const std::string& folder, std::string* reason);

// ---- Damage. A run of sectors the result holds as zeros (LBA first, count sectors).
struct SectorRange {
  uint32_t first = 0;
  uint32_t count = 0;
};
// Runs of consecutive sectors out of a sorted or unsorted list of LBAs.
std::vector<SectorRange> RangesOf(std::vector<uint32_t> lbas);
// A GNU ddrescue map file of an image of `total` sectors of sectorSize bytes from LBA firstLba on:
// the bad ranges as '-', the rest '+' when the read finished (else '?' past doneSectors). false
// with a message naming the file and the reason when it cannot be written.
bool WriteMapFile(const std::string& hostPath, uint32_t firstLba, uint32_t total, uint32_t doneSectors,
                  uint32_t sectorSize, const std::vector<SectorRange>& bad, bool finished, const std::string& command);

// SHA-256 and MD5 of a file, read back from the disk; false when the file cannot be read or no
// crypto library was built in (error says which).
bool HashFile(const std::string& hostPath, std::string* sha256, std::string* md5, std::string* error);
bool HashingAvailable();

// The audio checksums of an image (InspectImage): per audio track "track N: crc32 ...
// accuraterip v1 ... v2 ..." lines, the AccurateRip and CDDB disc ids and whether the read was
// corrected for the drive's offset, said as text; into *json "tracks" (one object a track:
// "number", "crc32", "accuraterip_v1", "accuraterip_v2", 8 hex digits), "accuraterip_id1",
// "accuraterip_id2", "cddb_id" and "offset_corrected". False (nothing said) when the image's
// audio could not be read; true with nothing said for an image without audio.
// offsetCorrected null: not known (an image read elsewhere), not said.
// CD-Text as "cd-text disc: title "...", performer "...", songwriter "..."" and a line a track,
// with a note of packs dropped for a wrong CRC; into *json "cd_text" ("title", "performer",
// "songwriter", "tracks": [{"number", "title", "performer", "songwriter"}], "bad_packs"). Nothing
// for a disc without it.
void SayCdText(const ImageCdText& text, nlohmann::json* json);
bool SayAudioChecksums(const ImageAudioSums& sums, const bool* offsetCorrected,
                       nlohmann::json* json);

// ---- Progress: a one-line bar on standard error when it is a terminal (not under --quiet), and
// under --json a progress line at most four times a second.
class ProgressBar {
 public:
  ProgressBar();
  void Update(uint64_t done, uint64_t total, const std::string& label = {});
  // Fields the next progress events carry besides their own (a burn's speed and ring fill).
  void SetJsonFields(nlohmann::json fields) { extra_ = std::move(fields); }
  void Finish();

 private:
  nlohmann::json extra_;
  bool enabled_;
  uint64_t startMs_;
  uint64_t lastJsonMs_ = 0;
  uint64_t lastJsonDone_ = UINT64_MAX;
  size_t lastWidth_ = 0;
};

uint64_t NowMs();

// Notifications the exports post to this thread.
struct Notification {
  uint32_t code;
  uint32_t value;
};
// Takes every disc notification waiting in this thread's queue.
std::vector<Notification> DrainNotifications();

// ---- Summaries, built the same way for every command: the JSON summary event begins with the
// command, its result in a word or words, and the status; the command adds its own fields.
nlohmann::json SummaryEvent(const std::string& command, const std::string& result, int status);
// A command that found before starting that it cannot do anything (an empty drive, a blank
// disc): "result: failed: <because>; <nothing>" and its summary event. Returns kExitFailed.
int FailedBeforeStart(const std::string& command, const std::string& because,
                      const std::string& nothing);

// The exit status the subcommand chose.
void SetExitStatus(int status);
int ExitStatus();

// Where the log of a call is, as a host path ("" when unmapped). The log is made anew by every
// call; its modification time before the call tells whether the call wrote it.
std::string LogHostPath();
inline constexpr int64_t kNoLog = INT64_MIN;
int64_t LogStamp();  // the log's modification time, kNoLog when there is none
// The summary's log line: the log when the call wrote it, "off" under --no-log, else that none
// was written.
void SayLog(bool noLog, int64_t stampBefore);

}  // namespace cli

// Each subcommand registers itself.
void AddReadCommand(CLI::App& app);
void AddInfoCommand(CLI::App& app);
void AddCopyCommand(CLI::App& app);
void AddSimCommand(CLI::App& app);
void AddDrivesCommand(CLI::App& app);
void AddDiscCommand(CLI::App& app);
void AddBurnCommand(CLI::App& app);
