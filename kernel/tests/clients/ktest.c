/*
 * Runs one named test case per process and offers small file helpers; ktest_main returns 1 when
 * the case set ktest_failed and 2 when no case could be chosen.
 */
#include "ktest.h"

#include <fcntl.h>
#include <unistd.h>

int ktest_failed;

int ktest_main(const struct ktest_case *cases, int argc, char **argv)
{
	const struct ktest_case *c;

	if (argc < 2) {
		fprintf(stderr, "usage: %s <case> [args...]\n", argv[0]);
		return 2;
	}
	for (c = cases; c->name; c++) {
		if (!strcmp(c->name, argv[1])) {
			c->run();
			return ktest_failed ? 1 : 0;
		}
	}
	fprintf(stderr, "%s: no case named %s\n", argv[0], argv[1]);
	return 2;
}

char *ktest_read_file(const char *path)
{
	size_t len = 0, cap = 4096;
	char *buf = malloc(cap);
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0 || !buf) {
		free(buf);
		if (fd >= 0)
			close(fd);
		return NULL;
	}
	for (;;) {
		/* One byte is for data and one for the NUL; with less, read would be asked for 0 bytes and
		   its 0 taken for end of file. */
		if (cap - len < 2) {
			char *bigger = realloc(buf, cap * 2);

			if (!bigger)
				break;
			buf = bigger;
			cap *= 2;
		}
		n = read(fd, buf + len, cap - len - 1);
		if (n <= 0)
			break;
		len += n;
	}
	close(fd);
	buf[len] = '\0';
	return buf;
}

int ktest_write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;
	int err;

	if (fd < 0)
		return -errno;
	n = write(fd, text, strlen(text));
	err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}
