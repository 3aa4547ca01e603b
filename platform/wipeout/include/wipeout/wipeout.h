// Erasing files so that their content cannot be read back from the storage device.
#ifndef WIPEOUT_WIPEOUT_H_
#define WIPEOUT_WIPEOUT_H_

#include "base/files.h"

namespace wipeout {

// Both erasures refuse, before any block is touched, a file they could not remove afterwards or
// whose blocks would stay in use: not a regular file, more than one link, a mount point or on
// another device than its directory, immutable or append-only, in a directory that is read-only,
// immutable, append-only or sticky against the caller.
//
// The file's directory is held open from the first look to the removal, and the file is removed
// from it only while its name there still names the file that was erased; otherwise the erasure
// fails and removes nothing. A file that a writer changes meanwhile is erased again, a few passes
// at most; one that still changes fails the erasure and is kept.

// Discards the file's blocks on the block device beneath it with a secure discard
// (BLKSECDISCARD), then removes the file. Fails, leaving the file in place, when the file is
// refused, lies on no block device, shares blocks with other files or the device offers no secure
// discard.
bool SecureErase(const base::FilePath& path);

// Overwrites the file's data with zeros (what it gains meanwhile too), syncs it to the device,
// reads it back, then removes the file.
bool ZeroFile(const base::FilePath& path);

// Writes back dirty data and drops the kernel's page, dentry and inode caches.
bool DropCaches();

}  // namespace wipeout

#endif  // WIPEOUT_WIPEOUT_H_
