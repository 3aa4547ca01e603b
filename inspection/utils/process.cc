/*
 * Runs other programs through posix_spawnp and waits for them, either capturing their output or
 * letting them share this process's standard streams. Both ways go through spawn and wait_for; the
 * capturing one adds two pipes, which drain empties before the child is reaped. Failures to start,
 * read or wait come back as errors, while a program's own failure is part of its exit status and
 * becomes an error only through check_process_output. Output is kept as raw bytes and decoded on
 * request.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/strings.h"
#include "utils/unique_fd.h"

// Handed to posix_spawnp, so the child gets this process's environment.
extern char** environ;

namespace inspection {

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child, which sees only the copies made
  // by dup2. A write end leaked into it would hold back the end of file that drain waits for.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts the program; `setup` holds the caller's file actions. The child starts with an empty signal
// mask and SIGPIPE at its default action, whatever this process does with them.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, SpawnSetup& setup) {
  // Texts with a NUL byte cannot be passed to a program.
  if (program.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  for (const std::string& arg : args)
    if (arg.find('\0') != std::string::npos) return Error::from_errno(EINVAL);

  // The pointers refer to the caller's strings, which outlive the call. Program "ls" with the
  // argument "-l" gives {"ls", "-l", nullptr}.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Without these flags the mask and the default set stored above have no effect.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  // posix_spawnp searches PATH for a name without "/" and uses a path with "/" unchanged.
  const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Error::from_errno(rc);
  return pid;
}

// Reaps the child. An interrupted wait is repeated; `code` is set for a normal exit, `signal` for
// a child ended by a signal.
Result<ExitStatus> wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::last_os_error();
  }
  ExitStatus exit;
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return exit;
}

// Reads both pipes until both are closed, taking whatever is ready from either, so that a program that
// fills one pipe while this process waits on the other cannot stall.
Result<void> drain(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes) {
  char buffer[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    // poll skips negative descriptors and reports no events for them, so a pipe already closed
    // simply drops out.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, a hang-up too: the read returns the remaining bytes first and 0
      // once the pipe is empty. One read per reported event does not block.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      UniqueFd& fd = k == 0 ? out : err;
      const ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? out_bytes : err_bytes).append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Error::last_os_error();
      }
    }
  }
  return {};
}

}  // namespace

// While SIGCHLD is ignored, a setting that survives exec, children are reaped by the system and
// waitpid fails with ECHILD. Call this before running programs, or their exit status is lost.
void restore_child_signal() { signal(SIGCHLD, SIG_DFL); }

Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::move(out_pipe).error();
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::move(err_pipe).error();

  SpawnSetup setup;
  // Standard input is empty, so a program that reads it gets end of file instead of waiting for
  // the terminal.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write_end.get(), STDERR_FILENO);
  auto pid = spawn(program, args, setup);
  if (!pid) return std::move(pid).error();
  // Must come before drain: a pipe reports end of file only when every write end is closed, this
  // process's own included.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  ProcessOutput output;
  auto drained = drain(out_pipe->read_end, err_pipe->read_end, output.stdout_bytes, output.stderr_bytes);
  // Reap the child even when reading failed.
  out_pipe->read_end.reset();
  // With both read ends closed, a child still writing after a failed drain gets SIGPIPE instead of
  // blocking on a full pipe, which would leave wait_for waiting forever.
  err_pipe->read_end.reset();
  auto status = wait_for(*pid);
  if (!drained) return std::move(drained).error();
  if (!status) return std::move(status).error();
  output.status = *status;
  return output;
}

// With no file actions added, the child writes straight to this process's streams. Flush std::cout
// first where the order of the output matters.
Result<ExitStatus> run_program_inheriting(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  auto pid = spawn(program, args, setup);
  if (!pid) return std::move(pid).error();
  return wait_for(*pid);
}

// Exit code 2 with "bad option" on standard error becomes "Process returns error code: 2", a line
// break and "stderr: bad option".
Result<void> check_process_output(const ProcessOutput& output) {
  if (output.status.success()) return {};
  std::string message;
  if (output.status.code)
    message = "Process returns error code: " + std::to_string(*output.status.code);
  else
    message = "Process ended by signal: " + std::to_string(output.status.signal) + " (" +
              strsignal(output.status.signal) + ")";
  return Error(message + "\nstderr: " + stderr_string(output));
}

std::string stdout_string(const ProcessOutput& output) { return decode_utf8_lossy(output.stdout_bytes); }

// The exit status is not examined: a program that fails still yields whatever it printed. Callers
// that care use run_program with check_process_output.
Result<std::string> program_stdout(const std::string& program, const std::vector<std::string>& args) {
  auto output = run_program(program, args);
  if (!output) return std::move(output).error();
  return stdout_string(*output);
}

std::string stderr_string(const ProcessOutput& output) { return decode_utf8_lossy(output.stderr_bytes); }

}  // namespace inspection
