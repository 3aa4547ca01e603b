#pragma once
// The request set that generations B and C share: short command reports and longer data reports,
// answers through a second report, a busy bit, mode changes, write protection by words, sector
// erases, segment writes and the controller's checksum. Where the two differ, a profile says how.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "panel_context.h"

namespace panelsmith {

struct GenProfile {
  const char* name;                    // "ksl_k5330" or "ksl_k5350", for the lines printed
  std::span<const std::uint8_t> ten_byte_reports;
  std::span<const std::uint8_t> long_reports;  // 64 bytes
  std::uint8_t mode_query;             // byte 2 of the current-mode query
  unsigned poll_ms;                    // default poll interval of the busy wait
  bool report_wait;                    // prints how long a busy wait took
  bool isp_mode_shortcut;              // a controller in ISP state needs no mode change
  unsigned erase_timeout_ms;           // 0: the default wait
  bool address_32bit;                  // set flash address carries 32 bits (else 24 and a 0)
};

extern const GenProfile kGenBProfile;
extern const GenProfile kGenCProfile;

// A request of report `id`, zero-filled behind its fields.
struct Request {
  Request(std::uint8_t id, std::uint8_t cmd, std::initializer_list<std::uint8_t> bytes = {});
  Request& u16(std::uint16_t v);
  Request& u24(std::uint32_t v);
  Request& u32(std::uint32_t v);
  Request& bytes(const std::uint8_t* data, std::size_t n);

  std::uint8_t buf[64] = {};
  std::size_t used = 2;
};

int gen_set_feature(PanelContext& ctx, const GenProfile& p, const std::uint8_t* report);
int gen_get_feature(PanelContext& ctx, const GenProfile& p, std::uint8_t* report);
int gen_send(PanelContext& ctx, const GenProfile& p, const Request& request);
// Sends the request and reads the answer (report 0x06 up to 9 bytes, else 0x07) from reply byte 1.
int gen_query(PanelContext& ctx, const GenProfile& p, const Request& request, std::uint8_t* out, std::size_t n);
int gen_wait_cmd_end(PanelContext& ctx, const GenProfile& p, unsigned timeout_ms, unsigned poll_ms);
int gen_set_mode(PanelContext& ctx, const GenProfile& p, std::uint8_t mode);
int gen_write_protect(PanelContext& ctx, const GenProfile& p, std::uint16_t word);
int gen_erase(PanelContext& ctx, const GenProfile& p, std::uint32_t address, std::uint32_t size);
int gen_set_address(PanelContext& ctx, const GenProfile& p, std::uint32_t address);
// Writes one page (ending on a 256-byte boundary) in 61-byte segments, skipping full segments of
// 0xFF; `next` is where the controller's address stands (-1: unknown). With `base_lines`, the lines
// that generation C prints for each 4 KiB boundary.
int gen_write_page(PanelContext& ctx, const GenProfile& p, const std::uint8_t* data, std::uint32_t address,
                   std::uint32_t length, std::int64_t* next, bool base_lines);
// Writes one segment of at most 61 bytes at the current address and waits.
int gen_write_segment(PanelContext& ctx, const GenProfile& p, const std::uint8_t* data, std::size_t n);
int gen_checksum(PanelContext& ctx, const GenProfile& p, std::uint32_t* result, std::uint32_t address,
                 std::uint32_t length, std::uint16_t seed);
int gen_register_write(PanelContext& ctx, const GenProfile& p, std::uint32_t reg, std::uint32_t value);
int gen_restart(PanelContext& ctx, const GenProfile& p);
// Takes the panel size and the extra parameters from the 63-byte answer to the parameters request
// (0xB4).
void gen_take_params(const std::uint8_t* params, SystemInfo* info);
// The protection word of a range [start, end); 0 and false when no word covers it.
bool gen_range_word(std::uint32_t start, std::uint32_t end, std::uint32_t count, bool generation_c,
                    std::uint16_t* word);

// Generation B (KQT5330, KQT5332).
int ksl_k5330_set_feature(PanelContext& ctx, const std::uint8_t* report);
int ksl_k5330_get_feature(PanelContext& ctx, std::uint8_t* report);
int ksl_k5330_query(PanelContext& ctx, const Request& request, std::uint8_t* out, std::size_t n);
int ksl_k5330_dev_wait_cmd_end(PanelContext& ctx, unsigned timeout_ms, unsigned poll_ms);
int ksl_k5330_set_mode(PanelContext& ctx, std::uint8_t mode);
int ksl_k5330_command(PanelContext& ctx, int number, std::uint32_t parameter);
int ksl_k5330_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length);
int ksl_k5330_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t seed);
int ksl_k5330_program_chunk(PanelContext& ctx, const KzfChunk& chunk, std::uint32_t flags);
// Fills the generation-B block from the 0xF2 reply.
void ksl_k5330_parse_f2(const std::uint8_t* reply, GenBBlock* block);
int ksl_k5330_identify(PanelContext& ctx, SystemInfo* info);
// The model whose signature these 8 bytes are (a DEV_GEN_B_ bit), or 0.
std::uint32_t ksl_k5330_model(const std::uint8_t* signature, const char** line = nullptr);
int ksl_k5330_start_recovery(PanelContext& ctx, std::uint32_t model);

}  // namespace panelsmith
