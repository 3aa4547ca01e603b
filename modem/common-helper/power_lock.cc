#include "common-helper/power_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/strings.h"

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
  // Never through a symbolic link: the directory is shared with other programs.
  base::ScopedFD fd(HANDLE_EINTR(
      open(path.value().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)));
  if (!fd.is_valid()) return nullptr;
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
