/*
 * Finds the I2C adapter and client of a touch controller by walking sysfs, transfers messages over
 * its i2c-dev node, and rebinds its driver through the unbind and bind attributes. Two families of
 * functions share the scanning helpers: the ksl_ ones keep their state in KslTransport and mostly
 * return 1 for success, the orv_ ones use OrvTransport and mostly return 0. A transport has its
 * path chosen first, is then opened, which sets fd, and can then transfer until it is closed.
 * Sysfs paths are kept without the root and get it from Layer::sys_path on access; device nodes
 * are opened by the path as it stands.
 */
#include "i2c_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace i2cdiscovery {
namespace {

constexpr const char* kAdapterClassDir = "/sys/class/i2c-adapter";
constexpr const char* kI2cDevicesDir = "/sys/bus/i2c/devices";
constexpr const char* kI2cDevicesDirSlash = "/sys/bus/i2c/devices/";
constexpr const char* kI2cDriversDir = "/sys/bus/i2c/drivers/";
constexpr const char* kHidDevicesDir = "/sys/bus/hid/devices";
// The ksl scan falls back on this number when the adapter class yields no count; the orv scan uses
// it directly.
constexpr int kDefaultAdapterCount = 16;
// Waited after the unbind and again after the bind.
constexpr unsigned kRebindSettleMs = 300;

struct AcpiAddress {
  const char* id;
  std::uint8_t addr;
};
// The ids are eight characters long, the length ksl_acpi_address cuts its key to; an entry of
// another length would never match.
constexpr AcpiAddress kAcpiAddresses[] = {
    {"KSLE0002", 0x2C}, {"KSLE1F01", 0x2C}, {"KSLE1F02", 0x2C}, {"KSLE1F03", 0x2C}, {"KSLE1F04", 0x2C},
    {"KSLE2001", 0x2C}, {"KSLE2002", 0x2C}, {"KSLE2601", 0x3C}, {"KSLE2602", 0x3C},
};

// The driver directories of panelsmith's scan, in order, with their headings.
struct DriverScan {
  const char* dir;
  const char* heading;
  // A client found in this directory also sets legacy_driver in the transport.
  bool legacy;
};
constexpr DriverScan kDriverScans[] = {
    {"/sys/bus/i2c/drivers/i2c_hid_of", "Scan I2C device in hid of path...\n", false},
    {"/sys/bus/i2c/drivers/i2c_hid", "Scan I2C device in hid path...\n", false},
    {"/sys/bus/i2c/drivers/kqt53xx_i2c", "Scan I2C device in driver path...\n", true},
};

// panelwright's I2C-HID driver directories, the first that opens is used.
constexpr const char* kOrvDriverDirs[] = {
    "/sys/bus/i2c/drivers/i2c_hid/",
    "/sys/bus/i2c/drivers/i2c_hid_acpi/",
    "/sys/bus/i2c/drivers/i2c_hid_of/",
};

// Longer text is cut without notice, so a path limit applied here can shorten the last component.
std::string clip(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // The result holds at most 511 characters; vsnprintf cuts the rest and still terminates the
  // buffer.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// The names in a directory, sorted, or nothing when it does not open.
std::optional<std::vector<std::string>> list_dir(Layer& layer, const std::string& path) {
  DIR* dir = opendir(layer.sys_path(path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order, so sorting is what makes the first match the same on every run. The
  // order is by character: i2c-10 comes before i2c-2.
  std::sort(names.begin(), names.end());
  return names;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Scans the adapter directories 0 to count-1 for the first entry beginning with `prefix`. Returns
// the adapter number (and the entry), or -1.
int scan_adapters(Layer& layer, int count, std::string_view prefix, std::string* entry) {
  // The numbers are tried in numeric order, not in listing order, and one without a directory is
  // skipped. With a count of 3, i2c-0, i2c-1 and i2c-2 are looked at and i2c-3 is not.
  for (int n = 0; n < count; ++n) {
    const std::string dir = format("%s/i2c-%d", kI2cDevicesDir, n);
    auto names = list_dir(layer, dir);
    if (!names) continue;
    layer.verbose_print("scan %s\n", dir.c_str());
    for (const std::string& name : *names) {
      if (starts_with(name, prefix)) {
        *entry = name;
        return n;
      }
    }
  }
  return -1;
}

// The adapter of the first client at 0x2C bound to a driver, or -1.
int scan_driver(Layer& layer, const char* dir) {
  auto names = list_dir(layer, dir);
  if (!names) return -1;
  for (const std::string& name : *names) {
    int adapter = 0;
    unsigned addr = 0;
    // Client names have the form adapter-address with the address in hex: "2-002c" gives adapter 2
    // and 0x2C. Entries such as "bind" or "module" do not convert and are passed over.
    if (std::sscanf(name.c_str(), "%d-%x", &adapter, &addr) == 2 && addr == 0x2C) return adapter;
  }
  return -1;
}

// Takes the address of the ACPI client `entry` ("i2c-" and its id).
void take_client_address(KslTransport& t, const std::string& entry, const char* id_line) {
  // The callers have matched the prefix "i2c-KSLE", so there are at least eight characters and the
  // cut cannot go out of range.
  const std::string id = entry.substr(4);
  // id_line serves as the format itself and must hold exactly one %s; the callers' lines differ
  // only in a space before the newline.
  t.layer.verbose_print(id_line, id.c_str());
  // For "i2c-KSLE2601:00" the id is "KSLE2601:00" and the address becomes 0x3C.
  t.i2c_addr = ksl_acpi_address(id);
  t.layer.verbose_print("i2c_address %x\n", t.i2c_addr);
}

// How each tool looks up the I2C device of a HID device.
struct DeviceNameLookup {
  std::size_t dir_max;           // the longest directory path formed from a link target
  const char* open_failed_line;  // when the I2C devices directory does not open
};

// The I2C device (link) under /sys/bus/i2c/devices whose target directory holds `hid_name`; its
// directory (logical path) goes to `device_dir`.
bool find_device_link(Layer& layer, const DeviceNameLookup& lookup, const std::string& hid_name,
                      std::string* device_name, std::string* device_dir) {
  auto names = list_dir(layer, kI2cDevicesDirSlash);
  if (!names) {
    layer.print(lookup.open_failed_line, kI2cDevicesDirSlash);
    return false;
  }
  for (const std::string& name : *names) {
    const std::string link = layer.sys_path(std::string(kI2cDevicesDirSlash) + name);
    struct stat st {};
    // lstat looks at the entry itself, where stat would follow the link and report the directory
    // behind it.
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char target[256];
    // readlink does not terminate what it writes, so one byte is kept free for the zero added
    // below.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    // The link target is taken as relative to the directory holding the link, so it is appended to
    // that directory and the ".." parts are left for the kernel to resolve.
    const std::string dir = clip(std::string(kI2cDevicesDirSlash) + target, lookup.dir_max);
    auto entries = list_dir(layer, dir);
    if (!entries) continue;
    // The HID device is a child directory of its I2C client, so the whole name has to match here,
    // not just a prefix.
    if (std::find(entries->begin(), entries->end(), hid_name) != entries->end()) {
      *device_name = name;
      *device_dir = dir;
      return true;
    }
  }
  return false;
}

// Steps 5 to 8 of both rebinds: unbind, settle, bind, settle.
bool unbind_and_bind(Layer& layer, const std::string& driver_dir, const std::string& device_name,
                     std::size_t attr_max) {
  // The attribute name is appended directly, so driver_dir must end in a slash.
  const std::string unbind = clip(driver_dir + "unbind", attr_max);
  // The bind is tried only after the whole name has gone to unbind; otherwise the function ends
  // here, without a wait.
  if (write_devname_to_sys_attr(layer, unbind, device_name) != 1) {
    layer.print("failed to unbind HID device %s %s\n", unbind.c_str(), device_name.c_str());
    return false;
  }
  ksl_sleep_ms(layer, kRebindSettleMs);
  const std::string bind = clip(driver_dir + "bind", attr_max);
  if (write_devname_to_sys_attr(layer, bind, device_name) != 1) {
    layer.print("failed to bind HID device %s %s\n", bind.c_str(), device_name.c_str());
    return false;
  }
  ksl_sleep_ms(layer, kRebindSettleMs);
  layer.print("Rebind driver is done !\n");
  return true;
}

// The ioctl failure lines of panelsmith's transfers.
void report_transfer_failure(Layer& layer, const char* name, int result) {
  // The first print may change errno, so it is saved for the second.
  const int saved = errno;
  layer.verbose_print("%s: ioctl operation failed: (%d)\n", name, result);
  layer.verbose_print("strerror(errno): %s\n", std::strerror(saved));
}

// The length field of i2c_msg has 16 bits: a length of 0x10000 would be narrowed to 0, so the
// callers refuse it before the cast.
bool fits_message(std::size_t len) { return len <= 0xFFFF; }

// One message of panelsmith's transfers, a write or (with I2C_M_RD) a read: the length on success,
// 0 on failure.
int ksl_single_message(KslTransport& t, const char* name, std::uint16_t addr, std::uint16_t flags,
                       std::uint8_t* buf, std::size_t len) {
  // A null buffer is refused even when len is 0. With a valid buffer an empty message is sent, and
  // its success also returns 0, being the length.
  if (!buf) {
    t.layer.verbose_print("%s : pointer is null\n", name);
    return 0;
  }
  if (!fits_message(len)) return 0;
  i2c_msg msg{addr, flags, static_cast<std::uint16_t>(len), buf};
  const int result = t.layer.io().transfer(t.fd, &msg, 1);
  if (result < 0) {
    report_transfer_failure(t.layer, name, result);
    return 0;
  }
  return static_cast<int>(len);
}

}  // namespace

// Trailing slashes are dropped because the logical paths begin with one. A root of "/tmp/t/"
// becomes "/tmp/t", and "/" becomes empty, which leaves the paths as they are.
Layer::Layer(touch::I2cDevIo& io, touch::Clock& clock, std::string sysfs_root, std::FILE* out,
             std::FILE* err)
    : io_(io), clock_(clock), root_(std::move(sysfs_root)), out_(out), err_(err) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

void Layer::print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(out_, fmt, args);
  va_end(args);
}

// Goes to the same stream as print, so the two kinds of line keep their order; the flag is read at
// each call and can be switched between calls.
void Layer::verbose_print(const char* fmt, ...) {
  if (!verbose) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(out_, fmt, args);
  va_end(args);
}

void Layer::error_print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(err_, fmt, args);
  va_end(args);
}

// No separator is inserted, so path has to be absolute: root "/tmp/t" and "/sys/bus" give
// "/tmp/t/sys/bus".
std::string Layer::sys_path(std::string_view path) const { return root_ + std::string(path); }

// The count starts wherever the clock's now() does and drops fractions of a millisecond, so it is
// of use for differences, not as a time of day.
std::uint64_t ksl_get_time_ms(Layer& layer) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(layer.clock().now()).count());
}

void ksl_sleep_ms(Layer& layer, unsigned ms) { layer.clock().sleep_ms(ms); }

void ksl_sleep_us(Layer& layer, unsigned us) { layer.clock().sleep_us(us); }

// Returns 1 and the first match in sorted order, or 0 with name left as it was.
int ksl_find_hid_device(Layer& layer, unsigned bus, std::uint32_t vendor, std::uint32_t product,
                        std::string* name) {
  // Bus 0x18, vendor 0x1234 and product 0xABCD give "0018:1234:ABCD", 14 characters. The directory
  // names carry an instance suffix such as ".0001" after that, hence the comparison by prefix.
  const std::string prefix = clip(format("%04X:%04X:%04X", bus, vendor, product), 14);
  auto names = list_dir(layer, kHidDevicesDir);
  if (!names) {
    layer.print("open dev dir failed !\n");
    return 0;
  }
  for (const std::string& entry : *names) {
    if (starts_with(entry, prefix)) {
      *name = entry;
      return 1;
    }
  }
  return 0;
}

int write_devname_to_sys_attr(Layer& layer, const std::string& attr_path, const std::string& name) {
  touch::I2cDevIo& io = layer.io();
  // Without O_CREAT a missing attribute fails to open instead of being created as a file.
  const int fd = io.open(layer.sys_path(attr_path).c_str(), O_WRONLY);
  if (fd < 0) {
    layer.print("%s: open file error !", "write_devname_to_sys_attr");
    return 0;
  }
  ssize_t written;
  // A write interrupted by a signal before it wrote anything is repeated; other errors end the
  // loop.
  do {
    written = io.write(fd, name.data(), name.size());
  } while (written < 0 && errno == EINTR);
  io.close(fd);
  // A short write counts as failure too: 4 bytes written of a 5-byte name give 0, as an error
  // does.
  return written == static_cast<ssize_t>(name.size()) ? 1 : 0;
}

std::uint8_t ksl_acpi_address(std::string_view acpi_id) {
  // Drops an instance suffix: "KSLE2601:00" is looked up as "KSLE2601". An id shorter than eight
  // characters matches no entry and gets the default 0x2C.
  const std::string_view key = acpi_id.substr(0, 8);
  for (const AcpiAddress& entry : kAcpiAddresses) {
    if (key.size() == 8 && key == entry.id) return entry.addr;
  }
  return 0x2C;
}

// Tries the adapter directories first and the driver directories after them, and the first hit
// decides. The chosen node is opened only to see whether it opens and is closed again, so t.fd is
// not touched. The result is 1 when it opened.
int ksl_i2c_choose_device(KslTransport& t) {
  Layer& layer = t.layer;
  // Set before the scans and kept when neither finds a client.
  t.chosen_path = "/dev/i2c-2";
  t.phase = 1;
  t.adapter = -1;

  int adapter = -1;
  // The adapters, by the count of the adapter class.
  int count = 0;
  if (auto names = list_dir(layer, kAdapterClassDir)) {
    count = static_cast<int>(std::count_if(names->begin(), names->end(),
                                           [](const std::string& n) { return starts_with(n, "i2c"); }));
  }
  // Covers a class directory that does not open as well as one without an i2c entry.
  if (count == 0) count = kDefaultAdapterCount;
  if (layer.headings) layer.print("Scan I2C device in adapter path...\n");
  layer.verbose_print("i2c_cnt %d \n", count);
  std::string entry;
  // A hit here takes the address from the ACPI id, so it may be 0x3C; the driver scan below
  // accepts 0x2C alone.
  adapter = scan_adapters(layer, count, "i2c-KSLE", &entry);
  if (adapter >= 0) take_client_address(t, entry, "current reg_gen_hid:%s \n");

  // The driver directories: a client at 0x2C.
  for (const DriverScan& scan : kDriverScans) {
    // Tested before the heading is printed, so a directory that is not scanned has no heading in
    // the output.
    if (adapter >= 0) break;
    if (layer.headings) layer.print("%s", scan.heading);
    adapter = scan_driver(layer, scan.dir);
    if (adapter >= 0) {
      t.i2c_addr = 0x2C;
      if (scan.legacy) t.legacy_driver = 1;
    }
  }

  if (adapter >= 0) {
    t.chosen_path = clip(format("/dev/i2c-%d", adapter), kPathMax);
  } else {
    layer.print("Use the default i2c-dev: %s\n", t.chosen_path.c_str());
  }

  const int fd = layer.io().open(t.chosen_path.c_str(), O_RDWR);
  if (fd < 0) {
    layer.print("Open device failed!\n");
    return 0;
  }
  // Recorded only once the node has opened. It stays -1 when the default path is in use, even if
  // that opens.
  t.adapter = adapter;
  layer.io().close(fd);
  return 1;
}

// Takes the path as given, without checking that the node exists, and returns 1 in every case; a
// bad path shows up in ksl_i2c_open.
int ksl_i2c_choose_given_device(KslTransport& t, const std::string& path) {
  Layer& layer = t.layer;
  t.i2c_addr = 0x2C;
  t.chosen_path = clip(path, kPathMax);
  layer.verbose_print("%s\n", t.chosen_path.c_str());
  // Dropping the four characters of "/dev" turns "/dev/i2c-5" into "/sys/bus/i2c/devices/i2c-5". A
  // path of four characters or fewer leaves the devices directory itself.
  const std::string dir =
      clip(std::string(kI2cDevicesDir) + (t.chosen_path.size() > 4 ? t.chosen_path.substr(4) : ""), kPathMax);
  layer.verbose_print("%s\n", dir.c_str());
  // Without a listing or a matching entry the address stays at the 0x2C set above.
  if (auto names = list_dir(layer, dir)) {
    for (const std::string& name : *names) {
      if (starts_with(name, "i2c-KSLE")) {
        take_client_address(t, name, "current reg_gen_hid:%s\n");
        break;
      }
    }
  }
  return 1;
}

int ksl_i2c_copy_path(KslTransport* t, std::string* dest) {
  if (!t || !dest) return 0;
  *dest = clip(t->chosen_path, kPathMax);
  return 1;
}

// Opens device_path, while the choosing functions fill chosen_path, so the choice has to be
// carried over before this call. The result says whether the node opened: an adapter without plain
// I2C support also returns 1, but with fd at -1, so fd tells whether transfers are possible.
int ksl_i2c_open(KslTransport& t) {
  Layer& layer = t.layer;
  touch::I2cDevIo& io = layer.io();
  t.fd = io.open(t.device_path.c_str(), O_RDWR);
  if (t.fd < 0) {
    t.fd = -1;
    layer.print("Can't open device %s\n", t.device_path.c_str());
    return 0;
  }
  unsigned long funcs = 0;
  const bool queried = io.get_funcs(t.fd, &funcs) >= 0;
  if (!queried) {
    // Saved because the print that follows may change errno.
    const int saved = errno;
    layer.verbose_print("Can't get the i2c funcs !\n");
    layer.verbose_print("strerror(errno): %s\n", std::strerror(saved));
  }
  // The transfers are built from raw i2c_msg messages, which an adapter offering only SMBus
  // commands cannot carry.
  if (!queried || !(funcs & I2C_FUNC_I2C)) {
    layer.verbose_print("Oops, no I2C function support !\n");
    io.close(t.fd);
    t.fd = -1;
  }
  return 1;
}

int ksl_i2c_close(KslTransport& t) {
  if (t.fd < 0) return 0;
  t.layer.io().close(t.fd);
  // Marks the transport as closed, so a second close returns 0 without passing on a descriptor
  // number that may have been reused.
  t.fd = -1;
  return 1;
}

// Both messages go in one transfer, so the read follows the write with a repeated start and no
// stop condition between them. Success returns 2, the number of messages, not a byte count as in
// ksl_i2c_tx and ksl_i2c_rx.
int ksl_i2c_xfer(KslTransport& t, std::uint16_t addr, const std::uint8_t* wbuf, std::size_t wlen,
                 std::uint8_t* rbuf, std::size_t rlen) {
  if (!wbuf || !rbuf) {
    t.layer.verbose_print("%s : pointer is null\n", "ksl_i2c_xfer");
    return 0;
  }
  if (!fits_message(wlen) || !fits_message(rlen)) return 0;
  // The buf field of i2c_msg is not const, hence the cast; a message without I2C_M_RD only has its
  // bytes read.
  i2c_msg msgs[2] = {
      {addr, 0, static_cast<std::uint16_t>(wlen), const_cast<std::uint8_t*>(wbuf)},
      {addr, I2C_M_RD, static_cast<std::uint16_t>(rlen), rbuf},
  };
  const int result = t.layer.io().transfer(t.fd, msgs, 2);
  if (result < 0) {
    report_transfer_failure(t.layer, "ksl_i2c_xfer", result);
    return 0;
  }
  return 2;
}

int ksl_i2c_tx(KslTransport& t, std::uint16_t addr, const std::uint8_t* buf, std::size_t len) {
  return ksl_single_message(t, "ksl_i2c_tx", addr, 0, const_cast<std::uint8_t*>(buf), len);
}

int ksl_i2c_rx(KslTransport& t, std::uint16_t addr, std::uint8_t* buf, std::size_t len) {
  return ksl_single_message(t, "ksl_i2c_rx", addr, I2C_M_RD, buf, len);
}

// Appends to driver_path, so the caller passes the drivers directory with its final slash.
// device_name is already set when a later step fails, so it counts only if the result is 1.
int ksl_find_i2c_device_name(Layer& layer, const std::string& hid_name, std::string* device_name,
                             std::string* driver_path) {
  std::string dir;
  if (!find_device_link(layer, {276, "can not open device path: %s\n"}, hid_name, device_name, &dir)) {
    return 0;
  }
  const std::string uevent = dir + "/uevent";
  std::ifstream in(layer.sys_path(uevent));
  if (!in) {
    layer.print("can not open driver path: %s\n", uevent.c_str());
    return 0;
  }
  std::string line;
  // Only the first line is used: "DRIVER=i2c_hid_acpi" adds "i2c_hid_acpi/" to driver_path.
  std::getline(in, line);
  // The limit includes the key: after "DRIVER=" there is room for 56 characters of driver name.
  line = clip(line, 63);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto eq = line.find('=');
  if (eq == std::string::npos) return 0;
  *driver_path += line.substr(eq + 1) + "/";
  return 1;
}

int ksl_rebind_driver(KslTransport& t) {
  Layer& layer = t.layer;
  layer.print("Start to rebind driver !\n");
  std::string hid_name;
  if (!ksl_find_hid_device(layer, kBusI2c, t.vendor_id, t.product_id, &hid_name)) {
    layer.print("Not found hid device: 0x%x:0x%x:0x%x\n", kBusI2c, t.vendor_id, t.product_id);
    return 0;
  }
  std::string device_name;
  std::string driver_dir = kI2cDriversDir;
  if (!ksl_find_i2c_device_name(layer, hid_name, &device_name, &driver_dir)) {
    layer.print("find device name failed %s\n", hid_name.c_str());
    return 0;
  }
  // The last argument limits the attribute path. "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind" has 40
  // characters and fits within 69.
  return unbind_and_bind(layer, driver_dir, device_name, 69) ? 1 : 0;
}

// A null or empty path asks for the scan; any other is taken over without one. The result is 0
// either way, so a node that does not open is first noticed in orv_i2c_open. There is no second
// scan through driver directories and no address lookup, since the transfers use kOrvAddress.
int orv_i2c_choose_device(OrvTransport& t, const char* given_path) {
  Layer& layer = t.layer;
  if (given_path && *given_path) {
    t.device_path = clip(given_path, kPathMax);
    layer.verbose_print("show i2c dev path %s\n", t.device_path.c_str());
    return 0;
  }
  t.device_path = "/dev/i2c-13";
  layer.verbose_print("Scan I2C device in adapter path...\n");
  std::string entry;
  const int adapter = scan_adapters(layer, kDefaultAdapterCount, "i2c-ORV", &entry);
  if (adapter >= 0) {
    t.device_path = format("/dev/i2c-%d", adapter);
    layer.verbose_print("find device on %s\n", t.device_path.c_str());
  } else {
    layer.verbose_print("Use the default i2c-dev: %s\n", t.device_path.c_str());
  }
  return 0;
}

// Unlike ksl_i2c_open, reports an adapter that cannot be queried or lacks plain I2C as a failure,
// so a result of 0 means that fd is open and usable for transfers.
int orv_i2c_open(OrvTransport& t) {
  Layer& layer = t.layer;
  touch::I2cDevIo& io = layer.io();
  t.fd = io.open(t.device_path.c_str(), O_RDWR);
  if (t.fd < 0) {
    t.fd = -1;
    layer.print("Can't open i2c device %s\n", t.device_path.c_str());
    return 1;
  }
  unsigned long funcs = 0;
  bool usable = true;
  if (io.get_funcs(t.fd, &funcs) < 0) {
    layer.print("Can't get the i2c funcs !\n");
    usable = false;
  } else if (!(funcs & I2C_FUNC_I2C)) {
    layer.print("Oops, no I2C function support !\n");
    usable = false;
  }
  if (!usable) {
    io.close(t.fd);
    t.fd = -1;
    return 1;
  }
  return 0;
}

// Closing a transport that is not open is an error here, reported on the error stream whatever the
// verbose setting.
int orv_i2c_close(OrvTransport& t) {
  if (t.fd < 0) {
    t.layer.error_print("devfd is invalid !!\n");
    return 1;
  }
  t.layer.io().close(t.fd);
  t.fd = -1;
  return 0;
}

// Passes on the result of the transfer, which for i2c-dev is the number of messages: 1 on success,
// not the length. Null buffers and lengths above 0xFFFF give -1 before the bus is used.
int orv_i2c_write(OrvTransport& t, const std::uint8_t* buf, std::size_t len) {
  if (!buf) {
    t.layer.error_print("%s: pointer is null\n", "orv_i2c_write");
    return -1;
  }
  if (!fits_message(len)) return -1;
  i2c_msg msg{kOrvAddress, 0, static_cast<std::uint16_t>(len), const_cast<std::uint8_t*>(buf)};
  const int result = t.layer.io().transfer(t.fd, &msg, 1);
  if (result < 0) t.layer.error_print("%s: ioctl operation failed: (%d)\n", "orv_i2c_write", result);
  return result;
}

// One transfer of a write and a read, so success is 2 with i2c-dev, however many bytes were read.
int orv_i2c_read(OrvTransport& t, const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf,
                 std::size_t rlen) {
  if (!wbuf || !rbuf) {
    t.layer.error_print("%s: pointer is null\n", "orv_i2c_read");
    return -1;
  }
  if (!fits_message(wlen) || !fits_message(rlen)) return -1;
  i2c_msg msgs[2] = {
      {kOrvAddress, 0, static_cast<std::uint16_t>(wlen), const_cast<std::uint8_t*>(wbuf)},
      {kOrvAddress, I2C_M_RD, static_cast<std::uint16_t>(rlen), rbuf},
  };
  const int result = t.layer.io().transfer(t.fd, msgs, 2);
  if (result < 0) t.layer.error_print("%s: ioctl operation failed: (%d)\n", "orv_i2c_read", result);
  return result;
}

// Returns 0 when rebound, kOrvNoDriverDir when none of the driver directories opens, and 1 for the
// other failures. The driver directory comes from a fixed list, where ksl_rebind_driver reads it
// from the device's uevent.
int orv_rebind_driver(Layer& layer, std::uint32_t vendor, std::uint32_t product) {
  layer.print("Start to rebind driver !\n");
  std::string hid_name;
  if (!ksl_find_hid_device(layer, kBusI2c, vendor, product, &hid_name)) {
    layer.print("Not found hid device: 0x%x:0x%x:0x%x\n", kBusI2c, vendor, product);
    return 1;
  }
  std::string driver_dir;
  for (const char* dir : kOrvDriverDirs) {
    // An empty directory counts as opened too, since the test is whether a list came back, not
    // whether it holds names.
    if (list_dir(layer, dir)) {
      driver_dir = dir;
      break;
    }
  }
  if (driver_dir.empty()) {
    layer.print("No desire path exist!\n");
    return kOrvNoDriverDir;
  }
  std::string device_name;
  std::string device_dir;
  if (!find_device_link(layer, {287, "can open device path: %s\n"}, hid_name, &device_name, &device_dir)) {
    layer.print("find device name failed %s\n", hid_name.c_str());
    return 1;
  }
  return unbind_and_bind(layer, driver_dir, device_name, 127) ? 0 : 1;
}

}  // namespace i2cdiscovery
