#pragma once
// A temporary sysfs tree for the discovery and rebind code: directories, files and relative links
// laid out as the kernel lays them out, below a root that the code under test takes in place of "/".

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace i2cdiscovery::testing {

class SysfsTree {
 public:
  SysfsTree() : dir_("sysfs_tree") {}

  const std::string& root() const { return dir_.path(); }
  // The real path of a system path below the root.
  std::string real(const std::string& path) const { return dir_.path() + path; }

  void dir(const std::string& path) const { std::filesystem::create_directories(real(path)); }
  void file(const std::string& path, const std::string& content = "") const {
    std::filesystem::create_directories(std::filesystem::path(real(path)).parent_path());
    std::ofstream(real(path)) << content;
  }
  // A link at `path` to the system path `target`, written relative to the link's directory.
  void link(const std::string& path, const std::string& target) const {
    const std::filesystem::path at(real(path));
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(
        std::filesystem::path(real(target)).lexically_relative(at.parent_path()), at);
  }
  std::string read(const std::string& path) const {
    std::ifstream in(real(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An adapter: its device directory, its links in the I2C devices directory and the adapter class.
  void adapter(int n) const {
    const std::string dev = "/sys/devices/pci0000:00/i2c-" + std::to_string(n);
    dir(dev);
    link("/sys/bus/i2c/devices/i2c-" + std::to_string(n), dev);
    link("/sys/class/i2c-adapter/i2c-" + std::to_string(n), dev);
  }
  // A client on adapter n, named as the kernel names it (i2c-<ACPI id> or <n>-<address>); returns
  // its device directory.
  std::string client(int n, const std::string& name, const std::string& uevent = "") const {
    const std::string dev = "/sys/devices/pci0000:00/i2c-" + std::to_string(n) + "/" + name;
    dir(dev);
    if (!uevent.empty()) file(dev + "/uevent", uevent);
    link("/sys/bus/i2c/devices/" + name, dev);
    return dev;
  }
  // The HID device the kernel made below a client.
  void hid_device(const std::string& client_dir, const std::string& name) const {
    dir(client_dir + "/" + name);
    link("/sys/bus/hid/devices/" + name, client_dir + "/" + name);
  }
  // A driver directory with its bind and unbind attributes and a link per bound client.
  void driver(const std::string& driver_name, const std::string& bound_client = "",
              const std::string& client_dir = "") const {
    const std::string dir_path = "/sys/bus/i2c/drivers/" + driver_name;
    file(dir_path + "/bind");
    file(dir_path + "/unbind");
    if (!bound_client.empty()) {
      if (client_dir.empty()) {
        dir("/sys/devices/elsewhere/" + bound_client);
        link(dir_path + "/" + bound_client, "/sys/devices/elsewhere/" + bound_client);
      } else {
        link(dir_path + "/" + bound_client, client_dir);
      }
    }
  }

 private:
  test_support::TempDir dir_;
};

}  // namespace i2cdiscovery::testing
