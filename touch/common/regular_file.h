#pragma once
// Input files of the touch tools: only a regular file is read. The open does not block, so a FIFO
// or a device given in a file's place is refused at once rather than holding the tool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace touch {

// A descriptor of path opened for reading when it is a regular file; -1 with errno set otherwise:
// the open's own error, EISDIR for a directory, EINVAL for anything else that is no regular file.
// size, when given, receives the file's size.
inline int open_regular_file(const char* path, long long* size = nullptr) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  if (size) *size = static_cast<long long>(st.st_size);
  return fd;
}

}  // namespace touch
