/* Preloaded into wipeout by its black-box test: records every call wipeout makes on the files it
 * erases, the block device and the cache-drop file, one line each, and can make one of them fail.
 *
 *   ERASE_SHIM_RECORD     file the lines are appended to (nothing is recorded without it)
 *   ERASE_SHIM_FAIL_AT    N: the Nth call that can fail (counted from 1) fails ...
 *   ERASE_SHIM_FAIL_CALL  ... counting only the calls whose line begins with these words (for
 *                         example "fstat /x/f" or "ioctl /dev/loop0 BLKSECDISCARD"), so that the
 *                         failure's place does not move with calls whose number varies
 *   ERASE_SHIM_FAIL_MODE  "error" (default): with EIO; "short": a pwrite or write does half its
 *                         bytes (at least one) and reports that count
 *   ERASE_SHIM_SECDISCARD "1": BLKSECDISCARD on a block device is served here as a device with
 *                         secure discard would: the range must lie on 512-byte boundaries inside
 *                         the device, and the descriptor must be open for writing (else EINVAL or
 *                         EBADF, as the kernel answers); the range then reads back as zeros.
 *                         Otherwise the request goes to the kernel (a loop device refuses it).
 *   ERASE_SHIM_GROW_AT    N: right after the Nth pwrite (counted from 1), a writer of its own
 *                         appends ERASE_SHIM_GROW_TEXT and a newline to the written file ...
 *   ERASE_SHIM_GROW_COUNT ... and after the following ones, this many in all (default 1); each
 *                         append is recorded as "append <path> <bytes>"
 *   ERASE_SHIM_HOOK       a shell command run right after a call (without the shim), as another
 *                         process changing the file or its directory meanwhile would; recorded
 *                         as "hook", or "hook = <wait status>" when the command failed ...
 *   ERASE_SHIM_HOOK_CALL  ... after the calls whose line begins with these words ("pwrite",
 *                         "pread", "ioctl /dev/loop0 BLKSECDISCARD"; only those calls run it) ...
 *   ERASE_SHIM_HOOK_AT    ... from the Nth of them on (default 1) ...
 *   ERASE_SHIM_HOOK_COUNT ... this many times (default 1)
 *   ERASE_SHIM_STATX      "no-mount-root": statx reports no STATX_ATTR_MOUNT_ROOT, as kernels
 *                         before 5.8 do; "no-mount-id": nor a mount id (STATX_MNT_ID), as those
 *                         kernels do not either
 *
 * Lines name a descriptor by the path it was opened with: a name opened relative to a recorded
 * directory is "<directory>/<name>", and a descriptor reopened through /proc/self/fd/<n> takes the
 * path of <n> (the open is recorded as "reopen <path> <flags>"). Opens of other paths (the
 * system-log stand-in, libraries) are followed but not recorded, except that every open is
 * recorded when its path lies under ERASE_SHIM_ROOT or under /dev, /sys/dev/block or /proc/sys/vm.
 * At exit, a line "open at exit <path>" names each recorded descriptor never closed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../testing/shim_common.h"

static int calls;
static int pwrites;

static void record(const char *format, ...) {
	va_list args;
	va_start(args, format);
	shim_record_line("ERASE_SHIM_RECORD", format, args);
	va_end(args);
}

/* True when the line begins with the words in the environment variable (or it is unset). */
static int names_call(const char *line, const char *env) {
	const char *call = getenv(env);
	if (!call || !*call)
		return 1;
	size_t length = strlen(call);
	return strncmp(line, call, length) == 0 && (line[length] == '\0' || line[length] == ' ');
}

/* Counts a call that can fail, given its line; true when this one is to fail. */
static int failing(const char *line) {
	const char *at = getenv("ERASE_SHIM_FAIL_AT");
	if (!names_call(line, "ERASE_SHIM_FAIL_CALL"))
		return 0;
	return ++calls == (at ? atoi(at) : 0);
}

/* Runs ERASE_SHIM_HOOK after the call of this line when it is one that the hook follows. */
static void hook(const char *line) {
	static int hooked;
	const char *command = getenv("ERASE_SHIM_HOOK");
	const char *at = getenv("ERASE_SHIM_HOOK_AT");
	const char *count = getenv("ERASE_SHIM_HOOK_COUNT");
	if (!command || !*command || !names_call(line, "ERASE_SHIM_HOOK_CALL"))
		return;
	const int first = at ? atoi(at) : 1;
	++hooked;
	if (hooked < first || hooked >= first + (count ? atoi(count) : 1))
		return;
	int saved = errno;
	pid_t child = fork();
	if (child == 0) {
		unsetenv("LD_PRELOAD");
		execl("/bin/sh", "sh", "-c", command, (char *)NULL);
		_exit(127);
	}
	int status = -1;
	if (child > 0)
		while (waitpid(child, &status, 0) < 0 && errno == EINTR)
			;
	if (status == 0)
		record("hook");
	else
		record("hook = %d", status);
	errno = saved;
}

static int short_mode(void) {
	const char *mode = getenv("ERASE_SHIM_FAIL_MODE");
	return mode && strcmp(mode, "short") == 0;
}

static int traced_path(const char *path) {
	const char *root = getenv("ERASE_SHIM_ROOT");
	const char *log = getenv("PLATFORM_LOG_FILE");
	if (log && strcmp(path, log) == 0)
		return 0;
	static const char *const fixed[] = {"/dev/", "/sys/dev/block/", "/proc/sys/vm/"};
	if (root && *root && strncmp(path, root, strlen(root)) == 0)
		return 1;
	for (size_t i = 0; i < sizeof(fixed) / sizeof(fixed[0]); ++i) {
		if (strncmp(path, fixed[i], strlen(fixed[i])) == 0)
			return 1;
	}
	return 0;
}

/* Opens and records as "<call> <name> <flags>", following the descriptor as <name>. */
static int recorded_open(const char *call, const char *name, int dirfd, const char *path, int flags,
			 mode_t mode) {
	char text[256], line[4352];
	shim_flag_text(flags, text, sizeof(text));
	snprintf(line, sizeof(line), "%s %s %s", call, name, text);
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
	record("%s%s", line, fd < 0 ? " = error" : "");
	track(fd, name);
	return fd;
}

static int shim_open(const char *path, int flags, mode_t mode) {
	int reopened;
	char end;
	if (sscanf(path, "/proc/self/fd/%d%c", &reopened, &end) == 1 && fd_path(reopened)) {
		char name[4096];
		snprintf(name, sizeof(name), "%s", fd_path(reopened));
		return recorded_open("reopen", name, AT_FDCWD, path, flags, mode);
	}
	if (!traced_path(path))
		return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
	return recorded_open("open", path, AT_FDCWD, path, flags, mode);
}

/* "<directory>/<name>" for a name relative to a followed directory; NULL otherwise. */
static const char *relative_path(int dirfd, const char *name, char *out, size_t size) {
	const char *dir = fd_path(dirfd);
	if (!dir || name[0] == '/')
		return NULL;
	snprintf(out, size, "%s/%s", dir, name);
	return out;
}

/* Takes the mode argument of an open call, there only when the flags create a file. */
#define TAKE_OPEN_MODE(flags, mode)                          \
	do {                                                 \
		if ((flags) & (O_CREAT | O_TMPFILE)) {       \
			va_list args;                        \
			va_start(args, flags);               \
			(mode) = va_arg(args, mode_t);       \
			va_end(args);                        \
		}                                            \
	} while (0)

int openat(int dirfd, const char *path, int flags, ...) {
	mode_t mode = 0;
	TAKE_OPEN_MODE(flags, mode);
	if (dirfd == AT_FDCWD)
		return shim_open(path, flags, mode);
	char name[4096];
	if (!relative_path(dirfd, path, name, sizeof(name)))
		return (int)syscall(SYS_openat, dirfd, path, flags, mode);
	return recorded_open("openat", name, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int open(const char *path, int flags, ...) {
	mode_t mode = 0;
	TAKE_OPEN_MODE(flags, mode);
	return shim_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int close(int fd) {
	const char *path = fd_path(fd);
	if (path) {
		record("close %s", path);
		untrack(fd);
	}
	return NEXT(close)(fd);
}

/* Records a call on a followed path or descriptor as "<name> <path>"; true when it is to fail. */
static int failing_on(const char *name, const char *path) {
	char line[4352];
	snprintf(line, sizeof(line), "%s %s", name, path);
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return 1;
	}
	record("%s", line);
	return 0;
}

int fstat(int fd, struct stat *st) {
	const char *path = fd_path(fd);
	if (path && failing_on("fstat", path))
		return -1;
	return NEXT(fstat)(fd, st);
}

/* The path a call on (dirfd, path) names, when it is followed; NULL otherwise. */
static const char *at_path(int dirfd, const char *path, int flags, char *out, size_t size) {
	if ((flags & AT_EMPTY_PATH) && path[0] == '\0')
		return fd_path(dirfd);
	if (dirfd == AT_FDCWD || path[0] == '/')
		return traced_path(path) ? path : NULL;
	return relative_path(dirfd, path, out, size);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st) {
	char name[4096];
	const char *target = at_path(dirfd, path, flags, name, sizeof(name));
	if (target && failing_on("statx", target))
		return -1;
	int result = NEXT(statx)(dirfd, path, flags, mask, st);
	const char *old = getenv("ERASE_SHIM_STATX");
	if (result == 0 && old && (strcmp(old, "no-mount-root") == 0 || strcmp(old, "no-mount-id") == 0)) {
		st->stx_attributes &= ~(__u64)STATX_ATTR_MOUNT_ROOT;
		st->stx_attributes_mask &= ~(__u64)STATX_ATTR_MOUNT_ROOT;
		if (strcmp(old, "no-mount-id") == 0) {
			st->stx_mask &= ~STATX_MNT_ID;
			st->stx_mnt_id = 0;
		}
	}
	return result;
}

int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
	char name[4096];
	const char *target = at_path(dirfd, path, flags, name, sizeof(name));
	if (target && failing_on("fstatat", target))
		return -1;
	return NEXT(fstatat)(dirfd, path, st, flags);
}

int unlinkat(int dirfd, const char *path, int flags) {
	char name[4096];
	const char *target = at_path(dirfd, path, 0, name, sizeof(name));
	if (target && failing_on("unlinkat", target))
		return -1;
	return NEXT(unlinkat)(dirfd, path, flags);
}

int faccessat(int dirfd, const char *path, int mode, int flags) {
	const char *dir = fd_path(dirfd);
	if (!dir)
		return NEXT(faccessat)(dirfd, path, mode, flags);
	char line[4352];
	snprintf(line, sizeof(line), "faccessat %s/%s %d", dir, path, mode);
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	record("%s", line);
	return NEXT(faccessat)(dirfd, path, mode, flags);
}

/* A secure discard as a device that offers it does it. The kernel refuses writes to a mounted
 * device, so the range is zeroed in the loop device's backing file, which is what the device
 * reads back. */
static int secure_discard(int fd, const uint64_t range[2]) {
	struct stat st;
	uint64_t size;
	if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
		errno = ENOTTY;
		return -1;
	}
	if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
		errno = EBADF;
		return -1;
	}
	if (syscall(SYS_ioctl, fd, BLKGETSIZE64, &size) != 0)
		return -1;
	if (range[0] % 512 || range[1] % 512 || range[0] > size || range[1] > size - range[0]) {
		errno = EINVAL;
		return -1;
	}
	char link[128], backing[4096];
	snprintf(link, sizeof(link), "/sys/dev/block/%u:%u/loop/backing_file", major(st.st_rdev),
		 minor(st.st_rdev));
	int link_fd = (int)syscall(SYS_open, link, O_RDONLY | O_CLOEXEC);
	if (link_fd < 0)
		return -1;
	ssize_t length = syscall(SYS_read, link_fd, backing, sizeof(backing) - 1);
	syscall(SYS_close, link_fd);
	if (length <= 1) {
		errno = EIO;
		return -1;
	}
	backing[length - 1] = '\0'; /* the trailing newline */
	int image = (int)syscall(SYS_open, backing, O_WRONLY | O_CLOEXEC);
	if (image < 0)
		return -1;
	static char zeros[1 << 16];
	for (uint64_t done = 0; done < range[1];) {
		uint64_t chunk = range[1] - done < sizeof(zeros) ? range[1] - done : sizeof(zeros);
		ssize_t n = syscall(SYS_pwrite64, image, zeros, (size_t)chunk, (off_t)(range[0] + done));
		if (n <= 0) {
			syscall(SYS_close, image);
			errno = EIO;
			return -1;
		}
		done += (uint64_t)n;
	}
	int result = (int)syscall(SYS_fsync, image);
	syscall(SYS_close, image);
	return result;
}

int ioctl(int fd, unsigned long request, ...) {
	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);
	const char *path = fd_path(fd);
	int (*next)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
	if (!path || (request != BLKSECDISCARD && request != FS_IOC_FIEMAP && request != FS_IOC_GETFLAGS))
		return next(fd, request, arg);
	char line[4352];
	if (request == BLKSECDISCARD) {
		const uint64_t *range = arg;
		snprintf(line, sizeof(line), "ioctl %s BLKSECDISCARD %llu %llu", path,
			 (unsigned long long)range[0], (unsigned long long)range[1]);
	} else if (request == FS_IOC_FIEMAP) {
		const struct fiemap *map = arg;
		snprintf(line, sizeof(line), "ioctl %s FS_IOC_FIEMAP %llu", path,
			 (unsigned long long)map->fm_start);
	} else {
		snprintf(line, sizeof(line), "ioctl %s FS_IOC_GETFLAGS", path);
	}
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	record("%s", line);
	const char *simulate = getenv("ERASE_SHIM_SECDISCARD");
	int result;
	if (request == BLKSECDISCARD && simulate && strcmp(simulate, "1") == 0)
		result = secure_discard(fd, arg);
	else
		result = next(fd, request, arg);
	if (request == BLKSECDISCARD && result == 0)
		hook(line);
	return result;
}

off_t lseek(int fd, off_t offset, int whence) {
	const char *path = fd_path(fd);
	if (!path || (whence != SEEK_DATA && whence != SEEK_HOLE))
		return NEXT(lseek)(fd, offset, whence);
	char line[4352];
	snprintf(line, sizeof(line), "lseek %s %s %lld", path, whence == SEEK_DATA ? "SEEK_DATA" : "SEEK_HOLE",
		 (long long)offset);
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	off_t result = NEXT(lseek)(fd, offset, whence);
	if (result < 0)
		record("%s = %s", line, strerrorname_np(errno));
	else
		record("%s = %lld", line, (long long)result);
	return result;
}
off_t lseek64(int fd, off_t offset, int whence) __attribute__((alias("lseek")));

/* The writer of ERASE_SHIM_GROW_AT: appends to the file after the pwrites it names. */
static void grow(const char *path) {
	const char *at = getenv("ERASE_SHIM_GROW_AT");
	const char *count = getenv("ERASE_SHIM_GROW_COUNT");
	const char *text = getenv("ERASE_SHIM_GROW_TEXT");
	const int first = at ? atoi(at) : 0;
	++pwrites;
	if (!text || first <= 0 || pwrites < first || pwrites >= first + (count ? atoi(count) : 1))
		return;
	int fd = (int)syscall(SYS_open, path, O_WRONLY | O_APPEND | O_CLOEXEC);
	if (fd < 0)
		return;
	char line[4096];
	int length = snprintf(line, sizeof(line), "%s\n", text);
	if (length > 0 && length < (int)sizeof(line) && syscall(SYS_write, fd, line, (size_t)length) == length)
		record("append %s %d", path, length);
	syscall(SYS_close, fd);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
	const char *path = fd_path(fd);
	if (!path)
		return NEXT(pwrite)(fd, data, size, offset);
	char line[4352];
	snprintf(line, sizeof(line), "pwrite %s %lld %zu", path, (long long)offset, size);
	ssize_t written;
	if (failing(line)) {
		if (!short_mode() || size <= 1) {
			record("%s = FAIL", line);
			errno = EIO;
			return -1;
		}
		record("%s = SHORT", line);
		written = NEXT(pwrite)(fd, data, size / 2, offset);
	} else {
		record("%s", line);
		written = NEXT(pwrite)(fd, data, size, offset);
	}
	if (written > 0) {
		grow(path);
		hook(line);
	}
	return written;
}
ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) __attribute__((alias("pwrite")));

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
	const char *path = fd_path(fd);
	if (!path)
		return NEXT(pread)(fd, data, size, offset);
	char line[4352];
	snprintf(line, sizeof(line), "pread %s %lld %zu", path, (long long)offset, size);
	if (failing(line)) {
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	record("%s", line);
	ssize_t got = NEXT(pread)(fd, data, size, offset);
	if (got > 0)
		hook(line);
	return got;
}
ssize_t pread64(int fd, void *data, size_t size, off_t offset) __attribute__((alias("pread")));

ssize_t write(int fd, const void *data, size_t size) {
	const char *path = fd_path(fd);
	if (!path)
		return NEXT(write)(fd, data, size);
	char line[4352];
	snprintf(line, sizeof(line), "write %s %.*s", path, (int)size, (const char *)data);
	if (failing(line)) {
		if (short_mode() && size > 1) {
			record("%s = SHORT", line);
			return NEXT(write)(fd, data, size / 2);
		}
		record("%s = FAIL", line);
		errno = EIO;
		return -1;
	}
	record("%s", line);
	return NEXT(write)(fd, data, size);
}

static int fd_call(const char *name, int fd, int (*next)(int)) {
	const char *path = fd_path(fd);
	if (!path)
		return next(fd);
	return failing_on(name, path) ? -1 : next(fd);
}

int fdatasync(int fd) { return fd_call("fdatasync", fd, NEXT(fdatasync)); }
int fsync(int fd) { return fd_call("fsync", fd, NEXT(fsync)); }

int unlink(const char *path) {
	if (traced_path(path) && failing_on("unlink", path))
		return -1;
	return NEXT(unlink)(path);
}

void sync(void) {
	record("sync");
	NEXT(sync)();
}

__attribute__((destructor)) static void report_open_descriptors(void) {
	for (int fd = 0; fd < MAX_FDS; ++fd) {
		if (fd_paths[fd])
			record("open at exit %s", fd_paths[fd]);
	}
}
