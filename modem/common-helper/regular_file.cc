/*
 * Turns the link choice into an O_NOFOLLOW flag, leaves the open to checked_open and owns the
 * resulting descriptor.
 */
#include "common-helper/regular_file.h"

#include <fcntl.h>

#include "checked_open/checked_open.h"

namespace modem {

base::ScopedFD OpenRegularFile(const base::FilePath& path, int access, Links links) {
  return base::ScopedFD(checked_open::open_checked(
      path.value().c_str(), access | (links == Links::kRefuse ? O_NOFOLLOW : 0),
      checked_open::PathKind::kRegularFile));
}

}  // namespace modem
