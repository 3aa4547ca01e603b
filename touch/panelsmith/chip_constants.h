#pragma once
// Values fixed by the controllers' firmware that the tool must send as they are: mode values, guard
// bytes and protection words. The simulated controllers take the same values from here.

#include <array>
#include <cstdint>

namespace panelsmith::chip {

// Generation A.
inline constexpr std::uint8_t kGenAProgramMode = 0x5A;
inline constexpr std::uint8_t kGenANormalMode = 1;
inline constexpr std::uint8_t kGenALockGuard = 0xA5;
inline constexpr std::uint8_t kGenAUnlockGuard = 0x5C;

// Generations B and C.
inline constexpr std::uint8_t kNormalMode = 1;
inline constexpr std::uint8_t kProgramMode = 0x5E;
inline constexpr std::uint8_t kUnlockMode = 0x6A;
inline constexpr std::array<std::uint8_t, 4> kRestartGuard = {0x52, 0x53, 0x54, 0x21};
inline constexpr std::uint32_t kLoaderGuard = 0x4B4C4452;

// Write-protection words: everything locked, and the ranges that W1 to W5 open.
inline constexpr std::uint16_t kLockAll = 0x00FC;
inline constexpr std::uint16_t kW1 = 0x0084;  // 0x00000-0x1FFFF
inline constexpr std::uint16_t kW2 = 0x0088;  // 0x20000-0x3FFFF
inline constexpr std::uint16_t kW3 = 0x008C;  // 0x40000-0x5FFFF
inline constexpr std::uint16_t kW4 = 0x0090;  // 0x60000-0x7EFFF
inline constexpr std::uint16_t kW5 = 0x0000;  // the whole flash

}  // namespace panelsmith::chip
