/*
 * Tests the flag parser, the process runner and small file and user helpers. Flags are defined
 * inside each test and parsed from argument lists. Processes are real shell commands whose exit
 * status and output are compared, captured either in memory or through descriptors that the parent
 * reads itself. State that outlasts a single case, such as flag values and the process command
 * line, is reset explicitly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/command_line.h"
#include "base/files.h"
#include "base/logging.h"
#include "capture_stderr.h"
#include "vantle/file_utils.h"
#include "vantle/flag_helper.h"
#include "vantle/process.h"
#include "vantle/userdb.h"

namespace vantle {
namespace {

using Result = FlagHelper::ParseResult;

// Bool flags take a bare name, a value or a "no" prefix; the others need "=value". One dash works
// like two, the last of repeated flags wins, and everything after "--" is positional.
TEST(VantleFlags, Forms) {
  DEFINE_bool(reboot, false, "Reboot the modem");
  DEFINE_string(flash_fw, "", "Flash file(s)");
  DEFINE_int32(timeout, 0, "How many seconds");
  // The flag values are compared only for kOk; for errors the message is compared instead.
  // 2147483647 is the largest int32, so 2147483648 must be refused rather than wrapped.
  struct Case {
    std::vector<std::string> args;
    Result result;
    bool reboot;
    std::string flash_fw;
    int32_t timeout;
    std::string error;
  } cases[] = {
      {{}, Result::kOk, false, "", 0, ""},
      {{"--reboot"}, Result::kOk, true, "", 0, ""},
      {{"--reboot=true"}, Result::kOk, true, "", 0, ""},
      {{"--reboot", "--noreboot"}, Result::kOk, false, "", 0, ""},
      {{"--reboot=false"}, Result::kOk, false, "", 0, ""},
      {{"-reboot"}, Result::kOk, true, "", 0, ""},
      {{"--flash_fw=main:/a,oem:/b=c"}, Result::kOk, false, "main:/a,oem:/b=c", 0, ""},
      {{"--flash_fw=x", "--flash_fw="}, Result::kOk, false, "", 0, ""},
      {{"--timeout=-5"}, Result::kOk, false, "", -5, ""},
      {{"--timeout=2147483647"}, Result::kOk, false, "", 2147483647, ""},
      {{"pos", "--", "--unknown"}, Result::kOk, false, "", 0, ""},
      {{"--timeout=2147483648"}, Result::kError, false, "", 0,
       "illegal value '2147483648' specified for int32 flag 'timeout'"},
      {{"--timeout=1x"}, Result::kError, false, "", 0,
       "illegal value '1x' specified for int32 flag 'timeout'"},
      {{"--timeout"}, Result::kError, false, "", 0, "flag '--timeout' is missing its argument"},
      {{"--flash_fw"}, Result::kError, false, "", 0, "flag '--flash_fw' is missing its argument"},
      {{"--reboot=maybe"}, Result::kError, false, "", 0,
       "illegal value 'maybe' specified for bool flag 'reboot'"},
      {{"--noreboot=true"}, Result::kError, false, "", 0,
       "boolean value specified for --noreboot flag"},
      {{"--bogus=1"}, Result::kError, false, "", 0, "unknown command line flag 'bogus'"},
      {{"--noflash_fw"}, Result::kError, false, "", 0, "unknown command line flag 'noflash_fw'"},
      {{"--help"}, Result::kHelp, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    // Parsing doesn't put back defaults for flags that aren't given, so a value from one case
    // would show up in the next.
    FLAGS_reboot = false;
    FLAGS_flash_fw.clear();
    FLAGS_timeout = 0;
    std::string error;
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(FlagHelper::Parse(c.args, &error), c.result) << label;
    EXPECT_EQ(error, c.error) << label;
    if (c.result == Result::kOk) {
      EXPECT_EQ(FLAGS_reboot, c.reboot) << label;
      EXPECT_EQ(FLAGS_flash_fw, c.flash_fw) << label;
      EXPECT_EQ(FLAGS_timeout, c.timeout) << label;
    }
  }
}

// The expected text holds just the three flags defined here, so definitions in other tests must
// not show up in it.
TEST(VantleFlags, HelpShowsDefaultTextsInDefinitionOrder) {
  DEFINE_int32(timeout, 0, "How many seconds to wait (0 for forever)");
  DEFINE_string(unix_socket, "", "Path to a UNIX socket");
  DEFINE_bool(zero_out, false, "Use WRITEZERO");
  const std::string help = FlagHelper::HelpText("Ostrel OS Network Poller");
  EXPECT_EQ(help,
            "Ostrel OS Network Poller\n\n"
            "  --timeout  (How many seconds to wait (0 for forever))  type: int32  default: 0\n"
            "  --unix_socket  (Path to a UNIX socket)  type: string  default: \"\"\n"
            "  --zero_out  (Use WRITEZERO)  type: bool  default: false\n");
  // The negated form of a bool flag is accepted when parsing but not listed.
  EXPECT_EQ(help.find("nozero_out"), std::string::npos);
}

TEST(VantleFlagsDeathTest, InitExitsOnHelpAndErrors) {
  DEFINE_bool(zero_out, false, "Use WRITEZERO");
  const char* help[] = {"prog", "--help"};
  // EXPECT_EXIT runs the statement in a child process, so the exit doesn't end the test program.
  EXPECT_EXIT(FlagHelper::Init(2, help, "Secure erase tool."), testing::ExitedWithCode(0), "");
  const char* bad[] = {"prog", "--zero"};
  // "--zero" is only a prefix of a defined flag and must not be taken for it. The anchors make the
  // error line the whole of standard error.
  EXPECT_EXIT(FlagHelper::Init(2, bad, "Secure erase tool."), testing::ExitedWithCode(1),
              "^ERROR: unknown command line flag 'zero'\n$");
}

// Positional arguments may stand between flags; they keep their order and leave out the program
// name.
TEST(VantleFlags, InitKeepsPositionalArguments) {
  DEFINE_bool(zero_out, false, "Use WRITEZERO");
  const char* argv[] = {"prog", "a", "--zero_out", "b"};
  FlagHelper::Init(4, argv, "help");
  EXPECT_TRUE(FLAGS_zero_out);
  EXPECT_EQ(base::CommandLine::ForCurrentProcess()->GetArgs(),
            (std::vector<std::string>{"a", "b"}));
  // Init filled the process-wide command line; without the reset its arguments would stay for
  // later tests.
  base::CommandLine::Reset();
}

TEST(VantleProcess, ExitStatusesAndStartFailure) {
  // Run gives the exit status, 128 plus the signal number if a signal ended the child (137 for
  // signal 9), or -1 if the program could not be started.
  struct Case {
    std::vector<std::string> args;
    bool search_path;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, false, 0},
      {{"/bin/sh", "-c", "exit 7"}, false, 7},
      {{"/bin/sh", "-c", "kill -KILL $$"}, false, 128 + 9},
      {{"sh", "-c", "exit 3"}, true, 3},
      {{"sh", "-c", "exit 3"}, false, -1},  // no PATH search by default
      {{"/no/such/program"}, false, -1},
  };
  for (const Case& c : cases) {
    ProcessImpl process;
    for (const std::string& arg : c.args) process.AddArg(arg);
    process.SetSearchPath(c.search_path);
    EXPECT_EQ(process.Run(), c.status) << c.args.back();
  }
}

TEST(VantleProcess, MemoryCaptureOfBothStreams) {
  // More than a pipe holds on each stream, so that collecting through pipes would block.
  ProcessImpl process;
  process.AddArg("/bin/sh");
  process.AddArg("-c");
  // tr turns the zero bytes into letters, a different one for each stream, so mixed-up streams
  // would be noticed. Both sizes are above 65536 bytes, the usual Linux pipe capacity.
  process.AddArg("head -c 100000 /dev/zero | tr '\\0' o; head -c 70000 /dev/zero | tr '\\0' e >&2");
  process.RedirectUsingMemory(STDOUT_FILENO);
  process.RedirectUsingMemory(STDERR_FILENO);
  EXPECT_EQ(process.Run(), 0);
  EXPECT_EQ(process.GetOutputString(STDOUT_FILENO), std::string(100000, 'o'));
  EXPECT_EQ(process.GetOutputString(STDERR_FILENO), std::string(70000, 'e'));
}

TEST(VantleProcess, BoundDescriptorsAndPipes) {
  int fds[2];
  // Close-on-exec keeps the original ends out of the child, which gets the write end only through
  // the binding to 5.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  base::ScopedFD read_end(fds[0]), write_end(fds[1]);
  // A descriptor the child is not given stays closed in the child.
  base::ScopedFD unrelated(open("/dev/null", O_RDONLY));

  ProcessImpl process;
  process.AddArg("/bin/sh");
  process.AddArg("-c");
  // The shell waits for a line on standard input, answers on descriptor 5 and standard error, then
  // reports a leak if the unrelated descriptor's number is open. The final true makes the exit
  // status 0 even when that check finds nothing.
  process.AddArg(
      "read line; echo \"got $line\" >&5; echo err >&2; "
      "[ -e /proc/self/fd/" + std::to_string(unrelated.get()) + " ] && echo leaked >&5; true");
  process.BindFd(write_end.get(), 5);
  // true makes a pipe the child reads from, false one that it writes to.
  process.RedirectUsingPipe(STDIN_FILENO, true);
  process.RedirectUsingPipe(STDERR_FILENO, false);
  // Start returns while the child runs; the parent has to feed and read the pipes before it waits.
  ASSERT_TRUE(process.Start());
  // The parent's copy must be closed, or the read loop on read_end would never see end of file
  // after the child exits.
  write_end.reset();
  ASSERT_TRUE(base::WriteFileDescriptor(process.GetPipe(STDIN_FILENO), "hello\n"));
  std::string err, bound;
  char buffer[64];
  ssize_t n;
  while ((n = read(process.GetPipe(STDERR_FILENO), buffer, sizeof(buffer))) > 0) err.append(buffer, n);
  while ((n = read(read_end.get(), buffer, sizeof(buffer))) > 0) bound.append(buffer, n);
  // Both streams have been read to their end by now, so the child can't be stuck on a full pipe.
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(bound, "got hello\n");
}

TEST(VantleCore, WriteStringToFileAndUserdb) {
  char dir[] = "/tmp/platform_vantle.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const base::FilePath file = base::FilePath(dir).Append("f");
  EXPECT_TRUE(WriteStringToFile(file, "17"));
  // The shorter text must replace the longer one: without truncation the file would hold "17"
  // still.
  EXPECT_TRUE(WriteStringToFile(file, "1"));
  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(file, &contents));
  EXPECT_EQ(contents, "1");
  // Missing parent directories aren't created; the write fails.
  EXPECT_FALSE(WriteStringToFile(base::FilePath(dir).Append("no/dir"), "x"));
  base::DeletePathRecursively(base::FilePath(dir));

  // Values that root doesn't have, so the zeros below must come from the lookup.
  uid_t uid = 99;
  gid_t gid = 99;
  EXPECT_TRUE(userdb::GetUserInfo("root", &uid, &gid));
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
  // An unknown user is the caller's to report: the lookup itself says nothing.
  logging::LogSettings settings;
  // Logging has to go to standard error for the empty capture below to mean that nothing was
  // logged.
  settings.to_stderr = true;
  logging::SetLogSettings(settings);
  // Starts as true so that the false checked below must come from the lookup.
  bool found = true;
  const std::string said = platform_test::CaptureStderr(
      [&] { found = userdb::GetUserInfo("no-such-user-here", &uid, &gid); });
  EXPECT_FALSE(found);
  EXPECT_EQ(said, "");
  // Still root's value from the first lookup: a failed one leaves the output alone.
  EXPECT_EQ(uid, 0u);
}

}  // namespace
}  // namespace vantle
