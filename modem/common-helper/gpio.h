// Power-cycling the modem through its power-enable GPIO in sysfs.
#ifndef MODEM_COMMON_HELPER_GPIO_H_
#define MODEM_COMMON_HELPER_GPIO_H_

#include <string>

#include "base/files.h"
#include "base/time.h"

namespace modem {

// `gpio` is the power_enable_gpio text: a global GPIO number "X", or "device-name,X" for line X of
// the GPIO chip whose device is named so. Exports the GPIO when needed, makes it an output and
// drives it 0 then 1. True on success.
bool RebootModemSysfs(const std::string& gpio);

// The global number of line `offset` of the GPIO chip whose device is named `device_name`; -1 when
// there is no such chip or its base cannot be read.
int GetGpioNumber(const std::string& device_name, int offset);

namespace internal {

// The GPIO class directory and the operations on it that tests replace.
class GpioSysfs {
 public:
  explicit GpioSysfs(base::FilePath root = base::FilePath("/sys/class/gpio"))
      : root_(std::move(root)) {}
  virtual ~GpioSysfs() = default;

  const base::FilePath& root() const { return root_; }
  // Writes the whole text, without a newline; errno tells why it failed.
  virtual bool Write(const base::FilePath& path, const std::string& text);
  virtual void Sleep(base::TimeDelta duration);
  virtual bool FlushUdevQueue();

 private:
  base::FilePath root_;
};

bool RebootModemSysfs(const std::string& gpio, GpioSysfs& sysfs);
int GetGpioNumber(const std::string& device_name, int offset, GpioSysfs& sysfs);

}  // namespace internal

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_GPIO_H_
