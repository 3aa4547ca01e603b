/*
 * Finds the root file system's block device by taking the device number of "/" and following sysfs
 * links to a directory named after the device. Optional steps then move from a stacked device to
 * the one beneath it and from a partition to its disk. The test variable is looked at first and
 * bypasses the whole lookup. Errors travel as errno values, and the caller's buffer is written
 * only on success.
 */
#include "sysdisk/sysdisk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "sysdisk_internal.h"

namespace sysdisk_internal {

namespace {

// Resolving the links matters because the callers use the real directory's last component as the
// device name and its parent as the disk. On failure errno is left for the caller.
bool RealDirectory(const base::FilePath& path, base::FilePath* resolved) {
  char buffer[PATH_MAX];
  if (!realpath(path.value().c_str(), buffer)) return false;
  *resolved = base::FilePath(buffer);
  return true;
}

// The first entry (in name order) of the directory's "slaves", if it has any.
bool FirstSlave(const base::FilePath& device_dir, std::string* name) {
  // Enumeration order is not relied on; the smallest name wins, so the choice is repeatable. The
  // order is textual: "sda10" comes before "sda2".
  std::string first;
  base::FileEnumerator slaves(device_dir.Append("slaves"), false,
                              base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
  for (base::FilePath slave = slaves.Next(); !slave.empty(); slave = slaves.Next()) {
    const std::string slave_name = slave.BaseName().value();
    if (first.empty() || slave_name < first) first = slave_name;
  }
  *name = first;
  return !first.empty();
}

}  // namespace

int ResolveBlockDevice(const std::string& sysfs_root, dev_t device, bool full, bool strip,
                       std::string* path) {
  if (major(device) == 0) return ENODEV;  // no block device (tmpfs, overlay, ...)
  base::FilePath device_dir;
  const base::FilePath link = base::FilePath(sysfs_root).Append(
      base::StringPrintf("dev/block/%u:%u", major(device), minor(device)));
  if (!RealDirectory(link, &device_dir)) return errno ? errno : ENODEV;
  std::string slave;
  // A chain of stacked devices ends within a few steps; the bound guards against a looping tree.
  for (int depth = 0; full && depth < 16 && FirstSlave(device_dir, &slave); ++depth) {
    // Each step moves device_dir one layer down, so the next round looks for slaves of the device
    // just reached.
    if (!RealDirectory(device_dir.Append("slaves").Append(slave), &device_dir)) {
      return errno ? errno : ENODEV;
    }
  }
  // Must follow the descent: dm-0 over sda3 first becomes sda3, whose directory has a "partition"
  // entry and lies inside sda's, giving "/dev/sda". With strip but not full, a dm-0 without that
  // entry stays "/dev/dm-0".
  if (strip && base::PathExists(device_dir.Append("partition"))) device_dir = device_dir.DirName();
  *path = "/dev/" + device_dir.BaseName().value();
  return 0;
}

}  // namespace sysdisk_internal

namespace {

constexpr char kDeviceVariable[] = "PLATFORM_SYSDISK_DEVICE";

int CopyOut(const std::string& device, char* path, size_t size) {
  // The extra byte is the NUL: "/dev/sda" has 8 characters and needs a size of 9. A short buffer
  // is refused, not filled with a cut-off path.
  if (!path || device.size() + 1 > size) return ERANGE;
  memcpy(path, device.c_str(), device.size() + 1);
  return 0;
}

}  // namespace

extern "C" int sysdisk(char* path, size_t size, bool full, bool strip) {
  if (const char* hook = getenv(kDeviceVariable)) {
    if (hook[0] == '/') return CopyOut(hook, path, size);
    int code;
    // "5" returns 5, while "0" and "abc" both return ENODEV, so a non-path value cannot look like
    // success.
    return base::StringToInt(hook, &code) && code != 0 ? code : ENODEV;
  }
  struct stat root;
  if (stat("/", &root) != 0) return errno;
  std::string device;
  const int result = sysdisk_internal::ResolveBlockDevice("/sys", root.st_dev, full, strip, &device);
  return result ? result : CopyOut(device, path, size);
}
