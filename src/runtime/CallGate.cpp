#include "runtime/CallGate.h"

#include <atomic>

namespace {

// Holds of the running call: its own and those of the threads it started.
std::atomic<u32> gHolds{0};

}  // namespace

CCallTicket& CCallTicket::operator=(CCallTicket&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void CCallTicket::Release() {
  if (!held_) return;
  held_ = false;
  // Release order: what the call wrote is visible to the next call that takes the gate.
  gHolds.fetch_sub(1, std::memory_order_acq_rel);
}

CCallTicket EnterExportedCall() {
  u32 none = 0;
  return CCallTicket(gHolds.compare_exchange_strong(none, 1, std::memory_order_acq_rel));
}

CCallTicket ShareExportedCall() {
  gHolds.fetch_add(1, std::memory_order_acq_rel);
  return CCallTicket(true);
}
