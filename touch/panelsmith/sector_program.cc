/*
 * Writes one chunk to flash through the three callbacks a generation supplies, so the retry and
 * ordering logic does not depend on the controller. The first piece that fails ends the chunk.
 */
#include "sector_program.h"

#include <algorithm>

#include "containers.h"

namespace panelsmith {
namespace {

constexpr std::uint32_t kSector = 4096;

bool program_piece(PanelContext& ctx, const SectorOps& ops, const std::uint8_t* data, std::uint32_t address,
                   std::uint32_t length) {
  // Both sides start from seed 0; with another seed here, good flash would not match.
  const std::uint16_t expected = kzf_signature(0, data, length);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A refused erase or write uses up one of the three tries, and the next try starts again with
    // the erase.
    if (!ops.erase_sector(ctx, address)) continue;
    if (!ops.write_flash(ctx, data, address, length)) continue;
    std::uint32_t sum = 0;
    if (ops.flash_checksum(ctx, &sum, address, length, 0) && sum == expected) return true;
    ctx.layer().print("checksum failed (%d): %d <> %d\n", attempt, sum, expected);
  }
  ctx.layer().print("***** retry failed *****\n");
  return false;
}

}  // namespace

bool program_sectors(PanelContext& ctx, const KzfChunk& chunk, const SectorOps& ops) {
  if (chunk.length == 0) return true;
  // With 10000 bytes the loop writes offsets 4096 (4096 bytes) and 8192 (1808 bytes), then the
  // return line writes offset 0. If an earlier piece fails, the first sector has not been erased
  // yet.
  const bool hold_back = chunk.length > kSector;
  for (std::uint32_t offset = hold_back ? kSector : 0; offset < chunk.length;) {
    const std::uint32_t n = std::min(kSector, chunk.length - offset);
    if (!program_piece(ctx, ops, chunk.payload + offset, chunk.address + offset, n)) return false;
    offset += n;
  }
  return !hold_back || program_piece(ctx, ops, chunk.payload, chunk.address, kSector);
}

}  // namespace panelsmith
