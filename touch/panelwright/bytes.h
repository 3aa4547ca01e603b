#pragma once
// The byte fields of the controller's registers and reports.

#include <cstdint>
#include <string>

namespace panelwright {

inline std::uint32_t le32(const std::uint8_t* b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline void put_le32(std::uint8_t* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t be16(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }

// A text field of at most 12 bytes, up to its first NUL.
inline std::string text12(const std::uint8_t* b) {
  std::size_t n = 0;
  while (n < 12 && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b), n);
}

}  // namespace panelwright
