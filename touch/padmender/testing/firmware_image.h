#pragma once
// Builds touchpad firmware images for tests: header fields, section sizes and the minor version word
// where the tool reads them, the rest a byte pattern.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace padmender::testing {

struct ImageLayout {
  std::uint16_t bootloader_version = 0x0C;
  std::uint16_t major = 0x02;
  std::uint16_t minor = 0x15;
  std::uint32_t identity1 = 0x11223344;
  std::uint32_t identity2 = 0x55667788;
  std::uint16_t marker = 0xB00D;
  // S1..S4; the header lies in section 1, the minor version word at offset 0x26 of section 4.
  std::array<std::uint32_t, 4> sizes = {0x100, 0x700, 0x300, 0x200};
  std::uint8_t bootloader_seed = 1;  // pattern of the bootloader region
  std::uint8_t opcode_seed = 1;      // pattern of the op-code region
  std::size_t file_size = 0;         // 0: the end of section 4
};

std::vector<std::uint8_t> build_image(const ImageLayout& image_layout);

// Sets one key of an image layout from "key=value" (value in hex): bootloader, major, minor, identity1,
// identity2, marker, s1..s4, bseed, oseed, size. Returns false for an unknown key.
bool set_spec_field(ImageLayout& image_layout, const std::string& assignment);

}  // namespace padmender::testing
