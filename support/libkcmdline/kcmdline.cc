/*
 * Opens the image, passes the descriptor to the header walk, and turns a failed walk into its
 * message on standard error and exit status 1.
 */
#include "kcmdline/kcmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "header_walk.h"

namespace {

// Every failure ends the process; the descriptor is left to the exit.
char* FindKernelConfigFromStream(int fd, uint64_t load_address) {
  const kcmdline::WalkResult result = kcmdline::WalkKernelImage(fd, load_address);
  if (result.block == nullptr) {
    fputs(result.failure, stderr);
    exit(1);
  }
  return result.block;
}

}  // namespace

char* FindKernelConfig(const char* path, uint64_t load_address) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A null path reaches this line because open fails with EFAULT, and %s must not receive a null
    // pointer.
    fprintf(stderr, "FATAL: %s: Cannot open %s\n", __func__, path != nullptr ? path : "(null)");
    exit(1);
  }
  char* block = FindKernelConfigFromStream(fd, load_address);
  close(fd);
  return block;
}
