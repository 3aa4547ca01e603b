// Leveled log messages and fatal checks.
//
//   LOG(INFO) << "text";          INFO, WARNING, ERROR, FATAL (FATAL ends the process)
//   PLOG(ERROR) << "open " << p;  appends ": " and the text of the errno current when the
//                                 statement starts
//   VLOG(1) << "detail";          shown when the verbosity level is at least 1
//   CHECK(cond) << "context";     on failure logs "Check failed: cond. context" and aborts
//   PCHECK(cond) << "context";    as CHECK, with the errno text appended
//
// Until the destinations are set (vantle::InitLog), messages go to standard error with a line header.
// A fatal message is always written to standard error as well, then the process aborts.
//
// The system log gets the bare message through syslog(3) (identity: the program name). Test hook:
// with the environment variable PLATFORM_LOG_FILE set, those messages are appended to that file
// instead, one line each: "<program>[<pid>]: <LEVEL>: <message>".
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <sstream>
#include <string>

namespace logging {

using LogSeverity = int;
inline constexpr LogSeverity LOGGING_VERBOSE = -1;  // VLOG(n) uses -n
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;

struct LogSettings {
  bool to_system_log = false;
  bool to_stderr = true;
  bool header = true;  // "[pid:MMDD/HHMMSS.uuuuuu:LEVEL:file(line)] " before each stderr line
};

void SetLogSettings(const LogSettings& settings);
LogSettings GetLogSettings();
// Messages below this severity are dropped (fatal ones never are).
void SetMinLogLevel(LogSeverity level);
int GetMinLogLevel();
void SetVlogLevel(int level);
int GetVlogLevel();
// "INFO", "WARNING", "ERROR", "FATAL", "VERBOSE1", ...
std::string SeverityName(LogSeverity severity);

// One message; it is written when the object is destroyed (a fatal one then aborts).
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
};

// A message that ends with ": " and the text of an errno value.
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err);
  ~ErrnoLogMessage();
  std::ostream& stream() { return message_.stream(); }

 private:
  LogMessage message_;
  int err_;
};

// The fatal message of a failed CHECK or PCHECK: "Check failed: <condition>. " and the streamed
// text (PCHECK: then ": " and the errno text).
class CheckError {
 public:
  CheckError(const char* file, int line, const char* condition, bool with_errno);
  ~CheckError();
  std::ostream& stream() { return message_.stream(); }

 private:
  LogMessage message_;
  bool with_errno_;
  int err_;
};

// Turns a stream expression into void, so that the conditional macros below are one expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

bool ShouldLog(LogSeverity severity);

}  // namespace logging

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOG_IS_ON(severity) ::logging::ShouldLog(::logging::LOGGING_##severity)
#define VLOG_IS_ON(verbose_level) ((verbose_level) <= ::logging::GetVlogLevel())

#define LOG(severity)                                                                        \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream(), \
              LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream(), \
              LOG_IS_ON(severity) && (condition))
#define PLOG(severity)                                                                     \
  LAZY_STREAM(::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity, \
                                         errno)                                            \
                  .stream(),                                                               \
              LOG_IS_ON(severity))
#define VLOG(verbose_level)                                                             \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
              VLOG_IS_ON(verbose_level))

#define CHECK(condition)                                                                    \
  (__builtin_expect(!!(condition), 1))                                                      \
      ? (void)0                                                                             \
      : ::logging::LogMessageVoidify() &                                                    \
            ::logging::CheckError(__FILE__, __LINE__, #condition, false).stream()
#define PCHECK(condition)                                                                   \
  (__builtin_expect(!!(condition), 1))                                                      \
      ? (void)0                                                                             \
      : ::logging::LogMessageVoidify() &                                                    \
            ::logging::CheckError(__FILE__, __LINE__, #condition, true).stream()
#define CHECK_EQ(a, b) CHECK((a) == (b))
#define CHECK_NE(a, b) CHECK((a) != (b))
#define CHECK_LT(a, b) CHECK((a) < (b))
#define CHECK_LE(a, b) CHECK((a) <= (b))
#define CHECK_GT(a, b) CHECK((a) > (b))
#define CHECK_GE(a, b) CHECK((a) >= (b))
#define NOTREACHED() CHECK(false)

#endif  // BASE_LOGGING_H_
