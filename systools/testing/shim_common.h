/* Pieces shared by the shims that the system tools' black-box tests preload (call_shim.c here,
 * systools/wipeout/tests/erase_shim.c): the next definition of a wrapped call, the paths of the
 * descriptors the shim follows, one transcript line appended to a file, and open flags as text. Both write through raw system calls, so that the shim's own calls are never recorded. */
#ifndef SYSTOOLS_TESTING_SHIM_COMMON_H_
#define SYSTOOLS_TESTING_SHIM_COMMON_H_

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The definition of <name> that the shim's own wraps (needs _GNU_SOURCE for RTLD_NEXT). */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

#define MAX_FDS 1024

/* The path each followed descriptor was opened with (NULL: not followed). */
static char *fd_paths[MAX_FDS];

static const char *fd_path(int fd) { return fd >= 0 && fd < MAX_FDS ? fd_paths[fd] : NULL; }

static void track(int fd, const char *path) {
	if (fd >= 0 && fd < MAX_FDS) {
		free(fd_paths[fd]);
		fd_paths[fd] = strdup(path);
	}
}

static void untrack(int fd) {
	if (fd >= 0 && fd < MAX_FDS) {
		free(fd_paths[fd]);
		fd_paths[fd] = NULL;
	}
}

/* Appends the formatted line to the file named by the environment variable <env> (nothing when
 * it is unset); errno is kept. */
static void shim_record_line(const char *env, const char *format, va_list args) {
	const char *path = getenv(env);
	if (!path)
		return;
	char line[4352];
	int n = vsnprintf(line, sizeof(line) - 1, format, args);
	if (n < 0)
		return;
	if (n > (int)sizeof(line) - 2)
		n = sizeof(line) - 2;
	line[n++] = '\n';
	int saved = errno;
	int fd = (int)syscall(SYS_open, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd >= 0) {
		(void)!syscall(SYS_write, fd, line, (size_t)n);
		syscall(SYS_close, fd);
	}
	errno = saved;
}

/* The access mode and the flags set, as "O_RDWR|O_CREAT|...". */
static void shim_flag_text(int flags, char *out, size_t size) {
	static const struct {
		int flag;
		const char *name;
	} names[] = {{O_CREAT, "O_CREAT"},	     {O_EXCL, "O_EXCL"},	 {O_TRUNC, "O_TRUNC"},
		     {O_APPEND, "O_APPEND"},	     {O_NONBLOCK, "O_NONBLOCK"}, {O_NOFOLLOW, "O_NOFOLLOW"},
		     {O_NOCTTY, "O_NOCTTY"},	     {O_DIRECTORY, "O_DIRECTORY"}, {O_CLOEXEC, "O_CLOEXEC"},
		     {O_SYNC, "O_SYNC"},	     {O_DIRECT, "O_DIRECT"},	 {O_PATH, "O_PATH"}};
	const int mode = flags & O_ACCMODE;
	snprintf(out, size, "%s", mode == O_WRONLY ? "O_WRONLY" : mode == O_RDWR ? "O_RDWR" : "O_RDONLY");
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
		if ((flags & names[i].flag) == names[i].flag)
			snprintf(out + strlen(out), size - strlen(out), "|%s", names[i].name);
	}
}

#endif /* SYSTOOLS_TESTING_SHIM_COMMON_H_ */
