// Running a program and collecting its output.
#ifndef BASE_PROCESS_H_
#define BASE_PROCESS_H_

#include <string>
#include <vector>

#include "base/command_line.h"

namespace base {

// Runs the program (found through PATH) with standard input from /dev/null and standard error
// inherited, and collects its standard output. True only when it ran and exited with status 0.
bool GetAppOutput(const CommandLine& command_line, std::string* output);
bool GetAppOutput(const std::vector<std::string>& argv, std::string* output);
// As GetAppOutput, also giving the exit status (127 when the program could not be started; 128 plus
// the signal number when a signal ended it).
bool GetAppOutputWithExitCode(const CommandLine& command_line, std::string* output,
                              int* exit_code);
// As above with the argument vector taken exactly as given (program first).
bool GetAppOutputWithExitCode(const std::vector<std::string>& argv, std::string* output,
                              int* exit_code);
// As GetAppOutput, with standard error collected into the same output.
bool GetAppOutputAndError(const CommandLine& command_line, std::string* output);

}  // namespace base

#endif  // BASE_PROCESS_H_
