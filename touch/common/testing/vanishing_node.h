#pragma once
// A simulated hidraw device whose server goes away in the middle of a run: it passes every call on to
// the device, and the call after the first `calls` output reports and feature ioctls ends the whole
// process at once, unanswered, as a crashed server or a pulled device would. Served through FUSE, the
// node's open descriptors then fail every further call.

#include <unistd.h>

#include "../hidraw_io.h"

namespace touch::testing {

class VanishingNode final : public HidrawIo {
 public:
  // calls < 0: never goes away.
  VanishingNode(HidrawIo& device, long calls) : device_(device), left_(calls) {}

  bool exists(const char* path) override { return device_.exists(path); }
  int open(const char* path, int flags) override { return device_.open(path, flags); }
  int close(int fd) override { return device_.close(fd); }
  ssize_t write(int fd, const void* buf, size_t len) override {
    count();
    return device_.write(fd, buf, len);
  }
  ssize_t read(int fd, void* buf, size_t len) override { return device_.read(fd, buf, len); }
  int set_feature(int fd, const void* buf, size_t len) override {
    count();
    return device_.set_feature(fd, buf, len);
  }
  int get_feature(int fd, void* buf, size_t len) override {
    count();
    return device_.get_feature(fd, buf, len);
  }
  int get_raw_info(int fd, hidraw_devinfo* info) override { return device_.get_raw_info(fd, info); }
  int get_report_descriptor_size(int fd, int* size) override {
    return device_.get_report_descriptor_size(fd, size);
  }
  int get_report_descriptor(int fd, hidraw_report_descriptor* desc) override {
    return device_.get_report_descriptor(fd, desc);
  }

 private:
  void count() {
    if (left_ == 0) _exit(0);
    if (left_ > 0) --left_;
  }

  HidrawIo& device_;
  long left_;
};

}  // namespace touch::testing
