#pragma once
// Sector programming of a "KSZF" chunk, as generations A and B do it: the chunk goes in 4 KiB pieces,
// each erased, written and summed against the signature of its payload, with up to three tries; a
// chunk longer than one piece has its first piece written last.

#include <cstdint>

#include "panel_context.h"

namespace panelsmith {

// How a generation erases a 4 KiB sector, writes flash and sums it.
struct SectorOps {
  int (*erase_sector)(PanelContext&, std::uint32_t address);
  int (*write_flash)(PanelContext&, const std::uint8_t* data, std::uint32_t address, std::uint32_t length);
  int (*flash_checksum)(PanelContext&, std::uint32_t* result, std::uint32_t address, std::uint32_t length,
                        std::uint32_t seed);
};

// True when every piece was written and checked. Prints each try whose sum differs and, when a
// piece fails all three, "***** retry failed *****" and stops there.
bool program_sectors(PanelContext& ctx, const KzfChunk& chunk, const SectorOps& ops);

}  // namespace panelsmith
