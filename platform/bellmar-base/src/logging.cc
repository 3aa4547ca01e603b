/*
 * Collects a log message in a stream object and writes it when that object is destroyed, to the
 * system log or standard error as the settings direct. The settings are process-wide and are
 * copied under a mutex at that moment, so a change also applies to messages still being built. A
 * message at LOGGING_FATAL or above aborts the process once it is written. ErrnoLogMessage and
 * CheckError hold a LogMessage member and add their last text in their own destructors, which run
 * before the member's.
 */
#include "base/logging.h"

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/files.h"

namespace logging {

namespace {

// Test hook of this stand-in: when set, messages for the system log are appended to this file
// instead ("<program>[<pid>]: <LEVEL>: <message>").
constexpr char kLogFileVariable[] = "PLATFORM_LOG_FILE";

// Guards g_settings and keeps output from different threads apart. It is not recursive, so nothing
// called while it is held may log or call GetLogSettings.
std::mutex g_mutex;
LogSettings g_settings;
int g_min_level = LOGGING_INFO;
int g_vlog_level = 0;

const char* ProgramName() { return program_invocation_short_name; }

int SyslogPriority(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return LOG_INFO;
    case LOGGING_WARNING:
      return LOG_WARNING;
    case LOGGING_ERROR:
      return LOG_ERR;
    case LOGGING_FATAL:
      return LOG_CRIT;
    default:
      return LOG_DEBUG;
  }
}

std::string Header(LogSeverity severity, const char* file, int line) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const char* base_name = strrchr(file, '/');
  base_name = base_name ? base_name + 1 : file;
  char header[256];
  // For example, "[1234:0307/140509.000042:WARNING:task.cc(88)] " is 7 March, 14:05:09 local time;
  // tm_mon counts from 0, hence the + 1. A longer prefix is cut to 255 characters.
  snprintf(header, sizeof(header), "[%d:%02d%02d/%02d%02d%02d.%06ld:%s:%s(%d)] ",
           static_cast<int>(getpid()), local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec),
           SeverityName(severity).c_str(), base_name, line);
  return header;
}

void WriteToSystemLog(LogSeverity severity, const std::string& message) {
  const char* log_file = getenv(kLogFileVariable);
  if (log_file && *log_file) {
    const std::string line = std::string(ProgramName()) + "[" + std::to_string(getpid()) +
                             "]: " + SeverityName(severity) + ": " + message + "\n";
    base::ScopedFD fd(open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.is_valid()) base::WriteFileDescriptor(fd.get(), line);
    return;
  }
  // The message is passed as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  syslog(LOG_USER | SyslogPriority(severity), "%s", message.c_str());
}

void WriteToStderr(const std::string& text) {
  base::WriteFileDescriptor(STDERR_FILENO, text);
}

}  // namespace

void SetLogSettings(const LogSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
  // openlog keeps the pointer, not a copy, so the name has to outlive this call; ProgramName()
  // returns one that lasts as long as the process.
  if (settings.to_system_log) openlog(ProgramName(), LOG_PID, LOG_USER);
}

LogSettings GetLogSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

void SetMinLogLevel(LogSeverity level) { g_min_level = level; }
int GetMinLogLevel() { return g_min_level; }
void SetVlogLevel(int level) { g_vlog_level = level; }
int GetVlogLevel() { return g_vlog_level; }

bool ShouldLog(LogSeverity severity) {
  // A fatal message passes whatever the minimum is, because its destructor must run to abort the
  // process.
  return severity >= LOGGING_FATAL || severity >= g_min_level;
}

std::string SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
    case LOGGING_FATAL:
      return "FATAL";
    default:
      return severity < 0 ? "VERBOSE" + std::to_string(-severity) : "UNKNOWN";
  }
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  // Writing the message can change errno, so it is put back at the end and a log line does not
  // disturb the caller's error handling.
  const int saved_errno = errno;
  const std::string message = stream_.str();
  const LogSettings settings = GetLogSettings();
  const bool fatal = severity_ >= LOGGING_FATAL;
  const std::string header = settings.header ? Header(severity_, file_, line_)
                                             : SeverityName(severity_) + ": ";
  {
    // GetLogSettings() above has already released the mutex; taking it any earlier would deadlock.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (settings.to_system_log) WriteToSystemLog(severity_, message);
    if (settings.to_stderr || fatal) WriteToStderr(header + message + "\n");
  }
  if (fatal) abort();
  errno = saved_errno;
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err)
    : message_(file, line, severity), err_(err) {}

// message_ is destroyed after this body, so the error text still gets into the line.
ErrnoLogMessage::~ErrnoLogMessage() { message_.stream() << ": " << strerror(err_); }

// errno is copied here, so calls made while the message is being streamed cannot change the error
// reported.
CheckError::CheckError(const char* file, int line, const char* condition, bool with_errno)
    : message_(file, line, LOGGING_FATAL), with_errno_(with_errno), err_(errno) {
  message_.stream() << "Check failed: " << condition << ". ";
}

CheckError::~CheckError() {
  auto& stream = static_cast<std::ostringstream&>(message_.stream());
  std::string text = stream.str();
  if (text.ends_with(". ")) {  // nothing was streamed after the condition
    text.pop_back();
    // Clearing and streaming again leaves the write position at the end; str(text) would leave it
    // at the start, and the errno text would overwrite the message.
    stream.str(std::string());
    stream << text;
  }
  if (with_errno_) message_.stream() << ": " << strerror(err_);
}

}  // namespace logging
