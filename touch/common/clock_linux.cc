#include <time.h>

#include <cerrno>

#include "clock.h"

namespace touch {

std::chrono::nanoseconds LinuxClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void LinuxClock::sleep_ms(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void LinuxClock::sleep_us(unsigned us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void LinuxClock::busy_wait_ms(unsigned ms) {
  const auto start = now();
  for (;;) {
    const std::chrono::duration<double, std::milli> elapsed = now() - start;
    if (elapsed.count() > ms) return;
  }
}

}  // namespace touch
