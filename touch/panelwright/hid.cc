// The controller's hidraw node: the node search, feature reports, the report sizes of its
// descriptor, and the information, register and data-type commands.

#include <fcntl.h>

#include <cerrno>
#include <cwchar>

#include "bytes.h"
#include "panelwright.h"

namespace panelwright {
namespace {

// Looks through /dev/hidraw0 to /dev/hidraw9 for the controller's vendor id and keeps the open
// node in env.hid_fd, which the feature and descriptor calls then use. The set and get helpers add
// and strip the report id byte, so their callers deal in payload alone. Parsing the descriptor
// fills env.report_sizes, which size lookups read until the close empties it, so the parse comes
// after the open and before any lookup. The information, register and data-type commands open the
// node themselves and close it before returning. The descriptor listing walks the same items but
// keeps its own running state.
constexpr std::uint8_t kReportInfo = 5;
constexpr std::uint8_t kReportRegister = 6;
constexpr std::uint8_t kReportDataType = 7;
constexpr std::size_t kInfoLength = 255;
constexpr std::size_t kInfoNeeded = 176;  // through MKEY_NUM
constexpr std::size_t kDescriptorMax = 4096;

// The open node's report descriptor, at most kDescriptorMax bytes; negative when it cannot be read.
int read_descriptor(Env& env, hidraw_report_descriptor* desc) {
  int size = 0;
  const int result = env.hid.get_report_descriptor_size(env.hid_fd, &size);
  if (result < 0) return result;
  // The size is set before the read because hidraw takes it as the number of bytes to copy. The
  // clamp keeps it from 0 to 4096: a reported 5000 becomes 4096.
  desc->size = static_cast<__u32>(std::min<int>(std::max(size, 0), kDescriptorMax));
  return env.hid.get_report_descriptor(env.hid_fd, desc);
}

// The length of the descriptor item at `at`; a long item (0xFE) gives its data size in its second byte.
std::size_t item_length(const std::uint8_t* d, std::size_t at, std::size_t end) {
  // Three bytes precede a long item's data: prefix, size and tag. If the size byte lies past the
  // end, the data counts as empty.
  if (d[at] == 0xFE) return at + 1 < end ? d[at + 1] + 3u : 3u;
  // The low two bits code 0, 1, 2 or 4 data bytes: 0x75 gives a length of 2, 0x27 gives 5. The
  // result may run past the end, so callers have to check it.
  return 1 + ((d[at] & 3) == 3 ? 4 : (d[at] & 3));
}

// The data of a short item, least significant byte first.
std::uint32_t item_value(const std::uint8_t* item, std::size_t length) {
  std::uint32_t value = 0;
  // The item 26 FF 0F gives 0xFF | 0x0F << 8 = 4095; an item without data gives 0.
  for (std::size_t i = 1; i < length; ++i) value |= std::uint32_t(item[i]) << (8 * (i - 1));
  return value;
}

// Report 5; a report too short for the fields shown counts as not read.
bool read_info(Env& env, std::uint8_t* info) {
  std::uint8_t buf[kInfoLength + 1] = {kReportInfo};
  const int got = env.hid.get_feature(env.hid_fd, buf, sizeof buf);
  // The count includes the report id, so 177 is the least accepted. The whole payload is copied,
  // so info needs room for kInfoLength bytes.
  if (got < static_cast<int>(kInfoNeeded + 1)) return false;
  std::copy(buf + 1, buf + sizeof buf, info);
  return true;
}

}  // namespace

int orv_hid_open(Env& env, OrvanOptions* opts) {
  if (env.hid_fd > 0) return 0;
  char path[64];
  for (int n = 0; n < 10; ++n) {
    std::snprintf(path, sizeof path, "%s/hidraw%d", "/dev", n);
    if (!env.hid.exists(path)) {
      env.debug("f%s device node not exist!\n", path);
      return kErrNoNode;
    }
    const int fd = env.hid.open(path, O_RDWR | O_NONBLOCK | O_DSYNC);
    if (fd < 0) {
      env.debug("failed to open %s!\n", path);
      return kErrNoNode;
    }
    hidraw_devinfo info{};
    if (env.hid.get_raw_info(fd, &info) < 0) {
      env.debug("failed to get info from %s!\n", path);
      env.hid.close(fd);
      return kErrNoNode;
    }
    // hidraw_devinfo holds the ids as signed 16-bit values; without the cast an id from 0x8000 up
    // would widen to a negative number.
    if (static_cast<std::uint16_t>(info.vendor) == kHidVendor) {
      env.hid_fd = fd;
      env.hid_path = path;
      opts->vendor_id = kHidVendor;
      opts->product_id = static_cast<std::uint16_t>(info.product);
      opts->bus_type = static_cast<std::uint16_t>(info.bustype);
      return 0;
    }
    // Another vendor's node is closed and the search goes on, while a node that is missing or
    // cannot be opened ends it.
    env.hid.close(fd);
  }
  return kErrNoNode;
}

void orv_hid_close(Env& env) {
  if (env.hid_fd > 0) env.hid.close(env.hid_fd);
  env.hid_fd = -1;
  // The sizes belong to the node just closed; a lookup now gives -14 until a descriptor is parsed
  // again.
  env.report_sizes.clear();
}

int orv_hid_set_feature(Env& env, std::uint8_t id, const std::uint8_t* data, std::size_t len) {
  std::vector<std::uint8_t> buf;
  // One byte more than the payload, since hidraw expects the report id in byte 0.
  if (!env.obtain(buf, len + 1)) return kErrNoMemory;
  buf[0] = id;
  if (len) std::copy(data, data + len, buf.begin() + 1);
  const int result = env.hid.set_feature(env.hid_fd, buf.data(), buf.size());
  return result < 0 ? result : 0;
}

// The caller chooses how a short answer counts. With got null it fails with -EIO and out stays
// untouched; with got set it succeeds, *got tells how many payload bytes came and the rest of out
// is zeroed. An answer of 6 bytes holds 5 of payload.
int orv_hid_get_feature(Env& env, std::uint8_t id, std::uint8_t* out, std::size_t len, std::size_t* got) {
  if (got) *got = 0;
  std::vector<std::uint8_t> buf;
  if (!out || !env.obtain(buf, len + 1)) return kErrNoMemory;
  buf[0] = id;
  const int result = env.hid.get_feature(env.hid_fd, buf.data(), buf.size());
  if (result < 0) return result;
  // The call answers with the bytes it filled, the report id among them; the rest of the buffer
  // holds nothing the device sent.
  const std::size_t filled = result > 0 ? std::min<std::size_t>(static_cast<std::size_t>(result) - 1, len) : 0;
  if (!got && filled < len) return -EIO;
  std::copy(buf.begin() + 1, buf.begin() + 1 + static_cast<std::ptrdiff_t>(filled), out);
  std::fill(out + filled, out + len, 0);
  if (got) *got = filled;
  return 0;
}

// Five header bytes, two per channel and two per line: rx 16 and tx 10 need 5 + 320 + 52 = 377
// bytes. The length tests come first, so the marker bytes are read only when the frame has them.
bool orv_frame_valid(const std::vector<std::uint8_t>& frame, std::size_t got, int rx, int tx) {
  const std::size_t needed = 5 + 2 * static_cast<std::size_t>(rx * tx) + 2 * static_cast<std::size_t>(rx + tx);
  return got <= frame.size() && got >= needed && frame[1] == 0x5A && frame[2] == 0xA5;
}

// Size, count and id persist from item to item, and each Input, Output or Feature item adds one
// entry from the values then in force. 75 08 95 3F 85 06 B1 02, followed by another item, gives 63
// * 8 / 8 = 63 bytes for id 6. A failed descriptor read leaves the old list in place.
int orv_hid_report_sizes(Env& env) {
  hidraw_report_descriptor desc{};
  const int result = read_descriptor(env, &desc);
  if (result < 0) return result;

  env.report_sizes.clear();
  const std::size_t end = desc.size;
  const std::uint8_t* d = desc.value;
  long long report_size = -1, report_count = -1;
  std::uint8_t report_id = 0xFF;
  std::size_t at = 0;
  while (at < end) {
    const std::uint8_t prefix = d[at];
    const std::size_t length = item_length(d, at, end);
    // The last item of the descriptor is not evaluated.
    if (at + length >= end) break;
    if (prefix != 0xFE) {
      // The test above has placed the whole item inside the descriptor, so its data can be read
      // without another check.
      const std::uint32_t value = item_value(d + at, length);
      switch (prefix & 0xFC) {
        case 0x74:
          report_size = value;
          break;
        case 0x94:
          report_count = value;
          break;
        case 0x84:
          report_id = length > 1 ? d[at + 1] : 0;
          break;
        case 0x80:
        case 0x90:
        case 0xB0: {
          // Before both are set the entry has 0 bytes; two 32-bit values multiply within 64 bits.
          const std::uint64_t bytes = report_count < 0 || report_size < 0
                                          ? 0
                                          : static_cast<std::uint64_t>(report_count) *
                                                static_cast<std::uint64_t>(report_size) / 8;
          env.report_sizes.push_back({report_id, static_cast<std::uint16_t>(bytes)});
          break;
        }
        default:
          break;
      }
    }
    at += length;
  }
  env.debug("Mappings:\n");
  for (const auto& entry : env.report_sizes) env.debug("id: %d, size: %d\n", entry.report_id, entry.size);
  return 0;
}

int orv_hid_report_size(Env& env, std::uint8_t id) {
  if (env.report_sizes.empty()) return -14;
  // The first entry with the id answers; entries are not added up. An id that is not listed gives
  // -61, unlike the -14 of an empty list.
  for (const auto& entry : env.report_sizes)
    if (entry.report_id == id) return entry.size;
  return -61;
}

int hid_show_info(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  std::uint8_t b[kInfoLength] = {};
  // A report that cannot be read shows nothing, yet the result is 0; only a node that cannot be
  // opened gives an error.
  if (!read_info(env, b)) {
    orv_hid_close(env);
    return 0;
  }
  if (opts->op == OP_HID_PID) {
    env.print("%02X%02X\n", b[132], b[133]);
  } else if (opts->op == OP_HID_FW_VER) {
    env.print("%02X%02X\n", b[52], b[53]);
  } else {
    env.debug("%s : %02X %02X\n", "passwd", b[50], b[51]);
    env.debug("%s : %02X %02X\n", "cid", b[52], b[53]);
    env.debug("%s : %02X\n", "panel_ver", b[54]);
    env.debug("%s : %02X %02X\n", "fw_ver", b[55], b[56]);
    env.debug("%s : %C\n", "ic_sign", static_cast<wint_t>(b[57]));
    const struct {
      const char* name;
      std::size_t offset;
    } texts[] = {{"customer", 58}, {"project", 70}, {"fw_major", 82}, {"fw_minor", 94}, {"date", 106}, {"ic_sign_2", 118}};
    for (const auto& t : texts) env.debug("%s : %s\n", t.name, text12(b + t.offset).c_str());
    env.debug("%s : %02X %02X\n", "vid", b[130], b[131]);
    env.debug("%s : %02X %02X\n", "pid", b[132], b[133]);
    env.debug("%s : %02X\n", "Config version", b[166]);
    env.debug("%s : %02X\n", "Display version", b[167]);
    env.debug("%s : %d\n", "RX", b[168]);
    env.debug("%s : %d\n", "TX", b[169]);
    // High byte first, unlike the layout entries below: 04 38 is 1080.
    env.debug("%s : %d\n", "YRES ", (b[170] << 8) | b[171]);
    env.debug("%s : %d\n", "XRES", (b[172] << 8) | b[173]);
    env.debug("%s : %d\n", "PT_NUM", b[174]);
    env.debug("%s : %d\n", "MKEY_NUM", b[175]);
    env.debug("FW layout : \n");
    for (int i = 0; i < 10; ++i) {
      // The report opens with ten entries of five bytes: id, then start and size in KiB, low byte
      // first. A2 81 00 6F 00 shows start 129 * 1024 = 00020400 and 111 kB.
      const std::uint8_t* e = b + 5 * i;
      env.debug("\t%2X - start : %08X, Size %d kB\n", e[0], ((e[1] | (e[2] << 8)) * 1024u), e[3] | (e[4] << 8));
    }
  }
  orv_hid_close(env);
  return 0;
}

int hid_write_reg(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  // The leading 1 marks a write, where a read sends 0. Address 0x20001000 goes out as 00 10 00 20.
  std::uint8_t b[9] = {0x01};
  put_le32(b + 1, opts->write_addr);
  put_le32(b + 5, opts->write_data);
  const int result = orv_hid_set_feature(env, kReportRegister, b, sizeof b);
  env.debug("%s %08X:%08X\n", result < 0 ? "Write failed" : "Write done", opts->write_addr, opts->write_data);
  orv_hid_close(env);
  return result;
}

int hid_read_reg(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  std::uint8_t b[9] = {0x00};
  put_le32(b + 1, opts->read_addr);
  // A read takes two steps: this report names the address, and the get below brings address and
  // value back into the same buffer. The value goes to the debug output alone, not to the caller.
  int result = orv_hid_set_feature(env, kReportRegister, b, sizeof b);
  if (result < 0) {
    env.debug("%s %08X:%08X\n", "Write failed", opts->read_addr, 0u);
    orv_hid_close(env);
    return result;
  }
  result = orv_hid_get_feature(env, kReportRegister, b, sizeof b);
  if (result < 0)
    env.debug("%s %08X:%08X\n", "Read failed", opts->read_addr, 0u);
  else
    env.debug("%s %08X:%08X\n", "Read done", le32(b + 1), le32(b + 5));
  orv_hid_close(env);
  return result;
}

int hid_set_data_type(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(opts->type), 0, 0, 0};
  const int result = orv_hid_set_feature(env, kReportDataType, b, sizeof b);
  orv_hid_close(env);
  return result < 0 ? kErrNoNode : 0;
}

}  // namespace panelwright

namespace panelwright {
namespace {

// Indexed by usage page, 0 to 16; the bound tested in comment has to follow the table's length.
constexpr const char* kUsagePages[] = {"undefined",
                                       "Generic Desktop",
                                       "Simulation Controls",
                                       "VR Controls",
                                       "Sports Controlsy",
                                       "Game Controls",
                                       "Generic Device Controls",
                                       "Keyboard/Keypad Controls",
                                       "LED",
                                       "Button",
                                       "Ordinal",
                                       "Telephony Device",
                                       "Consumer",
                                       "Digitizers",
                                       "Reserved",
                                       "PID",
                                       "Unicode"};

constexpr const char* kCollections[] = {"Physical",    "Application",  "Logical",       "Report",
                                        "Named Array", "Usage Switch", "Usage Modifier"};

struct UsageName {
  std::uint32_t page;
  std::uint32_t usage;
  const char* name;
};
// A usage number has meaning only with its page: 2 is a mouse on page 1 and a pen on page 13.
constexpr UsageName kUsages[] = {
    {1, 1, "Pointer"},
    {1, 2, "Mouse"},
    {1, 4, "Joystck"},
    {1, 5, "Game Pad"},
    {1, 6, "Keyboard"},
    {1, 7, "Keypad"},
    {1, 8, "Multi-axis Controller"},
    {1, 9, "Tablet PC System Controls"},
    {1, 0x3A, "Counted Buffer"},
    {1, 0x80, "System Control"},
    {13, 1, "Digitizer"},
    {13, 2, "Pen"},
    {13, 3, "Light Pen"},
    {13, 4, "Touch Screen"},
    {13, 5, "Touch Pad"},
    {13, 6, "White Board"},
    {13, 7, "Coordinate Measuring Machine"},
    {13, 8, "3D Digitizer"},
    {13, 9, "Stereo Plotter"},
    {13, 0x0C, "Multiple Point Digitizer"},
    {13, 0x20, "Stylus"},
    {13, 0x21, "Puck"},
    {13, 0x22, "Finger"},
    {13, 0x39, "Tablet Function Keys"},
    {13, 0x3A, "Program Change Keys"},
    {13, 0x55, "Contact Count Maximum"},
    {13, 0xC5, "WIN8 Device Certification"},
};

// What the listing remembers from item to item.
struct ListingState {
  std::uint32_t page = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 65535;
};

void comment(Env& env, const std::uint8_t* item, std::size_t length, ListingState& state) {
  const std::uint8_t prefix = item[0];
  if (prefix == 0xFE) return;
  const std::uint32_t value = item_value(item, length);
  const int number = static_cast<int>(value);
  switch (prefix & 0xFC) {
    case 0x04:
      // The item 06 00 FF gives 0xFF00, which is past the table but matches the vendor range
      // 0xFF00 to 0xFFFF once its low byte is masked off.
      if (value <= 16)
        env.debug("// Usage Page (%s)", kUsagePages[value]);
      else if ((value & ~0xFFu) == 0xFF00)
        env.debug("// Usage Page (Vendor-defined)");
      else
        env.debug("// Usage Page (0x%04X)", value);
      // Kept because the Usage items that follow are looked up by page and number together.
      state.page = value;
      return;
    case 0x08:
      for (const UsageName& usage : kUsages) {
        if (usage.page == state.page && usage.usage == value) {
          env.debug("// %s (%s)", "Usage", usage.name);
          return;
        }
      }
      env.debug("// %s (0x%X)", "Usage", value);
      return;
    case 0x14:
      env.debug("// %s (%d)", "Logical Minimum", number);
      return;
    case 0x24:
      env.debug("// %s (%d)", "Logical Maximum", number);
      return;
    case 0x34:
      env.debug("// %s (%d)", "Physical Minimum", number);
      return;
    case 0x44:
      env.debug("// %s (%d)", "Physical Maximum", number);
      return;
    case 0x54:
      env.debug("// %s (%d)", "Unit Exponent", number);
      return;
    case 0x64:
      env.debug("// %s (%d)", "Unit", number);
      return;
    case 0x74:
      state.report_size = value;
      env.debug("// %s (%d)", "Report Size", number);
      return;
    case 0x94:
      state.report_count = value;
      env.debug("// %s (%d)", "Report Count", number);
      return;
    case 0x84:
      state.report_id = length > 1 ? item[1] : 0;
      env.debug("// %s (%d)", "Report ID", static_cast<int>(state.report_id));
      return;
    case 0x80:
    case 0x90:
    case 0xB0: {
      const char* kind = (prefix & 0xFC) == 0x80 ? "Input" : (prefix & 0xFC) == 0x90 ? "Output" : "Feature";
      // Covers this one item: 63 fields of 8 bits give 504 bits, shown as 63 bytes.
      const int bits = static_cast<int>(state.report_count * state.report_size);
      env.debug("// %s (ID: %d, sz: %d bits(%d bytes))", kind, static_cast<int>(state.report_id), bits, bits / 8);
      return;
    }
    case 0xA0:
      if (value < std::size(kCollections))
        env.debug("// Collection (%s)", kCollections[value]);
      else
        env.debug("// Collection (%u)", value);
      return;
    case 0xA4:
      env.debug("// Push");
      return;
    case 0xB4:
      env.debug("// Pop");
      return;
    case 0xC0:
      env.debug("// End Collection");
      return;
    default:
      return;
  }
}

}  // namespace

// An item's comment is printed when the next item begins, once all its bytes are on the line. For
// 05 01 09 02 C0 that happens at offsets 2 and 4, and C0 is left for the code after the loop.
int orv_hid_print_descriptor(Env& env) {
  hidraw_report_descriptor desc{};
  const int result = read_descriptor(env, &desc);
  if (result < 0) return result;
  const std::size_t end = desc.size;
  const std::uint8_t* d = desc.value;
  // Past this point there is at least one byte, which the test of d[item] after the loop relies
  // on.
  if (end == 0) {
    env.debug("\n");
    return 0;
  }
  ListingState state;
  std::size_t item = 0;  // where the current item begins
  std::size_t next = 0;  // where the next one begins
  for (std::size_t at = 0; at < end; ++at) {
    if (at == next) {
      if (at != 0) {
        comment(env, d + item, at - item, state);
        env.debug("\n");
      }
      item = at;
      next = at + item_length(d, at, end);
    }
    env.debug(" 0x%02X,", d[at]);
  }
  // No item follows the last one, so it is judged here; an item cut off by the end of the
  // descriptor arrives here too.
  env.debug(d[item] == 0xC0 ? "// End Collection" : "// Unusal Ending.....");
  env.debug("\n");
  return 0;
}

int hid_show_report_descriptor(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  if (orv_hid_print_descriptor(env) < 0) {
    orv_hid_close(env);
    return kErrNoNode;
  }
  return 0;
}

}  // namespace panelwright
