#include "common-helper/power_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/regular_file.h"

namespace modem {

namespace {

constexpr char kPowerOverrideLockDirectory[] = "/run/lock/power_override";

// Opens the lock file at `path` for writing, emptied, creating it when missing. The directory is
// shared with other programs, so whatever is already there is looked at before it is opened: only a
// regular file is (never through a symbolic link, never waiting, never as a terminal). Invalid
// otherwise.
base::ScopedFD OpenLockFile(const base::FilePath& path) {
  base::ScopedFD fd(HANDLE_EINTR(open(
      path.value().c_str(),
      O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0644)));
  if (fd.is_valid() || errno != EEXIST) return fd;

  fd = OpenRegularFile(path, O_WRONLY, Links::kRefuse);
  if (!fd.is_valid() || HANDLE_EINTR(ftruncate(fd.get(), 0)) != 0) return base::ScopedFD();
  return fd;
}

}  // namespace

namespace internal {

std::unique_ptr<PowerOverrideLock> TakePowerOverrideLockIn(const base::FilePath& directory,
                                                           const std::string& name) {
  if (!base::DirectoryExists(directory)) {
    return std::make_unique<PowerOverrideLock>(base::FilePath());
  }
  const base::FilePath path = directory.Append(name + ".lock");
  base::ScopedFD fd = OpenLockFile(path);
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
