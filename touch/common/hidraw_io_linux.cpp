/*
 * Maps HidrawIo calls onto the system calls for hidraw nodes, on descriptors that the caller owns
 * and closes. Fetching a report descriptor takes two requests here, size and then content, so the
 * caller need not fill in desc->size.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "hidraw_io.h"

namespace touch {

int LinuxHidrawIo::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int LinuxHidrawIo::close(int fd) { return ::close(fd); }

ssize_t LinuxHidrawIo::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

ssize_t LinuxHidrawIo::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }

int LinuxHidrawIo::set_feature(int fd, const void* buf, size_t len) {
  // The kernel only reads the buffer of HIDIOCSFEATURE.
  return ::ioctl(fd, HIDIOCSFEATURE(len), const_cast<void*>(buf));
}

int LinuxHidrawIo::get_feature(int fd, void* buf, size_t len) {
  return ::ioctl(fd, HIDIOCGFEATURE(len), buf);
}

int LinuxHidrawIo::get_raw_info(int fd, hidraw_devinfo* info) {
  return ::ioctl(fd, HIDIOCGRAWINFO, info);
}

int LinuxHidrawIo::get_report_descriptor(int fd, hidraw_report_descriptor* desc) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return -1;
  // desc->value has room for HID_MAX_DESCRIPTOR_SIZE (4096) bytes, so 4096 passes and 4097 is
  // refused. errno is set by hand because the ioctl itself succeeded.
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
    errno = EPROTO;
    return -1;
  }
  desc->size = static_cast<__u32>(size);
  return ::ioctl(fd, HIDIOCGRDESC, desc);
}

}  // namespace touch
