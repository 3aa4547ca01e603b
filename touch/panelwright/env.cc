// The streams, debug switch and clock of a run.

#include <unistd.h>

#include <chrono>
#include <cstdarg>

#include "panelwright.h"

namespace panelwright {

// Sends a run's output through printf-style calls to its two streams, and holds the two flags
// shared with the signal handler, which are volatile sig_atomic_t so that a handler may touch
// them.
volatile std::sig_atomic_t debug_log = 0;
volatile std::sig_atomic_t pd_running = 0;

void on_sigint(int) {
  pd_running = 0;
  if (debug_log) {
    static const char kLine[] = "Ctrl-C pressed, exit!\n";
    // write may be called from a signal handler, vfprintf may not; the size less 1 drops the NUL.
    const ssize_t ignored = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
  }
}

void Env::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

void Env::debug(const char* format, ...) {
  if (!debug_log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

void Env::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
}

std::uint64_t Env::time_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count());
}

}  // namespace panelwright
