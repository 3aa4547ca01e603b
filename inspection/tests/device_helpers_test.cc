/*
 * Checks the helpers that find partitions, the model name and the firmware manifest key by running
 * programs, using fake programs in place of the real ones. Each fake logs its arguments and prints
 * prepared text, so a test can check both the command line and what is made of the output. Fakes
 * have to be added before the helper is called, and the logs are read after it. Parsing of the USB
 * settings and the refusal of bad mount paths need no fakes.
 */
#include "device_helpers.h"

#include <gtest/gtest.h>

#include "tests/fake_programs.h"

namespace inspection {
namespace {

using Chain = std::vector<std::string>;

// Expects `value` to be `expected`, or the error `message` when `expected` is empty.
void expect_value_or_error(const Result<std::string>& value, const std::string& expected, const std::string& message) {
  // The empty string stands for failure, so this helper cannot expect a success with an empty
  // value. An ASSERT here returns from the helper only; the calling test goes on with its next
  // line.
  if (expected.empty()) {
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().chain(), Chain{message});
  } else {
    ASSERT_TRUE(value.ok()) << value.error().report();
    EXPECT_EQ(*value, expected);
  }
}

class DeviceHelpers : public testing::Test {
 protected:
  // Logs its arguments, one per line, to $FAKE_DIR/<name>.args, then runs `body`.
  void add_logging(const std::string& name, const std::string& body) {
    // The redirection overwrites the file, so the log shows the latest call only. With no
    // arguments printf still prints its format once, which leaves a single line feed in the log.
    fakes_.add(name, "printf '%s\\n' \"$@\" > \"$FAKE_DIR/" + name + ".args\"\n" + body);
  }

  FakePrograms fakes_;
};

struct DriveCase {
  const char* name;
  std::string printed;
  std::string release;
  std::string stateful;
  friend void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in
// testing::Test a second time beside the one from DeviceHelpers.
class DrivePartitions : public DeviceHelpers, public testing::WithParamInterface<DriveCase> {};

TEST_P(DrivePartitions, FollowTheNamingRule) {
  fakes_.add_fixed_drive(GetParam().printed);
  // No volume group: the partition itself holds the stateful file system.
  add_logging("pvdisplay", "printf '  \\n\\n'");
  add_logging("vgchange", "");
  auto release = get_release_partition();
  ASSERT_TRUE(release.ok()) << release.error().report();
  EXPECT_EQ(*release, GetParam().release);
  auto stateful = get_stateful_partition();
  ASSERT_TRUE(stateful.ok()) << stateful.error().report();
  EXPECT_EQ(*stateful, GetParam().stateful);
  // The separator is logged as '|' with its quotes, because no shell stands between the helper and
  // the program to remove them.
  EXPECT_EQ(fakes_.read("pvdisplay.args"),
            "-C\n--quiet\n--noheadings\n--separator\n'|'\n-o\nvg_name\n" + GetParam().stateful + "\n");
  // No log file means vgchange was never started: without a volume group there is nothing to
  // activate.
  EXPECT_EQ(fakes_.read("vgchange.args"), "<missing>");
}

// A drive name that ends in a digit gets a p before the partition number, so /dev/mmcblk0 gives
// /dev/mmcblk0p5, while /dev/sda gives /dev/sda5. White space around the printed name is dropped,
// including the no-break space. An empty name is no error and leaves the bare numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrivePartitions,
    testing::Values(DriveCase{"LetterAtTheEnd", " /dev/sda\n", "/dev/sda5", "/dev/sda1"},
                    DriveCase{"DigitAtTheEnd", "\t/dev/mmcblk0 \u00a0\n", "/dev/mmcblk0p5", "/dev/mmcblk0p1"},
                    DriveCase{"NvmeName", "/dev/nvme0n1", "/dev/nvme0n1p5", "/dev/nvme0n1p1"},
                    DriveCase{"NothingPrinted", "", "5", "1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceHelpers, FailingDriveScriptGivesTheEmptyDrive) {
  // Replaces the shell that runs the drive script. Its exit code and error output are dropped, and
  // the caller sees a success with an empty name.
  fakes_.add("sh", "echo partial >&2; exit 1");
  auto drive = get_fixed_drive();
  ASSERT_TRUE(drive.ok());
  EXPECT_EQ(*drive, "");
}

TEST_F(DeviceHelpers, VolumeGroupIsActivatedAndItsVolumeReturned) {
  fakes_.add_fixed_drive("/dev/sda\n");
  // Blanks inside the printed name go too.
  add_logging("pvdisplay", "printf '  vg 0\\n'");
  add_logging("vgchange", "");
  auto stateful = get_stateful_partition();
  ASSERT_TRUE(stateful.ok()) << stateful.error().report();
  EXPECT_EQ(*stateful, "/dev/vg0/unencrypted");
  // The activation gets the cleaned name vg0, the same one that goes into the returned path, and
  // not the text as printed.
  EXPECT_EQ(fakes_.read("vgchange.args"), "-ay\nvg0\n");
}

TEST_F(DeviceHelpers, FailingActivationIsAnError) {
  fakes_.add_fixed_drive("/dev/sda\n");
  add_logging("pvdisplay", "echo vg0");
  add_logging("vgchange", "echo 'Volume group not found' >&2; exit 5");
  auto stateful = get_stateful_partition();
  ASSERT_FALSE(stateful.ok());
  // The message carries the exit code and the program's error output, with the line feed at its
  // end kept.
  EXPECT_EQ(stateful.error().chain(), Chain{"Process returns error code: 5\nstderr: Volume group not found\n"});
}

TEST_F(DeviceHelpers, ProgramsThatCannotStartAreOsErrors) {
  fakes_.add_fixed_drive("/dev/sda\n");
  // With the system path off and no fakes for pvdisplay, tavr_config and tavrid, starting them
  // fails with ENOENT. That error is passed on without added context.
  fakes_.use_system_path(false);
  const Chain missing{"No such file or directory (os error 2)"};
  auto stateful = get_stateful_partition();
  ASSERT_FALSE(stateful.ok());
  EXPECT_EQ(stateful.error().chain(), missing);
  auto model = get_model_name();
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().chain(), missing);
  auto key = get_firmware_manifest_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().chain(), missing);
}

TEST_F(DeviceHelpers, ModelNameIsNotTrimmed) {
  add_logging("tavr_config", "printf 'm1\\n'");
  auto model = get_model_name();
  ASSERT_TRUE(model.ok());
  // The line feed printed by the program stays in the value, so callers that compare or join the
  // name have to allow for it.
  EXPECT_EQ(*model, "m1\n");
  EXPECT_EQ(fakes_.read("tavr_config.args"), "/\nname\n");
}

struct SettingsCase {
  const char* name;
  std::string text;
  std::string partition;  // empty: the key is missing
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};

class UsbSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(UsbSettings, GiveTheSticksFirstPartition) {
  expect_value_or_error(usb_partition_from_settings(GetParam().text), GetParam().partition,
                        "Unable to get the path of dev image.");
}

// Text from # on is cut before the line is split at the equals sign, so a commented-out assignment
// counts for nothing. Blanks and then all quotes at both ends are stripped, while quotes inside
// stay. The first digit of the value is then replaced by 1: /dev/sdb3 gives /dev/sdb1, and
// /dev/mmcblk0p3 gives /dev/mmcblk1p3.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbSettings,
    testing::Values(
        SettingsCase{"QuotedWithBlanks", "FACTORY_INSTALL=1\nREAL_USB_DEV = \"/dev/sdb3\" \n", "/dev/sdb1"},
        SettingsCase{"FirstDigitOfTheDiskName", "REAL_USB_DEV=/dev/mmcblk0p3", "/dev/mmcblk1p3"},
        SettingsCase{"CommentAfterTheValue", "REAL_USB_DEV=/dev/sdc3 # stick\n", "/dev/sdc1"},
        SettingsCase{"CommentedOutLineIgnored", "# REAL_USB_DEV=/dev/sdd3\nREAL_USB_DEV=/dev/sde3", "/dev/sde1"},
        SettingsCase{"EqualsOnlyInTheCommentIgnored", "REAL_USB_DEV # =/dev/sdd3\n", ""},
        SettingsCase{"RepeatedQuotesStripped", "REAL_USB_DEV=\"\"/dev/sd\"x\"3\"\"", "/dev/sd\"x\"1"},
        SettingsCase{"LastLineWins", "REAL_USB_DEV=/dev/sdb3\nREAL_USB_DEV=/dev/sdc4\n", "/dev/sdc1"},
        SettingsCase{"Missing", "FACTORY_INSTALL=1\n", ""}),
    [](const auto& info) { return info.param.name; });

struct IdentityCase {
  const char* name;
  std::string printed;
  std::string key;  // empty: the key is missing
  friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
};

class ManifestKey : public DeviceHelpers, public testing::WithParamInterface<IdentityCase> {};

TEST_P(ManifestKey, ComesFromTheIdentityLines) {
  // The text goes through a file and cat because its single quotes would need escaping inside a
  // shell script.
  fakes_.write("identity", GetParam().printed);
  add_logging("tavrid", "cat \"$FAKE_DIR/identity\"");
  expect_value_or_error(get_firmware_manifest_key(), GetParam().key, "Unable to get firmware manifest key from tavrid.");
  // A lone line feed is what the log holds when the program was called without arguments.
  EXPECT_EQ(fakes_.read("tavrid.args"), "\n");
}

// A line counts only if it has exactly one equals sign, so 'a=b' as a value makes the key missing.
// Single quotes are stripped repeatedly from both ends, but the one inside model 'b is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestKey,
    testing::Values(
        IdentityCase{"QuotedValue", "SKU='12'\nCONFIG_INDEX='3'\nFIRMWARE_MANIFEST_KEY='model-a'\n", "model-a"},
        IdentityCase{"RepeatedQuotes", "FIRMWARE_MANIFEST_KEY = ''model 'b''' ", "model 'b"},
        IdentityCase{"SecondEqualsMakesTheLineUnusable", "FIRMWARE_MANIFEST_KEY='a=b'\n", ""},
        IdentityCase{"Absent", "SKU='12'\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(MountPartition, PathsWithNulAreRefusedBeforeMounting) {
  // The explicit length of 8 keeps the NUL and the y after it; without it the string would end at
  // /dev/x. The system calls would cut the path at the same place and act on another one.
  const std::string with_nul("/dev/x\0y", 8);
  auto mounted = mount_partition(with_nul, "/nonexistent", 0);
  ASSERT_FALSE(mounted.ok());
  EXPECT_EQ(mounted.error().chain(), Chain{"Path contains a NUL character"});
  auto unmounted = unmount_partition(with_nul);
  ASSERT_FALSE(unmounted.ok());
  EXPECT_EQ(unmounted.error().chain(), Chain{"Path contains a NUL character"});
}

}  // namespace
}  // namespace inspection
