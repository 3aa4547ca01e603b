// Both container readers over arbitrary bytes: every chunk found and every field read must lie inside
// the file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace panelsmith;
  std::vector<std::uint8_t> bytes(data, data + size);

  const auto image = image_from_bytes(bytes);
  for (std::uint32_t kind = 0; kind <= 128; kind = kind ? kind * 2 : 1) {
    KzfChunk chunk;
    if (image_get_chunk(image.get(), kind, &chunk)) {
      kzf_signature(0, chunk.payload, chunk.length);
    }
  }

  Kzf2Image kzf2;
  if (kzf2_from_bytes(bytes, &kzf2)) {
    for (const Kzf2Chunk& chunk : kzf2_chunks(kzf2)) {
      kzf_signature(0, chunk.data.data(), chunk.data.size());
      const Kzf2Program program = kzf2_program(chunk);
      kzf_signature(0, program.payload.data(), program.payload.size());
      kzf2_checksum(chunk);
      kzf2_erase_range(chunk);
    }
  }
  return 0;
}
