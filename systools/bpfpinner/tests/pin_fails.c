/* Preloaded into bpfpinner by its test: pinning fails as on a read-only BPF file system. */
#include <errno.h>

struct bpf_program;

int bpf_program__pin(struct bpf_program *prog, const char *path) {
	(void)prog;
	(void)path;
	errno = EROFS;
	return -EROFS;
}
