/*
 * Backs I2cDevIo with plain system calls, keeping no state: the caller holds the descriptor that
 * open returns and must close it.
 */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "i2c_dev_io.h"

namespace touch {

int LinuxI2cDevIo::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int LinuxI2cDevIo::close(int fd) { return ::close(fd); }

ssize_t LinuxI2cDevIo::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

int LinuxI2cDevIo::get_funcs(int fd, unsigned long* funcs) { return ::ioctl(fd, I2C_FUNCS, funcs); }

int LinuxI2cDevIo::transfer(int fd, i2c_msg* msgs, unsigned count) {
  // Only points at msgs, so read messages fill the caller's own buffers.
  i2c_rdwr_ioctl_data data{msgs, count};
  return ::ioctl(fd, I2C_RDWR, &data);
}

}  // namespace touch
