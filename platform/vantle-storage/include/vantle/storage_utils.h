// The kind of a block device.
#ifndef VANTLE_STORAGE_UTILS_H_
#define VANTLE_STORAGE_UTILS_H_

#include "base/files.h"

namespace vantle {

enum StorageType {
  kUnknown = 0,
  kEmmc = 1,
  kNvme = 2,
  kUfs = 3,
};

class StorageUtils {
 public:
  virtual ~StorageUtils() = default;

  // The kind of the disk at device ("/dev/mmcblk0", say), looking at sysfs below root ("/"):
  // mmcblk* is eMMC, nvme* is NVMe, a SCSI disk (sd*) is UFS when its link under
  // <root>/sys/block passes a UFS host controller (a component containing "ufs" right before a
  // "host<N>" component); anything else is unknown.
  virtual StorageType GetStorageType(const base::FilePath& root, const base::FilePath& device);
};

}  // namespace vantle

#endif  // VANTLE_STORAGE_UTILS_H_
