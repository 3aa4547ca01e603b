/*
 * Runs a program without a shell and returns what it prints. The public functions differ in
 * whether standard error is captured and whether the caller sees the exit code; they return true
 * only for exit code 0.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"

namespace base {

namespace {

// Runs argv with standard input from /dev/null and standard output (and, when asked, standard
// error) into a pipe that is read to its end. Returns false when the program cannot be started.
bool RunAndCollect(const std::vector<std::string>& argv, bool include_stderr, std::string* output,
                   int* exit_code) {
  output->clear();
  *exit_code = 127;
  if (argv.empty() || argv[0].empty()) return false;
  int fds[2];
  // Close-on-exec keeps programs started by other threads from inheriting the write end, which
  // would delay end of file here.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  ScopedFD read_end(fds[0]);
  ScopedFD write_end(fds[1]);

  // Built before fork, since allocating memory in the child of a threaded process can deadlock.
  // The pointers borrow from argv.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    // The copies made by dup2 do not carry close-on-exec, so they survive execvp.
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0 ||
        (include_stderr && dup2(fds[1], STDERR_FILENO) < 0)) {
      _exit(127);
    }
    close_range(3, ~0U, 0);
    // An ignored signal stays ignored across exec, so the default is restored for the new program.
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the parent sees exit code 127. _exit skips the exit handlers
    // and stdio buffers inherited from the parent.
    _exit(127);
  }
  // While the parent holds a write end, the loop below would never see end of file.
  write_end.reset();
  char buffer[16384];
  while (true) {
    const ssize_t n = HANDLE_EINTR(read(read_end.get(), buffer, sizeof(buffer)));
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  // Waiting comes after reading, because a child blocked on a full pipe would never exit.
  if (HANDLE_EINTR(waitpid(pid, &status, 0)) != pid) return false;
  // A normal exit gives its own code, a signal 128 plus its number: SIGKILL (9) gives 137.
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128 + WTERMSIG(status);
  }
  return true;
}

}  // namespace

bool GetAppOutput(const CommandLine& command_line, std::string* output) {
  return GetAppOutput(command_line.argv(), output);
}

bool GetAppOutput(const std::vector<std::string>& argv, std::string* output) {
  int exit_code;
  return RunAndCollect(argv, false, output, &exit_code) && exit_code == 0;
}

bool GetAppOutputWithExitCode(const CommandLine& command_line, std::string* output,
                              int* exit_code) {
  return GetAppOutputWithExitCode(command_line.argv(), output, exit_code);
}

bool GetAppOutputWithExitCode(const std::vector<std::string>& argv, std::string* output,
                              int* exit_code) {
  return RunAndCollect(argv, false, output, exit_code) && *exit_code == 0;
}

bool GetAppOutputAndError(const CommandLine& command_line, std::string* output) {
  int exit_code;
  return RunAndCollect(command_line.argv(), true, output, &exit_code) && exit_code == 0;
}

}  // namespace base
