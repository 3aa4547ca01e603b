#include "header_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kcmdline/kcmdline.h"

namespace kcmdline {
namespace {

// Key block header: its whole size is an unsigned 32-bit value at offset 16.
constexpr uint32_t kKeyblockHeaderSize = 112;
constexpr size_t kKeyblockSizeOffset = 16;
// Kernel preamble header: its whole size at offset 0, the body load address at offset 48 and the
// bootloader address at offset 56.
constexpr uint32_t kPreambleHeaderSize = 116;
constexpr size_t kPreambleSizeOffset = 0;
constexpr size_t kBodyLoadAddressOffset = 48;
constexpr size_t kBootloaderAddressOffset = 56;
// The command-line block sits this far below the bootloader in the loaded body.
constexpr uint64_t kConfigBelowBootloader = 0x2000;
constexpr size_t kScratchSize = 1024;

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t LittleEndian64(const unsigned char* p) {
  return uint64_t{LittleEndian32(p)} | uint64_t{LittleEndian32(p + 4)} << 32;
}

// Reads until count bytes have come. Returns the count so far at end of file and -1 on a read
// error; an interrupted read is an error like any other.
ssize_t ReadFully(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadExactly(int fd, void* buffer, size_t count) {
  return ReadFully(fd, buffer, count) == static_cast<ssize_t>(count);
}

// Reads and drops count bytes in pieces of at most the scratch buffer's size.
bool Skip(int fd, uint32_t count) {
  char scratch[kScratchSize];
  while (count > 0) {
    const size_t piece = std::min<size_t>(count, sizeof scratch);
    if (!ReadExactly(fd, scratch, piece)) return false;
    count -= static_cast<uint32_t>(piece);
  }
  return true;
}

template <typename... Args>
WalkResult Fail(const char* format, Args... args) {
  WalkResult result;
  snprintf(result.failure, sizeof result.failure, format, kStreamFunction, args...);
  return result;
}

}  // namespace

WalkResult WalkKernelImage(int fd, uint64_t load_address) {
  unsigned char keyblock[kKeyblockHeaderSize];
  if (!ReadExactly(fd, keyblock, sizeof keyblock)) {
    return Fail("FATAL: %s: not enough data to fill keyblock header\n");
  }
  const uint32_t keyblock_size = LittleEndian32(keyblock + kKeyblockSizeOffset);
  if (keyblock_size < kKeyblockHeaderSize || !Skip(fd, keyblock_size - kKeyblockHeaderSize)) {
    return Fail("FATAL: %s: keyblock_size advances past the end of the blob\n");
  }

  unsigned char preamble[kPreambleHeaderSize];
  if (!ReadExactly(fd, preamble, sizeof preamble)) {
    return Fail("FATAL: %s: not enough data to fill preamble\n");
  }
  const uint32_t preamble_size = LittleEndian32(preamble + kPreambleSizeOffset);
  if (preamble_size < kPreambleHeaderSize || !Skip(fd, preamble_size - kPreambleHeaderSize)) {
    return Fail("FATAL: %s: preamble_size advances past the end of the blob\n");
  }

  if (load_address == UINT64_MAX) load_address = LittleEndian64(preamble + kBodyLoadAddressOffset);
  const uint64_t bootloader_address = LittleEndian64(preamble + kBootloaderAddressOffset);
  // Worked out in 64 bits, used as a 32-bit count: a distance of 4 GiB or more wraps.
  const auto config_offset =
      static_cast<uint32_t>(bootloader_address - load_address - kConfigBelowBootloader);
  if (!Skip(fd, config_offset)) {
    const uint32_t image_offset = keyblock_size + preamble_size + config_offset;
    return Fail("FATAL: %s: params are outside of the memory blob: %x\n", image_offset);
  }

  char* block = static_cast<char*>(malloc(KCMDLINE_CONFIG_SIZE));
  if (block == nullptr) return Fail("FATAL: %s: No memory\n");
  if (!ReadExactly(fd, block, KCMDLINE_CONFIG_SIZE)) {
    free(block);
    return Fail("FATAL: %s: Cannot read kernel config\n");
  }
  WalkResult result;
  result.block = block;
  return result;
}

}  // namespace kcmdline
