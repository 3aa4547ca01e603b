#pragma once
// The hidraw calls of the touch tools, one method per system call, so that a tool's logic can run
// against a simulated controller. Each method behaves like the call it stands for: a negative result
// means failure and errno says why.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace touch {

class HidrawIo {
 public:
  virtual ~HidrawIo() = default;

  // Whether a node exists (stat(2) succeeds); simulated nodes say so themselves.
  virtual bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
  }
  // open(2) of a hidraw node; returns a descriptor.
  virtual int open(const char* path, int flags) = 0;
  // open(2) of a node that the user named: it neither blocks nor takes a controlling terminal, and
  // the real nodes refuse a path that is neither a character device nor a regular file (a node
  // served from a file system) before opening it, with ENODEV (touch::open_checked).
  virtual int open_node(const char* path, int flags) { return open(path, flags | O_NONBLOCK | O_NOCTTY); }
  virtual int close(int fd) = 0;
  // An output report: write(2).
  virtual ssize_t write(int fd, const void* buf, size_t len) = 0;
  // An input report: read(2).
  virtual ssize_t read(int fd, void* buf, size_t len) = 0;
  // HIDIOCSFEATURE: buf[0] is the report number.
  virtual int set_feature(int fd, const void* buf, size_t len) = 0;
  // HIDIOCGFEATURE: buf[0] holds the report number on entry; returns the bytes filled in.
  virtual int get_feature(int fd, void* buf, size_t len) = 0;
  // HIDIOCGRAWINFO.
  virtual int get_raw_info(int fd, hidraw_devinfo* info) = 0;
  // HIDIOCGRDESCSIZE: stores the descriptor's length in *size.
  virtual int get_report_descriptor_size(int fd, int* size) = 0;
  // HIDIOCGRDESC: desc->size holds the length wanted on entry; fills that many bytes of desc->value.
  virtual int get_report_descriptor(int fd, hidraw_report_descriptor* desc) = 0;
};

// The real hidraw nodes.
class LinuxHidrawIo final : public HidrawIo {
 public:
  int open(const char* path, int flags) override;
  int open_node(const char* path, int flags) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* buf, size_t len) override;
  ssize_t read(int fd, void* buf, size_t len) override;
  int set_feature(int fd, const void* buf, size_t len) override;
  int get_feature(int fd, void* buf, size_t len) override;
  int get_raw_info(int fd, hidraw_devinfo* info) override;
  int get_report_descriptor_size(int fd, int* size) override;
  int get_report_descriptor(int fd, hidraw_report_descriptor* desc) override;
};

}  // namespace touch
