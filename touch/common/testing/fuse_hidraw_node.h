#pragma once
// Serves a simulated hidraw device as a regular file in a FUSE file system, so that a real program
// (a statically linked one too) can open it, write output reports to it and exchange feature reports
// with it by ioctl. Only the calls of HidrawIo reach the device.

#include <functional>

#include "../hidraw_io.h"

namespace touch::testing {

// Mounts a directory holding one file, `node_name`, at `mountpoint` and serves it in the foreground,
// single-threaded, until the file system is unmounted; then calls `on_unmount`. Returns 0 after a
// clean unmount, non-zero when mounting failed.
int serve_hidraw_node(HidrawIo& device, const char* mountpoint, const char* node_name,
                      std::function<void()> on_unmount);

}  // namespace touch::testing
