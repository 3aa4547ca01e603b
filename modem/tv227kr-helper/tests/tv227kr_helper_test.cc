/*
 * Checks how the helper reads versions, flashes images, verifies a restart and applies a
 * customisation file, all against a simulated module. The fixture reduces an AT script to a key
 * and looks up its answer, while program runs go to a replaceable handler. Tests change answers,
 * silence keys or swap handlers, start an action and compare the recorded scripts, programs,
 * sleeps, waits, locks and log lines. Table-driven tests run their cases on one fixture, so each
 * loop first resets the state that earlier cases may have left and only then calls the case's
 * setup.
 */
#include "tv227kr-helper/tv227kr_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_helper_platform.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using modem_testing::FakeHelperPlatform;
using namespace std::string_literals;
using Argv = std::vector<std::string>;
using LogLines = std::vector<std::pair<std::string, std::string>>;

// The module's answers as chat echoes them (it drops carriage returns). Invented values: only
// the reply patterns are known, and the values follow their shape.
const std::string kVersionReply =
    "AT+CGMR?\n+CGMR: \"TV227KRM.01.02\"\n\nOK\nAt+GTSAPFWVER?\n+GTSAPFWVER: \"A34\"\n\nOK\n"
    "AT\nOK\n";
// Reply to the second version form. The helper reports the part of the package name after the
// underscore, so "TV227KR_A05" gives "A05"; a name without an underscore gives "A02" whatever it
// ends in.
std::string PackageReply(const std::string& package) {
  return "AT+CGMR?\n+CGMR: \"TV227KRM.01.02\"\n\nOK\nAT+GTPKGVER?\n+GTPKGVER: \"" + package +
         "\"\n\nOK\nAT\nOK\n";
}
const std::string kOemReply = "at+GTCFGELEMVER?\n+GTCFGELEMVER: 160x.0003\n\nOK\n";

// Putting this key into present_devices makes the helper see the module in flash mode. kTtyNormal
// below is the device it waits for after a restart.
const std::string kUsbBootloader = FakeHelperPlatform::DeviceKey("usb", "2cb7", "d00d");
const std::string kTtyNormal = FakeHelperPlatform::DeviceKey("tty", "2cb7", "01a0");

// Script keys: both version forms begin with "AT+CGMR?" and the open script has no command, so
// the simulated module tells scripts apart by these.
constexpr char kOpen[] = "open";
// Keys are compared exactly, so the mixed upper and lower case has to match what the helper sends.
constexpr char kVersionFirstForm[] = "At+GTSAPFWVER?";
constexpr char kVersionSecondForm[] = "AT+GTPKGVER?";
constexpr char kOemQuery[] = "at+GTCFGELEMVER?";
constexpr char kSimLockQuery[] = "AT+GTSMLK?";
constexpr char kSimBackup[] = "at+syscmd=odm_upgrader backup";
constexpr char kBootloaderSwitch[] = "at+syscmd=sys_reboot bootloader";

// Whether this process has a controlling terminal: without one, /dev/tty cannot be opened (ENXIO).
bool HasControllingTerminal() {
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  // The descriptor is closed only when the open succeeded, so errno still comes from the open. A
  // failure other than ENXIO counts as having a terminal, which keeps an unclear answer from
  // passing as "none".
  return fd >= 0 || errno != ENXIO;
}

// Runs `body` in a forked child that leads a session of its own without a controlling terminal,
// as a daemon's child may: the first terminal it opens without O_NOCTTY becomes its own. Returns
// the body's result, 100 when the child could not get there, -1 when it did not exit normally.
int RunAsSessionLeader(const std::function<int()>& body) {
  // Buffered output is written out before the fork, or the child would inherit a copy and could
  // print it a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A freshly forked child does not lead a process group, which setsid requires; the new session
    // starts without a controlling terminal. Leaving through _exit keeps the child from returning
    // into the test and from running the parent's exit handlers.
    if (setsid() < 0 || HasControllingTerminal()) _exit(100);
    _exit(body());
  }
  int status = 0;
  // A body that crashes ends by a signal, so WIFEXITED is false and the result is -1 rather than a
  // status that could be taken for success.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Reduces a script to the text that the answer table is keyed by. A version script reads ECHO, ON,
// an empty entry, "AT+CGMR?", "+CGMR:", "At+GTSAPFWVER?", so index 5 is the second command, the
// first one in which the two forms differ.
std::string ScriptKey(const modem::AtScript& script) {
  const std::string command = FakeHelperPlatform::FirstCommand(script);
  if (command.empty()) return kOpen;
  if (command == "AT+CGMR?") return script[5];
  return command;
}

// A running module with two AT ports and a locked SIM (the SIM-lock query never sees "ERROR"),
// answering every script by its key; firmware below a temporary directory.
class Tv227krTest : public ::testing::Test {
 protected:
  Tv227krTest() : helper_(platform_) {
    platform_.modem_ports["2cb7:01a0"] = {"/dev/ttyUSB0", "/dev/ttyUSB2"};
    // The SIM-lock query has no entry on purpose: without an answer it fails, and the helper takes
    // that for a locked SIM.
    answers_ = {
        {kOpen, ""},
        {"AT", "AT\nOK\n"},
        {kVersionFirstForm, kVersionReply},
        {kVersionSecondForm, PackageReply("TV227KR_A05")},
        {kOemQuery, kOemReply},
        {kSimBackup, "OK\n"},
        {kBootloaderSwitch, ""},
    };
    // Returning false stands for a chat run that failed. The hook is called before the lookups, so
    // it also runs for a script that is then refused.
    platform_.at_handler = [this](const std::string& port, const modem::AtScript& script,
                                  std::string* reply) {
      const std::string key = ScriptKey(script);
      if (on_script_) on_script_(key);
      // A bare key silences the script on both ports, while "/dev/ttyUSB0 AT" silences the probe
      // on the first port only.
      if (silent_.count(key) || silent_.count(port + " " + key)) return false;
      const auto it = answers_.find(key);
      // A script without an entry fails just like a silenced one, so a test that expects success
      // has to add an answer for each further command it sends.
      if (it == answers_.end()) return false;
      *reply = it->second;
      return true;
    };
    // Switched to its bootloader, the module shows up there; restarted, it comes back.
    on_script_ = [this](const std::string& key) {
      if (key == kBootloaderSwitch) platform_.present_devices.insert(kUsbBootloader);
    };
    // Only the reboot command changes the devices; other program runs succeed with no effect.
    // Flashing therefore leaves the module in its bootloader until the restart.
    restart_ = [this](const Argv& argv) {
      if (argv == Argv{"/usr/bin/fastboot", "reboot"}) {
        platform_.present_devices.erase(kUsbBootloader);
        platform_.present_devices.insert(kTtyNormal);
      }
      return 0;
    };
    platform_.program_handler = restart_;
  }

  // Only joins the path and creates nothing, which lets a test name a file that does not exist.
  // Image below does create its file.
  std::string Dir(const std::string& type) { return dir_.path().Append(type).value(); }
  std::string Image(const std::string& type, const std::string& file) {
    return dir_.Make(type + "/" + file, "image").value();
  }
  Argv Fastboot(const std::string& partition, const std::string& image) {
    return {"/usr/bin/fastboot", "flash", partition, image};
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (const auto& call : platform_.at_calls) keys.push_back(ScriptKey(call.script));
    return keys;
  }

  // Runs a flash action through the same entry point as the program, locking and restart included,
  // and returns its exit status: 0 on success, 1 on failure.
  int Flash(const std::string& list, const std::string& version = "") {
    modem::HelperFlags flags;
    flags.flash_fw = list;
    flags.fw_version = version;
    return modem::RunHelperAction(flags, helper_, platform_, stdout);
  }

  platform_test::TempDir dir_;
  FakeHelperPlatform platform_;
  std::map<std::string, std::string> answers_;
  std::set<std::string> silent_;  // keys, or "<port> <key>", that time out
  // May be null; the handler checks before calling it. Called with the script's key, so a test can
  // change the platform in the middle of a run.
  std::function<void(const std::string&)> on_script_;
  // Kept apart from the platform so that a test which replaced program_handler can put the default
  // back between cases.
  std::function<int(const Argv&)> restart_;
  // Must stay below platform_: members are built in the order of declaration, and the helper's
  // constructor receives the platform.
  tv227kr::Tv227krHelper helper_;
  modem_testing::LogCapture log_;
};

// Calls GetFirmwareInfoLines directly and compares the lines, the exact order of scripts and the
// pauses. The forms yield "ap" differently: the first keeps the text after the colon as it stands,
// with its space and quotes, while the second gives the bare suffix of the package name.
TEST_F(Tv227krTest, VersionReplies) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool ok;
    modem::FirmwareInfoLines lines;
    std::vector<std::string> keys;  // the scripts run, in order
    LogLines log;
    int pauses = 0;  // 100 ms sleeps
  };
  const std::string main = "TV227KRM.01.02";
  // The scripts of a read on the first port with the configuration element asked for n times.
  const auto oem_queries = [](int n) {
    // A read on one port is a probe, one version script and then the repeated query.
    std::vector<std::string> keys = {"AT", kVersionFirstForm};
    keys.insert(keys.end(), n, kOemQuery);
    return keys;
  };
  const std::vector<Case> cases = {
      {"first form",
       [] {},
       true,
       {{"main", main}, {"oem", "160x.0003"}, {"ap", " \"A34\""}},
       {"AT", kVersionFirstForm, kOemQuery},
       {}},
      {"first form times out, second form used",
       [this] { silent_.insert(kVersionFirstForm); },
       true,
       {{"main", main}, {"oem", "160x.0003"}, {"ap", "A05"}},
       {"AT", kVersionFirstForm, kVersionSecondForm, kOemQuery},
       {}},
      {"package version without an underscore keeps A02",
       [this] {
         silent_.insert(kVersionFirstForm);
         answers_[kVersionSecondForm] = PackageReply("TV227KRA05");
       },
       true,
       {{"main", main}, {"oem", "160x.0003"}, {"ap", "A02"}},
       {"AT", kVersionFirstForm, kVersionSecondForm, kOemQuery},
       {}},
      {"no main version on the first port",
       [this] {
         // The first port refuses the first form, and its second form answers without a main
         // version. The configuration element is still asked for there, but the read then starts
         // again on the second port, whose values win: "ap" is A34 and not A07.
         silent_.insert("/dev/ttyUSB0 " + std::string(kVersionFirstForm));
         answers_[kVersionSecondForm] = "AT+CGMR?\nERROR\n+GTPKGVER: \"X_A07\"\nOK\n";
       },
       true,
       {{"main", main}, {"oem", "160x.0003"}, {"ap", " \"A34\""}},
       {"AT", kVersionFirstForm, kVersionSecondForm, kOemQuery, "AT", kVersionFirstForm,
        kOemQuery},
       {}},
      {"configuration element refused for 10 s",
       [this] { silent_.insert(kOemQuery); },
       true,
       {{"main", main}, {"oem", ""}, {"ap", " \"A34\""}},
       {"AT", kVersionFirstForm, kOemQuery, kOemQuery, kOemQuery, kOemQuery},
       {{"ERROR", "Couldn't get OEM info from /dev/ttyUSB0"}}},
      {"configuration element refused, 1 s a refusal: asked until 10 s have passed",
       [this] {
         silent_.insert(kOemQuery);
         // Ten refusals of one second each use up the 10 seconds, so exactly ten queries are
         // expected.
         platform_.chat_failure_time = base::Seconds(1);
       },
       true,
       {{"main", main}, {"oem", ""}, {"ap", " \"A34\""}},
       oem_queries(10),
       {{"ERROR", "Couldn't get OEM info from /dev/ttyUSB0"}}},
      {"port gone after the version reply: asked every 100 ms for 10 s, logged once",
       [this] {
         on_script_ = [this](const std::string& key) {
           // The port disappears while its version script is being answered, so the main version
           // is still read and only the following queries find no port. One query comes before the
           // first pause and 100 pauses of 100 ms make 10 s, which gives 101 queries.
           if (key == kVersionFirstForm) platform_.unopenable_ports.insert("/dev/ttyUSB0");
         };
       },
       true,
       {{"main", main}, {"oem", ""}, {"ap", " \"A34\""}},
       oem_queries(101),
       {{"ERROR", "Couldn't get OEM info from /dev/ttyUSB0"}},
       100},
      {"two configuration-element lines: the last one wins",
       [this] {
         answers_[kOemQuery] =
             "at+GTCFGELEMVER?\n+GTCFGELEMVER: 160x.0003\n+GTCFGELEMVER: 1601.0004\nOK\n";
       },
       true,
       {{"main", main}, {"oem", "1601.0004"}, {"ap", " \"A34\""}},
       oem_queries(1),
       {}},
      {"probe and versions failing",
       [this] {
         // The probe is silenced on the first port only. The second port passes it and then fails
         // both version forms, which leaves no port to read from, so the call returns false and
         // the lines stay empty.
         silent_.insert("/dev/ttyUSB0 AT");
         silent_.insert(kVersionFirstForm);
         silent_.insert(kVersionSecondForm);
       },
       false,
       {},
       {"AT", "AT", kVersionFirstForm, kVersionSecondForm},
       {{"ERROR", "Couldn't get TTY port from /dev/ttyUSB0"},
        {"ERROR", "Couldn't get version info from /dev/ttyUSB2"},
        {"ERROR", "Cannot get version from any TTY."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the defaults that a setup may have changed. The log is not cleared: the count
    // after the loop covers the cases together.
    platform_.at_calls.clear();
    platform_.sleeps.clear();
    platform_.unopenable_ports.clear();
    platform_.chat_failure_time = FakeHelperPlatform::kChatTimeout;
    // Removes the hook of an earlier case, which would otherwise make the port vanish again.
    on_script_ = nullptr;
    answers_[kVersionSecondForm] = PackageReply("TV227KR_A05");
    answers_[kOemQuery] = kOemReply;
    silent_.clear();
    c.setup();
    modem::FirmwareInfoLines lines;
    EXPECT_EQ(helper_.GetFirmwareInfoLines(&lines), c.ok);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Keys(), c.keys);
    for (const auto& [level, message] : c.log) EXPECT_TRUE(log_.Has(level, message)) << message;
    // A refused query is asked again without pause; only a missing port makes the loop wait.
    EXPECT_EQ(platform_.sleeps, std::vector<base::TimeDelta>(c.pauses, base::Milliseconds(100)));
  }
  // The missing port was logged once, not on each of its 101 passes.
  EXPECT_EQ(log_.Count("ERROR", "Could not open modem for AT commands"), 1);
}

// A module as strict as the real one: running, it answers on its second AT port only (the first
// never does) and shows its serial devices; the bootloader switch turns it into the bootloader
// device, which has no AT port; "fastboot reboot" brings it back running. Its SIM is locked.
void SetUpStrictModule(FakeHelperPlatform& platform) {
  platform.modem_ports["2cb7:01a0"] = {"/dev/ttyUSB0", "/dev/ttyUSB2"};
  platform.present_devices = {kTtyNormal};
  // The SIM-lock query is left out, so it fails and the SIM counts as locked. "AT+FOO=1" and
  // "ATE0" are the two commands that the customisation file of the whole-run test sends.
  const std::map<std::string, std::string> answers = {
      {kOpen, ""},
      {"AT", "AT\nOK\n"},
      {kVersionFirstForm, kVersionReply},
      {kVersionSecondForm, PackageReply("TV227KR_A05")},
      {kOemQuery, kOemReply},
      {"AT+FOO=1", "OK\n"},
      {"ATE0", "OK\n"},
      {kBootloaderSwitch, ""},
  };
  // The answers are captured by value because the handler outlives this function. The platform is
  // captured by reference and has to live as long as its handler.
  platform.at_handler = [&platform, answers](const std::string& port, const modem::AtScript& script,
                                             std::string* reply) {
    const auto it = answers.find(ScriptKey(script));
    // In its bootloader the module answers nothing, so a helper that sent an AT script between the
    // switch and the restart would fail here.
    if (port == "/dev/ttyUSB0" || it == answers.end() || platform.present_devices.count(kUsbBootloader)) {
      return false;
    }
    *reply = it->second;
    // Replaces the whole set, so the serial device vanishes at the moment the bootloader device
    // appears.
    if (it->first == kBootloaderSwitch) platform.present_devices = {kUsbBootloader};
    return true;
  };
  platform.program_handler = [&platform](const Argv& argv) {
    if (argv == Argv{"/usr/bin/fastboot", "reboot"}) platform.present_devices = {kTtyNormal};
    return 0;
  };
}

// Compares the complete sequence of platform events in a run that mixes images, a customisation
// file and an unknown type, then repeats the run with failures injected at its steps.
TEST_F(Tv227krTest, WholeFlashRunWithRestartVerificationAndCustomisation) {
  const std::string mibib = Image("main", "partition_complete_p4K_b256K.mbn");
  const std::string sbl = Image("main", "sbl1.mbn");
  const std::string modem_image = Image("main", "NON-HLOS.ubi");
  const std::string aboot = Image("ap", "appsboot.mbn");
  const std::string system = Image("ap", "mdm9607-sysfs.ubi");
  // Only "AT+FOO=1" and "ATE0" are sent from this file. " ATSKIP" starts with a space, one line is
  // blank and the last does not begin with "AT".
  const std::string oem = dir_.Make("oem.cfg", "AT+FOO=1\r\n ATSKIP\r\n\r\nATE0\nnot a command\n").value();
  // Builds its own helper on the platform it is given, because the failure sweep below calls it as
  // well.
  auto run = [&](FakeHelperPlatform& platform) {
    tv227kr::Tv227krHelper helper(platform);
    modem::HelperFlags flags;
    // The customisation is listed between the images but is applied only after the restart, since
    // it needs a running module that answers AT commands. The unknown type does not fail the run.
    flags.flash_fw = "main:" + Dir("main") + ",oem:" + oem + ",bogus:/x,ap:" + Dir("ap");
    flags.fw_version = "main:TV227KRM.01.02";
    return modem::RunHelperAction(flags, helper, platform, stdout);
  };
  FakeHelperPlatform platform;
  SetUpStrictModule(platform);
  ASSERT_EQ(run(platform), 0);
  const std::string dead = "chat /dev/ttyUSB0 ";
  const std::string port = "chat /dev/ttyUSB2 ";
  const std::string probe = "ECHO|ON||AT|OK|";
  const std::string version = "ECHO|ON||AT+CGMR?|+CGMR:|At+GTSAPFWVER?|+GTSAPFWVER:|AT|OK|";
  const std::string oem_query = "ECHO|ON|ABORT|ERROR||at+GTCFGELEMVER?|OK|";
  // Both image types are flashed before a single restart, and the lock spans the run from its
  // first event to its last.
  const std::vector<std::string> expected = {
      "lock tv227kr-helper",
      // First pass: main, to the bootloader over the port that answers.
      "present usb:2cb7:d00d",
      "ttys 2cb7:01a0",
      dead + "ECHO|ON| -> failed",
      port + "ECHO|ON|",
      port + "ECHO|ON||AT+GTSMLK?|ERROR| -> failed",
      port + "ECHO|ON||at+syscmd=sys_reboot bootloader|",
      "run /usr/bin/fastboot flash mibib " + mibib,
      "run /usr/bin/fastboot flash sbl " + sbl,
      "run /usr/bin/fastboot flash modem " + modem_image,
      // ap: already in the bootloader.
      "present usb:2cb7:d00d",
      "run /usr/bin/fastboot flash aboot " + aboot,
      "run /usr/bin/fastboot flash system " + system,
      // The restart.
      "present usb:2cb7:d00d",
      "run /usr/bin/fastboot reboot",
      "sleep 30000ms",
      // Second pass: main's version, then the customisation.
      "wait tty:2cb7:01a0 30s",
      "ttys 2cb7:01a0",
      "sleep 500ms",
      dead + probe + " -> failed",
      port + probe,
      "ttys 2cb7:01a0",
      dead + probe + " -> failed",
      port + probe,
      port + version,
      port + oem_query,
      "ttys 2cb7:01a0",
      dead + probe + " -> failed",
      port + probe,
      port + "ECHO|ON||AT+FOO=1|OK|",
      port + "ECHO|ON||ATE0|OK|",
      "unlock /lock/tv227kr-helper",
  };
  EXPECT_EQ(platform.events, expected);

  // Tolerated: the dead port; the SIM-lock query (a failure means a locked SIM); the first version
  // form (the second one follows).
  const int points = modem_testing::SweepFailurePoints(
      SetUpStrictModule, run, {"/dev/ttyUSB0 ", "AT+GTSMLK?", "At+GTSAPFWVER?"});
  EXPECT_EQ(points, 22);
  std::printf("failure sweep: %d points\n", points);
}

// Flash mode depends on the bootloader's USB device being present, so inserting its key changes
// the answer. Clearing the attach APN reports success without sending a script.
TEST_F(Tv227krTest, FlashModeIsTheBootloaderAndClearAttachApnDoesNothing) {
  EXPECT_FALSE(helper_.IsInFlashMode());
  platform_.present_devices.insert(kUsbBootloader);
  EXPECT_TRUE(helper_.IsInFlashMode());
  modem::HelperFlags flags;
  flags.clear_attach_apn = "7248391b-ad39-43fa-900c-1972e0060d53";
  EXPECT_EQ(modem::RunHelperAction(flags, helper_, platform_, stdout), 0);
  EXPECT_TRUE(platform_.at_calls.empty());
}

// The module starts in its bootloader, so no AT script is needed to get there. The firmware types
// follow the order of the list, ap before main.
TEST_F(Tv227krTest, ImagesAreFlashedInListAndTableOrderThenTheModuleRestarts) {
  platform_.present_devices.insert(kUsbBootloader);
  const std::string aboot = Image("ap", "appsboot.mbn");
  const std::string system = Image("ap", "mdm9607-sysfs.ubi");
  // Created before sbl yet flashed after it: within a type the helper's partition table sets the
  // order, not the age of the files.
  const std::string modem_image = Image("main", "NON-HLOS.ubi");
  const std::string sbl = Image("main", "sbl1.mbn");
  // Replaces the fixture's handler to look at the lock during each program run. The reboot still
  // has to remove the bootloader device.
  platform_.program_handler = [&](const Argv& argv) {
    // The lock is held while fastboot runs.
    EXPECT_EQ(platform_.locks_taken - platform_.locks_released, 1) << argv[1];
    if (argv[1] == "reboot") platform_.present_devices.erase(kUsbBootloader);
    return 0;
  };
  EXPECT_EQ(Flash("ap:" + Dir("ap") + ",bogus:/x,main:" + Dir("main")), 0);
  EXPECT_EQ(platform_.programs, (std::vector<Argv>{Fastboot("aboot", aboot),
                                                   Fastboot("system", system),
                                                   Fastboot("sbl", sbl),
                                                   Fastboot("modem", modem_image),
                                                   {"/usr/bin/fastboot", "reboot"}}));
  EXPECT_EQ(platform_.sleeps, std::vector<base::TimeDelta>{base::Seconds(30)});
  // Without a main version nothing is checked afterwards.
  EXPECT_TRUE(platform_.waits.empty());
  EXPECT_TRUE(platform_.at_calls.empty());
  EXPECT_EQ(platform_.locks_released, 1);
  // Partitions without a file are skipped with a note, and the unknown type is logged as an error;
  // neither changes the exit status of 0. The post-update step is announced for the unknown type
  // too.
  for (const auto& [level, message] : LogLines{
           {"INFO", "Flashing 'ap' firmware"},
           {"INFO", "Flashing '" + aboot + "' as 'aboot'"},
           {"INFO", "Skipping 'boot': file 'mdm9607-boot.img' not available."},
           {"ERROR", "Unknown firmware type 'bogus' (for '/x')"},
           {"INFO", "Skipping 'mibib': file 'partition_complete_p4K_b256K.mbn' not available."},
           {"INFO", "Rebooting modem"},
           {"INFO", "Performing post-update for 'ap' firmware"},
           {"INFO", "Performing post-update for 'bogus' firmware"},
           {"INFO", "Performing post-update for 'main' firmware"},
       }) {
    EXPECT_TRUE(log_.Has(level, message)) << message;
  }
}

TEST_F(Tv227krTest, RunningModuleIsSwitchedToItsBootloaderOverAt) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    int status;
    std::vector<std::string> keys;
    std::vector<base::TimeDelta> sleeps;
    LogLines log;
  };
  // The SIM-lock script waits for "ERROR", so an answer means an unlocked SIM and a failed script
  // a locked one. Only an unlocked SIM is backed up, followed by a pause of 3 s before the switch.
  // The 30 s pause belongs to the restart after flashing.
  const std::vector<Case> cases = {
      {"locked SIM",
       [] {},
       0,
       {kOpen, kSimLockQuery, kBootloaderSwitch},
       {base::Seconds(30)},
       {}},
      {"unlocked SIM backed up",
       [this] { answers_[kSimLockQuery] = "ERROR\n"; },
       0,
       {kOpen, kSimLockQuery, kSimBackup, kBootloaderSwitch},
       {base::Seconds(3), base::Seconds(30)},
       {{"INFO", "SIM is unlocked"}}},
      {"SIM backup failing",
       [this] {
         // A failed backup ends the run before the switch, and the second port is not tried: the
         // keys stop at the backup.
         answers_[kSimLockQuery] = "ERROR\n";
         silent_.insert(kSimBackup);
       },
       1,
       {kOpen, kSimLockQuery, kSimBackup},
       {},
       {{"ERROR", "SIM backup failed"}}},
      {"switch failing on the first port, done on the second",
       [this] { silent_.insert("/dev/ttyUSB0 " + std::string(kBootloaderSwitch)); },
       0,
       {kOpen, kSimLockQuery, kBootloaderSwitch, kOpen, kSimLockQuery, kBootloaderSwitch},
       {base::Seconds(30)},
       {}},
      {"first port not opening, switch failing",
       [this] {
         // The open script fails on the first port, so nothing more is sent there. The switch is
         // silenced on both ports, which leaves the second port to fail as well.
         silent_.insert("/dev/ttyUSB0 " + std::string(kOpen));
         silent_.insert(kBootloaderSwitch);
       },
       1,
       {kOpen, kOpen, kSimLockQuery, kBootloaderSwitch},
       {},
       {{"ERROR", "Couldn't get TTY port from /dev/ttyUSB0"},
        {"ERROR", "Switching to bootloader mode failed."}}},
  };
  const std::string modem_image = Image("main", "NON-HLOS.ubi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.at_calls.clear();
    platform_.programs.clear();
    platform_.sleeps.clear();
    // After a failed case the hook may have left the bootloader device in place. The next run
    // would then find the module already switched and send no scripts.
    platform_.present_devices.clear();
    answers_.erase(kSimLockQuery);
    silent_.clear();
    c.setup();
    EXPECT_EQ(Flash("main:" + Dir("main")), c.status);
    EXPECT_EQ(Keys(), c.keys);
    std::vector<Argv> programs;
    // When the switch fails, no program may run, neither a flash nor the reboot.
    if (c.status == 0) programs = {Fastboot("modem", modem_image), {"/usr/bin/fastboot", "reboot"}};
    EXPECT_EQ(platform_.programs, programs);
    EXPECT_EQ(platform_.sleeps, c.sleeps);
    for (const auto& [level, message] : c.log) EXPECT_TRUE(log_.Has(level, message)) << message;
  }
  // Five cases take the lock once each, and the failing ones have to give it back too.
  EXPECT_EQ(platform_.locks_taken, 5);
  EXPECT_EQ(platform_.locks_released, 5);
}

TEST_F(Tv227krTest, FastbootFailureEndsTheRunAndReleasesTheLock) {
  platform_.present_devices.insert(kUsbBootloader);
  Image("main", "sbl1.mbn");
  Image("main", "NON-HLOS.ubi");
  platform_.program_handler = [](const Argv&) { return 1; };
  EXPECT_EQ(Flash("main:" + Dir("main"), "main:TV227KRM.01.02"), 1);
  // The sbl image comes first, and its failure stops the run before the modem image and the
  // restart.
  EXPECT_EQ(platform_.programs.size(), 1u);
  EXPECT_TRUE(log_.Has("ERROR", "'fastboot flash' failed for partition sbl"));
  EXPECT_TRUE(log_.Has("ERROR", "Flashing partition 'sbl' from 'sbl1.mbn' failed."));
  EXPECT_EQ(platform_.locks_released, 1);

  // A restart that fails ends the run as well.
  platform_.programs.clear();
  platform_.program_handler = [](const Argv& argv) { return argv[1] == "reboot" ? 1 : 0; };
  EXPECT_EQ(Flash("main:" + Dir("main"), "main:TV227KRM.01.02"), 1);
  // Two flashes succeed and the reboot fails, which makes three programs. The run must stop there:
  // a main version was given, but no wait for the ports may follow.
  EXPECT_EQ(platform_.programs.size(), 3u);
  EXPECT_TRUE(log_.Has("INFO", "Reboot failed"));
  EXPECT_TRUE(platform_.waits.empty());
  EXPECT_EQ(platform_.locks_released, 2);
}

// A matching version ends the verification after one check, while a failing one is repeated until
// three checks are done and the run returns 1. The comparison is exact: "TV227KRM.01" does not
// match a reported "TV227KRM.01.02".
TEST_F(Tv227krTest, MainVersionIsCheckedAfterTheRestart) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void()> setup;
    int status;
    // Expected number of verification passes. It gives the number of waits and also how often each
    // listed log line has to appear.
    int checks;
    LogLines log;
  };
  const std::vector<Case> cases = {
      {"reported", "main:TV227KRM.01.02", [] {}, 0, 1, {}},
      {"another version reported", "main:TV227KRM.09.09", [] {}, 1, 3,
       {{"ERROR", "Post-update verification failed, wrong version"}}},
      {"a prefix of the reported version", "main:TV227KRM.01", [] {}, 1, 3,
       {{"ERROR", "Post-update verification failed, wrong version"}}},
      {"ports never back", "main:TV227KRM.01.02",
       [this] {
         // The reboot takes the bootloader device away but brings no serial device back, so each
         // wait for the ports runs out.
         platform_.program_handler = [this](const Argv& argv) {
           if (argv[1] == "reboot") platform_.present_devices.erase(kUsbBootloader);
           return 0;
         };
       },
       1, 3,
       {{"VERBOSE1", "Waiting for modem TTYs to come back..."},
        {"INFO", "Modem TTYs never re-enumerated"}}},
      {"ports never ready", "main:TV227KRM.01.02",
       [this] { silent_.insert("AT"); }, 1, 3,
       {{"ERROR", "Modem TTYs never became ready"}}},
      {"versions not read after the restart", "main:TV227KRM.01.02",
       [this] {
         silent_.insert(kVersionFirstForm);
         silent_.insert(kVersionSecondForm);
       },
       1, 3, {{"ERROR", "Cannot get version from any TTY."}}},
  };
  // The wait for the ports is logged at verbosity 1.
  struct VerbosityOne {
    // Raised for the scope of this test and set back by the destructor, also when the test returns
    // early.
    VerbosityOne() { logging::SetVlogLevel(1); }
    ~VerbosityOne() { logging::SetVlogLevel(0); }
  } verbosity;
  Image("main", "NON-HLOS.ubi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.program_handler = restart_;
    // Starting in the bootloader keeps the switch out of these runs, so a silenced "AT" affects
    // only the checks after the restart.
    platform_.present_devices = {kUsbBootloader};
    platform_.waits.clear();
    platform_.wait_timeouts.clear();
    platform_.at_calls.clear();
    silent_.clear();
    c.setup();
    std::vector<int> logged_before;
    // The log is shared by the cases, and two of them expect the same message. Only the growth
    // during this run is compared, so the count before it is taken here.
    for (const auto& [level, message] : c.log) logged_before.push_back(log_.Count(level, message));
    EXPECT_EQ(Flash("main:" + Dir("main"), c.version), c.status);
    EXPECT_EQ(platform_.waits, std::vector<std::string>(c.checks, kTtyNormal));
    EXPECT_EQ(platform_.wait_timeouts, std::vector<base::TimeDelta>(c.checks, base::Seconds(30)));
    for (size_t i = 0; i < c.log.size(); ++i) {
      const auto& [level, message] = c.log[i];
      EXPECT_EQ(log_.Count(level, message) - logged_before[i], c.checks) << message;
    }
  }
}

// Sends a customisation file without any image: no fastboot run and no restart take place, just a
// probe and the accepted lines.
TEST_F(Tv227krTest, OemCustomizationAloneSendsItsCommandLines) {
  // A lone carriage return ends a line, so "AT+TWO" starts a new one. Lines that begin with a
  // space, "#" or a lower-case "at" are passed over, and the last line counts without a newline.
  const std::string file =
      dir_.Make("oem.txt", "AT+ONE=1\r\n AT+SKIPPED\rAT+TWO=\"x y\"\n\n# note\r\nat+lower\nAT+THREE")
          .value();
  answers_["AT+ONE=1"] = "OK\n";
  answers_["AT+TWO=\"x y\""] = "OK\n";
  answers_["AT+THREE"] = "OK\n";
  EXPECT_EQ(Flash("oem:" + file), 0);
  EXPECT_TRUE(platform_.programs.empty());
  EXPECT_EQ(Keys(), (std::vector<std::string>{"AT", "AT+ONE=1", "AT+TWO=\"x y\"", "AT+THREE"}));
  // Call 0 is the probe and call 1 the first command. The quotes and the space inside the command
  // have to reach the script unchanged, as one element.
  EXPECT_EQ(platform_.at_calls[2].script,
            (modem::AtScript{"ECHO", "ON", "", "AT+TWO=\"x y\"", "OK", ""}));
  EXPECT_TRUE(log_.Has("INFO", "Performing post-update for 'oem' firmware"));
  EXPECT_EQ(platform_.locks_released, 1);

  // A file of the largest size read is still applied.
  const std::string largest = "AT+ONE=1" + std::string(tv227kr::kMaxOemFileSize - 8, '\n');
  // "AT+ONE=1" has 8 characters, so the newlines added to it bring the file to exactly
  // kMaxOemFileSize. The blank lines send nothing.
  platform_.at_calls.clear();
  EXPECT_EQ(Flash("oem:" + dir_.Make("largest.txt", largest).value()), 0);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"AT", "AT+ONE=1"}));
}

TEST_F(Tv227krTest, OemCustomizationFailures) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void()> setup;
    LogLines log;
    bool session_leader = false;  // run by a session leader without a controlling terminal
  };
  const std::string missing = Dir("missing.txt");
  // Holds line endings only. A file without a command line is reported like one that cannot be
  // read.
  const std::string empty = dir_.Make("empty.txt", "\r\n\n").value();
  const std::string commands = dir_.Make("commands.txt", "AT+ONE=1\nAT+TWO\n").value();
  const std::string fifo = Dir("oem.fifo");
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the run.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 8 characters plus kMaxOemFileSize - 7 newlines make one byte more than the bound.
  const std::string too_large =
      dir_.Make("large.txt", "AT+ONE=1" + std::string(tv227kr::kMaxOemFileSize - 7, '\n'))
          .value();
  // The s suffix keeps the full length; a plain C string would end at the zero byte and lose the
  // rest of the file.
  const std::string zero_byte =
      dir_.Make("zero.txt", "AT+ONE=1\nAT+SAFE\0;AT+CFUN=0\nAT+TWO\n"s).value();
  const auto unreadable = [](const std::string& path) {
    return LogLines{{"ERROR", "Cannot read OEM customization file '" + path + "'."},
                    {"ERROR", "Cannot read OEM config file " + path}};
  };
  // A pseudo-terminal's slave linked in the file's place.
  const std::string terminal = Dir("oem.tty");
  // O_NOCTTY keeps the terminal from becoming the test process's own. The master stays open until
  // the cases are done, because the slave is usable only while it exists.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave has to be granted and unlocked before it can be opened. A failure in the chain gives
  // a null pointer, which the assertion below reports.
  const char* slave =
      master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  ASSERT_NE(slave, nullptr) << "no pseudo-terminal: " << strerror(errno);
  ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(slave), base::FilePath(terminal)));
  const std::vector<Case> cases = {
      {"missing file", missing, [] {},
       {{"INFO", "Invalid OEM file path:" + missing}}},
      {"no lines", empty, [] {},
       {{"ERROR", "Cannot read OEM config file " + empty}}},
      {"a command refused", commands,
       [this] { answers_["AT+ONE=1"] = "OK\n"; },
       {{"ERROR", "Couldn't set OEM configuration."}}},
      {"no port answering", commands, [this] { silent_.insert("AT"); },
       {{"ERROR", "Couldn't get TTY port from /dev/ttyUSB2"}}},
      // Only a regular file is read, and only up to the bound: nothing blocks or grows the run.
      {"a FIFO", fifo, [] {}, unreadable(fifo)},
      {"a device", "/dev/zero", [] {}, unreadable("/dev/zero")},
      // Refused without being opened: opened, it would become the helper's controlling terminal.
      {"a link to a terminal", terminal, [] {}, unreadable(terminal), true},
      {"one byte over the bound", too_large, [] {}, unreadable(too_large)},
      // A zero byte would cut the command short where chat receives it.
      {"a command line holding a zero byte", zero_byte,
       [this] {
         // The file's three lines all have an answer, so the failure has to come from the helper
         // refusing the line and not from a silent module.
         answers_["AT+ONE=1"] = "OK\n";
         answers_["AT+SAFE\0;AT+CFUN=0"s] = "OK\n";
         answers_["AT+TWO"] = "OK\n";
       },
       {{"ERROR", "Couldn't set OEM configuration."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silent_.clear();
    platform_.at_calls.clear();
    if (c.session_leader) {
      // Run in a child of its own: what it records stays there.
      const int result = RunAsSessionLeader([&] {
        // Called inside the child, so that its changes apply to the copy of the fixture that the
        // child's run uses.
        c.setup();
        if (Flash("oem:" + c.file) != 1) return 1;
        for (const auto& [level, message] : c.log) {
          if (!log_.Has(level, message)) return 2;
        }
        // Checked after the run: opening the terminal without O_NOCTTY would have made it the
        // session's controlling terminal.
        return HasControllingTerminal() ? 3 : 0;
      });
      EXPECT_EQ(result, 0) << "1: applied, 2: log lines missing, 3: the terminal became the "
                              "helper's own, 100: no session of its own";
      // The checks below read the parent's records, which the child's run did not touch.
      continue;
    }
    c.setup();
    EXPECT_EQ(Flash("oem:" + c.file), 1);
    for (const auto& [level, message] : c.log) EXPECT_TRUE(log_.Has(level, message)) << message;
    // No script may carry a zero byte, whether or not the run fails for another reason.
    for (const std::string& key : Keys()) EXPECT_EQ(key.find('\0'), std::string::npos) << key;
  }
  close(master);
  // Nine cases ran, but the one in the child released its lock in the child's copy of the
  // platform, which leaves eight here.
  EXPECT_EQ(platform_.locks_released, 8);
}

TEST_F(Tv227krTest, RunEndsEarlyWithoutAListOrALock) {
  // An entry without a colon has no path. The list is refused before the lock is taken.
  EXPECT_EQ(Flash("main"), 1);
  EXPECT_TRUE(log_.Has("ERROR", "Invalid firmware format to flash: main"));
  EXPECT_EQ(platform_.locks_taken, 0);

  // Without the lock the run has to stop before it touches the module: no script and no program.
  platform_.lock_available = false;
  EXPECT_EQ(Flash("main:" + Dir("main")), 1);
  EXPECT_TRUE(log_.Has("ERROR", "Unable to take power lock, aborting"));
  EXPECT_TRUE(platform_.at_calls.empty());
  EXPECT_TRUE(platform_.programs.empty());
}

}  // namespace
