/* Reads input events from an event node and prints each as "<type> <code> <value>":
 *   evread <node> <count>
 * Gives up after 5 s. */
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
	if (argc != 3) {
		fprintf(stderr, "usage: %s <node> <count>\n", argv[0]);
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	alarm(5);
	for (int left = atoi(argv[2]); left > 0; left--) {
		struct input_event event;
		if (read(fd, &event, sizeof(event)) != (ssize_t)sizeof(event)) {
			perror("read");
			return 1;
		}
		printf("%u %u %d\n", event.type, event.code, event.value);
		fflush(stdout);
	}
	return 0;
}
