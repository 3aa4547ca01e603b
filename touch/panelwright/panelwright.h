#pragma once
// panelwright: firmware update, register access, versions and status of one vendor's touchscreen
// controllers, over raw I2C at address 0x48 and over the controller's hidraw node.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.h"
#include "hidraw_io.h"

namespace panelwright {

inline constexpr const char* kBanner = "Orvan Update Utility";
inline constexpr const char* kVersion = "V1.2.5";
inline constexpr std::size_t kDevicePathMax = 63;
inline constexpr std::uint16_t kHidVendor = 0x4858;

// Results.
inline constexpr int kErrNoNode = -5;
inline constexpr int kErrNoInfo = -9;
inline constexpr int kErrNoMemory = -12;
inline constexpr int kErrNoDevice = -19;

// Option bits.
inline constexpr std::uint16_t FLAG_COMPARE = 0x0001;
inline constexpr std::uint16_t FLAG_REBIND = 0x0002;
inline constexpr std::uint16_t FLAG_ALL = 0x0004;
inline constexpr std::uint16_t FLAG_INFO = 0x0008;
inline constexpr std::uint16_t FLAG_FW_VER = 0x0010;
inline constexpr std::uint16_t FLAG_PID = 0x0020;
inline constexpr std::uint16_t FLAG_FORCE = 0x0040;
inline constexpr std::uint16_t FLAG_DATA_TYPE = 0x0080;
inline constexpr std::uint16_t FLAG_SHOW_RD = 0x0100;
inline constexpr std::uint16_t FLAG_SELF_TEST = 0x0200;
inline constexpr std::uint16_t FLAG_TEST_MAX = 0x0400;
inline constexpr std::uint16_t FLAG_TEST_MIN = 0x0800;
inline constexpr std::uint16_t FLAG_PD_SHOW = 0x1000;
inline constexpr std::uint16_t FLAG_PD_SAVE = 0x2000;
inline constexpr std::uint16_t FLAG_PD_SIGNED = 0x4000;
inline constexpr std::uint16_t FLAG_LOG_PATH = 0x8000;

// Operation codes.
enum : std::uint16_t {
  OP_NONE = 0,
  OP_I2C_UPDATE = 1,
  OP_AHB_READ = 2,
  OP_AHB_WRITE = 3,
  OP_STATUS = 4,
  OP_HID_UPDATE = 5,
  OP_HID_BL_UPDATE = 6,
  OP_HID_ALL_UPDATE = 7,
  OP_HID_INFO = 8,
  OP_HID_READ_REG = 9,
  OP_HID_WRITE_REG = 10,
  OP_HID_DIAG = 11,
  OP_SELF_TEST = 12,
  OP_HID_PID = 13,
  OP_HID_FW_VER = 14,
  OP_PARTIAL_DISPLAY = 15,
};

struct OrvanOptions {
  std::uint16_t flags = 0;
  std::uint16_t op = OP_NONE;
  const char* fw_path = nullptr;
  std::string device_path;  // at most 63 characters; empty = discover
  std::uint16_t product_id = 0, vendor_id = 0, bus_type = 0;
  std::uint32_t write_addr_len = 0, write_addr = 0;
  std::uint32_t write_data_len = 0, write_data = 0;
  std::uint32_t read_addr_len = 0, read_addr = 0;
  std::uint32_t type = 0;
  std::int32_t test_max = 0, test_min = 0;
  const char* criteria_file = nullptr;
  const char* criteria_log_dir = nullptr;
  std::int32_t poll_rate_ms = 0;
  const char* pd_save_path = nullptr;
};

struct OrvanDeviceIds {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
};

// A firmware image: the bytes (with spare bytes after the image) and the image length.
struct orvan_fw {
  std::vector<std::uint8_t> data;
  std::uint32_t len = 0;
};

// The debug switch and the partial-display running flag; both are read by the SIGINT handler.
extern volatile std::sig_atomic_t debug_log;
extern volatile std::sig_atomic_t pd_running;
void on_sigint(int);

// What panelwright needs of the shared I2C layer: the i2c-dev node of the controller at 0x48 and
// the driver rebind. Results as the layer gives them.
class I2cPort {
 public:
  virtual ~I2cPort() = default;
  // Chooses the node: the given path, or discovery when it is empty. Always 0.
  virtual int choose_device(const std::string& given_path) = 0;
  // 0 when the node opened and does plain I2C, 1 otherwise.
  virtual int open() = 0;
  // 0, or 1 when nothing is open.
  virtual int close() = 0;
  // One write message: 1 on success, negative on failure.
  virtual int write(const std::uint8_t* buf, std::size_t len) = 0;
  // A write then a read: 2 on success, negative on failure.
  virtual int read(const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf, std::size_t rlen) = 0;
  // 0 on success, 1 on failure, -13 without an I2C-HID driver directory.
  virtual int rebind(std::uint32_t vendor, std::uint32_t product) = 0;
};

// Everything a run works through.
struct Env {
  Env(I2cPort& i2c, touch::HidrawIo& hid, touch::Clock& clock, std::FILE* out = stdout, std::FILE* err = stderr)
      : i2c(i2c), hid(hid), clock(clock), out(out), err(err) {}

  I2cPort& i2c;
  touch::HidrawIo& hid;
  touch::Clock& clock;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The hidraw node kept open between commands (-1 = none) and its path.
  int hid_fd = -1;
  std::string hid_path;
  // The report sizes of the open node's descriptor, in descriptor order.
  struct ReportSize {
    std::uint8_t report_id;
    std::uint16_t size;
  };
  std::vector<ReportSize> report_sizes;
  // I2C messages to the controller that failed while `count_bus_failures` was set: the steps of an
  // update whose failure nothing repeats.
  int bus_failures = 0;
  bool count_bus_failures = false;

  // The buffers of the hidraw commands come from `obtain`: n zeroed elements, or false when the
  // storage cannot be had. Tests set `storage_fails_at` to make the n-th request from then on
  // fail (1 = the next one; 0 = none).
  int storage_fails_at = 0;
  template <typename T>
  bool obtain(std::vector<T>& buf, std::size_t n) {
    if (storage_fails_at > 0 && --storage_fails_at == 0) return false;
    try {
      buf.assign(n, T{});
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void sleep_ms(unsigned ms) { clock.sleep_ms(ms); }
  std::uint64_t time_ms();
};

// Command line.
void print_usage(Env& env, const char* program);
// 0 to go on, 1 to end with status 1.
int parse_options(Env& env, int argc, char** argv, OrvanOptions* opts);

// Register access over I2C.
int orvan_burst_enable(Env& env, int auto_increment);
int orvan_register_read(Env& env, std::uint32_t addr, std::uint8_t* buf, std::size_t len);
int orvan_register_write(Env& env, std::uint32_t addr, const std::uint8_t* data, std::size_t len);
int orvan_register_write_word(Env& env, std::uint32_t addr, std::uint32_t value);

// Images.
int orvan_load_fw(Env& env, const char* path, orvan_fw* fw);
int orvan_free_fw(Env& env, orvan_fw* fw);
// 1 = update, 0 = no update. `info` is the 255-byte information report, or null to ask over I2C.
int fw_ver_compare(Env& env, const orvan_fw& fw, const std::uint8_t* info);

// Flash programming.
bool orvan_wait_wip(Env& env, unsigned interval_ms);
void orvan_system_reset(Env& env);
// 0 when safe mode was confirmed and the CRC engine read good; -1 otherwise (safe mode never
// confirmed, a bad CRC, an engine still busy after its reads, a failed access in the CRC step).
int orvan_program_flash(Env& env, const std::uint8_t* data, std::uint32_t len);
void orvan_show_versions(Env& env);
void orvan_dump_status(Env& env);

// Commands.
int burn_firmware(Env& env, OrvanDeviceIds* ids, OrvanOptions* opts);
int show_info(Env& env, OrvanDeviceIds* ids, OrvanOptions* opts);
int show_status(Env& env, OrvanOptions* opts);
int ahb_read_reg(Env& env, OrvanOptions* opts);
int ahb_write_reg(Env& env, OrvanOptions* opts);

// The controller's hidraw node.
int orv_hid_open(Env& env, OrvanOptions* opts);
void orv_hid_close(Env& env);
int orv_hid_set_feature(Env& env, std::uint8_t id, const std::uint8_t* data, std::size_t len);
// Reads feature report `id` into out[0, len). With `got`, *got receives how many bytes the device
// answered (the rest of out is zeroed); without it, an answer shorter than len fails with -EIO.
int orv_hid_get_feature(Env& env, std::uint8_t id, std::uint8_t* out, std::size_t len, std::size_t* got = nullptr);
// True for a report-8 frame of which the device answered `got` bytes that hold the values of an
// rx x tx panel and carry its marker; the answer's size is checked before any byte is read.
bool orv_frame_valid(const std::vector<std::uint8_t>& frame, std::size_t got, int rx, int tx);
int orv_hid_report_sizes(Env& env);
int orv_hid_report_size(Env& env, std::uint8_t id);
// The descriptor, one item a line with its meaning (debug lines).
int orv_hid_print_descriptor(Env& env);

// Reads the report until it holds `expected`; false when it differs or nothing was read within
// the timeout (`out_len` 0 then).
bool orv_hid_poll_feature(Env& env, std::uint8_t id, const std::uint8_t* expected, std::size_t len,
                          unsigned interval_ms, unsigned timeout_s, std::uint8_t* out, std::size_t* out_len);

// HID firmware update; `status` receives the controller's ending.
int hid_update_main(Env& env, OrvanOptions* opts, OrvanDeviceIds* ids, std::int32_t* status);
int hid_update_bootloader(Env& env, OrvanOptions* opts, OrvanDeviceIds* ids, std::int32_t* status);

// One frame of the channel matrix, with the single self-test type when asked.
int hid_show_diag(Env& env, OrvanOptions* opts);

// The five built-in tests against the bounds of the criteria file.
int hid_self_test(Env& env, OrvanOptions* opts);

// Streams report 9 while `running` is set.
int hid_partial_display(Env& env, OrvanOptions* opts, volatile std::sig_atomic_t* running);

// HID commands.
int hid_show_info(Env& env, OrvanOptions* opts);
int hid_read_reg(Env& env, OrvanOptions* opts);
int hid_write_reg(Env& env, OrvanOptions* opts);
int hid_set_data_type(Env& env, OrvanOptions* opts);
// Lists the descriptor and leaves the node open for the operation that follows.
int hid_show_report_descriptor(Env& env, OrvanOptions* opts);

// The vendor and product id of the controller's hidraw node, for the rebind.
int hid_get_rebind_ids(Env& env, OrvanDeviceIds* ids);

// The whole program; returns the exit status.
int run(int argc, char** argv, Env& env);

}  // namespace panelwright
