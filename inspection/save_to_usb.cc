#include "save_to_usb.h"

#include "device_helpers.h"
#include "utils/files.h"

namespace inspection {

namespace {

constexpr const char* kNoStick =
    "No mountable USB device is available. Do not remove factory shim before this operation.";

// Unmounts the stick. When that fails (the file system is busy), it is detached all the same, so that
// nothing new reaches it through the mount point; the failure is still reported.
Result<void> take_down(const std::string& mount_point) {
  auto unmounted = unmount_partition(mount_point);
  if (!unmounted) umount2(mount_point.c_str(), MNT_DETACH);
  return unmounted;
}

}  // namespace

Result<UsbSaveResult> save_result_to_usb(std::string_view result_text) {
  auto device = get_usb_partition();
  if (!device) return std::move(device).error();
  auto mount_point = make_temp_dir();
  if (!mount_point) return std::move(mount_point).error();
  // Both values are taken as they come, a trailing line feed included.
  auto model = get_model_name();
  if (!model) return std::move(model).error();
  auto serial = get_serial_number();
  if (!serial) return std::move(serial).error();
  std::string file_name = "prelvik_" + *model + "_" + *serial + ".json";
  // The name comes from the device's data: it must not lead out of the stick's top directory.
  if (file_name.find('/') != std::string::npos)
    return Error("Invalid file name for the USB stick: \"" + file_name + "\" contains \"/\".");

  // Whatever the settings name must be a block device off the fixed drive. It is mounted through the
  // descriptor looked at, so that the device checked is the one mounted, whatever the name leads to by then.
  auto fixed_drive = get_fixed_drive();
  if (!fixed_drive) return std::move(fixed_drive).error();
  auto stick = open_usb_partition(*device, *fixed_drive);
  if (!stick) return std::move(stick).error().context(kNoStick);
  // Read-write, but nothing on the stick runs, gains privileges or reaches a device through it.
  if (auto mounted = mount_partition("/proc/self/fd/" + std::to_string(stick->get()), *mount_point, kStickMountFlags);
      !mounted)
    return std::move(mounted).error().context(kNoStick);
  // The stick's content is not ours: a symbolic link, a device node or a FIFO in the file's place is
  // refused untouched. The file is synced before it counts as saved. Whatever fails, the stick does not
  // stay mounted.
  if (auto written = write_file(*mount_point + "/" + file_name, result_text, WriteTarget::RegularFileOnly);
      !written) {
    (void)take_down(*mount_point);
    return std::move(written).error();
  }
  if (auto unmounted = take_down(*mount_point); !unmounted) return std::move(unmounted).error();
  return UsbSaveResult{std::move(*device), std::move(file_name)};
}

}  // namespace inspection
