// Log destinations of a program.
#ifndef VANTLE_LOG_H_
#define VANTLE_LOG_H_

namespace vantle {

inline constexpr int kLogToSyslog = 1;
inline constexpr int kLogToStderr = 2;
// A header (process id, time, level, source position) before each line on standard error.
inline constexpr int kLogHeader = 4;
inline constexpr int kLogToStderrIfTty = 8;

// Sets where base logging writes: a combination of the constants above.
void InitLog(int init_flags);
int GetLogFlags();

}  // namespace vantle

#endif  // VANTLE_LOG_H_
