#pragma once
// The controller's HID-over-I2C transport: its HID descriptor, feature reports through the command and
// data registers the descriptor names, and device and string descriptors through the vendor opcode
// 0x0E of older controllers.

#include <cstddef>
#include <cstdint>

#include "panel_context.h"

namespace panelsmith {

inline constexpr std::size_t kMaxReport = 64;

// Reads the 32-byte HID descriptor into the context; the vendor and product ids also go to `info`.
// 1 when read.
int i2c_get_param_hid(PanelContext& ctx, SystemInfo* info);
// GET_REPORT of a feature report: buf[0] holds the report id; at most 64 bytes come back. 1 unless a
// transfer failed (the caller checks the id of what came back).
int ksl_i2c_get_feature(PanelContext& ctx, std::uint8_t* buf, std::size_t len);
// SET_REPORT of a feature report (buf[0] = report id, below 16); non-zero on success.
int ksl_i2c_set_feature(PanelContext& ctx, const std::uint8_t* buf, std::size_t len);
// A device (type 1) or string (type 3) descriptor; the number of bytes delivered, 0 on failure.
int ksl_i2c_get_desc(PanelContext& ctx, std::uint8_t type, std::uint8_t index, std::uint8_t* buf,
                     std::size_t len);

}  // namespace panelsmith
