#pragma once
// Generation A (KQT5310, KQT5315): a 4-byte command report (0x06), a command report with up to 60
// data bytes (0x08) and a 64-byte reply report guarded by a byte sum (0x07).

#include <cstddef>
#include <cstdint>

#include "panel_context.h"

namespace panelsmith {

int ksl_k5315_send_cmd(PanelContext& ctx, std::uint8_t cmd, std::uint16_t value);
int ksl_k5315_send_data(PanelContext& ctx, std::uint8_t cmd, const std::uint8_t* data, std::size_t n);
// Reads report 0x07 and delivers its first `length` data bytes; 1 when the id and sum check out.
int ksl_k5315_dev_exec_get_report_read(PanelContext& ctx, std::uint8_t* out, std::size_t length);
// The command report with `value`, then the reply.
int ksl_k5315_exec_read(PanelContext& ctx, std::uint8_t cmd, std::uint8_t* out, std::size_t length,
                        std::uint16_t value);
// Waits for the end of a command; returns the milliseconds waited.
unsigned ksl_k5315_i2c_delay(PanelContext& ctx, unsigned timeout_ms);
// Reads flash (multiples of 4); 1 when every piece came.
int ksl_k5315_read_flash(PanelContext& ctx, std::uint8_t* out, std::uint32_t address, std::uint32_t length);

// The chip operations.
int ksl_k5315_command(PanelContext& ctx, int number, std::uint32_t parameter);
int ksl_k5315_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length);
int ksl_k5315_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t seed);
int ksl_k5315_program_chunk(PanelContext& ctx, const KzfChunk& chunk, std::uint32_t flags);
// Erases a range for block programming.
int ksl_k5315_erase_range(PanelContext& ctx, std::uint32_t address, std::uint32_t length);

// Installs the report functions the primitives use.
void ksl_k5315_install_reports(PanelContext& ctx);
// Reads the device information and the flash address table. 1 on success.
int ksl_k5315_identify(PanelContext& ctx, SystemInfo* info);

}  // namespace panelsmith
