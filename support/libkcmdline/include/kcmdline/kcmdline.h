/* Reads the kernel command line out of a signed kernel partition image. */
#ifndef KCMDLINE_KCMDLINE_H_
#define KCMDLINE_KCMDLINE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The size of the command-line block that FindKernelConfig returns. */
#define KCMDLINE_CONFIG_SIZE 4096

/* Streams the image at path (a file, a block device or a pipe) through its key block and kernel
 * preamble and returns a newly allocated copy of the KCMDLINE_CONFIG_SIZE-byte command-line block,
 * which the caller frees with free(). The block lies (bootloader address - load address - 0x2000)
 * bytes into the kernel body; load_address with all bits set means the body load address that the
 * preamble holds.
 *
 * Never returns without a block: on any failure it prints a line beginning "FATAL: " on standard
 * error and ends the process with exit status 1. */
char* FindKernelConfig(const char* path, uint64_t load_address)
    __attribute__((visibility("default")));

#ifdef __cplusplus
}
#endif

#endif /* KCMDLINE_KCMDLINE_H_ */
