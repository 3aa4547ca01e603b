#pragma once
// The time source of the touch tools, so that a tool's waits can run on a simulated clock.

#include <time.h>

#include <chrono>
#include <csignal>
#include <ctime>

namespace touch {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an unspecified start.
  virtual std::chrono::nanoseconds now() = 0;
  // Gives up the processor for ms milliseconds.
  virtual void sleep_ms(unsigned ms) = 0;
  // Gives up the processor for us microseconds.
  virtual void sleep_us(unsigned us) = 0;
  // Gives up the processor for ms milliseconds, or less when a signal handler clears *running: for
  // the waits of a loop that Ctrl-C ends. A signal that leaves *running set does not cut the wait
  // short. The waits a device needs use sleep_ms, which always runs in full.
  virtual void sleep_ms_while(unsigned ms, const volatile std::sig_atomic_t* running) {
    if (*running) sleep_ms(ms);
  }
  // The local wall-clock time, with its milliseconds.
  virtual void local_time(std::tm* tm, int* ms) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    localtime_r(&ts.tv_sec, tm);
    *ms = static_cast<int>(ts.tv_nsec / 1000000);
  }
  // Spins from the moment of the call until strictly more than ms milliseconds have passed, for
  // delays that must be met closely.
  virtual void busy_wait_ms(unsigned ms) = 0;
};

// The monotonic clock of the system.
class LinuxClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override;
  void sleep_ms(unsigned ms) override;
  void sleep_us(unsigned us) override;
  void sleep_ms_while(unsigned ms, const volatile std::sig_atomic_t* running) override;
  void busy_wait_ms(unsigned ms) override;
};

}  // namespace touch
