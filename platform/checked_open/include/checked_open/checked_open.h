#pragma once
// Opens of paths that someone else could have prepared (a file named on the command line, a log in
// the working directory, a lock file in a shared directory, a device node): the path is looked at through an O_PATH descriptor first, so
// that a FIFO, a socket, a directory or a device where a file belongs is refused before an open could
// block on it or reach its driver. The real open then does not block and takes no controlling
// terminal, and reaches the very file that was looked at.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace checked_open {

enum class PathKind {
  kRegularFile,
  // A device node: a character device, or a regular file (a node served from a file system).
  kNode,
};

namespace detail {

// 0 when st is of the kind; else the errno of the refusal.
inline int refusal(const struct stat& st, PathKind kind) {
  if (S_ISREG(st.st_mode)) return 0;
  if (kind == PathKind::kNode && S_ISCHR(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;  // only seen with O_NOFOLLOW, as open(2) says it then
  return kind == PathKind::kNode ? ENODEV : EINVAL;
}

inline int fail(int fd, int error) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

}  // namespace detail

// The descriptor of path opened with flags (the access mode and such flags as O_NOFOLLOW; O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added) when it is of the kind; -1 with errno set otherwise: the open's
// own error, EISDIR for a directory, ELOOP for a symbolic link under O_NOFOLLOW, ENODEV for a node of
// another type, EINVAL for anything else that is no regular file. Needs /proc (the reopen goes
// through the looked-at descriptor). st, when given, receives the file's status.
inline int open_checked(const char* path, int flags, PathKind kind, struct stat* st = nullptr) {
  using detail::fail;
  using detail::refusal;
  const int look = ::open(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (look < 0) return -1;
  struct stat seen {};
  if (::fstat(look, &seen) != 0) return fail(look, errno);
  if (const int error = refusal(seen, kind)) return fail(look, error);

  // The file just looked at, reopened through its descriptor: whatever the path names by now,
  // nothing else is opened. (The descriptor's link is followed, so O_NOFOLLOW stays out.)
  char reopen[32];
  std::snprintf(reopen, sizeof(reopen), "/proc/self/fd/%d", look);
  const int fd = ::open(reopen, (flags & ~O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_error = errno;
  ::close(look);
  if (fd < 0) return fail(-1, open_error);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(fd, errno);
  if (const int error = refusal(opened, kind)) return fail(fd, error);
  if (st) *st = opened;
  return fd;
}

// A regular file at path opened for writing from its start: made with mode when missing, emptied
// when it is a regular file of this one name. A symbolic link, FIFO, device, directory or socket
// there is refused (errno as open_checked gives it) and left as it is; so is a file with another
// name (EMLINK: emptying it would empty the other name too) and a file that cannot be emptied.
inline int create_regular_file(const char* path, mode_t mode) {
  constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_EXCL never opens what is already there, whatever it is.
  int fd = ::open(path, kNew, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat st {};
  fd = open_checked(path, O_WRONLY | O_NOFOLLOW, PathKind::kRegularFile, &st);
  if (fd < 0) return -1;
  // The links of the very file about to be emptied (its status was taken on this descriptor).
  if (st.st_nlink > 1) return detail::fail(fd, EMLINK);
  if (::ftruncate(fd, 0) != 0) return detail::fail(fd, errno);
  return fd;
}

// The text of an error these opens gave, for a message: strerror's, but for a file refused for its
// other names, which no system call reports.
inline const char* error_text(int error) {
  return error == EMLINK ? "File has more than one link" : std::strerror(error);
}

}  // namespace checked_open
