// Presents a HidrawIo device as the single file of a FUSE file system, so that a program can use
// it by path. serve_hidraw_node hands a Node to fuse_main, and the callbacks turn each file
// operation into a call on its device. node_open keeps the device's descriptor in fi->fh, where
// the later operations and the release find it. The version macro must come before fuse.h, which
// selects its API by it.
#define FUSE_USE_VERSION 35
#include "fuse_hidraw_node.h"

#include <fuse.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace touch::testing {
namespace {

struct Node {
  HidrawIo* device;
  std::string path;  // "/" and the node's name
  std::function<void()> on_unmount;
  // With HIDRAW_NODE_WRITE_LOG set: one line per write(2) that reached the node, its size and
  // first bytes in hex, so a test can count what a program wrote into the device.
  FILE* write_log = nullptr;
};

// Works only inside a FUSE callback. The private data is the Node given to fuse_main because no
// init operation is set; an init would replace it with its own return value.
Node& node() { return *static_cast<Node*>(fuse_get_context()->private_data); }

// Turns the device's -1 with errno into the negative error FUSE expects: -1 with EIO becomes -EIO,
// while a count of 64 stays 64. No other call may come between the device call and this one, or
// errno could change.
int result(long r) { return r < 0 ? -errno : static_cast<int>(r); }

int node_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (node().path == path) {
    // The size stays 0; reads reach the device all the same because node_open sets direct_io.
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int node_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                 fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  // Directory entries carry no slash, so "/hidraw0" is listed as "hidraw0".
  fill(buf, node().path.c_str() + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int node_open(const char* path, fuse_file_info* fi) {
  if (node().path != path) return -ENOENT;
  const int fd = node().device->open(path, fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  // Every write(2) must reach the device as one report, uncached.
  fi->direct_io = 1;
  fi->nonseekable = 1;
  return 0;
}

int node_release(const char*, fuse_file_info* fi) {
  return result(node().device->close(static_cast<int>(fi->fh)));
}

int node_write(const char*, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  // Logged before the device sees the data, so a write it refuses is counted too. A 20-byte write
  // gives "20" and its first 16 bytes.
  if (FILE* log = node().write_log) {
    std::fprintf(log, "%zu", size);
    for (size_t i = 0; i < size && i < 16; ++i) std::fprintf(log, " %02x", static_cast<unsigned char>(buf[i]));
    std::fputc('\n', log);
    std::fflush(log);
  }
  return result(node().device->write(static_cast<int>(fi->fh), buf, size));
}

int node_read(const char*, char* buf, size_t size, off_t, fuse_file_info* fi) {
  return result(node().device->read(static_cast<int>(fi->fh), buf, size));
}

int node_ioctl(const char*, unsigned int cmd, void*, fuse_file_info* fi, unsigned int flags,
               void* data) {
  if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
  HidrawIo& device = *node().device;
  const int fd = static_cast<int>(fi->fh);
  const size_t size = _IOC_SIZE(cmd);
  if (_IOC_TYPE(cmd) != 'H') return -ENOTTY;
  // The feature requests carry the buffer length in their size bits, so only the number is
  // compared; comparing the whole cmd would match just one length.
  if (_IOC_NR(cmd) == _IOC_NR(HIDIOCSFEATURE(0))) return result(device.set_feature(fd, data, size));
  if (_IOC_NR(cmd) == _IOC_NR(HIDIOCGFEATURE(0))) return result(device.get_feature(fd, data, size));
  if (cmd == HIDIOCGRAWINFO) return result(device.get_raw_info(fd, static_cast<hidraw_devinfo*>(data)));
  if (cmd == HIDIOCGRDESCSIZE) {
    int desc_size = 0;
    if (device.get_report_descriptor_size(fd, &desc_size) < 0) return -errno;
    std::memcpy(data, &desc_size, sizeof desc_size);
    return 0;
  }
  if (cmd == HIDIOCGRDESC) {
    // The ioctl only copies out, so the caller's size never reaches us: answer with the device's
    // whole descriptor, as a caller that asked for the size first would get it.
    int desc_size = 0;
    if (device.get_report_descriptor_size(fd, &desc_size) < 0) return -errno;
    if (desc_size < 0 || desc_size > HID_MAX_DESCRIPTOR_SIZE) return -EINVAL;
    // Zeroed because the whole structure is copied out below, including the bytes past the
    // descriptor's end.
    hidraw_report_descriptor desc{};
    desc.size = static_cast<__u32>(desc_size);
    if (device.get_report_descriptor(fd, &desc) < 0) return -errno;
    std::memcpy(data, &desc, sizeof desc);
    return 0;
  }
  return -ENOTTY;
}

void node_destroy(void* private_data) {
  auto* n = static_cast<Node*>(private_data);
  if (n->on_unmount) n->on_unmount();
}

}  // namespace

int serve_hidraw_node(HidrawIo& device, const char* mountpoint, const char* node_name,
                      std::function<void()> on_unmount) {
  // Lives on this stack frame, which is enough because fuse_main returns only after the callbacks
  // are done. The device is held by pointer and must last as long.
  Node n{&device, std::string("/") + node_name, std::move(on_unmount)};
  const char* write_log = std::getenv("HIDRAW_NODE_WRITE_LOG");
  // Opened before mounting, so a log that cannot be opened returns 1 and nothing is served. An
  // unset or empty variable means no log.
  if (write_log && *write_log && !(n.write_log = std::fopen(write_log, "we"))) return 1;
  fuse_operations ops{};
  ops.getattr = node_getattr;
  ops.readdir = node_readdir;
  ops.open = node_open;
  ops.release = node_release;
  ops.write = node_write;
  ops.read = node_read;
  ops.ioctl = node_ioctl;
  ops.destroy = node_destroy;
  char prog[] = "hidraw-node";
  char foreground[] = "-f";
  // The callbacks share the Node and the device without a lock, so requests must be handled one at
  // a time.
  char single_thread[] = "-s";
  std::string mp = mountpoint;
  char* argv[] = {prog, foreground, single_thread, mp.data(), nullptr};
  const int status = fuse_main(4, argv, &ops, &n);
  if (n.write_log) std::fclose(n.write_log);
  return status;
}

}  // namespace touch::testing
