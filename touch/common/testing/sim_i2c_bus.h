#pragma once
// A simulated I2C adapter behind the i2c-dev seam: the nodes that open, the capability word they
// report, and the simulated devices at their addresses. Each message of a transfer is handed to the
// device at its address and logged in the transcript (address, direction, bytes).
//
// Paths that are not simulated nodes are opened for real, so that a tool can write the attributes of
// a temporary sysfs tree; such writes are logged too (kAttrWrite with the path and the bytes), and
// with `log_files` their opens and closes. Every logged open carries its flags.
//
// Assumptions where the kernel's behaviour is not what is being tested:
// - A message to an address without a device fails the transfer with ENXIO; a device that refuses a
//   message fails it with EREMOTEIO. Messages before the failing one have reached their devices.
// - A transfer returns the number of messages, as the kernel does.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../i2c_dev_io.h"
#include "transcript.h"

namespace touch::testing {

class SimI2cDevice {
 public:
  virtual ~SimI2cDevice() = default;
  // A write message addressed to the device; false refuses it.
  virtual bool on_write(std::span<const std::uint8_t> bytes) = 0;
  // A read message: fill all of `bytes`; false refuses it.
  virtual bool on_read(std::span<std::uint8_t> bytes) = 0;
};

class SimI2cBus final : public I2cDevIo {
 public:
  explicit SimI2cBus(Transcript* transcript = nullptr) : transcript_(transcript) {}
  ~SimI2cBus() override {
    for (const auto& [fd, path] : files_) ::close(fd);
  }

  // An i2c-dev node that opens, with the capability word its adapter reports.
  void add_node(const std::string& path, unsigned long funcs = I2C_FUNC_I2C) { nodes_[path] = funcs; }
  void attach(std::uint16_t addr, SimI2cDevice* device) { devices_[addr] = device; }

  // Fault injection.
  bool fail_funcs = false;    // I2C_FUNCS fails with EIO
  int fail_transfers = 0;     // this many transfers fail with EIO before reaching any device
  int short_writes = 0;       // this many attribute writes write one byte less than they were given
  int failing_writes = 0;     // this many attribute writes fail with write_errno, writing nothing
  int write_errno = EIO;
  // Opens and closes of real files (sysfs attributes) are logged too, with their paths: an open
  // whether or not it succeeded.
  bool log_files = false;

  int open_count() const { return static_cast<int>(open_nodes_.size()); }

  int open(const char* path, int flags) override {
    if (auto it = nodes_.find(path); it != nodes_.end()) {
      const int fd = next_fd_++;
      open_nodes_[fd] = it->first;
      Event event{Event::Kind::kOpen, {}, 0, path};
      event.flags = flags;
      log(std::move(event));
      return fd;
    }
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd >= 0) files_[fd] = path;
    if (log_files) {
      Event event{Event::Kind::kOpen, {}, 0, path};
      event.flags = flags;
      log(std::move(event));
    }
    return fd;
  }

  int close(int fd) override {
    if (open_nodes_.erase(fd) == 1) {
      log(Event{Event::Kind::kClose, {}, 0, {}});
      return 0;
    }
    if (auto it = files_.find(fd); it != files_.end()) {
      if (log_files) log(Event{Event::Kind::kClose, {}, 0, it->second});
      files_.erase(it);
      return ::close(fd);
    }
    errno = EBADF;
    return -1;
  }

  ssize_t write(int fd, const void* buf, size_t len) override {
    auto it = files_.find(fd);
    if (it == files_.end()) {
      errno = EBADF;
      return -1;
    }
    if (failing_writes > 0) {
      --failing_writes;
      errno = write_errno;
      return -1;
    }
    if (short_writes > 0 && len > 0) {
      --short_writes;
      --len;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    log(Event{Event::Kind::kAttrWrite, {bytes, bytes + len}, 0, it->second});
    return ::write(fd, buf, len);
  }

  int get_funcs(int fd, unsigned long* funcs) override {
    auto it = open_nodes_.find(fd);
    if (it == open_nodes_.end()) {
      errno = files_.count(fd) ? ENOTTY : EBADF;
      return -1;
    }
    if (fail_funcs) {
      errno = EIO;
      return -1;
    }
    *funcs = nodes_[it->second];
    return 0;
  }

  int transfer(int fd, i2c_msg* msgs, unsigned count) override {
    if (!open_nodes_.count(fd)) {
      errno = EBADF;
      return -1;
    }
    if (fail_transfers > 0) {
      --fail_transfers;
      errno = EIO;
      return -1;
    }
    for (unsigned i = 0; i < count; ++i) {
      i2c_msg& msg = msgs[i];
      auto dev = devices_.find(msg.addr);
      if (dev == devices_.end()) {
        errno = ENXIO;
        return -1;
      }
      if (msg.flags & I2C_M_RD) {
        std::span<std::uint8_t> bytes(msg.buf, msg.len);
        if (!dev->second->on_read(bytes)) {
          errno = EREMOTEIO;
          return -1;
        }
        log(Event{Event::Kind::kI2cRead, {bytes.begin(), bytes.end()}, 0, {}, 0, msg.addr});
      } else {
        std::span<const std::uint8_t> bytes(msg.buf, msg.len);
        log(Event{Event::Kind::kI2cWrite, {bytes.begin(), bytes.end()}, 0, {}, 0, msg.addr});
        if (!dev->second->on_write(bytes)) {
          errno = EREMOTEIO;
          return -1;
        }
      }
    }
    return static_cast<int>(count);
  }

 private:
  void log(Event event) {
    if (transcript_) transcript_->push_back(std::move(event));
  }

  Transcript* transcript_;
  std::map<std::string, unsigned long> nodes_;
  std::map<std::uint16_t, SimI2cDevice*> devices_;
  std::map<int, std::string> open_nodes_;
  std::map<int, std::string> files_;
  int next_fd_ = 1000;
};

}  // namespace touch::testing
