// One exported call at a time. The device state, the loaded ASPI module, the log and the copy's
// command path are process-wide values without locks, so a second call while one runs (or while a
// burn's threads still run) would silently mix two drives' data into one image. Every export takes
// the gate first; a call that finds it taken returns its failure at once, before it touches the
// log, the device state or a drive.
#pragma once

#include "platform/Bytes.h"

// A hold on the gate; the gate opens again when the last hold goes. Move-only.
class CCallTicket {
 public:
  CCallTicket() = default;
  ~CCallTicket() { Release(); }
  CCallTicket(CCallTicket&& other) noexcept : held_(other.held_) { other.held_ = false; }
  CCallTicket& operator=(CCallTicket&& other) noexcept;
  CCallTicket(const CCallTicket&) = delete;
  CCallTicket& operator=(const CCallTicket&) = delete;

  explicit operator bool() const { return held_; }
  // Lets go of the hold now (a thread does this as its last step); later calls do nothing.
  void Release();

 private:
  friend CCallTicket EnterExportedCall();
  friend CCallTicket ShareExportedCall();
  explicit CCallTicket(bool held) : held_(held) {}
  bool held_ = false;
};

// The gate for an exported call: a held ticket, or an empty one when another call, or a thread
// that one started, is still running.
CCallTicket EnterExportedCall();
// Another hold for a thread the running call starts and that may outlive the code that started
// it (the burn's threads). Only while a ticket is held.
CCallTicket ShareExportedCall();
