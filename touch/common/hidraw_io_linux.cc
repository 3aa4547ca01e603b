/*
 * Maps HidrawIo calls onto the system calls for real nodes and hands back their results, with
 * errno left for the caller to read. The object keeps no state: the descriptor from open or
 * open_node ties the calls together, and the caller must close it.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "checked_open.h"
#include "hidraw_io.h"

namespace touch {

int LinuxHidrawIo::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int LinuxHidrawIo::open_node(const char* path, int flags) {
  return open_checked(path, flags, PathKind::kNode);
}

int LinuxHidrawIo::close(int fd) { return ::close(fd); }

ssize_t LinuxHidrawIo::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

ssize_t LinuxHidrawIo::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }

int LinuxHidrawIo::set_feature(int fd, const void* buf, size_t len) {
  // The kernel only reads the buffer of HIDIOCSFEATURE.
  return ::ioctl(fd, HIDIOCSFEATURE(len), const_cast<void*>(buf));
}

// The request number itself encodes len, so len must not exceed the room in buf.
int LinuxHidrawIo::get_feature(int fd, void* buf, size_t len) {
  return ::ioctl(fd, HIDIOCGFEATURE(len), buf);
}

int LinuxHidrawIo::get_raw_info(int fd, hidraw_devinfo* info) {
  return ::ioctl(fd, HIDIOCGRAWINFO, info);
}

int LinuxHidrawIo::get_report_descriptor_size(int fd, int* size) {
  return ::ioctl(fd, HIDIOCGRDESCSIZE, size);
}

// The kernel reads desc->size as input, so get_report_descriptor_size comes first.
int LinuxHidrawIo::get_report_descriptor(int fd, hidraw_report_descriptor* desc) {
  return ::ioctl(fd, HIDIOCGRDESC, desc);
}

}  // namespace touch
