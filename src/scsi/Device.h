// A device session: one drive reached one way (an ASPI module at an adapter and target, or the
// OS pass-through on a drive letter), with its time-out and the sense of its last command. Every
// MMC command (scsi/Commands.h) takes the session it goes to and returns its status; nothing
// about a drive is global here. ExecScsiCmd and DeviceState::lastSense (scsi/Executor.h) are the
// process-wide session seen through the exports' own names.
//
// A session sends one command at a time and takes no lock: its thread (or threads taking turns,
// as the caller's and the burn's writer thread do with the process-wide one) reads LastSense()
// right after its own command.
#pragma once

#include <array>
#include <span>

#include "platform/Bytes.h"
#include "runtime/AspiEntryPoints.h"
#include "scsi/ScsiRequest.h"
#include "scsi/Sense.h"

// How the session reaches its drive.
struct ScsiPath {
  enum class Kind : u8 { Aspi, PassThrough };
  Kind kind = Kind::PassThrough;
  AspiSendCommandFn sendAspi = nullptr;  // Aspi: the module's entry point (null: none loaded)
  u8 hostAdapter = 0;                    // Aspi
  u8 target = 0;                         // Aspi
  char letter = 0;                       // PassThrough
};

// One command: its CDB, the direction flag (SRB_DIR_IN for data from the drive, SRB_DIR_OUT for
// data to it or none) and the data buffer, whose size is the transfer length.
struct ScsiCommand {
  std::span<const u8> cdb;
  u8 direction = SRB_DIR_IN;
  void* data = nullptr;
  u32 length = 0;
  // Whether a failure is worth the session's log line (when the session logs at all). Callers
  // that handle the failure themselves (reads, the first tries of a write) pass false.
  bool report = true;
};

// What became of a command.
struct ScsiStatus {
  StatusClass kind = StatusClass::Fail;
  u8 requestStatus = 0;      // SS_COMP, SS_ERR, or what the ASPI layer wrote (0: never sent)
  u8 hostAdapterStatus = 0;  // ASPI only: HASTAT_TIMEOUT and HASTAT_COMMAND_TIMEOUT are time-outs
  bool sent = false;         // false: no device or no module took the request
  SenseFields sense{};

  bool Good() const { return kind == StatusClass::Good; }
};

class ScsiDevice {
 public:
  struct Options {
    // Failed commands (but TEST UNIT READY) write the executor's line to theErrorLog.
    bool logFailures = false;
    // A READ(10) or READ CD the ASPI layer timed out on is followed by a bus device reset and a
    // REZERO UNIT, as a drive hung on a bad area needs.
    bool resetAfterReadTimeout = false;
  };

  ScsiDevice() = default;
  explicit ScsiDevice(Options options) : options_(options) {}
  virtual ~ScsiDevice() = default;
  ScsiDevice(const ScsiDevice&) = delete;
  ScsiDevice& operator=(const ScsiDevice&) = delete;

  void SetPath(const ScsiPath& path) { path_ = path; }
  // Pass-through only: the time-out in seconds each command carries.
  void SetTimeoutSeconds(u32 seconds) { timeoutSeconds_ = seconds; }
  u32 TimeoutSeconds() const { return timeoutSeconds_; }

  // Sends one command and waits for it. Never throws: whatever the send throws (the ASPI module,
  // the OS) counts as a command that did not complete.
  ScsiStatus Execute(const ScsiCommand& command);

  // The first sense::kFixedSize bytes of the sense area after the last command, kept until the
  // next one (zeros when nothing came back).
  const std::array<u8, sense::kFixedSize>& LastSense() const { return lastSense_; }
  const ScsiStatus& LastStatus() const { return lastStatus_; }

  // ASPI bus device reset of the session's target; true when it completed.
  bool ResetDevice();

 protected:
  // The path of the next command. The process-wide session takes it from DeviceState, which the
  // exports set.
  virtual ScsiPath CurrentPath() const { return path_; }
  // Called once a command (and anything it led to) is done, with LastSense() up to date.
  virtual void Finished() {}

 private:
  Options options_{};
  ScsiPath path_{};
  u32 timeoutSeconds_ = 120;
  std::array<u8, sense::kFixedSize> lastSense_{};
  ScsiStatus lastStatus_{};
};
