/*
 * Finds the block devices and identity values of a machine by running its system tools and reading
 * its files, and mounts or unmounts partitions. The release and stateful lookups both start from
 * the fixed drive's name and derive a partition path from it. The USB path comes from a settings
 * file instead, and is opened only after its underlying devices are compared with those of the
 * fixed drive. That comparison works on device numbers rather than names, so links and stacked
 * devices are seen through. Failures travel back as error results.
 */
#include "device_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace inspection {

namespace {

constexpr const char* kFixedDriveScript = ". /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;";
constexpr const char* kFileSystemTypes[] = {"ext4", "exfat", "vfat"};

// Removes every `quote` at the start and at the end of `text`.
std::string strip_quotes(std::string_view text, char quote) {
  // Only the ends are trimmed, so quotes inside the text stay. Text that is empty or all quotes
  // gives an empty string.
  const size_t begin = text.find_first_not_of(quote);
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin, text.find_last_not_of(quote) - begin + 1));
}

// Paths handed to system calls cannot hold a NUL character.
Result<void> check_path(const std::string& path) {
  // c_str() would end at the first NUL, so the system call would act on a shorter path than the
  // one the caller passed.
  if (path.find('\0') != std::string::npos) return Error("Path contains a NUL character");
  return {};
}

// The device number in a "dev" file of /sys/dev/block ("<major>:<minor>").
std::optional<dev_t> read_device_number(const std::string& path) {
  auto text = read_text_file(path, {.max_size = 64});
  if (!text) return std::nullopt;
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  // Both numbers must parse: "8:1" followed by a newline gives device 8:1, while "8:" converts one
  // field and yields nothing.
  if (std::sscanf(text->c_str(), "%u:%u", &major_number, &minor_number) != 2) return std::nullopt;
  return makedev(major_number, minor_number);
}

// Adds the block device `device` and the devices it lies on, as /sys/dev/block tells them: a partition's
// whole disk, and for a device built on others (device mapper, RAID) those devices and what they lie on.
void add_devices_under(dev_t device, std::set<dev_t>& devices, int depth = 0) {
  // The set doubles as the visited list, so a device reached by two routes is walked once.
  // Insertion comes before the depth test, so a device at depth 9 is still recorded but not
  // followed further.
  if (!devices.insert(device).second || depth > 8) return;
  const std::string node = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  struct stat st {};
  // The node is a symbolic link into the device tree, and ".." is resolved after following it:
  // from 8:1 it leads to the directory of the whole disk. Simplifying the path as text would give
  // /sys/dev/block/dev instead.
  if (stat((node + "/partition").c_str(), &st) == 0) {
    // The partition's directory lies in its disk's.
    if (auto disk = read_device_number(node + "/../dev")) add_devices_under(*disk, devices, depth + 1);
  }
  // Each entry here is a device directly underneath. For a mapped device on partition 8:3, the
  // loop reads 8:3 and recurses, and that call then adds the partition's disk.
  const std::unique_ptr<DIR, int (*)(DIR*)> slaves(opendir((node + "/slaves").c_str()), closedir);
  if (!slaves) return;
  while (const dirent* entry = readdir(slaves.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto slave = read_device_number(node + "/slaves/" + name + "/dev")) add_devices_under(*slave, devices, depth + 1);
  }
}

// The block devices of the fixed drive: the drive, each name beside it that the partition naming rule
// makes from it (whatever links they are), and the devices they lie on.
std::set<dev_t> fixed_drive_devices(const std::string& drive) {
  std::set<dev_t> devices;
  const size_t slash = drive.rfind('/');
  // The empty test must come first, because size() - 1 wraps around for an empty string. A path
  // ending in a slash names no drive.
  if (drive.empty() || slash == drive.size() - 1) return devices;
  struct stat st {};
  if (stat(drive.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) add_devices_under(st.st_rdev, devices);
  // A bare name such as "sda" is looked up in the current directory. The substr(slash + 1) below
  // also relies on npos + 1 being 0 to keep such a name whole.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : drive.substr(0, slash);
  std::string prefix = partition_path(drive.substr(slash + 1), 0);
  // Dropping the "0" leaves the part shared by the partition names: "sda0" becomes "sda", and
  // "mmcblk0p0" becomes "mmcblk0p".
  prefix.pop_back();
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
  if (!listing) return devices;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // Something must follow the prefix and it must be all digits, so for "sda" the name "sda12"
    // passes while "sda" and "sdab" do not.
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
      continue;
    if (stat((directory + "/" + std::string(name)).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      add_devices_under(st.st_rdev, devices);
  }
  return devices;
}

}  // namespace

std::string partition_path(std::string_view drive, int number) {
  std::string path(drive);
  // The "p" keeps the two numbers apart when a drive name ends in a digit: partition 3 of
  // "/dev/nvme0n1" is "/dev/nvme0n1p3", but that of "/dev/sda" is "/dev/sda3".
  if (!path.empty() && path.back() >= '0' && path.back() <= '9') path += 'p';
  return path + std::to_string(number);
}

Result<std::string> get_fixed_drive() {
  auto text = program_stdout("sh", {"-c", kFixedDriveScript});
  if (!text) return text;
  return std::string(trim_whitespace(*text));
}

Result<std::string> get_release_partition() {
  auto drive = get_fixed_drive();
  if (!drive) return drive;
  return partition_path(*drive, kReleaseRootPartition);
}

Result<std::string> get_stateful_partition() {
  auto drive = get_fixed_drive();
  if (!drive) return drive;
  const std::string partition = partition_path(*drive, kReleaseStatefulPartition);
  auto listing = program_stdout(
      "pvdisplay", {"-C", "--quiet", "--noheadings", "--separator", "'|'", "-o", "vg_name", partition});
  if (!listing) return listing;
  // An empty name after removing the padding means the partition belongs to no volume group, so
  // its own path is the answer.
  const std::string volume_group = remove_whitespace(*listing);
  if (volume_group.empty()) return partition;
  // The logical volume's node under /dev exists only once its group is active, so this must
  // succeed before the path is returned.
  auto activated = run_program("vgchange", {"-ay", volume_group});
  if (!activated) return std::move(activated).error();
  if (auto checked = check_process_output(*activated); !checked) return std::move(checked).error();
  return "/dev/" + volume_group + "/unencrypted";
}

Result<std::string> get_usb_partition() {
  auto text = read_text_file(kLsbFactoryPath, {.max_size = kMaxLsbFactorySize, .regular_file_only = true});
  if (!text) return text;
  return usb_partition_from_settings(*text);
}

Result<std::string> usb_partition_from_settings(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  // Cuts comments before parsing. Without a '#', find returns npos and substr keeps the whole
  // line.
  for (std::string_view& line : lines) line = line.substr(0, line.find('#'));
  const KeyValueMap settings = parse_key_value_lines(lines, "=");
  const auto found = settings.find("REAL_USB_DEV");
  if (found == settings.end()) return Error("Unable to get the path of dev image.");
  std::string device = found->second;
  // The stick's stateful partition is its partition 1: the first digit of the value is the partition
  // number on a plain disk name.
  const size_t digit = device.find_first_of("0123456789");
  // The value may still carry its double quotes here: "/dev/sdb4" in quotes becomes "/dev/sdb1" in
  // quotes, and the return strips them. A value without digits is left unchanged.
  if (digit != std::string::npos) device[digit] = '1';
  return strip_quotes(device, '"');
}

Result<UniqueFd> open_usb_partition(const std::string& partition, const std::string& fixed_drive) {
  if (auto checked = check_path(partition); !checked) return std::move(checked).error();
  // Looked at through an O_PATH descriptor: no device's driver sees an open.
  UniqueFd fd(open(partition.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return Error("Failed to mount: " + Error::last_os_error().message());
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (!S_ISBLK(st.st_mode)) return Error("Not a block device: " + partition);
  std::set<dev_t> devices;
  add_devices_under(st.st_rdev, devices);
  const std::set<dev_t> fixed = fixed_drive_devices(fixed_drive);
  // One shared device is enough to refuse. A partition's set includes its whole disk, so even a
  // partition missing from the directory listing is caught through the disk.
  for (const dev_t device : devices) {
    if (fixed.contains(device))
      return Error("The USB partition " + partition + " is on the fixed drive " + fixed_drive + ".");
  }
  return fd;
}

Result<std::string> get_model_name() { return program_stdout("tavr_config", {"/", "name"}); }

Result<std::string> get_serial_number() { return read_text_file(kSerialNumberPath); }

Result<std::string> get_firmware_manifest_key() {
  auto text = program_stdout("tavrid", {});
  if (!text) return text;
  const KeyValueMap identity = parse_key_value_lines(split_lines(*text), "=");
  const auto found = identity.find("FIRMWARE_MANIFEST_KEY");
  if (found == identity.end()) return Error("Unable to get firmware manifest key from tavrid.");
  // Values are expected in single quotes here, unlike the double quotes of the USB setting.
  return strip_quotes(found->second, '\'');
}

Result<void> mount_partition(const std::string& device, const std::string& mount_point, unsigned long flags) {
  if (auto checked = check_path(device); !checked) return checked;
  if (auto checked = check_path(mount_point); !checked) return checked;
  int last_error = 0;
  // Types are tried in array order and the first successful mount ends the search. If all fail,
  // the error reported is that of the last type tried.
  for (const char* type : kFileSystemTypes) {
    if (mount(device.c_str(), mount_point.c_str(), type, flags, nullptr) == 0) return {};
    last_error = errno;
  }
  return Error("Failed to mount: " + Error::from_errno(last_error).message());
}

Result<void> unmount_partition(const std::string& mount_point) {
  if (auto checked = check_path(mount_point); !checked) return checked;
  if (umount(mount_point.c_str()) != 0) return Error("Failed to umount: " + Error::last_os_error().message());
  return {};
}

}  // namespace inspection
