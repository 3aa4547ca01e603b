/* Preloaded into switchpoke by its host test, with a plain file at /dev/uinput: the uinput set-up
 * requests succeed, except the one named by SWITCHPOKE_FAILING_IOCTL ("ui_set_evbit",
 * "ui_set_swbit" or "ui_dev_create"), which fails with EIO. Other requests go to the system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/uinput.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

int ioctl(int fd, unsigned long request, ...) {
	va_list args;
	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);
	const char *name = NULL;
	if (request == UI_SET_EVBIT)
		name = "ui_set_evbit";
	else if (request == UI_SET_SWBIT)
		name = "ui_set_swbit";
	else if (request == UI_DEV_CREATE)
		name = "ui_dev_create";
	if (name) {
		const char *failing = getenv("SWITCHPOKE_FAILING_IOCTL");
		if (failing && strcmp(failing, name) == 0) {
			errno = EIO;
			return -1;
		}
		return 0;
	}
	int (*system_ioctl)(int, unsigned long, ...) =
		(int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
	return system_ioctl(fd, request, arg);
}
