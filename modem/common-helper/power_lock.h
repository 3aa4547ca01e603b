// The power-override lock: a file under /run/lock/power_override that tells the rest of the system
// not to cut the modem's power while its firmware is written.
#ifndef MODEM_COMMON_HELPER_POWER_LOCK_H_
#define MODEM_COMMON_HELPER_POWER_LOCK_H_

#include <memory>
#include <string>

#include "base/files.h"

namespace modem {

// A taken lock. An empty path means it was taken without a file (the lock directory is missing).
class PowerOverrideLock {
 public:
  explicit PowerOverrideLock(base::FilePath path) : path_(std::move(path)) {}
  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
};

// Creates "<name>.lock" holding this process's id; null when the lock could not be taken.
std::unique_ptr<PowerOverrideLock> TakePowerOverrideLock(const std::string& name);
// Removes the lock file, if there is one.
void ReleasePowerOverrideLock(std::unique_ptr<PowerOverrideLock> lock);

namespace internal {
// TakePowerOverrideLock with the lock directory given.
std::unique_ptr<PowerOverrideLock> TakePowerOverrideLockIn(const base::FilePath& directory,
                                                           const std::string& name);
}  // namespace internal

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_POWER_LOCK_H_
