/*
 * Drives the helper's command line: filled-in flags are run as actions, and flag registration,
 * help text and firmware lists are checked on their own. RunActionTest::Run hands the mock modem,
 * the fake platform and an in-memory stream to RunHelperAction, then keeps the printed text in
 * output_ beside the returned status. Log messages land in log_, so printed output and log are
 * checked apart. The mock is strict, so an action that reaches the modem without an expectation
 * fails its test.
 */
#include "common-helper/helper_command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_helper_platform.h"
#include "log_capture.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

class MockModemHelper : public modem::ModemHelper {
 public:
  MOCK_METHOD(bool, GetFirmwareInfoLines, (modem::FirmwareInfoLines*), (override));
  MOCK_METHOD(bool, IsInFlashMode, (), (override));
  MOCK_METHOD(int, ClearAttachApn, (const modem::HelperFlags&), (override));
  MOCK_METHOD(int, FlashFirmware, (const modem::HelperFlags&), (override));
};

// Runs an action and collects what it prints.
class RunActionTest : public ::testing::Test {
 protected:
  int Run(const modem::HelperFlags& flags) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    const int status = modem::RunHelperAction(flags, helper_, platform_, out);
    // The stream must be closed before buffer and size are read, as open_memstream updates them
    // only on a flush or close.
    fclose(out);
    // Replaces the text of an earlier call, so a test that runs twice compares only the latest
    // output. The log, in contrast, adds up over the whole test.
    output_.assign(buffer, size);
    free(buffer);
    return status;
  }

  ::testing::StrictMock<MockModemHelper> helper_;
  modem_testing::FakeHelperPlatform platform_;
  modem_testing::LogCapture log_;
  std::string output_;
};

TEST_F(RunActionTest, ExactlyOneActionIsRequired) {
  modem::HelperFlags none;
  modem::HelperFlags two;
  two.reboot = true;
  two.get_fw_info = true;
  // None of these four counts as an action: three are parameters, and an empty clear_attach_apn is
  // the same as one not given.
  modem::HelperFlags only_parameters;
  only_parameters.power_enable_gpio = "12";
  only_parameters.fw_version = "main:1.0";
  only_parameters.netbrook_fw_revision = "1.0";
  only_parameters.clear_attach_apn = "";
  modem::HelperFlags flash_and_clear;
  flash_and_clear.flash_fw = "main:/fw";
  flash_and_clear.clear_attach_apn = "uuid";
  for (const modem::HelperFlags& flags : {none, two, only_parameters, flash_and_clear}) {
    EXPECT_EQ(Run(flags), 1);
    EXPECT_EQ(output_, "");
  }
  // One message for each of the four flag sets; the strict mock also proves that neither half of
  // flash_and_clear was started.
  EXPECT_EQ(log_.Count("ERROR", "Must supply exactly one supported action"), 4);
  EXPECT_TRUE(platform_.reboots.empty());
}

TEST_F(RunActionTest, PrepareToFlashIsDeprecated) {
  modem::HelperFlags flags;
  flags.prepare_to_flash = true;
  // A parameter beside the action neither raises the action count nor changes the result.
  flags.netbrook_fw_revision = "ignored";
  EXPECT_EQ(Run(flags), 0);
  EXPECT_TRUE(log_.Has("INFO", "Deprecated, no longer necessary."));
  EXPECT_EQ(output_, "");
}

TEST_F(RunActionTest, GetFwInfoPrintsOneLinePerField) {
  modem::HelperFlags flags;
  flags.get_fw_info = true;
  // The first run gets three fields and the second a failure. The "%s" in a version must come out
  // as it is, which shows that values are not used as a format, and the empty "oem" still gets its
  // line.
  EXPECT_CALL(helper_, GetFirmwareInfoLines(_))
      .WillOnce(DoAll(SetArgPointee<0>(modem::FirmwareInfoLines{
                          {"main", "1.2 %s"}, {"carrier_uuid", "generic"}, {"oem", ""}}),
                      Return(true)))
      .WillOnce(Return(false));
  EXPECT_EQ(Run(flags), 0);
  EXPECT_EQ(output_, "main:1.2 %s\ncarrier_uuid:generic\noem:\n");
  EXPECT_EQ(Run(flags), 1);
  EXPECT_EQ(output_, "");
}

TEST_F(RunActionTest, FlashModeCheckPrintsTrueOrFalse) {
  modem::HelperFlags flags;
  flags.flash_mode_check = true;
  // Both answers end with status 0: the caller must read the printed word, not the exit status.
  EXPECT_CALL(helper_, IsInFlashMode()).WillOnce(Return(true)).WillOnce(Return(false));
  EXPECT_EQ(Run(flags), 0);
  EXPECT_EQ(output_, "true\n");
  EXPECT_EQ(Run(flags), 0);
  EXPECT_EQ(output_, "false\n");
}

TEST_F(RunActionTest, RebootPowerCyclesThroughTheGpio) {
  modem::HelperFlags flags;
  flags.reboot = true;
  flags.power_enable_gpio = "INT3450:00,3";
  EXPECT_EQ(Run(flags), 0);
  // The first cycle used the fake's default and succeeded; from here each one fails, which turns
  // the status into 1. The GPIO text reaches the platform unparsed both times.
  platform_.reboot_handler = [](const std::string&) { return false; };
  EXPECT_EQ(Run(flags), 1);
  EXPECT_EQ(platform_.reboots, (std::vector<std::string>{"INT3450:00,3", "INT3450:00,3"}));
}

TEST_F(RunActionTest, ClearAttachApnAndFlashFwGoToTheModel) {
  modem::HelperFlags clear;
  clear.clear_attach_apn = "7248391b-ad39-43fa-900c-1972e0060d53";
  modem::HelperFlags flash;
  flash.flash_fw = "main:/fw/main";
  // 5 and 7 differ from the 0 and 1 used elsewhere, so they show that the model's own result is
  // passed on as the exit status.
  EXPECT_CALL(helper_, ClearAttachApn(_)).WillOnce(Return(5));
  EXPECT_CALL(helper_, FlashFirmware(_)).WillOnce(Return(7));
  EXPECT_EQ(Run(clear), 5);
  EXPECT_EQ(Run(flash), 7);
}

TEST(FirmwareListTest, PairsKeepTheirOrder) {
  struct Case {
    std::string text;
    bool valid;
    base::StringPairs pairs;
  };
  // Pieces are split at the first colon, so "main:/fw/a:b" keeps "/fw/a:b" as its value; outer
  // spaces go and repeated types stay. A false result still leaves pairs behind, "main:" giving
  // {"main", ""}, so a caller must look at the result before using them.
  const std::vector<Case> cases = {
      {"main:/fw/main,oem:/fw/oem", true, {{"main", "/fw/main"}, {"oem", "/fw/oem"}}},
      {"ap:/a,main:/m,ap:/b", true, {{"ap", "/a"}, {"main", "/m"}, {"ap", "/b"}}},
      {"main:/fw/a:b", true, {{"main", "/fw/a:b"}}},
      {" main:/fw , dev:/d ", true, {{"main", "/fw"}, {"dev", "/d"}}},
      {"main", false, {{"", ""}}},
      {"main:", false, {{"main", ""}}},
      {"main:/m,,oem", false, {{"main", "/m"}, {"", ""}}},
  };
  for (const Case& c : cases) {
    base::StringPairs pairs;
    EXPECT_EQ(modem::SplitFirmwareList(c.text, &pairs), c.valid) << c.text;
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
}

TEST(FirmwareListTest, VersionListLastPairWinsAndMalformedGivesNone) {
  // The later "main:1.1" replaces "main:1.0", since a map holds one version for each type.
  EXPECT_EQ(modem::ParseVersionList("main:1.0,oem:2,main:1.1"),
            (std::map<std::string, std::string>{{"main", "1.1"}, {"oem", "2"}}));
  // One malformed piece discards the whole list, including the good "main:1.0" before it.
  EXPECT_TRUE(modem::ParseVersionList("main:1.0,oem").empty());
  EXPECT_TRUE(modem::ParseVersionList("").empty());
}

TEST(FirmwareListTest, UnknownTypeMessage) {
  EXPECT_EQ(modem::UnknownFirmwareTypeMessage("bogus", "/fw/x"),
            "Unknown firmware type 'bogus' (for '/fw/x')");
}

TEST(HelperFlagsTest, FlagsParseAndListInTheirOrder) {
  modem::HelperFlags flags;
  const auto registrations = modem::RegisterHelperFlags(&flags, modem::FlagOrder::kStandard);
  std::string error;
  // The later "--noreboot" undoes "--reboot", so the order of arguments matters.
  ASSERT_EQ(vantle::FlagHelper::Parse({"--reboot", "--noreboot", "--get_fw_info",
                                       "--flash_fw=main:/fw", "--power_enable_gpio=12"},
                                      &error),
            vantle::FlagHelper::ParseResult::kOk)
      << error;
  EXPECT_FALSE(flags.reboot);
  EXPECT_TRUE(flags.get_fw_info);
  EXPECT_EQ(flags.flash_fw, "main:/fw");
  EXPECT_EQ(flags.power_enable_gpio, "12");
  // Counts get_fw_info and flash_fw; reboot is off again and power_enable_gpio is a parameter.
  EXPECT_EQ(modem::CountActions(flags), 2);

  const std::string help = vantle::FlagHelper::HelpText("Harvix QX480 helper for wavelorn");
  EXPECT_NE(help.find("--prepare_to_flash  (Put the modem in flash mode)  type: bool  "
                      "default: false\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("--flash_fw  (Flash file(s) containing firmware to the modem)  type: "
                      "string  default: \"\"\n"),
            std::string::npos);
  const std::vector<std::string> order = {"prepare_to_flash", "flash_fw", "get_fw_info",
                                          "netbrook_fw_revision", "reboot", "flash_mode_check",
                                          "clear_attach_apn", "power_enable_gpio", "fw_version"};
  size_t at = 0;
  for (const std::string& name : order) {
    // The trailing space makes the whole name match, not just the start of a longer one. Each
    // position must lie beyond the one before, which proves the order of the listing.
    const size_t found = help.find("--" + name + " ");
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GT(found, at) << name;
    at = found;
  }
  // The negated form is accepted when parsing but is not listed as a flag.
  EXPECT_EQ(help.find("--noreboot"), std::string::npos);
}

TEST(HelperFlagsTest, ClearAttachApnCanComeLast) {
  modem::HelperFlags flags;
  // In the standard order this flag stands between flash_mode_check and power_enable_gpio; here it
  // moves behind fw_version while the others keep their places.
  const auto registrations =
      modem::RegisterHelperFlags(&flags, modem::FlagOrder::kClearAttachApnLast);
  const std::string help = vantle::FlagHelper::HelpText("Harvix MZ905-HD helper for wavelorn");
  EXPECT_GT(help.find("--clear_attach_apn "), help.find("--fw_version "));
  EXPECT_GT(help.find("--fw_version "), help.find("--power_enable_gpio "));
  EXPECT_GT(help.find("--power_enable_gpio "), help.find("--flash_mode_check "));
}

}  // namespace
