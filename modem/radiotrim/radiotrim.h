// Drives the modem's dynamic power reduction pin, a GPIO line, through the GPIO sysfs class.
#ifndef MODEM_RADIOTRIM_RADIOTRIM_H_
#define MODEM_RADIOTRIM_RADIOTRIM_H_

#include <cstdint>
#include <string>

#include "base/files.h"

namespace radiotrim {

// The GPIO class directory and the one operation on it that tests replace.
class GpioFiles {
 public:
  explicit GpioFiles(base::FilePath root = base::FilePath("/sys/class/gpio"))
      : root_(std::move(root)) {}
  virtual ~GpioFiles() = default;

  const base::FilePath& root() const { return root_; }
  // Writes the whole text, without a newline; errno tells why it failed.
  virtual bool Write(const base::FilePath& path, const std::string& text);

 private:
  base::FilePath root_;
};

// Exports the line when needed, sets its direction ("high" or "low") and reads its value back.
// True when the line holds the expected value; every failure is logged at error level.
bool SetTransmitPowerGpio(uint32_t gpio, bool high);
bool SetTransmitPowerGpio(uint32_t gpio, bool high, GpioFiles& files);

}  // namespace radiotrim

#endif  // MODEM_RADIOTRIM_RADIOTRIM_H_
