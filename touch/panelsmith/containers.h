#pragma once
// The firmware containers: RIFF files of form "KSZF" (generations A and B: a fixed header, then chunks
// carrying a descriptor and a payload) and "KZF2" (generation C: erase ranges, program blocks,
// checksum ranges and free text), and the 16-bit signature that the tool computes over payloads and
// the controllers over their flash.
//
// Every size in a file is checked before it is used: a chunk whose size runs past the end ends the
// walk, and a chunk too short for the fields it must carry makes the whole file invalid.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace panelsmith {

// Chunk kinds of a "KSZF" container (bit values, looked up by their fourcc).
enum ChunkKind : std::uint32_t {
  kChunkFrmt = 0,
  kChunkFirmware = 1,  // "FRWR"
  kChunkConfig = 2,    // "CNFG"
  kChunkHdrs = 4,
  kChunkFsbt = 8,
  kChunkBinf = 16,
  kChunkYvcr = 32,
  kChunkBtst = 64,
  kChunkExtension = 128,  // "BTXE"
};

// The descriptor and payload of a "FRWR", "CNFG" or "BTXE" chunk.
struct KzfChunk {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::uint32_t version = 0;
  std::uint32_t attributes = 0;
  std::uint32_t device_type = 0;
  const std::uint8_t* payload = nullptr;  // `length` bytes inside the loaded container
};

inline constexpr std::uint32_t kAttrConfigIdValid = 0x2;

// A loaded "KSZF" container.
struct KzfImage {
  std::vector<std::uint8_t> bytes;  // the file, with 32 zero bytes behind it
  std::size_t size = 0;             // the file's size
  bool valid = false;               // "RIFF", length, "KSZF" and every chunk descriptor check out
};

// Reads a regular file whole; nothing when it cannot be opened or read, or is no regular file (a
// FIFO or device is refused without blocking). A file that fails the checks still loads, but no
// chunk is found in it.
std::unique_ptr<KzfImage> image_open(const std::string& path);
// The same from bytes already read.
std::unique_ptr<KzfImage> image_from_bytes(std::vector<std::uint8_t> bytes);
// 1, or 0 for no container.
int image_free(std::unique_ptr<KzfImage>& image);
// The first chunk of this kind; 1 when found.
int image_get_chunk(const KzfImage* image, std::uint32_t kind, KzfChunk* chunk);

// A loaded "KZF2" container.
struct Kzf2Image {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
};

// One chunk of a "KZF2" container.
struct Kzf2Chunk {
  char fourcc[5] = {};
  std::span<const std::uint8_t> data;
};

struct Kzf2Range {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

// "FBIN": erase this range, then program the payload at the program address.
struct Kzf2Program {
  Kzf2Range erase;
  Kzf2Range program;
  std::span<const std::uint8_t> payload;
};

// "FSUM": the signature over the ranges, from the seed, must be the expected value.
struct Kzf2Checksum {
  std::uint32_t seed = 0;
  std::uint32_t expected = 0;
  std::vector<Kzf2Range> ranges;
};

// Reads the file into `image`; 1 when it was read whole and is a valid "KZF2" container (every chunk
// inside the file and long enough for its fields).
int kzf2_read(const std::string& path, Kzf2Image* image);
// The same from bytes already read.
int kzf2_from_bytes(std::vector<std::uint8_t> bytes, Kzf2Image* image);
// The chunks of a valid container, in file order.
std::vector<Kzf2Chunk> kzf2_chunks(const Kzf2Image& image);
// The fields of an "FERA", "FBIN" or "FSUM" chunk of a valid container.
Kzf2Range kzf2_erase_range(const Kzf2Chunk& chunk);
Kzf2Program kzf2_program(const Kzf2Chunk& chunk);
Kzf2Checksum kzf2_checksum(const Kzf2Chunk& chunk);

// The 16-bit shift-register signature of `data` from `seed`.
std::uint16_t kzf_signature(std::uint16_t seed, const std::uint8_t* data, std::size_t length);

inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace panelsmith
