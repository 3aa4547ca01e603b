#pragma once
// Byte values the controllers take by role, which their documentation fixes. Until the documented
// values are at hand these are placeholders; the simulated controller of the tests answers to them.

#include <cstdint>

namespace lumetra::values {

// 0x239 flash engine: level-0 and level-1 flash-control unlock (system bank 6, registers 32 and 34).
inline constexpr std::uint8_t kLevel0Unlock = 0xA5;
inline constexpr std::uint8_t kLevel1Unlock = 0x5A;

}  // namespace lumetra::values
