/* Small helpers for the test clients that run inside the kernel test machine. */
#ifndef KTEST_H
#define KTEST_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reports a failed expectation (with the source line) and marks the test failed. */
#define EXPECT(cond, ...)                                                        \
	do {                                                                     \
		if (!(cond)) {                                                   \
			fprintf(stderr, "%s:%d: expected %s: ", __FILE__, __LINE__, #cond); \
			fprintf(stderr, __VA_ARGS__);                            \
			fputc('\n', stderr);                                     \
			ktest_failed = 1;                                        \
		}                                                                \
	} while (0)

/* Like EXPECT, but ends the test at once. The condition is evaluated once. */
#define REQUIRE(cond, ...)                                                       \
	do {                                                                     \
		if (!(cond)) {                                                   \
			fprintf(stderr, "%s:%d: required %s: ", __FILE__, __LINE__, #cond); \
			fprintf(stderr, __VA_ARGS__);                            \
			fputc('\n', stderr);                                     \
			exit(1);                                                 \
		}                                                                \
	} while (0)

extern int ktest_failed;

struct ktest_case {
	const char *name;
	void (*run)(void);
};

/* Runs the case named by argv[1]; exit status 0 when every expectation held. */
int ktest_main(const struct ktest_case *cases, int argc, char **argv);

/* Reads a whole (small) file into a NUL-terminated buffer the caller frees; NULL on error. */
char *ktest_read_file(const char *path);

/* Writes text to a file; 0 or -errno. */
int ktest_write_file(const char *path, const char *text);

#endif
