/* The block device that holds the root file system. */
#ifndef SYSDISK_SYSDISK_H_
#define SYSDISK_SYSDISK_H_

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the root device's path ("/dev/sda3", say) into path, at most size bytes with the
 * terminating NUL. full: a device-mapper device is resolved to the device beneath it. strip: a
 * partition is replaced by its whole disk ("/dev/sda"). Returns 0 on success, otherwise an errno
 * value.
 *
 * Test hook: when the environment variable PLATFORM_SYSDISK_DEVICE is set, a value that begins
 * with "/" is reported as the device as it stands; any other value makes the call fail, with the
 * value as the error code when it is a non-zero number and with ENODEV otherwise. */
int sysdisk(char* path, size_t size, bool full, bool strip);

#ifdef __cplusplus
}
#endif

#endif /* SYSDISK_SYSDISK_H_ */
