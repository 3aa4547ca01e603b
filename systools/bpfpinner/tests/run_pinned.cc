// Runs a pinned socket filter once over a small packet and prints its result:
// bpfpinner_run_pinned <pin path>
#include <bpf/bpf.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <pin path>\n", argv[0]);
    return 2;
  }
  const int fd = bpf_obj_get(argv[1]);
  if (fd < 0) {
    perror("bpf_obj_get");
    return 1;
  }
  unsigned char packet[64] = {};
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = packet, .data_size_in = sizeof(packet),
              .repeat = 1);
  if (bpf_prog_test_run_opts(fd, &opts) != 0) {
    perror("bpf_prog_test_run_opts");
    return 1;
  }
  printf("%u\n", opts.retval);
  return 0;
}
