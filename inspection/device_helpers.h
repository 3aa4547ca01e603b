// The device helpers of the inspection programs: the fixed drive and its partitions, the USB stick's
// partition, the model name, the serial number and the firmware manifest key, and mounting a partition
// at a temporary directory. None of them prints anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/unique_fd.h"

namespace inspection {

// The settings file of the factory flow, which names the USB stick it was started from.
inline constexpr const char* kLsbFactoryPath = "/mnt/stateful_partition/dev_image/etc/lsb-factory";
// The settings file is a few lines of text; it lies on the stick, whose content is not ours, so anything
// larger, or anything but a regular file there, is refused.
inline constexpr size_t kMaxLsbFactorySize = 1 << 20;
inline constexpr const char* kSerialNumberPath = "/sys/firmware/vpd/ro/serial_number";

// Partition numbers on the fixed drive.
inline constexpr int kReleaseRootPartition = 5;
inline constexpr int kReleaseStatefulPartition = 1;

// A partition's path: the drive's path and the number, with a "p" between them when the drive's path
// ends in a decimal digit.
std::string partition_path(std::string_view drive, int number);

// The fixed drive as the partition script library names it, trimmed; empty when the script prints
// nothing.
Result<std::string> get_fixed_drive();

// Partition 5 of the fixed drive.
Result<std::string> get_release_partition();

// The device holding the release image's stateful file system: the logical volume "unencrypted" of the
// volume group on partition 1 (activated first), or partition 1 itself when it holds no volume group.
Result<std::string> get_stateful_partition();

// The USB stick's partition 1, derived from REAL_USB_DEV in the factory settings file (a regular file of
// at most kMaxLsbFactorySize bytes).
Result<std::string> get_usb_partition();
// The same from the settings file's text.
Result<std::string> usb_partition_from_settings(std::string_view text);

// An O_PATH descriptor of the USB stick's partition `partition` (symbolic links followed), to mount
// through, once it is known to be a block device that lies neither on the fixed drive `fixed_drive` nor
// on any partition named from it: "Failed to mount: " and the system's error when nothing is there,
// "Not a block device: <partition>", or "The USB partition <partition> is on the fixed drive
// <fixed_drive>.". A fixed drive that names no block device (empty, say) protects only the partitions
// named from it.
Result<UniqueFd> open_usb_partition(const std::string& partition, const std::string& fixed_drive);

// The model name as the model configuration tool prints it, not trimmed.
Result<std::string> get_model_name();

// The serial number from the read-only vital product data, not trimmed.
Result<std::string> get_serial_number();

// FIRMWARE_MANIFEST_KEY of the device identity tool, without its single quotes.
Result<std::string> get_firmware_manifest_key();

// Mounts `device` at `mount_point` (callers make it with make_temp_dir and leave it in place) with the mount(2) `flags`, trying ext4, exfat and vfat in turn.
Result<void> mount_partition(const std::string& device, const std::string& mount_point, unsigned long flags);

// Unmounts whatever is mounted at `mount_point`.
Result<void> unmount_partition(const std::string& mount_point);

}  // namespace inspection
