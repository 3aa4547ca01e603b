// A simulated modem and clock behind the helpers' platform interface. Time moves only when the code
// sleeps or waits, or when a simulated chat run fails (by chat_failure_time; a port that cannot be
// opened fails at once).
#ifndef MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_
#define MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_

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

  // --- What the code did. ---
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
    return program_handler ? program_handler(argv) : 0;
  }

  modem::AtScriptResult TryAtScript(const std::string& port, const modem::AtScript& script,
                                    std::string* reply) override {
    at_calls.push_back({port, script});
    CountCall();
    if (unopenable_ports.count(port)) return modem::AtScriptResult::kPortNotOpened;
    bool ok;
    std::string text;
    if (at_handler) {
      ok = at_handler(port, script, &text);
    } else {
      const auto it = at_answers.find(FirstCommand(script));
      ok = !dead_ports.count(port) && it != at_answers.end() && it->second.ok;
      if (ok) text = it->second.reply;
    }
    if (!ok) {
      now_ = now_ + chat_failure_time;
      return modem::AtScriptResult::kFailed;
    }
    if (reply) *reply = text.substr(0, modem::kMaxAtReplySize);
    return modem::AtScriptResult::kCompleted;
  }

  bool IsDevicePresent(const modem::UdevMatch& match) override {
    return Present(DeviceKey(match));
  }

  bool WaitForDevice(const modem::UdevMatch& match, base::TimeDelta timeout) override {
    const std::string key = DeviceKey(match);
    waits.push_back(key);
    wait_timeouts.push_back(timeout);
    CountCall();
    if (Present(key)) return true;
    const auto it = appears_at.find(key);
    if (it != appears_at.end() && it->second <= Elapsed() + timeout) {
      now_ = base::TimeTicks() + it->second;
      return true;
    }
    now_ = now_ + timeout;
    return false;
  }

  std::vector<std::string> FindModemTtys(const std::string& vendor_id,
                                         const std::string& model_id) override {
    const auto it = modem_ports.find(vendor_id + ":" + model_id);
    return it == modem_ports.end() ? std::vector<std::string>() : it->second;
  }

  bool RebootModemSysfs(const std::string& gpio) override {
    reboots.push_back(gpio);
    return reboot_handler ? reboot_handler(gpio) : true;
  }

  std::unique_ptr<modem::PowerOverrideLock> TakePowerOverrideLock(
      const std::string& name) override {
    if (!lock_available) return nullptr;
    ++locks_taken;
    return std::make_unique<modem::PowerOverrideLock>(base::FilePath("/lock/" + name));
  }

  void ReleasePowerOverrideLock(std::unique_ptr<modem::PowerOverrideLock> lock) override {
    if (lock) ++locks_released;
  }

  void Sleep(base::TimeDelta duration) override {
    sleeps.push_back(duration);
    CountCall();
    now_ = now_ + duration;
  }

  base::TimeTicks Now() override { return now_; }

 private:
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

}  // namespace modem_testing

#endif  // MODEM_COMMON_HELPER_TESTING_FAKE_HELPER_PLATFORM_H_
