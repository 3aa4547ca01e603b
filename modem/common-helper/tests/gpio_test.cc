/*
 * Checks how a modem is power cycled through a GPIO, using a directory tree in place of the
 * kernel's and recorded sleeps in place of real ones. RebootModemSysfs turns its text into a GPIO
 * number, exports the GPIO and makes it an output if its directory is absent, then writes 0 and 1
 * to its value. FakeGpioSysfs notes each write, sleep and flush before it lets a write fail, so a
 * test can compare the exact sequence up to and including the failed step. GpioTest supplies the
 * chips from which device names are resolved.
 */
#include "common-helper/gpio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"

namespace {

using modem_testing::LogCapture;

// A GPIO class directory in a temporary directory. Exporting a GPIO creates its directory, as the
// kernel does; writes can be made to fail.
class FakeGpioSysfs : public modem::internal::GpioSysfs {
 public:
  explicit FakeGpioSysfs(const base::FilePath& root) : GpioSysfs(root) {}

  bool Write(const base::FilePath& path, const std::string& text) override {
    // Drops the root and the slash after it, so <root>/gpio12/value is recorded and looked up as
    // "gpio12/value".
    const std::string name = path.value().substr(root().value().size() + 1);
    writes.push_back(name + "=" + text);
    events.push_back(writes.back());
    // The current write is already in the list, so 1 means the first write, and 0 never matches.
    if (static_cast<int>(writes.size()) == fail_write_at) {
      errno = EIO;
      return false;
    }
    auto failure = failures.find(name);
    // The count runs down with each failure and then lets writes through: {EACCES, 3} fails three
    // times and the fourth write succeeds.
    if (failure != failures.end() && failure->second.count > 0) {
      --failure->second.count;
      // The code under test reads errno both to decide on a retry and to word its error message.
      errno = failure->second.error;
      return false;
    }
    // Must happen on export, as the later writes to direction and value need the directory to
    // exist.
    if (name == "export" && export_creates_directory) {
      base::CreateDirectory(root().Append("gpio" + text));
    }
    return base::WriteFile(path, text);
  }
  void Sleep(base::TimeDelta duration) override {
    sleeps.push_back(duration.InMilliseconds());
    events.push_back("sleep " + std::to_string(sleeps.back()));
  }
  bool FlushUdevQueue() override {
    ++flushes;
    events.push_back("flush");
    return flush_succeeds;
  }

  struct Failure {
    int error;
    int count;
  };
  std::map<std::string, Failure> failures;  // by name below the root
  bool export_creates_directory = true;
  bool flush_succeeds = true;
  std::vector<std::string> writes;
  std::vector<int64_t> sleeps;  // milliseconds
  int flushes = 0;
  std::vector<std::string> events;  // writes, sleeps and flushes in order
  int fail_write_at = 0;            // the Nth write fails with EIO (0: none)
};

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() : sysfs_(dir_.path()) {
    // Two chips: lines 0.. of a chip of another device, and lines 500.. of "INT3450:00".
    AddChip("gpiochip0", "../../devices/platform/INT3452:00", "0\n");
    AddChip("gpiochip500", "../../devices/platform/INT3450:00", "500\n");
  }

  void AddChip(const std::string& chip, const std::string& device, const std::string& base) {
    const base::FilePath directory = dir_.path().Append(chip);
    ASSERT_TRUE(base::CreateDirectory(directory));
    // The device name is the last part of the link's text, so the link's target does not have to
    // exist.
    ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(device), directory.Append("device")));
    // An empty base leaves the file out altogether, which stands for a chip whose base cannot be
    // read.
    if (!base.empty()) {
      ASSERT_TRUE(base::WriteFile(directory.Append("base"), base));
    }
  }
  void AddGpio(int number) {
    ASSERT_TRUE(base::CreateDirectory(dir_.path().Append("gpio" + std::to_string(number))));
  }
  bool Reboot(const std::string& text) { return modem::internal::RebootModemSysfs(text, sysfs_); }

  // Declared before sysfs_, which is built from its path; members are initialized in order of
  // declaration.
  platform_test::TempDir dir_;
  FakeGpioSysfs sysfs_;
  LogCapture log_;
};

TEST_F(GpioTest, TextNamesTheGpio) {
  struct Case {
    std::string text;
    int gpio;  // -1: refused
    std::string message;
  };
  // A device name adds its chip's base, so "INT3450:00,3" gives 500 + 3 = 503, while ",5" has no
  // name and means plain 5. "INT3450:0" is only the start of a device name and must not match it.
  // An offset of -1 would otherwise give 499.
  const std::vector<Case> cases = {
      {"12", 12, ""},
      {"INT3450:00,3", 503, ""},
      {",5", 5, ""},
      {"INT3452:00,7", 7, ""},
      {"5,", -1, "Invalid gpio number 5,: "},
      {"-3", -1, ""},
      {"abc", -1, "Invalid gpio number abc: "},
      {"INT3450:00,x", -1, "Invalid gpio number x: "},
      // A bad offset must not select another line of the chip.
      {"INT3450:00,-1", -1, ""},
      {"INT3450:0,3", -1, "Could not find sysfs entry for INT3450:0: "},
  };
  // These exist beforehand, so an accepted text causes just the two value writes and no export.
  for (int gpio : {12, 503, 5, 7}) AddGpio(gpio);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sysfs_.writes.clear();
    EXPECT_EQ(Reboot(c.text), c.gpio >= 0);
    if (c.gpio >= 0) {
      const std::string value = "gpio" + std::to_string(c.gpio) + "/value=";
      EXPECT_EQ(sysfs_.writes, (std::vector<std::string>{value + "0", value + "1"}));
    } else {
      EXPECT_TRUE(sysfs_.writes.empty());
      EXPECT_NE(log_.Text().find("ERROR: Must specify a valid modem power enable GPIO number "
                                 "\"X\" or \"device-name,X.\""),
                std::string::npos);
    }
    if (!c.message.empty()) {
      EXPECT_NE(log_.Text().find("ERROR: " + c.message), std::string::npos) << log_.Text();
    }
  }
}

TEST_F(GpioTest, ChipBaseMustBeReadable) {
  AddChip("gpiochip600", "../../devices/platform/NOBASE:00", "");
  AddChip("gpiochip700", "../../devices/platform/BADBASE:00", "7x0\n");
  // The result is -1 for a missing base file and for "7x0" alike; a base read only up to the bad
  // character would give a wrong GPIO.
  EXPECT_EQ(modem::internal::GetGpioNumber("NOBASE:00", 1, sysfs_), -1);
  EXPECT_NE(log_.Text().find("ERROR: Unable to read base sysfs entry for NOBASE:00: "),
            std::string::npos);
  EXPECT_EQ(modem::internal::GetGpioNumber("BADBASE:00", 1, sysfs_), -1);
  EXPECT_NE(log_.Text().find("ERROR: Unable to parse sysfs entry for BADBASE:00: "),
            std::string::npos);
  EXPECT_NE(log_.Text().find("INFO: GetGpioNumber device_path: ../../devices/platform/BADBASE:00"
                             " DeviceName: BADBASE:00: "),
            std::string::npos);
}

TEST_F(GpioTest, PresentGpioIsOnlyToggled) {
  AddGpio(12);
  EXPECT_TRUE(Reboot("12"));
  EXPECT_EQ(sysfs_.writes, (std::vector<std::string>{"gpio12/value=0", "gpio12/value=1"}));
  // One pause before each value write; the 100 ms pause belongs to the export and is absent here.
  EXPECT_EQ(sysfs_.sleeps, (std::vector<int64_t>{200, 200}));
  EXPECT_EQ(sysfs_.flushes, 0);
}

TEST_F(GpioTest, MissingGpioIsExportedAndMadeAnOutput) {
  EXPECT_TRUE(Reboot("INT3450:00,3"));
  EXPECT_EQ(sysfs_.writes, (std::vector<std::string>{"export=503", "gpio503/direction=out",
                                                     "gpio503/value=0", "gpio503/value=1"}));
  EXPECT_EQ(sysfs_.sleeps, (std::vector<int64_t>{100, 200, 200}));
  EXPECT_EQ(sysfs_.flushes, 1);
}

// The whole power cycle of a GPIO that is not exported yet, then each of its steps failing in turn:
// the cycle fails and stops there.
TEST_F(GpioTest, WholePowerCycleAndEveryFailurePoint) {
  const std::vector<std::string> whole = {"export=503", "sleep 100", "flush", "gpio503/direction=out",
                                          "sleep 200", "gpio503/value=0", "sleep 200", "gpio503/value=1"};
  ASSERT_TRUE(Reboot("INT3450:00,3"));
  EXPECT_EQ(sysfs_.events, whole);
  int points = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Sleeps cannot fail, so the four writes and the flush remain: five points.
    if (whole[i].find('=') == std::string::npos && whole[i] != "flush") continue;
    SCOPED_TRACE(whole[i]);
    // The previous run may have left the directory, and then the GPIO would count as exported and
    // the first three steps would be skipped.
    ASSERT_TRUE(base::DeletePathRecursively(dir_.path().Append("gpio503")));
    // A new fake starts with empty records, so its write count and events belong to this run
    // alone.
    FakeGpioSysfs sysfs(dir_.path());
    if (whole[i] == "flush") {
      sysfs.flush_succeeds = false;
    } else {
      int writes = 0;
      // Turns the step's index into the number of its write: "gpio503/value=0" is at index 5 but
      // is the third write, after export and direction.
      for (std::size_t j = 0; j <= i; ++j) writes += whole[j].find('=') != std::string::npos;
      sysfs.fail_write_at = writes;
    }
    EXPECT_FALSE(modem::internal::RebootModemSysfs("INT3450:00,3", sysfs));
    // Expects the steps up to and including the failing one, and nothing after it.
    EXPECT_EQ(sysfs.events, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(i) + 1));
    ++points;
  }
  EXPECT_EQ(points, 5);
}

TEST_F(GpioTest, ExportFailures) {
  // Used up by the first call, so the second call's export succeeds and the flush is what fails.
  sysfs_.failures["export"] = {EBUSY, 1};
  EXPECT_FALSE(Reboot("12"));
  EXPECT_TRUE(log_.Has("ERROR", "Could not export GPIO to reset modem: Device or resource busy"));
  EXPECT_TRUE(sysfs_.sleeps.empty());

  sysfs_.flush_succeeds = false;
  sysfs_.writes.clear();
  EXPECT_FALSE(Reboot("12"));
  // A failed flush ends the cycle before the direction is written.
  EXPECT_EQ(sysfs_.writes, std::vector<std::string>{"export=12"});
}

TEST_F(GpioTest, DirectionWriteIsRetriedWhilePermissionIsDenied) {
  sysfs_.failures["gpio12/direction"] = {EACCES, 3};
  EXPECT_TRUE(Reboot("12"));
  // One export, three refused direction writes plus the accepted one, and two value writes.
  EXPECT_EQ(sysfs_.writes.size(), 1u + 4u + 2u);
  EXPECT_EQ(sysfs_.sleeps, (std::vector<int64_t>{100, 100, 100, 100, 200, 200}));
}

TEST_F(GpioTest, DirectionWriteGivesUpAfterHundredWrites) {
  // More failures than the code has tries, so the limit ends the loop and not a success.
  sysfs_.failures["gpio12/direction"] = {EACCES, 1000};
  EXPECT_FALSE(Reboot("12"));
  EXPECT_EQ(sysfs_.writes.size(), 1u + 100u);
  // One pause after the export and 99 between the 100 tries; none follows the last.
  EXPECT_EQ(sysfs_.sleeps.size(), 1u + 99u);
  EXPECT_TRUE(log_.Has("ERROR", "Could not set GPIO direction: Permission denied"));
}

TEST_F(GpioTest, DirectionWriteFailingOtherwiseIsNotRetried) {
  // Only EACCES is retried; with EIO a single direction write is made, though a second would have
  // succeeded here.
  sysfs_.failures["gpio12/direction"] = {EIO, 1};
  EXPECT_FALSE(Reboot("12"));
  EXPECT_EQ(sysfs_.writes, (std::vector<std::string>{"export=12", "gpio12/direction=out"}));
  EXPECT_TRUE(log_.Has("ERROR", "Could not set GPIO direction: Input/output error"));
}

TEST_F(GpioTest, ToggleFailure) {
  AddGpio(12);
  sysfs_.failures["gpio12/value"] = {EIO, 1};
  EXPECT_FALSE(Reboot("12"));
  // The 1 is not written once the 0 has failed.
  EXPECT_EQ(sysfs_.writes, std::vector<std::string>{"gpio12/value=0"});
  EXPECT_TRUE(log_.Has("ERROR", "Toggling GPIO failed: Input/output error"));
}

TEST_F(GpioTest, ExportThatCreatesNoDirectoryEndsTheProcess) {
  sysfs_.export_creates_directory = false;
  // The call runs in a child process, so its abort does not end the test program.
  EXPECT_DEATH(Reboot("12"), "Check failed: base::DirectoryExists\\(gpio_dir\\)");
}

}  // namespace
