#pragma once
// The i2c-dev calls of the touch tools, one method per system call, so that a tool's logic can run
// against simulated devices on a simulated bus. Each method behaves like the call it stands for: a
// negative result means failure and errno says why.

#include <linux/i2c.h>
#include <sys/types.h>

#include <cstddef>

namespace touch {

class I2cDevIo {
 public:
  virtual ~I2cDevIo() = default;

  // open(2) of an i2c-dev node, or of a sysfs attribute that is written next; returns a descriptor.
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // write(2): how sysfs attributes (a driver's bind and unbind) are written.
  virtual ssize_t write(int fd, const void* buf, size_t len) = 0;
  // I2C_FUNCS: stores the adapter's capability word (I2C_FUNC_* bits) in *funcs.
  virtual int get_funcs(int fd, unsigned long* funcs) = 0;
  // I2C_RDWR: the messages in one transfer, each starting with a (repeated) start condition; read
  // messages (I2C_M_RD) fill their buffers. Returns the number of messages transferred.
  virtual int transfer(int fd, i2c_msg* msgs, unsigned count) = 0;
};

// The real i2c-dev nodes and sysfs files.
class LinuxI2cDevIo final : public I2cDevIo {
 public:
  int open(const char* path, int flags) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* buf, size_t len) override;
  int get_funcs(int fd, unsigned long* funcs) override;
  int transfer(int fd, i2c_msg* msgs, unsigned count) override;
};

}  // namespace touch
