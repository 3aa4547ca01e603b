/*
 * Checks the text of log lines, where they go and what failing checks print. CaptureStderr runs a
 * piece of code and returns what it wrote to standard error, while LogFile diverts the system log
 * into a temporary file that can be read back. InitLog selects the destinations for the whole
 * process, so each test that depends on them calls it before logging.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/logging.h"
#include "capture_stderr.h"
#include "vantle/log.h"

namespace {

using platform_test::CaptureStderr;

// Redirects the system log for the lifetime of the object. The variable is process-wide, so two of
// these must not overlap.
class LogFile {
 public:
  LogFile() {
    char pattern[] = "/tmp/platform_syslog.XXXXXX";
    // mkstemp creates the file and fills in the name in place. Its descriptor is closed because
    // the file is used by name from here on.
    close(mkstemp(pattern));
    path_ = pattern;
    setenv("PLATFORM_LOG_FILE", path_.c_str(), 1);
  }
  ~LogFile() {
    unsetenv("PLATFORM_LOG_FILE");
    unlink(path_.c_str());
  }
  std::string Read() const {
    std::string text;
    base::ReadFileToString(base::FilePath(path_), &text);
    return text;
  }

 private:
  std::string path_;
};

// Stands for a streamed call that fails: it overwrites errno and returns a number that shows up in
// the message.
int FailWithEbadf() {
  errno = EBADF;
  return 1;
}

TEST(BaseLogging, ErrnoIsTakenWhenTheStatementStarts) {
  const std::string text = CaptureStderr([] {
    errno = ENOENT;
    // The streamed call changes errno; the message still reports the errno from before it.
    PLOG(ERROR) << "Invalid gpio number " << FailWithEbadf();
  });
  EXPECT_NE(text.find("Invalid gpio number 1: No such file or directory\n"), std::string::npos)
      << text;
}

TEST(BaseLogging, DefaultGoesToStderrWithHeader) {
  const std::string text = CaptureStderr([] {
    LOG(INFO) << "hello " << 42;
    VLOG(1) << "hidden";
    // VLOG(1) prints nothing until the level reaches 1, so only the second of the two messages may
    // appear.
    logging::SetVlogLevel(1);
    VLOG(1) << "verbose";
  });
  EXPECT_NE(text.find(":INFO:base_logging_test.cc("), std::string::npos) << text;
  EXPECT_NE(text.find("] hello 42\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("verbose"), std::string::npos) << text;
}

TEST(BaseLogging, InitLogDestinations) {
  LogFile log_file;
  struct Case {
    int flags;
    bool in_system_log, on_stderr, header;
  } cases[] = {
      {vantle::kLogToSyslog, true, false, false},
      {vantle::kLogToSyslog | vantle::kLogToStderr, true, true, false},
      {vantle::kLogToSyslog | vantle::kLogToStderr | vantle::kLogHeader, true, true, true},
      // Standard error is a file here, not a terminal.
      {vantle::kLogToSyslog | vantle::kLogToStderrIfTty, true, false, false},
      {vantle::kLogToStderr, false, true, false},
  };
  // The log file keeps growing across the cases, so each message carries its own number to tell it
  // from earlier ones.
  int n = 0;
  for (const Case& c : cases) {
    const std::string message = "message " + std::to_string(++n);
    const std::string text = CaptureStderr([&] {
      vantle::InitLog(c.flags);
      LOG(WARNING) << message;
    });
    EXPECT_EQ(log_file.Read().find("]: WARNING: " + message + "\n") != std::string::npos,
              c.in_system_log)
        << c.flags;
    EXPECT_EQ(text.find(message) != std::string::npos, c.on_stderr) << c.flags;
    if (c.on_stderr) {
      EXPECT_EQ(text.find(":WARNING:") != std::string::npos, c.header) << text;
      if (!c.header) {
        // Without a header the line is exactly severity and message, so the whole output is
        // compared.
        EXPECT_EQ(text, "WARNING: " + message + "\n");
      }
    }
  }
}

TEST(BaseLogging, StderrIfTty) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved = dup(STDERR_FILENO);
  // Standard error must be a terminal from InitLog until the message is out.
  dup2(slave, STDERR_FILENO);
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderrIfTty);
  LogFile log_file;
  LOG(ERROR) << "to the terminal";
  // The real standard error is back before the assertions, so their reports reach it and not the
  // pseudo-terminal.
  dup2(saved, STDERR_FILENO);
  close(saved);
  char buffer[256] = {};
  // The slave stays open until after this read, because on Linux reading the master can fail with
  // EIO once the last slave descriptor is closed.
  const ssize_t n = read(master, buffer, sizeof(buffer) - 1);
  close(slave);
  close(master);
  ASSERT_GT(n, 0);
  // A terminal may turn the newline into "\r\n", so the line end is left out of the search.
  EXPECT_NE(std::string(buffer).find("ERROR: to the terminal"), std::string::npos) << buffer;
  EXPECT_NE(log_file.Read().find("ERROR: to the terminal"), std::string::npos);
}

TEST(BaseLoggingDeathTest, ChecksNameTheirCondition) {
  const int value = 3;
  // The fatal line reaches standard error even when only the system log is chosen.
  EXPECT_DEATH(
      {
        vantle::InitLog(vantle::kLogToSyslog);
        CHECK(value == 4) << "context " << value;
      },
      "Check failed: value == 4. context 3");
  // With nothing streamed, the line ends right after the condition's full stop.
  EXPECT_DEATH(CHECK(value == 4), "Check failed: value == 4.\n");
  // PCHECK appends the errno text after the streamed context, separated by a colon.
  EXPECT_DEATH(
      {
        errno = EACCES;
        PCHECK(value < 0) << "ctx";
      },
      "Check failed: value < 0. ctx: Permission denied");
  EXPECT_DEATH(LOG(FATAL) << "fatal text", "FATAL.*fatal text");
}

// Arguments streamed into a check may be costly or have side effects, so they run only on failure.
TEST(BaseLogging, PassingChecksDoNotEvaluateTheirStream) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  CHECK(true) << count();
  PCHECK(true) << count();
  EXPECT_EQ(evaluated, 0);
  // The missing braces are deliberate: an unprotected if inside the macro would capture the else
  // below.
  if (evaluated == 0)
    LOG(INFO) << "dangling else stays bound";
  else
    FAIL();
}

}  // namespace
