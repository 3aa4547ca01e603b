#include "common-helper/power_lock.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/logging.h"
#include "base/strings.h"
#include "checked_open/checked_open.h"

namespace modem {

namespace {

constexpr char kPowerOverrideLockDirectory[] = "/run/lock/power_override";

}  // namespace

namespace internal {

std::unique_ptr<PowerOverrideLock> TakePowerOverrideLockIn(const base::FilePath& directory,
                                                           const std::string& name) {
  if (!base::DirectoryExists(directory)) {
    return std::make_unique<PowerOverrideLock>(base::FilePath());
  }
  const base::FilePath path = directory.Append(name + ".lock");
  // The directory is shared with other programs, so whatever is already there is looked at before it
  // is opened: only a regular file of this one name is emptied (never through a symbolic link,
  // never waiting, never as a terminal).
  base::ScopedFD fd(checked_open::create_regular_file(path.value().c_str(), 0644));
  if (!fd.is_valid()) {
    LOG(ERROR) << "Cannot open lock file " << path.value() << ": " << checked_open::error_text(errno);
    return nullptr;
  }
  if (!base::WriteFileDescriptor(fd.get(), base::NumberToString(static_cast<int>(getpid())))) {
    fd.reset();
    base::DeleteFile(path);
    return nullptr;
  }
  LOG(INFO) << "Setting up lock at " << path.value();
  return std::make_unique<PowerOverrideLock>(path);
}

}  // namespace internal

std::unique_ptr<PowerOverrideLock> TakePowerOverrideLock(const std::string& name) {
  return internal::TakePowerOverrideLockIn(base::FilePath(kPowerOverrideLockDirectory), name);
}

void ReleasePowerOverrideLock(std::unique_ptr<PowerOverrideLock> lock) {
  if (!lock || lock->path().empty()) return;
  LOG(INFO) << "Removing lock at " << lock->path().value();
  base::DeleteFile(lock->path());
}

}  // namespace modem
