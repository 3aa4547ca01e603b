#include "wipeout/wipeout.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"

namespace wipeout {

namespace {

constexpr char kDropCachesPath[] = "/proc/sys/vm/drop_caches";

// Extents whose blocks cannot be addressed on the device, or whose blocks other files share.
constexpr uint32_t kUnsafeExtentFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                        FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                        FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                        FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;

// Opens a regular file (never through a symbolic link).
base::ScopedFD OpenRegularFile(const base::FilePath& path, int flags, struct stat* st) {
  base::ScopedFD fd(HANDLE_EINTR(open(path.value().c_str(), flags | O_CLOEXEC | O_NOFOLLOW)));
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Failed to open " << path;
    return fd;
  }
  if (fstat(fd.get(), st) != 0) {
    PLOG(ERROR) << "Failed to stat " << path;
    fd.reset();
  } else if (!S_ISREG(st->st_mode)) {
    LOG(ERROR) << "Not a regular file: " << path;
    fd.reset();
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
  if (major(device) == 0 || !base::ReadFileToString(uevent_path, &uevent)) return base::ScopedFD();
  base::StringPairs pairs;
  base::SplitStringIntoKeyValuePairs(uevent, '=', '\n', &pairs);
  for (const auto& [key, value] : pairs) {
    if (key == "DEVNAME" && !value.empty() && !base::FilePath(value).ReferencesParent()) {
      return base::ScopedFD(
          HANDLE_EINTR(open(("/dev/" + value).c_str(), O_WRONLY | O_CLOEXEC)));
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

}  // namespace

bool SecureErase(const base::FilePath& path) {
  struct stat st;
  base::ScopedFD fd = OpenRegularFile(path, O_RDONLY, &st);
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
  base::ScopedFD device = OpenBlockDevice(st.st_dev);
  if (!extents.empty() && !device.is_valid()) {
    LOG(ERROR) << "No block device found beneath " << path;
    return false;
  }
  for (const struct fiemap_extent& extent : extents) {
    uint64_t range[2] = {extent.fe_physical, extent.fe_length};
    if (ioctl(device.get(), BLKSECDISCARD, range) != 0) {
      PLOG(ERROR) << "Secure discard failed for " << path;
      return false;
    }
  }
  return Unlink(path);
}

bool ZeroFile(const base::FilePath& path) {
  struct stat st;
  base::ScopedFD fd = OpenRegularFile(path, O_WRONLY, &st);
  if (!fd.is_valid()) return false;
  const std::vector<char> zeros(1 << 20, 0);
  for (off_t offset = 0; offset < st.st_size;) {
    const size_t chunk =
        static_cast<size_t>(std::min<off_t>(st.st_size - offset, static_cast<off_t>(zeros.size())));
    const ssize_t written = HANDLE_EINTR(pwrite(fd.get(), zeros.data(), chunk, offset));
    if (written <= 0) {
      PLOG(ERROR) << "Failed to overwrite " << path;
      return false;
    }
    offset += written;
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
