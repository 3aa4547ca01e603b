/*
 * Reads the system clocks and converts between microsecond counts and the C time types. Fractions
 * of a microsecond are dropped.
 */
#include "base/time.h"

#include <cerrno>
#include <ostream>

namespace base {

namespace {

int64_t ClockMicroseconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

struct timespec TimeDelta::ToTimeSpec() const {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(delta_ / 1000000);
  // The remainder is in microseconds: 1500000 gives 1 second and 500000000 nanoseconds.
  ts.tv_nsec = static_cast<long>(delta_ % 1000000) * 1000;
  return ts;
}

std::ostream& operator<<(std::ostream& out, TimeDelta delta) {
  return out << delta.InSecondsF() << " s";
}

// The monotonic clock does not jump when the wall clock is set, so it suits measuring intervals.
TimeTicks TimeTicks::Now() { return TimeTicks(ClockMicroseconds(CLOCK_MONOTONIC)); }

Time Time::Now() { return Time(ClockMicroseconds(CLOCK_REALTIME)); }

Time Time::FromTimeT(time_t t) { return Time(static_cast<int64_t>(t) * 1000000); }

Time Time::FromTimeSpec(const struct timespec& ts) {
  return Time(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

time_t Time::ToTimeT() const {
  if (is_null()) return 0;
  int64_t seconds = us_ / 1000000;
  // Division rounds towards zero: -1500000 gives -1, corrected to -2, while exactly -1000000 stays
  // -1.
  if (us_ < 0 && us_ % 1000000 != 0) --seconds;  // round down
  return static_cast<time_t>(seconds);
}

void PlatformThreadBase::Sleep(TimeDelta duration) {
  if (!duration.is_positive()) return;
  struct timespec remaining = duration.ToTimeSpec();
  // A signal ends nanosleep early; it stores the time left, so the retry does not start over.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace base
