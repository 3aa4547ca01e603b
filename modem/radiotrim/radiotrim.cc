/*
 * Drives one GPIO line to an output level through sysfs files and confirms the result by reading
 * the level back. The line is exported first if its directory is missing, then the direction is
 * written, then the value is read. A step that fails returns false at once, so later files stay
 * untouched. Writes go through the GpioFiles object, while the checks and the read use the file
 * system directly.
 */
#include "radiotrim/radiotrim.h"

#include "base/logging.h"
#include "base/strings.h"
#include "vantle/file_utils.h"

namespace radiotrim {

bool GpioFiles::Write(const base::FilePath& path, const std::string& text) {
  return vantle::WriteStringToFile(path, text);
}

bool SetTransmitPowerGpio(uint32_t gpio, bool high) {
  GpioFiles files;
  return SetTransmitPowerGpio(gpio, high, files);
}

bool SetTransmitPowerGpio(uint32_t gpio, bool high, GpioFiles& files) {
  const std::string number = std::to_string(gpio);
  const base::FilePath gpio_dir = files.root().Append("gpio" + number);
  const base::FilePath export_path = files.root().Append("export");

  if (!base::DirectoryExists(gpio_dir)) {
    if (!base::PathExists(export_path)) {
      LOG(ERROR) << "File not found: " << export_path.value();
      return false;
    }
    if (!files.Write(export_path, number)) {
      PLOG(ERROR) << "Could not write to " << export_path.value();
      return false;
    }
    // A write to "export" can succeed without the directory appearing, so its presence is checked
    // again.
    if (!base::DirectoryExists(gpio_dir)) {
      LOG(ERROR) << "Could not export GPIO " << number;
      return false;
    }
  }

  const std::string direction = high ? "high" : "low";
  const std::string expected = high ? "1" : "0";
  const base::FilePath direction_path = gpio_dir.Append("direction");
  if (!files.Write(direction_path, direction)) {
    PLOG(ERROR) << "Could not write to " << direction_path.value();
    return false;
  }

  const base::FilePath value_path = gpio_dir.Append("value");
  std::string value;
  if (!base::ReadFileToString(value_path, &value)) {
    PLOG(ERROR) << "Could not read from " << value_path.value();
    return false;
  }
  // The value may end in a newline: "1\n" has to become "1" to match.
  const std::string_view trimmed = base::TrimWhitespaceASCII(value, base::TRIM_ALL);
  if (trimmed != expected) {
    LOG(ERROR) << "Could not set GPIO " << number << " to " << direction << " (expected value "
               << expected << ", got " << trimmed << ")";
    return false;
  }
  return true;
}

}  // namespace radiotrim
