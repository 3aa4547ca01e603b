#include "wipeout/wipeout.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"

namespace wipeout {

namespace {

constexpr char kDropCachesPath[] = "/proc/sys/vm/drop_caches";
// A sysfs uevent file is a few short lines.
constexpr size_t kMaxUeventSize = 4096;
// The zero-write's largest single write.
constexpr size_t kZeroChunk = 1 << 20;
// Passes of the zero-write over a file that grows meanwhile, before it gives up.
constexpr int kMaxZeroPasses = 4;

// Extents whose blocks cannot be addressed on the device, or whose blocks other files share.
constexpr uint32_t kUnsafeExtentFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                        FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                        FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                        FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;

// True when the calling process may override the sticky bit of a directory.
bool MayOverrideStickyBit() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// True when the file, as the first look saw it, can be removed from its directory, and removing
// it frees the blocks that the erasure reaches: the directory is writable, on a writable file
// system, neither immutable nor append-only, and not sticky against the caller; the file is the
// directory's own entry (no mount point, on the directory's device) and has no other name.
bool RemovableFromDirectory(const base::FilePath& path, const struct statx& file, int dir,
                            const struct stat& dir_st) {
  if (file.stx_nlink != 1) {
    LOG(ERROR) << "Cannot remove all of " << path << ": it has " << file.stx_nlink << " links";
    return false;
  }
  if ((file.stx_attributes & file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      makedev(file.stx_dev_major, file.stx_dev_minor) != dir_st.st_dev) {
    LOG(ERROR) << "Cannot remove " << path << ": it is mounted or lies on another device than "
               << "its directory";
    return false;
  }
  if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    PLOG(ERROR) << "Cannot remove " << path;
    return false;
  }
  int flags = 0;
  if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0) {
    // File systems without inode flags have neither of the two.
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) {
      PLOG(ERROR) << "Failed to read the flags of the directory of " << path;
      return false;
    }
    flags = 0;
  }
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    LOG(ERROR) << "Cannot remove " << path << ": its directory is immutable or append-only";
    return false;
  }
  const uid_t caller = geteuid();
  if ((dir_st.st_mode & S_ISVTX) && file.stx_uid != caller && dir_st.st_uid != caller &&
      !MayOverrideStickyBit()) {
    LOG(ERROR) << "Cannot remove " << path << ": its directory is sticky and neither it nor the "
               << "file belongs to the caller";
    return false;
  }
  return true;
}

// Opens a regular file for erasure, for writing. Whatever would keep the file from being removed
// afterwards, or keep its blocks in use under another name, is refused from a first look at the
// path, before the file is opened (opening for writing alone can copy a file up to another layer);
// the file opened must then be the one looked at. Never follows a symbolic link and never waits
// (a FIFO is refused, not opened).
base::ScopedFD OpenForErasure(const base::FilePath& path, struct stat* st) {
  struct statx first = {};
  if (statx(AT_FDCWD, path.value().c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_NLINK | STATX_UID | STATX_INO, &first) != 0) {
    PLOG(ERROR) << "Failed to open " << path;
    return base::ScopedFD();
  }
  if (!S_ISREG(first.stx_mode)) {
    LOG(ERROR) << "Not a regular file: " << path;
    return base::ScopedFD();
  }
  base::ScopedFD dir(HANDLE_EINTR(
      open(path.DirName().value().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)));
  struct stat dir_st;
  if (!dir.is_valid() || fstat(dir.get(), &dir_st) != 0) {
    PLOG(ERROR) << "Failed to open the directory of " << path;
    return base::ScopedFD();
  }
  if (!RemovableFromDirectory(path, first, dir.get(), dir_st)) return base::ScopedFD();
  base::ScopedFD fd(HANDLE_EINTR(
      open(path.value().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)));
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Failed to open " << path;
    return fd;
  }
  if (fstat(fd.get(), st) != 0) {
    PLOG(ERROR) << "Failed to stat " << path;
    return base::ScopedFD();
  }
  if (!S_ISREG(st->st_mode) || st->st_ino != first.stx_ino || st->st_dev != dir_st.st_dev ||
      st->st_nlink != 1) {
    LOG(ERROR) << "Cannot erase " << path << ": it changed while it was checked";
    return base::ScopedFD();
  }
  return fd;
}

bool Unlink(const base::FilePath& path) {
  if (unlink(path.value().c_str()) != 0) {
    PLOG(ERROR) << "Failed to remove " << path;
    return false;
  }
  return true;
}

// Opens the block device with the given number, found through sysfs.
base::ScopedFD OpenBlockDevice(dev_t device) {
  std::string uevent;
  const base::FilePath uevent_path(
      base::StringPrintf("/sys/dev/block/%u:%u/uevent", major(device), minor(device)));
  if (major(device) == 0 ||
      !base::ReadFileToStringWithMaxSize(uevent_path, &uevent, kMaxUeventSize)) {
    return base::ScopedFD();
  }
  base::StringPairs pairs;
  base::SplitStringIntoKeyValuePairs(uevent, '=', '\n', &pairs);
  for (const auto& [key, value] : pairs) {
    if (key == "DEVNAME" && !value.empty() && !base::FilePath(value).ReferencesParent()) {
      base::ScopedFD fd(HANDLE_EINTR(open(("/dev/" + value).c_str(), O_WRONLY | O_CLOEXEC)));
      struct stat st;
      if (fd.is_valid() && (fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
                            st.st_rdev != device)) {
        fd.reset();
      }
      return fd;
    }
  }
  return base::ScopedFD();
}

// The file's extents, with their data on the device; false when they cannot be mapped.
bool GetExtents(int fd, std::vector<struct fiemap_extent>* extents) {
  constexpr uint32_t kBatch = 64;
  std::vector<uint8_t> buffer(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
  uint64_t start = 0;
  while (true) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    if (map->fm_mapped_extents == 0) return true;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      extents->push_back(extent);
      start = extent.fe_logical + extent.fe_length;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) return true;
    }
  }
}

// Writes zeros over [start, end) of the file.
bool WriteZeros(int fd, off_t start, off_t end) {
  static const std::vector<char> zeros(kZeroChunk, 0);
  for (off_t offset = start; offset < end;) {
    const size_t chunk = static_cast<size_t>(std::min<off_t>(end - offset, kZeroChunk));
    const ssize_t written = HANDLE_EINTR(pwrite(fd, zeros.data(), chunk, offset));
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    offset += written;
  }
  return true;
}

// Writes zeros over the data in [start, end) of the file, leaving its holes as they are: zeros
// written over a hole would allocate it, and a large sparse file would fill the file system. An
// answer of the file system that does not move forward is an input/output error, never a loop.
bool ZeroData(int fd, const base::FilePath& path, off_t start, off_t end) {
  for (off_t offset = start; offset < end;) {
    const off_t data = lseek(fd, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return true;  // only a hole up to the end
    if (data < offset) {
      if (data >= 0) errno = EIO;
      PLOG(ERROR) << "Failed to find the data of " << path;
      return false;
    }
    if (data >= end) return true;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole <= data) {
      if (hole >= 0) errno = EIO;
      PLOG(ERROR) << "Failed to find the data of " << path;
      return false;
    }
    hole = std::min<off_t>(hole, end);
    if (!WriteZeros(fd, data, hole)) {
      PLOG(ERROR) << "Failed to overwrite " << path;
      return false;
    }
    offset = hole;
  }
  return true;
}

}  // namespace

bool SecureErase(const base::FilePath& path) {
  struct stat st;
  base::ScopedFD fd = OpenForErasure(path, &st);
  if (!fd.is_valid()) return false;
  std::vector<struct fiemap_extent> extents;
  if (!GetExtents(fd.get(), &extents)) {
    PLOG(ERROR) << "Failed to map the blocks of " << path;
    return false;
  }
  for (const struct fiemap_extent& extent : extents) {
    if (extent.fe_flags & kUnsafeExtentFlags) {
      LOG(ERROR) << "The blocks of " << path << " cannot be discarded one by one";
      return false;
    }
  }
  base::ScopedFD device;
  if (!extents.empty()) {
    device = OpenBlockDevice(st.st_dev);
    if (!device.is_valid()) {
      LOG(ERROR) << "No block device found beneath " << path;
      return false;
    }
  }
  for (const struct fiemap_extent& extent : extents) {
    uint64_t range[2] = {extent.fe_physical, extent.fe_length};
    if (ioctl(device.get(), BLKSECDISCARD, range) != 0) {
      PLOG(ERROR) << "Secure discard failed for " << path;
      return false;
    }
  }
  device.reset();
  fd.reset();
  return Unlink(path);
}

bool ZeroFile(const base::FilePath& path) {
  struct stat st;
  base::ScopedFD fd = OpenForErasure(path, &st);
  if (!fd.is_valid()) return false;
  // A file that grows while it is overwritten (a writer still appending) has what was added
  // overwritten too, the size taken again after each pass; one that still grows after a few passes
  // outruns the erasure, which then fails rather than remove a file whose content it left.
  off_t start = 0;
  off_t end = st.st_size;
  for (int pass = 1;; ++pass) {
    if (!ZeroData(fd.get(), path, start, end)) return false;
    if (fstat(fd.get(), &st) != 0) {
      PLOG(ERROR) << "Failed to stat " << path;
      return false;
    }
    if (st.st_size <= end) break;
    if (pass == kMaxZeroPasses) {
      LOG(ERROR) << "Failed to overwrite " << path << ": it keeps growing";
      return false;
    }
    start = end;
    end = st.st_size;
  }
  if (HANDLE_EINTR(fdatasync(fd.get())) != 0) {
    PLOG(ERROR) << "Failed to sync " << path;
    return false;
  }
  fd.reset();
  return Unlink(path);
}

bool DropCaches() {
  sync();
  if (!base::WriteFile(base::FilePath(kDropCachesPath), "3")) {
    PLOG(ERROR) << "Failed to drop caches";
    return false;
  }
  return true;
}

}  // namespace wipeout
