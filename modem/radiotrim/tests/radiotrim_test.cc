#include "radiotrim/radiotrim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support/temp_dir.h"

namespace {

using modem_testing::LogCapture;

// A GPIO class directory in a temporary directory. Exporting creates the line's directory at once,
// as the kernel does (unless told not to); writes to a name can be made to fail with an errno.
class FakeGpioFiles : public radiotrim::GpioFiles {
 public:
  explicit FakeGpioFiles(const std::string& root) : GpioFiles(base::FilePath(root)) {}

  bool Write(const base::FilePath& path, const std::string& text) override {
    // The + 1 drops the slash after the root: "<root>/gpio7/direction" becomes "gpio7/direction",
    // the form used in failures and writes.
    const std::string name = path.value().substr(root().value().size() + 1);
    // Recorded before the failure check, so a refused write is listed too; ExportFails expects
    // "export=7" for this reason.
    writes.push_back(name + "=" + text);
    if (auto failure = failures.find(name); failure != failures.end()) {
      // The error log appends the text for errno, so EACCES here gives the "Permission denied"
      // that the case compares.
      errno = failure->second;
      return false;
    }
    if (name == "export" && export_creates_directory) {
      base::CreateDirectory(root().Append("gpio" + text));
      // Without a value the directory appears but holds no "value" file, and the later read fails.
      if (value) base::WriteFile(root().Append("gpio" + text).Append("value"), *value);
    }
    return base::WriteFile(path, text);
  }

  std::map<std::string, int> failures;  // name below the root -> errno
  bool export_creates_directory = true;
  std::optional<std::string> value;  // what the line reads once exported
  std::vector<std::string> writes;
};

struct Case {
  const char* name;
  bool exported;                     // the line's directory exists before the run
  bool export_file;                  // the export file exists
  bool export_creates_directory;
  std::optional<std::string> value;  // content of "value" (no file when absent)
  std::map<std::string, int> failures;
  bool high;
  bool result;
  std::vector<std::string> writes;
  std::string error;  // the error line, with <root> for the directory; empty: none
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SetTransmitPowerGpioTest : public ::testing::TestWithParam<Case> {};

TEST_P(SetTransmitPowerGpioTest, WritesReadsAndReports) {
  const Case& c = GetParam();
  test_support::TempDir dir("radiotrim");
  FakeGpioFiles files(dir.path());
  files.failures = c.failures;
  files.export_creates_directory = c.export_creates_directory;
  // The code under test looks for this file before it writes to it, so it must exist even though
  // the fake handles the export itself.
  if (c.export_file) base::WriteFile(base::FilePath(dir.file("export")), "");
  files.value = c.value;
  if (c.exported) {
    base::CreateDirectory(base::FilePath(dir.file("gpio7")));
    // A line exported beforehand never passes through the fake's export branch, so its value file
    // is written here.
    if (c.value) base::WriteFile(base::FilePath(dir.file("gpio7/value")), *c.value);
  }
  LogCapture log;

  EXPECT_EQ(radiotrim::SetTransmitPowerGpio(7, c.high, files), c.result);

  EXPECT_EQ(files.writes, c.writes);
  std::string error = c.error;
  if (const size_t at = error.find("<root>"); at != std::string::npos) {
    // 6 is the length of "<root>". The temporary path is known only at run time, so the table
    // holds the placeholder.
    error.replace(at, 6, dir.path());
  }
  if (error.empty()) {
    EXPECT_EQ(log.Text().find("ERROR"), std::string::npos) << log.Text();
  } else {
    EXPECT_TRUE(log.Has("ERROR", error)) << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetTransmitPowerGpioTest,
    ::testing::Values(
        Case{"AlreadyExported", true, true, true, "1", {}, true, true, {"gpio7/direction=high"}, ""},
        Case{"ExportedOnDemand", false, true, true, "1\n", {}, true, true,
             {"export=7", "gpio7/direction=high"}, ""},
        Case{"NoValueFile", true, true, true, std::nullopt, {}, true, false,
             {"gpio7/direction=high"},
             "Could not read from <root>/gpio7/value: No such file or directory"},
        Case{"NoExportFile", false, false, true, std::nullopt, {}, true, false, {},
             "File not found: <root>/export"},
        Case{"ExportCreatesNothing", false, true, false, std::nullopt, {}, true, false,
             {"export=7"}, "Could not export GPIO 7"},
        Case{"ExportFails", false, true, true, std::nullopt, {{"export", EACCES}}, true, false,
             {"export=7"}, "Could not write to <root>/export: Permission denied"},
        Case{"DirectionFails", true, true, true, "1", {{"gpio7/direction", EIO}}, true, false,
             {"gpio7/direction=high"},
             "Could not write to <root>/gpio7/direction: Input/output error"},
        Case{"ValueWithNewlineAccepted", true, true, true, "1\n", {}, true, true,
             {"gpio7/direction=high"}, ""},
        Case{"InputOnlyLineReadsZero", true, true, true, "0", {}, true, false,
             {"gpio7/direction=high"}, "Could not set GPIO 7 to high (expected value 1, got 0)"},
        Case{"LowExpectsZero", true, true, true, " 0\n", {}, false, true, {"gpio7/direction=low"},
             ""},
        Case{"LowReadingOne", true, true, true, "1", {}, false, false, {"gpio7/direction=low"},
             "Could not set GPIO 7 to low (expected value 0, got 1)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
