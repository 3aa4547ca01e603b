/*
 * Builds HID-over-I2C commands byte by byte and runs them through the bus transfer functions.
 * i2c_get_param_hid stores the controller's descriptor in the bus state, and the other calls take
 * their register addresses from that copy, so it has to run before them. A read sends its command
 * and fetches the reply in one transfer, then checks or bounds the reply before copying to the
 * caller; a feature write is a single transmit.
 */
#include "i2c_hid.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace panelsmith {
namespace {

constexpr std::uint8_t kOpGetReport = 0x02;
constexpr std::uint8_t kOpSetReport = 0x03;
constexpr std::uint8_t kOpVendorDescriptor = 0x0E;
constexpr std::uint8_t kFeature = 0x30;        // report type 3 in bits 4-5
constexpr std::uint8_t kIdFollows = 0x0F;      // the report id follows in an extra byte
constexpr std::uint8_t kStringDescriptor = 3;

// Bytes 16-17 of the stored descriptor give the command register and bytes 18-19 the data
// register.
std::uint16_t command_register(const PanelContext& ctx) { return le16(ctx.bus.hid_desc.data() + 16); }
std::uint16_t data_register(const PanelContext& ctx) { return le16(ctx.bus.hid_desc.data() + 18); }

// Low byte first: 0x0142 goes out as 0x42, 0x01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// One GET_REPORT exchange: the command for `id` (with the id in an extra byte behind `first`
// when `extra` is set), then a read of n + 2 bytes into `reply`.
bool get_report(PanelContext& ctx, std::uint8_t first, bool extra, std::uint8_t id, std::size_t n,
                std::uint8_t* reply) {
  // With id 5 the command is register, 0x35, 0x02, data register; with id 0xF4 it is register,
  // 0x3F, 0x02, 0xF4, data register. The two extra bytes read are the length field ahead of the
  // report.
  std::vector<std::uint8_t> cmd;
  put16(cmd, command_register(ctx));
  cmd.push_back(first);
  cmd.push_back(kOpGetReport);
  if (extra) cmd.push_back(id);
  put16(cmd, data_register(ctx));
  return ksl_i2c_xfer(ctx.bus, ctx.bus.i2c_addr, cmd.data(), cmd.size(), reply, n + 2) != 0;
}

// Copies the report out of a reply: no more than its length field says, nor than n.
void copy_report(const std::uint8_t* reply, std::size_t n, std::uint8_t* buf) {
  const std::size_t count = std::min<std::size_t>(n, le16(reply));
  std::memcpy(buf, reply + 2, count);
}

}  // namespace

using i2cdiscovery::ksl_i2c_tx;
using i2cdiscovery::ksl_i2c_xfer;

int i2c_get_param_hid(PanelContext& ctx, SystemInfo* info) {
  const std::uint8_t reg[2] = {0x20, 0x00};
  std::uint8_t desc[32] = {};
  // The reply goes into a local array first, so a failed transfer leaves the stored descriptor and
  // ids as they were.
  if (!info || !ksl_i2c_xfer(ctx.bus, ctx.bus.i2c_addr, reg, sizeof reg, desc, sizeof desc)) {
    ctx.layer().verbose_print("failed to get hid desc\n");
    return 0;
  }
  info->vendor_id = le16(desc + 20);
  info->product_id = le16(desc + 22);
  ctx.bus.vendor_id = info->vendor_id;
  ctx.bus.product_id = info->product_id;
  std::memcpy(ctx.bus.hid_desc.data(), desc, sizeof desc);
  return 1;
}

int ksl_i2c_get_feature(PanelContext& ctx, std::uint8_t* buf, std::size_t len) {
  if (!buf) {
    ctx.layer().verbose_print("%s : pointer is null\n", "ksl_i2c_get_feature");
    return 0;
  }
  // Both the request and the copy are capped here, which keeps n + 2 within the 66-byte reply.
  const std::size_t n = std::min(len, kMaxReport);
  // Saved now because copy_report overwrites buf, including the id in its first byte.
  const std::uint8_t id = buf[0];
  std::uint8_t reply[kMaxReport + 2] = {};
  // Only four bits of the command byte are free for the id, so 16 and above need the extra byte.
  const bool extra = id >= 16;
  if (!get_report(ctx, extra ? (kFeature | kIdFollows) : (kFeature | id), extra, id, n, reply)) return 0;
  copy_report(reply, n, buf);
  // The report starts after the two length bytes, so its id is at offset 2.
  const std::uint8_t reply_id = reply[2];
  // Any id up to 0x0F is accepted even when it differs from the one asked for, hence the caller's
  // own check of buf[0].
  if (reply_id == id || reply_id <= 0x0F) return 1;
  // The controller answered with another report: ask once for that one.
  std::memset(reply, 0, sizeof reply);
  if (!get_report(ctx, kFeature, true, reply_id, n, reply)) return 0;
  copy_report(reply, n, buf);
  return 1;
}

int ksl_i2c_set_feature(PanelContext& ctx, const std::uint8_t* buf, std::size_t len) {
  if (!buf) {
    ctx.layer().verbose_print("%s : pointer is null\n", "ksl_i2c_set_feature");
    return 0;
  }
  const std::size_t n = std::min(len, kMaxReport);
  // The length field normally counts its own two bytes: a 64-byte report is announced as 66.
  std::size_t length = n + 2;
  const SystemInfo& info = ctx.sysinfo;
  const bool always_counted = (info.dev_flags & DEV_GEN_A) && info.gen_a.protocol_version > 0x1000006;
  // In phase 3 the field counts the report alone, 64 for 64 bytes, except on generation A with a
  // protocol version above 0x1000006.
  if (ctx.bus.phase == 3 && !always_counted) length = n;
  std::vector<std::uint8_t> out;
  put16(out, command_register(ctx));
  out.push_back(static_cast<std::uint8_t>(kFeature | buf[0]));
  out.push_back(kOpSetReport);
  put16(out, data_register(ctx));
  put16(out, static_cast<std::uint16_t>(length));
  // The report is sent whole, so its id travels twice: in the command byte and as the first data
  // byte.
  out.insert(out.end(), buf, buf + n);
  return ksl_i2c_tx(ctx.bus, ctx.bus.i2c_addr, out.data(), out.size());
}

int ksl_i2c_get_desc(PanelContext& ctx, std::uint8_t type, std::uint8_t index, std::uint8_t* buf,
                     std::size_t len) {
  if (!buf) {
    ctx.layer().verbose_print("%s : pointer is null\n", "ksl_i2c_get_desc");
    return 0;
  }
  const std::size_t n = std::min(len, kMaxReport);
  std::uint8_t reply[kMaxReport + 2] = {};
  std::vector<std::uint8_t> cmd;
  put16(cmd, command_register(ctx));
  if (type == kStringDescriptor) {
    cmd.push_back(0x13);
    cmd.push_back(kOpVendorDescriptor);
    cmd.push_back(index);
    put16(cmd, data_register(ctx));
    if (!ksl_i2c_xfer(ctx.bus, ctx.bus.i2c_addr, cmd.data(), cmd.size(), reply, n + 2)) return 0;
    // A string reply starts with its total length and its type; the text follows from offset 2.
    if (reply[1] != kStringDescriptor) {
      ctx.layer().print("packet error on string id: %d\n", reply[1]);
      return 0;
    }
    // A length byte below 2 wraps round and delivers all n bytes.
    const std::size_t count = std::min<std::size_t>(n, static_cast<unsigned>(reply[0] - 2));
    // The two header bytes are left out: a length byte of 38 delivers 36 bytes, if n allows that
    // many.
    std::memcpy(buf, reply + 2, count);
    return static_cast<int>(count);
  }
  cmd.push_back(static_cast<std::uint8_t>(0x10 | (type & 0x0F)));
  cmd.push_back(kOpVendorDescriptor);
  put16(cmd, data_register(ctx));
  if (!ksl_i2c_xfer(ctx.bus, ctx.bus.i2c_addr, cmd.data(), cmd.size(), reply, n)) return 0;
  // The first byte of the descriptor is its own length and must equal the requested size, so a
  // caller has to ask for the exact size, such as 18. Unlike the string case, the header is
  // delivered too.
  if (reply[0] != n) {
    ctx.layer().print("packet error on desc: %x %x %x %x\n", reply[0], reply[1], reply[2], reply[3]);
    return 0;
  }
  std::memcpy(buf, reply, n);
  return static_cast<int>(n);
}

}  // namespace panelsmith
