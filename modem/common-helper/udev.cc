/*
 * Searches the devices libudev knows, and waits for new ones, against a UdevMatch. The enumeration
 * or the monitor filters by subsystem, and DeviceMatches then tests the other fields.
 * ForEachMatchingDevice opens a context for each search, whereas WaitForDevice shares one context
 * between its monitor and its scan. Visitors only borrow a device; one that is handed to a caller
 * goes through AdoptDevice, whose extra context reference UdevDeviceDeleter gives back.
 */
#include "common-helper/udev.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "base/logging.h"
#include "base/strings.h"

namespace modem {

namespace {

// unique_ptr does not call its deleter for a null pointer, so these run only for objects that
// libudev really created.
struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
};
struct UdevEnumerateDeleter {
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
};
struct UdevMonitorDeleter {
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
struct UdevQueueDeleter {
  void operator()(udev_queue* queue) const { udev_queue_unref(queue); }
};
using ScopedUdev = std::unique_ptr<udev, UdevDeleter>;
using ScopedUdevEnumerate = std::unique_ptr<udev_enumerate, UdevEnumerateDeleter>;
using ScopedUdevMonitor = std::unique_ptr<udev_monitor, UdevMonitorDeleter>;
using ScopedUdevQueue = std::unique_ptr<udev_queue, UdevQueueDeleter>;

// A device of `context` that keeps its own reference on the context.
ScopedUdevDevice AdoptDevice(udev* context, udev_device* device) {
  // Takes over the caller's reference on the device and adds one on the context, because the
  // caller's own ScopedUdev is released when WaitForDevice returns while the device lives on.
  udev_ref(context);
  return ScopedUdevDevice(device);
}

bool PropertyEquals(udev_device* device, const char* name, const std::string& expected) {
  const char* value = udev_device_get_property_value(device, name);
  // A missing property is unequal to everything, even to an empty expected text.
  return value && base::EqualsCaseInsensitiveASCII(value, expected);
}

// ForEachMatchingDevice within a given context; the visitor may keep a device by taking a
// reference of its own.
void ForEachMatchingDeviceIn(udev* context, const UdevMatch& match,
                             const UdevDeviceVisitor& visitor) {
  ScopedUdevEnumerate enumerate(udev_enumerate_new(context));
  if (!enumerate) return;
  if (udev_enumerate_add_match_subsystem(enumerate.get(), match.subsystem.c_str()) < 0) return;
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    // The entry's name is the device's sysfs path. The device may have gone since the scan, in
    // which case there is nothing to open and it is skipped.
    udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (!device) continue;
    // The result is an int, so a negative error counts as not initialised.
    if (udev_device_get_is_initialized(device) > 0 && DeviceMatches(device, match)) {
      visitor(device);
    }
    udev_device_unref(device);
  }
}

}  // namespace

// Leaves devtype and the extra property unset, so only subsystem and ids are tested.
UdevMatch::UdevMatch(std::string subsystem, std::string vendor_id, std::string model_id)
    : subsystem(std::move(subsystem)),
      vendor_id(std::move(vendor_id)),
      model_id(std::move(model_id)) {}

UdevMatch::UdevMatch(std::string subsystem, std::optional<std::string> vendor_id,
                     std::optional<std::string> model_id, std::optional<std::string> devtype,
                     std::optional<std::string> property_name,
                     std::optional<std::string> property_value)
    : subsystem(std::move(subsystem)),
      vendor_id(std::move(vendor_id)),
      model_id(std::move(model_id)),
      devtype(std::move(devtype)),
      property_name(std::move(property_name)),
      property_value(std::move(property_value)) {}

void UdevDeviceDeleter::operator()(udev_device* device) const {
  // The context has to be read from the device before the device is released, and its reference is
  // dropped last.
  udev* context = udev_device_get_udev(device);
  udev_device_unref(device);
  udev_unref(context);
}

// The subsystem is not tested here: callers must get their devices from an enumeration or monitor
// already limited to match.subsystem.
bool DeviceMatches(udev_device* device, const UdevMatch& match) {
  if (match.vendor_id && !PropertyEquals(device, "ID_VENDOR_ID", *match.vendor_id)) return false;
  if (match.model_id && !PropertyEquals(device, "ID_MODEL_ID", *match.model_id)) return false;
  if (match.devtype && !PropertyEquals(device, "DEVTYPE", *match.devtype)) return false;
  // A property name without a value, or a value without a name, adds no condition.
  if (match.property_name && match.property_value &&
      !PropertyEquals(device, match.property_name->c_str(), *match.property_value)) {
    return false;
  }
  return true;
}

void ForEachMatchingDevice(const UdevMatch& match, const UdevDeviceVisitor& visitor) {
  ScopedUdev context(udev_new());
  if (!context) return;
  ForEachMatchingDeviceIn(context.get(), match, visitor);
}

bool IsDevicePresent(const UdevMatch& match) {
  bool found = false;
  // The visit cannot be stopped early; further matches just set the flag again.
  ForEachMatchingDevice(match, [&found](udev_device*) { found = true; });
  return found;
}

std::vector<std::string> FindModemTtys(const std::string& vendor_id, const std::string& model_id) {
  std::vector<std::string> ports;
  const auto add_node = [&ports](udev_device* device) {
    // A device without a node cannot be opened as a port and is left out.
    if (const char* node = udev_device_get_devnode(device)) ports.emplace_back(node);
  };
  ForEachMatchingDevice(UdevMatch("tty", vendor_id, model_id, std::nullopt, "ID_MM_PORT_IGNORE", "1"),
                        add_node);
  // Running this search second puts wwan ports after tty ports, an order that callers trying the
  // ports in turn will see.
  ForEachMatchingDevice(
      UdevMatch("wwan", std::nullopt, std::nullopt, "wwan_port", "ID_MM_PORT_IGNORE", "1"),
      add_node);
  return ports;
}

// The context is declared first and so destroyed last, after the monitor that uses it. Null stands
// for a failed setup or poll as well as for a time-out.
ScopedUdevDevice WaitForDevice(const UdevMatch& match, base::TimeDelta timeout) {
  ScopedUdev context(udev_new());
  if (!context) return nullptr;
  // The monitor is listening before the scan, so a device that appears in between is not missed.
  ScopedUdevMonitor monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
  if (!monitor) return nullptr;
  // The filter is in place before receiving starts, and it names no devtype because DeviceMatches
  // tests that.
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), match.subsystem.c_str(),
                                                      nullptr) < 0 ||
      udev_monitor_filter_update(monitor.get()) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0) {
    return nullptr;
  }

  ScopedUdevDevice present;
  ForEachMatchingDeviceIn(context.get(), match, [&](udev_device* device) {
    // Only the first match is kept. The scan drops its own reference after the visit, so the kept
    // device needs one more.
    if (!present) present = AdoptDevice(context.get(), udev_device_ref(device));
  });
  if (present) return present;

  // A fixed deadline keeps signals and unrelated events from extending the wait: with a time-out
  // of 300 ms and an event at 50 ms that does not match, the next poll gets about 250 ms.
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  struct pollfd watched = {udev_monitor_get_fd(monitor.get()), POLLIN, 0};
  for (;;) {
    const base::TimeDelta remaining = deadline - base::TimeTicks::Now();
    if (!remaining.is_positive()) return nullptr;
    watched.revents = 0;
    const int ready = poll(&watched, 1, static_cast<int>(remaining.InMilliseconds()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (ready == 0) continue;  // the deadline is checked above
    if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return nullptr;
    udev_device* device = udev_monitor_receive_device(monitor.get());
    if (!device) continue;
    // A received device already carries a reference that belongs to this function, so it is passed
    // on without taking another; a device that does not match is released below.
    if (DeviceMatches(device, match)) return AdoptDevice(context.get(), device);
    udev_device_unref(device);
  }
}

bool FlushUdevQueue() {
  ScopedUdev context(udev_new());
  if (!context) return false;
  ScopedUdevQueue queue(udev_queue_new(context.get()));
  if (!queue || udev_queue_get_fd(queue.get()) < 0) return false;
  const int result = udev_queue_flush(queue.get());
  if (result < 0) {
    // libudev returns the error as a negative number, while PLOG prints the one in errno.
    errno = -result;
    PLOG(ERROR) << "Failed to flush udev queue";
    return false;
  }
  return true;
}

}  // namespace modem
