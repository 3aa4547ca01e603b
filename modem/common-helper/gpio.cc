/*
 * Restarts a modem by driving its power-enable GPIO low and then high through sysfs. The GPIO text
 * is first turned into a global number, either directly or by finding the named chip and adding
 * the line's offset to its base. The GPIO is then exported and made an output if its directory is
 * absent, and finally toggled. Writes, sleeps and the udev wait go through the GpioSysfs passed
 * in, and the public functions at the end supply a default one.
 */
#include "common-helper/gpio.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/udev.h"
#include "vantle/file_utils.h"

namespace modem {

namespace {

// With the 100 ms delay between attempts, 100 attempts wait 99 times, about 9.9 seconds before
// giving up.
constexpr int kDirectionWriteAttempts = 100;
constexpr base::TimeDelta kExportSettleTime = base::Milliseconds(100);
constexpr base::TimeDelta kDirectionRetryDelay = base::Milliseconds(100);
constexpr base::TimeDelta kToggleDelay = base::Milliseconds(200);

// The global GPIO number the power_enable_gpio text names, or -1.
int ParseGpio(const std::string& gpio, internal::GpioSysfs& sysfs) {
  std::string device_name;
  std::string number_text = gpio;
  // "chip,5" splits into device "chip" and offset 5, while "412" is a global number. With a
  // trailing comma, as in "chip,", the text is not split and fails to parse as a number.
  const size_t comma = gpio.find(',');
  if (comma != std::string::npos && comma + 1 < gpio.size()) {
    device_name = gpio.substr(0, comma);
    number_text = gpio.substr(comma + 1);
  }
  int number;
  if (!base::StringToInt(number_text, &number)) {
    PLOG(ERROR) << "Invalid gpio number " << number_text;
    return -1;
  }
  // A negative plain number is passed on unchanged; RebootModemSysfs rejects anything below 0.
  if (device_name.empty()) return number;
  // A line of a chip: an offset that does not parse or is negative would otherwise name a line
  // of another chip.
  if (number < 0) return -1;
  return internal::GetGpioNumber(device_name, number, sysfs);
}

}  // namespace

namespace internal {

bool GpioSysfs::Write(const base::FilePath& path, const std::string& text) {
  return vantle::WriteStringToFile(path, text);
}

void GpioSysfs::Sleep(base::TimeDelta duration) { base::PlatformThread::Sleep(duration); }

bool GpioSysfs::FlushUdevQueue() { return modem::FlushUdevQueue(); }

int GetGpioNumber(const std::string& device_name, int offset, GpioSysfs& sysfs) {
  base::FileEnumerator chips(sysfs.root(), /*recursive=*/false,
                             base::FileEnumerator::DIRECTORIES, "gpiochip*");
  for (base::FilePath chip = chips.Next(); !chip.empty(); chip = chips.Next()) {
    base::FilePath device_path;
    // A chip is identified by the last component of its device link, so one without a readable
    // link cannot match and is skipped.
    if (!base::ReadSymbolicLink(chip.Append("device"), &device_path)) continue;
    const std::string name = device_path.BaseName().value();
    if (name != device_name) continue;
    PLOG(INFO) << "GetGpioNumber" << " device_path: " << device_path.value()
               << " DeviceName: " << name;
    std::string base_text;
    if (!base::ReadFileToString(chip.Append("base"), &base_text)) {
      PLOG(ERROR) << "Unable to read base sysfs entry for " << device_name;
      return -1;
    }
    int chip_base;
    if (!base::StringToInt(base::TrimString(base_text, "\n", base::TRIM_ALL), &chip_base)) {
      PLOG(ERROR) << "Unable to parse sysfs entry for " << device_name;
      return -1;
    }
    // The sum is made in 64 bits so that overflow can be detected: base 412 and offset 5 give 417,
    // while a sum above INT_MAX gives -1.
    const int64_t number = static_cast<int64_t>(chip_base) + offset;
    return number > INT_MAX ? -1 : static_cast<int>(number);
  }
  PLOG(ERROR) << "Could not find sysfs entry for " << device_name;
  return -1;
}

bool RebootModemSysfs(const std::string& gpio, GpioSysfs& sysfs) {
  const int number = ParseGpio(gpio, sysfs);
  if (number < 0) {
    LOG(ERROR) << "Must specify a valid modem power enable "
               << "GPIO number \"X\" or \"device-name,X.\"";
    return false;
  }

  const base::FilePath gpio_dir = sysfs.root().Append("gpio" + base::NumberToString(number));
  // An existing directory means the GPIO is already exported; its direction is then left as it is.
  if (!base::DirectoryExists(gpio_dir)) {
    if (!sysfs.Write(sysfs.root().Append("export"), base::NumberToString(number))) {
      PLOG(ERROR) << "Could not export GPIO to reset modem";
      return false;
    }
    sysfs.Sleep(kExportSettleTime);
    if (!sysfs.FlushUdevQueue()) return false;
    // The export write succeeded and udev has settled, so a directory still absent here ends the
    // process.
    CHECK(base::DirectoryExists(gpio_dir));
    for (int attempt = 1;; ++attempt) {
      if (sysfs.Write(gpio_dir.Append("direction"), "out")) break;
      // udev may still be setting the new GPIO's permissions.
      if (errno != EACCES || attempt == kDirectionWriteAttempts) {
        PLOG(ERROR) << "Could not set GPIO direction";
        return false;
      }
      sysfs.Sleep(kDirectionRetryDelay);
    }
  }

  // The line is held low for 200 ms between the two writes, and the same pause comes before the
  // first. The high level is written only if the low one succeeded.
  sysfs.Sleep(kToggleDelay);
  bool toggled = sysfs.Write(gpio_dir.Append("value"), "0");
  if (toggled) {
    sysfs.Sleep(kToggleDelay);
    toggled = sysfs.Write(gpio_dir.Append("value"), "1");
  }
  if (!toggled) {
    PLOG(ERROR) << "Toggling GPIO failed";
    return false;
  }
  return true;
}

}  // namespace internal

bool RebootModemSysfs(const std::string& gpio) {
  internal::GpioSysfs sysfs;
  return internal::RebootModemSysfs(gpio, sysfs);
}

int GetGpioNumber(const std::string& device_name, int offset) {
  internal::GpioSysfs sysfs;
  return internal::GetGpioNumber(device_name, offset, sysfs);
}

}  // namespace modem
