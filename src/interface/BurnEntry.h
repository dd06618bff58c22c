// The burn as a host drives it, step by step: the image described once (BurnSource), the plan a
// dry run shows (the checks of the medium, the cue sheets or the DVD's write parameters, asked of
// the drive and sent nowhere), the burn itself with its progress polled from the host's thread,
// and the verify of the burned disc. Each step answers with a report of this header; nothing of
// the burn's records or threads shows, and nothing is left in process-wide state for the host
// to read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/DriveRequest.h"

// Bytes of user data in a frame of a data track: what MB/s figures of a burn count.
extern const uint32_t kBurnUserDataBytes;

// What the plan and the summary tell of an image.
struct BurnImageFacts {
  uint32_t sectors = 0;
  uint32_t bytesPerSector = 0;
  uint32_t tracks = 0;
  uint32_t sessions = 0;
  bool dvd = false;       // the image says it is of a DVD
  bool iso = false;       // an ISO image: burned onto a CD or a DVD, whichever is in the drive
  bool dvdImage = false;  // a DVD image that only a DVD takes (dvd and not iso)
  // The image's own sectors as the burn reads them, without the gap frames a CD burn makes.
  uint32_t imageSectors = 0;
  std::string trackTable;      // a line per track, lines ending in LF
  std::string layoutWarnings;  // where the image's layout is odd though burnable; "" when not
  bool sheetHasCodes = false;  // the cue sheet carries an MCN or ISRCs
  // The frames the ring holds on a CD burn, 0 when no cue sheet can be made for the image.
  uint32_t ringFrames = 0;
};

// An image described for the burn, kept for the plan, the burn and the verify.
class BurnSource {
 public:
  struct Record;  // the library's description, in BurnEntry.cpp
  // The image at hostPath as the burn will see it; null with *why, the refusal in the user's
  // words (a path too long for the burn, an image that cannot be described and why).
  static std::unique_ptr<BurnSource> Describe(const std::string& hostPath, std::string* why);
  ~BurnSource();
  BurnSource(const BurnSource&) = delete;
  BurnSource& operator=(const BurnSource&) = delete;

  const BurnImageFacts& Facts() const { return facts_; }
  const std::string& HostPath() const { return hostPath_; }
  const Record& Described() const { return *record_; }

 private:
  BurnSource(std::unique_ptr<Record> record, std::string hostPath);
  std::unique_ptr<Record> record_;
  std::string hostPath_;
  BurnImageFacts facts_;
};

// The profile of the DVD in the drive, 0 when it holds no DVD (asked without a log).
uint32_t DvdProfileInDrive(const DriveRequest& drive);

// What the burn finds of a medium before it records (CheckMedium), for the medium's profile.
struct MediumCheckReport {
  std::string mediumName;  // "CD-R", "DVD+RW"
  enum class State { Overwritable, Unknown, Blank, Appendable, Complete };
  State state = State::Unknown;
  bool overwritable = false;
  bool roomKnown = false;
  uint32_t neededSectors = 0;
  uint32_t room = 0;  // free blocks, or the formatted capacity of an overwritable medium
  bool capabilitiesKnown = false;
  bool bufCapable = false;
  uint32_t bestWriteSpeed = 0;  // kB/s
  std::string refusal;          // "" when the medium takes the image
};

// A cue sheet the CD burn would send: the first, or the fallback without codes and P-W.
struct CueSheetPlan {
  bool fallback = false;
  bool made = false;
  // When none is made: the layout's problem, or "" when a track's mode or the sector size cannot
  // be written.
  std::string layoutProblem;
  std::string dump;                  // the sheet as text, lines ending in CR LF
  std::vector<uint32_t> frameSizes;  // the frame size each track is written in
  bool subchannel = false;           // frames carry raw P-W sub-channel
};

// What the DVD burn would send for the DVD in the drive.
struct DvdPlanReport {
  uint32_t profile = 0;
  std::string mediumName;
  bool cdImage = false;  // a CD image: not burned onto a DVD, nothing else asked
  MediumCheckReport checks;
  enum class Page { NotGiven, NotInAnswer, Made };
  Page page = Page::NotGiven;
  std::vector<uint8_t> pageList;  // MODE SELECT(10)'s parameter list
  size_t pageOffset = 0;          // where the page begins in it
  enum class Streaming { NotForProfile, NoCapabilities, Made };
  Streaming streaming = Streaming::NotForProfile;
  uint32_t maxWriteSpeed = 0, writeSize = 0, currentReadSpeed = 0, readSize = 0, endLba = 0;
  std::vector<uint8_t> descriptor;      // SET STREAMING's performance descriptor
  std::optional<uint32_t> reservation;  // DVD-R: the sectors reserved
};

// The dry run's plan, asked of the drive in its present state.
struct BurnPlanReport {
  std::optional<DvdPlanReport> dvd;  // a DVD in the drive: its plan, and nothing else applies
  std::optional<MediumCheckReport> cdChecks;  // a CD medium in the drive
  std::vector<CueSheetPlan> sheets;           // the first sheet and the fallback
};
BurnPlanReport PlanImageBurn(const BurnSource& image, const DriveRequest& drive);

// The burn's progress as the host's thread sees it.
struct BurnProgress {
  bool started = false;
  uint32_t total = 0;     // frames to write
  uint32_t written = 0;   // frames the drive took
  uint32_t ringFill = 0;  // percent
};

// Watches a burn from the thread that makes it: the burn's notifications come to this thread and
// are taken by Poll. Poll keeps the lowest fill of the ring while the image was still being read
// (not its drain at the end).
class BurnWatch {
 public:
  explicit BurnWatch(const BurnSource& image);
  ~BurnWatch();
  BurnWatch(const BurnWatch&) = delete;
  BurnWatch& operator=(const BurnWatch&) = delete;

  BurnProgress Poll();
  std::optional<uint32_t> LowestFill() const { return lowestFill_; }

  struct Window;  // the message window the notifications are posted to, in BurnEntry.cpp
  const Window& MessageWindow() const { return *window_; }

 private:
  std::unique_ptr<Window> window_;
  uint32_t ringFrames_ = 0;
  BurnProgress progress_;
  std::optional<uint32_t> lowestFill_;
};

// What a burn came to, as the writer counted it.
struct BurnReport {
  bool burned = false;          // the whole image was written and the disc finished
  bool counted = false;         // the writer ran: the counts below are its own
  uint32_t framesAccepted = 0;  // image frames the drive took
  uint32_t gapFrames = 0;       // gap frames the burn made and the drive took
  uint32_t underruns = 0;       // the drive lost its stream
  uint32_t ringStalls = 0;      // the host's ring ran short while the image was read
  std::string finishFailure;    // why the disc was not finished; "" when it was or no burn ran
};

// Burns the image onto the disc in the drive (the export's burn, with the drive given), at
// writeSpeedKBps (0: the drive's best on a CD, its own on a DVD). Runs on any thread; the
// notifications go to the watch's thread. Returns once the burn's threads have ended.
BurnReport BurnImageOnto(const DriveRequest& drive, const BurnSource& image, const BurnWatch& watch,
                         uint32_t writeSpeedKBps);

// What the log of a burn tells besides the counts.
struct BurnLogFacts {
  size_t underrunLines = 0;   // lines that report the ring running dry
  bool codesDropped = false;  // the drive refused the sheet with the MCN and ISRCs
};
BurnLogFacts ReadBurnLog(const std::string& log);

// Why a burn of the image cannot start whatever the drive holds (more than one session, a layout
// that disagrees with its sectors); "" when nothing in the image stops it.
std::string ImageNotBurnable(const BurnSource& image);
// Why a burn that did not start did not, from the medium in the drive (asked again, when the
// drive answered the host's look) and the refusals the library logged this run (log); "" when
// neither tells.
std::string BurnNotStartedBecause(const BurnSource& image, const DriveRequest& drive,
                                  bool driveAnswered, const std::string& log);

// The burned disc read back and compared with the image, track by track.
struct VerifyTrackReport {
  uint32_t track = 0;
  uint32_t sectors = 0;            // sectors read and compared
  int64_t firstDifferingLba = -1;  // -1: none
  uint32_t unreadable = 0;
  int64_t firstUnreadableLba = -1;
  bool shortOnDisc = false;
  int64_t tocStartLba = -1;  // the disc's own start where it is not the image's; -1: as the image
  std::optional<uint32_t> tocControl;  // the disc's control where it is not the image's
  // The first index the image states (INDEX 00, 01, 02, ...) that the disc's Q sub-channel puts
  // elsewhere, and the sector whose Q tells; -1: every index where the image puts it.
  int32_t qIndex = -1;
  int64_t qIndexLba = -1;
  bool qUnchecked = false;  // the drive gives no Q: the index positions were not checked
};
struct VerifyReport {
  bool tocRead = false;  // the disc's table of tracks was read
  int32_t readerResult = 0;
  std::vector<VerifyTrackReport> tracks;
  bool matches = false;  // every sector of every track read and matched
};
// Reads the disc in the drive (without a log) and compares it with the image. The reader prints
// lines of its own to standard output; a host that shows its own output there sends them aside.
VerifyReport VerifyBurnedDisc(const DriveRequest& drive, const BurnSource& image);
