// The module's system calls as the fake daemon's test program sees them: the program defines
// epoll_create1, epoll_ctl, socket, fcntl, bind, listen, chmod, unlink, accept, recv and close
// itself, so the loaded module's calls reach these first. While recording, each call on the
// module's own descriptors (named "epoll", "server", "session1", "session2", ... in the order the
// module made them) or on a path below the watched directory is written down with its values, and
// the call with a chosen index can fail with a chosen error instead of running: a whole transcript
// of the set-up, the sessions and the shutdown, and a sweep over every failure point.
#pragma once

#include <string>
#include <vector>

namespace system_calls {

// Starts a transcript; the recorded call with index `fail_at` fails with `error`.
void Start(const std::string& watched_dir, int fail_at = -1, int error = 0);
void Stop();
// Lines such as "socket AF_UNIX SOCK_STREAM 0", "bind server <path> 110", "listen server 5",
// "chmod <path> 644", "epoll_ctl ADD server 0xc0000001", "accept server",
// "fcntl session1 F_SETFL O_RDWR|O_NONBLOCK", "recv session1 131072", "close session1".
std::vector<std::string> Calls();
// Waits (up to 5 s) until the transcript holds `call`; false otherwise.
bool WaitFor(const std::string& call);

}  // namespace system_calls
