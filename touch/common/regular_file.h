#pragma once
// Input files of the touch tools: only a regular file is read. The path is looked at before it is
// opened (checked_open.h), so a FIFO or a device given in a file's place is refused at once, never
// holding the tool or reaching a driver.

#include <sys/stat.h>

#include "checked_open.h"

namespace touch {

// A descriptor of path opened for reading when it is a regular file; -1 with errno set otherwise:
// the open's own error, EISDIR for a directory, EINVAL for anything else that is no regular file.
// size, when given, receives the file's size.
inline int open_regular_file(const char* path, long long* size = nullptr) {
  struct stat st {};
  const int fd = open_checked(path, O_RDONLY, PathKind::kRegularFile, &st);
  if (fd >= 0 && size) *size = static_cast<long long>(st.st_size);
  return fd;
}

}  // namespace touch
