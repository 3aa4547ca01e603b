// Finding and waiting for the modem's devices through libudev.
#ifndef MODEM_COMMON_HELPER_UDEV_H_
#define MODEM_COMMON_HELPER_UDEV_H_

#include <libudev.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace modem {

// The devices a search or a wait accepts. Ids are four hexadecimal digits as udev reports them
// ("2cb7"); every value is compared without regard to case.
struct UdevMatch {
  UdevMatch(std::string subsystem, std::string vendor_id, std::string model_id);
  UdevMatch(std::string subsystem, std::optional<std::string> vendor_id,
            std::optional<std::string> model_id, std::optional<std::string> devtype,
            std::optional<std::string> property_name, std::optional<std::string> property_value);

  std::string subsystem;                        // "usb", "tty", "wwan"
  std::optional<std::string> vendor_id;         // property "ID_VENDOR_ID"
  std::optional<std::string> model_id;          // property "ID_MODEL_ID"
  std::optional<std::string> devtype;           // property "DEVTYPE"
  std::optional<std::string> property_name;     // one more property, tested when both this
  std::optional<std::string> property_value;    // and its value are given
};

// Releases a device and the reference it holds on its udev context.
struct UdevDeviceDeleter {
  void operator()(udev_device* device) const;
};
using ScopedUdevDevice = std::unique_ptr<udev_device, UdevDeviceDeleter>;

using UdevDeviceVisitor = std::function<void(udev_device*)>;

// True when every field of the match that is given holds for the device.
bool DeviceMatches(udev_device* device, const UdevMatch& match);

// Calls the visitor with each initialised device of the match's subsystem that satisfies it, in
// enumeration order. The devices are released afterwards.
void ForEachMatchingDevice(const UdevMatch& match, const UdevDeviceVisitor& visitor);

bool IsDevicePresent(const UdevMatch& match);

// The device nodes of the modem's AT ports: its tty ports that ModemManager leaves alone, then every
// such wwan port (whatever its USB ids).
std::vector<std::string> FindModemTtys(const std::string& vendor_id, const std::string& model_id);

// A present device that satisfies the match, or the first one that appears before the time-out;
// null when none does.
ScopedUdevDevice WaitForDevice(const UdevMatch& match, base::TimeDelta timeout);

// Waits until udev has handled every queued event.
bool FlushUdevQueue();

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_UDEV_H_
