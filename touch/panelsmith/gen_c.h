#pragma once
// Generation C (KQT5350): generation B's request set with its own report table, block access to the
// parameter sections, and a ROM signature per model version. Programmed only from "KZF2" containers.

#include <cstddef>
#include <cstdint>

#include "gen_bc.h"
#include "panel_context.h"

namespace panelsmith {

int ksl_k5350_set_feature(PanelContext& ctx, const std::uint8_t* report);
int ksl_k5350_get_feature(PanelContext& ctx, std::uint8_t* report);
int ksl_k5350_query(PanelContext& ctx, const Request& request, std::uint8_t* out, std::size_t n);
int ksl_k5350_dev_wait_cmd_end(PanelContext& ctx, unsigned timeout_ms, unsigned poll_ms);
int ksl_k5350_set_mode(PanelContext& ctx, std::uint8_t mode);
// Selects a block; its size (0 when the controller names another block or no size) goes to `size`.
int ksl_k5350_dev_set_block_access(PanelContext& ctx, std::uint8_t block, std::uint32_t parameter,
                                   std::uint32_t* size);

int ksl_k5350_command(PanelContext& ctx, int number, std::uint32_t parameter);
int ksl_k5350_erase_range(PanelContext& ctx, std::uint32_t address, std::uint32_t length);
int ksl_k5350_write_flash(PanelContext& ctx, const std::uint8_t* data, std::uint32_t address, std::uint32_t length);
int ksl_k5350_flash_checksum(PanelContext& ctx, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                             std::uint32_t seed);

void ksl_k5350_parse_f2(const std::uint8_t* reply, GenCBlock* block);
int ksl_k5350_identify(PanelContext& ctx, SystemInfo* info);
// Checks the parameter sections against the parameter information words; the configuration
// checksum goes to `checksum`. 1 when the checks passed.
int ksl_k5350_check_params(PanelContext& ctx, const std::uint16_t* w, std::uint16_t w4, std::uint16_t* checksum);

}  // namespace panelsmith
