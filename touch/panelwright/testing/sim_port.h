#pragma once
// The controller's node on the simulated bus, reached the way the tool reaches it: one write
// message, or a write then a read, to 0x48.

#include <fcntl.h>

#include <string>

#include "panelwright.h"
#include "sim_i2c_bus.h"

namespace panelwright::testing {

class SimPort final : public I2cPort {
 public:
  explicit SimPort(touch::testing::SimI2cBus& bus) : bus_(bus) {}

  std::string chosen;
  // Fault injection: the write or read with this number (from 1, counted in `calls`) fails before
  // it reaches the bus.
  int fail_at = 0;
  int calls = 0;
  int rebind_result = 0;
  int rebinds = 0;
  std::uint32_t rebind_vendor = 0, rebind_product = 0;

  int choose_device(const std::string& given_path) override {
    chosen = given_path.empty() ? "/dev/i2c-13" : given_path;
    return 0;
  }
  int open() override {
    fd_ = bus_.open(chosen.c_str(), O_RDWR);
    return fd_ < 0 ? 1 : 0;
  }
  int close() override {
    if (fd_ < 0) return 1;
    bus_.close(fd_);
    fd_ = -1;
    return 0;
  }
  int write(const std::uint8_t* buf, std::size_t len) override {
    if (++calls == fail_at) return -5;
    i2c_msg msg{0x48, 0, static_cast<__u16>(len), const_cast<std::uint8_t*>(buf)};
    return bus_.transfer(fd_, &msg, 1) < 0 ? -5 : 1;
  }
  int read(const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf, std::size_t rlen) override {
    if (++calls == fail_at) return -5;
    i2c_msg msgs[2] = {{0x48, 0, static_cast<__u16>(wlen), const_cast<std::uint8_t*>(wbuf)},
                       {0x48, I2C_M_RD, static_cast<__u16>(rlen), rbuf}};
    return bus_.transfer(fd_, msgs, 2) < 0 ? -5 : 2;
  }
  int rebind(std::uint32_t vendor, std::uint32_t product) override {
    ++rebinds;
    rebind_vendor = vendor;
    rebind_product = product;
    return rebind_result;
  }

 private:
  touch::testing::SimI2cBus& bus_;
  int fd_ = -1;
};

}  // namespace panelwright::testing
