#include "common-helper/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/strings.h"

namespace modem {

base::ScopedFD OpenRegularFile(const base::FilePath& path, int access, Links links) {
  const int look_flags = O_PATH | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const base::ScopedFD handle(HANDLE_EINTR(open(path.value().c_str(), look_flags)));
  if (!handle.is_valid()) return base::ScopedFD();
  struct stat st {};
  if (fstat(handle.get(), &st) != 0) return base::ScopedFD();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return base::ScopedFD();
  }
  // The file just looked at, whatever the path leads to by now.
  const std::string reopen = "/proc/self/fd/" + base::NumberToString(handle.get());
  return base::ScopedFD(
      HANDLE_EINTR(open(reopen.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

}  // namespace modem
