/*
 * Drives generation A controllers through feature reports: identifies the device, erases and
 * writes its flash, and checks what was written. Requests leave through ctx.set_report and replies
 * arrive through ctx.get_report, so ksl_k5315_install_reports must run first; ksl_k5315_identify
 * calls it before any transfer. A block program enters program mode, unlocks, erases, writes,
 * compares the controller's checksum with the payload's signature, locks and returns to normal
 * mode. Waits depend on ctx.sysinfo.gen_a.protocol_version, which ksl_k5315_identify stores in the
 * context.
 */
#include "gen_a.h"

#include <algorithm>
#include <vector>

#include "chip_constants.h"
#include "containers.h"
#include "i2c_hid.h"
#include "sector_program.h"

namespace panelsmith {
namespace {

constexpr std::uint8_t kReportCmd = 0x06;
constexpr std::uint8_t kReportData = 0x08;
constexpr std::uint8_t kReportReply = 0x07;

constexpr std::uint8_t kSystemCmd = 0x85;
constexpr std::uint8_t kSetMode = 0x91;
constexpr std::uint8_t kSetAddress = 0x87;
constexpr std::uint8_t kWriteData = 0x83;
constexpr std::uint8_t kChecksum = 0x88;
constexpr std::uint8_t kReadInfo = 0x73;
constexpr std::uint8_t kReadFlash = 0x63;
constexpr std::uint8_t kReadChecksum = 0x65;

// A 64-byte report less its 4 leading bytes. The limit holds for command data and for reply data
// alike.
constexpr std::size_t kMaxData = 60;
constexpr std::uint32_t kSector = 4096;
constexpr std::uint32_t kFlashSize = 0x80000;
constexpr std::uint8_t kStatusAddress = 0x2C;

// Low byte first: 0x12345678 is appended as 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

int system_command(PanelContext& ctx, std::vector<std::uint8_t> data) {
  return ksl_k5315_send_data(ctx, kSystemCmd, data.data(), data.size());
}

// Sends the sub-command and the address, then waits for the chip. The result tells whether the
// request was sent; the time waited is only logged.
int erase(PanelContext& ctx, std::uint8_t sub, std::uint32_t address, unsigned timeout_ms) {
  std::vector<std::uint8_t> data = {sub};
  put32(data, address);
  const int result = system_command(ctx, data);
  const unsigned waited = ksl_k5315_i2c_delay(ctx, timeout_ms);
  ctx.layer().verbose_print("cmd delay: %d ms\n", waited);
  return result;
}

// Switches to a mode and reads it back, up to 21 times.
void change_mode(PanelContext& ctx, std::uint8_t mode) {
  for (int attempt = 0; attempt < 21; ++attempt) {
    ksl_k5315_command(ctx, CMD_SET_MODE, mode);
    // The pause gives the controller time to switch before the mode is read back.
    i2cdiscovery::ksl_sleep_ms(ctx.layer(), 5);
    std::uint8_t info[32] = {};
    if (ksl_k5315_exec_read(ctx, kReadInfo, info, sizeof info, 12) && info[0] == mode) return;
  }
}

int write_page(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
  // Address and length must be multiples of 4, and the first and last byte must lie in the same
  // 256-byte page. Eight bytes at 0x1FC end at 0x203; the exclusive or is 0x3FF, so they are
  // refused.
  if (address % 4 || length % 4 || (address ^ (address + length - 1)) > 255) return 0;
  std::vector<std::uint8_t> addr;
  put32(addr, address);
  if (!ksl_k5315_send_data(ctx, kSetAddress, addr.data(), addr.size())) return 0;
  // The address is sent once and the data reports carry none, so they must go out in order. A full
  // page takes five: four of 60 bytes and one of 16.
  for (std::uint32_t off = 0; off < length; off += kMaxData) {
    const std::uint32_t n = std::min<std::uint32_t>(kMaxData, length - off);
    if (!ksl_k5315_send_data(ctx, kWriteData, data + off, n)) {
      ctx.layer().print("can't set flash: 0x%x\n", address + off);
      return 0;
    }
    i2cdiscovery::ksl_sleep_us(ctx.layer(), 100);
  }
  return 1;
}

// The erase, write and checksum steps that program_sectors uses for this generation.
const SectorOps kSectorOps = {
    [](PanelContext& ctx, std::uint32_t address) { return ksl_k5315_command(ctx, CMD_ERASE_4K, address); },
    ksl_k5315_write_flash,
    ksl_k5315_flash_checksum,
};

int sector_program(PanelContext& ctx, const KzfChunk& chunk, std::uint32_t flags) {
  i2cdiscovery::Layer& layer = ctx.layer();
  layer.print("start 4k chunk program ...\n");
  ctx.bus.phase = 3;
  // Unlocking comes before the first erase, and neither step may fail if programming is to start.
  if (!ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0) || !ksl_k5315_command(ctx, CMD_UNLOCK, 0)) return 0;
  // With PROG_ERASE_TEMP set, the chunk's device_type is used as a flash address: the 4 KiB sector
  // there is erased before the chunk's own sectors.
  if ((flags & PROG_ERASE_TEMP) && !ksl_k5315_command(ctx, CMD_ERASE_4K, chunk.device_type)) {
    layer.print("erase temp addr failed !\n");
    return 0;
  }
  const bool ok = program_sectors(ctx, chunk, kSectorOps);
  // Locking and leaving program mode happen before `ok` is looked at, so a failed program also
  // ends with the flash locked.
  if (!ksl_k5315_command(ctx, CMD_LOCK, 0) || !ksl_k5315_command(ctx, CMD_LEAVE_PROGRAM, 0)) return 0;
  if (!ok) {
    layer.print("stop 4k chunk program : fail \n");
    return 0;
  }
  return 1;
}

// Programs the whole chunk in one pass: erase the full range, write it, then compare one checksum
// over all of it.
int block_program(PanelContext& ctx, const KzfChunk& chunk) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (!ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0) || !ksl_k5315_command(ctx, CMD_UNLOCK, 0)) return 0;
  int result = 0;
  if (ksl_k5315_erase_range(ctx, chunk.address, chunk.length)) {
    layer.print("Chunk program begin ...\n");
    result = ksl_k5315_write_flash(ctx, chunk.payload, chunk.address, chunk.length);
    if (result) {
      layer.print("Chunk program end...\n");
      // Program mode is requested again before the checksum is taken.
      ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0);
      layer.print("Calculating checksum...\n");
      // The seed is 0 because ksl_k5315_flash_checksum sends no seed to the controller.
      const std::uint16_t expected = kzf_signature(0, chunk.payload, chunk.length);
      std::uint32_t sum = 0;
      const bool summed = ksl_k5315_flash_checksum(ctx, &sum, chunk.address, chunk.length, 0);
      // Without the `summed` test a failed read would be reported as a mismatch against the
      // initial 0.
      if (summed && sum != expected) {
        layer.print("Checksum mismatch!!! Original=0x%x, Flash checksum=0x%x", expected, sum);
      }
      ksl_k5315_command(ctx, CMD_LEAVE_PROGRAM, 0);
      if (!summed || sum != expected) {
        layer.print("Checksum failed\n");
        // What was written is not what the container holds.
        result = 0;
      }
    }
  }
  // Reached after failed erases and writes too, so the flash is locked again in those cases. A
  // failure here turns a good program into a 0.
  if (!ksl_k5315_command(ctx, CMD_LOCK, 0) || !ksl_k5315_command(ctx, CMD_LEAVE_PROGRAM, 0)) return 0;
  return result;
}

int default_set_report(PanelContext& ctx, const std::uint8_t* buf, std::size_t len) {
  return ksl_i2c_set_feature(ctx, buf, len);
}
int default_get_report(PanelContext& ctx, std::uint8_t* buf, std::size_t len) {
  return ksl_i2c_get_feature(ctx, buf, len);
}

}  // namespace

// The primitives call through these pointers and never reach the bus by themselves; another
// transport can take their place by setting the same two members.
void ksl_k5315_install_reports(PanelContext& ctx) {
  ctx.set_report = default_set_report;
  ctx.get_report = default_get_report;
}

int ksl_k5315_send_cmd(PanelContext& ctx, std::uint8_t cmd, std::uint16_t value) {
  if (ctx.bus.bus_type != 2) return 0;
  if (!ctx.set_report) {
    ctx.layer().print("set feature ptr is null\n");
    return 0;
  }
  // The value travels low byte first: 0x0102 is sent as 02 01.
  const std::uint8_t report[4] = {kReportCmd, cmd, static_cast<std::uint8_t>(value),
                                  static_cast<std::uint8_t>(value >> 8)};
  return ctx.set_report(ctx, report, sizeof report);
}

int ksl_k5315_send_data(PanelContext& ctx, std::uint8_t cmd, const std::uint8_t* data, std::size_t n) {
  if (ctx.bus.bus_type != 2 || n > kMaxData) return 0;
  if (!ctx.set_report) {
    ctx.layer().print("set feature ptr is null\n");
    return 0;
  }
  // Report id, command, data length and a zero byte, then the data. The report is as long as its
  // content, so a 4-byte address makes 8 bytes.
  std::vector<std::uint8_t> report = {kReportData, cmd, static_cast<std::uint8_t>(n), 0};
  report.insert(report.end(), data, data + n);
  return ctx.set_report(ctx, report.data(), report.size());
}

int ksl_k5315_dev_exec_get_report_read(PanelContext& ctx, std::uint8_t* out, std::size_t length) {
  if (ctx.bus.bus_type != 2) return 0;
  if (!ctx.get_report) {
    ctx.layer().print("set feature ptr is null\n");
    return 0;
  }
  // The report id goes into the first byte before the call, and the reply must carry the same id.
  std::uint8_t reply[64] = {kReportReply};
  if (!ctx.get_report(ctx, reply, sizeof reply)) return 0;
  if (reply[0] != kReportReply) {
    ctx.layer().verbose_print("%s: wrong rpt_id\n", "ksl_k5315_dev_exec_get_report_read");
    return 0;
  }
  unsigned sum = 0;
  // The sum covers all 60 data bytes, also those the caller did not ask for. It is at most 60 *
  // 255 = 15300, so it fits the 16-bit field at bytes 2 and 3.
  for (std::size_t i = 4; i < sizeof reply; ++i) sum += reply[i];
  if ((sum & 0xFFFF) != le16(reply + 2)) {
    ctx.layer().verbose_print("%s: wrong chksum\n", "ksl_k5315_dev_exec_get_report_read");
    return 0;
  }
  // At most 60 bytes are delivered; for a larger `length` the rest of `out` stays as it was.
  std::copy_n(reply + 4, std::min(length, kMaxData), out);
  return 1;
}

int ksl_k5315_exec_read(PanelContext& ctx, std::uint8_t cmd, std::uint8_t* out, std::size_t length,
                        std::uint16_t value) {
  if (!ksl_k5315_send_cmd(ctx, cmd, value)) return 0;
  return ksl_k5315_dev_exec_get_report_read(ctx, out, length);
}

unsigned ksl_k5315_i2c_delay(PanelContext& ctx, unsigned timeout_ms) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (ctx.bus.fd < 0) return 0;
  // Protocol versions up to this one get a plain sleep of the full time; later ones are polled for
  // the end of the command.
  if (ctx.sysinfo.gen_a.protocol_version <= 0x01000005) {
    i2cdiscovery::ksl_sleep_ms(layer, timeout_ms);
    return timeout_ms;
  }
  const std::uint64_t start = i2cdiscovery::ksl_get_time_ms(layer);
  auto elapsed = [&] { return static_cast<unsigned>(i2cdiscovery::ksl_get_time_ms(layer) - start); };
  // The loop allows 100 ms beyond the requested time, while a timeout is reported once more than
  // 50 ms extra have passed. Running out of time is not an error result: callers get only the
  // milliseconds waited.
  while (elapsed() < timeout_ms + 100) {
    // Short waits are polled every 5 ms and those from 100 ms every 10 ms, so a 500 ms erase is
    // looked at about 60 times at most.
    i2cdiscovery::ksl_sleep_ms(layer, timeout_ms < 100 ? 5 : 10);
    std::uint8_t status[3] = {};
    if (i2cdiscovery::ksl_i2c_rx(ctx.bus, kStatusAddress, status, sizeof status) && status[2] == 0x80) break;
  }
  const unsigned waited = elapsed();
  if (waited > timeout_ms + 50) layer.print("%s: timeout %d occured!\n", "ksl_k5315_i2c_delay", waited);
  return waited;
}

int ksl_k5315_read_flash(PanelContext& ctx, std::uint8_t* out, std::uint32_t address, std::uint32_t length) {
  if (address % 4 || length % 4) return 0;
  std::vector<std::uint8_t> addr;
  put32(addr, address);
  if (!ksl_k5315_send_data(ctx, kSetAddress, addr.data(), addr.size())) return 0;
  // The address is set once, so each read has to continue where the last one ended. The value sent
  // with the command is the length of the piece: 100 bytes are read as 60 and 40.
  for (std::uint32_t off = 0; off < length; off += kMaxData) {
    if (off) i2cdiscovery::ksl_sleep_ms(ctx.layer(), 1);
    const std::uint32_t n = std::min<std::uint32_t>(kMaxData, length - off);
    if (!ksl_k5315_exec_read(ctx, kReadFlash, out + off, n, static_cast<std::uint16_t>(n))) {
      ctx.layer().print("can't get flash: 0x%x\n", address + off);
      return 0;
    }
  }
  return 1;
}

// Translates the operation numbers into this generation's reports. `parameter` is an address for
// the erase operations and a mode for CMD_SET_MODE; the other operations ignore it. An unknown
// number gives 0.
int ksl_k5315_command(PanelContext& ctx, int number, std::uint32_t parameter) {
  i2cdiscovery::Layer& layer = ctx.layer();
  switch (number) {
    case CMD_RESET:
      return system_command(ctx, {0x02});
    case CMD_ENTER_PROGRAM:
      change_mode(ctx, chip::kGenAProgramMode);
      return 1;
    case CMD_LEAVE_PROGRAM:
      change_mode(ctx, chip::kGenANormalMode);
      return 1;
    case CMD_SET_MODE: {
      const std::uint8_t data[2] = {0x82, static_cast<std::uint8_t>(parameter)};
      return ksl_k5315_send_data(ctx, kSetMode, data, sizeof data);
    }
    case CMD_LOCK: {
      // CMD_PROTECT already waits 20 ms, so locking takes 40 ms in all; unlocking does the same
      // through CMD_UNPROTECT.
      const int result = ksl_k5315_command(ctx, CMD_PROTECT, 0);
      i2cdiscovery::ksl_sleep_ms(layer, 20);
      return result;
    }
    case CMD_UNLOCK: {
      if (!ksl_k5315_command(ctx, CMD_UNPROTECT, 0)) return 0;
      i2cdiscovery::ksl_sleep_ms(layer, 20);
      return 1;
    }
    case CMD_CHIP_ERASE:
      return erase(ctx, 0x06, parameter, 7500);
    case CMD_ERASE_4K:
      return erase(ctx, 0x03, parameter, 500);
    case CMD_ERASE_64K:
      return erase(ctx, 0x05, parameter, 3000);
    case CMD_ERASE_32K:
      return erase(ctx, 0x04, parameter, 2500);
    case CMD_PROTECT: {
      const int result = system_command(ctx, {0x00, chip::kGenALockGuard});
      i2cdiscovery::ksl_sleep_ms(layer, 20);
      return result;
    }
    case CMD_UNPROTECT: {
      const int result = system_command(ctx, {0x01, chip::kGenAUnlockGuard});
      i2cdiscovery::ksl_sleep_ms(layer, 20);
      return result;
    }
    default:
      return 0;
  }
}

// Address and length must be multiples of 4. write_page checks this page by page, so a stray
// length is refused at the last page, when the earlier ones are already written.
int ksl_k5315_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
  std::uint32_t off = 0;
  while (off < length) {
    const std::uint32_t page_address = address + off;
    // The first piece runs only to the next page boundary. At 0x1F0 a length of 0x120 is split
    // into 16, 256 and 16 bytes.
    const std::uint32_t n = std::min<std::uint32_t>(256 - page_address % 256, length - off);
    if (page_address % kSector == 0) ctx.layer().print("base addr: 0x%x\n", page_address);
    if (!write_page(ctx, data + off, page_address, n)) return 0;
    off += n;
  }
  return 1;
}

// The seed parameter is there to fit SectorOps and is ignored.
int ksl_k5315_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t) {
  std::vector<std::uint8_t> data;
  put32(data, address);
  put32(data, length);
  if (!ksl_k5315_send_data(ctx, kChecksum, data.data(), data.size())) {
    ctx.layer().print("%s: report type write error!\n", "ksl_k5315_dev_flash_get_checksum");
    return 0;
  }
  // Allows 4 ms for each started KiB: 4096 bytes wait 16 ms, 5000 bytes 20 ms. The checksum may be
  // fetched only after this wait.
  const unsigned waited = ksl_k5315_i2c_delay(ctx, (length + 1023) / 1024 * 4);
  ctx.layer().verbose_print("chksum delay: %d ms\n", waited);
  std::uint8_t reply[2] = {};
  if (!ksl_k5315_exec_read(ctx, kReadChecksum, reply, sizeof reply, 60)) {
    ctx.layer().print("%s: report type read chksum error!\n", "ksl_k5315_dev_flash_get_checksum");
    return 0;
  }
  *result = le16(reply);
  return 1;
}

int ksl_k5315_erase_range(PanelContext& ctx, std::uint32_t address, std::uint32_t length) {
  i2cdiscovery::Layer& layer = ctx.layer();
  // The chip erase is used for exactly the whole flash; any other range must start on a sector
  // boundary.
  if (address == 0 && length == kFlashSize) {
    if (!ksl_k5315_command(ctx, CMD_CHIP_ERASE, 0)) {
      layer.print("Flash chip erase fails\n");
      return 0;
    }
    return 1;
  }
  if (address % kSector) return 0;
  // Signed and wider than the length, because the last sector may reach past the range: 0x1800
  // bytes erase two sectors and leave -0x800, which ends the loop.
  std::int64_t remaining = length;
  while (remaining > 0) {
    const bool block_aligned = address % 0x10000 == 0;
    int number = CMD_ERASE_4K;
    std::uint32_t size = kSector;
    const char* failed = "Flash 4k block erase fails: 0x%x\n";
    // Takes the largest block that fits, and 64 KiB or 32 KiB blocks only at 64 KiB boundaries.
    // The range 0xF000 with length 0x1A000 is erased as 4K at 0xF000, 64K at 0x10000, 32K at
    // 0x20000 and 4K at 0x28000.
    if (block_aligned && remaining >= 0x10000) {
      number = CMD_ERASE_64K;
      size = 0x10000;
      failed = "Flash 64k block erase fails: 0x%x\n";
    } else if (block_aligned && remaining >= 0x8000) {
      number = CMD_ERASE_32K;
      size = 0x8000;
      failed = "Flash 32k block erase fails: 0x%x\n";
    }
    if (!ksl_k5315_command(ctx, number, address)) {
      layer.print(failed, address);
      return 0;
    }
    address += size;
    remaining -= size;
  }
  return 1;
}

int ksl_k5315_program_chunk(PanelContext& ctx, const KzfChunk& chunk, std::uint32_t flags) {
  if (ctx.options.option_flags & OPT_BLOCK) return block_program(ctx, chunk);
  return sector_program(ctx, chunk, flags);
}

// Fills `info` in two stages: the information reply first, then the address table from flash,
// which is read in program mode. A failure in the second stage leaves the fields of the first one
// filled.
int ksl_k5315_identify(PanelContext& ctx, SystemInfo* info) {
  i2cdiscovery::Layer& layer = ctx.layer();
  ksl_k5315_install_reports(ctx);
  std::uint8_t d[32] = {};
  if (!ksl_k5315_exec_read(ctx, kReadInfo, d, sizeof d, 0)) {
    layer.print("Can't get new device info!\n");
    ksl_k5315_command(ctx, CMD_SET_MODE, chip::kGenANormalMode);
    return 0;
  }
  GenABlock& a = info->gen_a;
  a.protocol_version = le32(d);
  a.firmware_id = le32(d + 4);
  a.reserved = le32(d + 8);
  a.config_size = le16(d + 16);
  a.parameter_map_sum = le16(d + 18);
  a.firmware_revision = le16(d + 20);
  a.max_points = d[22];
  a.bytes_per_point = d[22];
  a.customer_config_id = le32(d + 24);
  a.boot_partition = 0;
  // Only protocol versions above 0x0100FFFF have the partition byte evaluated; for others the
  // partition stays 0. Partition 2 makes the second table necessary.
  if (a.protocol_version > 0x0100FFFF) a.boot_partition = d[30] == 0xB2 ? 2 : d[30] == 0xB1 ? 1 : 0;
  // The waits of the table reads follow this device's protocol version.
  ctx.sysinfo.gen_a.protocol_version = a.protocol_version;

  change_mode(ctx, chip::kGenAProgramMode);
  std::uint8_t table[48] = {};
  std::uint8_t secondary[32] = {};
  bool ok = ksl_k5315_read_flash(ctx, table, 0x90, sizeof table);
  if (ok && a.boot_partition == 2) ok = ksl_k5315_read_flash(ctx, secondary, 0x1F0, sizeof secondary);
  // Normal mode is requested before `ok` is checked, so a failed table read does not leave the
  // device in program mode.
  ksl_k5315_command(ctx, CMD_SET_MODE, chip::kGenANormalMode);
  if (!ok) {
    layer.print("Can't get address table!\n");
    return 0;
  }
  // Table entries are 16-bit counts of 256-byte pages: an entry of 0x0123 stands for address
  // 0x12300.
  auto word = [](const std::uint8_t* p, int i) { return static_cast<std::uint32_t>(le16(p + 2 * i)) * 256; };
  a.fastboot_addr = word(table, 0);
  a.library_addr = word(table, 1);
  a.firmware_image_addr = word(table, 2);
  a.parameter_addr = word(table, 3);
  a.ate_firmware_addr = word(table, 4);
  a.recovery_addr = word(table, 5);
  a.param_clone_addr = word(table, 6);
  a.secondary_firmware_image_addr = word(table, 7);
  if (a.boot_partition == 2) {
    a.secondary_parameter_addr = word(secondary, 0);
    a.secondary_param_clone_addr = word(secondary, 1);
  }
  return 1;
}

}  // namespace panelsmith
