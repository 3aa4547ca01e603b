// The frame of a program that serves simulated devices through umockdev and runs another program
// against them: start again with umockdev's preload library, then run the program and return its
// exit status.
#ifndef TEST_SUPPORT_UMOCKDEV_RUNNER_H_
#define TEST_SUPPORT_UMOCKDEV_RUNNER_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

// The preload library must be there from the start of the process: when it is not, start this
// program again with it (`name` prefixes the message when that fails; the exit status is then 99).
inline void ensure_umockdev_preloaded(char** argv, const char* name) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr) return;
  std::string value = "libumockdev-preload.so.0";
  if (preload != nullptr && preload[0] != '\0') value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  // A sanitized program under a preload library must not insist on coming first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror((std::string(name) + ": exec").c_str());
  std::exit(99);
}

// Runs argv[0] (searched on PATH) with standard input from /dev/null: its exit status, 128 + N
// after signal N, 127 when it cannot start, 99 when it cannot be waited for.
inline int run_program(char** argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 99;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counts the write(2) calls that reach the device nodes of the handlers it watches, refusing each
// with EIO (these nodes take their data by ioctl only): a program's text that landed in one of them
// shows as a count above what its device work writes.
class WriteCounter {
 public:
  void watch(UMockdevIoctlBase* handler) {
    g_signal_connect(handler, "handle-write", G_CALLBACK(on_write), this);
  }
  int writes() const { return writes_; }

 private:
  static gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    ++static_cast<WriteCounter*>(self)->writes_;
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }

  std::atomic<int> writes_{0};
};

}  // namespace test_support

#endif  // TEST_SUPPORT_UMOCKDEV_RUNNER_H_
