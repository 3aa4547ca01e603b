/*
 * Runs the helper against a fake platform whose devices, ports, AT answers, clock and child
 * processes live in memory, and checks what the helper asked of it. Most tests enter through
 * Flash(), which builds flags and calls modem::RunHelperAction, so list parsing, the power lock
 * and the exit status are covered along with the helper; others call a helper method directly. The
 * fixture's module answers AT commands but keeps its USB identity after a switch, while
 * SetUpStrictModule builds one that changes identity and so allows whole event sequences to be
 * compared. Recorded calls and log lines pile up within a test, so a second run in the same test
 * needs cleared lists or a new platform.
 */
#include "qx480-helper/qx480_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "fake_helper_platform.h"
#include "log_capture.h"
#include "tavr_config/fake_tavr_config.h"
#include "temp_dir.h"

namespace {

using modem_testing::FakeHelperPlatform;
using Argv = std::vector<std::string>;

// The module's answer to the version script, as chat echoes it. Invented values: only the reply
// patterns are known, and the values follow their shape.
std::string VersionReply(const std::string& carrier_line = "+GTCURCAR: 16") {
  // A command is echoed with "\r\r\n" before its answer, so the parser has to pick answers out
  // from among the echoes. Only the +GTCURCAR line can be replaced, which lets a test spoil one
  // field, as with "+GTCURCAR: x", while the other five still match.
  return "AT+CGMR?\r\r\n+CGMR: \"81600.0000.00.29.21.08_GC\"\r\n\r\nOK\r\n"
         "AT+GTSAPFWVER?\r\r\n+GTSAPFWVER: \"81600.0000.00.29.21.08_A34\"\r\n\r\nOK\r\n"
         "AT+GTCFGELEMVER?\r\r\n+GTCFGELEMVER: \"16001.1000.00.02.03.07\"\r\n\r\nOK\r\n"
         "AT+GTCURCAR?\r\r\n" + carrier_line + "\r\n\r\nOK\r\n"
         "AT+GTCUSTPACKVER?\r\r\n+GTCUSTPACKVER: \"16.1000.00.02.03.12\"\r\n\r\nOK\r\n"
         "AT+GTDEVPACKVER?\r\r\n+GTDEVPACKVER: \"2100.1000.00.02.03.05\"\r\n\r\nOK\r\n"
         "AT\r\r\nOK\r\n";
}

// Each key joins a subsystem, a vendor id and a product id. The last two share 05c6:9008 but
// differ in subsystem: the usb key tells that the module is in emergency download, and the tty key
// that the serial device needed before qdl starts has appeared.
const std::string kUsbNormal = FakeHelperPlatform::DeviceKey("usb", "2cb7", "01a2");
const std::string kUsbBootloader = FakeHelperPlatform::DeviceKey("usb", "2cb7", "d00d");
const std::string kUsbEdl = FakeHelperPlatform::DeviceKey("usb", "05c6", "9008");
const std::string kTtyEdl = FakeHelperPlatform::DeviceKey("tty", "05c6", "9008");

// These strings double as keys of at_answers and as the exact text expected in the recorded
// scripts, so they must match the helper's commands character for character.
constexpr char kBootloaderSwitch[] = "at+syscmd=sys_reboot bootloader";
constexpr char kEdlSwitch[] = "at+syscmd=sys_reboot edl";
constexpr char kSimLockQuery[] = "AT+GTSMLK?";
constexpr char kSimBackup[] = "at+syscmd=odm_upgrader backup";

// A running module with two AT ports, a SIM that is locked (the SIM-lock query never sees "ERROR")
// and firmware directories below a temporary directory.
class Qx480Test : public ::testing::Test {
 protected:
  // helper_ keeps references to platform_ and config_, so changes a test makes to either one later
  // are seen by the next helper call.
  Qx480Test() : helper_(platform_, config_) {
    platform_.present_devices = {kUsbNormal};
    // The order counts: the helper tries /dev/ttyUSB0 first and goes on to /dev/wwan0at0 only when
    // the first is unusable or its reply is incomplete.
    platform_.modem_ports["2cb7:01a2"] = {"/dev/ttyUSB0", "/dev/wwan0at0"};
    // The first member says whether the chat succeeds, the second is the reply text. The SIM-lock
    // query waits for "ERROR", so false here stands for a locked SIM, and the default path makes
    // no backup.
    platform_.at_answers = {
        {"AT", {true, "AT\r\r\nOK\r\n"}},
        {"AT+CGMR?", {true, VersionReply()}},
        {kSimLockQuery, {false, ""}},
        {kSimBackup, {true, "OK\r\n"}},
        {kBootloaderSwitch, {true, ""}},
        {kEdlSwitch, {true, ""}},
    };
    // After a power cycle in emergency download, its serial device shows up.
    platform_.reboot_handler = [this](const std::string&) {
      // The serial device is added only if the module is already in emergency download. A power
      // cycle of a normally running module therefore changes nothing, and a test that stays in
      // that state has to insert kTtyEdl itself.
      if (platform_.present_devices.count(kUsbEdl)) platform_.present_devices.insert(kTtyEdl);
      return true;
    };
  }

  // Creates the file below fw/ and returns its path. Tests that want an image to be missing leave
  // this call out.
  base::FilePath Firmware(const std::string& relative, const std::string& content = "image") {
    return dir_.Make("fw/" + relative, content);
  }
  // Only builds the path. A test that needs an existing but empty directory has to create it.
  std::string FwDir(const std::string& type) { return dir_.path().Append("fw/" + type).value(); }
  // The recovery files lie beside the type directories, so fw/main and fw/oem share
  // fw/download_agent.
  std::string RecoveryDir(const std::string& name = "download_agent") { return FwDir(name); }

  Argv Fastboot(const std::string& partition, const std::string& image) {
    return {"/usr/bin/fastboot", "flash", partition, image};
  }
  // The include directory is fw itself, the parent of the firmware directories, while the three
  // file arguments carry the full path of the chosen recovery directory. A variant thus changes
  // the last three arguments and leaves --include as it is.
  Argv Qdl(const std::string& recovery) {
    return {"/usr/bin/qdl", "--storage", "nand", "--include", dir_.path().Append("fw").value(),
            recovery + "/prog_nand_firehose_9x55.mbn", recovery + "/rawprogram_nand_p2K_b128K.xml",
            recovery + "/patch_p2K_b128K.xml"};
  }

  // Returns the exit status, 0 or 1. The list holds type:directory pairs separated by commas, and
  // the version must not be empty, or the run ends before the lock is taken.
  int Flash(const std::string& list, const std::string& version = "main:1.0") {
    modem::HelperFlags flags;
    flags.flash_fw = list;
    flags.fw_version = version;
    flags.power_enable_gpio = "INT3450:00,3";
    return modem::RunHelperAction(flags, helper_, platform_, stdout);
  }

  // Members are constructed in this order and destroyed in reverse. helper_ has to stay below
  // platform_ and config_, because it is built from references to them and must not outlive them.
  platform_test::TempDir dir_;
  FakeHelperPlatform platform_;
  vantle::FakeTavrConfig config_;
  qx480::Qx480Helper helper_;
  modem_testing::LogCapture log_;
};

// A carrier id that the table lacks still completes the reply, with "generic" as its uuid, whereas
// an answer without a number leaves the uuid empty and fails the whole reply.
TEST(Qx480VersionReplyTest, EverySixAnswersMustMatch) {
  struct Case {
    std::string name;
    std::string reply;
    bool complete;
    std::string carrier_uuid;
  };
  const std::vector<Case> cases = {
      {"carrier 16", VersionReply("+GTCURCAR: 16"), true, "f6118c58-54aa-4648-bd50-38056ab19ec5"},
      {"carrier 235", VersionReply("+GTCURCAR: 235"), true, "7248391b-ad39-43fa-900c-1972e0060d53"},
      {"carrier not in the table", VersionReply("+GTCURCAR: 999"), true, "generic"},
      {"carrier id missing", VersionReply("+GTCURCAR: none"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new struct for each case keeps the uuid of an earlier case from hiding a field that was
    // not set.
    qx480::FirmwareInfo info;
    EXPECT_EQ(qx480::ParseVersionReply(c.reply, &info), c.complete);
    EXPECT_EQ(info.carrier_uuid, c.carrier_uuid);
  }

  qx480::FirmwareInfo info;
  ASSERT_TRUE(qx480::ParseVersionReply(VersionReply(), &info));
  EXPECT_EQ(info.main, "81600.0000.00.29.21.08_GC");
  EXPECT_EQ(info.ap, "81600.0000.00.29.21.08_A34");
  EXPECT_EQ(info.oem, "16001.1000.00.02.03.07");
  EXPECT_EQ(info.carrier, "16.1000.00.02.03.12");
  EXPECT_EQ(info.dev, "2100.1000.00.02.03.05");

  // One answer without its double quotes fails the reply; a later line overwrites an earlier one.
  std::string reply = VersionReply();
  // Removes the opening quote before 2100, so the +GTDEVPACKVER answer no longer matches. info
  // still holds all six values from the successful parse above, so the false result also shows
  // that old contents do not count as matches.
  reply.replace(reply.find("\"2100"), 1, "");
  EXPECT_FALSE(qx480::ParseVersionReply(reply, &info));
  EXPECT_TRUE(qx480::ParseVersionReply(VersionReply() + "+CGMR: \"later\"\n", &info));
  EXPECT_EQ(info.main, "later");
}

TEST_F(Qx480Test, GetFwInfoPrintsSixLinesInOrder) {
  modem::FirmwareInfoLines lines;
  ASSERT_TRUE(helper_.GetFirmwareInfoLines(&lines));
  // The printed order differs from the order of the queries: ap is asked for second but printed
  // fifth, and the carrier pack version comes before the uuid derived from the carrier id.
  EXPECT_EQ(lines, (modem::FirmwareInfoLines{
                       {"main", "81600.0000.00.29.21.08_GC"},
                       {"oem", "16001.1000.00.02.03.07"},
                       {"carrier", "16.1000.00.02.03.12"},
                       {"carrier_uuid", "f6118c58-54aa-4648-bd50-38056ab19ec5"},
                       {"ap", "81600.0000.00.29.21.08_A34"},
                       {"dev", "2100.1000.00.02.03.05"}}));
  EXPECT_EQ(platform_.at_calls.size(), 2u);  // probe, versions
  // All six queries go out in one script, so a single chat yields the complete reply. After the
  // ECHO setting and an empty first expectation, the entries alternate between a command to send
  // and the text to wait for, and the closing AT/OK pair makes the chat read on past the last
  // version line.
  EXPECT_EQ(platform_.at_calls[1].script,
            (modem::AtScript{"ECHO", "ON", "", "AT+CGMR?", "+CGMR:", "AT+GTSAPFWVER?",
                             "+GTSAPFWVER:", "AT+GTCFGELEMVER?", "+GTCFGELEMVER:", "AT+GTCURCAR?",
                             "+GTCURCAR:", "AT+GTCUSTPACKVER?", "+GTCUSTPACKVER:",
                             "AT+GTDEVPACKVER?", "+GTDEVPACKVER:", "AT", "OK", ""}));
}

TEST_F(Qx480Test, GetFwInfoTriesTheNextPortWhenAReplyIsIncomplete) {
  // The handler succeeds for whatever it is sent, so both ports pass the probe and the first one
  // fails only by its content: "x" is not a carrier id. Carrier 235 on the second port has a
  // different uuid from the default 16, which proves where the result came from.
  platform_.at_handler = [](const std::string& port, const modem::AtScript& script,
                            std::string* reply) {
    if (FakeHelperPlatform::FirstCommand(script) == "AT+CGMR?") {
      *reply = port == "/dev/ttyUSB0" ? VersionReply("+GTCURCAR: x") : VersionReply("+GTCURCAR: 235");
    }
    return true;
  };
  modem::FirmwareInfoLines lines;
  ASSERT_TRUE(helper_.GetFirmwareInfoLines(&lines));
  // Index 3 is carrier_uuid in the printed order.
  EXPECT_EQ(lines[3].second, "7248391b-ad39-43fa-900c-1972e0060d53");
  EXPECT_EQ(platform_.at_calls.back().port, "/dev/wwan0at0");
}

// With one port that answers the probe but never gives a complete reply, each read is followed by
// a one-second sleep, the tenth included, hence ten sleeps and not nine. The error about the TTYs
// is logged once per read, the final one once per call.
TEST_F(Qx480Test, GetFwInfoGivesUpAfterTenReadsASecondApart) {
  platform_.modem_ports["2cb7:01a2"] = {"/dev/ttyUSB0"};
  platform_.at_answers["AT+CGMR?"].reply = VersionReply("+GTCURCAR: x");
  modem::FirmwareInfoLines lines;
  EXPECT_FALSE(helper_.GetFirmwareInfoLines(&lines));
  EXPECT_EQ(platform_.AtCallsWith("AT+CGMR?"), 10);
  EXPECT_EQ(platform_.sleeps, std::vector<base::TimeDelta>(10, base::Seconds(1)));
  EXPECT_EQ(log_.Count("ERROR", "Cannot get version from any TTY."), 10);
  EXPECT_EQ(log_.Count("ERROR", "AT Port not usable"), 1);
}

// The sleep also follows the third and last failed probe, so giving up on a dead port costs 9 s.
TEST_F(Qx480Test, DeadPortIsProbedThreeTimesThreeSecondsApart) {
  platform_.dead_ports = {"/dev/ttyUSB0"};
  EXPECT_FALSE(helper_.IsAtPortUsable("/dev/ttyUSB0"));
  EXPECT_EQ(platform_.AtCallsWith("AT"), 3);
  EXPECT_EQ(platform_.sleeps, std::vector<base::TimeDelta>(3, base::Seconds(3)));
  EXPECT_EQ(log_.Count("ERROR", "Couldn't get TTY port from /dev/ttyUSB0"), 3);

  // A dead first port is skipped: the versions come from the second one.
  modem::FirmwareInfoLines lines;
  EXPECT_TRUE(helper_.GetFirmwareInfoLines(&lines));
  EXPECT_EQ(platform_.at_calls.back().port, "/dev/wwan0at0");
}

// Assigning present_devices replaces the whole set, so each identity is tested on its own.
TEST_F(Qx480Test, FlashModeIsTheBootloaderOrEmergencyDownload) {
  EXPECT_FALSE(helper_.IsInFlashMode());
  platform_.present_devices = {kUsbBootloader};
  EXPECT_TRUE(helper_.IsInFlashMode());
  platform_.present_devices = {kUsbEdl};
  EXPECT_TRUE(helper_.IsInFlashMode());
}

TEST_F(Qx480Test, MainIsFlashedWithFastbootAfterTheSwitchToTheBootloader) {
  const base::FilePath image = Firmware("main/NON-HLOS.ubi");
  EXPECT_EQ(Flash("main:" + FwDir("main")), 0);
  EXPECT_EQ(platform_.programs, std::vector<Argv>{Fastboot("modem", image.value())});
  EXPECT_EQ(platform_.AtCallsWith(kSimLockQuery), 1);
  EXPECT_EQ(platform_.AtCallsWith(kSimBackup), 0);
  // The script waits for no text after the switch command, since the module restarts instead of
  // answering. That this is the last AT call shows that the SIM-lock query came before it.
  EXPECT_EQ(platform_.at_calls.back().script,
            (modem::AtScript{"ECHO", "ON", "", kBootloaderSwitch, ""}));
  EXPECT_EQ(platform_.locks_taken, 1);
  EXPECT_EQ(platform_.locks_released, 1);
  EXPECT_TRUE(log_.Has("INFO", "Firmware path is main:" + FwDir("main")));
  EXPECT_TRUE(log_.Has("INFO", "Firmware version is main:1.0"));
  EXPECT_TRUE(log_.Has("INFO", "No modem firmware variant is specified"));
  EXPECT_TRUE(log_.Has("INFO", "Recover xml path:" + RecoveryDir()));
}

// Within ap the order comes from the helper's partition table; between types it follows the list
// given on the command line, here ap, dev, carrier.
TEST_F(Qx480Test, AlreadyInTheBootloaderEveryTypeIsFlashedInTableOrder) {
  platform_.present_devices = {kUsbBootloader};
  const std::vector<std::pair<std::string, std::string>> ap = {
      {"aboot", "appsboot.mbn"}, {"boot", "sdxnightjar-boot.img"},
      {"system", "sdxnightjar-sysfs.ubi"}, {"userdata", "sdxnightjar-usrfs.ubi"},
      {"sbl", "sbl1.mbn"}};
  std::vector<Argv> expected;
  // The files are created in reverse, so flashing them in creation order would not match the
  // expected sequence.
  for (auto it = ap.rbegin(); it != ap.rend(); ++it) Firmware("ap/" + it->second);
  for (const auto& [partition, file] : ap) {
    expected.push_back(Fastboot(partition, FwDir("ap") + "/" + file));
  }
  Firmware("dev/devicepack.ubi");
  Firmware("carrier/operatorpack.ubi");
  expected.push_back(Fastboot("devicepack", FwDir("dev") + "/devicepack.ubi"));
  expected.push_back(Fastboot("operatorpack", FwDir("carrier") + "/operatorpack.ubi"));

  EXPECT_EQ(Flash("ap:" + FwDir("ap") + ",dev:" + FwDir("dev") + ",carrier:" + FwDir("carrier")),
            0);
  EXPECT_EQ(platform_.programs, expected);
  // A module already in the bootloader has no AT ports to talk to, so neither the SIM query nor
  // the switch may be sent.
  EXPECT_TRUE(platform_.at_calls.empty());
  // The marker's path is logged for the ap pair even when no such file exists; the second message
  // then tells that the full update is passed over.
  EXPECT_TRUE(log_.Has("INFO", FwDir("ap") + "/flag"));
  EXPECT_TRUE(log_.Has("INFO", "jump qdl download"));
}

// A directory without its image is no error: the partition is passed over and the run still ends
// with 0.
TEST_F(Qx480Test, MissingImageIsSkipped) {
  platform_.present_devices = {kUsbBootloader};
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(FwDir("oem"))));
  EXPECT_EQ(Flash("oem:" + FwDir("oem")), 0);
  EXPECT_TRUE(platform_.programs.empty());
  EXPECT_TRUE(log_.Has("INFO", "Skipping 'oempack' file" + FwDir("oem") +
                                   "/oempack.ubi' not available."));
}

// Both images exist, so the single recorded program shows that the oem pair was not started after
// main failed. The lock has to be given back on this path too.
TEST_F(Qx480Test, FastbootFailureEndsTheRun) {
  Firmware("main/NON-HLOS.ubi");
  Firmware("oem/oempack.ubi");
  platform_.program_handler = [](const Argv&) { return 1; };
  EXPECT_EQ(Flash("main:" + FwDir("main") + ",oem:" + FwDir("oem")), 1);
  EXPECT_EQ(platform_.programs.size(), 1u);
  EXPECT_TRUE(log_.Has("ERROR", "'fastboot flash' failed for partitionmodem"));
  EXPECT_TRUE(log_.Has("ERROR", "Flashing partition 'modem' from 'NON-HLOS.ubi' failed."));
  EXPECT_TRUE(log_.Has("INFO", "Flash main failed"));
  EXPECT_EQ(platform_.locks_released, 1);
}

TEST_F(Qx480Test, UnlockedSimIsBackedUpBeforeTheSwitch) {
  Firmware("main/NON-HLOS.ubi");
  // The query script waits for "ERROR", so a successful chat means that this text arrived, and the
  // helper takes the SIM as unlocked.
  platform_.at_answers[kSimLockQuery] = {true, "ERROR\r\n"};
  EXPECT_EQ(Flash("main:" + FwDir("main")), 0);
  EXPECT_TRUE(log_.Has("INFO", "SIM is unlocked"));
  EXPECT_EQ(platform_.AtCallsWith(kSimBackup), 1);
  // The one 3 s pause belongs to the backup and falls between it and the switch.
  EXPECT_EQ(platform_.sleeps, std::vector<base::TimeDelta>{base::Seconds(3)});

  // A failed backup ends the switch: no other port is tried and nothing is flashed.
  platform_.at_answers[kSimBackup].ok = false;
  platform_.programs.clear();
  // The fixture's module still has its normal USB identity after the first run, so the second run
  // goes through the AT switch again. The recorded lists are emptied to look at that run alone,
  // while the log keeps the lines of both.
  platform_.at_calls.clear();
  EXPECT_EQ(Flash("main:" + FwDir("main")), 1);
  EXPECT_TRUE(log_.Has("ERROR", "SIM backup failed"));
  EXPECT_TRUE(platform_.programs.empty());
  for (const auto& call : platform_.at_calls) EXPECT_EQ(call.port, "/dev/ttyUSB0");
  EXPECT_FALSE(log_.Has("ERROR", "Switching to Bootloader mode failed."));
}

TEST_F(Qx480Test, ModuleInEmergencyDownloadIsRecoveredAndTheOtherPairsSkipped) {
  platform_.present_devices = {kUsbEdl};
  Firmware("main/NON-HLOS.ubi");
  EXPECT_EQ(Flash("main:" + FwDir("main") + ",oem:" + FwDir("oem")), 0);
  // With both pairs in the list, one qdl run and one logged recovery path show that the oem pair
  // was skipped. The main image is present yet not flashed with fastboot, because the download
  // replaces that step.
  EXPECT_EQ(platform_.programs, std::vector<Argv>{Qdl(RecoveryDir())});
  EXPECT_EQ(platform_.reboots, std::vector<std::string>{"INT3450:00,3"});
  EXPECT_EQ(platform_.waits, std::vector<std::string>{kTtyEdl});
  EXPECT_TRUE(log_.Has("INFO", "Begin to recover modem"));
  EXPECT_TRUE(log_.Has("INFO", "Modem is ready ..."));
  EXPECT_TRUE(log_.Has("INFO", "Recover modem success"));
  EXPECT_EQ(log_.Count("INFO", "Recover xml path:" + RecoveryDir()), 1);
  EXPECT_EQ(platform_.locks_released, 1);
}

// Covers the three steps in their order: power cycle, wait for the serial device, qdl. Each of
// them ends in kFlashFailed when it fails.
TEST_F(Qx480Test, RecoveryFailures) {
  struct Case {
    std::string name;
    bool reset_ok;
    bool tty_appears;
    int qdl_status;
    std::string level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reset fails", false, true, 0, "ERROR", "Reset modem failed"},
      {"serial device never appears", true, false, 0, "INFO", "Modem TTYs never re-enumerated"},
      {"qdl fails", true, true, 2, "ERROR", "Recover modem failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperPlatform platform;
    platform.present_devices = {kUsbEdl};
    // The reboot handler set below does not add the serial device, so it has to be present from
    // the start in the cases where the wait should succeed.
    if (c.tty_appears) platform.present_devices.insert(kTtyEdl);
    platform.reboot_handler = [&c](const std::string&) { return c.reset_ok; };
    platform.program_handler = [&c](const Argv&) { return c.qdl_status; };
    qx480::Qx480Helper helper(platform, config_);
    EXPECT_EQ(helper.FlashFirmwareType("main", base::FilePath(FwDir("main")), "12"),
              qx480::kFlashFailed);
    EXPECT_TRUE(log_.Has(c.level, c.message));
  }
}

// A module that moves between its identities as told: the bootloader switch turns it into the
// bootloader device (no AT ports), a power cycle in emergency download brings up its serial device.
// Its first AT port never answers; its SIM is unlocked.
void SetUpStrictModule(FakeHelperPlatform& platform) {
  // Both handlers hold a reference to this platform object, so it must stay where it is: a copy
  // would still change the original.
  platform.present_devices = {kUsbNormal};
  platform.modem_ports["2cb7:01a2"] = {"/dev/ttyUSB0", "/dev/wwan0at0"};
  platform.dead_ports = {"/dev/ttyUSB0"};
  platform.at_answers = {
      {"AT", {true, "AT\r\r\nOK\r\n"}},
      {"AT+CGMR?", {true, VersionReply()}},
      {kSimLockQuery, {true, "ERROR\r\n"}},
      {kSimBackup, {true, "OK\r\n"}},
      {kBootloaderSwitch, {true, ""}},
  };
  platform.at_handler = [&platform](const std::string& port, const modem::AtScript& script,
                                    std::string* reply) {
    const auto it = platform.at_answers.find(FakeHelperPlatform::FirstCommand(script));
    // A chat fails on the dead port, for an unlisted command, for an answer marked as failing, and
    // once the module has left its normal identity. An AT command sent after the switch therefore
    // shows up as a failure.
    if (platform.dead_ports.count(port) || it == platform.at_answers.end() || !it->second.ok ||
        !platform.present_devices.count(kUsbNormal)) {
      return false;
    }
    *reply = it->second.reply;
    // The devices change as soon as the switch command is accepted, so the next presence check
    // finds the bootloader and no further switch is needed for the ap pair.
    if (it->first == kBootloaderSwitch) {
      platform.present_devices = {kUsbBootloader};
      platform.modem_ports.clear();
    }
    return true;
  };
  platform.reboot_handler = [&platform](const std::string&) {
    if (platform.present_devices.count(kUsbEdl)) platform.present_devices.insert(kTtyEdl);
    return true;
  };
}

TEST_F(Qx480Test, WholeFlashRunThroughTheBootloader) {
  Firmware("main/NON-HLOS.ubi");
  // sdxnightjar-sysfs.ubi is left out on purpose: the partitions after it must still be flashed.
  for (const char* file : {"appsboot.mbn", "sdxnightjar-boot.img", "sdxnightjar-usrfs.ubi", "sbl1.mbn"}) {
    Firmware(std::string("ap/") + file);
  }
  // The unknown type stands between two valid ones to show that it is logged and passed over
  // without ending the run.
  const std::string list = "main:" + FwDir("main") + ",bogus:/x,ap:" + FwDir("ap");
  // Builds a new helper for the given platform, so the same run can be repeated on other platform
  // objects by the sweep below.
  auto run = [&](FakeHelperPlatform& platform) {
    qx480::Qx480Helper helper(platform, config_);
    modem::HelperFlags flags;
    flags.flash_fw = list;
    flags.fw_version = "main:1.0";
    flags.power_enable_gpio = "INT3450:00,3";
    return modem::RunHelperAction(flags, helper, platform, stdout);
  };
  FakeHelperPlatform platform;
  SetUpStrictModule(platform);
  ASSERT_EQ(run(platform), 0);
  const std::string probe = "ECHO|ON||AT|OK|";
  const std::string ap = FwDir("ap") + "/";
  // The whole sequence is compared, so an added, dropped or reordered platform call fails the
  // test. For main, the normal identity is found at once and the bootloader check then leads to
  // the AT switch. For ap, the normal identity is gone, the bootloader rules out a recovery, and
  // the second bootloader check makes the switch unnecessary.
  const std::vector<std::string> expected = {
      "lock qx480-helper",
      // main: the module runs normally, so no recovery; to the bootloader over AT.
      "present usb:2cb7:01a2",
      "present usb:2cb7:d00d",
      "ttys 2cb7:01a2",
      "chat /dev/ttyUSB0 " + probe + " -> failed", "sleep 3000ms",
      "chat /dev/ttyUSB0 " + probe + " -> failed", "sleep 3000ms",
      "chat /dev/ttyUSB0 " + probe + " -> failed", "sleep 3000ms",
      "chat /dev/wwan0at0 " + probe,
      "chat /dev/wwan0at0 ECHO|ON||AT+GTSMLK?|ERROR|",
      "chat /dev/wwan0at0 ECHO|ON||at+syscmd=odm_upgrader backup|OK|",
      "sleep 3000ms",
      "chat /dev/wwan0at0 ECHO|ON||at+syscmd=sys_reboot bootloader|",
      "run /usr/bin/fastboot flash modem " + FwDir("main") + "/NON-HLOS.ubi",
      // ap: already in the bootloader; no flag file; the missing system image is skipped.
      "present usb:2cb7:01a2",
      "present usb:2cb7:d00d",
      "present usb:2cb7:d00d",
      "run /usr/bin/fastboot flash aboot " + ap + "appsboot.mbn",
      "run /usr/bin/fastboot flash boot " + ap + "sdxnightjar-boot.img",
      "run /usr/bin/fastboot flash userdata " + ap + "sdxnightjar-usrfs.ubi",
      "run /usr/bin/fastboot flash sbl " + ap + "sbl1.mbn",
      "unlock /lock/qx480-helper",
  };
  EXPECT_EQ(platform.events, expected);
  EXPECT_TRUE(log_.Has("INFO", "Unknown firmware type 'bogus' (for '/x')"));

  // A failed SIM-lock query means a locked SIM: no backup, and the switch goes on.
  const int points = modem_testing::SweepFailurePoints(SetUpStrictModule, run,
                                                       {"/dev/ttyUSB0 ", "AT+GTSMLK?"});
  // The number agrees with the list above: one lock, seven chats (three on the dead port, four on
  // the live one) and five fastboot runs. A new step of these kinds changes it.
  EXPECT_EQ(points, 13);
  std::printf("failure sweep: %d points\n", points);
}

TEST_F(Qx480Test, WholeRecoveryFromEmergencyDownload) {
  Firmware("main/NON-HLOS.ubi");
  auto run = [&](FakeHelperPlatform& platform) {
    qx480::Qx480Helper helper(platform, config_);
    modem::HelperFlags flags;
    flags.flash_fw = "main:" + FwDir("main") + ",oem:" + FwDir("oem");
    flags.fw_version = "main:1.0";
    flags.power_enable_gpio = "12";
    return modem::RunHelperAction(flags, helper, platform, stdout);
  };
  auto setup = [](FakeHelperPlatform& platform) {
    // The strict module comes first because it assigns devices and ports, which are then
    // overwritten. Its reboot handler stays and brings up the serial device after the power cycle.
    SetUpStrictModule(platform);
    platform.present_devices = {kUsbEdl};
    platform.modem_ports.clear();
  };
  FakeHelperPlatform platform;
  setup(platform);
  ASSERT_EQ(run(platform), 0);
  const Argv qdl = Qdl(RecoveryDir());
  // The presence checks go from normal to bootloader to emergency download, and only the last one
  // matches. The power cycle precedes the wait, since the serial device appears as a result of it.
  // The oem pair leaves no event at all.
  EXPECT_EQ(platform.events, (std::vector<std::string>{
                                 "lock qx480-helper", "present usb:2cb7:01a2", "present usb:2cb7:d00d",
                                 "present usb:05c6:9008", "reboot 12", "wait tty:05c6:9008 30s",
                                 "run " + base::JoinString(qdl, " "), "unlock /lock/qx480-helper"}));
  const int points = modem_testing::SweepFailurePoints(setup, run);
  // The four points are the lock, the power cycle, the wait and the qdl run.
  EXPECT_EQ(points, 4);
}

TEST_F(Qx480Test, AbsentModuleIsPowerCycledIntoEmergencyDownload) {
  platform_.present_devices.clear();
  // With cycles 3 s apart, 9 s have passed after the third and the module is still absent; after
  // the fourth it is 12 s, past the 11 s set here, so the search stops at four.
  platform_.appears_at[kUsbEdl] = base::Seconds(11);
  platform_.appears_at[kTtyEdl] = base::Seconds(11);
  EXPECT_EQ(helper_.FlashFirmwareType("main", base::FilePath(FwDir("main")), "12"),
            qx480::kRecovered);
  // Four power cycles 3 s apart, then the one of the download.
  EXPECT_EQ(platform_.reboots.size(), 5u);
  EXPECT_TRUE(log_.Has("INFO", "Recover modem from no port"));
  EXPECT_TRUE(log_.Has("INFO", "rebooted 3 times"));
  EXPECT_TRUE(log_.Has("INFO", "rebooted 4 times, modem in 9008"));
  EXPECT_EQ(platform_.programs, std::vector<Argv>{Qdl(RecoveryDir())});
}

// When the search finds nothing, the helper still tries the normal way, which fails here because
// there is no AT port for the switch.
TEST_F(Qx480Test, ModuleThatNeverShowsUpIsFlashedTheNormalWayAndFails) {
  platform_.present_devices.clear();
  platform_.modem_ports.clear();
  Firmware("main/NON-HLOS.ubi");
  EXPECT_EQ(Flash("main:" + FwDir("main")), 1);
  EXPECT_EQ(platform_.reboots.size(), 15u);
  // Fifteen cycles of 3 s make 45 s, and 30 s more pass in the rest of the run, 75 s in all.
  EXPECT_EQ(platform_.Elapsed(), base::Seconds(15 * 3 + 30));
  EXPECT_TRUE(log_.Has("INFO", "rebooted 15 times"));
  EXPECT_TRUE(log_.Has("ERROR", "Switching to Bootloader mode failed."));
  EXPECT_TRUE(log_.Has("INFO", "Flash main failed"));
  EXPECT_TRUE(platform_.programs.empty());
}

TEST_F(Qx480Test, FlagFileAsksForAFullUpdateAndIsDeletedFirst) {
  const base::FilePath flag = Firmware("ap/flag", "");
  Firmware("ap/appsboot.mbn");
  // The module enters emergency download once told so over AT.
  platform_.at_answers.erase(kEdlSwitch);
  platform_.at_handler = nullptr;
  // A copy of the fixture's answers, taken after the switch to emergency download was removed,
  // serves the commands that the handler below does not treat itself.
  auto answers = platform_.at_answers;
  platform_.at_handler = [&](const std::string&, const modem::AtScript& script,
                             std::string* reply) {
    const std::string command = FakeHelperPlatform::FirstCommand(script);
    if (command == kEdlSwitch) {
      // The marker has to be gone before the module is told to switch. Otherwise a run broken off
      // during the download would leave it behind and the next run would start a full update
      // again.
      EXPECT_FALSE(base::PathExists(flag));
      // Only the USB identity changes here; the serial device follows when the fixture's reboot
      // handler sees it.
      platform_.present_devices = {kUsbEdl};
      return true;
    }
    const auto it = answers.find(command);
    if (it == answers.end() || !it->second.ok) return false;
    if (reply) *reply = it->second.reply;
    return true;
  };
  EXPECT_EQ(Flash("ap:" + FwDir("ap") + ",oem:" + FwDir("oem")), 0);
  EXPECT_FALSE(base::PathExists(flag));
  EXPECT_TRUE(log_.Has("INFO", "Full update success"));
  // A full update counts as flashed: the oem pair comes next and, with the module now in
  // emergency download, recovers it once more.
  EXPECT_EQ(platform_.programs, (std::vector<Argv>{Qdl(RecoveryDir()), Qdl(RecoveryDir())}));
  EXPECT_TRUE(log_.Has("INFO", "Recover modem success"));
}

// The marker is used up by the attempt and not by its success, whether the switch or the later
// download fails.
TEST_F(Qx480Test, FullUpdateFailuresStillLoseTheFlagFile) {
  const base::FilePath flag = Firmware("ap/flag", "");
  platform_.at_answers[kEdlSwitch].ok = false;
  EXPECT_EQ(Flash("ap:" + FwDir("ap")), 1);
  EXPECT_FALSE(base::PathExists(flag));
  EXPECT_TRUE(log_.Has("ERROR", "Switching to qdl mode failed."));
  EXPECT_TRUE(log_.Has("INFO", "Switch to Qdl Mode failed"));
  EXPECT_TRUE(log_.Has("INFO", "Flash ap failed"));

  // The first run deleted the marker, so it is made anew for the second failure.
  Firmware("ap/flag", "");
  platform_.at_answers[kEdlSwitch].ok = true;
  // This module keeps its normal identity after the switch, so the reboot handler would not add
  // the serial device, and the wait would fail before qdl was reached.
  platform_.present_devices.insert(kTtyEdl);
  platform_.program_handler = [](const Argv&) { return 1; };
  EXPECT_EQ(Flash("ap:" + FwDir("ap")), 1);
  EXPECT_FALSE(base::PathExists(flag));
  EXPECT_TRUE(log_.Has("ERROR", "Full update failed"));
}

// Only a regular file is a marker: anything else in its place is left alone, without being
// opened, and the pair is flashed the normal way.
TEST_F(Qx480Test, FlagThatIsNoFileIsNeitherOpenedNorTaken) {
  platform_.present_devices = {kUsbBootloader};
  // Opening a FIFO for reading would block until a writer came, and the device case goes through a
  // symbolic link, so the kind of file has to be found out without opening it.
  const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> cases = {
      {"fifo", [](const std::string& flag) { return mkfifo(flag.c_str(), 0600) == 0; }},
      {"device",
       [](const std::string& flag) {
         return base::CreateSymbolicLink(base::FilePath("/dev/null"), base::FilePath(flag));
       }},
      {"directory",
       [](const std::string& flag) { return base::CreateDirectory(base::FilePath(flag)); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    platform_.programs.clear();
    // The image comes first because this call also creates the directory in which the marker is
    // then placed.
    const base::FilePath image = Firmware(name + "/appsboot.mbn");
    const std::string flag = FwDir(name) + "/flag";
    ASSERT_TRUE(make(flag));
    EXPECT_EQ(Flash("ap:" + FwDir(name)), 0);
    EXPECT_EQ(platform_.programs, std::vector<Argv>{Fastboot("aboot", image.value())});
    struct stat st;
    // lstat looks at the entry itself and not at the target of a link, so the device case proves
    // that the link is still there.
    EXPECT_EQ(lstat(flag.c_str(), &st), 0);
  }
  EXPECT_EQ(platform_.AtCallsWith(kEdlSwitch), 0);
  EXPECT_EQ(log_.Count("INFO", "jump qdl download"), 3);
}

// Without a matching directory the helper falls back to the plain download_agent. Once
// download_agent_qx480_b exists, the same helper object picks it, so the choice is made anew on
// each call.
TEST_F(Qx480Test, VariantSelectsItsRecoveryDirectoryWhenItExists) {
  platform_.present_devices = {kUsbEdl, kTtyEdl};
  config_.SetString("/modem", "firmware-variant", "qx480_b");
  EXPECT_EQ(helper_.FlashFirmwareType("main", base::FilePath(FwDir("main")), "12"),
            qx480::kRecovered);
  EXPECT_TRUE(log_.Has("INFO", "Use modem firmware variant: qx480_b"));
  EXPECT_EQ(platform_.programs.back(), Qdl(RecoveryDir()));

  ASSERT_TRUE(base::CreateDirectory(base::FilePath(RecoveryDir("download_agent_qx480_b"))));
  EXPECT_EQ(helper_.FlashFirmwareType("main", base::FilePath(FwDir("main")), "12"),
            qx480::kRecovered);
  EXPECT_EQ(platform_.programs.back(), Qdl(RecoveryDir("download_agent_qx480_b")));
  EXPECT_TRUE(log_.Has("INFO", "Recover xml path:" + RecoveryDir("download_agent_qx480_b")));
}

// A missing version or a malformed pair ends the run before the lock, even if an earlier pair in
// the list is valid. An unknown type is found only later, under the lock, and still gives status
// 0.
TEST_F(Qx480Test, FlashBranchChecksBeforeTouchingTheModule) {
  struct Case {
    std::string name;
    std::string list;
    std::string version;
    bool lock_available;
    int status;
    int locks;
  };
  const std::vector<Case> cases = {
      {"no version", "main:" + FwDir("main"), "", true, 1, 0},
      {"malformed list", "main:" + FwDir("main") + ",oem", "main:1.0", true, 1, 0},
      {"only an unknown type", "bogus:/fw/x", "1.0", true, 0, 1},
      {"lock not available", "main:" + FwDir("main"), "main:1.0", false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperPlatform platform;
    platform.lock_available = c.lock_available;
    qx480::Qx480Helper helper(platform, config_);
    modem::HelperFlags flags;
    flags.flash_fw = c.list;
    flags.fw_version = c.version;
    EXPECT_EQ(modem::RunHelperAction(flags, helper, platform, stdout), c.status);
    EXPECT_EQ(platform.locks_taken, c.locks);
    // Comparing with the same number as the locks taken checks that they balance, and that a lock
    // which was refused is not released.
    EXPECT_EQ(platform.locks_released, c.locks);
    EXPECT_TRUE(platform.programs.empty());
    EXPECT_TRUE(platform.at_calls.empty());
  }
  EXPECT_TRUE(log_.Has("INFO", "Unknown firmware type 'bogus' (for '/fw/x')"));
  EXPECT_TRUE(log_.Has("ERROR", "Unable to take power lock, aborting"));
}

// With no firmware list, the run still logs the path and version lines but ends with 0 before the
// power lock is taken.
TEST_F(Qx480Test, ClearAttachApnEndsInTheFlashBranch) {
  modem::HelperFlags flags;
  flags.clear_attach_apn = "7248391b-ad39-43fa-900c-1972e0060d53";
  EXPECT_EQ(modem::RunHelperAction(flags, helper_, platform_, stdout), 0);
  EXPECT_TRUE(log_.Has("INFO", "Firmware path is "));
  EXPECT_TRUE(log_.Has("INFO", "Firmware version is "));
  EXPECT_EQ(platform_.locks_taken, 0);
}

}  // namespace
