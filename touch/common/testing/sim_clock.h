#pragma once
// A clock whose waits cost nothing: they advance simulated time and are logged in a transcript.

#include "../clock.h"
#include "transcript.h"

namespace touch::testing {

class SimClock final : public Clock {
 public:
  explicit SimClock(Transcript* transcript = nullptr) : transcript_(transcript) {}

  std::chrono::nanoseconds now() override { return now_; }
  void sleep_ms(unsigned ms) override { advance(Event::Kind::kSleep, ms); }
  void sleep_us(unsigned us) override {
    now_ += std::chrono::microseconds(us);
    if (transcript_) transcript_->push_back(Event{Event::Kind::kSleepUs, {}, 0, {}, us});
  }
  void busy_wait_ms(unsigned ms) override { advance(Event::Kind::kBusyWait, ms); }

 private:
  void advance(Event::Kind kind, unsigned ms) {
    now_ += std::chrono::milliseconds(ms);
    if (transcript_) transcript_->push_back(Event{kind, {}, ms, {}});
  }

  Transcript* transcript_;
  std::chrono::nanoseconds now_{0};
};

}  // namespace touch::testing
