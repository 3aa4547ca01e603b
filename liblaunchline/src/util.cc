/*
 * Re-roots device paths, puts a directory in place with a given owner and mode, and runs a program
 * from a null-ended argument list. EnsureDirectoryExists creates what is missing and then hands
 * over to SetPermissions, so a directory that already exists gets its owner and mode corrected
 * too. Failed steps are logged and returned as false, while a malformed path ends the process
 * through CHECK.
 */
#include "liblaunchline/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/strings.h"

namespace tavrin::ui::util {

base::FilePath GetReparentedPath(const std::string& path, const base::FilePath& base_path) {
  if (base_path.empty()) return base::FilePath(path);
  CHECK(!path.empty() && path[0] == '/');
  // With base /tmp/t, /etc/x becomes etc/x and then /tmp/t/etc/x. A path such as //etc/x is still
  // absolute after losing one slash and fails the next CHECK.
  const base::FilePath relative_path(std::string_view(path).substr(1));
  CHECK(!relative_path.IsAbsolute());
  return base_path.Append(relative_path);
}

bool SetPermissions(const base::FilePath& path, uint32_t uid, uint32_t gid, uint32_t mode) {
  // Owner and mode are set through one descriptor, so both reach the same file. O_NOFOLLOW makes a
  // link as last component fail, and O_NONBLOCK keeps a FIFO from stalling the open.
  base::ScopedFD fd(
      HANDLE_EINTR(open(path.value().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)));
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Couldn't open " << path.value();
    return false;
  }
  if (getuid() == 0 && HANDLE_EINTR(fchown(fd.get(), uid, gid)) != 0) {
    PLOG(ERROR) << "Couldn't chown " << path.value() << " to " << uid << ":" << gid;
    return false;
  }
  // Mode comes after owner because a chown may clear set-id bits.
  if (HANDLE_EINTR(fchmod(fd.get(), mode)) != 0) {
    PLOG(ERROR) << "Unable to chmod " << path.value() << " to " << std::oct << mode;
    return false;
  }
  return true;
}

bool EnsureDirectoryExists(const base::FilePath& path, uint32_t uid, uint32_t gid, uint32_t mode) {
  if (!base::DirectoryExists(path)) {
    // Clears away a non-directory of that name. A link to a directory counts as existing and is
    // refused later by SetPermissions.
    if (!base::DeleteFile(path)) {
      PLOG(ERROR) << "Unable to delete " << path.value();
      return false;
    }
    if (!base::CreateDirectory(path)) {
      PLOG(ERROR) << "Unable to create " << path.value();
      return false;
    }
  }
  return SetPermissions(path, uid, gid, mode);
}

bool Run(const char* program, ...) {
  base::CommandLine command_line(base::FilePath{program});
  va_list arguments;
  va_start(arguments, program);
  for (const char* arg = va_arg(arguments, const char*); arg;
       arg = va_arg(arguments, const char*)) {
    command_line.AppendArg(arg);
  }
  va_end(arguments);

  std::string output;
  int exit_code = 0;
  const bool success = base::GetAppOutputWithExitCode(command_line, &output, &exit_code);
  if (!success) {
    LOG(WARNING) << "\"" << command_line.GetCommandLineString() << "\" failed with " << exit_code
                 << ": " << output;
  }
  return success;
}

}  // namespace tavrin::ui::util
