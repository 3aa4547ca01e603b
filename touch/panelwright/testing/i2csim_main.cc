// panelwright_i2csim: runs a program against the simulated controller at 0x48, served through
// umockdev as the i2c-dev node /dev/i2c-13 whose I2C_FUNCS and I2C_RDWR ioctls the simulator
// answers.
//
//   panelwright_i2csim --out DIR -- PROGRAM [ARGS...]
//
// DIR receives flash.bin (the simulated flash after the run), report.txt (the program's exit
// status and what the controller saw) and writes.txt (the number of write(2) calls on the node). The exit status is the program's, or 99 when the simulation
// failed.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/wait.h>
#include <unistd.h>
#include <umockdev.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "sim_orvan.h"
#include "test_support/umockdev_runner.h"
#include "standard_streams/standard_streams.h"

namespace {

// State shared by the ioctl handler and main. The handler holds lock for a whole ioctl, so the
// messages of one transfer reach the controller together, and main takes the same lock before it
// reads the results.
struct Served {
  panelwright::testing::SimOrvan controller;
  std::mutex lock;
};

// Answers one ioctl. Each path completes the client once, with the result and errno the program
// gets, and returns TRUE to mark the signal as handled.
gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  Served* served = static_cast<Served*>(user_data);
  std::lock_guard<std::mutex> guard(served->lock);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == I2C_FUNCS) {
    // The argument points into the program's memory, so it is resolved to a local copy; umockdev
    // writes changes back when the ioctl completes.
    UMockdevIoctlData* funcs = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned long), nullptr);
    const unsigned long value = I2C_FUNC_I2C;
    std::memcpy(funcs->data, &value, sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  // Other requests, I2C_SLAVE among them, are refused, so a program has to give the address in the
  // messages of an I2C_RDWR.
  if (request != I2C_RDWR) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  UMockdevIoctlData* rdwr = umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr);
  const auto* request_data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(rdwr->data);
  const unsigned count = request_data->nmsgs;
  // Pointers are followed one level at a time: the argument, the msgs array, then each message's
  // buf, found by its offset in the block before. Where i2c_msg takes 16 bytes with buf at 8, the
  // pointer of message 1 is at 24.
  UMockdevIoctlData* msgs_data =
      umockdev_ioctl_data_resolve(rdwr, offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg), nullptr);
  for (unsigned i = 0; i < count; ++i) {
    const auto* msg = reinterpret_cast<const i2c_msg*>(msgs_data->data) + i;
    UMockdevIoctlData* buf =
        umockdev_ioctl_data_resolve(msgs_data, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), msg->len, nullptr);
    // Messages before this one have already reached the controller, yet the transfer as a whole
    // fails.
    if (msg->addr != 0x48 || buf == nullptr) {
      umockdev_ioctl_client_complete(client, -1, ENXIO);
      return TRUE;
    }
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buf->data), msg->len);
    const bool ok = (msg->flags & I2C_M_RD) ? served->controller.on_read(bytes) : served->controller.on_write(bytes);
    if (!ok) {
      umockdev_ioctl_client_complete(client, -1, EREMOTEIO);
      return TRUE;
    }
  }
  // Success returns the number of messages, as the kernel does, so a write followed by a read
  // gives 2.
  umockdev_ioctl_client_complete(client, count, 0);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  test_support::ensure_umockdev_preloaded(argv, "panelwright_i2csim");
  // Five is the least: the simulator's own name, --out, DIR, -- and PROGRAM.
  if (argc < 5 || std::strcmp(argv[1], "--out") != 0 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: panelwright_i2csim --out DIR -- PROGRAM [ARGS...]\n");
    return 99;
  }
  const std::string out_dir = argv[2];

  UMockdevTestbed* testbed = umockdev_testbed_new();
  GError* error = nullptr;
  // The dev attribute has to agree with MAJOR and MINOR. The doubled backslash leaves an escape
  // for umockdev to turn into the attribute's newline; the plain one ends the record's line.
  const char* description =
      "P: /devices/platform/sim-i2c/i2c-13/i2c-dev/i2c-13\n"
      "N: i2c-13\n"
      "E: DEVNAME=/dev/i2c-13\n"
      "E: SUBSYSTEM=i2c-dev\n"
      "E: MAJOR=89\n"
      "E: MINOR=13\n"
      "A: dev=89:13\\n\n"
      "A: name=sim\\n\n";
  if (!umockdev_testbed_add_from_string(testbed, description, &error)) {
    std::fprintf(stderr, "panelwright_i2csim: %s\n", error->message);
    return 99;
  }
  Served served;
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &served);
  test_support::WriteCounter writes;
  // Watching starts before the node is attached, so the count covers the program's whole run.
  writes.watch(handler);
  if (!umockdev_testbed_attach_ioctl(testbed, "/dev/i2c-13", handler, &error)) {
    std::fprintf(stderr, "panelwright_i2csim: %s\n", error->message);
    return 99;
  }
  g_object_unref(handler);

  const int status = test_support::run_program(argv + 4);

  std::lock_guard<std::mutex> guard(served.lock);
  std::ofstream(out_dir + "/flash.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(served.controller.flash.data()),
             static_cast<std::streamsize>(served.controller.flash.size()));
  std::ofstream report(out_dir + "/report.txt");
  report << "exit " << status << "\nsectors " << served.controller.sectors_erased << "\npages "
         << served.controller.pages_programmed << "\nrefused " << served.controller.spi_refused << "\nresets "
         << served.controller.resets << "\n";
  report.close();
  std::ofstream(out_dir + "/writes.txt") << writes.writes() << "\n";
  g_object_unref(testbed);
  return status;
}
