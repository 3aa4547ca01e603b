/*
 * Implements a command protocol shared by two controller generations and, on top of it,
 * identification and flash programming for generation B. The gen_ functions take a GenProfile with
 * the differences between the generations, and the ksl_k5330_ functions pass kGenBProfile to them.
 * A Request builds one report, gen_send or gen_query transfers it, and gen_wait_cmd_end polls
 * until the controller is idle, which erases, segment writes and checksums need before the next
 * step. ksl_k5330_identify stores the model in ctx.sysinfo.dev_flags, which the reset and the
 * erase of sector 0 depend on.
 */
#include "gen_bc.h"

#include <algorithm>
#include <cstring>

#include "chip_constants.h"
#include "containers.h"
#include "i2c_hid.h"
#include "sector_program.h"

namespace panelsmith {
namespace {

// Report ids by length. An id that is in neither table of its profile is refused by
// gen_set_feature and gen_get_feature.
constexpr std::uint8_t kGenBTen[] = {0x06, 0x0D};
constexpr std::uint8_t kGenBLong[] = {0x07, 0x0B, 0x0E, 0xF2};
constexpr std::uint8_t kGenCTen[] = {0x06};
constexpr std::uint8_t kGenCLong[] = {0x07, 0x0B};

// A 64-byte report less its id, command and count bytes.
constexpr std::size_t kSegment = 61;
constexpr std::uint32_t kSector = 4096;
constexpr std::uint32_t kRecoveryEntry = 0x61000;

// The length of a report in the profile's table, or 0.
std::size_t report_length(const GenProfile& p, std::uint8_t id) {
  if (std::find(p.ten_byte_reports.begin(), p.ten_byte_reports.end(), id) != p.ten_byte_reports.end()) return 10;
  if (std::find(p.long_reports.begin(), p.long_reports.end(), id) != p.long_reports.end()) return 64;
  return 0;
}

struct Model {
  std::uint8_t signature[8];
  const char* line;
  std::uint32_t flag;
};
// Two signatures share the flag DEV_GEN_B_5332; they differ only in the line printed for them.
constexpr Model kModels[] = {
    {{0xa6, 0x97, 0x53, 0x11, 0xde, 0x7f, 0x2e, 0xd7}, "KQT5330_VerB\n", DEV_GEN_B_5330},
    {{0x7f, 0xd0, 0x20, 0x00, 0xb8, 0x1d, 0xca, 0x54}, "KQT5332_VerA\n", DEV_GEN_B_5332},
    {{0x6b, 0x6b, 0xa2, 0x08, 0xc6, 0x4c, 0x4d, 0xdd}, "KQT5332_VerC\n", DEV_GEN_B_5332},
};

}  // namespace

// Writes a page that ends on a 256-byte boundary, in segments of 61 bytes; all-0xFF full segments
// are skipped. `next` is where the controller's address stands.
int gen_write_page(PanelContext& ctx, const GenProfile& p, const std::uint8_t* data, std::uint32_t address,
                   std::uint32_t length, std::int64_t* next, bool base_lines) {
  i2cdiscovery::Layer& layer = ctx.layer();
  std::uint32_t off = 0;
  // Handles full segments only; the remainder is written after the loop. A 256-byte page has four
  // segments of 61 bytes and a remainder of 12.
  for (; off + kSegment <= length; off += kSegment) {
    const std::uint32_t at = address + off;
    if (base_lines && at % kSector == 0) layer.print("base addr: 0x%x\n", at);
    // Erased flash reads as 0xFF, so such a segment needs no write, provided the range was erased
    // before. The skip leaves `next` behind, which makes the following write send its address.
    if (std::all_of(data + off, data + off + kSegment, [](std::uint8_t b) { return b == 0xFF; })) {
      layer.verbose_print("Already ff, no need to set: 0x%x\n", at);
      continue;
    }
    // The address is sent only when the controller does not already stand there. Consecutive
    // segments therefore save one request each.
    if (*next != at && !gen_set_address(ctx, p, at)) return 0;
    if (!gen_write_segment(ctx, p, data + off, kSegment)) return 0;
    *next = at + kSegment;
  }
  const std::uint32_t at = address + off;
  const std::uint32_t rest = length - off;
  // Done even when nothing remains: after a skipped last segment this moves the controller, and
  // `next` with it, to the end of the page. The remainder itself is written without a test for
  // 0xFF.
  if (*next != at && !gen_set_address(ctx, p, at)) return 0;
  *next = at;
  if (rest == 0) return 1;
  if (base_lines && at % kSector == 0) layer.verbose_print("base addr: 0x%x\n", at);
  if (!gen_write_segment(ctx, p, data + off, rest)) return 0;
  *next = at + rest;
  return 1;
}

namespace {

// The steps that program_sectors uses for generation B; each erase covers one 4 KiB sector.
const SectorOps kSectorOps = {
    [](PanelContext& ctx, std::uint32_t address) { return gen_erase(ctx, kGenBProfile, address, kSector); },
    ksl_k5330_write_flash,
    ksl_k5330_flash_checksum,
};

// The KQT5332 needs sector 0 erased before a chunk at 0x5D000.
bool erase_sector0_if_needed(PanelContext& ctx, const KzfChunk& chunk) {
  if (ctx.sysinfo.dev_flags != DEV_GEN_B_5332 || chunk.address != 0x5D000) return true;
  ctx.layer().print("Erase Sector 0x0000 \n");
  return gen_erase(ctx, kGenBProfile, 0, kSector);
}

int sector_program(PanelContext& ctx, const KzfChunk& chunk) {
  i2cdiscovery::Layer& layer = ctx.layer();
  layer.print("start 4k chunk program ...\n");
  ctx.bus.phase = 3;
  // Packs the first page number into the high half and the rounded-up page count into the low
  // half, as CMD_UNLOCK expects. Address 0x5D000 with length 0x1234 gives 0x05D00013.
  const std::uint32_t range = ((chunk.address / 256) << 16) | ((chunk.length + 255) / 256);
  if (!ksl_k5330_set_mode(ctx, chip::kUnlockMode) || !ksl_k5330_command(ctx, CMD_UNLOCK, range)) return 0;
  if (!erase_sector0_if_needed(ctx, chunk)) return 0;
  // Write protection is set again on both outcomes. On success the result also depends on that
  // request.
  if (!program_sectors(ctx, chunk, kSectorOps)) {
    if (gen_write_protect(ctx, kGenBProfile, chip::kLockAll)) layer.print("stop 4k chunk program : fail \n");
    return 0;
  }
  return gen_write_protect(ctx, kGenBProfile, chip::kLockAll) ? 1 : 0;
}

// Erases and writes the whole chunk in one pass and compares a single checksum, where
// sector_program leaves these steps to program_sectors.
int block_program(PanelContext& ctx, const KzfChunk& chunk) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (!ksl_k5330_set_mode(ctx, chip::kUnlockMode) || !ksl_k5330_command(ctx, CMD_UNLOCK, 0)) return 0;
  if (!erase_sector0_if_needed(ctx, chunk)) return 0;
  if (!gen_erase(ctx, kGenBProfile, chunk.address, chunk.length)) return 0;
  layer.print("Chunk program start...\n");
  if (!ksl_k5330_write_flash(ctx, chunk.payload, chunk.address, chunk.length)) return 0;
  layer.print("Chunk program end ...\n");
  // Seed 0 matches the seed that ksl_k5330_flash_checksum sends to the controller.
  const std::uint16_t expected = kzf_signature(0, chunk.payload, chunk.length);
  std::uint32_t sum = 0;
  const int summed = ksl_k5330_flash_checksum(ctx, &sum, chunk.address, chunk.length, 0);
  if (summed && sum == expected) {
    gen_write_protect(ctx, kGenBProfile, chip::kLockAll);
    return summed;
  }
  layer.print("checksum failed : %d <> %d\n", sum, expected);
  gen_write_protect(ctx, kGenBProfile, chip::kLockAll);
  return 0;
}

}  // namespace

// The first member is the prefix of the function names in log lines, so a timeout with this
// profile is printed as "ksl_k5330_dev_wait_cmd_end".
const GenProfile kGenBProfile = {"ksl_k5330", kGenBTen, kGenBLong, 0x04, 5, false, false, 0, false};
const GenProfile kGenCProfile = {"ksl_k5350", kGenCTen, kGenCLong, 0x08, 10, true, true, 6000, true};

// The first two bytes are the report id and the command; everything else is appended at `used`.
// The number of bytes transferred comes from the report id, not from `used`.
Request::Request(std::uint8_t id, std::uint8_t cmd, std::initializer_list<std::uint8_t> more) {
  buf[0] = id;
  buf[1] = cmd;
  for (std::uint8_t b : more) buf[used++] = b;
}

Request& Request::u16(std::uint16_t v) {
  buf[used++] = static_cast<std::uint8_t>(v);
  buf[used++] = static_cast<std::uint8_t>(v >> 8);
  return *this;
}

// Only the low 24 bits are sent, low byte first: 0x05D000 becomes 00 D0 05.
Request& Request::u24(std::uint32_t v) {
  for (int i = 0; i < 3; ++i) buf[used++] = static_cast<std::uint8_t>(v >> (8 * i));
  return *this;
}

Request& Request::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[used++] = static_cast<std::uint8_t>(v >> (8 * i));
  return *this;
}

// The caller keeps the request within its report. gen_write_segment fills the longest one exactly:
// 3 leading bytes and 61 of data make 64.
Request& Request::bytes(const std::uint8_t* data, std::size_t n) {
  std::memcpy(buf + used, data, n);
  used += n;
  return *this;
}

// The length is looked up from the id in byte 0, so `report` must point to at least that many
// bytes, 10 or 64.
int gen_set_feature(PanelContext& ctx, const GenProfile& p, const std::uint8_t* report) {
  const std::size_t len = report_length(p, report[0]);
  if (!len) {
    ctx.layer().print("Feature id is not supported! (%d)\n", report[0]);
    return 0;
  }
  if (ctx.bus.bus_type != 2) return 0;
  return ksl_i2c_set_feature(ctx, report, len);
}

// Byte 0 must hold the wanted report id before the call, because it selects the length to read.
int gen_get_feature(PanelContext& ctx, const GenProfile& p, std::uint8_t* report) {
  const std::size_t len = report_length(p, report[0]);
  if (!len) {
    ctx.layer().print("Feature id is not supported! (%d)\n", report[0]);
    return 0;
  }
  if (ctx.bus.bus_type != 2) return 0;
  return ksl_i2c_get_feature(ctx, report, len);
}

int gen_send(PanelContext& ctx, const GenProfile& p, const Request& request) {
  return gen_set_feature(ctx, p, request.buf);
}

// Sends the request and copies n bytes of the reply from behind its id. More than 63 bytes cannot
// fit a report and are refused before anything is sent.
int gen_query(PanelContext& ctx, const GenProfile& p, const Request& request, std::uint8_t* out, std::size_t n) {
  if (n > 63 || !gen_send(ctx, p, request)) return 0;
  // The reply report follows from n: up to 9 bytes fit the 10-byte report 0x06 behind its id, and
  // larger answers need the 64-byte report 0x07.
  std::uint8_t reply[64] = {static_cast<std::uint8_t>(n <= 9 ? 0x06 : 0x07)};
  if (!gen_get_feature(ctx, p, reply)) return 0;
  std::memcpy(out, reply + 1, n);
  return 1;
}

int gen_wait_cmd_end(PanelContext& ctx, const GenProfile& p, unsigned timeout_ms, unsigned poll_ms) {
  i2cdiscovery::Layer& layer = ctx.layer();
  // Zero selects the defaults: 5000 ms in all and the profile's poll interval.
  if (!timeout_ms) timeout_ms = 5000;
  if (!poll_ms) poll_ms = p.poll_ms;
  const std::uint64_t start = i2cdiscovery::ksl_get_time_ms(layer);
  long remaining = timeout_ms;
  for (;;) {
    std::uint8_t busy = 0;
    // A query that fails ends the wait with 0 at once; it is not taken for a busy controller. Bit
    // 0 of the answer means busy.
    if (!gen_query(ctx, p, Request(0x06, 0xC9, {0x00, 0x01}), &busy, 1)) return 0;
    if (!(busy & 1)) {
      const std::uint64_t elapsed = i2cdiscovery::ksl_get_time_ms(layer) - start;
      if (p.report_wait && elapsed) {
        layer.verbose_print("leave %s : %lums\n", "ksl_k5350_dev_wait_cmd_end", static_cast<unsigned long>(elapsed));
      }
      return 1;
    }
    i2cdiscovery::ksl_sleep_ms(layer, poll_ms);
    // The budget counts the sleeps and not the clock: 5000 ms polled every 5 ms allows 1000
    // queries, and the time of the transfers comes on top. The value is signed so that the last
    // step can go below zero.
    remaining -= poll_ms;
    if (remaining <= 0) {
      const std::string name = std::string(p.name) + "_dev_wait_cmd_end";
      layer.print("%s: timeout occured (%d)!\n", name.c_str(), 0);
      return 0;
    }
  }
}

int gen_set_mode(PanelContext& ctx, const GenProfile& p, std::uint8_t mode) {
  // With this profile flag set, a device marked DEV_ISP counts as being in any requested mode and
  // gets no request.
  if (p.isp_mode_shortcut && (ctx.sysinfo.dev_flags & DEV_ISP)) return 1;
  // Each round sends the mode again and reads it back. `waited` runs from 0 to 100 in steps of 5,
  // which makes 21 attempts before giving up. A failed transfer is retried like a wrong mode.
  for (unsigned waited = 0;; waited += 5) {
    std::uint8_t current = 0;
    if (gen_send(ctx, p, Request(0x06, 0xCA, {mode})) &&
        gen_query(ctx, p, Request(0x06, 0xC9, {p.mode_query, 0x01}), &current, 1) && current == mode) {
      return 1;
    }
    if (waited >= 100) return 0;
    i2cdiscovery::ksl_sleep_ms(ctx.layer(), 5);
  }
}

int gen_write_protect(PanelContext& ctx, const GenProfile& p, std::uint16_t word) {
  // The word is followed by its complement: 0x1234 is sent as 34 12 CB ED.
  return gen_send(ctx, p, Request(0x06, 0xD4).u16(word).u16(static_cast<std::uint16_t>(~word)));
}

int gen_erase(PanelContext& ctx, const GenProfile& p, std::uint32_t address, std::uint32_t size) {
  // The request counts in sectors and has one byte for each number. The offset inside the first
  // sector is added before rounding up, so that a range crossing a boundary gets both sectors:
  // 0x200 bytes at 0x1F00 give first 1 and count 2.
  const std::uint8_t first = static_cast<std::uint8_t>(address / kSector);
  const std::uint8_t count = static_cast<std::uint8_t>((size + (address & 0xFFF) + 4095) / kSector);
  // A profile timeout of 0 becomes the 5000 ms default of gen_wait_cmd_end.
  if (!gen_send(ctx, p, Request(0x06, 0xD2, {first, count})) ||
      !gen_wait_cmd_end(ctx, p, p.erase_timeout_ms, 0)) {
    const std::string name = std::string(p.name) + "_dev_flash_erase";
    ctx.layer().print("%s: addr: %x, size: %x\n", name.c_str(), address, size);
    return 0;
  }
  return 1;
}

int gen_set_address(PanelContext& ctx, const GenProfile& p, std::uint32_t address) {
  Request r(0x06, 0xD0);
  if (p.address_32bit) {
    r.u32(address);
  } else {
    r.u24(address);
    // The 24-bit form is filled up with a zero byte, so both forms take four bytes.
    r.buf[r.used++] = 0;
  }
  return gen_send(ctx, p, r);
}

int gen_write_segment(PanelContext& ctx, const GenProfile& p, const std::uint8_t* data, std::size_t n) {
  Request r(0x07, 0xD3, {static_cast<std::uint8_t>(n)});
  r.bytes(data, n);
  // Returns only when the controller is idle again, so callers can send the next segment straight
  // away.
  return gen_send(ctx, p, r) && gen_wait_cmd_end(ctx, p, 0, 0);
}

// Starts the calculation, waits for its end and only then fetches the sum. Address and length are
// sent as 24 bits each. `result` is written only on success.
int gen_checksum(PanelContext& ctx, const GenProfile& p, std::uint32_t* result, std::uint32_t address,
                 std::uint32_t length, std::uint16_t seed) {
  if (!gen_send(ctx, p, Request(0x06, 0xD5).u24(address).u24(length).u16(seed))) return 0;
  if (!gen_wait_cmd_end(ctx, p, 0, 0)) return 0;
  std::uint8_t sum[2] = {};
  if (!gen_query(ctx, p, Request(0x06, 0xC7, {0x02}), sum, 2)) return 0;
  *result = le16(sum);
  return 1;
}

int gen_register_write(PanelContext& ctx, const GenProfile& p, std::uint32_t reg, std::uint32_t value) {
  return gen_send(ctx, p, Request(0x06, 0xDF).u32(reg).u32(value));
}

int gen_restart(PanelContext& ctx, const GenProfile& p) {
  return gen_send(ctx, p, Request(0x06, 0xCE).bytes(chip::kRestartGuard.data(), chip::kRestartGuard.size()));
}

// Reads up to byte 7, so `params` needs at least 8 bytes.
void gen_take_params(const std::uint8_t* params, SystemInfo* info) {
  info->phy_x = params[2];
  info->phy_y = params[1];
  for (int i = 0; i < 4; ++i) info->param_extra[i] = params[4 + i];
}

// Picks the word by the lowest limit that the range fits under: 0x20000, 0x40000, 0x60000 or
// 0x7F000. The range from 0x20000 to 0x30000 gets chip::kW2. Beyond the last limit only a range
// from 0 with a count in the given window is accepted; otherwise `word` stays unset.
bool gen_range_word(std::uint32_t start, std::uint32_t end, std::uint32_t count, bool generation_c,
                    std::uint16_t* word) {
  if (start <= 0x1FFFF && end <= 0x20000) {
    *word = chip::kW1;
  } else if (start <= 0x3FFFF && end <= 0x40000) {
    *word = chip::kW2;
  } else if (start <= 0x5FFFF && end <= 0x60000) {
    *word = chip::kW3;
  } else if (start <= 0x7EFFF && end <= 0x7F000) {
    *word = chip::kW4;
  } else if (start == 0 && (generation_c ? (count >= 0x7EF01 && count <= 0x7FF00) : (count >= 0x7F1 && count <= 0x800))) {
    *word = chip::kW5;
  } else {
    return false;
  }
  return true;
}

int ksl_k5330_set_feature(PanelContext& ctx, const std::uint8_t* report) {
  return gen_set_feature(ctx, kGenBProfile, report);
}

int ksl_k5330_get_feature(PanelContext& ctx, std::uint8_t* report) {
  return gen_get_feature(ctx, kGenBProfile, report);
}

int ksl_k5330_query(PanelContext& ctx, const Request& request, std::uint8_t* out, std::size_t n) {
  return gen_query(ctx, kGenBProfile, request, out, n);
}

int ksl_k5330_dev_wait_cmd_end(PanelContext& ctx, unsigned timeout_ms, unsigned poll_ms) {
  return gen_wait_cmd_end(ctx, kGenBProfile, timeout_ms, poll_ms);
}

int ksl_k5330_set_mode(PanelContext& ctx, std::uint8_t mode) { return gen_set_mode(ctx, kGenBProfile, mode); }

int ksl_k5330_command(PanelContext& ctx, int number, std::uint32_t parameter) {
  const GenProfile& p = kGenBProfile;
  switch (number) {
    case CMD_RESET:
      // The model decides on a register write that goes out before the restart request. With
      // neither flag set, only the restart is sent.
      if (ctx.sysinfo.dev_flags & DEV_GEN_B_5332) {
        gen_register_write(ctx, p, 0x90801408, 27);
      } else if (ctx.sysinfo.dev_flags & DEV_GEN_B_5330) {
        gen_register_write(ctx, p, 0x00801408, 40);
      }
      return gen_restart(ctx, p);
    case CMD_ENTER_PROGRAM:
      return ksl_k5330_set_mode(ctx, chip::kProgramMode);
    case CMD_LEAVE_PROGRAM:
      return ksl_k5330_set_mode(ctx, chip::kNormalMode);
    case CMD_SET_MODE:
      return ksl_k5330_set_mode(ctx, static_cast<std::uint8_t>(parameter));
    case CMD_LOCK:
    case CMD_PROTECT:
      return gen_write_protect(ctx, p, chip::kLockAll);
    case CMD_UNLOCK:
    case CMD_UNPROTECT: {
      // Undoes the packing of sector_program: 0x05D00013 gives start 0x5D000 and 0x13 pages, so
      // the range ends at 0x5E300 and gets chip::kW3.
      const std::uint32_t start = (parameter >> 16) * 256;
      const std::uint32_t count = parameter & 0xFFFF;
      std::uint16_t word = 0;
      if (!gen_range_word(start, start + count * 256, count, false, &word)) return 0;
      return gen_write_protect(ctx, p, word);
    }
    case CMD_CHIP_ERASE:
      ctx.layer().print("FLASH_ERASEALL: not implemented!");
      return 0;
    case CMD_ERASE_4K:
      return gen_erase(ctx, p, parameter, 4096);
    case CMD_ERASE_64K:
      return gen_erase(ctx, p, parameter, 65536);
    case CMD_ERASE_32K:
      return gen_erase(ctx, p, parameter, 32768);
    default:
      return 0;
  }
}

// Writes page by page through gen_write_page. The target must already be erased, since segments of
// 0xFF are not sent. The address must be a multiple of 4; the length need not be.
int ksl_k5330_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
  const GenProfile& p = kGenBProfile;
  if (address % 4 || !gen_set_address(ctx, p, address)) return 0;
  // Matches the address just sent, so the first segment does not send it again. It is carried from
  // page to page.
  std::int64_t next = address;
  std::uint32_t off = 0;
  while (off < length) {
    const std::uint32_t at = address + off;
    // The first piece ends at the next 256-byte boundary, as gen_write_page expects; the last one
    // ends with the data.
    const std::uint32_t n = std::min<std::uint32_t>(256 - at % 256, length - off);
    if (at % kSector == 0) ctx.layer().print("base addr: 0x%x\n", at);
    if (!gen_write_page(ctx, p, data + off, at, n, &next, false)) return 0;
    off += n;
  }
  return 1;
}

int ksl_k5330_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t) {
  // The seed parameter only fits SectorOps; the controller is always given 0, as is kzf_signature
  // in block_program.
  return gen_checksum(ctx, kGenBProfile, result, address, length, 0);
}

int ksl_k5330_program_chunk(PanelContext& ctx, const KzfChunk& chunk, std::uint32_t) {
  if (ctx.options.option_flags & OPT_BLOCK) return block_program(ctx, chunk);
  return sector_program(ctx, chunk);
}

// `r` must hold at least 42 bytes. The platform id and the fourcc get a terminating zero for use
// as text; the signature is raw bytes, compared over its full 8 by ksl_k5330_model.
void ksl_k5330_parse_f2(const std::uint8_t* r, GenBBlock* b) {
  b->max_points = r[13];
  b->bytes_per_point = r[14];
  std::memcpy(b->platform_id.data(), r + 16, 8);
  b->platform_id[8] = '\0';
  std::memcpy(b->signature.data(), r + 24, 8);
  b->protocol_revision = r[32];
  b->firmware_revision_ext = r[33];
  std::memcpy(b->program_fourcc.data(), r + 38, 4);
  b->program_fourcc[4] = '\0';
}

// Returns 0 for an unknown signature and leaves `line` untouched. `line` may be null when only the
// flag is wanted.
std::uint32_t ksl_k5330_model(const std::uint8_t* signature, const char** line) {
  for (const Model& m : kModels) {
    if (std::memcmp(m.signature, signature, 8) == 0) {
      if (line) *line = m.line;
      return m.flag;
    }
  }
  return 0;
}

// Needs the signature in `info` beforehand, where ksl_k5330_parse_f2 puts it; this function only
// looks it up.
int ksl_k5330_identify(PanelContext& ctx, SystemInfo* info) {
  const char* line = nullptr;
  const std::uint32_t model = ksl_k5330_model(info->gen_b.signature.data(), &line);
  if (!model) {
    ctx.layer().print("Can't get platform identify!\n");
    return 0;
  }
  info->dev_flags = model;
  // The requests that follow depend on the model.
  ctx.sysinfo.dev_flags = model;
  if (ctx.options.option_flags & OPT_INFO) ctx.layer().print("%s", line);
  std::uint8_t params[63] = {};
  // The parameters are optional: when the query fails, the fields keep their values and the
  // identification still succeeds.
  if (ksl_k5330_query(ctx, Request(0x06, 0xB4, {0x01}), params, sizeof params)) {
    gen_take_params(params, info);
    info->xml_id1 = 0;
    info->xml_id2 = 0;
  }
  return 1;
}

// Sends the requests that start the recovery firmware at kRecoveryEntry, without looking at their
// results. A 1 therefore does not show that the firmware runs.
int ksl_k5330_start_recovery(PanelContext& ctx, std::uint32_t model) {
  const GenProfile& p = kGenBProfile;
  i2cdiscovery::Layer& layer = ctx.layer();
  if (model == DEV_GEN_B_5332) {
    layer.verbose_print("It is maybe KQT5332 ISP\n");
    // For this model two more requests come first, and the start request must follow them.
    gen_send(ctx, p, Request(0x06, 0xC0).u32(chip::kLoaderGuard));
    gen_send(ctx, p, Request(0x06, 0xC5, {0x02}).u16(0));
  } else {
    layer.verbose_print("It is maybe KQT5330 ISP\n");
  }
  gen_send(ctx, p, Request(0x07, 0xE5).u32(kRecoveryEntry).u32(0));
  layer.verbose_print("Rerun Recovery fw \n");
  return 1;
}

}  // namespace panelsmith
