// The three standard descriptors of a program of ours, made safe before it opens anything.
//
// A program started with descriptor 0, 1 or 2 closed would get that number from its own next
// open(): a device node or a file it works on would then receive everything it prints (or be read
// as its input). keep_standard_streams(), called first in main, opens /dev/null on each closed one.
// They are opened read-only, all three: a write to a stream that was closed fails (EBADF) instead of
// vanishing, so a program whose standard output is its answer still sees that the answer went
// nowhere, and any other program just loses its text, as it would have with the stream closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace standard_streams {

inline void keep_standard_streams() noexcept {
  // open() takes the lowest free number, so each closed descriptor is filled in turn.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Children inherit the placeholder, as they would have inherited the closed descriptor.
    if (open("/dev/null", O_RDONLY | O_NOCTTY) != fd) _exit(1);  // no /dev/null: nothing is safe
  }
}

}  // namespace standard_streams
