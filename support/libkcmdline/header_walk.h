// The walk through a signed kernel partition image, from its key block to the command-line block,
// reading the stream sequentially. Kept apart from the process-ending entry point so that the
// fuzzer can drive it.
#ifndef KCMDLINE_HEADER_WALK_H_
#define KCMDLINE_HEADER_WALK_H_

#include <cstdint>

namespace kcmdline {

// The name that the messages of the walk carry.
inline constexpr char kStreamFunction[] = "FindKernelConfigFromStream";

struct WalkResult {
  // KCMDLINE_CONFIG_SIZE bytes from malloc, owned by the caller; null on failure.
  char* block = nullptr;
  // On failure the whole "FATAL: " line, newline included. A fixed array, so that a failed
  // allocation can still be reported.
  char failure[128] = {};
};

// Reads the image from fd, which is positioned at the start of the key block. load_address with
// all bits set means the body load address from the preamble.
WalkResult WalkKernelImage(int fd, uint64_t load_address);

}  // namespace kcmdline

#endif  // KCMDLINE_HEADER_WALK_H_
