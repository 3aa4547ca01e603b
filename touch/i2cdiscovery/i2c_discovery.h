#pragma once
// The layer that the two touchscreen tools share: finding the controller on the machine's I2C buses
// through sysfs, opening its i2c-dev node, moving bytes with I2C_RDWR, finding the HID device the
// kernel made for the controller, rebinding the controller's driver, and the millisecond clock and
// sleeps. panelsmith's operations are the ksl_ ones, panelwright's the orv_ ones; where the two
// differ, the shared code takes the difference as a parameter.
//
// Sysfs paths lie below the root directory the caller passes (the programs pass "/"); printed paths
// are the system's own, without that root. Device nodes and attributes open through the i2c-dev seam.

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "clock.h"
#include "i2c_dev_io.h"

namespace i2cdiscovery {

inline constexpr std::uint16_t kBusI2c = 0x18;  // BUS_I2C, the bus number of I2C-HID devices
inline constexpr std::size_t kPathMax = 63;      // the tools' device path records

// What the layer works through, how it prints, and the tool's print switches.
class Layer {
 public:
  Layer(touch::I2cDevIo& io, touch::Clock& clock, std::string sysfs_root = "/", std::FILE* out = stdout,
        std::FILE* err = stderr);

  touch::I2cDevIo& io() { return io_; }
  touch::Clock& clock() { return clock_; }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }

  // The tool's verbose lines (panelsmith's ext-info, panelwright's debug log).
  bool verbose = false;
  // panelsmith's scan headings (its info option).
  bool headings = false;

  // A line on standard output; one only while `verbose` is on; one on standard error.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void verbose_print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error_print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Where a system path lies below the root.
  std::string sys_path(std::string_view path) const;

 private:
  touch::I2cDevIo& io_;
  touch::Clock& clock_;
  std::string root_;
  std::FILE* out_;
  std::FILE* err_;
};

// Shared by both tools.

// Milliseconds of the monotonic clock.
std::uint64_t ksl_get_time_ms(Layer& layer);
void ksl_sleep_ms(Layer& layer, unsigned ms);
void ksl_sleep_us(Layer& layer, unsigned us);

// The first entry of /sys/bus/hid/devices named bus:vendor:product ("%04X:%04X:%04X", 14
// characters) followed by anything: its whole name goes to `name`. 1 when found.
int ksl_find_hid_device(Layer& layer, unsigned bus, std::uint32_t vendor, std::uint32_t product,
                        std::string* name);
// Writes `name` (no line end) to the attribute; 1 only when all of it was written.
int write_devname_to_sys_attr(Layer& layer, const std::string& attr_path, const std::string& name);

// panelsmith's transport state (the transport group of its context record).
struct KslTransport {
  explicit KslTransport(Layer& layer) : layer(layer) {}

  Layer& layer;
  std::int32_t bus_type = 2;
  std::int32_t legacy_driver = 0;
  std::int32_t adapter = -1;
  std::string device_path;       // the i2c-dev node, at most 63 characters
  std::uint8_t i2c_addr = 0x2C;  // 7-bit address of the controller
  int fd = -1;
  std::array<std::uint8_t, 32> hid_desc{};
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  std::int32_t phase = 0;
  // The chosen node, before it is copied into device_path.
  std::string chosen_path = "/dev/i2c-2";
};

// The 7-bit address of an ACPI client id (its first 8 characters); 0x2C for ids not in the table.
std::uint8_t ksl_acpi_address(std::string_view acpi_id);

// Discovery without a device option: adapters, then the three driver directories, then the preset
// node; the chosen node must open read-write. 1 when a node was chosen.
int ksl_i2c_choose_device(KslTransport& t);
// The device-option branch: `path` (beginning with "/dev") is used as it is; its adapter's ACPI
// client, if any, gives the address. 1.
int ksl_i2c_choose_given_device(KslTransport& t, const std::string& path);
// Copies the chosen node into `dest`; 1, or 0 for a missing argument.
int ksl_i2c_copy_path(KslTransport* t, std::string* dest);
// Opens device_path and checks the adapter for plain I2C transfers. 1 when the node opened, even when
// the check then failed and no descriptor is kept.
int ksl_i2c_open(KslTransport& t);
// 1 when a descriptor was closed, 0 when there was none.
int ksl_i2c_close(KslTransport& t);
// A write then a read in one transfer: 2 on success, 0 on failure.
int ksl_i2c_xfer(KslTransport& t, std::uint16_t addr, const std::uint8_t* wbuf, std::size_t wlen,
                 std::uint8_t* rbuf, std::size_t rlen);
// One write / one read message: the length on success, 0 on failure.
int ksl_i2c_tx(KslTransport& t, std::uint16_t addr, const std::uint8_t* buf, std::size_t len);
int ksl_i2c_rx(KslTransport& t, std::uint16_t addr, std::uint8_t* buf, std::size_t len);
// The I2C device (the sysfs link name) holding the HID device; appends its driver's name and "/" to
// `driver_path`, taken from the device's uevent file. 1 when found.
int ksl_find_i2c_device_name(Layer& layer, const std::string& hid_name, std::string* device_name,
                             std::string* driver_path);
// Unbinds and binds the controller's driver by its I2C device name. 1 on success.
int ksl_rebind_driver(KslTransport& t);

// panelwright's transport state.
inline constexpr std::uint16_t kOrvAddress = 0x48;
inline constexpr int kOrvNoDriverDir = -13;

struct OrvTransport {
  explicit OrvTransport(Layer& layer) : layer(layer) {}

  Layer& layer;
  std::string device_path = "/dev/i2c-13";
  int fd = -1;
};

// The given node (at most 63 characters), or the adapter holding an "i2c-ORV" client, or
// /dev/i2c-13. Always 0.
int orv_i2c_choose_device(OrvTransport& t, const char* given_path);
// 0 when the node opened and does plain I2C transfers, 1 otherwise (no descriptor kept).
int orv_i2c_open(OrvTransport& t);
// 0, or 1 when no descriptor is open.
int orv_i2c_close(OrvTransport& t);
// One write message to 0x48: the ioctl's result (1, negative on failure; -1 for a missing buffer).
int orv_i2c_write(OrvTransport& t, const std::uint8_t* buf, std::size_t len);
// A write then a read, both to 0x48: the ioctl's result (2, negative on failure; -1 for a missing
// buffer).
int orv_i2c_read(OrvTransport& t, const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf,
                 std::size_t rlen);
// 0 on success, 1 on failure, kOrvNoDriverDir when no I2C-HID driver directory exists.
int orv_rebind_driver(Layer& layer, std::uint32_t vendor, std::uint32_t product);

}  // namespace i2cdiscovery
