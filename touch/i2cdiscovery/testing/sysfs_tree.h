#pragma once
// A sysfs tree for the discovery and rebind code: directories, files and relative links laid out as
// the kernel lays them out, below a root that the code under test takes in place of "/".

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "test_support/temp_dir.h"

namespace i2cdiscovery::testing {

class SysfsTree {
 public:
  // Below a temporary directory of its own, removed with the tree.
  SysfsTree() : dir_(std::in_place, "sysfs_tree"), root_(dir_->path()) {}
  // Below a root that someone else made and removes (a umockdev testbed's).
  explicit SysfsTree(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  // The real path of a system path below the root.
  std::string real(const std::string& path) const { return root_ + path; }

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

  // The controller as the kernel shows it: the ACPI client i2c-KSLE2001:00 on adapter 7 with its HID
  // device 0018:2B4A:5A01.0003, bound to i2c_hid_acpi.
  void controller(const std::string& uevent = "DRIVER=i2c_hid_acpi\nMODALIAS=acpi:KSLE2001:PNP0C50:\n") const {
    adapter(7);
    const std::string client_dir = client(7, "i2c-KSLE2001:00", uevent);
    hid_device(client_dir, "0018:2B4A:5A01.0003");
    driver("i2c_hid_acpi", "i2c-KSLE2001:00", client_dir);
  }

 private:
  std::optional<test_support::TempDir> dir_;
  std::string root_;
};

}  // namespace i2cdiscovery::testing
