// Drives the header walk with arbitrary images, served from a memory file so that the walk reads
// them through the same system calls as a real image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "header_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) abort();
    written += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) abort();

  const kcmdline::WalkResult result = kcmdline::WalkKernelImage(fd, UINT64_MAX);
  // Exactly one of the two comes back, and a failure is one terminated line.
  if ((result.block == nullptr) == (result.failure[0] == '\0')) abort();
  if (result.block == nullptr && strncmp(result.failure, "FATAL: ", 7) != 0) abort();
  free(result.block);
  close(fd);
  return 0;
}
