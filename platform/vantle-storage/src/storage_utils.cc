/*
 * Classifies a disk by its device name, and for "sd" names also by the sysfs link's target text,
 * without opening the device.
 */
#include "vantle/storage_utils.h"

#include <string>
#include <vector>

#include "base/strings.h"

namespace vantle {

namespace {

bool IsHostComponent(const std::string& component) {
  // A bare "host" must be refused here, as the digit search below would find nothing wrong with
  // it.
  if (!base::StartsWith(component, "host") || component.size() == 4) return false;
  return component.find_first_not_of("0123456789", 4) == std::string::npos;
}

bool PassesUfsHost(const base::FilePath& link) {
  base::FilePath target;
  if (!base::ReadSymbolicLink(link, &target)) return false;
  const std::vector<std::string> components = target.GetComponents();
  // Starts at 1 because each host is judged by the component before it: "x.ufs/host0" matches,
  // "x.ufs/y/host0" does not.
  for (size_t i = 1; i < components.size(); ++i) {
    if (IsHostComponent(components[i]) &&
        components[i - 1].find("ufs") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

StorageType StorageUtils::GetStorageType(const base::FilePath& root,
                                         const base::FilePath& device) {
  const std::string name = device.BaseName().value();
  if (base::StartsWith(name, "mmcblk")) return kEmmc;
  if (base::StartsWith(name, "nvme")) return kNvme;
  if (base::StartsWith(name, "sd") &&
      PassesUfsHost(root.Append("sys/block").Append(name))) {
    return kUfs;
  }
  return kUnknown;
}

}  // namespace vantle
