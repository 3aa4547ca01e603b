/*
 * Starts real programs through run_program and run_program_inheriting and checks what comes back.
 * Two kinds of failure are kept apart: a program that cannot be started makes the run itself an
 * error, while one that ran and ended badly gives a normal output that check_process_output turns
 * into an error. Most tests go through a small shell helper; the others call the functions
 * directly to check arguments, standard input and start failures.
 */
#include "utils/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace inspection {
namespace {

// The script is a single argument after -c, so the shell does the quoting and redirection. If the
// shell cannot be started the failure is recorded and an empty output returned, so the calling
// test goes on without reading an absent value.
ProcessOutput run_sh(const std::string& script) {
  auto output = run_program("sh", {"-c", script});
  EXPECT_TRUE(output.ok()) << output.error().report();
  return output.ok() ? *output : ProcessOutput{};
}

TEST(Process, ExitCodeMessageKeepsStandardErrorWhole) {
  const ProcessOutput output = run_sh("echo out; echo 'it broke' >&2; exit 3");
  EXPECT_EQ(output.status.code, 3);
  EXPECT_EQ(stdout_string(output), "out\n");
  const Result<void> checked = check_process_output(output);
  ASSERT_FALSE(checked.ok());
  // The message holds standard error as it was, including its final line feed, and leaves out what
  // went to standard output.
  EXPECT_EQ(checked.error().chain(), (std::vector<std::string>{"Process returns error code: 3\nstderr: it broke\n"}));
}

TEST(Process, ZeroExitIsSuccess) { EXPECT_TRUE(check_process_output(run_sh("echo noise >&2")).ok()); }

TEST(Process, SignalEndingIsAFailure) {
  // $$ is the shell's own process id, so the shell kills itself. It then has no exit code, and the
  // status carries the signal instead.
  const ProcessOutput output = run_sh("echo last words >&2; kill -KILL $$");
  EXPECT_FALSE(output.status.code.has_value());
  EXPECT_EQ(output.status.signal, SIGKILL);
  const Result<void> checked = check_process_output(output);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "Process ended by signal: 9 (Killed)\nstderr: last words\n");
}

TEST(Process, ArgumentsArePassedWithoutAShell) {
  // printf repeats its format for each argument left. The empty last argument is therefore visible
  // as the second "|" at the end, and "$HOME" and "*" would have been expanded if a shell had been
  // involved.
  auto output = run_program("printf", {"%s|", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->stdout_bytes, "a b|$HOME|*||");
}

TEST(Process, StandardInputIsEmpty) {
  // cat would wait for input forever if it inherited a terminal or an open pipe.
  auto output = run_program("cat", {});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->status.code, 0);
  EXPECT_EQ(output->stdout_bytes, "");
}

TEST(Process, EnvironmentAndDirectoryAreInherited) {
  setenv("INSPECTION_PROCESS_TEST", "inherited value", 1);
  const ProcessOutput output = run_sh("echo \"$INSPECTION_PROCESS_TEST\"; pwd");
  // Removed again because the variable was set in the test process itself and later tests would
  // inherit it.
  unsetenv("INSPECTION_PROCESS_TEST");
  EXPECT_EQ(stdout_string(output), "inherited value\n" + std::filesystem::current_path().string() + "\n");
}

TEST(Process, ChattyProgramOnBothStreamsDoesNotBlock) {
  // Four MiB on standard error before anything on standard output: reading one pipe to its end before
  // the other would leave the program stuck on a full pipe.
  const ProcessOutput output =
      run_sh("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o");
  EXPECT_EQ(output.status.code, 0);
  // Comparing the complete strings shows that nothing was lost or mixed between the streams, not
  // only that the run ended.
  EXPECT_EQ(output.stderr_bytes, std::string(4194304, 'e'));
  EXPECT_EQ(output.stdout_bytes, std::string(4194304, 'o'));
}

TEST(Process, IllFormedOutputIsDecodedWithReplacementCharacters) {
  const ProcessOutput output = run_sh("printf 'a\\377b'; printf '\\342\\202' >&2");
  // The literal is split because "\xffb" would be read as one longer hexadecimal escape. The raw
  // bytes stay as written, and only the string helpers decode them; \342\202 is a character cut
  // short, which becomes one replacement character.
  EXPECT_EQ(output.stdout_bytes, "a\xff" "b");
  EXPECT_EQ(stdout_string(output), "a\ufffd" "b");
  EXPECT_EQ(stderr_string(output), "\ufffd");
}

TEST(Process, ProgramsThatCannotStartAreOsErrors) {
  auto missing = run_program("inspection-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"No such file or directory (os error 2)"}));

  const std::string path = testing::TempDir() + "inspection_not_executable_" + std::to_string(getpid());
  std::ofstream(path) << "#!/bin/sh\necho hi\n";
  // With no execute bit set, even root is refused, so the result does not depend on the user
  // running the test.
  chmod(path.c_str(), 0644);
  // A path containing "/" is used as it is, without a PATH search.
  auto denied = run_program(path, {});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "Permission denied (os error 13)");
  chmod(path.c_str(), 0755);
  auto runs = run_program(path, {});
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs->stdout_bytes, "hi\n");
  std::filesystem::remove(path);
}

TEST(Process, InheritingRunReturnsTheExitStatus) {
  // This variant returns the exit status alone. A program that ran and failed is still a success
  // here, with code 4; only a failed start is an error.
  auto status = run_program_inheriting("sh", {"-c", "exit 4"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 4);
  EXPECT_FALSE(run_program_inheriting("inspection-no-such-program", {}).ok());
}

}  // namespace
}  // namespace inspection
