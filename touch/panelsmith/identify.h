#pragma once
// The table of operations and its three stages, and the identification of the controller: its HID
// descriptor, its firmware id, the chip family, and the generation's own identification.

#include "panel_context.h"

namespace panelsmith {

// Stage 1: the container operations and the two loaders. 1, or 0 for a missing context.
int ksl_load_ops(PanelContext* ctx);
// Stage 2: the bus operations for bus type 2 (I2C). 1, or 0 for another bus type.
int load_bus_ops(std::int32_t bus_type, Operations& ops);
// Stage 3: the chip operations of the generation in sysinfo.dev_flags. 0 when there is none.
int load_chip_ops(PanelContext& ctx, Operations& ops);
// Finds, opens and identifies the controller. 1 on success.
int ksl_open_device(PanelContext& ctx, const PanelOptions& options);
// Identifies the controller on the open node into `info`. 1 on success.
int ksl_i2c_probe(PanelContext& ctx, SystemInfo* info);
// The family bits of a firmware id.
std::uint32_t ksl_classify_firmware_id(PanelContext& ctx, std::uint32_t firmware_id);

// Generation C's chip operations.
int load_generation_c_ops(PanelContext& ctx, Operations& ops);
// Generation C's part of the probe: parses the 0xF2 reply and identifies the controller.
int ksl_k5350_probe(PanelContext& ctx, SystemInfo* info, const std::uint8_t* reply);

}  // namespace panelsmith
