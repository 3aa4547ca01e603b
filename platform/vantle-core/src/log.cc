/*
 * Turns the flag bits into base logging settings and remembers them for GetLogFlags.
 */
#include "vantle/log.h"

#include <unistd.h>

#include "base/logging.h"

namespace vantle {

namespace {
int g_log_flags = 0;
}  // namespace

void InitLog(int init_flags) {
  g_log_flags = init_flags;
  logging::LogSettings settings;
  settings.to_system_log = init_flags & kLogToSyslog;
  // The terminal check happens once, during this call, and is skipped when kLogToStderr is set.
  settings.to_stderr =
      (init_flags & kLogToStderr) || ((init_flags & kLogToStderrIfTty) && isatty(STDERR_FILENO));
  settings.header = init_flags & kLogHeader;
  logging::SetLogSettings(settings);
}

int GetLogFlags() { return g_log_flags; }

}  // namespace vantle
