// A stand-in in front of the C library's file-system and limit calls that the launch library makes:
// the test program defines open, mkdir, unlink, rmdir, symlink, fchown, fchmod and setrlimit
// itself, so the library's calls reach these first. While recording, each call on a path below the
// watched directory (and every setrlimit) is written down with its values, so a test compares the
// whole transcript, also for a value that this machine would refuse (a limit above the hard one, an
// owner without root). One recorded call can be made to fail with a chosen error instead of
// running, for a sweep over every failure point.
#ifndef LIBLAUNCHLINE_TESTS_SYSTEM_CALL_RECORDER_H_
#define LIBLAUNCHLINE_TESTS_SYSTEM_CALL_RECORDER_H_

#include <string>
#include <vector>

namespace launchline_test {

class SystemCallRecorder {
 public:
  // Records the calls on paths below `watched` (written relative to it, "/home/ulmet") and every
  // setrlimit until Stop. The call with index `fail_at` (counted from 0 among the recorded ones)
  // fails with `error` without running.
  static void Start(const std::string& watched, int fail_at = -1, int error = 0);
  static void Stop();
  // One line per call, such as "open /home/ulmet O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK",
  // "fchown /home/ulmet 20100:20200", "fchmod /home/ulmet 755", "setrlimit NOFILE 2048 16384".
  static std::vector<std::string> Calls();
};

}  // namespace launchline_test

#endif  // LIBLAUNCHLINE_TESTS_SYSTEM_CALL_RECORDER_H_
