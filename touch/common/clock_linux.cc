#include <poll.h>
#include <signal.h>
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

void LinuxClock::sleep_ms_while(unsigned ms, const volatile std::sig_atomic_t* running) {
  // Signals are held back while the flag is read and let in only inside ppoll, so one that comes
  // between the read and the wait still ends the wait.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const auto deadline = now() + std::chrono::milliseconds(ms);
  while (*running) {
    const auto left = deadline - now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(whole.count()), static_cast<long>((left - whole).count())};
    if (ppoll(nullptr, 0, &wait, &old) == 0 || errno != EINTR) break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LinuxClock::busy_wait_ms(unsigned ms) {
  const auto start = now();
  for (;;) {
    const std::chrono::duration<double, std::milli> elapsed = now() - start;
    if (elapsed.count() > ms) return;
  }
}

}  // namespace touch
