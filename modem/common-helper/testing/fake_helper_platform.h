// A simulated modem and clock behind the helpers' platform interface. Time moves only when the code
// sleeps or waits, or when a simulated chat run fails (by chat_failure_time; a port that cannot be
// opened fails at once).
#ifndef MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_
#define MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common-helper/helper_platform.h"

namespace modem_testing {

class FakeHelperPlatform : public modem::HelperPlatform {
 public:
  // chat's time-out for an expected text that never comes.
  static constexpr base::TimeDelta kChatTimeout = base::Seconds(3);
  // Far more script runs, waits and sleeps than any helper makes: past it, the code under test
  // loops without end, and the test program stops at once rather than at its time-out.
  static constexpr int kEndlessLoopCalls = 10000;

  struct AtAnswer {
    bool ok = true;
    std::string reply;
  };
  struct AtCall {
    std::string port;
    modem::AtScript script;
  };

  // "usb:2cb7:01a2": the key of a match on subsystem, vendor and model id.
  static std::string DeviceKey(const std::string& subsystem, const std::string& vendor_id,
                               const std::string& model_id) {
    return base::ToLowerASCII(subsystem + ":" + vendor_id + ":" + model_id);
  }
  static std::string DeviceKey(const modem::UdevMatch& match) {
    return DeviceKey(match.subsystem, match.vendor_id.value_or(""), match.model_id.value_or(""));
  }

  // The first AT command a script sends (its first text beginning with "AT" in any case), or "".
  static std::string FirstCommand(const modem::AtScript& script) {
    for (const std::string& text : script) {
      if (base::StartsWith(text, "AT", base::CompareCase::INSENSITIVE_ASCII)) return text;
    }
    return std::string();
  }

  // --- The simulated system, set up by the test. ---
  std::set<std::string> present_devices;                          // DeviceKey()s
  std::map<std::string, std::vector<std::string>> modem_ports;    // "vid:pid" -> ports
  std::set<std::string> dead_ports;                               // never answer
  std::set<std::string> unopenable_ports;  // cannot be opened: every script fails at once
  base::TimeDelta chat_failure_time = kChatTimeout;  // what a failing chat run costs
  std::map<std::string, AtAnswer> at_answers;                     // by FirstCommand()
  // Replaces the answer table when set.
  std::function<bool(const std::string&, const modem::AtScript&, std::string*)> at_handler;
  // Devices that appear when the time reaches the given point (checked by presence tests and
  // waits).
  std::map<std::string, base::TimeDelta> appears_at;
  std::function<int(const std::vector<std::string>&)> program_handler;  // default: exit 0
  std::function<bool(const std::string&)> reboot_handler;               // default: success
  bool lock_available = true;
  // The Nth operation that can fail (an AT script, a program, a power cycle, a wait, the lock),
  // counted from 1 over the whole run, fails (0: none): a script as chat's time-out, a program with
  // status 1, a power cycle with false, a wait with nothing, the lock as not taken.
  int fail_call = 0;

  // --- What the code did. ---
  // Every operation in order, one line each: "chat <port> <texts joined by |>[ -> failed]",
  // "run <argv joined by blanks>[ -> <status>]", "reboot <gpio>[ -> failed]",
  // "present <key>", "wait <key> <seconds>s[ -> none]", "ttys <vid>:<pid>", "lock <name>",
  // "unlock <path>", "sleep <milliseconds>ms".
  std::vector<std::string> events;
  int failable_calls = 0;
  std::string failed_event;  // the event of the operation that fail_call made fail
  std::vector<AtCall> at_calls;
  std::vector<std::vector<std::string>> programs;
  std::vector<std::string> reboots;
  std::vector<base::TimeDelta> sleeps;
  std::vector<std::string> waits;  // DeviceKey()s
  std::vector<base::TimeDelta> wait_timeouts;  // of each wait, in order
  int locks_taken = 0;
  int locks_released = 0;

  base::TimeDelta Elapsed() const { return now_ - base::TimeTicks(); }
  int AtCallsWith(const std::string& command) const {
    int count = 0;
    for (const AtCall& call : at_calls) count += FirstCommand(call.script) == command;
    return count;
  }

  // --- modem::HelperPlatform ---
  int RunProgram(const std::vector<std::string>& argv) override {
    programs.push_back(argv);
    const bool fails = FailNow();
    const int status = fails ? 1 : program_handler ? program_handler(argv) : 0;
    events.push_back("run " + base::JoinString(argv, " ") + (status ? " -> " + std::to_string(status) : ""));
    if (fails) failed_event = events.back();
    return status;
  }

  modem::AtScriptResult TryAtScript(const std::string& port, const modem::AtScript& script,
                                    std::string* reply) override {
    at_calls.push_back({port, script});
    CountCall();
    const bool fails = FailNow();
    const std::string line = "chat " + port + " " + base::JoinString(script, "|");
    if (unopenable_ports.count(port)) {
      events.push_back(line + " -> not opened");
      return modem::AtScriptResult::kPortNotOpened;
    }
    bool ok;
    std::string text;
    if (fails) {
      ok = false;
    } else if (at_handler) {
      ok = at_handler(port, script, &text);
    } else {
      const auto it = at_answers.find(FirstCommand(script));
      ok = !dead_ports.count(port) && it != at_answers.end() && it->second.ok;
      if (ok) text = it->second.reply;
    }
    events.push_back(line + (ok ? "" : " -> failed"));
    if (fails) failed_event = events.back();
    if (!ok) {
      now_ = now_ + chat_failure_time;
      return modem::AtScriptResult::kFailed;
    }
    if (reply) *reply = text.substr(0, modem::kMaxAtReplySize);
    return modem::AtScriptResult::kCompleted;
  }

  bool IsDevicePresent(const modem::UdevMatch& match) override {
    events.push_back("present " + DeviceKey(match));
    return Present(DeviceKey(match));
  }

  bool WaitForDevice(const modem::UdevMatch& match, base::TimeDelta timeout) override {
    const std::string key = DeviceKey(match);
    waits.push_back(key);
    wait_timeouts.push_back(timeout);
    CountCall();
    const std::string line = "wait " + key + " " + std::to_string(timeout.InSeconds()) + "s";
    if (FailNow()) {
      events.push_back(line + " -> none");
      failed_event = events.back();
      now_ = now_ + timeout;
      return false;
    }
    if (Present(key)) {
      events.push_back(line);
      return true;
    }
    const auto it = appears_at.find(key);
    if (it != appears_at.end() && it->second <= Elapsed() + timeout) {
      now_ = base::TimeTicks() + it->second;
      events.push_back(line);
      return true;
    }
    events.push_back(line + " -> none");
    now_ = now_ + timeout;
    return false;
  }

  std::vector<std::string> FindModemTtys(const std::string& vendor_id,
                                         const std::string& model_id) override {
    events.push_back("ttys " + vendor_id + ":" + model_id);
    const auto it = modem_ports.find(vendor_id + ":" + model_id);
    return it == modem_ports.end() ? std::vector<std::string>() : it->second;
  }

  bool RebootModemSysfs(const std::string& gpio) override {
    reboots.push_back(gpio);
    const bool fails = FailNow();
    const bool ok = !fails && (reboot_handler ? reboot_handler(gpio) : true);
    events.push_back("reboot " + gpio + (ok ? "" : " -> failed"));
    if (fails) failed_event = events.back();
    return ok;
  }

  std::unique_ptr<modem::PowerOverrideLock> TakePowerOverrideLock(
      const std::string& name) override {
    const bool fails = FailNow();
    events.push_back("lock " + name + (fails || !lock_available ? " -> not taken" : ""));
    if (fails) failed_event = events.back();
    if (fails || !lock_available) return nullptr;
    ++locks_taken;
    return std::make_unique<modem::PowerOverrideLock>(base::FilePath("/lock/" + name));
  }

  void ReleasePowerOverrideLock(std::unique_ptr<modem::PowerOverrideLock> lock) override {
    if (!lock) return;
    events.push_back("unlock " + lock->path().value());
    ++locks_released;
  }

  void Sleep(base::TimeDelta duration) override {
    sleeps.push_back(duration);
    events.push_back("sleep " + std::to_string(duration.InMilliseconds()) + "ms");
    CountCall();
    now_ = now_ + duration;
  }

  base::TimeTicks Now() override { return now_; }

 private:
  bool FailNow() { return ++failable_calls == fail_call; }

  void CountCall() {
    if (++calls_ <= kEndlessLoopCalls) return;
    ADD_FAILURE() << "more than " << kEndlessLoopCalls
                  << " AT scripts, waits and sleeps: an endless loop";
    std::abort();
  }

  bool Present(const std::string& key) const {
    if (present_devices.count(key)) return true;
    const auto it = appears_at.find(key);
    return it != appears_at.end() && it->second <= Elapsed();
  }

  base::TimeTicks now_;
  int calls_ = 0;
};

// The failure sweep: runs a flow once as set up, then once more for each operation of that run
// that can fail, with that operation failing (fail_call). Each run gets a fresh platform from
// `setup` and gives its exit status from `run`. Every failure must either end the run with a
// non-zero status, or be followed by another try of the same operation, or be one that the flow
// tolerates (its event holds one of the `tolerated` texts); the lock is always released. Returns
// the number of failure points.
template <typename Setup, typename Run>
int SweepFailurePoints(Setup setup, Run run, const std::vector<std::string>& tolerated = {}) {
  int points = 0;
  {
    FakeHelperPlatform good;
    setup(good);
    EXPECT_EQ(run(good), 0) << "the flow without failures";
    points = good.failable_calls;
  }
  for (int call = 1; call <= points; ++call) {
    FakeHelperPlatform platform;
    setup(platform);
    platform.fail_call = call;
    const int status = run(platform);
    SCOPED_TRACE(testing::Message() << "failure " << call << " of " << points << ": "
                                    << platform.failed_event << "\n  "
                                    << base::JoinString(platform.events, "\n  "));
    EXPECT_FALSE(platform.failed_event.empty());
    EXPECT_EQ(platform.locks_taken, platform.locks_released) << "the lock is released";
    if (status != 0) continue;
    const std::string& failed = platform.failed_event;
    const std::string operation = failed.substr(0, failed.rfind(" -> "));
    const auto at = std::find(platform.events.begin(), platform.events.end(), failed);
    const bool tried_again = std::find(at, platform.events.end(), operation) != platform.events.end();
    bool accepted = false;
    for (const std::string& text : tolerated) accepted |= failed.find(text) != std::string::npos;
    EXPECT_TRUE(tried_again || accepted) << "a failure that reports success";
  }
  return points;
}

}  // namespace modem_testing

#endif  // MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_
