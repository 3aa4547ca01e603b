/*
 * Assembles container images in memory from chunks whose fields the caller chooses. The chunk
 * helpers lay out the data of one chunk each, and riff() joins chunks behind a common header and
 * fills in the length. Values are stored as given and not checked against each other, so a test
 * can also build inconsistent containers.
 */
#pragma once
// Builds firmware containers byte by byte for tests.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace panelsmith::testing {

using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first: 0x1000 becomes 00 10 00 00.
inline void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fourcc must have exactly four characters: riff() copies it whole, and another length would
// shift everything after it.
struct Chunk {
  std::string fourcc;
  Bytes data;
};

// A RIFF file of this form: "RIFF", its length (the file size unless given), the form, `header`, then
// the chunks.
inline Bytes riff(const char* form, const Bytes& header, const std::vector<Chunk>& chunks,
                  long riff_length = -1) {
  Bytes out;
  out.reserve(12 + header.size());
  // Copies eight bytes, the tag and four zeros that hold the place of the length.
  for (const char* p = "RIFF\0\0\0\0"; out.size() < 8; ++p) out.push_back(static_cast<std::uint8_t>(*p));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(form[i]));
  out.insert(out.end(), header.begin(), header.end());
  for (const Chunk& c : chunks) {
    out.insert(out.end(), c.fourcc.begin(), c.fourcc.end());
    // The size counts the data alone, and no padding follows data of odd size.
    put32(out, static_cast<std::uint32_t>(c.data.size()));
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  // The default length counts the whole image, including the first eight bytes. Any negative
  // argument selects it.
  const std::uint32_t length = riff_length < 0 ? static_cast<std::uint32_t>(out.size())
                                               : static_cast<std::uint32_t>(riff_length);
  // Fills in bytes 4 to 7 now, because the total is known only after the last chunk.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

// A "KSZF" container: the 28-byte header, then the chunks.
inline Bytes kszf(const std::vector<Chunk>& chunks, long riff_length = -1) {
  return riff("KSZF", Bytes(28, 0xEE), chunks, riff_length);
}

// Has no header after the form, so the first chunk starts at offset 12, against 40 in kszf().
inline Bytes kzf2(const std::vector<Chunk>& chunks) { return riff("KZF2", {}, chunks); }

// The data of a "FRWR", "CNFG" or "BTXE" chunk.
inline Bytes descriptor(std::uint32_t address, const Bytes& payload, std::uint32_t version = 0,
                        std::uint32_t attributes = 0, std::uint32_t device_type = 0) {
  // Six words come before the payload, which therefore starts at offset 24.
  Bytes out;
  put32(out, address);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put32(out, 0);
  put32(out, version);
  put32(out, attributes);
  put32(out, device_type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Chunk fera(std::uint32_t address, std::uint32_t length) {
  Bytes d;
  put32(d, address);
  put32(d, length);
  return {"FERA", d};
}

// The erase range is independent of the write range, so the two may differ. The payload starts at
// offset 16.
inline Chunk fbin(std::uint32_t erase_address, std::uint32_t erase_length, std::uint32_t address,
                  const Bytes& payload) {
  Bytes d;
  put32(d, erase_address);
  put32(d, erase_length);
  put32(d, address);
  put32(d, static_cast<std::uint32_t>(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  return {"FBIN", d};
}

// The expected sum is stored as passed, not computed from the ranges. Each range adds eight bytes
// after the first eight.
inline Chunk fsum(std::uint32_t seed, std::uint32_t expected,
                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  Bytes d;
  put32(d, seed);
  put32(d, expected);
  for (const auto& [address, length] : ranges) {
    put32(d, address);
    put32(d, length);
  }
  return {"FSUM", d};
}

inline Chunk info(const std::string& text) { return {"INFO", Bytes(text.begin(), text.end())}; }

// The temporary stream closes the file at the end of the statement, so it can be read back right
// after the call.
inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Payload bytes that differ from one offset to the next.
inline Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  Bytes out(n);
  // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so with salt 0 offset 0
  // holds 0 and offset 256 holds 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + salt + (i >> 8));
  return out;
}

}  // namespace panelsmith::testing
