// Where drives are attached, the drives declared by environment, and the C entry points:
// the ASPI pair over its request records and the "sim:" pass-through route.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "Internal.h"
#include "kvxsim/Aspi.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // SetEvent: a request's completion event is a Windows event there
#else
// Holds one process-wide table of simulated drives, keyed by adapter and target or by device name,
// and routes C calls to them. Attaching, finding and detaching first make sure the environment has
// been read, then take the table's mutex. That mutex is not recursive, so the environment must
// never be loaded while it is held. An ASPI request is dispatched on its code byte and its results
// go back into the caller's record, at once or from a single worker thread. A pass-through command
// runs in the calling thread.
extern "C" char** environ;
#endif

namespace kvxsim {
namespace {

using Address = std::pair<uint8_t, uint8_t>;

// One mutex guards the fields below. Drives are held by shared_ptr, so one detached while a
// request still uses it lives until that request lets go of it.
struct Registry {
  std::mutex mutex;
  std::map<Address, std::shared_ptr<Drive>> aspi;
  std::map<std::string, std::shared_ptr<Drive>> devices;
  std::map<Address, uint32_t> timeouts;  // target FFh: every target of the adapter
  bool noAdapters = false;
};

Registry& Reg() {
  static Registry registry;
  return registry;
}

std::vector<std::string> LoadEnvironmentNow();

std::once_flag environmentOnce;
// Loads at most once and prints the messages, as there is no caller to hand them to. Call it
// before locking the registry, because the load locks the same mutex.
void EnsureEnvironment() {
  std::call_once(environmentOnce, [] {
    for (const std::string& message : LoadEnvironmentNow()) std::cerr << "kvxsim: " << message << "\n";
  });
}

// The loader uses this and not AttachAspi, which would enter call_once again from inside the
// running load and deadlock.
void AttachAspiNow(Address address, std::shared_ptr<Drive> drive) {
  std::lock_guard lock(Reg().mutex);
  Reg().aspi[address] = std::move(drive);
}

void AttachDeviceNow(const std::string& name, std::shared_ptr<Drive> drive) {
  std::lock_guard lock(Reg().mutex);
  Reg().devices[name] = std::move(drive);
}

// Accepts one to three decimal digits, so v stays at 999 or below and cannot overflow. With limit
// 255, "007" gives 7, while "256" and "0255" fail and leave *out untouched.
bool ParseNumber(const std::string& text, unsigned limit, unsigned* out) {
  if (text.empty() || text.size() > 3) return false;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > limit) return false;
  *out = v;
  return true;
}

std::vector<std::string> LoadEnvironmentNow() {
  std::vector<std::string> messages;
  static const std::string kAspi = "KVXSIM_ASPI_", kDevice = "KVXSIM_DEVICE_";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    try {
      // Must be tested before the general prefix, which it also carries: NO_ADAPTERS would
      // otherwise be split at its underscore and refused as an address.
      if (name == "KVXSIM_ASPI_NO_ADAPTERS") {
        std::lock_guard lock(Reg().mutex);
        Reg().noAdapters = value == "1" || value == "yes" || value == "true";
      } else if (name.rfind(kAspi, 0) == 0) {
        const std::string rest = name.substr(kAspi.size());
        const size_t underscore = rest.find('_');
        unsigned ha = 0, target = 0;
        if (underscore == std::string::npos || !ParseNumber(rest.substr(0, underscore), 255, &ha) ||
            !ParseNumber(rest.substr(underscore + 1), 255, &target)) {
          messages.push_back(name + ": expected KVXSIM_ASPI_<hostAdapter>_<target>");
          continue;
        }
        AttachAspiNow({static_cast<uint8_t>(ha), static_cast<uint8_t>(target)},
                      MakeDrive(LoadDescriptionFile(value)));
      } else if (name.rfind(kDevice, 0) == 0 && name.size() > kDevice.size()) {
        AttachDeviceNow(name.substr(kDevice.size()), MakeDrive(LoadDescriptionFile(value)));
      }
    } catch (const std::exception& error) {
      // A description that fails to load costs only its own entry; the loop goes on to the next
      // variable.
      messages.push_back(name + ": " + error.what());
    }
  }
  return messages;
}

// --- ASPI worker for drives that complete requests later -------------------------------------

class Worker {
 public:
  // Queued jobs still run before the join, since Run leaves only when stop_ is set and the queue
  // is empty.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The thread starts with the first job, under the lock, so two callers cannot both start one.
  // Jobs run one at a time in posting order.
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so other threads can post while a drive works on a command.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  bool stop_ = false;
};

Worker& TheWorker() {
#if defined(_WIN32)
  // Never destroyed: by the time Windows destroys a DLL's statics at process exit it has ended
  // every other thread, and joining the worker then never returns (the process hangs on exit).
  static Worker& worker = *new Worker;
#else
  static Worker worker;
#endif
  return worker;
}

// The completion event of a request: on POSIX a pointer to a record whose first member is the
// function that signals it; on Windows an event handle.
struct EventAbi {
  void (*set)(EventAbi* self);
};

void Signal(uint64_t handle) {
  if (handle == 0) return;
#if defined(_WIN32)
  ::SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
#else
  auto* event = reinterpret_cast<EventAbi*>(static_cast<uintptr_t>(handle));
  if (event->set != nullptr) event->set(event);
#endif
}

// The request records of the ASPI layer of this build's architecture: pointers (the data buffer,
// the completion event) are 8 bytes on x64 and 4 on x86, and what follows a pointer moves with it.
namespace srb {
// On x64 the event sits at 28, the CDB at 60 and sense from 76 to 108; on x86 at 24, 48 and 64 to
// 80. An 8-byte pointer at 28 is off its natural alignment, so an ordinary struct would not give
// these offsets.
inline constexpr size_t kPointer = sizeof(void*);
static_assert(kPointer == 8 || kPointer == 4);
inline constexpr bool kX86 = kPointer == 4;
// Execute-command request: 108 bytes on x64, 80 on x86.
inline constexpr size_t kCode = 0, kStatus = 1, kHostAdapter = 2, kFlags = 3, kTarget = 8,
                        kLun = 9, kDataLength = 12, kDataPointer = 16,
                        kSenseLength = kDataPointer + kPointer, kCdbLength = kSenseLength + 1,
                        kHostStatus = kSenseLength + 2, kTargetStatus = kSenseLength + 3,
                        kEvent = kSenseLength + 4, kCdb = kX86 ? 48 : 60, kSense = kCdb + 16,
                        kSenseArea = kX86 ? 16 : 32;
inline constexpr size_t kResetEvent = 24;                  // reset-device request, 72 or 64 bytes
inline constexpr size_t kTimeoutValue = kX86 ? 10 : 12;    // get/set time-out request, 16 or 14
inline constexpr uint8_t kExecute = 2, kReset = 4, kTimeouts = 8;
inline constexpr uint8_t kDirIn = 0x08, kDirOut = 0x10;

inline uint64_t LoadPointer(const uint8_t* p) { return kX86 ? le::Load32(p) : le::Load64(p); }
}  // namespace srb

// An adapter exists only through a drive attached to it. This takes the registry mutex, so the
// caller must not hold it.
bool AdapterKnown(uint8_t ha) {
  std::lock_guard lock(Reg().mutex);
  for (const auto& [address, drive] : Reg().aspi) {
    if (address.first == ha) return true;
  }
  return false;
}

uint8_t Missing(uint8_t ha) {
  return AdapterKnown(ha) ? KVXSIM_SS_NO_DEVICE : KVXSIM_SS_INVALID_HA;
}

// For an asynchronous drive this runs on the worker after the send has returned, so the record and
// its data buffer must stay valid until completion.
void RunExecute(uint8_t* b, Drive& drive) {
  const uint8_t flags = b[srb::kFlags];
  Direction direction = Direction::Any;
  // Both direction bits set mean no data; neither set leaves the direction as Any.
  if ((flags & 0x18) == srb::kDirIn) direction = Direction::In;
  if ((flags & 0x18) == srb::kDirOut) direction = Direction::Out;
  if ((flags & 0x18) == 0x18) direction = Direction::None;
  const uint32_t dataLength = le::Load32(b + srb::kDataLength);
  void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(srb::LoadPointer(b + srb::kDataPointer)));
  const uint8_t cdbLength = std::min<uint8_t>(b[srb::kCdbLength], 16);
  const Result r = drive.Execute(b + srb::kCdb, cdbLength, direction, data, dataLength, Face::Aspi);
  b[srb::kHostStatus] = r.hostStatus;
  b[srb::kTargetStatus] = r.scsiStatus;
  if (r.scsiStatus == 2) {
    // Copies the least of what the caller asked for, what the drive gave and what the record
    // holds: a requested 64 still stops at 16 bytes on x86 and 32 on x64.
    const size_t n = std::min<size_t>({b[srb::kSenseLength], r.sense.size(), srb::kSenseArea});
    std::memcpy(b + srb::kSense, r.sense.data(), n);
  }
  b[srb::kStatus] = r.Good() ? KVXSIM_SS_COMP : KVXSIM_SS_ERR;
}

// Each path signals the event, refusals included, so a waiting caller is not left hanging.
uint32_t Execute(uint8_t* b) {
  const uint64_t event = srb::LoadPointer(b + srb::kEvent);
  auto drive = FindAspi(b[srb::kHostAdapter], b[srb::kTarget]);
  if (!drive || b[srb::kLun] != 0 || b[srb::kCdbLength] == 0 || b[srb::kCdbLength] > 16) {
    // A missing drive or a non-zero LUN reports no device or a bad adapter; with a drive present,
    // a CDB length of 0 or 17 is an error instead.
    b[srb::kStatus] = !drive || b[srb::kLun] != 0 ? Missing(b[srb::kHostAdapter]) : KVXSIM_SS_ERR;
    Signal(event);
    return b[srb::kStatus];
  }
  if (drive->personality().aspiAsync) {
    // Pending must be set before the post, or the worker could finish first and have its final
    // status overwritten.
    b[srb::kStatus] = KVXSIM_SS_PENDING;
    TheWorker().Post([b, drive, event] {
      RunExecute(b, *drive);
      Signal(event);
    });
    // Returns the constant, because the worker may have changed the status byte by now.
    return KVXSIM_SS_PENDING;
  }
  RunExecute(b, *drive);
  Signal(event);
  return b[srb::kStatus];
}

uint32_t Reset(uint8_t* b) {
  const uint64_t event = srb::LoadPointer(b + srb::kResetEvent);
  if (auto drive = FindAspi(b[srb::kHostAdapter], b[srb::kTarget])) {
    drive->BusReset();
    b[srb::kStatus] = KVXSIM_SS_COMP;
  } else {
    b[srb::kStatus] = Missing(b[srb::kHostAdapter]);
  }
  Signal(event);
  return b[srb::kStatus];
}

uint32_t Timeouts(uint8_t* b) {
  const uint8_t ha = b[srb::kHostAdapter];
  // Checked before the lock below, because AdapterKnown takes the same mutex.
  if (!AdapterKnown(ha)) {
    b[srb::kStatus] = KVXSIM_SS_INVALID_HA;
    return b[srb::kStatus];
  }
  const Address address{ha, b[srb::kTarget]};
  std::lock_guard lock(Reg().mutex);
  if (b[srb::kFlags] & srb::kDirOut) {
    Reg().timeouts[address] = le::Load32(b + srb::kTimeoutValue);
  } else {
    auto it = Reg().timeouts.find(address);
    // A target's own value wins over the adapter-wide one: with 30 stored for FFh and 10 for
    // target 2, target 2 reads 10 and target 3 reads 30. With neither stored the answer is 0.
    if (it == Reg().timeouts.end()) it = Reg().timeouts.find({ha, 0xFF});
    le::Store32(b + srb::kTimeoutValue, it == Reg().timeouts.end() ? 0 : it->second);
  }
  b[srb::kStatus] = KVXSIM_SS_COMP;
  return b[srb::kStatus];
}

}  // namespace

// Loading the environment first lets an explicit attach replace a drive declared for the same
// address, not the other way round.
std::shared_ptr<Drive> AttachAspi(uint8_t hostAdapter, uint8_t target, std::shared_ptr<Drive> drive) {
  EnsureEnvironment();
  AttachAspiNow({hostAdapter, target}, drive);
  return drive;
}

std::shared_ptr<Drive> AttachDevice(const std::string& name, std::shared_ptr<Drive> drive) {
  EnsureEnvironment();
  AttachDeviceNow(name, drive);
  return drive;
}

std::shared_ptr<Drive> FindAspi(uint8_t hostAdapter, uint8_t target) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  auto it = Reg().aspi.find({hostAdapter, target});
  return it == Reg().aspi.end() ? nullptr : it->second;
}

std::shared_ptr<Drive> FindDevice(const std::string& name) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  auto it = Reg().devices.find(name);
  return it == Reg().devices.end() ? nullptr : it->second;
}

// Time-outs stored for the address stay; DetachAll is what drops them.
void DetachAspi(uint8_t hostAdapter, uint8_t target) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  Reg().aspi.erase({hostAdapter, target});
}

void DetachDevice(const std::string& name) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  Reg().devices.erase(name);
}

// The environment is loaded even here, so that its drives are cleared too and cannot turn up at a
// later call.
void DetachAll() {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  Reg().aspi.clear();
  Reg().devices.clear();
  Reg().timeouts.clear();
  Reg().noAdapters = false;
}

void SetAspiNoAdapters(bool noAdapters) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  Reg().noAdapters = noAdapters;
}

uint32_t AspiTimeout(uint8_t hostAdapter, uint8_t target) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  auto it = Reg().timeouts.find({hostAdapter, target});
  if (it == Reg().timeouts.end()) it = Reg().timeouts.find({hostAdapter, 0xFF});
  return it == Reg().timeouts.end() ? 0 : it->second;
}

// Reads the variables again on each call, replacing drives at the same addresses, and returns the
// messages instead of printing them.
std::vector<std::string> LoadEnvironment() {
  std::call_once(environmentOnce, [] {});  // an explicit load stands for the automatic one
  return LoadEnvironmentNow();
}

}  // namespace kvxsim

using namespace kvxsim;

extern "C" {

uint32_t KVXSIM_CALL KvxSimGetSupportInfo(void) {
  EnsureEnvironment();
  std::lock_guard lock(Reg().mutex);
  bool none = Reg().noAdapters;
  unsigned count = 0;
  for (const auto& [address, drive] : Reg().aspi) {
    // Highest adapter number plus one, not the number of adapters in use: drives on 0 and 2 give
    // 3.
    count = std::max<unsigned>(count, address.first + 1u);
    for (const Fault& f : drive->Faults()) {
      if (f.kind == Fault::Kind::NoAdapters) none = true;
    }
  }
  if (none) return static_cast<uint32_t>(KVXSIM_SS_NO_ADAPTERS) << 8;
  // Adapter 255 makes the count 256, which would spill into the status byte above it without the
  // cap.
  return static_cast<uint32_t>(KVXSIM_SS_COMP) << 8 | std::min(count, 255u);
}

// No size is passed, so the record must be as long as its code demands.
uint32_t KVXSIM_CALL KvxSimSendCommand(void* request) {
  if (request == nullptr) return KVXSIM_SS_INVALID_CMD;
  auto* b = static_cast<uint8_t*>(request);
  switch (b[srb::kCode]) {
    case srb::kExecute: return Execute(b);
    case srb::kReset: return Reset(b);
    case srb::kTimeouts: return Timeouts(b);
    default:
      b[srb::kStatus] = KVXSIM_SS_INVALID_CMD;
      return KVXSIM_SS_INVALID_CMD;
  }
}

uint32_t KVXSIM_CALL GetASPI32SupportInfo(void) { return KvxSimGetSupportInfo(); }
uint32_t KVXSIM_CALL SendASPI32Command(void* request) { return KvxSimSendCommand(request); }

// Returns 1 once the drive has run the command, whatever its SCSI status, and 0 when there is no
// such device, with the outputs untouched. Unless null, sense32 needs room for 32 bytes.
int KvxSimPassThrough(const char* name, const uint8_t* cdb, uint8_t cdbLength, int direction,
                      void* data, uint32_t dataLength, uint8_t* scsiStatus, uint8_t* sense32) {
  if (name == nullptr) return 0;
  auto drive = FindDevice(name);
  if (!drive) return 0;
  const Direction dir = direction == 0 ? Direction::Out : direction == 1 ? Direction::In : Direction::None;
  const Result r = drive->Execute(cdb, cdbLength, dir, data, dataLength, Face::PassThrough);
  if (scsiStatus != nullptr) *scsiStatus = r.scsiStatus;
  if (sense32 != nullptr) {
    // Cleared first, so a command that ends without sense does not leave old bytes behind.
    std::memset(sense32, 0, 32);
    if (r.scsiStatus == 2) std::memcpy(sense32, r.sense.data(), r.sense.size());
  }
  return 1;
}

}  // extern "C"
