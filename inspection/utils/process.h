// The one way the inspection programs start outside programs: a plain name found through PATH or a path
// containing "/", arguments as separate words (no shell), environment and working directory inherited,
// standard input empty, standard output and standard error captured whole while the program runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace inspection {

// How a program ended: a normal exit with a code, or a signal.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code == 0; }
};

// What a finished program leaves behind.
struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Puts SIGCHLD back to its default action; called first thing in main. A program started with SIGCHLD
// ignored would have the kernel reap its children, so that waiting for any of them fails ("No child
// processes").
void restore_child_signal();

// Starts `program` with `args`, waits for it and returns its output. A program that cannot be started is
// an operating-system error ("<message> (os error N)").
Result<ProcessOutput> run_program(const std::string& program, const std::vector<std::string>& args);

// Starts `program` with `args` sharing this process's standard input, output and error, waits for it and
// returns how it ended. For the one program run only for its effect.
Result<ExitStatus> run_program_inheriting(const std::string& program, const std::vector<std::string>& args);

// Success when the program exited with code 0; otherwise an error whose message names the code (or the
// signal) followed by the program's whole standard error.
Result<void> check_process_output(const ProcessOutput& output);

// The captured streams decoded as UTF-8, each ill-formed sequence replaced by U+FFFD; nothing trimmed.
std::string stdout_string(const ProcessOutput& output);
std::string stderr_string(const ProcessOutput& output);

// Starts `program` as run_program does and returns its standard output as stdout_string decodes it,
// whatever its exit status; only a program that cannot be started is an error.
Result<std::string> program_stdout(const std::string& program, const std::vector<std::string>& args);

}  // namespace inspection
