/*
 * Runs the helper against a fake platform that answers AT scripts from a table and records
 * reboots, locks, programs and waits. The fixture tests mostly go through tables of cases and
 * compare the recorded calls, exit status and log lines with each row. The flow tests after them
 * compare one whole event list, so they pin the order across different kinds of calls. Many tests
 * enter through modem::RunHelperAction, which also checks that the flags lead to the right action.
 * Recorded calls and logs add up within a test unless a case clears them.
 */
#include "mz905hd-helper/mz905hd_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "fake_helper_platform.h"
#include "log_capture.h"

namespace {

using modem_testing::FakeHelperPlatform;
using Argv = std::vector<std::string>;
using LogLines = std::vector<std::pair<std::string, std::string>>;

// The module's answer to the version script as chat echoes it (carriage returns dropped).
// Invented values: only the reply patterns are known, and the values follow their shape.
std::string VersionReply(const std::string& carrier_line = "+GTCUSTPACKVER: \"235.012\"",
                         const std::string& main_line = "+GTMCFWVER: \"81600.1.3.25.18.2\"",
                         const std::string& oem_line = "+GTCFGELEMVER: \"1600.03\"") {
  // Each command's echo precedes its answer, so the parser is also shown lines that it must pass
  // over.
  return "AT+GTMCFWVER?\n" + main_line + "\n\nOK\nAT+GTCFGELEMVER?\n" + oem_line + "\n\n"
         "OK\nAT+GTCUSTPACKVER?\n" + carrier_line + "\n\nOK\nAT\nOK\n";
}

constexpr char kApnCarrier[] = "7248391b-ad39-43fa-900c-1972e0060d53";
constexpr char kClearCommand[] = "AT+CGDCONT=0,\"IPV4V6\",\"\"";
constexpr char kPostUpdateCommand[] = "AT+GTSTAGE=0,1";
const std::string kTty = FakeHelperPlatform::DeviceKey("tty", "2cb7", "0007");

// A running module with two AT ports.
class Mz905hdTest : public ::testing::Test {
 protected:
  Mz905hdTest() : helper_(platform_) {
    platform_.modem_ports["2cb7:0007"] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    platform_.present_devices = {kTty};
    // The fake finds an answer by the first command of a script, so the whole version script is
    // keyed by "AT+GTMCFWVER?" and the readiness probe by "AT".
    platform_.at_answers = {
        {"AT", {true, "AT\nOK\n"}},
        {"AT+GTMCFWVER?", {true, VersionReply()}},
        {kClearCommand, {true, "OK\n"}},
        {kPostUpdateCommand, {true, "OK\nOK\n"}},
    };
  }

  // An empty `version` gives a run without a post-update step. The GPIO "12" is what the recorded
  // reboots are compared with.
  int Flash(const std::string& list, const std::string& version = "") {
    modem::HelperFlags flags;
    flags.flash_fw = list;
    flags.fw_version = version;
    flags.power_enable_gpio = "12";
    return modem::RunHelperAction(flags, helper_, platform_, stdout);
  }

  // Declared before helper_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  FakeHelperPlatform platform_;
  mz905hd::Mz905hdHelper helper_;
  modem_testing::LogCapture log_;
};

// Only the first port's reply varies. A case that asks two ports shows that the first reply was
// taken as incomplete and the second port supplied the standard values.
TEST_F(Mz905hdTest, VersionReplies) {
  struct Case {
    std::string name;
    std::string first_port;   // the reply on /dev/ttyUSB0; the second port gives VersionReply()
    modem::FirmwareInfoLines lines;
    int ports_asked;
  };
  const modem::FirmwareInfoLines standard = {
      {"main", "81600.1.3.25.18.2"},
      {"carrier_uuid", kApnCarrier},
      {"carrier", "235.012"},
      {"oem", "1600.03"}};
  // The rejected replies each miss one pattern: "16.012" has two digits where three are needed,
  // "160.03" has three where four are needed, and the text after the quote breaks the match of the
  // whole line. The unknown id 999 is still a complete answer, reported with the carrier
  // "generic".
  const std::vector<Case> cases = {
      {"all three answers", VersionReply(), standard, 1},
      {"unknown carrier id", VersionReply("+GTCUSTPACKVER: \"999.001\""),
       {{"main", "81600.1.3.25.18.2"}, {"carrier_uuid", "generic"}, {"carrier", "999.001"},
        {"oem", "1600.03"}},
       1},
      {"two-digit carrier id", VersionReply("+GTCUSTPACKVER: \"16.012\""), standard, 2},
      {"three-digit configuration element",
       VersionReply("+GTCUSTPACKVER: \"235.012\"", "+GTMCFWVER: \"81600.1.3.25.18.2\"",
                    "+GTCFGELEMVER: \"160.03\""),
       standard, 2},
      {"text after the closing quote",
       VersionReply("+GTCUSTPACKVER: \"235.012\"", "+GTMCFWVER: \"81600\" extra"), standard, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.at_calls.clear();
    // The handler takes the place of the answer table and holds a reference to the loop's case, so
    // it must be reset once the loop is over.
    platform_.at_handler = [&c](const std::string& port, const modem::AtScript&,
                                std::string* reply) {
      *reply = port == "/dev/ttyUSB0" ? c.first_port : VersionReply();
      return true;
    };
    modem::FirmwareInfoLines lines;
    ASSERT_TRUE(helper_.GetFirmwareInfoLines(&lines));
    EXPECT_EQ(lines, c.lines);
    // One call stands for one port asked, because reading versions sends a single script to each
    // port without a probe.
    EXPECT_EQ(platform_.at_calls.size(), static_cast<size_t>(c.ports_asked));
  }
  // at_calls was cleared for the last case, so this is that case's first call.
  EXPECT_EQ(platform_.at_calls[0].script,
            (modem::AtScript{"ECHO", "ON", "", "AT+GTMCFWVER?", "+GTMCFWVER:", "AT+GTCFGELEMVER?",
                             "+GTCFGELEMVER:", "AT+GTCUSTPACKVER?", "+GTCUSTPACKVER:", "AT", "OK",
                             ""}));

  // No port answering completely: the read fails, after a line for each port that is silent.
  platform_.at_handler = nullptr;
  // The first port is silent and the second answers "235.12", whose pack part has two digits
  // instead of three. Neither port gives a full reply, for two different reasons.
  platform_.dead_ports = {"/dev/ttyUSB0"};
  platform_.at_answers["AT+GTMCFWVER?"].reply = VersionReply("+GTCUSTPACKVER: \"235.12\"");
  modem::FirmwareInfoLines lines;
  EXPECT_FALSE(helper_.GetFirmwareInfoLines(&lines));
  // Names the silent port only; the incomplete reply of the other one is dropped by the parser
  // without this message.
  EXPECT_TRUE(log_.Has("ERROR", "Couldn't get version info from /dev/ttyUSB0"));
}

TEST_F(Mz905hdTest, FlashModeIsTheDownloadMode) {
  EXPECT_FALSE(helper_.IsInFlashMode());
  // The flash mode is recognised by its own USB ids, while the running module's tty entry stays
  // present and makes no difference.
  platform_.present_devices.insert(FakeHelperPlatform::DeviceKey("usb", "8087", "07f5"));
  EXPECT_TRUE(helper_.IsInFlashMode());
}

TEST_F(Mz905hdTest, ClearAttachApn) {
  struct Case {
    std::string name;
    std::string uuid;
    std::set<std::string> dead_ports;
    int status;
    std::vector<std::string> ports_asked;
    LogLines log;
  };
  // Shows that the UUID is compared with its case: the upper-case form succeeds without a single
  // AT call.
  const std::string upper = base::ToUpperASCII(kApnCarrier);
  const std::vector<Case> cases = {
      {"another carrier", "f6118c58-54aa-4648-bd50-38056ab19ec5", {}, 0, {}, {}},
      {"upper case", upper, {}, 0, {}, {}},
      {"first port failing", kApnCarrier, {"/dev/ttyUSB0"}, 0, {"/dev/ttyUSB0", "/dev/ttyUSB1"},
       {{"INFO", "Need to clear attach APN"},
        {"ERROR", "Couldn't clear attach APN from /dev/ttyUSB0"},
        {"INFO", "Clear attach APN from /dev/ttyUSB1 Success"}}},
      {"all failing", kApnCarrier, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, 1,
       {"/dev/ttyUSB0", "/dev/ttyUSB1"},
       {{"ERROR", "Couldn't clear attach APN from /dev/ttyUSB1"},
        {"ERROR", "Clear attach APN failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.at_calls.clear();
    platform_.dead_ports = c.dead_ports;
    modem::HelperFlags flags;
    flags.clear_attach_apn = c.uuid;
    // Only the APN flag is set, so this also checks that the flag alone selects the clearing
    // action.
    EXPECT_EQ(modem::RunHelperAction(flags, helper_, platform_, stdout), c.status);
    std::vector<std::string> ports;
    for (const auto& call : platform_.at_calls) {
      ports.push_back(call.port);
      EXPECT_EQ(call.script, (modem::AtScript{"ECHO", "ON", "", kClearCommand, "OK", ""}));
    }
    EXPECT_EQ(ports, c.ports_asked);
    // The log runs on across the cases, so the last case lists just the messages that no earlier
    // case has written.
    for (const auto& [level, message] : c.log) EXPECT_TRUE(log_.Has(level, message)) << message;
  }
  // One of the four cases fails on both ports, hence one line from the caller.
  EXPECT_EQ(log_.Count("ERROR", "Clear attach APN failed"), 1);
}

// Four runs end at different steps, and their messages show the order: power cycle, list check,
// type check, lock.
TEST_F(Mz905hdTest, FlashingStopsBeforeTheToolWhenThereIsNothingToDoOrNoLock) {
  // Only an unknown type: the power cycle still comes first.
  EXPECT_EQ(Flash("dev:/fw/dev.tar"), 1);
  EXPECT_EQ(platform_.reboots, std::vector<std::string>{"12"});
  EXPECT_TRUE(log_.Has("ERROR", "Unknown firmware type 'dev' (for '/fw/dev.tar')"));
  EXPECT_TRUE(log_.Has("ERROR", "No valid firmware to flash in dev:/fw/dev.tar"));
  // The list is judged before the lock is asked for, so a list with no known type never takes it.
  EXPECT_EQ(platform_.locks_taken, 0);

  // A power cycle that fails ends the run before anything else.
  platform_.reboot_handler = [](const std::string&) { return false; };
  EXPECT_EQ(Flash("main:/fw/main.tar"), 1);
  // A failed power cycle is recorded too: one from the first run and one from this run make two.
  EXPECT_EQ(platform_.reboots.size(), 2u);
  platform_.reboot_handler = nullptr;

  // The power cycle works again and the list is valid, so the run gets as far as the refused lock.
  platform_.lock_available = false;
  EXPECT_EQ(Flash("main:/fw/main.tar"), 1);
  EXPECT_TRUE(log_.Has("ERROR", "Unable to take power lock, aborting"));

  // The lock is still unavailable, yet the message is about the format, because the list is split
  // first.
  EXPECT_EQ(Flash("main"), 1);
  EXPECT_TRUE(log_.Has("ERROR", "Invalid firmware format to flash: main"));
  // Nothing was cleared in between, so these two checks cover all four runs.
  EXPECT_TRUE(platform_.programs.empty());
  EXPECT_TRUE(platform_.at_calls.empty());
}

TEST_F(Mz905hdTest, FlashRuns) {
  struct Case {
    std::string name;
    std::string list;
    std::string version;
    int tool_status;
    int status;
    int reboots;                          // the first one before the tool included
    std::vector<std::string> at_commands;  // first commands, in order
    LogLines log;
  };
  const std::vector<std::string> post_update = {"AT", kPostUpdateCommand};
  // The version "1.2.3.3.25.18" ends in 3, 25, 18 and would be due for the step, so the cases with
  // tool status 2 and -1 show that a failed tool ends the run first. The malformed versions expect
  // four reboots: one before the tool and one after each of three failed tries.
  const std::vector<Case> cases = {
      {"the containers in list order", "oem:/fw/o.tar,bogus:/fw/b,carrier:/fw/c.tar,main:/fw/m.tar",
       "", 0, 0, 1, {}, {{"ERROR", "Unknown firmware type 'bogus' (for '/fw/b')"}}},
      {"the tool's status passed on", "main:/fw/m.tar", "main:1.2.3.3.25.18", 2, 2, 1, {}, {}},
      {"a tool that cannot start", "main:/fw/m.tar", "main:1.2.3.3.25.18", -1, -1, 1, {}, {}},
      {"a version due for the post-update step", "main:/fw/m.tar", "main:81600. 1.x.3.25.18", 0,
       0, 1, post_update,
       {{"INFO", "Waiting for TTYs..."},
        {"INFO", "Finding ready TTY..."},
        {"INFO", "Running post-update commands for version 81600. 1.x.3.25.18"}}},
      {"five segments", "main:/fw/m.tar", "main:1.2.3.25.18", 0, 1, 4, {},
       {{"ERROR", "Malformed version string -- wrong number of segments"}}},
      {"seven segments", "main:/fw/m.tar", "main:1.2.3.3.25.18.1", 0, 1, 4, {},
       {{"ERROR", "Malformed version string -- wrong number of segments"}}},
      {"a signed segment", "main:/fw/m.tar", "main:1.2.3.+3.25.18", 0, 1, 4, {},
       {{"ERROR", "Malformed version string -- could not parse segments"}}},
      {"another version", "main:/fw/m.tar", "main:1.2.3.3.25.19", 0, 0, 1, {}, {}},
      {"a version for another type only", "main:/fw/m.tar", "oem:1.2.3.3.25.18", 0, 0, 1, {}, {}},
      {"a main version without a main pair", "oem:/fw/o.tar", "main:1.2.3.3.25.18", 0, 0, 1, {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.at_calls.clear();
    platform_.programs.clear();
    platform_.reboots.clear();
    platform_.waits.clear();
    // Captures the case by reference, and is replaced at the start of each round before Flash uses
    // it.
    platform_.program_handler = [&](const Argv&) {
      // The lock is held while the tool runs.
      EXPECT_EQ(platform_.locks_taken - platform_.locks_released, 1);
      return c.tool_status;
    };
    EXPECT_EQ(Flash(c.list, c.version), c.status);
    // The expected arguments come from the case's own list in its order, without the unknown type:
    // "oem, bogus, carrier, main" leaves three paths.
    std::vector<std::string> containers;
    base::StringPairs pairs;
    modem::SplitFirmwareList(c.list, &pairs);
    for (const auto& [type, path] : pairs) {
      if (type != "bogus") containers.push_back(path);
    }
    Argv tool = {"/opt/harvix/burnwick"};
    tool.insert(tool.end(), containers.begin(), containers.end());
    EXPECT_EQ(platform_.programs, std::vector<Argv>{tool});
    // Builds as many copies of "12" as the case expects: a count of 4 means the same GPIO four
    // times.
    EXPECT_EQ(platform_.reboots, std::vector<std::string>(c.reboots, "12"));
    std::vector<std::string> commands;
    for (const auto& call : platform_.at_calls) {
      commands.push_back(FakeHelperPlatform::FirstCommand(call.script));
    }
    // Empty also for malformed versions, since these are refused before the ports are waited for.
    EXPECT_EQ(commands, c.at_commands);
    // Only the post-update step waits for the ports.
    EXPECT_EQ(platform_.waits.size(), c.at_commands.empty() ? 0u : 1u);
    // Holds for each case, so the lock is given back after success, tool failure and used-up tries
    // alike.
    EXPECT_EQ(platform_.locks_taken, platform_.locks_released);
    for (const auto& [level, message] : c.log) EXPECT_TRUE(log_.Has(level, message)) << message;
  }
  // Five and seven segments: three attempts each.
  EXPECT_EQ(log_.Count("ERROR", "Malformed version string -- wrong number of segments"), 6);
}

TEST_F(Mz905hdTest, PostUpdateStepNeedsTheModuleBackAndReady) {
  const modem::AtScript script = {"ECHO", "ON", "", kPostUpdateCommand, "OK",
                                  "AT+XSYSTRACE=pndefault,\"proute=oct;bb_etm=-1\"", "OK", ""};
  // The letters in the first three segments show that only the last three are read.
  EXPECT_TRUE(helper_.RunPostUpdateCommands("a.b.c.3.25.18"));
  EXPECT_EQ(platform_.waits, std::vector<std::string>{kTty});
  EXPECT_EQ(platform_.wait_timeouts, std::vector<base::TimeDelta>{base::Seconds(30)});
  // The last call is the command script itself; the readiness probe comes before it.
  EXPECT_EQ(platform_.at_calls.back().script, script);
  EXPECT_EQ(platform_.at_calls.back().port, "/dev/ttyUSB0");

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
  };
  // Each setup breaks the next stage of the step: waiting for the device, finding a ready port,
  // then running the commands.
  const std::vector<Case> cases = {
      {"ports never back", [this] { platform_.present_devices.clear(); },
       "INFO: Modem TTYs never re-enumerated"},
      {"ports never ready", [this] { platform_.dead_ports = {"/dev/ttyUSB0", "/dev/ttyUSB1"}; },
       "INFO: Modem TTYs never became ready"},
      {"commands refused", [this] { platform_.at_answers[kPostUpdateCommand].ok = false; },
       "ERROR: Couldn't run post update commands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_FALSE(helper_.RunPostUpdateCommands("a.b.c.3.25.18"));
    // The text holds the log of the whole test, but the three messages differ, so an earlier case
    // cannot satisfy a later one.
    EXPECT_NE(log_.Text().find(c.message), std::string::npos) << c.message;
    // Restores the device and the ports only. The refused answer stays refused, so that case has
    // to remain the last one.
    platform_.present_devices = {kTty};
    platform_.dead_ports.clear();
  }
}

}  // namespace

namespace {

// A running module whose first AT port never answers; the download tool succeeds and the AT ports
// are back after it.
void SetUpModule(FakeHelperPlatform& platform) {
  platform.modem_ports["2cb7:0007"] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
  platform.present_devices = {kTty};
  // With the first port dead, a run that succeeds must have moved on to the second.
  platform.dead_ports = {"/dev/ttyUSB0"};
  platform.at_answers = {
      {"AT", {true, "AT\nOK\n"}},
      {"AT+GTMCFWVER?", {true, VersionReply()}},
      {kClearCommand, {true, "OK\n"}},
      {kPostUpdateCommand, {true, "OK\nOK\n"}},
  };
}

int FlashWithPostUpdate(FakeHelperPlatform& platform) {
  mz905hd::Mz905hdHelper helper(platform);
  modem::HelperFlags flags;
  // The unknown "dev" entry in the middle must be dropped without upsetting the order of the
  // others.
  flags.flash_fw = "carrier:/fw/c.tar,dev:/fw/d.tar,main:/fw/m.tar,oem:/fw/o.tar";
  // The main version stands between two others, so it has to be picked by its type and not by its
  // position.
  flags.fw_version = "oem:9.9,main:81600.1.2.3.25.18,carrier:1.1";
  // This value contains a comma and must reach the reboot call whole, unlike the two lists above,
  // which are split at commas.
  flags.power_enable_gpio = "INT3450:00,7";
  return modem::RunHelperAction(flags, helper, platform, stdout);
}

// Scripts are recorded with their entries joined by bars, so an empty entry shows as two bars in a
// row.
const char kProbe[] = "ECHO|ON||AT|OK|";
const char kPostUpdate[] =
    "ECHO|ON||AT+GTSTAGE=0,1|OK|AT+XSYSTRACE=pndefault,\"proute=oct;bb_etm=-1\"|OK|";

TEST(Mz905hdFlowTest, WholeFlashRunWithThePostUpdateStep) {
  FakeHelperPlatform platform;
  SetUpModule(platform);
  modem_testing::LogCapture log;
  ASSERT_EQ(FlashWithPostUpdate(platform), 0);
  // The lock spans everything from the tool to the last AT command. The 500 ms pause belongs to
  // modem::FindReadyTty, as the helper has no sleep of its own.
  const std::vector<std::string> expected = {
      "reboot INT3450:00,7",
      "lock mz905hd-helper",
      "run /opt/harvix/burnwick /fw/c.tar /fw/m.tar /fw/o.tar",
      "wait tty:2cb7:0007 30s",
      "ttys 2cb7:0007",
      "sleep 500ms",
      std::string("chat /dev/ttyUSB0 ") + kProbe + " -> failed",
      std::string("chat /dev/ttyUSB1 ") + kProbe,
      std::string("chat /dev/ttyUSB1 ") + kPostUpdate,
      "unlock /lock/mz905hd-helper",
  };
  EXPECT_EQ(platform.events, expected);
  EXPECT_TRUE(log.Has("ERROR", "Unknown firmware type 'dev' (for '/fw/d.tar')"));
  EXPECT_TRUE(log.Has("INFO", "Running post-update commands for version 81600.1.2.3.25.18"));
}

TEST(Mz905hdFlowTest, PostUpdateStepIsTriedThreeTimesWithPowerCyclesBetween) {
  FakeHelperPlatform platform;
  SetUpModule(platform);
  // The probe still succeeds, so each try gets as far as the commands before it fails.
  platform.at_answers[kPostUpdateCommand].ok = false;
  modem_testing::LogCapture log;
  EXPECT_EQ(FlashWithPostUpdate(platform), 1);
  // The reboot closes each try, so the last event before the unlock is a power cycle and not a
  // chat.
  std::vector<std::string> attempt = {
      "wait tty:2cb7:0007 30s", "ttys 2cb7:0007", "sleep 500ms",
      std::string("chat /dev/ttyUSB0 ") + kProbe + " -> failed",
      std::string("chat /dev/ttyUSB1 ") + kProbe,
      std::string("chat /dev/ttyUSB1 ") + kPostUpdate + " -> failed",
      "reboot INT3450:00,7"};
  std::vector<std::string> expected = {"reboot INT3450:00,7", "lock mz905hd-helper",
                                       "run /opt/harvix/burnwick /fw/c.tar /fw/m.tar /fw/o.tar"};
  // Three events, three rounds of seven and the unlock make 25 events in all.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.push_back("unlock /lock/mz905hd-helper");
  EXPECT_EQ(platform.events, expected);
  EXPECT_EQ(log.Count("ERROR", "Couldn't run post update commands"), 3);
}

TEST(Mz905hdFlowTest, EveryFailurePoint) {
  modem_testing::LogCapture log;
  // The first port fails anyway: the second one is used.
  const int points = modem_testing::SweepFailurePoints(SetUpModule, FlashWithPostUpdate, {"/dev/ttyUSB0 "});
  // The number is pinned, so a change in how many steps can fail has to be made here too.
  EXPECT_EQ(points, 7);
  const int apn_points = modem_testing::SweepFailurePoints(SetUpModule, [](FakeHelperPlatform& platform) {
    // Undoes the dead port from SetUpModule: here the first port works, and clearing the APN needs
    // just one script on it.
    platform.dead_ports.clear();
    mz905hd::Mz905hdHelper helper(platform);
    modem::HelperFlags flags;
    flags.clear_attach_apn = kApnCarrier;
    return modem::RunHelperAction(flags, helper, platform, stdout);
  }, {"/dev/ttyUSB0 "});  // the second port is used when the first fails
  // One script on one port is the whole action, hence a single point.
  EXPECT_EQ(apn_points, 1);
  std::printf("failure sweep: %d points of a flash run, %d of clearing the attach APN\n", points, apn_points);
}

}  // namespace
