// panelsmith_i2csim: runs a program against a simulated generation-A controller served through
// umockdev. /dev/i2c-7 answers I2C_FUNCS and I2C_RDWR from the simulator (FUSE cannot carry these
// ioctls), and a private sysfs holds the controller's I2C client, its HID device and the driver's
// bind and unbind attributes.
//
//   panelsmith_i2csim --out DIR --container FILE -- PROGRAM [ARGS...]
//
// FILE receives a "KSZF" container for the simulated controller before the program starts. DIR
// receives report.txt: the program's exit status, whether the controller's flash holds the
// container's firmware and configuration, how often it was reset, and what the driver's unbind and
// bind attributes were given; and writes.txt, the number of write(2) calls on the node. The exit status is the program's, or 99 when the simulation failed.

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "container_builder.h"
#include "sim_gen_a.h"
#include "sim_i2c_bus.h"
#include "sysfs_tree.h"
#include "test_support/umockdev_runner.h"
#include "standard_streams/standard_streams.h"

namespace {

using panelsmith::testing::Bytes;

const Bytes kFirmware = panelsmith::testing::pattern(6000, 1);
const Bytes kConfig = panelsmith::testing::pattern(512, 2);

struct Controller {
  std::mutex lock;
  touch::testing::SimI2cBus bus;
  panelsmith::testing::SimGenA sim;
  int fd = -1;
};

void complete(UMockdevIoctlClient* client, long result, int error) { umockdev_ioctl_client_complete(client, result, error); }

gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
  auto* c = static_cast<Controller*>(user_data);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard<std::mutex> guard(c->lock);
  if (request == I2C_FUNCS) {
    UMockdevIoctlData* funcs = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned long), nullptr);
    const unsigned long value = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    std::memcpy(funcs->data, &value, sizeof value);
    complete(client, 0, 0);
  } else if (request == I2C_RDWR) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr);
    const auto* rdwr = reinterpret_cast<const i2c_rdwr_ioctl_data*>(data->data);
    const unsigned count = rdwr->nmsgs;
    if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) {
      complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData* msgs_data =
        umockdev_ioctl_data_resolve(data, offsetof(i2c_rdwr_ioctl_data, msgs), count * sizeof(i2c_msg), nullptr);
    const auto* remote = reinterpret_cast<const i2c_msg*>(msgs_data->data);
    std::vector<i2c_msg> msgs(remote, remote + count);
    for (unsigned i = 0; i < count; ++i) {
      UMockdevIoctlData* buf =
          umockdev_ioctl_data_resolve(msgs_data, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), msgs[i].len, nullptr);
      msgs[i].buf = reinterpret_cast<__u8*>(buf->data);
    }
    const int result = c->bus.transfer(c->fd, msgs.data(), count);
    complete(client, result, result < 0 ? errno : 0);
  } else {
    complete(client, -1, ENOTTY);
  }
  return TRUE;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  test_support::ensure_umockdev_preloaded(argv, "panelsmith_i2csim");
  std::string out_dir;
  std::string container;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--container") == 0) container = argv[i + 1];
  }
  if (out_dir.empty() || container.empty() || i + 1 >= argc || std::strcmp(argv[i], "--") != 0) {
    std::fprintf(stderr, "usage: panelsmith_i2csim --out DIR --container FILE -- PROGRAM [ARGS...]\n");
    return 99;
  }
  using namespace panelsmith::testing;
  write_file(container, kszf({{"FRWR", descriptor(0x2000, kFirmware, 0x3124)},
                              {"CNFG", descriptor(0x6000, kConfig, 0x2222, panelsmith::kAttrConfigIdValid)}}));

  UMockdevTestbed* testbed = umockdev_testbed_new();
  gchar* root_dir = umockdev_testbed_get_root_dir(testbed);  // a copy, ours to free
  const std::string root = root_dir;
  g_free(root_dir);
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed,
                                        "P: /devices/pci0000:00/i2c-7/i2c-dev/i2c-7\n"
                                        "N: i2c-7\n"
                                        "E: DEVNAME=/dev/i2c-7\n"
                                        "E: SUBSYSTEM=i2c-dev\n"
                                        "A: dev=89:7\\n\n",
                                        &error)) {
    std::fprintf(stderr, "panelsmith_i2csim: %s\n", error->message);
    return 99;
  }
  // The controller's sysfs below the testbed's root.
  i2cdiscovery::testing::SysfsTree(root).controller();

  Controller controller;
  controller.bus.add_node("/dev/i2c-7");
  controller.bus.attach(0x2C, &controller.sim);
  controller.fd = controller.bus.open("/dev/i2c-7", O_RDWR);
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &controller);
  test_support::WriteCounter writes;
  writes.watch(handler);
  if (!umockdev_testbed_attach_ioctl(testbed, "/dev/i2c-7", handler, &error)) {
    std::fprintf(stderr, "panelsmith_i2csim: %s\n", error->message);
    return 99;
  }
  g_object_unref(handler);

  const int status = test_support::run_program(argv + i + 1);

  std::lock_guard<std::mutex> guard(controller.lock);
  const Bytes& flash = controller.sim.flash;
  const bool firmware = std::equal(kFirmware.begin(), kFirmware.end(), flash.begin() + 0x2000);
  const bool config = std::equal(kConfig.begin(), kConfig.end(), flash.begin() + 0x6000);
  std::ofstream report(out_dir + "/report.txt");
  report << "exit " << status << "\n"
         << "firmware " << (firmware ? "written" : "not written") << "\n"
         << "config " << (config ? "written" : "not written") << "\n"
         << "resets " << controller.sim.resets << "\n"
         << "unbind " << read_file(root + "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind") << "\n"
         << "bind " << read_file(root + "/sys/bus/i2c/drivers/i2c_hid_acpi/bind") << "\n";
  report.close();
  std::ofstream(out_dir + "/writes.txt") << writes.writes() << "\n";
  g_object_unref(testbed);
  return status;
}
