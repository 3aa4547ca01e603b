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
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"

namespace wipeout {

namespace {

constexpr char kDropCachesPath[] = "/proc/sys/vm/drop_caches";
// A sysfs uevent file is a few short lines, and so is a descriptor's entry in /proc/self/fdinfo
// and each of the small /proc files read here.
constexpr size_t kMaxSmallFileSize = 4096;
// An id map holds at most 340 lines of three numbers, and /proc/swaps at most 32 lines (one per
// swap area) of a path and four numbers.
constexpr size_t kMaxIdMapSize = 16384;
constexpr size_t kMaxSwapsSize = 256 * 1024;
// The zero-write's largest single write or read.
constexpr size_t kZeroChunk = 1 << 20;
// Passes of an erasure over a file that changes meanwhile (a writer still appending or rewriting
// it), before it gives up.
constexpr int kMaxPasses = 4;

// Extents whose blocks cannot be addressed on the device, or whose blocks other files share.
constexpr uint32_t kUnsafeExtentFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                        FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                        FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE |
                                        FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;

// The file being erased: the directory it was found in, held open from the first look to the
// removal so that every step works on that directory whatever its path names meanwhile, the
// file's name in it, and the file itself.
struct Target {
  base::ScopedFD dir;
  std::string name;
  base::ScopedFD file;
  struct stat st = {};  // the file as it was opened
};

bool ReadSmallFile(const std::string& path, std::string* text, size_t max_size) {
  return base::ReadFileToStringWithMaxSize(base::FilePath(path), text, max_size);
}

// True when the calling process holds CAP_FOWNER in its own user namespace.
bool HoldsFownerCapability() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Which user and group ids of the caller's user namespace name ids of the file system. Outside the
// initial namespace, an owner that has no id in the caller's namespace is reported as the overflow
// id; an owner reported so is taken as unmapped, also where the overflow id itself is mapped.
class IdMapping {
 public:
  IdMapping() {
    everything_ = MapsEverything("/proc/self/uid_map") && MapsEverything("/proc/self/gid_map");
    if (!everything_) {
      known_ = ReadId("/proc/sys/kernel/overflowuid", &overflow_uid_) &&
               ReadId("/proc/sys/kernel/overflowgid", &overflow_gid_);
    }
  }
  bool Uid(uid_t uid) const { return everything_ || (known_ && uid != overflow_uid_); }
  bool Gid(gid_t gid) const { return everything_ || (known_ && gid != overflow_gid_); }

 private:
  // The initial namespace's map: every id stands for itself.
  static bool MapsEverything(const char* path) {
    std::string map;
    if (!ReadSmallFile(path, &map, kMaxIdMapSize)) return false;
    const std::vector<std::string_view> fields = base::SplitStringPiece(
        map, base::kWhitespaceASCII, base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    return fields.size() == 3 && fields[0] == "0" && fields[1] == "0" &&
           fields[2] == "4294967295";
  }
  static bool ReadId(const char* path, unsigned* id) {
    std::string text;
    return ReadSmallFile(path, &text, kMaxSmallFileSize) &&
           base::StringToUint(base::TrimWhitespaceASCII(text, base::TRIM_ALL), id);
  }

  bool everything_ = false;
  bool known_ = false;
  unsigned overflow_uid_ = 0;
  unsigned overflow_gid_ = 0;
};

// True when the caller may remove a file from a sticky directory, as the kernel decides it: it owns
// the file or the directory, or holds CAP_FOWNER in a user namespace where the file's owner and
// group have ids of their own.
bool MayRemoveFromStickyDirectory(const struct statx& file, const struct statx& dir) {
  const IdMapping mapped;
  const uid_t caller = geteuid();
  if (file.stx_uid == caller && mapped.Uid(caller)) return true;
  if (dir.stx_uid == caller && mapped.Uid(caller)) return true;
  return HoldsFownerCapability() && mapped.Uid(file.stx_uid) && mapped.Gid(file.stx_gid);
}

// The id of the mount that the descriptor lies on: as statx reported it, or, from kernels whose
// statx has no mount id, from /proc/self/fdinfo.
bool GetMountId(int fd, const struct statx& st, uint64_t* id) {
  if (st.stx_mask & STATX_MNT_ID) {
    *id = st.stx_mnt_id;
    return true;
  }
  std::string info;
  if (!ReadSmallFile(base::StringPrintf("/proc/self/fdinfo/%d", fd), &info, kMaxSmallFileSize)) {
    return false;
  }
  for (const std::string_view line :
       base::SplitStringPiece(info, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY)) {
    constexpr std::string_view kKey = "mnt_id:";
    if (base::StartsWith(line, kKey)) {
      return base::StringToUint64(
          base::TrimWhitespaceASCII(line.substr(kKey.size()), base::TRIM_ALL), id);
    }
  }
  return false;
}

// True when the file, as the first look saw it, is the directory's own entry: no mount point, and
// on the directory's mount and device. Kernels that do not report whether a file is the root of a
// mount (before 5.8) are answered by the mount ids.
bool OnDirectorysMount(const base::FilePath& path, int look, const struct statx& file, int dir,
                       const struct statx& dir_st) {
  bool mounted = false;
  if (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    mounted = (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    uint64_t file_mount = 0;
    uint64_t dir_mount = 0;
    if (!GetMountId(look, file, &file_mount) || !GetMountId(dir, dir_st, &dir_mount)) {
      LOG(ERROR) << "Cannot remove " << path << ": its mount cannot be told";
      return false;
    }
    mounted = file_mount != dir_mount;
  }
  if (mounted || file.stx_dev_major != dir_st.stx_dev_major ||
      file.stx_dev_minor != dir_st.stx_dev_minor) {
    LOG(ERROR) << "Cannot remove " << path << ": it is mounted or lies on another device than "
               << "its directory";
    return false;
  }
  return true;
}

// The text with each "\ooo" (three octal digits) replaced by the byte it stands for.
std::string UnescapeOctal(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when the file is a swap file in use: the kernel holds its blocks, and it cannot be removed.
// The swap files in use are those that /proc/swaps names as files (with " ", tabs, new lines and
// "\" as octal escapes).
bool IsActiveSwapFile(const struct statx& file) {
  std::string swaps;
  if (!ReadSmallFile("/proc/swaps", &swaps, kMaxSwapsSize)) return false;
  const std::vector<std::string_view> lines =
      base::SplitStringPiece(swaps, "\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is a header
    // The name, the type ("file" or "partition"), then numbers.
    const std::vector<std::string_view> fields = base::SplitStringPiece(
        lines[i], base::kWhitespaceASCII, base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
    if (fields.size() < 2 || fields[1] != "file") continue;
    const std::string name = UnescapeOctal(fields[0]);
    struct stat st;
    if (fstatat(AT_FDCWD, name.c_str(), &st, AT_NO_AUTOMOUNT) == 0 && S_ISREG(st.st_mode) &&
        st.st_ino == file.stx_ino &&
        st.st_dev == makedev(file.stx_dev_major, file.stx_dev_minor)) {
      return true;
    }
  }
  return false;
}

// True when the file, as the first look saw it, can be removed from its directory, and removing
// it frees the blocks that the erasure reaches: the directory is writable, on a writable file
// system, neither immutable nor append-only, and not sticky against the caller; the file is the
// directory's own entry, has no other name and is no swap file in use.
bool RemovableFromDirectory(const base::FilePath& path, int look, const struct statx& file,
                            int dir, const struct statx& dir_st) {
  if (file.stx_nlink != 1) {
    LOG(ERROR) << "Cannot remove all of " << path << ": it has " << file.stx_nlink << " links";
    return false;
  }
  if (!OnDirectorysMount(path, look, file, dir, dir_st)) return false;
  if (IsActiveSwapFile(file)) {
    LOG(ERROR) << "Cannot remove " << path << ": it is a swap file in use";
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
  if ((dir_st.stx_mode & S_ISVTX) && !MayRemoveFromStickyDirectory(file, dir_st)) {
    LOG(ERROR) << "Cannot remove " << path << ": its directory is sticky and neither it nor the "
               << "file belongs to the caller";
    return false;
  }
  return true;
}

// Opens a regular file for erasure with the access mode given. Whatever would keep the file from
// being removed afterwards, or keep its blocks in use under another name, is refused from a first
// look at the name in its directory, before the file is opened (opening for writing alone can
// copy a file up to another layer); the file opened is then the one looked at. Never follows a
// symbolic link at the name, and never opens anything but a regular file (a FIFO or a device is
// refused, not opened).
bool OpenForErasure(const base::FilePath& path, int access_mode, Target* target) {
  target->dir.reset(HANDLE_EINTR(
      open(path.DirName().value().c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)));
  if (!target->dir.is_valid()) {
    PLOG(ERROR) << "Failed to open the directory of " << path;
    return false;
  }
  const int dir = target->dir.get();
  target->name = path.BaseName().value();
  // "file/" names no regular file, as the kernel would answer it.
  if (path.value().size() > 1 && path.value().back() == '/') target->name += '/';
  const base::ScopedFD look(
      HANDLE_EINTR(openat(dir, target->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)));
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                             STATX_INO | STATX_MNT_ID;
  struct statx first = {};
  if (!look.is_valid() || statx(look.get(), "", AT_EMPTY_PATH, kMask, &first) != 0) {
    PLOG(ERROR) << "Failed to open " << path;
    return false;
  }
  if (!S_ISREG(first.stx_mode)) {
    LOG(ERROR) << "Not a regular file: " << path;
    return false;
  }
  struct statx dir_st = {};
  if (statx(dir, "", AT_EMPTY_PATH, kMask, &dir_st) != 0) {
    PLOG(ERROR) << "Failed to open the directory of " << path;
    return false;
  }
  if (!RemovableFromDirectory(path, look.get(), first, dir, dir_st)) return false;
  // The very file looked at, reopened through its descriptor.
  const std::string reopen = base::StringPrintf("/proc/self/fd/%d", look.get());
  target->file.reset(
      HANDLE_EINTR(open(reopen.c_str(), access_mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
  if (!target->file.is_valid()) {
    PLOG(ERROR) << "Failed to open " << path;
    return false;
  }
  struct stat* st = &target->st;
  if (fstat(target->file.get(), st) != 0) {
    PLOG(ERROR) << "Failed to stat " << path;
    return false;
  }
  if (!S_ISREG(st->st_mode) || st->st_ino != first.stx_ino ||
      st->st_dev != makedev(dir_st.stx_dev_major, dir_st.stx_dev_minor) || st->st_nlink != 1) {
    LOG(ERROR) << "Cannot erase " << path << ": it changed while it was checked";
    return false;
  }
  return true;
}

// Removes the erased file from the directory it was found in, provided its name there still names
// the file that was erased, and nothing else.
bool RemoveErased(const base::FilePath& path, const Target& target) {
  struct stat now;
  if (fstatat(target.dir.get(), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    PLOG(ERROR) << "Failed to remove " << path;
    return false;
  }
  if (now.st_dev != target.st.st_dev || now.st_ino != target.st.st_ino || now.st_nlink != 1) {
    LOG(ERROR) << "Cannot remove " << path << ": it no longer names the file that was erased";
    return false;
  }
  if (unlinkat(target.dir.get(), target.name.c_str(), 0) != 0) {
    PLOG(ERROR) << "Failed to remove " << path;
    return false;
  }
  return true;
}

bool Stat(int fd, const base::FilePath& path, struct stat* st) {
  if (fstat(fd, st) != 0) {
    PLOG(ERROR) << "Failed to stat " << path;
    return false;
  }
  return true;
}

// True when nothing wrote to the file between the two looks.
bool Unchanged(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Opens the block device with the given number, found through sysfs.
base::ScopedFD OpenBlockDevice(dev_t device) {
  std::string uevent;
  const std::string uevent_path =
      base::StringPrintf("/sys/dev/block/%u:%u/uevent", major(device), minor(device));
  if (major(device) == 0 || !ReadSmallFile(uevent_path, &uevent, kMaxSmallFileSize)) {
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
  extents->clear();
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

bool SameExtents(const std::vector<struct fiemap_extent>& a,
                 const std::vector<struct fiemap_extent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const struct fiemap_extent& x, const struct fiemap_extent& y) {
                      return x.fe_logical == y.fe_logical && x.fe_physical == y.fe_physical &&
                             x.fe_length == y.fe_length && x.fe_flags == y.fe_flags;
                    });
}

const std::vector<char>& Zeros() {
  static const std::vector<char> zeros(kZeroChunk, 0);
  return zeros;
}

// Writes zeros over [start, end) of the file.
bool WriteZeros(int fd, off_t start, off_t end) {
  for (off_t offset = start; offset < end;) {
    const size_t chunk = static_cast<size_t>(std::min<off_t>(end - offset, kZeroChunk));
    const ssize_t written = HANDLE_EINTR(pwrite(fd, Zeros().data(), chunk, offset));
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    offset += written;
  }
  return true;
}

// Calls visit(from, to) for each range of data in [start, end) of the file, skipping its holes,
// until visit returns false. An answer of the file system that does not move forward is an
// input/output error, never a loop. False when the data cannot be found or visit returned false.
template <typename Visit>
bool ForEachDataRange(int fd, const base::FilePath& path, off_t start, off_t end, Visit visit) {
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
    if (!visit(data, hole)) return false;
    offset = hole;
  }
  return true;
}

// Writes zeros over the data in [start, end) of the file, leaving its holes as they are: zeros
// written over a hole would allocate it, and a large sparse file would fill the file system.
bool ZeroData(int fd, const base::FilePath& path, off_t start, off_t end) {
  return ForEachDataRange(fd, path, start, end, [&](off_t from, off_t to) {
    if (WriteZeros(fd, from, to)) return true;
    PLOG(ERROR) << "Failed to overwrite " << path;
    return false;
  });
}

// Reads the data in [0, end) of the file back: *zeros tells whether it holds nothing but zeros.
// False when it cannot be read.
bool ReadsBackZeros(int fd, const base::FilePath& path, off_t end, bool* zeros) {
  *zeros = true;
  std::vector<char> buffer(kZeroChunk);
  const bool read = ForEachDataRange(fd, path, 0, end, [&](off_t from, off_t to) {
    for (off_t offset = from; offset < to;) {
      const size_t chunk = static_cast<size_t>(std::min<off_t>(to - offset, kZeroChunk));
      const ssize_t got = HANDLE_EINTR(pread(fd, buffer.data(), chunk, offset));
      if (got < 0) {
        PLOG(ERROR) << "Failed to read " << path << " back";
        return false;
      }
      // Cut short: the file shrank meanwhile, which is a change too.
      if (got == 0 || memcmp(buffer.data(), Zeros().data(), static_cast<size_t>(got)) != 0) {
        *zeros = false;
        return false;
      }
      offset += got;
    }
    return true;
  });
  return read || !*zeros;
}

}  // namespace

bool SecureErase(const base::FilePath& path) {
  Target target;
  if (!OpenForErasure(path, O_WRONLY, &target)) return false;
  const int fd = target.file.get();
  // A writer may rewrite or add blocks while they are discarded, and what it wrote can reach the
  // device after the discard: the file is looked at and mapped again after each pass, and a file
  // that changed is discarded again, up to a few passes.
  struct stat st = target.st;
  std::vector<struct fiemap_extent> extents;
  if (!GetExtents(fd, &extents)) {
    PLOG(ERROR) << "Failed to map the blocks of " << path;
    return false;
  }
  base::ScopedFD device;
  for (int pass = 1;; ++pass) {
    for (const struct fiemap_extent& extent : extents) {
      if (extent.fe_flags & kUnsafeExtentFlags) {
        LOG(ERROR) << "The blocks of " << path << " cannot be discarded one by one";
        return false;
      }
    }
    if (!extents.empty() && !device.is_valid()) {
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
    struct stat now;
    std::vector<struct fiemap_extent> now_extents;
    if (!Stat(fd, path, &now)) return false;
    if (!GetExtents(fd, &now_extents)) {
      PLOG(ERROR) << "Failed to map the blocks of " << path;
      return false;
    }
    if (Unchanged(st, now) && SameExtents(extents, now_extents)) break;
    if (pass == kMaxPasses) {
      LOG(ERROR) << "Failed to discard the blocks of " << path << ": it keeps changing";
      return false;
    }
    st = now;
    extents = std::move(now_extents);
  }
  device.reset();
  return RemoveErased(path, target);
}

bool ZeroFile(const base::FilePath& path) {
  Target target;
  if (!OpenForErasure(path, O_RDWR, &target)) return false;
  const int fd = target.file.get();
  // A file that grows while it is overwritten (a writer still appending) has what was added
  // overwritten too, the size taken again after each pass. A file that no longer grows is synced
  // and read back: data that is not zeros, or a change while it was read, means a writer rewrote
  // it, and it is overwritten again. One that still changes after a few passes outruns the
  // erasure, which then fails rather than remove a file whose content it left.
  struct stat st = target.st;
  off_t start = 0;
  off_t end = st.st_size;
  for (int pass = 1;; ++pass) {
    if (!ZeroData(fd, path, start, end)) return false;
    if (!Stat(fd, path, &st)) return false;
    const bool grew = st.st_size > end;
    if (!grew) {
      if (HANDLE_EINTR(fdatasync(fd)) != 0) {
        PLOG(ERROR) << "Failed to sync " << path;
        return false;
      }
      bool zeros = false;
      struct stat after;
      if (!ReadsBackZeros(fd, path, st.st_size, &zeros) || !Stat(fd, path, &after)) return false;
      if (zeros && Unchanged(st, after)) break;
      st = after;
    }
    if (pass == kMaxPasses) {
      LOG(ERROR) << "Failed to overwrite " << path
                 << (grew ? ": it keeps growing" : ": it keeps changing");
      return false;
    }
    start = grew ? end : 0;
    end = st.st_size;
  }
  return RemoveErased(path, target);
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
