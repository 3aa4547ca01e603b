#include "save_to_usb.h"

#include "device_helpers.h"
#include "utils/files.h"

namespace inspection {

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

  // Read-write, but nothing on the stick runs, gains privileges or reaches a device through it: the mount
  // may stay in place after a failed write, where anyone who can reach the mount point can use it.
  if (auto mounted = mount_partition(*device, *mount_point, kStickMountFlags); !mounted)
    return std::move(mounted).error().context(
        "No mountable USB device is available. Do not remove factory shim before this operation.");
  // The stick's content is not ours: a symbolic link, a device node or a FIFO in the file's place is
  // refused untouched. The file is synced before it counts as saved.
  if (auto written = write_file(*mount_point + "/" + file_name, result_text, WriteTarget::RegularFileOnly);
      !written)
    return std::move(written).error();
  if (auto unmounted = unmount_partition(*mount_point); !unmounted) return std::move(unmounted).error();
  return UsbSaveResult{std::move(*device), std::move(file_name)};
}

}  // namespace inspection
