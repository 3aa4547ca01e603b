/*
 * Runs the requests of a generation C controller, mostly by passing one fixed profile to the
 * shared gen_ functions, and adds what only this generation does: model detection and parameter
 * section checks. Probing parses the reply into the caller's SystemInfo, matches the ROM
 * signature, then reads the parameters and derives a configuration checksum from them. A block has
 * to be selected before it is read, since the read request names neither block nor offset. Results
 * are 1 for success and 0 for failure throughout.
 */
#include "gen_c.h"

#include <cstring>
#include <vector>

#include "chip_constants.h"
#include "containers.h"
#include "i2c_hid.h"
#include "identify.h"

namespace panelsmith {
namespace {

const GenProfile& P = kGenCProfile;

constexpr std::size_t kSectionHeader = 16;

struct RomModel {
  std::uint8_t signature[8];
  const char* line;
};
constexpr RomModel kRomModels[] = {
    {{0xab, 0x85, 0xc0, 0xe8, 0x2b, 0x20, 0xe8, 0x11}, "KQT5350_VerA\n"},
    {{0xe2, 0x82, 0xeb, 0x48, 0x34, 0xdb, 0xdb, 0x7b}, "KQT5350_VerB\n"},
};

// Reads `size` bytes of the selected block, 63 per report.
bool read_block(PanelContext& ctx, std::vector<std::uint8_t>* data, std::uint32_t size) {
  // Each report returns the next piece, so the block must have been selected just before. A size
  // of 100 takes two reports, copying 63 and then 37 bytes; a size of 0 succeeds without a
  // request.
  data->assign(size, 0);
  for (std::uint32_t off = 0; off < size; off += 63) {
    std::uint8_t report[64] = {0x0B};
    if (!ksl_k5350_get_feature(ctx, report)) return false;
    std::memcpy(data->data() + off, report + 1, std::min<std::uint32_t>(63, size - off));
  }
  return true;
}

// Whether a section's header and payload check out; prints what does not.
bool section_valid(PanelContext& ctx, const std::vector<std::uint8_t>& s) {
  i2cdiscovery::Layer& layer = ctx.layer();
  if (s.size() < kSectionHeader) {
    layer.print("Invalid section length. \n");
    return false;
  }
  // Layout: payload sum in bytes 0-1, header sum in bytes 2-3 over the 12 bytes from 4 to 15,
  // payload length in bytes 4-7, payload from byte 16.
  const std::uint16_t header_sum = le16(s.data() + 2);
  if (header_sum != kzf_signature(0, s.data() + 4, 12)) {
    layer.print("Invalid section header. \n");
    return false;
  }
  const std::uint32_t length = le32(s.data() + 4);
  // The subtraction cannot wrap because the size was checked above, whereas adding 16 to a length
  // of 0xFFFFFFF8 would give 8 and pass. A payload shorter than the block is accepted, and the
  // bytes behind it are not checked here.
  if (s.size() - kSectionHeader < length) {
    layer.print("Invalid section length. \n");
    return false;
  }
  // The payload sum starts from the header sum, so it ties the payload to its header.
  if (kzf_signature(header_sum, s.data() + kSectionHeader, length) != le16(s.data())) {
    layer.print("Payload checksum error.\n");
    return false;
  }
  return true;
}

bool header_checks_out(const std::vector<std::uint8_t>& s) {
  return s.size() >= kSectionHeader && le16(s.data() + 2) == kzf_signature(0, s.data() + 4, 12);
}

}  // namespace

int ksl_k5350_set_feature(PanelContext& ctx, const std::uint8_t* report) { return gen_set_feature(ctx, P, report); }
int ksl_k5350_get_feature(PanelContext& ctx, std::uint8_t* report) { return gen_get_feature(ctx, P, report); }
int ksl_k5350_query(PanelContext& ctx, const Request& request, std::uint8_t* out, std::size_t n) {
  return gen_query(ctx, P, request, out, n);
}
int ksl_k5350_dev_wait_cmd_end(PanelContext& ctx, unsigned timeout_ms, unsigned poll_ms) {
  return gen_wait_cmd_end(ctx, P, timeout_ms, poll_ms);
}
int ksl_k5350_set_mode(PanelContext& ctx, std::uint8_t mode) { return gen_set_mode(ctx, P, mode); }

int ksl_k5350_dev_set_block_access(PanelContext& ctx, std::uint8_t block, std::uint32_t parameter,
                                   std::uint32_t* size) {
  std::uint8_t answer[4] = {};
  *size = 0;
  if (!ksl_k5350_query(ctx, Request(0x06, 0xE0, {block}).u24(parameter), answer, sizeof answer)) {
    ctx.layer().print("%s: Failed !\n", "ksl_k5350_dev_set_block_access");
    return 0;
  }
  // The size is 24 bits, low byte first: an answer of 08 00 02 00 for block 8 gives 512. A
  // different block number or 0xFFFFFF leaves the size at 0 but still returns 1, so callers must
  // look at the size too.
  const std::uint32_t n = answer[1] | answer[2] << 8 | static_cast<std::uint32_t>(answer[3]) << 16;
  if (answer[0] == block && n != 0xFFFFFF) *size = n;
  return 1;
}

int ksl_k5350_command(PanelContext& ctx, int number, std::uint32_t parameter) {
  switch (number) {
    case CMD_RESET:
      // The result of this write is ignored; only the restart decides what the command returns.
      gen_register_write(ctx, P, 0x00801408, 71);
      return gen_restart(ctx, P);
    case CMD_ENTER_PROGRAM:
      return ksl_k5350_set_mode(ctx, chip::kProgramMode);
    case CMD_LEAVE_PROGRAM:
      return ksl_k5350_set_mode(ctx, chip::kNormalMode);
    case CMD_SET_MODE:
      return ksl_k5350_set_mode(ctx, static_cast<std::uint8_t>(parameter));
    case CMD_UNLOCK:
      return ksl_k5350_set_mode(ctx, chip::kUnlockMode);
    case CMD_LOCK:
    case CMD_PROTECT:
      return gen_write_protect(ctx, P, chip::kLockAll);
    case CMD_UNPROTECT: {
      // The parameter packs two counts of 256-byte pages, start in the high half and length in the
      // low half. 0x00100020 gives start 0x1000 and length 0x2000, and the end passed on is
      // 0x3100. When no word covers the range, the command fails before anything is sent.
      const std::uint32_t start = (parameter >> 16) * 256;
      const std::uint32_t length = (parameter & 0xFFFF) * 256;
      std::uint16_t word = 0;
      if (!gen_range_word(start, start + length + 256, length, true, &word)) return 0;
      return gen_write_protect(ctx, P, word);
    }
    case CMD_ERASE_4K:
      return ksl_k5350_erase_range(ctx, parameter, 4096);
    case CMD_ERASE_64K:
      return ksl_k5350_erase_range(ctx, parameter, 65536);
    case CMD_ERASE_32K:
      return ksl_k5350_erase_range(ctx, parameter, 32768);
    default:
      return 0;
  }
}

int ksl_k5350_erase_range(PanelContext& ctx, std::uint32_t address, std::uint32_t length) {
  return gen_erase(ctx, P, address, length);
}

int ksl_k5350_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length) {
  // The controller's address is unknown at first; the pages share this variable so that each one
  // knows where the last left off.
  std::int64_t next = -1;
  std::uint32_t off = 0;
  while (off < length) {
    const std::uint32_t at = address + off;
    // Cuts the data at 256-byte boundaries, as gen_write_page requires. Address 0x1F0 with length
    // 0x120 is written as 16, 256 and 16 bytes. A failure stops the loop with the earlier pages
    // already written.
    const std::uint32_t n = std::min<std::uint32_t>(256 - at % 256, length - off);
    if (!gen_write_page(ctx, P, data + off, at, n, &next, true)) return 0;
    off += n;
  }
  return 1;
}

int ksl_k5350_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t seed) {
  // Only the low 16 bits of the seed are used.
  return gen_checksum(ctx, P, result, address, length, static_cast<std::uint16_t>(seed));
}

// Reads up to byte 44 of the reply, so the buffer must hold at least 45 bytes.
void ksl_k5350_parse_f2(const std::uint8_t* r, GenCBlock* c) {
  c->max_touches = r[13];
  c->firmware_revision_ext = r[14];
  c->partition = r[15];
  c->partition_format_revision = r[16];
  std::memcpy(c->part_number.data(), r + 17, 16);
  std::memcpy(c->rom_signature.data(), r + 33, 8);
  std::memcpy(c->program_fourcc.data(), r + 41, 4);
  c->program_fourcc[4] = '\0';
}

int ksl_k5350_identify(PanelContext& ctx, SystemInfo* info) {
  i2cdiscovery::Layer& layer = ctx.layer();
  const RomModel* model = nullptr;
  for (const RomModel& m : kRomModels) {
    if (std::memcmp(m.signature, info->gen_c.rom_signature.data(), 8) == 0) model = &m;
  }
  if (!model) {
    layer.print("can't get platform identify!\n");
    return 0;
  }
  if (ctx.options.option_flags & OPT_INFO) layer.print("%s", model->line);
  // Only the first three characters count. In this state identification ends here, with the flags
  // replaced in both copies and no parameters requested.
  if (std::memcmp(info->gen_c.program_fourcc.data(), "ISP", 3) == 0) {
    info->dev_flags = DEV_GEN_C | DEV_ISP;
    ctx.sysinfo.dev_flags = info->dev_flags;
    layer.print("It is ISP mode!\n");
    return 1;
  }
  std::uint8_t params[63] = {};
  if (!ksl_k5350_query(ctx, Request(0x06, 0xB4, {0x01}), params, sizeof params)) return 0;
  gen_take_params(params, info);
  info->xml_id2 = 0;
  std::uint8_t words[10] = {};
  // A failed query is not fatal: the words become zero, so the check below expects a primary size
  // of 0 and skips the extended section.
  if (!ksl_k5350_query(ctx, Request(0x06, 0xCD), words, sizeof words)) std::memset(words, 0, sizeof words);
  std::uint16_t w[5];
  for (int i = 0; i < 5; ++i) w[i] = le16(words + 2 * i);
  std::uint16_t checksum = 0;
  // The result is ignored, so bad parameters do not fail identification; they show only in the
  // printed lines and the checksum.
  ksl_k5350_check_params(ctx, w, w[4], &checksum);
  info->xml_id1 = checksum;
  return 1;
}

// Needs at least three words in w: w[2] is the expected primary size, and a nonzero w4 asks for
// the extended section. The checksum stays 0 if the primary block cannot be read or has another
// size; a later failure leaves the sum reached so far.
int ksl_k5350_check_params(PanelContext& ctx, const std::uint16_t* w, std::uint16_t w4, std::uint16_t* checksum) {
  i2cdiscovery::Layer& layer = ctx.layer();
  *checksum = 0;
  std::uint32_t primary_size = 0;
  if (!ksl_k5350_dev_set_block_access(ctx, 8, 0, &primary_size)) return 0;
  if (primary_size != w[2]) {
    layer.print("Invalid primary parameter. ({ %d }) \n", primary_size);
    return 0;
  }
  std::vector<std::uint8_t> primary;
  if (!read_block(ctx, &primary, primary_size)) return 0;
  std::uint16_t sum = kzf_signature(0, primary.data(), primary.size());
  bool passed = true;
  // If the first four bytes are zero, the section carries no sums of its own, and the controller's
  // sum is compared instead. A block too short for a header goes to section_valid, which rejects
  // it.
  const bool has_words = primary.size() >= kSectionHeader && (le16(primary.data()) || le16(primary.data() + 2));
  if (primary.size() < kSectionHeader || has_words) {
    if (primary.size() >= kSectionHeader && !header_checks_out(primary)) {
      layer.print("Primary parameter section header checksum failed.\n");
    }
    if (!section_valid(ctx, primary)) {
      layer.print("Invalid primary parameter section.\n");
      passed = false;
    }
  } else {
    std::uint32_t size = 0;
    std::uint32_t device_sum = 0;
    // The order matters: select block 8 again after the read, start the sum over its full size,
    // wait for the end, and only then fetch the result. A failure at any step counts as a
    // mismatch.
    const bool summed = ksl_k5350_dev_set_block_access(ctx, 8, 0, &size) &&
                        gen_send(ctx, P, Request(0x06, 0xE3).u24(primary_size).u16(0)) &&
                        gen_wait_cmd_end(ctx, P, 0, 0) &&
                        [&] {
                          std::uint8_t answer[2] = {};
                          if (!ksl_k5350_query(ctx, Request(0x06, 0xC7, {0x02}), answer, 2)) return false;
                          device_sum = le16(answer);
                          return true;
                        }();
    if (!summed || device_sum != sum) {
      layer.print("Primary parameter checksum mismatch. \n");
      *checksum = sum;
      return 0;
    }
  }
  *checksum = sum;
  if (w4 == 0) return passed;

  std::uint32_t extended_size = 0;
  if (!ksl_k5350_dev_set_block_access(ctx, 9, 0, &extended_size)) return 0;
  if (extended_size == 0) return passed;
  std::vector<std::uint8_t> extended;
  if (!read_block(ctx, &extended, extended_size)) return 0;
  if (extended.size() >= kSectionHeader && !header_checks_out(extended)) {
    layer.print("Extended parameter section header checksum failed.\n");
  }
  if (!section_valid(ctx, extended)) {
    layer.print("Invalid extended parameter section.\n");
    passed = false;
  }
  // Continues from the primary sum, so the result covers both blocks in order, even when a section
  // was found invalid.
  sum = kzf_signature(sum, extended.data(), extended.size());
  *checksum = sum;
  return passed;
}

int ksl_k5350_probe(PanelContext& ctx, SystemInfo* info, const std::uint8_t* reply) {
  ksl_k5350_parse_f2(reply, &info->gen_c);
  // The request functions receive ctx and not info, so the parsed block and flags are copied there
  // before identification sends its queries.
  ctx.sysinfo.gen_c = info->gen_c;
  ctx.sysinfo.dev_flags = info->dev_flags;
  return ksl_k5350_identify(ctx, info);
}

int load_generation_c_ops(PanelContext&, Operations& ops) {
  // With no chunk programming, flash is written through write_flash. Operations not assigned here
  // keep the caller's values.
  ops.program_chunk = nullptr;
  ops.write_flash = ksl_k5350_write_flash;
  ops.flash_checksum = ksl_k5350_flash_checksum;
  ops.command = ksl_k5350_command;
  ops.erase_range = ksl_k5350_erase_range;
  return 1;
}

}  // namespace panelsmith
