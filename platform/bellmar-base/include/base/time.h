// Durations, clocks and sleeping.
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <time.h>

#include <compare>
#include <cstdint>
#include <iosfwd>

namespace base {

// A signed span of time with microsecond resolution.
class TimeDelta {
 public:
  // A default TimeDelta is zero, so sums can start from it without further setup.
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }

  constexpr int64_t InMicroseconds() const { return delta_; }
  // Integer division drops the fraction toward zero, for negative spans as well: 1999 us gives 1
  // ms, and -1500 us gives -1 ms rather than -2. InSeconds() rounds the same way; use InSecondsF()
  // to keep the fraction.
  constexpr int64_t InMilliseconds() const { return delta_ / 1000; }
  constexpr int64_t InSeconds() const { return delta_ / 1000000; }
  constexpr double InSecondsF() const { return static_cast<double>(delta_) / 1e6; }
  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }
  struct timespec ToTimeSpec() const;

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(delta_ + o.delta_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(delta_ - o.delta_); }
  constexpr TimeDelta operator-() const { return TimeDelta(-delta_); }
  constexpr TimeDelta operator*(int64_t n) const { return TimeDelta(delta_ * n); }
  constexpr TimeDelta operator/(int64_t n) const { return TimeDelta(delta_ / n); }
  TimeDelta& operator+=(TimeDelta o) { delta_ += o.delta_; return *this; }
  TimeDelta& operator-=(TimeDelta o) { delta_ -= o.delta_; return *this; }
  // Compares the microsecond counts. Defaulting <=> also supplies ==, so all six comparison
  // operators work on spans.
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  // Private and explicit, so a bare number cannot turn into a duration; callers have to name the
  // unit through one of the functions below.
  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}
  int64_t delta_ = 0;
};

// These helpers scale their argument to microseconds, and the product must fit in int64_t.
// Minutes(2) becomes Seconds(120), which stores 120,000,000.
constexpr TimeDelta Microseconds(int64_t n) { return TimeDelta::FromMicroseconds(n); }
constexpr TimeDelta Milliseconds(int64_t n) { return TimeDelta::FromMicroseconds(n * 1000); }
constexpr TimeDelta Seconds(int64_t n) { return TimeDelta::FromMicroseconds(n * 1000000); }
constexpr TimeDelta Minutes(int64_t n) { return Seconds(n * 60); }

std::ostream& operator<<(std::ostream& out, TimeDelta delta);

// A point on the monotonic clock.
class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  static TimeTicks Now();

  // Null is simply a count of zero, which is also what the default constructor gives.
  constexpr bool is_null() const { return us_ == 0; }
  constexpr TimeTicks operator+(TimeDelta d) const { return TimeTicks(us_ + d.InMicroseconds()); }
  constexpr TimeTicks operator-(TimeDelta d) const { return TimeTicks(us_ - d.InMicroseconds()); }
  // Subtracting two points gives a span, while adding a span to a point gives a point. There is no
  // operator that adds two points or mixes TimeTicks with Time, so such slips do not compile.
  constexpr TimeDelta operator-(TimeTicks o) const { return Microseconds(us_ - o.us_); }
  constexpr auto operator<=>(const TimeTicks&) const = default;

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A point on the wall clock; the default value is null.
class Time {
 public:
  constexpr Time() = default;
  static Time Now();
  static Time FromTimeT(time_t t);
  static Time FromTimeSpec(const struct timespec& ts);

  constexpr bool is_null() const { return us_ == 0; }
  // Whole seconds since the epoch, rounded down; 0 for a null time.
  time_t ToTimeT() const;
  constexpr Time operator+(TimeDelta d) const { return Time(us_ + d.InMicroseconds()); }
  constexpr Time operator-(TimeDelta d) const { return Time(us_ - d.InMicroseconds()); }
  constexpr TimeDelta operator-(Time o) const { return Microseconds(us_ - o.us_); }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t us) : us_(us) {}
  int64_t us_ = 0;  // microseconds since the epoch
};

class PlatformThreadBase {
 public:
  // Sleeps for the whole duration, resuming after signals.
  static void Sleep(TimeDelta duration);
};

// Adds nothing of its own; PlatformThread::Sleep() resolves to the inherited static function.
class PlatformThread : public PlatformThreadBase {};

}  // namespace base

#endif  // BASE_TIME_H_
