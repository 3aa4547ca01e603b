#include "wipeout/wipeout.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// Extents whose blocks cannot be addressed on the device, or whose blocks other files share.
constexpr uint32_t kUnsafeExtentFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                        FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                        FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                        FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;

// True when the directory lets its entries be removed: writable, on a writable file system, and
// neither immutable nor append-only.
bool DirectoryAllowsRemoval(const base::FilePath& path, const base::FilePath& dir_path) {
  base::ScopedFD dir(
      HANDLE_EINTR(open(dir_path.value().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)));
  if (!dir.is_valid()) {
    PLOG(ERROR) << "Failed to open the directory of " << path;
    return false;
  }
  if (faccessat(dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    PLOG(ERROR) << "Cannot remove " << path;
    return false;
  }
  int flags = 0;
  if (ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    // File systems without inode flags have neither of the two.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return true;
    PLOG(ERROR) << "Failed to read the flags of the directory of " << path;
    return false;
  }
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    LOG(ERROR) << "Cannot remove " << path << ": its directory is immutable or append-only";
    return false;
  }
  return true;
}

// Opens a regular file for erasure, for writing: a file that is immutable or append-only, lies on a
// read-only file system or sits in a directory it cannot be removed from is refused before anything
// of it is touched. Never follows a symbolic link and never waits (a FIFO is refused, not opened).
base::ScopedFD OpenForErasure(const base::FilePath& path, struct stat* st) {
  if (lstat(path.value().c_str(), st) != 0) {
    PLOG(ERROR) << "Failed to open " << path;
    return base::ScopedFD();
  }
  if (!S_ISREG(st->st_mode)) {
    LOG(ERROR) << "Not a regular file: " << path;
    return base::ScopedFD();
  }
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
  if (!S_ISREG(st->st_mode)) {  // replaced since the first look
    LOG(ERROR) << "Not a regular file: " << path;
    return base::ScopedFD();
  }
  if (!DirectoryAllowsRemoval(path, path.DirName())) return base::ScopedFD();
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
  // Only the ranges that hold data: zeros written over a hole would allocate it, and a large
  // sparse file would fill the file system.
  for (off_t offset = 0; offset < st.st_size;) {
    const off_t data = lseek(fd.get(), offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole up to the end
      PLOG(ERROR) << "Failed to find the data of " << path;
      return false;
    }
    if (data >= st.st_size) break;
    off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    if (hole <= data) {
      if (hole >= 0) errno = EIO;
      PLOG(ERROR) << "Failed to find the data of " << path;
      return false;
    }
    hole = std::min<off_t>(hole, st.st_size);
    if (!WriteZeros(fd.get(), data, hole)) {
      PLOG(ERROR) << "Failed to overwrite " << path;
      return false;
    }
    offset = hole;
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
