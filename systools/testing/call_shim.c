/* Preloaded into a system tool by its black-box test: records the calls the tool makes on the
 * files, sockets, processes and bus it works with, one line each, runs its sleeps on a simulated
 * clock, and can make calls fail.
 *
 *   CALL_SHIM_RECORD      file the lines are appended to (nothing is recorded without it)
 *   CALL_SHIM_PATHS       colon-separated path prefixes: opens of paths beginning with one of them
 *                         are recorded, and reads, writes, seeks and closes on their descriptors
 *   CALL_SHIM_FAIL_AT     N: the Nth call that can fail (counted from 1) fails ...
 *   CALL_SHIM_FAIL_COUNT  ... and so do the following ones, this many in all (default 1)
 *   CALL_SHIM_FAIL_ERRNO  the error of a failing call, by name (default EIO)
 *   CALL_SHIM_SIM_CLOCK   "1": nanosleep and clock_nanosleep return at once and advance a simulated
 *                         clock; alarm() is armed on that clock and raises SIGALRM in the sleep
 *                         during which it expires. Without it sleeps and alarms are the real ones.
 *   CALL_SHIM_KILL_WAIT   "1": after a signal that the target neither ignores, blocks nor catches,
 *                         kill() returns once the target has ended (is gone or a zombie), so a
 *                         simulated pause between passes sees what a real one would.
 *
 * Calls that can fail: open of a recorded path, read and write on its descriptor, socket,
 * connect, kill, and the libdbus calls dbus_connection_open_private, dbus_bus_register and
 * dbus_connection_send_with_reply_and_block (which then fail with a D-Bus error, errno unused).
 * What libdbus does inside those calls (its socket, the bus's Hello) is neither recorded nor failed.
 * A line ends in " = <errno name>" when the call failed, in " = FAIL" when this shim failed it.
 * At exit, "open at exit <target>" names each descriptor opened during the run and never closed. */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "shim_common.h"

static unsigned char open_at_start[MAX_FDS];
static int calls;
static uint64_t sim_now_ns;
static uint64_t alarm_at_ns; /* 0: no alarm armed */
/* Inside a libdbus call: its own sockets, reads and writes are neither recorded nor failed. */
static int in_dbus;

static void record(const char *format, ...) {
	va_list args;
	va_start(args, format);
	shim_record_line("CALL_SHIM_RECORD", format, args);
	va_end(args);
}

static const struct {
	int value;
	const char *name;
} errno_names[] = {{EIO, "EIO"},	   {ENOENT, "ENOENT"},	       {EAGAIN, "EAGAIN"},
		   {ECONNREFUSED, "ECONNREFUSED"}, {EACCES, "EACCES"}, {EPROTOTYPE, "EPROTOTYPE"},
		   {ENOSPC, "ENOSPC"},	   {EINTR, "EINTR"},	       {ENOMEM, "ENOMEM"},
		   {EPERM, "EPERM"},	   {ENOTDIR, "ENOTDIR"},       {ECONNRESET, "ECONNRESET"},
		   {EMFILE, "EMFILE"},	   {ENXIO, "ENXIO"},	       {EISDIR, "EISDIR"},
		   {EROFS, "EROFS"},	   {ESRCH, "ESRCH"},	       {EINVAL, "EINVAL"},
		   {ENOTSOCK, "ENOTSOCK"}, {EADDRNOTAVAIL, "EADDRNOTAVAIL"}};

static const char *errno_name(int value) {
	for (size_t i = 0; i < sizeof(errno_names) / sizeof(errno_names[0]); ++i) {
		if (errno_names[i].value == value)
			return errno_names[i].name;
	}
	static char text[16];
	snprintf(text, sizeof(text), "errno%d", value);
	return text;
}

static int fail_errno(void) {
	const char *name = getenv("CALL_SHIM_FAIL_ERRNO");
	for (size_t i = 0; name && i < sizeof(errno_names) / sizeof(errno_names[0]); ++i) {
		if (strcmp(errno_names[i].name, name) == 0)
			return errno_names[i].value;
	}
	return EIO;
}

/* Counts a call that can fail; true when this one is to fail. */
static int failing(void) {
	const char *at = getenv("CALL_SHIM_FAIL_AT");
	const char *count = getenv("CALL_SHIM_FAIL_COUNT");
	const int first = at ? atoi(at) : 0;
	const int last = first + (count ? atoi(count) : 1);
	++calls;
	return first > 0 && calls >= first && calls < last;
}

static const char *result(long value) { return value < 0 ? errno_name(errno) : NULL; }

static int traced_path(const char *path) {
	const char *list = getenv("CALL_SHIM_PATHS");
	if (!list || !path)
		return 0;
	while (*list) {
		const char *end = strchr(list, ':');
		size_t length = end ? (size_t)(end - list) : strlen(list);
		if (length > 0 && strncmp(path, list, length) == 0)
			return 1;
		list += length + (end ? 1 : 0);
	}
	return 0;
}

static int shim_openat(int dirfd, const char *path, int flags, mode_t mode) {
	if (in_dbus || !traced_path(path))
		return (int)syscall(SYS_openat, dirfd, path, flags, mode);
	char text[256];
	shim_flag_text(flags, text, sizeof(text));
	if (flags & O_CREAT)
		snprintf(text + strlen(text), sizeof(text) - strlen(text), " 0%o", (unsigned)mode);
	if (failing()) {
		record("open %s %s = FAIL", path, text);
		errno = fail_errno();
		return -1;
	}
	int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
	const char *error = result(fd);
	record("open %s %s%s%s", path, text, error ? " = " : "", error ? error : "");
	if (fd >= 0)
		track(fd, path);
	return fd;
}

static mode_t mode_argument(int flags, va_list args) {
	return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return shim_openat(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...) {
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_argument(flags, args);
	va_end(args);
	return shim_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

int close(int fd) {
	const char *path = fd_path(fd);
	if (path) {
		record("close %s", path);
		untrack(fd);
	}
	return NEXT(close)(fd);
}

ssize_t read(int fd, void *data, size_t size) {
	const char *path = fd_path(fd);
	if (!path || in_dbus)
		return NEXT(read)(fd, data, size);
	if (failing()) {
		record("read %s %zu = FAIL", path, size);
		errno = fail_errno();
		return -1;
	}
	ssize_t n = NEXT(read)(fd, data, size);
	const char *error = result(n);
	if (error)
		record("read %s %zu = %s", path, size, error);
	else
		record("read %s %zu = %zd", path, size, n);
	return n;
}

ssize_t write(int fd, const void *data, size_t size) {
	const char *path = fd_path(fd);
	if (!path || in_dbus)
		return NEXT(write)(fd, data, size);
	if (failing()) {
		record("write %s %.*s = FAIL", path, (int)size, (const char *)data);
		errno = fail_errno();
		return -1;
	}
	ssize_t n = NEXT(write)(fd, data, size);
	const char *error = result(n);
	record("write %s %.*s%s%s", path, (int)size, (const char *)data, error ? " = " : "",
	       error ? error : "");
	return n;
}

off_t lseek(int fd, off_t offset, int whence) {
	const char *path = fd_path(fd);
	if (!path || strncmp(path, "socket", 6) == 0)
		return NEXT(lseek)(fd, offset, whence);
	off_t position = NEXT(lseek)(fd, offset, whence);
	static const char *const names[] = {"SEEK_SET", "SEEK_CUR", "SEEK_END"};
	record("lseek %s %lld %s = %lld", path, (long long)offset,
	       whence >= 0 && whence <= 2 ? names[whence] : "?", (long long)position);
	return position;
}
off_t lseek64(int fd, off_t offset, int whence) __attribute__((alias("lseek")));

int socket(int domain, int type, int protocol) {
	if (domain != AF_UNIX || in_dbus)
		return NEXT(socket)(domain, type, protocol);
	char text[96];
	snprintf(text, sizeof(text), "%s%s%s",
		 (type & 0xf) == SOCK_DGRAM ? "SOCK_DGRAM" : (type & 0xf) == SOCK_STREAM ? "SOCK_STREAM" : "?",
		 type & SOCK_NONBLOCK ? "|SOCK_NONBLOCK" : "", type & SOCK_CLOEXEC ? "|SOCK_CLOEXEC" : "");
	if (failing()) {
		record("socket AF_UNIX %s %d = FAIL", text, protocol);
		errno = fail_errno();
		return -1;
	}
	int fd = NEXT(socket)(domain, type, protocol);
	const char *error = result(fd);
	record("socket AF_UNIX %s %d%s%s", text, protocol, error ? " = " : "", error ? error : "");
	if (fd >= 0)
		track(fd, "socket");
	return fd;
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
	if (in_dbus || !fd_path(fd) || address->sa_family != AF_UNIX)
		return NEXT(connect)(fd, address, length);
	const struct sockaddr_un *unix_address = (const struct sockaddr_un *)address;
	const size_t room = length > offsetof(struct sockaddr_un, sun_path)
				    ? length - offsetof(struct sockaddr_un, sun_path)
				    : 0;
	const int shown = (int)strnlen(unix_address->sun_path, room);
	if (failing()) {
		record("connect %.*s %u = FAIL", shown, unix_address->sun_path, (unsigned)length);
		errno = fail_errno();
		return -1;
	}
	int rc = NEXT(connect)(fd, address, length);
	const char *error = result(rc);
	record("connect %.*s %u%s%s", shown, unix_address->sun_path, (unsigned)length,
	       error ? " = " : "", error ? error : "");
	return rc;
}

static int sim_clock(void) {
	const char *sim = getenv("CALL_SHIM_SIM_CLOCK");
	return sim && strcmp(sim, "1") == 0;
}

/* A sleep on the simulated clock: it ends at once, or with SIGALRM when an alarm expires in it. */
static int sim_sleep(const struct timespec *duration) {
	sim_now_ns += (uint64_t)duration->tv_sec * 1000000000u + (uint64_t)duration->tv_nsec;
	if (alarm_at_ns && sim_now_ns >= alarm_at_ns) {
		alarm_at_ns = 0;
		raise(SIGALRM);
	}
	return 0;
}

int nanosleep(const struct timespec *duration, struct timespec *remaining) {
	record("sleep %lld.%09ld", (long long)duration->tv_sec, duration->tv_nsec);
	if (!sim_clock())
		return NEXT(nanosleep)(duration, remaining);
	if (remaining)
		remaining->tv_sec = remaining->tv_nsec = 0;
	return sim_sleep(duration);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *duration,
		    struct timespec *remaining) {
	if (flags & TIMER_ABSTIME)
		return NEXT(clock_nanosleep)(clock, flags, duration, remaining);
	record("sleep %lld.%09ld", (long long)duration->tv_sec, duration->tv_nsec);
	if (!sim_clock())
		return NEXT(clock_nanosleep)(clock, flags, duration, remaining);
	if (remaining)
		remaining->tv_sec = remaining->tv_nsec = 0;
	sim_sleep(duration);
	return 0;
}

unsigned int alarm(unsigned int seconds) {
	record("alarm %u", seconds);
	if (!sim_clock())
		return NEXT(alarm)(seconds);
	unsigned int left = alarm_at_ns ? (unsigned)((alarm_at_ns - sim_now_ns + 999999999u) / 1000000000u) : 0;
	alarm_at_ns = seconds ? sim_now_ns + (uint64_t)seconds * 1000000000u : 0;
	return left;
}

/* Reads /proc/<pid>/<name> into text, NUL-terminated; false when it cannot be read or is empty. */
static int read_proc(pid_t pid, const char *name, char *text, size_t size) {
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
	int fd = (int)syscall(SYS_open, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = syscall(SYS_read, fd, text, size - 1);
	syscall(SYS_close, fd);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	return 1;
}

/* True when the process has ended: gone, or a zombie. */
static int ended(pid_t pid) {
	char status[4096];
	if (!read_proc(pid, "stat", status, sizeof(status)))
		return 1;
	const char *state = strrchr(status, ')');
	return !state || state[1] == '\0' || state[2] == 'Z' || state[2] == 'X';
}

/* True when the signal ends the process: it is neither ignored, blocked nor caught. */
static int deadly(pid_t pid, int signal) {
	char text[8192];
	if (!read_proc(pid, "status", text, sizeof(text)))
		return 0;
	if (signal == SIGKILL)
		return 1;
	static const char *const masks[] = {"SigBlk:", "SigIgn:", "SigCgt:"};
	for (size_t i = 0; i < sizeof(masks) / sizeof(masks[0]); ++i) {
		const char *line = strstr(text, masks[i]);
		if (line && (strtoull(line + strlen(masks[i]), NULL, 16) >> (signal - 1)) & 1)
			return 0;
	}
	return 1;
}

int kill(pid_t pid, int signal) {
	const char *name = sigabbrev_np(signal);
	if (failing()) {
		record("kill %d SIG%s = FAIL", pid, name ? name : "?");
		errno = fail_errno();
		return -1;
	}
	const char *wait_env = getenv("CALL_SHIM_KILL_WAIT");
	const int wait = wait_env && strcmp(wait_env, "1") == 0 && pid > 0 && deadly(pid, signal);
	int rc = NEXT(kill)(pid, signal);
	const char *error = result(rc);
	record("kill %d SIG%s%s%s", pid, name ? name : "?", error ? " = " : "", error ? error : "");
	for (int i = 0; rc == 0 && wait && i < 5000 && !ended(pid); ++i) {
		const struct timespec pause = {0, 1000000};
		syscall(SYS_nanosleep, &pause, NULL);
	}
	return rc;
}

/* ---- libdbus ---- */

static void describe_arguments(DBusMessage *message, char *out, size_t size) {
	DBusMessageIter iter;
	out[0] = '\0';
	if (!dbus_message_iter_init(message, &iter))
		return;
	do {
		const int type = dbus_message_iter_get_arg_type(&iter);
		size_t used = strlen(out);
		if (type == DBUS_TYPE_INT32) {
			dbus_int32_t value;
			dbus_message_iter_get_basic(&iter, &value);
			snprintf(out + used, size - used, " int32:%d", value);
		} else if (type == DBUS_TYPE_STRING) {
			const char *value;
			dbus_message_iter_get_basic(&iter, &value);
			snprintf(out + used, size - used, " string:%s", value);
		} else {
			snprintf(out + used, size - used, " %c", type);
		}
	} while (dbus_message_iter_next(&iter));
}

static const char *or_none(const char *text) { return text ? text : "-"; }

DBusConnection *dbus_connection_open_private(const char *address, DBusError *error) {
	if (failing()) {
		record("dbus open = FAIL");
		dbus_set_error_const(error, DBUS_ERROR_NO_SERVER, "failed by the test");
		return NULL;
	}
	++in_dbus;
	DBusConnection *connection = NEXT(dbus_connection_open_private)(address, error);
	--in_dbus;
	record("dbus open%s", connection ? "" : " = error");
	return connection;
}

dbus_bool_t dbus_bus_register(DBusConnection *connection, DBusError *error) {
	if (failing()) {
		record("dbus register = FAIL");
		dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, "failed by the test");
		return FALSE;
	}
	++in_dbus;
	dbus_bool_t ok = NEXT(dbus_bus_register)(connection, error);
	--in_dbus;
	record("dbus register%s", ok ? "" : " = error");
	return ok;
}

DBusMessage *dbus_connection_send_with_reply_and_block(DBusConnection *connection,
						       DBusMessage *message, int timeout_ms,
						       DBusError *error) {
	if (in_dbus)
		return NEXT(dbus_connection_send_with_reply_and_block)(connection, message, timeout_ms, error);
	char arguments[1024];
	describe_arguments(message, arguments, sizeof(arguments));
	char call[2048];
	snprintf(call, sizeof(call), "dbus call %s %s %s.%s (%s)%s timeout %d%s",
		 or_none(dbus_message_get_destination(message)), or_none(dbus_message_get_path(message)),
		 or_none(dbus_message_get_interface(message)), or_none(dbus_message_get_member(message)),
		 dbus_message_get_signature(message), arguments, timeout_ms,
		 dbus_message_get_no_reply(message) ? " no-reply" : "");
	if (failing()) {
		record("%s = FAIL", call);
		dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, "failed by the test");
		return NULL;
	}
	++in_dbus;
	DBusMessage *reply = NEXT(dbus_connection_send_with_reply_and_block)(connection, message, timeout_ms, error);
	--in_dbus;
	if (reply) {
		char answer[1024];
		describe_arguments(reply, answer, sizeof(answer));
		record("%s -> reply%s", call, answer);
	} else {
		record("%s -> %s", call, error && error->name ? error->name : "error");
	}
	return reply;
}

void dbus_connection_flush(DBusConnection *connection) {
	if (in_dbus)
		return NEXT(dbus_connection_flush)(connection);
	record("dbus flush");
	++in_dbus;
	NEXT(dbus_connection_flush)(connection);
	--in_dbus;
}

void dbus_connection_close(DBusConnection *connection) {
	if (in_dbus)
		return NEXT(dbus_connection_close)(connection);
	record("dbus close");
	++in_dbus;
	NEXT(dbus_connection_close)(connection);
	--in_dbus;
}

/* ---- descriptors left open ---- */

static void list_descriptors(void (*each)(int fd, const char *target)) {
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return;
	const int own = dirfd(dir);
	struct dirent *entry;
	while ((entry = readdir(dir)) != NULL) {
		char *end;
		long fd = strtol(entry->d_name, &end, 10);
		if (*end || end == entry->d_name || fd == own || fd < 0 || fd >= MAX_FDS)
			continue;
		char link[64], target[4096];
		snprintf(link, sizeof(link), "/proc/self/fd/%ld", fd);
		ssize_t n = readlink(link, target, sizeof(target) - 1);
		target[n > 0 ? n : 0] = '\0';
		each((int)fd, target);
	}
	closedir(dir);
}

static void note_open(int fd, const char *target) {
	(void)target;
	open_at_start[fd] = 1;
}

static void report_open(int fd, const char *target) {
	if (!open_at_start[fd])
		record("open at exit %s", target);
}

__attribute__((constructor)) static void note_open_descriptors(void) { list_descriptors(note_open); }

__attribute__((destructor)) static void report_open_descriptors(void) { list_descriptors(report_open); }
