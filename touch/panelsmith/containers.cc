/*
 * Loads firmware container files and takes them apart in memory without copying payloads. A file
 * is read whole, its RIFF header is checked, and walk_chunks then steps through the chunks, both
 * for the validity checks and for later lookups. Chunks handed out hold pointers or spans into the
 * loaded bytes, so the KzfImage or Kzf2Image must outlive them and its byte vector must stay
 * unchanged. kzf_signature stands apart: programming code compares its result with the checksum
 * that a controller reports.
 */
#include "containers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "regular_file.h"

namespace panelsmith {
namespace {

constexpr std::size_t kKszfHeaderEnd = 40;
constexpr std::size_t kKzf2ChunksStart = 12;
// read_file allocates this much extra and then shrinks the vector, so the capacity is still there
// when image_from_bytes appends the zero bytes.
constexpr std::size_t kSpareBytes = 32;
// Six little-endian words: address, payload length, one word that is not read here, version,
// attributes and device type. The payload follows directly.
constexpr std::size_t kDescriptorSize = 24;
// A RIFF length is 32 bits and must equal the file's size.
constexpr std::uint64_t kLargestContainer = 0xFFFFFFFF;

// Takes exactly one kind. A combination such as 3 (kChunkFirmware | kChunkConfig) matches no case
// and gives null, which image_get_chunk answers with 0.
const char* kind_fourcc(std::uint32_t kind) {
  switch (kind) {
    case kChunkFrmt: return "FRMT";
    case kChunkFirmware: return "FRWR";
    case kChunkConfig: return "CNFG";
    case kChunkHdrs: return "HDRS";
    case kChunkFsbt: return "FSBT";
    case kChunkBinf: return "BINF";
    case kChunkYvcr: return "YVCR";
    case kChunkBtst: return "BTST";
    case kChunkExtension: return "BTXE";
    default: return nullptr;
  }
}

bool is_descriptor_chunk(const std::uint8_t* fourcc) {
  return std::memcmp(fourcc, "FRWR", 4) == 0 || std::memcmp(fourcc, "CNFG", 4) == 0 ||
         std::memcmp(fourcc, "BTXE", 4) == 0;
}

// Reads a whole regular file; nothing when it cannot be opened or read whole, or is anything else
// (a FIFO or a device must not block the tool, a directory has no size to read) or larger than a
// RIFF length can name.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::size_t spare) {
  long long file_size = -1;
  const int fd = touch::open_regular_file(path.c_str(), &file_size);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  // The size is tested before it is used for the allocation. A negative one is refused here too.
  if (file_size >= 0 && static_cast<std::uint64_t>(file_size) <= kLargestContainer) {
    const auto size = static_cast<std::size_t>(file_size);
    std::vector<std::uint8_t> bytes(size + spare);
    std::size_t got = 0;
    // read may deliver less than was asked for, so the loop continues from `got`. An interrupted
    // call is repeated; an error or an early end of file leaves `got` short, and the partial data
    // is dropped below.
    while (got < size) {
      const ssize_t n = read(fd, bytes.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size) {
      bytes.resize(size);
      result = std::move(bytes);
    }
  }
  close(fd);
  return result;
}

// Whether a chunk of n bytes holds a whole descriptor and the payload length it names.
bool holds_descriptor(const std::uint8_t* data, std::uint32_t n) {
  // The first test must come first: with n below 24 the unsigned subtraction would wrap to a huge
  // limit. A chunk of 100 bytes may name a payload of at most 76.
  return n >= kDescriptorSize && le32(data + 4) <= n - kDescriptorSize;
}

bool riff_header_ok(const std::uint8_t* bytes, std::size_t size, const char* form) {
  // The stored length counts the whole file, unlike ordinary RIFF, which leaves out the first 8
  // bytes: a 1000-byte file must hold 1000 here, not 992. The size test guards the reads after it.
  return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && le32(bytes + 4) == size &&
         std::memcmp(bytes + 8, form, 4) == 0;
}

// Walks the chunks from `offset`: calls visit(fourcc, data, n) for each chunk that lies inside the
// file, stopping when visit returns false. Returns false when the walk ended on bytes that do not
// form a whole chunk.
template <typename Visit>
bool walk_chunks(const std::uint8_t* bytes, std::size_t size, std::size_t offset, Visit visit) {
  while (offset < size) {
    if (size - offset < 8) return false;
    const std::uint32_t n = le32(bytes + offset + 4);
    // Comparing with the bytes that remain, instead of adding n to the offset, keeps a large n
    // from overflowing the sum.
    if (n > size - offset - 8) return false;
    if (!visit(bytes + offset, bytes + offset + 8, n)) return true;
    // The next chunk starts directly behind this one's data: a chunk at 40 with n = 100 is
    // followed by one at 148.
    offset += 8 + static_cast<std::size_t>(n);
  }
  return true;
}

bool kszf_valid(const std::uint8_t* bytes, std::size_t size) {
  if (!riff_header_ok(bytes, size, "KSZF")) return false;
  bool valid = true;
  // The walk's own result is not used: a tail that forms no whole chunk does not reject a "KSZF"
  // file, whereas kzf2_from_bytes rejects a "KZF2" file for it.
  walk_chunks(bytes, size, kKszfHeaderEnd, [&](const std::uint8_t* fourcc, const std::uint8_t* data, std::uint32_t n) {
    if (is_descriptor_chunk(fourcc) && !holds_descriptor(data, n)) {
      valid = false;
      return false;
    }
    return true;
  });
  return valid;
}

// The minimum sizes cover the fixed words that the field readers below take: two for "FERA" and
// "FSUM", four for "FBIN", whose last word is the payload length. Chunks with another fourcc pass
// unchecked.
bool kzf2_chunk_valid(const std::uint8_t* fourcc, const std::uint8_t* data, std::uint32_t n) {
  if (std::memcmp(fourcc, "FERA", 4) == 0) return n >= 8;
  if (std::memcmp(fourcc, "FSUM", 4) == 0) return n >= 8;
  if (std::memcmp(fourcc, "FBIN", 4) == 0) return n >= 16 && le32(data + 12) <= n - 16;
  return true;
}

}  // namespace

std::unique_ptr<KzfImage> image_open(const std::string& path) {
  auto bytes = read_file(path, kSpareBytes);
  if (!bytes) return nullptr;
  return image_from_bytes(std::move(*bytes));
}

std::unique_ptr<KzfImage> image_from_bytes(std::vector<std::uint8_t> bytes) {
  auto image = std::make_unique<KzfImage>();
  image->size = bytes.size();
  image->bytes = std::move(bytes);
  image->valid = kszf_valid(image->bytes.data(), image->size);
  image->bytes.resize(image->size + kSpareBytes, 0);
  return image;
}

int image_free(std::unique_ptr<KzfImage>& image) {
  if (!image) return 0;
  image.reset();
  return 1;
}

// The first chunk with the fourcc decides; if it is too short, later ones of the same kind are not
// tried. `chunk` is written only when 1 is returned.
int image_get_chunk(const KzfImage* image, std::uint32_t kind, KzfChunk* chunk) {
  const char* fourcc = kind_fourcc(kind);
  if (!image || !chunk || !fourcc || !image->valid || image->size <= kKszfHeaderEnd) return 0;
  int found = 0;
  walk_chunks(image->bytes.data(), image->size, kKszfHeaderEnd,
              [&](const std::uint8_t* tag, const std::uint8_t* data, std::uint32_t n) {
                if (std::memcmp(tag, fourcc, 4) != 0) return true;
                // The file check has made sure of this for the chunks the tool programs; the other
                // kinds are looked at only when they hold a whole descriptor and payload.
                if (!holds_descriptor(data, n)) return false;
                chunk->address = le32(data);
                chunk->length = le32(data + 4);
                chunk->version = le32(data + 12);
                chunk->attributes = le32(data + 16);
                chunk->device_type = le32(data + 20);
                chunk->payload = data + kDescriptorSize;
                found = 1;
                return false;
              });
  return found;
}

int kzf2_read(const std::string& path, Kzf2Image* image) {
  if (!image) return 0;
  auto bytes = read_file(path, 0);
  if (!bytes) return 0;
  return kzf2_from_bytes(std::move(*bytes), image);
}

// Fills `image` before checking it, so after a 0 it holds the rejected bytes and must not be used
// as a container.
int kzf2_from_bytes(std::vector<std::uint8_t> bytes, Kzf2Image* image) {
  image->size = bytes.size();
  image->bytes = std::move(bytes);
  const std::uint8_t* data = image->bytes.data();
  if (!riff_header_ok(data, image->size, "KZF2")) return 0;
  bool valid = true;
  const bool whole = walk_chunks(data, image->size, kKzf2ChunksStart,
                                 [&](const std::uint8_t* fourcc, const std::uint8_t* d, std::uint32_t n) {
                                   valid = kzf2_chunk_valid(fourcc, d, n);
                                   return valid;
                                 });
  // Both flags are needed: a walk stopped by a bad chunk still returns true, and a walk that runs
  // into a truncated chunk leaves `valid` true.
  return whole && valid ? 1 : 0;
}

std::vector<Kzf2Chunk> kzf2_chunks(const Kzf2Image& image) {
  std::vector<Kzf2Chunk> chunks;
  // A default-constructed image gives an empty list.
  if (image.size < kKzf2ChunksStart || image.bytes.size() < image.size) return chunks;
  walk_chunks(image.bytes.data(), image.size, kKzf2ChunksStart,
              [&](const std::uint8_t* fourcc, const std::uint8_t* data, std::uint32_t n) {
                Kzf2Chunk chunk;
                std::memcpy(chunk.fourcc, fourcc, 4);
                chunk.data = {data, n};
                chunks.push_back(chunk);
                return true;
              });
  return chunks;
}

Kzf2Range kzf2_erase_range(const Kzf2Chunk& chunk) {
  if (chunk.data.size() < 8) return {};
  return {le32(chunk.data.data()), le32(chunk.data.data() + 4)};
}

Kzf2Program kzf2_program(const Kzf2Chunk& chunk) {
  Kzf2Program program;
  const std::uint8_t* d = chunk.data.data();
  if (chunk.data.size() < 16) return program;
  program.erase = {le32(d), le32(d + 4)};
  program.program = {le32(d + 8), le32(d + 12)};
  // For a checked chunk the minimum changes nothing; for others it keeps the span inside the
  // chunk.
  const std::size_t n = std::min<std::size_t>(program.program.length, chunk.data.size() - 16);
  program.payload = chunk.data.subspan(16, n);
  return program;
}

Kzf2Checksum kzf2_checksum(const Kzf2Chunk& chunk) {
  Kzf2Checksum sum;
  const std::uint8_t* d = chunk.data.data();
  if (chunk.data.size() < 8) return sum;
  sum.seed = le32(d);
  sum.expected = le32(d + 4);
  // Address and length pairs fill the rest of the chunk, and a remainder below 8 bytes is ignored.
  // A 24-byte chunk gives two ranges, at offsets 8 and 16.
  for (std::size_t off = 8; off + 8 <= chunk.data.size(); off += 8) {
    sum.ranges.push_back({le32(d + off), le32(d + off + 4)});
  }
  return sum;
}

std::uint16_t kzf_signature(std::uint16_t seed, const std::uint8_t* data, std::size_t length) {
  std::uint16_t s = seed;
  auto clock_in = [&s](std::uint16_t w) {
    // The feedback bit is the parity of the tapped state bits and bit 0 of the word. The shift and
    // the mask leave bit 0 clear for it. From seed 0, the word 1 gives state 1, and a following
    // word 0 gives 3.
    const unsigned f = (s ^ s >> 1 ^ s >> 2 ^ s >> 4 ^ s >> 5 ^ s >> 7 ^ s >> 11 ^ s >> 15 ^ w) & 1u;
    s = static_cast<std::uint16_t>(((s << 1) ^ (w & 0xFFFE)) | f);
  };
  // Writing the test as i + 1 < length avoids length - 1, which would wrap for empty data; empty
  // data returns the seed.
  for (std::size_t i = 0; i + 1 < length; i += 2) clock_in(le16(data + i));
  // An odd last byte is clocked in as a word with a zero high byte.
  if (length % 2) clock_in(data[length - 1]);
  return s;
}

}  // namespace panelsmith
