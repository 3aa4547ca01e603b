// The lookup behind sysdisk(), over a sysfs tree at any root (tests use a fake one).
#ifndef SYSDISK_SYSDISK_INTERNAL_H_
#define SYSDISK_SYSDISK_INTERNAL_H_

#include <sys/types.h>

#include <string>

namespace sysdisk_internal {

// The device path ("/dev/NAME") of block device `device` below `sysfs_root`, or an errno value.
int ResolveBlockDevice(const std::string& sysfs_root, dev_t device, bool full, bool strip,
                       std::string* path);

}  // namespace sysdisk_internal

#endif  // SYSDISK_SYSDISK_INTERNAL_H_
