#pragma once
// A simulated generation-C controller (KQT5350): generation B's simulator with generation C's report
// table, plus the ROM signature and fourcc in the 0xF2 reply, the parameter information words, block
// access to the parameter sections (blocks 8 and 9) and the section checksum.
//
// Assumptions beyond those of SimGenB: block data reports (0x0B) hand out the selected block 63 bytes
// at a time from its start; the parameter information word w2 is the primary section's size and w4 is
// 1 when an extended section is present (w0, w1 and w3 carry values of their own); the section
// checksum is the signature from the seed over the first `length` bytes of block 8 and takes as
// long as a flash checksum.

#include <array>
#include <cstring>

#include "sim_gen_b.h"

namespace panelsmith::testing {

inline constexpr std::array<std::uint8_t, 8> kRom5350A = {0xab, 0x85, 0xc0, 0xe8, 0x2b, 0x20, 0xe8, 0x11};

// A parameter section: header checksums made to check out unless `raw`.
inline Bytes parameter_section(const Bytes& payload, bool zero_words = false) {
  Bytes s(16, 0);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  s[8] = 0x35;
  s.insert(s.end(), payload.begin(), payload.end());
  if (!zero_words) {
    const std::uint16_t header = kzf_signature(0, s.data() + 4, 12);
    const std::uint16_t body = kzf_signature(header, payload.data(), payload.size());
    s[0] = static_cast<std::uint8_t>(body);
    s[1] = static_cast<std::uint8_t>(body >> 8);
    s[2] = static_cast<std::uint8_t>(header);
    s[3] = static_cast<std::uint8_t>(header >> 8);
  }
  return s;
}

class SimGenC : public SimGenB {
 public:
  SimGenC() : SimGenB(true) {
    set_rom(kRom5350A);
    std::memcpy(f2.data() + 17, "KQT5350-PN-00001", 16);
    std::memcpy(f2.data() + 41, "KQTF", 4);
    primary = parameter_section(pattern_bytes(100));
  }

  void set_rom(const std::array<std::uint8_t, 8>& rom) { std::copy(rom.begin(), rom.end(), f2.begin() + 33); }
  void set_fourcc(const char* fourcc) {
    std::memcpy(f2.data() + 41, fourcc, 4);
    isp = std::memcmp(fourcc, "ISP", 3) == 0;
  }

  Bytes primary;   // block 8
  Bytes extended;  // block 9 (empty: size 0)
  bool has_extended = false;
  std::int64_t extended_size = -1;  // the size block access 9 answers; -1: that of `extended`
  int section_checksums = 0;

  static Bytes pattern_bytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return b;
  }

 protected:
  bool other_request(const Bytes& r) override {
    switch (r[1]) {
      case 0xCD: {
        answer_.assign(10, 0);
        put(answer_, 0, 0x0A01, 2);
        put(answer_, 2, 0x0B02, 2);
        put(answer_, 4, static_cast<std::uint32_t>(primary.size()), 2);
        put(answer_, 6, 0x0D04, 2);
        put(answer_, 8, has_extended ? 1 : 0, 2);
        return true;
      }
      case 0xE0: {
        block_ = r[2];
        offset_ = 0;
        const Bytes& b = block_ == 8 ? primary : extended;
        answer_ = {block_};
        const bool size_given = block_ == 9 && extended_size >= 0;
        put(answer_, 1, static_cast<std::uint32_t>(size_given ? extended_size : b.size()), 3);
        return true;
      }
      case 0xE3: {
        ++section_checksums;
        const std::uint32_t n = le(r, 2, 3);
        checksum_ = kzf_signature(static_cast<std::uint16_t>(le(r, 5, 2)), primary.data(),
                                  std::min<std::size_t>(n, primary.size()));
        run_for_ms(checksum_ms);
        return true;
      }
      default:
        return false;
    }
  }

  Bytes get_other_report(std::uint8_t id, Bytes r) override {
    if (id != 0x0B) return r;
    const Bytes& b = block_ == 8 ? primary : extended;
    for (std::size_t i = 0; i < 63 && offset_ < b.size(); ++i) r[1 + i] = b[offset_++];
    return r;
  }

 private:
  std::uint8_t block_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace panelsmith::testing
