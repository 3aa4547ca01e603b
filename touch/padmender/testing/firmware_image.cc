/*
 * Turns a few layout values into the bytes of a firmware image. set_spec_field edits an
 * ImageLayout one assignment at a time; build_image then lays down the pattern, writes the header
 * fields over it and adds the checksum last, because the sum covers bytes that the earlier steps
 * write. Nothing is kept between calls.
 */
#include "firmware_image.h"

#include <algorithm>
#include <cstdlib>

namespace padmender::testing {
namespace {

void put_le(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> build_image(const ImageLayout& image_layout) {
  const auto& s = image_layout.sizes;
  const std::size_t bootloader_end = std::size_t{s[0]} + s[1];
  const std::size_t end = bootloader_end + s[2] + s[3];
  const std::size_t header_end = 0x68;
  // The header writes below need 0x68 bytes even when the sections are empty, as the last size
  // field ends at 0x67.
  std::vector<std::uint8_t> image(std::max({end, header_end, image_layout.file_size}));
  for (std::size_t i = 0; i < image.size(); ++i) {
    const std::uint8_t seed = i < bootloader_end ? image_layout.bootloader_seed : image_layout.opcode_seed;
    image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) * 13 + seed * 31);
  }
  put_le(image, 0x20, image_layout.identity1, 4);
  put_le(image, 0x24, image_layout.identity2, 4);
  put_le(image, 0x34, image_layout.bootloader_version, 2);
  put_le(image, 0x38, image_layout.major, 2);
  put_le(image, 0x3C, image_layout.marker, 2);
  for (std::size_t i = 0; i < 4; ++i) {
    image[0x58 + 4 * i] = 0;
    image[0x59 + 4 * i] = static_cast<std::uint8_t>(s[i] >> 16);
    image[0x5A + 4 * i] = static_cast<std::uint8_t>(s[i] >> 8);
    image[0x5B + 4 * i] = static_cast<std::uint8_t>(s[i]);
  }
  // Rounded down to an even address: the default sizes give 0x26 + 0xB00 = 0xB26, and one more
  // byte in section 3 still gives 0xB26.
  const std::size_t minor_offset = 0x26 + ((bootloader_end + s[2]) & ~std::size_t{1});
  if (minor_offset + 2 <= image.size()) put_le(image, minor_offset, image_layout.minor, 2);
  // The op-code region ends with the 32-bit sum of its 16-bit little-endian words before it, behind
  // the minor version word.
  if (s[3] >= 0x2C && end <= image.size()) {
    // Words are paired from bootloader_end, an odd last byte counts alone, and the sum wraps at 32
    // bits.
    std::uint32_t sum = 0;
    for (std::size_t i = bootloader_end; i < end - 4; i += 2) {
      sum += i + 1 < end - 4 ? static_cast<std::uint32_t>(image[i] | image[i + 1] << 8) : image[i];
    }
    put_le(image, end - 4, sum, 4);
  }
  // A file_size below the layout's end cuts the finished image, checksum included; a larger one
  // was already filled with pattern above.
  if (image_layout.file_size != 0) image.resize(image_layout.file_size);
  return image;
}

// Text that is not hex reads as 0, and a value too wide for its field loses its high bits.
// "s3=300" sets sizes[2] to 0x300.
bool set_spec_field(ImageLayout& image_layout, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = assignment.substr(0, eq);
  const unsigned long value = std::strtoul(assignment.c_str() + eq + 1, nullptr, 16);
  if (key == "bootloader") image_layout.bootloader_version = static_cast<std::uint16_t>(value);
  else if (key == "major") image_layout.major = static_cast<std::uint16_t>(value);
  else if (key == "minor") image_layout.minor = static_cast<std::uint16_t>(value);
  else if (key == "identity1") image_layout.identity1 = static_cast<std::uint32_t>(value);
  else if (key == "identity2") image_layout.identity2 = static_cast<std::uint32_t>(value);
  else if (key == "marker") image_layout.marker = static_cast<std::uint16_t>(value);
  else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4')
    image_layout.sizes[key[1] - '1'] = static_cast<std::uint32_t>(value);
  else if (key == "bseed") image_layout.bootloader_seed = static_cast<std::uint8_t>(value);
  else if (key == "oseed") image_layout.opcode_seed = static_cast<std::uint8_t>(value);
  else if (key == "size") image_layout.file_size = value;
  else return false;
  return true;
}

}  // namespace padmender::testing
