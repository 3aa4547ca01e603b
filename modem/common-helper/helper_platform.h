// What the modem helpers' model logic asks of the system, behind one interface: tests replace it
// with a simulated modem and clock.
#ifndef MODEM_COMMON_HELPER_HELPER_PLATFORM_H_
#define MODEM_COMMON_HELPER_HELPER_PLATFORM_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "common-helper/power_lock.h"
#include "common-helper/tty_utils.h"
#include "common-helper/udev.h"

namespace modem {

class HelperPlatform {
 public:
  virtual ~HelperPlatform() = default;

  // Runs a program (argv[0] an absolute path) and waits for it. Its exit code; non-zero when it
  // could not be started or a signal ended it.
  virtual int RunProgram(const std::vector<std::string>& argv) = 0;
  // Runs the script on the port (TryAtScript); true when it completed. A port that cannot be
  // opened is logged.
  bool RunAtScript(const std::string& port, const AtScript& script, std::string* reply);
  // The same, telling a port that cannot be opened apart and not logging it.
  virtual AtScriptResult TryAtScript(const std::string& port, const AtScript& script,
                                     std::string* reply) = 0;
  virtual bool IsDevicePresent(const UdevMatch& match) = 0;
  // True when a matching device is present or appears within the time-out.
  virtual bool WaitForDevice(const UdevMatch& match, base::TimeDelta timeout) = 0;
  virtual std::vector<std::string> FindModemTtys(const std::string& vendor_id,
                                                 const std::string& model_id) = 0;
  virtual bool RebootModemSysfs(const std::string& gpio) = 0;
  virtual std::unique_ptr<PowerOverrideLock> TakePowerOverrideLock(const std::string& name) = 0;
  virtual void ReleasePowerOverrideLock(std::unique_ptr<PowerOverrideLock> lock) = 0;
  virtual void Sleep(base::TimeDelta duration) = 0;
  virtual base::TimeTicks Now() = 0;
};

// The real system.
class SystemHelperPlatform : public HelperPlatform {
 public:
  int RunProgram(const std::vector<std::string>& argv) override;
  AtScriptResult TryAtScript(const std::string& port, const AtScript& script,
                             std::string* reply) override;
  bool IsDevicePresent(const UdevMatch& match) override;
  bool WaitForDevice(const UdevMatch& match, base::TimeDelta timeout) override;
  std::vector<std::string> FindModemTtys(const std::string& vendor_id,
                                         const std::string& model_id) override;
  bool RebootModemSysfs(const std::string& gpio) override;
  std::unique_ptr<PowerOverrideLock> TakePowerOverrideLock(const std::string& name) override;
  void ReleasePowerOverrideLock(std::unique_ptr<PowerOverrideLock> lock) override;
  void Sleep(base::TimeDelta duration) override;
  base::TimeTicks Now() override;
};

// Takes the power-override lock named `name` and releases it when it goes out of scope. A lock
// that cannot be taken is logged at error level ("Unable to take power lock, aborting"): the
// helper then ends its run.
class ScopedPowerOverrideLock {
 public:
  ScopedPowerOverrideLock(HelperPlatform& platform, const std::string& name);
  ScopedPowerOverrideLock(const ScopedPowerOverrideLock&) = delete;
  ScopedPowerOverrideLock& operator=(const ScopedPowerOverrideLock&) = delete;
  ~ScopedPowerOverrideLock() {
    if (lock_) platform_.ReleasePowerOverrideLock(std::move(lock_));
  }
  bool taken() const { return lock_ != nullptr; }

 private:
  HelperPlatform& platform_;
  std::unique_ptr<PowerOverrideLock> lock_;
};

// The probe script: "AT" answered with "OK".
AtScript ProbeScript();

// Before the module leaves its running firmware: the SIM-lock query on `port`. When it succeeds
// (the module answered "ERROR": the SIM is unlocked), logs "SIM is unlocked", backs the SIM data
// up and gives the module 3 s. False when the backup failed, logged at error level.
bool BackUpUnlockedSim(HelperPlatform& platform, const std::string& port);

// FindReadyTty on the given platform.
std::optional<std::string> FindReadyTty(HelperPlatform& platform,
                                        const std::vector<std::string>& ports);

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_HELPER_PLATFORM_H_
