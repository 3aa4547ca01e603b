// The system clock: a signal whose handler clears the flag ends the wait at once; one that leaves
// it set does not shorten it, nor any signal a plain wait.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <csignal>

#include "clock.h"

namespace {

volatile std::sig_atomic_t keep_waiting = 1;
volatile std::sig_atomic_t clear_on_signal = 0;
void on_alarm(int) {
  if (clear_on_signal) keep_waiting = 0;
}

TEST(LinuxClockTest, SignalEndsOnlyTheWaitWhoseFlagItClears) {
  struct sigaction action {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  struct Case {
    const char* name;
    bool clears, plain;
    unsigned ms;
    long min_ms, max_ms;
  };
  const Case cases[] = {
      {"flag cleared", true, false, 5000, 40, 1000},
      {"flag left set", false, false, 250, 250, 1000},
      {"plain wait", true, true, 250, 250, 1000},
  };
  touch::LinuxClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keep_waiting = 1;
    clear_on_signal = c.clears;
    const itimerval alarm_in_50ms{{0, 0}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &alarm_in_50ms, nullptr), 0);
    const auto start = clock.now();
    if (c.plain)
      clock.sleep_ms(c.ms);
    else
      clock.sleep_ms_while(c.ms, &keep_waiting);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
  }
  // A flag already cleared: no wait at all.
  const auto start = clock.now();
  clock.sleep_ms_while(5000, &keep_waiting);
  EXPECT_LT(clock.now() - start, std::chrono::milliseconds(100));
  std::signal(SIGALRM, SIG_DFL);
}

}  // namespace
