// Opening a file at a path that others may have prepared.
#ifndef MODEM_COMMON_HELPER_REGULAR_FILE_H_
#define MODEM_COMMON_HELPER_REGULAR_FILE_H_

#include "base/files.h"

namespace modem {

enum class Links { kFollow, kRefuse };

// Opens `path` with `access` (O_RDONLY, O_WRONLY or O_RDWR) when it is a regular file, never
// waiting and never as a controlling terminal. What the path leads to is looked at before it is
// opened, so that a FIFO, a device or a terminal in the file's place is refused without being
// reached; with Links::kRefuse a symbolic link is refused too. Invalid otherwise, with errno set
// (EISDIR for a directory, ELOOP for a refused link, EINVAL for any other kind).
base::ScopedFD OpenRegularFile(const base::FilePath& path, int access, Links links);

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_REGULAR_FILE_H_
