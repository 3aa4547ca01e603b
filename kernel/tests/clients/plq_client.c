/*
 * Test client of the plq_accel device, run inside the kernel test machine against the test build
 * of the driver (its software model behind the registers, its debugfs files).
 * Usage: plq_client <case>
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ktest.h"
#include "plq_uapi.h"

#define PAGE 4096UL
#define MODEL_PARAM4 0x00010040
#define DEBUGFS "/sys/kernel/debug/plq_accel/"

static int open_dev(int index)
{
	char path[64];
	int fd;

	snprintf(path, sizeof(path), "/dev/plq_accel%d", index);
	fd = open(path, O_RDWR);
	REQUIRE(fd >= 0, "open %s: %s", path, strerror(errno));
	return fd;
}

/* ioctl answering 0 or -errno. */
static int xioctl(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) ? -errno : 0;
}

static void *map_pages(size_t pages)
{
	void *p = mmap(NULL, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	REQUIRE(p != MAP_FAILED, "mmap: %s", strerror(errno));
	memset(p, 0x5a, pages * PAGE);
	return p;
}

/* Registers [addr, addr + size); the memory id, or -errno. */
static int64_t userptr(int fd, uint64_t addr, uint32_t size)
{
	struct plq_userptr up = { .user_address = addr, .user_size = size };
	int ret = xioctl(fd, PLQ_IOCTL_USERPTR, &up);

	return ret ? ret : (int64_t)up.user_address;
}

static int free_mem(int fd, uint64_t id)
{
	return ioctl(fd, PLQ_IOCTL_FREE, (unsigned long)id) ? -errno : 0;
}

static int64_t getparam(int fd, uint64_t param)
{
	union plq_getparam gp = { .param = param };
	int ret = xioctl(fd, PLQ_IOCTL_GETPARAM, &gp);

	return ret ? ret : (int64_t)gp.value;
}

static long kernel_hz(void)
{
	char *text = ktest_read_file("/etc/kernel_hz");
	long hz;

	REQUIRE(text, "cannot read /etc/kernel_hz");
	hz = strtol(text, NULL, 10);
	free(text);
	REQUIRE(hz > 0, "bad HZ");
	return hz;
}

static void case_getparam(void)
{
	int fd = open_dev(0);
	long hz = kernel_hz();
	/* 60000 jiffies, in whole seconds. */
	int64_t timeout_s = 60000 * 1000 / hz / 1000;
	static const uint64_t bad[] = { 0, 5, 6, UINT64_MAX };
	unsigned int i;
	int64_t v;

	v = getparam(fd, PLQ_PARAM_DEVICE_ID);
	EXPECT(v == 0x5A11, "device id %#" PRIx64, v);
	v = getparam(fd, PLQ_PARAM_RECOVERY_TIMEOUT);
	EXPECT(v == timeout_s, "recovery timeout %" PRId64 " s, want %" PRId64 " (HZ %ld)", v,
	       timeout_s, hz);
	v = getparam(fd, PLQ_PARAM_DEVICE_TYPE);
	EXPECT(v == 0x09, "device type %#" PRIx64, v);
	v = getparam(fd, PLQ_PARAM_PARAM4);
	EXPECT(v == MODEL_PARAM4, "param4 %#" PRIx64, v);
	for (i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		v = getparam(fd, bad[i]);
		EXPECT(v == -EINVAL, "param %" PRIu64 " gave %" PRId64, bad[i], v);
	}
	close(fd);
}

static void case_ioctl_size(void)
{
	static const unsigned long cmds[] = {
		_IOWR('C', 0x01, char[16]),	/* get parameter, wrong size */
		_IOWR('C', 0x02, char[8]),	/* register memory, wrong size */
		_IOR('C', 0x01, union plq_getparam), /* wrong direction */
		_IOWR('C', 0x06, char[8]),	/* no such command */
		_IOWR('D', 0x01, union plq_getparam), /* wrong type */
	};
	char buf[64] = { 1 };
	int fd = open_dev(0);
	unsigned int i;

	for (i = 0; i < sizeof(cmds) / sizeof(cmds[0]); i++) {
		int ret = xioctl(fd, cmds[i], buf);

		EXPECT(ret == -EINVAL, "command %#lx gave %d", cmds[i], ret);
	}
	close(fd);
}

static void case_userptr_invalid(void)
{
	char *buf = map_pages(2);
	const struct {
		const char *what;
		uint64_t addr;
		uint32_t size;
	} cases[] = {
		{ "unaligned address", (uint64_t)(uintptr_t)buf + 1, PAGE },
		{ "size 0", (uint64_t)(uintptr_t)buf, 0 },
		{ "kernel address", 0xffff888000000000ULL, PAGE },
		{ "wrapping range", 0xfffffffffffff000ULL, 0x2000 },
		{ "range past the user address limit", 0x00fffffffffff000ULL, 0x2000 },
	};
	int fd = open_dev(0);
	unsigned int i;
	int64_t id;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		id = userptr(fd, cases[i].addr, cases[i].size);
		EXPECT(id == -EINVAL, "%s gave %" PRId64, cases[i].what, id);
	}
	/* Nothing was registered by the refused calls. */
	id = userptr(fd, (uint64_t)(uintptr_t)buf, 2 * PAGE);
	EXPECT(id == 1, "first registration got id %" PRId64, id);
	close(fd);
}

static void case_ids(void)
{
	char *buf = map_pages(4);
	uint64_t addr = (uint64_t)(uintptr_t)buf;
	int fd = open_dev(0), other = open_dev(0);
	int64_t id;
	int i;

	for (i = 1; i <= 3; i++) {
		id = userptr(fd, addr, PAGE);
		EXPECT(id == i, "registration %d got id %" PRId64, i, id);
	}
	EXPECT(free_mem(fd, 2) == 0, "free 2");
	EXPECT(free_mem(fd, 1) == 0, "free 1");
	id = userptr(fd, addr + PAGE, 3 * PAGE);
	EXPECT(id == 1, "after freeing 2 and 1 the next id is %" PRId64 ", not 1", id);
	id = userptr(other, addr, 100);
	EXPECT(id == 2, "then %" PRId64 ", not 2", id);
	id = userptr(fd, addr, 4 * PAGE);
	EXPECT(id == 4, "then %" PRId64 ", not 4", id);

	/* Another file's object cannot be freed through this one. */
	EXPECT(free_mem(fd, 2) == -EINVAL, "freeing another file's object");
	EXPECT(free_mem(other, 2) == 0, "freeing its own object");
	close(other);
	close(fd);

	/* Closing the files dropped everything: a new file starts from 1 again. */
	fd = open_dev(0);
	id = userptr(fd, addr, PAGE);
	EXPECT(id == 1, "after close the first id is %" PRId64, id);
	close(fd);
}

static void case_double_free(void)
{
	char *buf = map_pages(1);
	int fd = open_dev(0);
	int64_t id = userptr(fd, (uint64_t)(uintptr_t)buf, PAGE);

	REQUIRE(id > 0, "register: %" PRId64, id);
	EXPECT(free_mem(fd, id) == 0, "first free");
	EXPECT(free_mem(fd, id) == -EINVAL, "second free");
	EXPECT(free_mem(fd, 0) == -EINVAL, "free of id 0");
	EXPECT(free_mem(fd, 1ULL << 40) == -EINVAL, "free of a huge id");
	close(fd);
}

/* The page frame of a resident user page, from /proc/self/pagemap. */
static uint64_t pfn_of(const void *addr)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	uint64_t entry = 0;

	REQUIRE(fd >= 0, "pagemap: %s", strerror(errno));
	REQUIRE(pread(fd, &entry, sizeof(entry), (uintptr_t)addr / PAGE * 8) == 8, "pagemap read");
	close(fd);
	REQUIRE(entry >> 63, "page %p not present", addr);
	return entry & ((1ULL << 55) - 1);
}

struct mmu_dump {
	unsigned int highest, tables, entries;
	unsigned int pd[64];
	unsigned int nr_pte;
	uint32_t *pte; /* table * 1024 + entry -> value, 64 * 1024 entries */
	char *text;
};

static void mmu_read(struct mmu_dump *d)
{
	char *line, *save;
	unsigned int t, e, v;

	free(d->text);
	if (!d->pte)
		d->pte = calloc(64 * 1024, sizeof(*d->pte));
	memset(d->pte, 0, 64 * 1024 * sizeof(*d->pte));
	d->nr_pte = 0;
	d->text = ktest_read_file(DEBUGFS "plq_accel0/mmu");
	REQUIRE(d->text && d->pte, "cannot read the mmu dump");
	for (line = strtok_r(d->text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
		if (sscanf(line, "highest %x", &d->highest) == 1)
			continue;
		if (sscanf(line, "filled %u %u", &d->tables, &d->entries) == 2)
			continue;
		if (!strncmp(line, "pd ", 3)) {
			char *p = line + 3;

			for (t = 0; t < 64; t++)
				d->pd[t] = strtoul(p, &p, 16);
			continue;
		}
		if (sscanf(line, "pte %u %u %x", &t, &e, &v) == 3 && t < 64 && e < 1024) {
			d->pte[t * 1024 + e] = v;
			d->nr_pte++;
		}
	}
}

static void mmu_cmd(const char *cmd)
{
	int ret = ktest_write_file(DEBUGFS "plq_accel0/mmu", cmd);

	REQUIRE(ret == 0, "mmu %s: %s", cmd, strerror(-ret));
}

static void mmu_add(int64_t id)
{
	char cmd[32];

	snprintf(cmd, sizeof(cmd), "add %" PRId64, id);
	mmu_cmd(cmd);
}

/* Every entry from slot onward maps the pages of buf in order. */
static void expect_ptes(const struct mmu_dump *d, unsigned int slot, const char *buf, size_t pages)
{
	size_t i;

	for (i = 0; i < pages; i++) {
		uint64_t pfn = pfn_of(buf + i * PAGE);
		uint32_t pte = d->pte[slot + i];

		EXPECT(pte == (uint32_t)pfn, "entry %zu is %#x, page frame %#" PRIx64, slot + i, pte,
		       pfn);
	}
}

static void expect_cleared(struct mmu_dump *d)
{
	mmu_read(d);
	EXPECT(d->highest == 0, "highest %#x after clear", d->highest);
	EXPECT(d->tables == 0 && d->entries == 0, "filled %u %u after clear", d->tables, d->entries);
	EXPECT(d->nr_pte == 0, "%u entries left after clear", d->nr_pte);
}

static void case_mmu_small(void)
{
	char *a = map_pages(3), *b = map_pages(2);
	int fd = open_dev(0);
	int64_t ida = userptr(fd, (uint64_t)(uintptr_t)a, 3 * PAGE);
	int64_t idb = userptr(fd, (uint64_t)(uintptr_t)b, 2 * PAGE - 100);
	struct mmu_dump d = { 0 };
	unsigned int t;

	REQUIRE(ida > 0 && idb > 0, "register: %" PRId64 " %" PRId64, ida, idb);
	mmu_read(&d);
	EXPECT(d.highest == 0 && d.nr_pte == 0, "fresh device maps nothing");
	for (t = 0; t < 64; t++)
		EXPECT(d.pd[t] > 1, "page directory entry %u is %#x", t, d.pd[t]);

	mmu_add(ida);
	mmu_add(idb);
	mmu_read(&d);
	EXPECT(d.highest == 5 * PAGE - 1, "highest %#x", d.highest);
	EXPECT(d.tables == 0 && d.entries == 5, "filled %u %u", d.tables, d.entries);
	EXPECT(d.nr_pte == 5, "%u entries in use", d.nr_pte);
	expect_ptes(&d, 0, a, 3);
	expect_ptes(&d, 3, b, 2);

	mmu_cmd("clear");
	expect_cleared(&d);
	close(fd);
}

static void case_mmu_table(void)
{
	char *a = map_pages(1024), *b = map_pages(1);
	int fd = open_dev(0);
	int64_t ida = userptr(fd, (uint64_t)(uintptr_t)a, 1024 * PAGE);
	int64_t idb = userptr(fd, (uint64_t)(uintptr_t)b, PAGE);
	struct mmu_dump d = { 0 };

	REQUIRE(ida > 0 && idb > 0, "register: %" PRId64 " %" PRId64, ida, idb);
	mmu_add(ida);
	mmu_read(&d);
	EXPECT(d.highest == 0x3FFFFF, "highest %#x", d.highest);
	EXPECT(d.tables == 1 && d.entries == 0, "filled %u %u", d.tables, d.entries);
	EXPECT(d.nr_pte == 1024, "%u entries in use", d.nr_pte);
	expect_ptes(&d, 0, a, 1024);

	/* The next object starts the second table. */
	mmu_add(idb);
	mmu_read(&d);
	EXPECT(d.highest == 0x400FFF, "highest %#x", d.highest);
	EXPECT(d.tables == 1 && d.entries == 1, "filled %u %u", d.tables, d.entries);
	expect_ptes(&d, 1024, b, 1);

	mmu_cmd("clear");
	expect_cleared(&d);
	close(fd);
}

/* --- Scoring requests --- */

static void knob(const char *name, const char *value)
{
	char path[128];
	int ret;

	snprintf(path, sizeof(path), DEBUGFS "plq_accel0/%s", name);
	ret = ktest_write_file(path, value);
	REQUIRE(ret == 0, "set %s: %s", name, strerror(-ret));
}

/* A value of the model's state file ("runs", "ctrl", "start", ...), as text; the caller frees. */
static char *model_get(const char *key)
{
	char *text = ktest_read_file(DEBUGFS "plq_accel0/model"), *line, *save, *value = NULL;
	size_t len = strlen(key);

	REQUIRE(text, "cannot read the model state");
	for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
		if (!strncmp(line, key, len) && line[len] == ' ')
			value = strdup(line + len + 1);
	free(text);
	REQUIRE(value, "model state lacks %s", key);
	return value;
}

static unsigned long model_num(const char *key)
{
	char *text = model_get(key);
	unsigned long v = strtoul(text, NULL, 0);

	free(text);
	return v;
}

static unsigned long pinned_pages(void)
{
	char *text = ktest_read_file(DEBUGFS "plq_accel0/pinned_pages");
	unsigned long v;

	REQUIRE(text, "cannot read pinned_pages");
	v = strtoul(text, NULL, 0);
	free(text);
	return v;
}

/* Bytes the device's files hold at the moment, as the driver counts them. */
static unsigned long held_bytes(void)
{
	char *text = ktest_read_file(DEBUGFS "plq_accel0/held");
	unsigned long v;

	REQUIRE(text, "cannot read held");
	v = strtoul(text, NULL, 0);
	free(text);
	return v;
}

static struct plq_buffer buf_of(int64_t id, uint64_t offset, uint64_t size)
{
	struct plq_buffer b = { .memory_id = id, .offset = offset, .size = size };

	return b;
}

/* Submits a request over the buffers; the request id, or -errno. */
static int64_t score(int fd, struct plq_buffer *bufs, uint64_t count, uint8_t mode, uint32_t start,
		     uint32_t layers)
{
	struct plq_score_cfg cfg = {
		.start = start,
		.layer_count = layers,
		.buffers_ptr = (uint64_t)(uintptr_t)bufs,
		.buffer_count = count,
		.mode = mode,
	};
	int ret = xioctl(fd, PLQ_IOCTL_SCORE, &cfg);

	return ret ? ret : (int64_t)cfg.request_id;
}

static int score_cfg(int fd, struct plq_score_cfg *cfg)
{
	return xioctl(fd, PLQ_IOCTL_SCORE, cfg);
}

/* Waits for a request; the ioctl's result (0 or -errno), the record in *w. */
static int wait_req(int fd, uint64_t id, uint32_t timeout_ms, struct plq_wait *w)
{
	struct plq_wait local;

	if (!w)
		w = &local;
	memset(w, 0, sizeof(*w));
	w->request_id = id;
	w->timeout = timeout_ms;
	return xioctl(fd, PLQ_IOCTL_WAIT, w);
}

static uint32_t fnv1a(uint32_t hash, const unsigned char *p, size_t len)
{
	while (len--) {
		hash ^= *p++;
		hash *= 16777619;
	}
	return hash;
}

static uint64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000;
}

static int64_t reg(int fd, const void *p, uint32_t size)
{
	int64_t id = userptr(fd, (uint64_t)(uintptr_t)p, size);

	REQUIRE(id > 0, "register %p: %" PRId64, p, id);
	return id;
}

/* --- Holding a request in the model, and the threads and processes that wait on it --- */

static void gate(const char *state)
{
	knob("gate", state);
}

/* Waits until a value of the model's state is want (the bound only ends a hang). */
static void await_model(const char *key, unsigned long want)
{
	uint64_t t0 = now_ms();
	unsigned long v;

	while ((v = model_num(key)) != want) {
		REQUIRE(now_ms() - t0 < 60000, "model %s stays %lu, not %lu", key, v, want);
		usleep(2000);
	}
}

/* A /proc file of a task ("stat", "wchan") of this process or another; the caller frees. */
static char *task_file(pid_t pid, pid_t tid, const char *name)
{
	char path[96];

	snprintf(path, sizeof(path), "/proc/%d/task/%d/%s", (int)pid, (int)tid, name);
	return ktest_read_file(path);
}

/* The state letter of a task (R, S, D, Z...), or 0 when it is gone. */
static char task_state(pid_t pid, pid_t tid)
{
	char *text = task_file(pid, tid, "stat"), *p, state = 0;

	if (text && (p = strrchr(text, ')')) && p[1] == ' ')
		state = p[2];
	free(text);
	return state;
}

/* Waits until a task sleeps in the kernel function fn. */
static void await_sleep_in(pid_t pid, pid_t tid, const char *fn)
{
	uint64_t t0 = now_ms();
	char *wchan;

	for (;;) {
		wchan = task_file(pid, tid, "wchan");
		if (wchan && !strcmp(wchan, fn) && task_state(pid, tid) && strchr("SD", task_state(pid, tid))) {
			free(wchan);
			return;
		}
		REQUIRE(now_ms() - t0 < 60000, "task %d does not sleep in %s: %s", (int)tid, fn,
			wchan ? wchan : "gone");
		free(wchan);
		usleep(2000);
	}
}

/*
 * Waits until a task either blocks uninterruptibly or ends (*done, or no task): whether it
 * blocked, seen again after a moment so that one that merely passes a lock does not count.
 */
static bool blocks(pid_t pid, pid_t tid, atomic_bool *done)
{
	uint64_t t0 = now_ms();
	char state;

	for (;;) {
		state = task_state(pid, tid);
		if ((done && atomic_load(done)) || !state || state == 'Z')
			return false;
		if (state == 'D') {
			usleep(100000);
			state = task_state(pid, tid);
			if (state == 'D' && !(done && atomic_load(done)))
				return true;
		}
		REQUIRE(now_ms() - t0 < 60000, "task %d neither blocks nor ends", (int)tid);
		usleep(2000);
	}
}

static const char *runtime_status_path(void)
{
	static char path[128];

	snprintf(path, sizeof(path), "/sys/class/misc/plq_accel0/device/power/runtime_status");
	return path;
}

static bool runtime_status_is(const char *want)
{
	char *text = ktest_read_file(runtime_status_path());
	bool is = text && !strncmp(text, want, strlen(want));

	free(text);
	return is;
}

/* Waits until the device is runtime-suspended again (its autosuspend delay is 200 ms). */
static bool await_suspended(void)
{
	uint64_t t0 = now_ms();

	while (!runtime_status_is("suspended")) {
		if (now_ms() - t0 > 20000)
			return false;
		usleep(10000);
	}
	return true;
}

static void case_order(void)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	unsigned long runs = model_num("runs");
	struct plq_wait w1, w2;
	int64_t r1, r2;

	unsigned long started = model_num("started");

	gate("close");
	r1 = score(fd, &b, 1, 1, 0, 1);
	r2 = score(fd, &b, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 == r1 + 1, "request ids %" PRId64 " and %" PRId64, r1, r2);
	/* The first is in the hardware, held there; the second waits in the queue. */
	await_model("started", started + 1);
	EXPECT(wait_req(fd, r2, 0, NULL) == -EBUSY, "the queued request is not done");
	EXPECT(model_num("started") == started + 1, "the second started beside the first");
	gate("open");
	EXPECT(wait_req(fd, r2, 5000, &w2) == 0, "second request");
	EXPECT(wait_req(fd, r1, 5000, &w1) == 0, "first request");
	EXPECT(w1.drv_completed <= w2.drv_start,
	       "the second started at %llu before the first ended at %llu",
	       (unsigned long long)w2.drv_start, (unsigned long long)w1.drv_completed);
	EXPECT(model_num("runs") == runs + 2, "model ran %lu times", model_num("runs") - runs);
	close(fd);
}

struct invalid_case {
	const char *what;
	struct plq_buffer bufs[2];
	uint64_t count;
	uint8_t mode;
	uint32_t layers;
	uint64_t ptr;	/* buffers pointer, 0: bufs */
	int err;
};

static void case_invalid(void)
{
	char *a = map_pages(2);
	int fd = open_dev(0), other = open_dev(0);
	int64_t ida = reg(fd, a, 2 * PAGE);
	int64_t idx = reg(other, a, PAGE);
	/* Registration pins nothing: two large ranges of address space need no memory. */
	int64_t big1 = userptr(fd, 0x100000000ULL, 0x08001000);
	int64_t big2 = userptr(fd, 0x200000000ULL, 0x08001000);
	struct plq_patch p9 = { 0, 9, 0 }, p3 = { 0, 3, 0 }, p0 = { 0, 0, 0 };
	struct plq_patch pend = { 100, 1, 0 }, plast4 = { 96, 8, 0 };
	struct plq_buffer pb = buf_of(ida, 0, 100);
	const struct invalid_case cases[] = {
		{ "mode 2", { buf_of(ida, 0, PAGE) }, 1, 2, 1, 0, -EINVAL },
		{ "too many layers", { buf_of(ida, 0, PAGE) }, 1, 1, 1025, 0, -EINVAL },
		{ "no buffers", { { 0 } }, 0, 1, 1, 0, -EINVAL },
		{ "too many buffers", { { 0 } }, 65537, 1, 1, 0, -EINVAL },
		{ "kernel buffers pointer", { { 0 } }, 1, 1, 1, 0xffff888000000000ULL, -EINVAL },
		{ "wrapping buffers pointer", { { 0 } }, 2, 1, 1, 0xfffffffffffffff0ULL, -EINVAL },
		{ "unmapped buffers pointer", { { 0 } }, 1, 1, 1, 0x10000, -EFAULT },
		{ "doubled memory id", { buf_of(ida, 0, 10), buf_of(ida, 10, 10) }, 2, 1, 1, 0, -EINVAL },
		{ "total size too big", { buf_of(big1, 0, 0x08001000), buf_of(big2, 0, 0x08001000) }, 2,
		  1, 1, 0, -EINVAL },
		{ "unknown memory id", { buf_of(999, 0, 10) }, 1, 1, 1, 0, -EINVAL },
		{ "another file's object", { buf_of(idx, 0, 10) }, 1, 1, 1, 0, -EINVAL },
		{ "offset at the end", { buf_of(ida, 2 * PAGE, 0) }, 1, 1, 1, 0, -EINVAL },
		{ "size past the end", { buf_of(ida, 0, 2 * PAGE + 1) }, 1, 1, 1, 0, -EINVAL },
		{ "offset and size past the end", { buf_of(ida, 1, 2 * PAGE) }, 1, 1, 1, 0, -EINVAL },
		{ "huge size", { buf_of(ida, 8, UINT64_MAX) }, 1, 1, 1, 0, -EINVAL },
	};
	const struct {
		const char *what;
		struct plq_patch *patch;
		uint64_t count;
		uint64_t ptr;
		int err;
	} patch_cases[] = {
		{ "patch size 9", &p9, 1, 0, -EINVAL },
		{ "patch size 3", &p3, 1, 0, -EINVAL },
		{ "patch size 0", &p0, 1, 0, -EINVAL },
		{ "patch at the buffer's end", &pend, 1, 0, -EINVAL },
		{ "8-byte patch at the last 4 bytes", &plast4, 1, 0, -EINVAL },
		{ "unmapped patches pointer", &p9, 1, 0x10000, -EFAULT },
		{ "too many patches", &p9, 65537, 0, -EINVAL },
	};
	unsigned long runs = model_num("runs");
	unsigned int i;

	REQUIRE(big1 > 0 && big2 > 0, "large registrations: %" PRId64 " %" PRId64, big1, big2);
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct plq_buffer bufs[2] = { cases[i].bufs[0], cases[i].bufs[1] };
		struct plq_score_cfg cfg = {
			.layer_count = cases[i].layers,
			.buffers_ptr = cases[i].ptr ? cases[i].ptr : (uint64_t)(uintptr_t)bufs,
			.buffer_count = cases[i].count,
			.mode = cases[i].mode,
		};
		int ret = score_cfg(fd, &cfg);

		EXPECT(ret == cases[i].err, "%s gave %d, not %d", cases[i].what, ret, cases[i].err);
	}
	for (i = 0; i < sizeof(patch_cases) / sizeof(patch_cases[0]); i++) {
		int64_t ret;

		pb.patch_count = patch_cases[i].count;
		pb.patches_ptr = patch_cases[i].ptr ? patch_cases[i].ptr :
			(uint64_t)(uintptr_t)patch_cases[i].patch;
		ret = score(fd, &pb, 1, 1, 0, 1);
		EXPECT(ret == patch_cases[i].err, "%s gave %" PRId64 ", not %d", patch_cases[i].what,
		       ret, patch_cases[i].err);
	}
	EXPECT(model_num("runs") == runs, "a refused request ran");
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	close(other);
	close(fd);
}

static void case_patches(void)
{
	unsigned char *a = map_pages(2);
	int fd = open_dev(0);
	struct plq_patch patches[] = {
		{ 0, 1, 0xAB }, { 10, 2, 0x1234 }, { 20, 4, 0xdeadbeef },
		{ 4992, 8, 0x1122334455667788ULL },	/* the last 8 bytes of the buffer */
	};
	static const unsigned char want[][8] = {
		{ 0xAB }, { 0x34, 0x12 }, { 0xef, 0xbe, 0xad, 0xde },
		{ 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 },
	};
	struct plq_buffer b = buf_of(reg(fd, a, 2 * PAGE), 100, 5000);
	unsigned int i;
	int ret;

	b.patch_count = 4;
	b.patches_ptr = (uint64_t)(uintptr_t)patches;
	ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 5000, NULL);
	EXPECT(ret == 0, "request with patches gave %d", ret);
	for (i = 0; i < 4; i++)
		EXPECT(!memcmp(a + 100 + patches[i].offset, want[i], patches[i].size),
		       "patch %u not written", i);
	EXPECT(a[100 + 5000] == 0x5a, "byte after the buffer changed");
	close(fd);
	EXPECT(held_bytes() == 0, "%lu bytes still held after the file closed", held_bytes());
}

static void case_start_data(void)
{
	unsigned char *a = map_pages(2), *b = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer bufs[2];
	char want[17], *seen;
	const struct {
		uint32_t start;
		const unsigned char *src;
		int err;
	} mode0[] = {
		{ 5, a + 5, 0 },
		{ 8192 + 200, b + 200, 0 },
		{ 8192 + 4096 - 8, b + 4088, 0 },	/* the last 8 bytes of the last buffer */
		{ 8192 + 4096 - 4, NULL, -EINVAL },	/* 4 of them past its pages */
		{ 8192 - 4, NULL, -EINVAL },		/* across two buffers */
		{ 2 * 8192, NULL, -EINVAL },		/* past every buffer */
	};
	unsigned int i;
	int ret;

	for (i = 0; i < 2 * PAGE; i++)
		a[i] = i * 7;
	for (i = 0; i < PAGE; i++)
		b[i] = i * 13 + 1;
	bufs[0] = buf_of(reg(fd, a, 2 * PAGE), 0, 2 * PAGE);
	bufs[1] = buf_of(reg(fd, b, PAGE), 100, 50);	/* occupies one whole page */

	/* Mode 1: the start value, then the low 16 bits of the layer count. */
	ret = wait_req(fd, score(fd, bufs, 2, 1, 0x11223344, 0x3ff), 5000, NULL);
	EXPECT(ret == 0, "mode 1 gave %d", ret);
	seen = model_get("start");
	EXPECT(!strncmp(seen, "44332211ff03", 12), "mode 1 start data %s", seen);
	free(seen);

	for (i = 0; i < sizeof(mode0) / sizeof(mode0[0]); i++) {
		ret = wait_req(fd, score(fd, bufs, 2, 0, mode0[i].start, 1), 5000, NULL);
		EXPECT(ret == mode0[i].err, "mode 0 at %u gave %d", mode0[i].start, ret);
		if (ret || !mode0[i].src)
			continue;
		for (int k = 0; k < 8; k++)
			snprintf(want + 2 * k, 3, "%02x", mode0[i].src[k]);
		seen = model_get("start");
		EXPECT(!strcmp(seen, want), "mode 0 at %u: start data %s, want %s", mode0[i].start,
		       seen, want);
		free(seen);
	}
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	close(fd);
}

/* Runs a request over a (3 pages, from offset 100) and b (1 page) and checks what the model saw. */
static void run_and_check(int fd, unsigned char *a, unsigned char *b, int64_t ida, int64_t idb)
{
	struct plq_buffer bufs[2] = { buf_of(ida, 100, 3 * PAGE - 200), buf_of(idb, 0, PAGE) };
	struct plq_score_cfg cfg = {
		.layer_count = 1,
		.buffers_ptr = (uint64_t)(uintptr_t)bufs,
		.buffer_count = 2,
		.option = 1,
		.mode = 1,
		.stats = 1,
	};
	unsigned long runs = model_num("runs");
	uint32_t hash = fnv1a(fnv1a(2166136261u, a, 3 * PAGE), b, PAGE);
	struct plq_wait w;
	int ret;

	REQUIRE(score_cfg(fd, &cfg) == 0, "score");
	ret = wait_req(fd, cfg.request_id, 5000, &w);
	EXPECT(ret == 0, "wait gave %d", ret);
	EXPECT((w.request_id & 0x9) == 0x9, "hardware status %#llx",
	       (unsigned long long)(w.request_id & 0xffffffff));
	EXPECT(w.drv_start && w.drv_start <= w.hw_start && w.hw_start <= w.hw_completed &&
	       w.hw_completed <= w.drv_completed, "time stamps %llu %llu %llu %llu",
	       (unsigned long long)w.drv_start, (unsigned long long)w.hw_start,
	       (unsigned long long)w.hw_completed, (unsigned long long)w.drv_completed);
	EXPECT(w.hw_perf_total == 4 && w.hw_perf_stall == runs + 1, "counters %llu %llu",
	       (unsigned long long)w.hw_perf_total, (unsigned long long)w.hw_perf_stall);
	EXPECT(model_num("ctrl") == 0x1523, "control %#lx", model_num("ctrl"));
	EXPECT(model_num("pages") == 4 && model_num("unmapped") == 0, "model mapped %lu pages, %lu unmapped",
	       model_num("pages"), model_num("unmapped"));
	EXPECT(model_num("hash") == hash, "model read %#lx, the buffers hash to %#x",
	       model_num("hash"), hash);
}

static void case_success(void)
{
	unsigned char *a = map_pages(3), *b = map_pages(1);
	int fd = open_dev(0);
	int64_t ida = reg(fd, a, 3 * PAGE), idb = reg(fd, b, PAGE);
	struct mmu_dump d = { 0 };
	unsigned int i;

	for (i = 0; i < 3 * PAGE; i++)
		a[i] = i * 31 + 7;
	run_and_check(fd, a, b, ida, idb);
	/* Afterwards nothing stays mapped or pinned. */
	expect_cleared(&d);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	close(fd);
}

static void case_error_bits(void)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	struct plq_wait w;
	int ret;

	knob("inject_status", "0x30");
	ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 5000, &w);
	knob("inject_status", "0");
	EXPECT(ret == -EIO, "error bits gave %d", ret);
	EXPECT((w.request_id & 0x1F0) == 0x30, "hardware status %#llx",
	       (unsigned long long)(w.request_id & 0xffffffff));
	EXPECT(w.hw_perf_total == 0 && w.hw_perf_stall == 0, "counters without statistics");
	close(fd);
}

/* Where a thread of a race runs: anywhere, as the racer (CPU 0, lowest priority) or on CPU 1. */
enum race_seat { SEAT_ANY, SEAT_RACER, SEAT_CPU1 };

static void pin_to_cpu(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	REQUIRE(sched_setaffinity(0, sizeof(set), &set) == 0, "pin to CPU %d: %s", cpu,
		strerror(errno));
}

/*
 * The racer's seat: SCHED_IDLE on CPU 0, where busy threads run. Once it sleeps in the driver,
 * it runs again only long after it is woken, and the other side of the race goes on meanwhile.
 */
static void take_seat(enum race_seat seat)
{
	struct sched_param none = { 0 };

	if (seat == SEAT_RACER) {
		REQUIRE(sched_setscheduler(0, SCHED_IDLE, &none) == 0, "SCHED_IDLE: %s",
			strerror(errno));
		pin_to_cpu(0);
	} else if (seat == SEAT_CPU1) {
		pin_to_cpu(1);
	}
}

/* A call made by a thread of its own, so that the test can see it block or wait. */
struct bg_call {
	pthread_t thread;
	int (*call)(struct bg_call *c);
	int fd;
	int64_t id;
	uint32_t timeout_ms;
	const char *text;
	enum race_seat seat;
	int ret;
	uint64_t ended_ms;
	_Atomic pid_t tid;
	atomic_bool done;
};

static void *bg_call_run(void *arg)
{
	struct bg_call *c = arg;

	take_seat(c->seat);
	atomic_store(&c->tid, gettid());
	c->ret = c->call(c);
	c->ended_ms = now_ms();
	atomic_store(&c->done, true);
	return NULL;
}

/* Starts the call's thread; returns once the thread runs. */
static void bg_call_start(struct bg_call *c)
{
	REQUIRE(pthread_create(&c->thread, NULL, bg_call_run, c) == 0, "pthread_create");
	while (!atomic_load(&c->tid))
		usleep(1000);
}

static int call_wait(struct bg_call *c)
{
	return wait_req(c->fd, c->id, c->timeout_ms, NULL);
}

static int call_free(struct bg_call *c)
{
	return free_mem(c->fd, c->id);
}

static int call_close(struct bg_call *c)
{
	return close(c->fd) ? -errno : 0;
}

static int call_unbind(struct bg_call *c)
{
	return ktest_write_file("/sys/bus/pci/drivers/plq_accel/unbind", c->text);
}

/* Starts a thread that waits for a request and returns once it sleeps in the wait. */
static void start_waiter(struct bg_call *w)
{
	w->call = call_wait;
	bg_call_start(w);
	await_sleep_in(getpid(), atomic_load(&w->tid), "plq_wait_ioctl");
}

static void on_signal(int sig)
{
	(void)sig;
}

static void case_wait_busy(void)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	struct sigaction sa = { .sa_handler = on_signal };	/* no SA_RESTART */
	struct bg_call waiter = { .fd = fd, .timeout_ms = 8000 };
	unsigned long started = model_num("started");
	uint64_t t0, took, signalled;
	int64_t id;
	int ret;

	gate("close");
	id = score(fd, &b, 1, 1, 0, 1);
	REQUIRE(id > 0, "submit: %" PRId64, id);
	await_model("started", started + 1);

	t0 = now_ms();
	ret = wait_req(fd, id, 0, NULL);
	EXPECT(ret == -EBUSY, "wait with time-out 0 gave %d", ret);
	EXPECT(now_ms() - t0 < 500, "wait with time-out 0 took %llu ms",
	       (unsigned long long)(now_ms() - t0));
	/* The time-out is in milliseconds: 1000 of them, not jiffies nor seconds. */
	t0 = now_ms();
	ret = wait_req(fd, id, 1000, NULL);
	took = now_ms() - t0;
	EXPECT(ret == -EBUSY, "wait with time-out 1000 ms gave %d", ret);
	EXPECT(took >= 750 && took < 3500, "wait with time-out 1000 ms took %llu ms",
	       (unsigned long long)took);

	/* A signal ends a wait at once, as a time-out does; the request stays to be collected. */
	REQUIRE(sigaction(SIGUSR1, &sa, NULL) == 0, "sigaction");
	waiter.id = id;
	start_waiter(&waiter);
	signalled = now_ms();
	pthread_kill(waiter.thread, SIGUSR1);
	REQUIRE(pthread_join(waiter.thread, NULL) == 0, "pthread_join");
	EXPECT(waiter.ret == -EBUSY, "a wait ended by a signal gave %d", waiter.ret);
	EXPECT(waiter.ended_ms - signalled < 4000, "the signalled wait ended %llu ms after the signal",
	       (unsigned long long)(waiter.ended_ms - signalled));
	EXPECT(runtime_status_is("active"), "the device is not active while it runs a request");

	gate("open");
	ret = wait_req(fd, id, 5000, NULL);
	EXPECT(ret == 0, "later wait gave %d", ret);
	ret = wait_req(fd, id, 5000, NULL);
	EXPECT(ret == -EINVAL, "second wait for a collected request gave %d", ret);
	EXPECT(await_suspended(), "the device did not suspend after the request");
	close(fd);
}

static void case_hw_timeout(void)
{
	char *a = map_pages(1), *saved = ktest_read_file(DEBUGFS "plq_accel0/recovery_timeout");
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	/*
	 * The wait for the hardware is counted in jiffies, 25 of them; the model counts the jiffies
	 * from the start to the driver's status read after the wait. The guest's monotonic clock
	 * cannot measure it: it need not advance a tick's worth with each jiffy.
	 */
	unsigned long waited, slack = 3 * kernel_hz();
	struct plq_wait w;
	int ret;

	REQUIRE(saved, "recovery_timeout");
	knob("hang", "1");
	knob("recovery_timeout", "25");
	ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 20000, &w);
	knob("hang", "0");
	knob("recovery_timeout", saved);
	free(saved);
	EXPECT(ret == -ENODATA, "a device that never finishes gave %d", ret);
	EXPECT(!(w.request_id & 1), "completion bit set");
	waited = model_num("wait_jiffies");
	EXPECT(waited >= 25 && waited < 25 + slack,
	       "the wait for the hardware took %lu jiffies, not 25", waited);
	EXPECT(w.hw_start <= w.hw_completed, "time stamps %llu %llu",
	       (unsigned long long)w.hw_start, (unsigned long long)w.hw_completed);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	close(fd);
}

/* --- Register transcripts --- */

struct transcript_case {
	const char *what;
	uint8_t option, mode, stats;
	const char *ctrl;		/* the control register before the run */
	const char *inject;		/* status bits the model adds */
	const char *abort_polls;	/* status reads after the abort that still show bit 0 */
	const char *stats_invalid;	/* the model leaves the statistics invalid */
	const char *hang;		/* the model never finishes (recovery_timeout 25 jiffies) */
	int result;
	uint32_t hw_status;
	bool counters;
	/* "{runs}" stands for the model's run count; a last line "... x*" for any repeat count. */
	const char *trace;
};

static const struct transcript_case transcript_cases[] = {
	{ "statistics, option, mode 1", 1, 1, 1, "0", "0", "0", "0", "0", 0, 0x9, true,
	  "w b0 desc\nr 84 0\nw 84 1523\nirq\nr 80 9\nr 84 1523\nr 8c 1\nr 90 {runs}\n"
	  "r 80 9 x2\nr 84 1523\nw 84 1527\nr 80 8\n" },
	{ "mode 0, control bits kept", 0, 0, 0, "0xfffffffb", "0", "0", "0", "0", 0, 0x1, false,
	  "w b0 desc\nr 84 fffffffb\nw 84 ffff0f99\nirq\nr 80 1\nr 84 ffff0f99\n"
	  "r 80 1 x2\nr 84 ffff0f99\nw 84 ffff0f9d\nr 80 0\n" },
	{ "selector 15 of 0x3f, statistics left invalid", 1, 1, 0x3f, "0", "0", "0", "1", "0", 0,
	  0x1, false,
	  "w b0 desc\nr 84 0\nw 84 f523\nirq\nr 80 1\nr 84 f523\n"
	  "r 80 1 x2\nr 84 f523\nw 84 f527\nr 80 0\n" },
	{ "status bit 17 written back", 0, 1, 1, "0", "0x20000", "0", "0", "0", 0, 0x20009, true,
	  "w b0 desc\nr 84 0\nw 84 1521\nirq\nr 80 20009\nr 84 1521\nr 8c 1\nr 90 {runs}\n"
	  "r 80 20009\nw 80 20000\nr 80 9\nr 84 1521\nw 84 1525\nr 80 8\n" },
	{ "abort done after 3 polls", 0, 1, 0, "0", "0", "3", "0", "0", 0, 0x1, false,
	  "w b0 desc\nr 84 0\nw 84 521\nirq\nr 80 1\nr 84 521\n"
	  "r 80 1 x2\nr 84 521\nw 84 525\nr 80 1 x3\nr 80 0\n" },
	{ "error bits with statistics", 0, 1, 2, "0", "0x1f0", "0", "0", "0", -EIO, 0x1f9, true,
	  "w b0 desc\nr 84 0\nw 84 2521\nirq\nr 80 1f9\nr 84 2521\nr 8c 1\nr 90 {runs}\n"
	  "r 80 1f9 x2\nr 84 2521\nw 84 2525\nr 80 1f8\n" },
	{ "hardware time-out", 0, 1, 1, "0", "0", "0", "0", "1", -ENODATA, 0, false,
	  "w b0 desc\nr 84 0\nw 84 1521\nr 80 0\nr 84 1521\n"
	  "r 80 0 x2\nr 84 1521\nw 84 1525\nr 80 0\n" },
	{ "abort never done", 0, 1, 0, "0", "0", "0xffffffff", "0", "0", 0, 0x1, false,
	  "w b0 desc\nr 84 0\nw 84 521\nirq\nr 80 1\nr 84 521\n"
	  "r 80 1 x2\nr 84 521\nw 84 525\nr 80 1 x*\n" },
};

/* The transcript matches the expected one ("{runs}" replaced, a final "x*" any count). */
static bool trace_matches(const char *seen, const char *want, unsigned long runs)
{
	char expanded[1024], *at;
	size_t n;

	snprintf(expanded, sizeof(expanded), "%s", want);
	at = strstr(expanded, "{runs}");
	if (at) {
		char tail[1024];

		snprintf(tail, sizeof(tail), "%s", at + strlen("{runs}"));
		snprintf(at, sizeof(expanded) - (at - expanded), "%lx%s", runs, tail);
	}
	n = strlen(expanded);
	if (n >= 3 && !strcmp(expanded + n - 3, "x*\n")) {
		const char *rest = seen + n - 2;

		if (strlen(seen) < n - 1 || strncmp(seen, expanded, n - 2))
			return false;
		while (*rest >= '0' && *rest <= '9')
			rest++;
		return rest > seen + n - 2 && !strcmp(rest, "\n");
	}
	return !strcmp(seen, expanded);
}

static const char *const model_knobs[] = { "ctrl", "inject_status", "abort_polls",
					   "stats_invalid", "hang" };

/*
 * The driver polls an abort for at most 1 ms of the guest's clock, checking the time after each
 * status read. A guest whose CPU the host takes away between a read and that check sees the time
 * run out early: an abort that finishes is left on a read that still shows bit 0, and the model of
 * one that never finishes sees its last poll well before 1 ms, or (the CPU taken away between the
 * abort and the first read) only one poll. Such a run tells nothing about the driver and is made
 * again, up to ABORT_RUNS times; a driver that stops polling early does so every time. Returns what
 * the run shows, or NULL for a run that counts.
 */
#define ABORT_RUNS 5
#define ABORT_NEVER_DONE "0xffffffff"
/* The model of a never-finishing abort sees its last poll at least this long after the abort. */
#define ABORT_LAST_POLL_NS 500000

static const char *abort_cut_short(const struct transcript_case *c, const char *seen)
{
	const char *last = seen, *p;
	unsigned long status;
	char *end;

	for (p = seen; *p; p++)
		if (*p == '\n' && p[1])
			last = p + 1;
	if (!strcmp(c->abort_polls, ABORT_NEVER_DONE)) {
		if (model_num("abort_ns") < ABORT_LAST_POLL_NS)
			return "saw its last abort poll before 0.5 ms";
		return strcmp(last, "r 80 1\n") ? NULL : "polled the abort once";
	}
	if (!strcmp(c->abort_polls, "0"))
		return NULL;
	if (strncmp(last, "r 80 ", 5))
		return NULL;
	status = strtoul(last + 5, &end, 16);
	return end != last + 5 && (status & 1) ? "stopped polling the abort before it finished" : NULL;
}

/*
 * Each run's register accesses, compared whole with the hardware's sequence: descriptor base,
 * start from the control register's value, the interrupt, status, statistics, the abort and its
 * poll. Around each run the device resumes once and suspends once (register 0xA8).
 */
static void case_transcript(void)
{
	unsigned char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	char *saved = ktest_read_file(DEBUGFS "plq_accel0/recovery_timeout");
	unsigned int i, k;

	REQUIRE(saved, "recovery_timeout");
	knob("recovery_timeout", "25");
	for (i = 0; i < sizeof(transcript_cases) / sizeof(transcript_cases[0]); i++) {
		const struct transcript_case *c = &transcript_cases[i];
		const char *values[] = { c->ctrl, c->inject, c->abort_polls, c->stats_invalid,
					 c->hang };
		struct plq_score_cfg cfg = {
			.layer_count = 1,
			.buffers_ptr = (uint64_t)(uintptr_t)&b,
			.buffer_count = 1,
			.option = c->option,
			.mode = c->mode,
			.stats = c->stats,
		};
		unsigned long pm_before;
		const char *short_run;
		unsigned int run;
		struct plq_wait w;
		char *seen;
		int ret;

		for (run = 1;; run++) {
			EXPECT(await_suspended(), "%s: the device is not suspended before the run",
			       c->what);
			pm_before = model_num("pm_reads");
			for (k = 0; k < sizeof(model_knobs) / sizeof(model_knobs[0]); k++)
				knob(model_knobs[k], values[k]);
			knob("trace", "clear");
			ret = score_cfg(fd, &cfg);
			EXPECT(ret == 0, "%s: submit gave %d", c->what, ret);
			ret = wait_req(fd, cfg.request_id, 20000, &w);
			for (k = 0; k < sizeof(model_knobs) / sizeof(model_knobs[0]); k++)
				knob(model_knobs[k], "0");
			seen = ktest_read_file(DEBUGFS "plq_accel0/trace");
			REQUIRE(seen, "cannot read the transcript");
			short_run = abort_cut_short(c, seen);
			if (run == ABORT_RUNS || !short_run)
				break;
			fprintf(stderr, "%s: run %u %s (the 1 ms budget on a starved guest); once more\n",
				c->what, run, short_run);
			free(seen);
		}

		EXPECT(ret == c->result, "%s: the wait gave %d, not %d", c->what, ret, c->result);
		EXPECT((uint32_t)w.request_id == c->hw_status, "%s: hardware status %#x, not %#x",
		       c->what, (uint32_t)w.request_id, c->hw_status);
		if (c->counters)
			EXPECT(w.hw_perf_total == 1 && w.hw_perf_stall == model_num("runs"),
			       "%s: counters %llu %llu", c->what, (unsigned long long)w.hw_perf_total,
			       (unsigned long long)w.hw_perf_stall);
		else
			EXPECT(w.hw_perf_total == 0 && w.hw_perf_stall == 0,
			       "%s: counters %llu %llu without valid statistics", c->what,
			       (unsigned long long)w.hw_perf_total,
			       (unsigned long long)w.hw_perf_stall);
		EXPECT(w.drv_start && w.drv_start <= w.hw_start && w.hw_start <= w.hw_completed &&
		       w.hw_completed <= w.drv_completed, "%s: time stamps %llu %llu %llu %llu",
		       c->what, (unsigned long long)w.drv_start, (unsigned long long)w.hw_start,
		       (unsigned long long)w.hw_completed, (unsigned long long)w.drv_completed);
		EXPECT(trace_matches(seen, c->trace, model_num("runs")),
		       "%s: register transcript\n%swanted\n%s", c->what, seen, c->trace);
		free(seen);
		if (!strcmp(c->abort_polls, ABORT_NEVER_DONE)) {
			unsigned long ns = model_num("abort_ns");

			/* The model sees the last poll, one loop before the driver gives up. */
			EXPECT(ns >= ABORT_LAST_POLL_NS && ns < 500000000,
			       "%s: the abort was polled for %lu ns, not 1 ms", c->what, ns);
		}
		EXPECT(pinned_pages() == 0, "%s: %lu pages left pinned", c->what, pinned_pages());
		EXPECT(await_suspended(), "%s: the device did not suspend after the run", c->what);
		EXPECT(model_num("pm_reads") == pm_before + 2,
		       "%s: register 0xA8 read %lu times around the run, not twice (resume, suspend)",
		       c->what, model_num("pm_reads") - pm_before);
	}
	knob("recovery_timeout", saved);
	free(saved);
	close(fd);
}

/* --- Memory that must not be written --- */

/* The registering process runs another program: a request must not write into its new memory. */
#define EXEC_ADDR 0x3f0000000ULL
static const char exec_original[] = "ORIGINAL";

/* Maps EXEC_ADDR afresh and writes exec_original there; the address, or NULL. */
static char *exec_map(void)
{
	char *p = mmap((void *)(uintptr_t)EXEC_ADDR, PAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);

	if (p != (void *)(uintptr_t)EXEC_ADDR) {
		fprintf(stderr, "mmap %#llx failed\n", EXEC_ADDR);
		return NULL;
	}
	memcpy(p, exec_original, sizeof(exec_original));
	return p;
}

/*
 * plq_client exec_target <ready fd> <go fd>: with EXEC_ADDR mapped (afresh when map is set),
 * tells it is ready, waits for the go and exits 0 when its memory there is unchanged, 3 when not.
 */
static int exec_target(int ready, int go, bool map)
{
	char *p = map ? exec_map() : (char *)(uintptr_t)EXEC_ADDR;
	char byte;

	if (!p)
		return 2;
	if (write(ready, "r", 1) != 1 || read(go, &byte, 1) != 1)
		return 2;
	return memcmp(p, exec_original, sizeof(exec_original)) ? 3 : 0;
}

static void case_exec(void)
{
	static const struct {
		const char *what;
		bool exec;
		int result;
		int target_status;	/* 0: memory unchanged, 3: patched */
	} rows[] = {
		{ "the registering process still runs its program", false, 0, 3 },
		{ "the registering process ran another program", true, -ENOENT, 0 },
	};
	unsigned int i;

	for (i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct plq_patch patch = { 0, 8, 0 };
		int fd = open_dev(0), idp[2], ready[2], go[2], status;
		struct plq_buffer b;
		int64_t id = 0;
		char byte;
		pid_t pid;
		int ret;

		memcpy(&patch.value, "PATCHED!", 8);
		REQUIRE(pipe(idp) == 0 && pipe(ready) == 0 && pipe(go) == 0, "pipe");
		pid = fork();
		REQUIRE(pid >= 0, "fork");
		if (pid == 0) {
			/* Registers its page on the shared file, then (maybe) runs another program. */
			char rfd[16], gfd[16];

			close(idp[0]);
			close(ready[0]);
			close(go[1]);
			if (!exec_map())
				_exit(2);
			id = userptr(fd, EXEC_ADDR, PAGE);
			if (write(idp[1], &id, sizeof(id)) != sizeof(id))
				_exit(2);
			if (!rows[i].exec)
				_exit(exec_target(ready[1], go[0], false));
			fcntl(fd, F_SETFD, FD_CLOEXEC);	/* the new program never has the device */
			snprintf(rfd, sizeof(rfd), "%d", ready[1]);
			snprintf(gfd, sizeof(gfd), "%d", go[0]);
			execlp("plq_client", "plq_client", "exec_target", rfd, gfd, (char *)NULL);
			_exit(2);
		}
		close(idp[1]);
		close(ready[1]);
		close(go[0]);
		REQUIRE(read(idp[0], &id, sizeof(id)) == sizeof(id) && id > 0,
			"%s: registration gave %" PRId64, rows[i].what, id);
		REQUIRE(read(ready[0], &byte, 1) == 1, "%s: the target is not ready", rows[i].what);

		/* This process shares the file: a request over the other's memory, with a patch. */
		b = buf_of(id, 0, PAGE);
		b.patch_count = 1;
		b.patches_ptr = (uint64_t)(uintptr_t)&patch;
		ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 10000, NULL);
		EXPECT(ret == rows[i].result, "%s: the request gave %d, not %d", rows[i].what, ret,
		       rows[i].result);
		REQUIRE(write(go[1], "g", 1) == 1, "go");
		REQUIRE(waitpid(pid, &status, 0) == pid, "waitpid");
		EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == rows[i].target_status,
		       "%s: the target's memory %s", rows[i].what,
		       WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "was patched" :
		       WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "is unchanged" : "(target failed)");
		EXPECT(pinned_pages() == 0, "%s: %lu pages left pinned", rows[i].what, pinned_pages());
		close(idp[0]);
		close(ready[0]);
		close(go[1]);
		close(fd);
	}
}

/*
 * Memory the caller may not write: registering it succeeds (nothing is pinned then), the request
 * fails when the worker pins it for writing, and not a byte of it changes.
 */
static void case_readonly(void)
{
	static const char path[] = "/tmp/plq_readonly";
	unsigned char want[PAGE];
	int fd = open_dev(0), file;
	unsigned char *anon = map_pages(1), *shared, *private;
	struct plq_patch patch = { 16, 8, 0x1122334455667788ULL };
	const struct {
		const char *what;
		unsigned char **mem;
	} rows[] = {
		{ "anonymous memory made read-only", &anon },
		{ "a read-only shared file mapping", &shared },
		{ "a read-only private file mapping", &private },
	};
	unsigned int i;

	memset(want, 0x5a, sizeof(want));
	REQUIRE(mprotect(anon, PAGE, PROT_READ) == 0, "mprotect");
	file = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	REQUIRE(file >= 0 && write(file, want, PAGE) == PAGE, "write %s", path);
	close(file);
	file = open(path, O_RDONLY);
	REQUIRE(file >= 0, "open %s", path);
	shared = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, file, 0);
	private = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, file, 0);
	REQUIRE(shared != MAP_FAILED && private != MAP_FAILED, "mmap %s", path);

	for (i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct plq_buffer b = buf_of(reg(fd, *rows[i].mem, PAGE), 0, PAGE);
		int ret;

		b.patch_count = 1;
		b.patches_ptr = (uint64_t)(uintptr_t)&patch;
		ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 10000, NULL);
		EXPECT(ret == -EFAULT, "%s: the request gave %d", rows[i].what, ret);
		EXPECT(!memcmp(*rows[i].mem, want, PAGE), "%s: the memory changed", rows[i].what);
	}
	munmap(shared, PAGE);
	munmap(private, PAGE);
	close(file);
	file = open(path, O_RDONLY);
	REQUIRE(file >= 0 && read(file, want + 0, PAGE) == PAGE, "read %s", path);
	close(file);
	for (i = 0; i < PAGE; i++)
		if (want[i] != 0x5a)
			break;
	EXPECT(i == PAGE, "the file changed at byte %u", i);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	EXPECT(await_suspended(), "the device did not suspend after the refused requests");
	unlink(path);
	close(fd);
}

/* --- What one open file may hold --- */

#define MAX_FILE_MEMORY 4096
#define MAX_FILE_REQUESTS 1024

static void case_limits(void)
{
	char *a = map_pages(1), *c = map_pages(1);
	int fd = open_dev(0), other = open_dev(0);
	struct plq_buffer b, bu, ba, bc;
	int64_t id = 0, last = 0, req = 0, first_req = 0;
	unsigned long n, started = model_num("started");

	/* Registrations: the file's table fills at its bound, another file's does not. */
	for (n = 0; n <= 2 * MAX_FILE_MEMORY; n++) {
		id = userptr(fd, (uint64_t)(uintptr_t)a, PAGE);
		if (id < 0)
			break;
		last = id;
	}
	EXPECT(n == MAX_FILE_MEMORY && id == -EFAULT,
	       "registration %lu gave %" PRId64 ", the bound is %d objects a file", n + 1, id,
	       MAX_FILE_MEMORY);
	id = userptr(other, (uint64_t)(uintptr_t)a, PAGE);
	EXPECT(id > 0, "another file's registration gave %" PRId64, id);
	EXPECT(free_mem(other, id) == 0, "free on the other file");
	EXPECT(free_mem(fd, last) == 0, "free of the last object");
	id = userptr(fd, (uint64_t)(uintptr_t)a, PAGE);
	EXPECT(id > 0, "a registration after a free gave %" PRId64, id);
	EXPECT(userptr(fd, (uint64_t)(uintptr_t)a, PAGE) == -EFAULT, "the table is full again");
	close(fd);

	/*
	 * Uncollected requests: one done at once (its memory cannot be pinned), one held in the
	 * model, the others queued behind it.
	 */
	bu = buf_of(reg(other, (void *)(uintptr_t)0x300000000ULL, PAGE), 0, PAGE);
	ba = buf_of(reg(other, a, PAGE), 0, PAGE);
	bc = buf_of(reg(other, c, PAGE), 0, PAGE);
	gate("close");
	first_req = score(other, &bu, 1, 1, 0, 1);
	EXPECT(first_req > 0 && score(other, &ba, 1, 1, 0, 1) > 0, "the first two requests");
	await_model("started", started + 1);
	for (n = 2; n <= 2 * MAX_FILE_REQUESTS; n++) {
		req = score(other, &bc, 1, 1, 0, 1);
		if (req < 0)
			break;
	}
	EXPECT(n == MAX_FILE_REQUESTS && req == -EBUSY,
	       "request %lu gave %" PRId64 ", the bound is %d uncollected requests a file", n + 1,
	       req, MAX_FILE_REQUESTS);
	/* A collected request makes room for one. */
	EXPECT(wait_req(other, first_req, 0, NULL) == -EFAULT, "collect the done request");
	EXPECT(score(other, &bc, 1, 1, 0, 1) > 0, "a request after one was collected");
	EXPECT(score(other, &bc, 1, 1, 0, 1) == -EBUSY, "the bound again");
	/* Queued requests deleted with their memory make room too. */
	EXPECT(free_mem(other, bc.memory_id) == 0, "free of the queued requests' memory");
	bc = buf_of(reg(other, c, PAGE), 0, PAGE);
	for (n = 1; n <= MAX_FILE_REQUESTS; n++)
		if (score(other, &bc, 1, 1, 0, 1) < 0)
			break;
	EXPECT(n == MAX_FILE_REQUESTS, "%lu requests after the queued ones were deleted", n);
	gate("open");
	close(other);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());

	/* The device goes on working. */
	fd = open_dev(0);
	b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	EXPECT(wait_req(fd, score(fd, &b, 1, 1, 0, 1), 10000, NULL) == 0, "a request afterwards");
	close(fd);
}

/* --- What each user and all files of the device may hold --- */

#define USER_SHARE (4UL << 20)
#define DEVICE_HOLD (32UL << 20)
#define MAX_SHARE_FILES 8	/* more than twice the files a share takes */
#define MAX_USERS 12		/* half again the users the device's bound takes */
#define EXITED_REGISTRANTS 256
#define PID_NS_DEPTH 32
#define REGISTRANTS 1024
#define KMEMLEAK "/sys/kernel/debug/kmemleak"

/* A /proc/meminfo value in KiB. */
static long meminfo_kib(const char *key)
{
	char *text = ktest_read_file("/proc/meminfo"), *at;
	size_t len = strlen(key);
	long v = -1;

	REQUIRE(text, "cannot read /proc/meminfo");
	for (at = text; at && *at; at = strchr(at, '\n') ? strchr(at, '\n') + 1 : NULL)
		if (!strncmp(at, key, len) && at[len] == ':')
			v = strtol(at + len + 1, NULL, 10);
	free(text);
	REQUIRE(v >= 0, "/proc/meminfo lacks %s", key);
	return v;
}

/* An RCU grace period: tasks and pids are freed through RCU. */
static void rcu_grace_period(void)
{
	syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

/* Gives a cache's freed objects back to the page allocator. */
static void shrink_cache(const char *cache)
{
	char path[96];

	snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", cache);
	ktest_write_file(path, "1");
}

/*
 * Objects of a kernel cache in use, from /proc/slabinfo, once freed ones have gone back (shrinking
 * also empties what KASAN's quarantine keeps of the cache).
 */
static long slab_in_use(const char *cache)
{
	char *text, *at;
	size_t len = strlen(cache);
	long v = -1;

	rcu_grace_period();
	shrink_cache(cache);
	text = ktest_read_file("/proc/slabinfo");
	REQUIRE(text, "cannot read /proc/slabinfo");
	for (at = text; at && *at; at = strchr(at, '\n') ? strchr(at, '\n') + 1 : NULL)
		if (!strncmp(at, cache, len) && at[len] == ' ')
			v = strtol(at + len, NULL, 10);
	free(text);
	REQUIRE(v >= 0, "/proc/slabinfo lacks %s", cache);
	return v;
}

/* Unreclaimable slab in KiB once every cache has given back what was freed. */
static long settled_slab_kib(void)
{
	char *text = ktest_read_file("/proc/slabinfo"), *line, *save;
	char name[64];

	REQUIRE(text, "cannot read /proc/slabinfo");
	rcu_grace_period();
	for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
		if (line[0] != '#' && strncmp(line, "slabinfo", 8) && sscanf(line, "%63s", name) == 1)
			shrink_cache(name);
	free(text);
	return meminfo_kib("SUnreclaim");
}

/*
 * Memory objects whose registering processes have exited keep no task nor memory map alive:
 * after a few hundred children each registered one object and exited, the kernel's caches of
 * tasks and memory maps hold about as many objects as before (tasks go back through RCU: counted
 * again until they are back, for a few seconds at most).
 */
static void exited_registrants(int fd, const char *a)
{
	static const char *const caches[] = { "task_struct", "mm_struct" };
	long before[2], after[2], slab = meminfo_kib("SUnreclaim");
	unsigned long held = held_bytes();
	int i, k, status, tries;

	for (k = 0; k < 2; k++)
		before[k] = slab_in_use(caches[k]);
	for (i = 0; i < EXITED_REGISTRANTS; i++) {
		pid_t pid = fork();

		REQUIRE(pid >= 0, "fork");
		if (pid == 0)
			_exit(userptr(fd, (uint64_t)(uintptr_t)a, PAGE) > 0 ? 0 : 1);
		REQUIRE(waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
			!WEXITSTATUS(status), "registrant %d failed", i);
	}
	for (tries = 0; tries < 30; tries++) {
		for (k = 0; k < 2; k++)
			after[k] = slab_in_use(caches[k]);
		if (after[0] - before[0] < EXITED_REGISTRANTS / 4 &&
		    after[1] - before[1] < EXITED_REGISTRANTS / 4)
			break;
		usleep(100000);
	}
	printf("%d objects of exited registrants: %ld more tasks, %ld more memory maps, "
	       "unreclaimable slab %ld bytes more each, %lu bytes counted each\n",
	       EXITED_REGISTRANTS, after[0] - before[0], after[1] - before[1],
	       (meminfo_kib("SUnreclaim") - slab) * 1024 / EXITED_REGISTRANTS,
	       (held_bytes() - held) / EXITED_REGISTRANTS);
	for (k = 0; k < 2; k++)
		EXPECT(after[k] - before[k] < EXITED_REGISTRANTS / 4,
		       "%ld more objects in %s after %d registrants exited", after[k] - before[k],
		       caches[k], EXITED_REGISTRANTS);
}

/*
 * Queued requests count with their copies of the patch records: behind a run the gate holds, a
 * file queues requests of 65536 patches (1.5 MiB each) until its user's share refuses one.
 */
static void queued_patches(const char *a)
{
	static struct plq_patch patches[65536];
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	unsigned long started = model_num("started"), n;
	int64_t r = 0;

	for (n = 0; n < 65536; n++)
		patches[n] = (struct plq_patch){ n % PAGE, 1, n };
	gate("close");
	REQUIRE(score(fd, &b, 1, 1, 0, 1) > 0, "the request the gate holds");
	await_model("started", started + 1);
	b.patch_count = 65536;
	b.patches_ptr = (uint64_t)(uintptr_t)patches;
	for (n = 0; n < 32; n++) {
		r = score(fd, &b, 1, 1, 0, 1);
		if (r < 0)
			break;
	}
	printf("queued requests of 65536 patches: %lu, then %" PRId64 "; %lu bytes held\n", n, r,
	       held_bytes());
	EXPECT(r == -EBUSY && n * sizeof(patches) <= USER_SHARE &&
	       (n + 1) * sizeof(patches) > USER_SHARE - 64 * 1024,
	       "%lu requests of 65536 patches queued, then %" PRId64, n, r);
	gate("open");
	close(fd);
	EXPECT(held_bytes() == 0, "%lu bytes still held after the file closed", held_bytes());
}

/*
 * A process of another user, which holds what it did until the test lets it go on: started, it
 * goes down its pid namespaces, becomes the user and waits; told to fill, it runs fill() and
 * tells the test it is done; after the go it runs then() and exits with its result.
 */
struct holder {
	pid_t pid;
	int ready;	/* read end: one byte when the holder is ready, and again when it filled */
	int go;		/* write end: one byte to fill, closed for the go */
};

/* The go ends of the holders started and not yet finished: no other holder may keep one open. */
static int holder_gos[MAX_USERS + 2], holders;

static void become(uid_t uid)
{
	REQUIRE(setgroups(0, NULL) == 0 && setresgid(uid, uid, uid) == 0 &&
		setresuid(uid, uid, uid) == 0, "become uid %u: %s", uid, strerror(errno));
}

static void holder_ready(struct holder *h)
{
	char c;

	REQUIRE(read(h->ready, &c, 1) == 1, "holder %d ended before it was ready", (int)h->pid);
}

/* Waits for the test's next step: true for a byte, false for the go. */
static bool holder_step(int go)
{
	ssize_t n;
	char c;

	while ((n = read(go, &c, 1)) < 0 && errno == EINTR)
		;
	return n == 1;
}

static void holder_start(struct holder *h, uid_t uid, int pid_ns_depth, void (*fill)(void),
			 void (*then)(void))
{
	int ready[2], go[2], level, status;
	char c = 0;
	pid_t pid;

	REQUIRE(pipe(ready) == 0 && pipe(go) == 0, "pipe");
	fflush(NULL);
	h->pid = fork();
	REQUIRE(h->pid >= 0, "fork");
	if (h->pid) {
		close(ready[1]);
		close(go[0]);
		h->ready = ready[0];
		h->go = go[1];
		REQUIRE(holders < (int)(sizeof(holder_gos) / sizeof(holder_gos[0])), "holders");
		holder_gos[holders++] = h->go;
		holder_ready(h);
		return;
	}
	close(ready[0]);
	close(go[1]);
	while (holders)
		close(holder_gos[--holders]);
	/* Each level's first process waits for the next one down and ends as it does. */
	for (level = 1; level <= pid_ns_depth; level++) {
		REQUIRE(unshare(CLONE_NEWPID) == 0, "pid namespace %d: %s", level, strerror(errno));
		pid = fork();
		REQUIRE(pid >= 0, "fork at level %d", level);
		if (pid) {
			REQUIRE(waitpid(pid, &status, 0) == pid, "wait at level %d", level);
			_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
		}
	}
	become(uid);
	REQUIRE(write(ready[1], &c, 1) == 1, "ready");
	if (holder_step(go[0])) {
		fill();
		fflush(NULL);
		REQUIRE(write(ready[1], &c, 1) == 1, "filled");
		holder_step(go[0]);
		if (then)
			then();
	}
	fflush(NULL);
	_exit(ktest_failed);
}

/* Lets the holder fill; returns when it has. */
static void holder_fill(struct holder *h)
{
	char c = 0;

	REQUIRE(write(h->go, &c, 1) == 1, "fill");
	holder_ready(h);
}

/* Lets the holder go on; its result (true: every expectation held). */
static bool holder_finish(struct holder *h)
{
	int status, i;

	for (i = 0; i < holders; i++)
		if (holder_gos[i] == h->go)
			holder_gos[i] = holder_gos[--holders];
	close(h->go);
	close(h->ready);
	REQUIRE(waitpid(h->pid, &status, 0) == h->pid, "wait for holder %d", (int)h->pid);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* What the holder process of one user did, in that process. */
static struct {
	char *page;
	int fds[MAX_SHARE_FILES], nfds;
	int64_t first[MAX_SHARE_FILES], last[MAX_SHARE_FILES];
	unsigned long objects;
	int64_t refusal;	/* what the refused registration gave; 0: none refused */
} mine;

/* Registers one page on file after file until a registration is refused or the files run out. */
static void fill_files(void)
{
	int64_t id;
	int i, n;

	mine.refusal = 0;
	mine.objects = 0;
	for (i = 0; i < MAX_SHARE_FILES && !mine.refusal; i++) {
		mine.fds[i] = open_dev(0);
		mine.nfds = i + 1;
		mine.first[i] = mine.last[i] = 0;
		for (n = 0; n < MAX_FILE_MEMORY; n++) {
			id = userptr(mine.fds[i], (uint64_t)(uintptr_t)mine.page, PAGE);
			if (id < 0) {
				mine.refusal = id;
				break;
			}
			if (!mine.first[i])
				mine.first[i] = id;
			mine.last[i] = id;
			mine.objects++;
		}
	}
}

/*
 * Fills the user's files until its share (or the device's bound) refuses a registration, before
 * the files run out: then a fresh file is refused too, and so is a submission on any file.
 */
static void fill_share(void)
{
	struct plq_buffer sixteen[16];
	int fd, i;

	fill_files();
	EXPECT(mine.refusal == -EFAULT,
	       "%lu objects in %d files: registration gave %" PRId64 ", not the bound",
	       mine.objects, mine.nfds, mine.refusal);
	if (mine.refusal != -EFAULT)
		return;
	fd = open_dev(0);
	EXPECT(userptr(fd, (uint64_t)(uintptr_t)mine.page, PAGE) == -EFAULT,
	       "a fresh file's registration at the bound");
	close(fd);
	/* Sixteen buffer records take more room than a freed object leaves. */
	for (i = 0; i < 16; i++)
		sixteen[i] = buf_of(mine.first[0] + i, 0, PAGE);
	EXPECT(score(mine.fds[0], sixteen, 16, 1, 0, 1) == -EBUSY, "a submission at the bound");
}

/* The user's first registration is refused. */
static void refused_at_once(void)
{
	int fd = open_dev(0);
	int64_t id = userptr(fd, (uint64_t)(uintptr_t)mine.page, PAGE);

	EXPECT(id == -EFAULT, "the first registration gave %" PRId64, id);
	close(fd);
}

/* One object freed on each file: then each file runs a request again. */
static void free_one_and_run(void)
{
	int i, ret;

	for (i = 0; i < mine.nfds; i++)
		EXPECT(!mine.last[i] || free_mem(mine.fds[i], mine.last[i]) == 0, "file %d: free", i);
	for (i = 0; i < mine.nfds; i++) {
		struct plq_buffer b = buf_of(mine.first[i], 0, PAGE);

		if (!mine.first[i] || mine.first[i] == mine.last[i])
			continue;
		ret = wait_req(mine.fds[i], score(mine.fds[i], &b, 1, 1, 0, 1), 20000, NULL);
		EXPECT(ret == 0, "file %d: a request after the bound gave %d", i, ret);
	}
}

/* Another user registers memory and runs a request on a file of its own. */
static void register_and_run(void)
{
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(userptr(fd, (uint64_t)(uintptr_t)mine.page, PAGE), 0, PAGE);
	int ret;

	EXPECT((int64_t)b.memory_id > 0, "registration gave %" PRId64, (int64_t)b.memory_id);
	ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 20000, NULL);
	EXPECT(ret == 0, "a request gave %d", ret);
	close(fd);
}

/*
 * One user (nobody) opens the node again and again and fills its files until its share refuses
 * it; another user still registers memory and runs requests meanwhile, and the first one's room
 * comes back when it frees memory.
 */
static void case_user_shares(void)
{
	struct holder full, other;
	unsigned long held;

	mine.page = map_pages(1);
	EXPECT(held_bytes() == 0, "%lu bytes held before", held_bytes());
	holder_start(&full, 65534, 0, fill_share, free_one_and_run);
	holder_fill(&full);
	held = held_bytes();
	printf("one user's share: %lu bytes held\n", held);
	EXPECT(held <= USER_SHARE && held > USER_SHARE - 2048, "%lu bytes held at the share", held);

	holder_start(&other, 1000, 0, register_and_run, NULL);
	holder_fill(&other);
	EXPECT(holder_finish(&other), "the other user could not work beside a full share");
	EXPECT(held_bytes() == held, "%lu bytes held after the other user left, not %lu",
	       held_bytes(), held);
	EXPECT(holder_finish(&full), "the user at its share");
	EXPECT(held_bytes() == 0, "%lu bytes still held after every file closed", held_bytes());
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
}

/*
 * Many users each fill their share from many files: the device's bound answers, for a newcomer
 * too, long before the machine runs short; once each file frees one object every file works
 * again.
 */
static void case_device_bound(void)
{
	struct holder users[MAX_USERS], newcomer;
	long avail0 = meminfo_kib("MemAvailable"), slab0 = meminfo_kib("SUnreclaim");
	long low = avail0, floor_kib = avail0 - 3 * (long)(DEVICE_HOLD >> 10);
	int registrants, nusers, full_shares = 0, i;
	unsigned long before, got = 0, held;
	char *a = map_pages(1);

	queued_patches(a);
	registrants = open_dev(0);
	exited_registrants(registrants, a);
	mine.page = a;
	for (nusers = 0; nusers < MAX_USERS; nusers++) {
		before = held_bytes();
		holder_start(&users[nusers], 3000 + nusers, 0, fill_share, free_one_and_run);
		holder_fill(&users[nusers]);
		got = held_bytes() - before;
		if (meminfo_kib("MemAvailable") < low)
			low = meminfo_kib("MemAvailable");
		if (got <= USER_SHARE - 2048)
			break;
		full_shares++;
	}
	held = held_bytes();
	printf("device bound: %d users with full shares, the next %lu bytes; %lu bytes held; "
	       "MemAvailable %ld KiB, lowest %ld KiB (floor %ld KiB); unreclaimable slab grew "
	       "%ld KiB\n", full_shares, got, held, avail0, low, floor_kib,
	       meminfo_kib("SUnreclaim") - slab0);
	EXPECT(nusers < MAX_USERS && full_shares >= (int)(DEVICE_HOLD / USER_SHARE) - 1,
	       "%d users with full shares, then one with %lu bytes", full_shares, got);
	EXPECT(held <= DEVICE_HOLD && held > DEVICE_HOLD - 4096, "%lu bytes held at the bound", held);
	EXPECT(low > floor_kib, "available memory fell to %ld KiB", low);

	/* A newcomer finds the device full. */
	holder_start(&newcomer, 3000 + MAX_USERS, 0, refused_at_once, NULL);
	holder_fill(&newcomer);
	EXPECT(holder_finish(&newcomer), "the newcomer");
	EXPECT(held_bytes() == held, "%lu bytes held after the newcomer left", held_bytes());

	for (i = 0; i <= nusers && i < MAX_USERS; i++)
		EXPECT(holder_finish(&users[i]), "user %d", 3000 + i);
	close(registrants);
	EXPECT(held_bytes() == 0, "%lu bytes still held after every file closed", held_bytes());
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	munmap(a, PAGE);
}

/* Registrants that exit: short-lived threads, each its own pid, registering one page each. */
struct registrant {
	int fd;
	int64_t id;
};

static void *register_one(void *arg)
{
	struct registrant *r = arg;

	r->id = userptr(r->fd, (uint64_t)(uintptr_t)mine.page, PAGE);
	return NULL;
}

/* Objects registered by up to max exiting threads, until one is refused (mine.refusal). */
static unsigned long exiting_registrants(int fd, unsigned long max)
{
	struct registrant r = { .fd = fd };
	unsigned long n;
	pthread_t t;

	mine.refusal = 0;
	for (n = 0; n < max; n++) {
		REQUIRE(pthread_create(&t, NULL, register_one, &r) == 0, "pthread_create");
		pthread_join(t, NULL);
		if (r.id < 0) {
			mine.refusal = r.id;
			break;
		}
	}
	return n;
}

/* REGISTRANTS exiting threads each register one page on a file of their own user. */
static void registrants(void)
{
	int fd = open_dev(0);

	mine.objects = exiting_registrants(fd, REGISTRANTS);
	EXPECT(mine.objects == REGISTRANTS, "%lu registrants, then %" PRId64, mine.objects,
	       mine.refusal);
}

/* Bytes counted and unreclaimable slab grown (KiB) for the registrants of a user, depth down. */
static void measure_registrants(uid_t uid, int depth, unsigned long *held, long *slab_kib,
				long *avail_fall_kib)
{
	struct holder h;
	long slab0, avail0;

	/* From the holder's start: its way down the namespaces is not what its objects hold. */
	holder_start(&h, uid, depth, registrants, NULL);
	slab0 = settled_slab_kib();
	avail0 = meminfo_kib("MemAvailable");
	holder_fill(&h);
	*avail_fall_kib = avail0 - meminfo_kib("MemAvailable");
	*held = held_bytes();
	*slab_kib = settled_slab_kib() - slab0;
	EXPECT(holder_finish(&h), "registrants %d pid namespaces down", depth);
	EXPECT(held_bytes() == 0, "%lu bytes still held after the registrants' file closed",
	       held_bytes());
}

/*
 * Registrants from the deepest pid namespace, each a thread that exits, keep their pids, which
 * carry a number for every level: they are counted at that cost. Per byte counted they hold about
 * as much of the machine's memory as registrants from the top do (on the debug kernel KASAN's
 * redzones weigh more on the larger pids: up to half again), and the guest's available memory
 * falls by less than five times what is counted for them.
 */
static void case_nested_registrants(void)
{
	bool kasan = access(KMEMLEAK, F_OK) == 0;
	unsigned long held_top, held_deep;
	long slab_top, slab_deep, fall_top, fall_deep;
	double top_ratio, deep_ratio;

	mine.page = map_pages(1);
	measure_registrants(65533, 0, &held_top, &slab_top, &fall_top);
	measure_registrants(65534, PID_NS_DEPTH, &held_deep, &slab_deep, &fall_deep);
	top_ratio = slab_top * 1024.0 / held_top;
	deep_ratio = slab_deep * 1024.0 / held_deep;
	printf("%d registrants at the top: %lu bytes counted each, unreclaimable slab %.2f per byte "
	       "counted, MemAvailable fell %ld KiB\n", REGISTRANTS, held_top / REGISTRANTS,
	       top_ratio, fall_top);
	printf("%d registrants %d pid namespaces down: %lu bytes counted each, unreclaimable slab "
	       "%.2f per byte counted, MemAvailable fell %ld KiB\n", REGISTRANTS, PID_NS_DEPTH,
	       held_deep / REGISTRANTS, deep_ratio, fall_deep);
	EXPECT(deep_ratio < (kasan ? 1.75 : 1.25) * top_ratio,
	       "registrants down there hold %.2f bytes of slab per byte counted, at the top %.2f",
	       deep_ratio, top_ratio);
	EXPECT(fall_deep * 1024 < 5 * (long)held_deep,
	       "available memory fell %ld KiB for %lu bytes counted", fall_deep, held_deep);
	munmap(mine.page, PAGE);
}

/*
 * Freeing memory deletes the requests that name it: a queued one never runs and its waiter wakes
 * with ENODEV; for a running one the free waits until the hardware is done.
 */
static void case_free_while_queued(void)
{
	char *a = map_pages(2), *b = map_pages(2), *c = map_pages(1);
	int fd = open_dev(0);
	int64_t ida = reg(fd, a, 2 * PAGE), idb = reg(fd, b, 2 * PAGE);
	struct plq_buffer ba = buf_of(ida, 0, 2 * PAGE), bb = buf_of(idb, 0, 2 * PAGE);
	unsigned long runs = model_num("runs"), started = model_num("started");
	struct bg_call waiter = { .fd = fd, .timeout_ms = 20000 };
	struct bg_call freer = { .call = call_free, .fd = fd, .id = ida };
	uint64_t freed_ms;
	int64_t r1, r2;

	gate("close");
	r1 = score(fd, &ba, 1, 1, 0, 1);
	r2 = score(fd, &bb, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 > 0, "submit");
	await_model("started", started + 1);	/* the first in the hardware, the second queued */
	/* A second thread waits for the queued request, which the free below deletes unrun. */
	waiter.id = r2;
	start_waiter(&waiter);
	freed_ms = now_ms();
	EXPECT(free_mem(fd, idb) == 0, "free of the queued request's memory");
	REQUIRE(pthread_join(waiter.thread, NULL) == 0, "pthread_join");
	EXPECT(waiter.ret == -ENODEV, "the wait for the deleted request gave %d", waiter.ret);
	EXPECT(waiter.ended_ms - freed_ms < 4000, "the wait for the deleted request ended %llu ms "
	       "after the free", (unsigned long long)(waiter.ended_ms - freed_ms));

	/* The running request's memory: the free waits for the hardware, which the gate holds. */
	bg_call_start(&freer);
	EXPECT(blocks(getpid(), atomic_load(&freer.tid), &freer.done),
	       "the free of a running request's memory returned (%d) before the run ended", freer.ret);
	EXPECT(model_num("held") == 1, "the run is not held any more");
	gate("open");
	REQUIRE(pthread_join(freer.thread, NULL) == 0, "pthread_join");
	EXPECT(freer.ret == 0, "free of the running request's memory gave %d", freer.ret);
	EXPECT(wait_req(fd, r1, 1000, NULL) == -EINVAL, "the running request was not deleted");
	EXPECT(wait_req(fd, r2, 1000, NULL) == -EINVAL, "the queued request was not deleted");
	EXPECT(model_num("runs") == runs + 1, "%lu runs, the queued request must not run",
	       model_num("runs") - runs);
	EXPECT(model_num("started") == started + 1, "%lu starts, the queued request must not start",
	       model_num("started") - started);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());

	/* The device goes on working. */
	{
		struct plq_buffer bc = buf_of(reg(fd, c, PAGE), 0, PAGE);

		EXPECT(wait_req(fd, score(fd, &bc, 1, 1, 0, 1), 5000, NULL) == 0, "next request");
		EXPECT(model_num("pages") == 1, "next request mapped %lu pages", model_num("pages"));
	}
	close(fd);
}

/* A process exits with one request in the hardware and one queued: its close waits for the run. */
static void case_close_while_running(void)
{
	unsigned long runs = model_num("runs"), started = model_num("started");
	int status, ready[2], go[2];
	pid_t pid;
	char byte;

	REQUIRE(pipe(ready) == 0 && pipe(go) == 0, "pipe");
	gate("close");
	pid = fork();
	REQUIRE(pid >= 0, "fork");
	if (pid == 0) {
		char *a = map_pages(2), *b = map_pages(2);
		int fd = open_dev(0);
		struct plq_buffer ba = buf_of(reg(fd, a, 2 * PAGE), 0, 2 * PAGE);
		struct plq_buffer bb = buf_of(reg(fd, b, 2 * PAGE), 0, 2 * PAGE);

		if (score(fd, &ba, 1, 1, 0, 1) <= 0 || score(fd, &bb, 1, 1, 0, 1) <= 0)
			_exit(1);
		if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
			_exit(1);
		_exit(0);	/* closes the file with one request running and one queued */
	}
	close(ready[1]);
	close(go[0]);
	REQUIRE(read(ready[0], &byte, 1) == 1, "the child did not submit");
	close(ready[0]);
	await_model("started", started + 1);
	REQUIRE(write(go[1], "g", 1) == 1, "go");
	close(go[1]);
	EXPECT(blocks(pid, pid, NULL), "the exit did not wait for the running request");
	gate("open");
	REQUIRE(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && !WEXITSTATUS(status),
		"child failed");
	EXPECT(model_num("runs") == runs + 1, "%lu runs after close", model_num("runs") - runs);
	EXPECT(model_num("started") == started + 1, "%lu starts after close",
	       model_num("started") - started);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
}

/* --- Two callers of one file racing, with the racer at the lowest priority --- */

#define RACE_ROUNDS 8
#define BUSY_THREADS 4

static atomic_bool busy_stop;

static void *busy_run(void *arg)
{
	(void)arg;
	pin_to_cpu(0);
	while (!atomic_load_explicit(&busy_stop, memory_order_relaxed))
		;
	return NULL;
}

/*
 * Runs rounds of a race: busy threads keep CPU 0, where the racer runs at SCHED_IDLE, and this
 * thread and the other side run on CPU 1. The gate holds the hardware while a round sets up.
 */
static void race(const char *what, void (*round)(int n), int rounds)
{
	pthread_t busy[BUSY_THREADS];
	int n, i;

	REQUIRE(sysconf(_SC_NPROCESSORS_ONLN) >= 2, "%s: needs two CPUs", what);
	pin_to_cpu(1);
	atomic_store(&busy_stop, false);
	for (i = 0; i < BUSY_THREADS; i++)
		REQUIRE(pthread_create(&busy[i], NULL, busy_run, NULL) == 0, "pthread_create");
	for (n = 1; n <= rounds && !ktest_failed; n++)
		round(n);
	atomic_store(&busy_stop, true);
	for (i = 0; i < BUSY_THREADS; i++)
		pthread_join(busy[i], NULL);
	EXPECT(pinned_pages() == 0, "%s: %lu pages left pinned", what, pinned_pages());
	/* Every file is closed: nothing is held, nothing counted twice or never. */
	EXPECT(held_bytes() == 0, "%s: %lu bytes still held", what, held_bytes());
}

/* The file still runs a request over fresh memory (its counts of what it holds are right). */
static void expect_file_works(int fd, int n)
{
	char *c = map_pages(1);
	struct plq_buffer bc = buf_of(reg(fd, c, PAGE), 0, PAGE);
	int ret = wait_req(fd, score(fd, &bc, 1, 1, 0, 1), 20000, NULL);

	EXPECT(ret == 0, "round %d: a request afterwards gave %d", n, ret);
	EXPECT(free_mem(fd, bc.memory_id) == 0, "round %d: free afterwards", n);
	munmap(c, PAGE);
}

/*
 * One run held in the hardware, a second queued, both over memory X; a thread waits for the
 * second; the racer frees X, which deletes both and waits for the running one. When the gate
 * opens, the queued request may run before the starved racer cancels it, and the waiter collects
 * it while the racer still deletes.
 */
static void round_free_wait(int n)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	int64_t x = reg(fd, a, PAGE);
	struct plq_buffer bx = buf_of(x, 0, PAGE);
	unsigned long started = model_num("started");
	struct bg_call waiter = { .fd = fd, .timeout_ms = 60000, .seat = SEAT_CPU1 };
	struct bg_call freer = { .call = call_free, .fd = fd, .id = x, .seat = SEAT_RACER };
	int64_t r1, r2;

	gate("close");
	r1 = score(fd, &bx, 1, 1, 0, 1);
	r2 = score(fd, &bx, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 > 0, "round %d: submit %" PRId64 " %" PRId64, n, r1, r2);
	await_model("started", started + 1);
	waiter.id = r2;
	start_waiter(&waiter);
	bg_call_start(&freer);
	REQUIRE(blocks(getpid(), atomic_load(&freer.tid), &freer.done),
		"round %d: the free returned (%d) before the running request ended", n, freer.ret);
	gate("open");
	REQUIRE(pthread_join(waiter.thread, NULL) == 0 && pthread_join(freer.thread, NULL) == 0,
		"pthread_join");
	EXPECT(freer.ret == 0, "round %d: the free gave %d", n, freer.ret);
	EXPECT(waiter.ret == 0 || waiter.ret == -ENODEV,
	       "round %d: the wait for the queued request gave %d", n, waiter.ret);
	EXPECT(wait_req(fd, r1, 0, NULL) == -EINVAL, "round %d: the running request stays", n);
	EXPECT(wait_req(fd, r2, 0, NULL) == -EINVAL, "round %d: the queued request stays", n);
	expect_file_works(fd, n);
	close(fd);
	munmap(a, PAGE);
}

/*
 * One run held, a second queued over other memory, a thread waiting for the second; the racer
 * closes the file. The waiter's call keeps the file: the close ends nothing, the queued request
 * runs and is collected, and the file goes when the wait returns.
 */
static void round_close_wait(int n)
{
	char *a = map_pages(1), *b = map_pages(2);
	int fd = open_dev(0);
	struct plq_buffer ba = buf_of(reg(fd, a, PAGE), 0, PAGE);
	struct plq_buffer bb = buf_of(reg(fd, b, 2 * PAGE), 0, 2 * PAGE);
	unsigned long started = model_num("started"), runs = model_num("runs");
	struct bg_call waiter = { .fd = fd, .timeout_ms = 60000, .seat = SEAT_CPU1 };
	struct bg_call closer = { .call = call_close, .fd = fd, .seat = SEAT_RACER };
	int64_t r1, r2;

	gate("close");
	r1 = score(fd, &ba, 1, 1, 0, 1);
	r2 = score(fd, &bb, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 > 0, "round %d: submit %" PRId64 " %" PRId64, n, r1, r2);
	await_model("started", started + 1);
	waiter.id = r2;
	start_waiter(&waiter);
	bg_call_start(&closer);
	gate("open");
	REQUIRE(pthread_join(waiter.thread, NULL) == 0 && pthread_join(closer.thread, NULL) == 0,
		"pthread_join");
	EXPECT(closer.ret == 0, "round %d: the close gave %d", n, closer.ret);
	EXPECT(waiter.ret == 0, "round %d: the wait for the queued request gave %d", n, waiter.ret);
	EXPECT(model_num("runs") == runs + 2, "round %d: %lu runs, not 2", n,
	       model_num("runs") - runs);
	EXPECT(pinned_pages() == 0, "round %d: %lu pages left pinned", n, pinned_pages());
	munmap(a, PAGE);
	munmap(b, 2 * PAGE);
}

/*
 * A request over X runs at once (the gate stays open), a thread waits for it, and the racer frees
 * X: the free lands before, during or after the run. The request is run whole or never, and
 * collected or deleted, never both.
 */
static void round_free_run(int n)
{
	char *a = map_pages(4);
	int fd = open_dev(0);
	int64_t x = reg(fd, a, 4 * PAGE);
	struct plq_buffer bx = buf_of(x, 0, 4 * PAGE);
	struct bg_call waiter = { .call = call_wait, .fd = fd, .timeout_ms = 60000,
				  .seat = SEAT_CPU1 };
	struct bg_call freer = { .call = call_free, .fd = fd, .id = x, .seat = SEAT_RACER };
	int64_t r;

	r = score(fd, &bx, 1, 1, 0, 1);
	REQUIRE(r > 0, "round %d: submit %" PRId64, n, r);
	waiter.id = r;
	bg_call_start(&waiter);
	bg_call_start(&freer);
	REQUIRE(pthread_join(waiter.thread, NULL) == 0 && pthread_join(freer.thread, NULL) == 0,
		"pthread_join");
	EXPECT(freer.ret == 0, "round %d: the free gave %d", n, freer.ret);
	EXPECT(waiter.ret == 0 || waiter.ret == -ENODEV || waiter.ret == -EINVAL,
	       "round %d: the wait gave %d", n, waiter.ret);
	EXPECT(wait_req(fd, r, 0, NULL) == -EINVAL, "round %d: the request stays", n);
	EXPECT(pinned_pages() == 0, "round %d: %lu pages left pinned", n, pinned_pages());
	expect_file_works(fd, n);
	close(fd);
	munmap(a, 4 * PAGE);
}

static void case_race_free_wait(void)
{
	race("a free racing a wait", round_free_wait, RACE_ROUNDS);
}

static void case_race_close_wait(void)
{
	race("a close racing a wait", round_close_wait, RACE_ROUNDS / 2);
}

static void case_race_free_run(void)
{
	race("a free racing a run", round_free_run, RACE_ROUNDS);
}

static void case_failed_run(void)
{
	unsigned char *a = map_pages(3), *b = map_pages(1);
	int fd = open_dev(0);
	int64_t ida = reg(fd, a, 3 * PAGE), idb = reg(fd, b, PAGE);
	/* Registered, but nothing is mapped there: pinning fails in the worker. */
	int64_t idu = userptr(fd, 0x300000000ULL, PAGE);
	struct plq_buffer bufs[2] = { buf_of(ida, 0, 3 * PAGE), buf_of(idu, 0, PAGE) };
	int ret;

	REQUIRE(idu > 0, "register unmapped range: %" PRId64, idu);
	ret = wait_req(fd, score(fd, bufs, 2, 1, 0, 1), 5000, NULL);
	EXPECT(ret == -EFAULT, "unpinnable buffer gave %d", ret);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	/* The next request starts at device address 0, with nothing of the failed one mapped. */
	run_and_check(fd, a, b, ida, idb);
	close(fd);
}

/* The PCI address of /dev/plq_acceleN's device, e.g. "0000:00:03.0". */
static void pci_address(int index, char *addr, size_t size)
{
	char path[64], target[256];
	ssize_t n;

	snprintf(path, sizeof(path), "/sys/class/misc/plq_accel%d/device", index);
	n = readlink(path, target, sizeof(target) - 1);
	REQUIRE(n > 0, "readlink %s: %s", path, strerror(errno));
	target[n] = '\0';
	snprintf(addr, size, "%s", strrchr(target, '/') ? strrchr(target, '/') + 1 : target);
}

/*
 * Unbinds the device while a file holds memory objects, a running request, a queued one and a
 * waiter on it: the unbind waits for the running request only, the waiter wakes, and every ioctl
 * on the file then fails with ENODEV until it is closed (slub_debug catches a use after free).
 */
static void case_unbind_while_open(void)
{
	char *a = map_pages(2), *b = map_pages(1), addr[64];
	int fd = open_dev(0);
	int64_t ida = reg(fd, a, 2 * PAGE), idb = reg(fd, b, PAGE);
	struct plq_buffer ba = buf_of(ida, 0, 2 * PAGE), bb = buf_of(idb, 0, PAGE);
	union plq_getparam gp = { .param = PLQ_PARAM_DEVICE_ID };
	struct plq_userptr up = { .user_address = (uint64_t)(uintptr_t)b, .user_size = PAGE };
	struct plq_score_cfg cfg = {
		.layer_count = 1,
		.buffers_ptr = (uint64_t)(uintptr_t)&bb,
		.buffer_count = 1,
		.mode = 1,
	};
	struct plq_wait w = { .request_id = 1, .timeout = 1000 };
	const struct {
		const char *what;
		unsigned long cmd;
		void *arg;
	} ioctls[] = {
		{ "get parameter", PLQ_IOCTL_GETPARAM, &gp },
		{ "register memory", PLQ_IOCTL_USERPTR, &up },
		{ "free memory", PLQ_IOCTL_FREE, (void *)(uintptr_t)ida },
		{ "score", PLQ_IOCTL_SCORE, &cfg },
		{ "wait", PLQ_IOCTL_WAIT, &w },
	};
	unsigned long started = model_num("started");
	struct bg_call unbinder = { .call = call_unbind, .text = addr };
	int64_t running, queued;
	unsigned int i;
	int status;
	pid_t pid;

	pci_address(0, addr, sizeof(addr));
	gate("close");
	running = score(fd, &ba, 1, 1, 0, 1);
	queued = score(fd, &bb, 1, 1, 0, 1);
	REQUIRE(running > 0 && queued > 0, "submit: %" PRId64 " %" PRId64, running, queued);
	await_model("started", started + 1);
	w.request_id = running;
	pid = fork();
	REQUIRE(pid >= 0, "fork");
	if (pid == 0) {
		/* Shares the file: waits for the queued request, which unbind deletes unrun. */
		uint64_t start = now_ms();
		int ret = wait_req(fd, queued, 20000, NULL);

		if (ret != -ENODEV || now_ms() - start > 15000) {
			fprintf(stderr, "waiter: %d after %llu ms\n", ret,
				(unsigned long long)(now_ms() - start));
			_exit(1);
		}
		_exit(0);
	}

	/* One request running (held in the model), one queued, the waiter asleep. */
	await_sleep_in(pid, pid, "plq_wait_ioctl");
	bg_call_start(&unbinder);
	EXPECT(blocks(getpid(), atomic_load(&unbinder.tid), &unbinder.done),
	       "the unbind did not wait for the running request");
	gate("open");
	REQUIRE(pthread_join(unbinder.thread, NULL) == 0, "pthread_join");
	REQUIRE(unbinder.ret == 0, "unbind %s: %s", addr, strerror(-unbinder.ret));
	EXPECT(access("/dev/plq_accel0", F_OK) != 0, "device node left after unbind");

	for (i = 0; i < sizeof(ioctls) / sizeof(ioctls[0]); i++) {
		int ret = ioctl(fd, ioctls[i].cmd, ioctls[i].arg) ? -errno : 0;

		EXPECT(ret == -ENODEV, "%s after unbind gave %d", ioctls[i].what, ret);
	}
	REQUIRE(waitpid(pid, &status, 0) == pid, "waitpid");
	EXPECT(WIFEXITED(status) && !WEXITSTATUS(status), "the waiter was not woken with ENODEV");
	EXPECT(close(fd) == 0, "close after unbind: %s", strerror(errno));
}

/* --- Generations --- */

/* The generation records, by the id table's index: device id, device type, largest layer count. */
static const struct {
	uint32_t device_id, type, max_layers;
} generations[] = {
	{ 0x5A11, 0x09, 1024 }, { 0x4511, 0x10, 1024 }, { 0x3190, 0x10, 1024 },
	{ 0x8A11, 0x10, 1024 }, { 0x4E11, 0x20, 4096 }, { 0x9A11, 0x20, 4096 },
	{ 0x4C11, 0x20, 4096 }, { 0x464F, 0x30, 4096 }, { 0xA74F, 0x30, 4096 },
};

/*
 * plq_client generation <device number> <index>: the device bound as generation <index> answers
 * that record's parameters and bounds.
 */
static int generation(int dev, int index)
{
	unsigned char *a = map_pages(1);
	int fd = open_dev(dev);
	int64_t ida = reg(fd, a, PAGE);
	/* Registration pins nothing: ranges of address space with nothing mapped behind them. */
	int64_t big1 = userptr(fd, 0x100000000ULL, 0x08000000);
	int64_t big2 = userptr(fd, 0x200000000ULL, 0x08001000);
	struct plq_buffer one = buf_of(ida, 0, PAGE);
	struct plq_buffer exact[2] = { buf_of(big1, 0, 0x08000000), buf_of(big2, 0, 0x08000000) };
	struct plq_buffer over[2] = { buf_of(big1, 0, 0x08000000), buf_of(big2, 1, 0x08000000) };
	uint32_t max_layers;
	int64_t v;
	int ret;

	REQUIRE(index >= 0 && index < (int)(sizeof(generations) / sizeof(generations[0])),
		"index %d", index);
	REQUIRE(big1 > 0 && big2 > 0, "large registrations: %" PRId64 " %" PRId64, big1, big2);
	max_layers = generations[index].max_layers;
	v = getparam(fd, PLQ_PARAM_DEVICE_ID);
	EXPECT(v == generations[index].device_id, "generation %d: device id %#" PRIx64, index, v);
	v = getparam(fd, PLQ_PARAM_RECOVERY_TIMEOUT);
	EXPECT(v == 60000 * 1000 / kernel_hz() / 1000, "generation %d: recovery time-out %" PRId64,
	       index, v);
	v = getparam(fd, PLQ_PARAM_DEVICE_TYPE);
	EXPECT(v == generations[index].type, "generation %d: device type %#" PRIx64, index, v);
	v = getparam(fd, PLQ_PARAM_PARAM4);
	EXPECT(v == MODEL_PARAM4, "generation %d: parameter 4 %#" PRIx64, index, v);
	v = getparam(fd, 5);
	EXPECT(v == -EINVAL, "generation %d: parameter 5 gave %" PRId64, index, v);

	ret = wait_req(fd, score(fd, &one, 1, 1, 0, max_layers), 10000, NULL);
	EXPECT(ret == 0, "generation %d: %u layers gave %d", index, max_layers, ret);
	v = score(fd, &one, 1, 1, 0, max_layers + 1);
	EXPECT(v == -EINVAL, "generation %d: %u layers gave %" PRId64, index, max_layers + 1, v);
	/* At most 0x10000000 bytes of buffers a request: accepted (then unpinnable), and refused. */
	v = score(fd, exact, 2, 1, 0, 1);
	EXPECT(v > 0, "generation %d: buffers of 0x10000000 bytes gave %" PRId64, index, v);
	if (v > 0)
		EXPECT(wait_req(fd, v, 10000, NULL) == -EFAULT, "generation %d: unpinnable run", index);
	v = score(fd, over, 2, 1, 0, 1);
	EXPECT(v == -EINVAL, "generation %d: buffers of 0x10001000 bytes gave %" PRId64, index, v);
	close(fd);
	return ktest_failed ? 1 : 0;
}

static const struct ktest_case cases[] = {
	{ "getparam", case_getparam },
	{ "ioctl_size", case_ioctl_size },
	{ "userptr_invalid", case_userptr_invalid },
	{ "ids", case_ids },
	{ "double_free", case_double_free },
	{ "mmu_small", case_mmu_small },
	{ "mmu_table", case_mmu_table },
	{ "order", case_order },
	{ "invalid", case_invalid },
	{ "patches", case_patches },
	{ "start_data", case_start_data },
	{ "success", case_success },
	{ "error_bits", case_error_bits },
	{ "wait_busy", case_wait_busy },
	{ "hw_timeout", case_hw_timeout },
	{ "transcript", case_transcript },
	{ "exec", case_exec },
	{ "readonly", case_readonly },
	{ "limits", case_limits },
	{ "user_shares", case_user_shares },
	{ "device_bound", case_device_bound },
	{ "nested_registrants", case_nested_registrants },
	{ "free_while_queued", case_free_while_queued },
	{ "close_while_running", case_close_while_running },
	{ "failed_run", case_failed_run },
	{ "race_free_wait", case_race_free_wait },
	{ "race_close_wait", case_race_close_wait },
	{ "race_free_run", case_race_free_run },
	{ "unbind_while_open", case_unbind_while_open },
	{ NULL, NULL },
};

/* A test that ends early leaves no request held in the model for the tests after it. */
static void open_gate(void)
{
	if (access(DEBUGFS "plq_accel0/gate", F_OK) == 0)
		ktest_write_file(DEBUGFS "plq_accel0/gate", "open");
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "exec_target"))
		return exec_target(atoi(argv[2]), atoi(argv[3]), true);
	if (argc == 4 && !strcmp(argv[1], "generation"))
		return generation(atoi(argv[2]), atoi(argv[3]));
	atexit(open_gate);
	return ktest_main(cases, argc, argv);
}
