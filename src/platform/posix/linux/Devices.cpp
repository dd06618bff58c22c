// Drives on Linux: a drive letter names a device node (sr/sg nodes through sg3_utils'
// pass-through) or a simulated drive ("sim:<name>").
//
//   KVXDISC_DEVICE_<L>=/dev/srN      the node behind letter L
//   KVXDISC_DEVICE_<L>=sim:<name>    the simulated drive <name> (libkvxsim.so)
//   (unset)                          D: -> /dev/sr0, E: -> /dev/sr1, ... when the node exists
//   KVXDISC_SCSI_ADDRESS_<L>=<port>:<target>
//                                    the SCSI address reported for L, whatever its device. A
//                                    simulated drive sits on no bus, so without this variable it
//                                    has no address (GetScsiAddress fails for it).
//
// A device node is opened once per device session (an exported call) and kept for all of its
// commands; outside a session each command opens and closes it.
#include "platform/Devices.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <scsi/sg_pt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Modules.h"
#include "platform/Paths.h"

namespace platform {
namespace {

constexpr const char kSimPrefix[] = "sim:";
constexpr size_t kSimPrefixLength = sizeof(kSimPrefix) - 1;

// Linux: SCSI_IOCTL_GET_IDLUN packs target, lun, channel and host number into one int.
constexpr unsigned long kScsiIoctlGetIdLun = 0x5382;

char Upper(char letter) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

bool IsDriveLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

std::string Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

bool NodeExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The device behind a letter: a node path, "sim:<name>", or "" for none.
std::string DeviceOf(char letter) {
  letter = Upper(letter);
  if (!IsDriveLetter(letter)) return {};
  const std::string name = std::string("KVXDISC_DEVICE_") + letter;
  if (const char* value = std::getenv(name.c_str())) return value;
  if (letter < 'D') return {};
  const std::string node = "/dev/sr" + std::to_string(letter - 'D');
  return NodeExists(node) ? node : std::string();
}

bool IsSim(const std::string& device) {
  return device.compare(0, kSimPrefixLength, kSimPrefix) == 0;
}

// The simulator's C entry point, looked up once per process. The module stays loaded: commands
// come at any time and the simulated drives live in it.
using SimPassThroughFn = int (*)(const char* name, const uint8_t* cdb, uint8_t cdbLength,
                                 int direction, void* data, uint32_t dataLength,
                                 uint8_t* scsiStatus, uint8_t* sense32);

SimPassThroughFn SimEntry() {
  static const SimPassThroughFn entry = [] {
    ModuleHandle module = LoadModule("libkvxsim.so");
    if (module == nullptr) return SimPassThroughFn{nullptr};
    return reinterpret_cast<SimPassThroughFn>(FindSymbol(module, "KvxSimPassThrough"));
  }();
  return entry;
}

int SimDirection(DataDirection direction) {
  switch (direction) {
    case DataDirection::Out: return 0;
    case DataDirection::In: return 1;
    case DataDirection::None: break;
  }
  return 2;
}

// Keeps only the sense bytes the caller asked for, as a device told "senseLength" would.
void TrimSense(PassThroughCommand* command) {
  const size_t keep =
      command->senseLength < sizeof(command->sense) ? command->senseLength : sizeof(command->sense);
  std::memset(command->sense + keep, 0, sizeof(command->sense) - keep);
}

PassThroughResult SimPassThrough(const std::string& name, PassThroughCommand* command) {
  SimPassThroughFn entry = SimEntry();
  if (entry == nullptr) return PassThroughResult::NotOpened;
  command->scsiStatus = 0;
  std::memset(command->sense, 0, sizeof(command->sense));
  const u32 length = command->direction == DataDirection::None ? 0 : command->dataLength;
  if (entry(name.c_str(), command->cdb, command->cdbLength, SimDirection(command->direction),
            length != 0 ? command->data : nullptr, length, &command->scsiStatus,
            command->sense) == 0) {
    return PassThroughResult::NotOpened;
  }
  TrimSense(command);
  return PassThroughResult::Completed;
}

// One open of a device node, closed when the last user lets it go.
class NodeDescriptor {
 public:
  static std::shared_ptr<NodeDescriptor> Open(const std::string& node) {
    // Read-write first (writing commands need it on some systems), then read-only.
    int fd = scsi_pt_open_device(node.c_str(), false, 0);
    if (fd < 0) fd = scsi_pt_open_device(node.c_str(), true, 0);
    if (fd < 0) return nullptr;
    return std::shared_ptr<NodeDescriptor>(new NodeDescriptor(node, fd));
  }
  ~NodeDescriptor() { scsi_pt_close_device(fd_); }
  NodeDescriptor(const NodeDescriptor&) = delete;
  NodeDescriptor& operator=(const NodeDescriptor&) = delete;
  int fd() const { return fd_; }
  const std::string& node() const { return node_; }

 private:
  NodeDescriptor(std::string node, int fd) : node_(std::move(node)), fd_(fd) {}
  std::string node_;
  int fd_;
};

// The devices a session holds open, by drive letter.
struct HeldDevices {
  std::mutex mutex;
  bool session = false;
  std::map<char, std::shared_ptr<NodeDescriptor>> byLetter;
};

HeldDevices& Held() {
  static HeldDevices held;
  return held;
}

// The descriptor a command goes through: the session's (opened now if need be), or one of its own.
std::shared_ptr<NodeDescriptor> DescriptorFor(char letter, const std::string& node) {
  HeldDevices& held = Held();
  std::lock_guard lock(held.mutex);
  if (!held.session) return NodeDescriptor::Open(node);
  std::shared_ptr<NodeDescriptor>& slot = held.byLetter[letter];
  // The letter may have been pointed at another node since.
  if (slot == nullptr || slot->node() != node) slot = NodeDescriptor::Open(node);
  return slot;
}

void ForgetDescriptor(char letter, const std::shared_ptr<NodeDescriptor>& descriptor) {
  HeldDevices& held = Held();
  std::lock_guard lock(held.mutex);
  const auto it = held.byLetter.find(letter);
  if (it != held.byLetter.end() && it->second == descriptor) held.byLetter.erase(it);
}

PassThroughResult NodePassThrough(char letter, const std::string& node,
                                  PassThroughCommand* command) {
  const std::shared_ptr<NodeDescriptor> descriptor = DescriptorFor(letter, node);
  if (descriptor == nullptr) return PassThroughResult::NotOpened;

  PassThroughResult result = PassThroughResult::Failed;
  bool gone = false;
  command->scsiStatus = 0;
  std::memset(command->sense, 0, sizeof(command->sense));
  sg_pt_base* pt = construct_scsi_pt_obj_with_fd(descriptor->fd(), 0);
  if (pt != nullptr) {
    set_scsi_pt_cdb(pt, command->cdb, command->cdbLength);
    const size_t senseLength = command->senseLength < sizeof(command->sense)
                                   ? command->senseLength
                                   : sizeof(command->sense);
    set_scsi_pt_sense(pt, command->sense, static_cast<int>(senseLength));
    const int length = command->dataLength > static_cast<u32>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(command->dataLength);
    if (command->direction == DataDirection::In && length > 0) {
      set_scsi_pt_data_in(pt, static_cast<uint8_t*>(command->data), length);
    } else if (command->direction == DataDirection::Out && length > 0) {
      set_scsi_pt_data_out(pt, static_cast<const uint8_t*>(command->data), length);
    }
    const int timeout = command->timeoutSeconds > static_cast<u32>(INT_MAX)
                            ? INT_MAX
                            : static_cast<int>(command->timeoutSeconds);
    // A time-out, a transport error or an OS error is a failed call, as a failed
    // DeviceIoControl would be; only a command that reached the device reports its status.
    const int sent = do_scsi_pt(pt, -1, timeout, 0);
    const int osError = get_scsi_pt_os_err(pt);
    gone = osError == ENODEV || osError == ENXIO || osError == EBADF || sent == -ENODEV ||
           sent == -ENXIO;
    if (sent == 0) {
      const int category = get_scsi_pt_result_category(pt);
      if (category != SCSI_PT_RESULT_TRANSPORT_ERR && category != SCSI_PT_RESULT_OS_ERR) {
        const int status = get_scsi_pt_status_response(pt);
        command->scsiStatus = status < 0 ? 0xFF : static_cast<u8>(status);
        result = PassThroughResult::Completed;
      }
    }
    destruct_scsi_pt_obj(pt);
  }
  // The device may be gone (unplugged, driver reloaded): the next command opens it again.
  if (gone) ForgetDescriptor(letter, descriptor);
  return result;
}

// "H:C:T:L" as sysfs names a SCSI device.
bool ParseHctl(const std::string& text, u8* port, u8* target) {
  unsigned host = 0, channel = 0, id = 0, lun = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%c", &host, &channel, &id, &lun, &tail) != 4) {
    return false;
  }
  *port = static_cast<u8>(host);
  *target = static_cast<u8>(id);
  return true;
}

bool SysfsAddress(const std::string& node, u8* port, u8* target) {
  const size_t slash = node.find_last_of('/');
  const std::string base = slash == std::string::npos ? node : node.substr(slash + 1);
  for (const char* cls : {"/sys/class/block/", "/sys/class/scsi_generic/"}) {
    char link[PATH_MAX];
    const std::string path = std::string(cls) + base + "/device";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = 0;
    const std::string linkTarget(link);
    const size_t last = linkTarget.find_last_of('/');
    if (ParseHctl(last == std::string::npos ? linkTarget : linkTarget.substr(last + 1), port,
                  target)) {
      return true;
    }
  }
  return false;
}

bool NodeAddress(const std::string& node, u8* port, u8* target) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    int idlun[2] = {0, 0};
    if (::ioctl(fd, kScsiIoctlGetIdLun, idlun) == 0) {
      ::close(fd);
      *target = static_cast<u8>(idlun[0] & 0xFF);
      *port = static_cast<u8>((idlun[0] >> 24) & 0xFF);
      return true;
    }
    sg_scsi_id id{};
    if (::ioctl(fd, SG_GET_SCSI_ID, &id) == 0) {
      ::close(fd);
      *port = static_cast<u8>(id.host_no);
      *target = static_cast<u8>(id.scsi_id);
      return true;
    }
    ::close(fd);
  }
  return SysfsAddress(node, port, target);
}

}  // namespace

DriveType QueryDriveType(char letter) {
  if (!DeviceOf(letter).empty()) return DriveType::CdRom;
  letter = Upper(letter);
  if (IsDriveLetter(letter) && !DriveFolder(letter).empty()) return DriveType::Fixed;
  return DriveType::NoRootDir;
}

bool GetScsiAddress(char letter, u8* port, u8* target) {
  letter = Upper(letter);
  if (!IsDriveLetter(letter)) return false;
  const std::string configured = Environment(std::string("KVXDISC_SCSI_ADDRESS_") + letter);
  if (!configured.empty()) {
    unsigned p = 0, t = 0;
    char tail = 0;
    if (std::sscanf(configured.c_str(), "%u:%u%c", &p, &t, &tail) != 2 || p > 255 || t > 255) {
      return false;
    }
    *port = static_cast<u8>(p);
    *target = static_cast<u8>(t);
    return true;
  }
  const std::string device = DeviceOf(letter);
  if (device.empty() || IsSim(device)) return false;
  return NodeAddress(device, port, target);
}

PassThroughResult PassThrough(char letter, PassThroughCommand* command) {
  const std::string device = DeviceOf(letter);
  if (device.empty()) return PassThroughResult::NotOpened;
  if (IsSim(device)) return SimPassThrough(device.substr(kSimPrefixLength), command);
  return NodePassThrough(Upper(letter), device, command);
}

void BeginDeviceSession() {
  HeldDevices& held = Held();
  std::lock_guard lock(held.mutex);
  held.session = true;
}

void EndDeviceSession() {
  std::map<char, std::shared_ptr<NodeDescriptor>> closing;
  {
    HeldDevices& held = Held();
    std::lock_guard lock(held.mutex);
    held.session = false;
    closing.swap(held.byLetter);
  }
  // Closed here, outside the lock, unless a command on another thread still holds one.
}

}  // namespace platform
