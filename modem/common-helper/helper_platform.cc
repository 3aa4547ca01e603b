/*
 * Carries the platform calls of the real system to the modem functions and builds shared modem
 * steps on top. The SystemHelperPlatform methods mostly forward, while the free functions at the
 * end reach the modem only through the HelperPlatform reference they are given, so their scripts
 * and delays run the same way on a simulated one.
 */
#include "common-helper/helper_platform.h"

#include "base/logging.h"
#include "common-helper/gpio.h"
#include "vantle/process.h"

namespace modem {

namespace {
// Eight rounds of 500 ms make 4 s of sleep, plus the time the scripts take.
constexpr int kReadyTtyRounds = 8;
constexpr base::TimeDelta kReadyTtyDelay = base::Milliseconds(500);
constexpr base::TimeDelta kSimBackupSettleTime = base::Seconds(3);
}  // namespace

int SystemHelperPlatform::RunProgram(const std::vector<std::string>& argv) {
  vantle::ProcessImpl process;
  for (const std::string& arg : argv) process.AddArg(arg);
  // Run() gives the decoded exit code, 128 plus the signal number for a killed child and -1 when
  // the program could not be started: non-zero in both failure cases.
  return process.Run();
}

bool HelperPlatform::RunAtScript(const std::string& port, const AtScript& script,
                                 std::string* reply) {
  return AtScriptCompleted(TryAtScript(port, script, reply));
}

AtScriptResult SystemHelperPlatform::TryAtScript(const std::string& port, const AtScript& script,
                                                 std::string* reply) {
  // The modem:: prefix is needed: without it the name would find this method, which would call
  // itself without end.
  return modem::TryAtScript(port, script, reply);
}

bool SystemHelperPlatform::IsDevicePresent(const UdevMatch& match) {
  return modem::IsDevicePresent(match);
}

bool SystemHelperPlatform::WaitForDevice(const UdevMatch& match, base::TimeDelta timeout) {
  return modem::WaitForDevice(match, timeout) != nullptr;
}

std::vector<std::string> SystemHelperPlatform::FindModemTtys(const std::string& vendor_id,
                                                             const std::string& model_id) {
  return modem::FindModemTtys(vendor_id, model_id);
}

bool SystemHelperPlatform::RebootModemSysfs(const std::string& gpio) {
  return modem::RebootModemSysfs(gpio);
}

std::unique_ptr<PowerOverrideLock> SystemHelperPlatform::TakePowerOverrideLock(
    const std::string& name) {
  return modem::TakePowerOverrideLock(name);
}

void SystemHelperPlatform::ReleasePowerOverrideLock(std::unique_ptr<PowerOverrideLock> lock) {
  modem::ReleasePowerOverrideLock(std::move(lock));
}

void SystemHelperPlatform::Sleep(base::TimeDelta duration) {
  base::PlatformThread::Sleep(duration);
}

base::TimeTicks SystemHelperPlatform::Now() { return base::TimeTicks::Now(); }

// A lock that was not taken stays null and nothing is thrown, so the caller must check taken()
// before going on.
ScopedPowerOverrideLock::ScopedPowerOverrideLock(HelperPlatform& platform, const std::string& name)
    : platform_(platform), lock_(platform.TakePowerOverrideLock(name)) {
  if (!lock_) LOG(ERROR) << "Unable to take power lock, aborting";
}

// After the ECHO ON setting, the texts alternate between expected and sent: expect nothing, send
// AT, expect OK.
AtScript ProbeScript() { return {"ECHO", "ON", "", "AT", "OK", ""}; }

bool BackUpUnlockedSim(HelperPlatform& platform, const std::string& port) {
  static const AtScript kSimLockQueryScript = {"ECHO", "ON", "", "AT+GTSMLK?", "ERROR", ""};
  static const AtScript kSimBackupScript = {"ECHO", "ON", "", "at+syscmd=odm_upgrader backup",
                                            "OK", ""};
  // A query that does not complete, a port that cannot be opened included, skips the backup and
  // counts as success.
  if (!platform.RunAtScript(port, kSimLockQueryScript, nullptr)) return true;
  LOG(INFO) << "SIM is unlocked";
  if (!platform.RunAtScript(port, kSimBackupScript, nullptr)) {
    LOG(ERROR) << "SIM backup failed";
    return false;
  }
  platform.Sleep(kSimBackupSettleTime);
  return true;
}

std::optional<std::string> FindReadyTty(HelperPlatform& platform,
                                        const std::vector<std::string>& ports) {
  // The sleep comes before the first round too. Ports are tried in the given order and the first
  // to answer wins; an empty list still sleeps the full 4 s and gives none.
  for (int round = 0; round < kReadyTtyRounds; ++round) {
    platform.Sleep(kReadyTtyDelay);
    for (const std::string& port : ports) {
      if (platform.RunAtScript(port, ProbeScript(), nullptr)) return port;
    }
  }
  return std::nullopt;
}

}  // namespace modem
