// Erasing files so that their content cannot be read back from the storage device.
#ifndef WIPEOUT_WIPEOUT_H_
#define WIPEOUT_WIPEOUT_H_

#include "base/files.h"

namespace wipeout {

// Discards the file's blocks on the block device beneath it with a secure discard
// (BLKSECDISCARD), then removes the file. Fails, leaving the file in place, when the file is not a
// regular file, lies on no block device or the device offers no secure discard.
bool SecureErase(const base::FilePath& path);

// Overwrites the file's whole length with zeros, syncs it to the device, then removes the file.
bool ZeroFile(const base::FilePath& path);

// Writes back dirty data and drops the kernel's page, dentry and inode caches.
bool DropCaches();

}  // namespace wipeout

#endif  // WIPEOUT_WIPEOUT_H_
