#pragma once
// Byte values the controllers take by role, which their documentation fixes. Until the documented
// values are at hand these are placeholders; the simulated controller of the tests answers to them.

#include <cstdint>

namespace lumetra::values {

// 0x239 flash engine: level-0 and level-1 flash-control unlock (system bank 6, registers 32 and 34).
inline constexpr std::uint8_t kLevel0Unlock = 0xA5;
inline constexpr std::uint8_t kLevel1Unlock = 0x5A;

// 0x239 CPU and restart: the CPU-hold value (system bank 6, register 125), the CPU-control key
// (system bank 0, register 124), the flash-engine enable value (system bank 4, register 24) and the
// restart key pair (system bank 1, registers 32 and 33).
inline constexpr std::uint8_t kCpuHold = 0x5A;
inline constexpr std::uint8_t kCpuControlKey = 0xAA;
inline constexpr std::uint8_t kFlashEngineEnable = 0x81;
inline constexpr std::uint8_t kRestartKey[2] = {0x55, 0xAA};

// 0x255 and 0x274 flash mode: the entry and exit pairs (system bank 1, registers 44 and 45), which
// start with the same byte.
inline constexpr std::uint8_t kFlashModeEntry[2] = {0xA5, 0x01};
inline constexpr std::uint8_t kFlashModeExit[2] = {0xA5, 0x00};

}  // namespace lumetra::values
