/*
 * Test client of the plq_accel device, run inside the kernel test machine against the test build
 * of the driver (its software model behind the registers, its debugfs files).
 * Usage: plq_client <case>
 */
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

static void case_order(void)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	unsigned long runs = model_num("runs");
	struct plq_wait w1, w2;
	int64_t r1, r2;

	knob("delay_ms", "100");
	r1 = score(fd, &b, 1, 1, 0, 1);
	r2 = score(fd, &b, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 == r1 + 1, "request ids %" PRId64 " and %" PRId64, r1, r2);
	EXPECT(wait_req(fd, r2, 5000, &w2) == 0, "second request");
	EXPECT(wait_req(fd, r1, 5000, &w1) == 0, "first request");
	EXPECT(w1.drv_completed <= w2.drv_start,
	       "the second started at %llu before the first ended at %llu",
	       (unsigned long long)w2.drv_start, (unsigned long long)w1.drv_completed);
	EXPECT(model_num("runs") == runs + 2, "model ran %lu times", model_num("runs") - runs);
	knob("delay_ms", "1");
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

static void case_wait_busy(void)
{
	char *a = map_pages(1);
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	int64_t id;
	uint64_t t0;
	int ret;

	knob("delay_ms", "300");
	id = score(fd, &b, 1, 1, 0, 1);
	t0 = now_ms();
	ret = wait_req(fd, id, 0, NULL);
	EXPECT(ret == -EBUSY, "wait with time-out 0 gave %d", ret);
	EXPECT(now_ms() - t0 < 100, "wait with time-out 0 took %llu ms",
	       (unsigned long long)(now_ms() - t0));
	ret = wait_req(fd, id, 10, NULL);
	EXPECT(ret == -EBUSY, "wait with time-out 10 ms gave %d", ret);
	ret = wait_req(fd, id, 5000, NULL);
	EXPECT(ret == 0, "later wait gave %d", ret);
	ret = wait_req(fd, id, 5000, NULL);
	EXPECT(ret == -EINVAL, "second wait for a collected request gave %d", ret);
	knob("delay_ms", "1");
	close(fd);
}

static void case_hw_timeout(void)
{
	char *a = map_pages(1), *saved = ktest_read_file(DEBUGFS "plq_accel0/recovery_timeout");
	int fd = open_dev(0);
	struct plq_buffer b = buf_of(reg(fd, a, PAGE), 0, PAGE);
	struct plq_wait w;
	int ret;

	REQUIRE(saved, "recovery_timeout");
	knob("hang", "1");
	knob("recovery_timeout", "25");
	ret = wait_req(fd, score(fd, &b, 1, 1, 0, 1), 10000, &w);
	knob("hang", "0");
	knob("recovery_timeout", saved);
	free(saved);
	EXPECT(ret == -ENODATA, "a device that never finishes gave %d", ret);
	EXPECT(!(w.request_id & 1), "completion bit set");
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	close(fd);
}

struct waiter {
	pthread_t thread;
	int fd;
	int64_t id;
	uint32_t timeout_ms;
	int ret;
	uint64_t ended_ms;
};

static void *waiter_run(void *arg)
{
	struct waiter *w = arg;

	w->ret = wait_req(w->fd, w->id, w->timeout_ms, NULL);
	w->ended_ms = now_ms();
	return NULL;
}

static void case_free_while_queued(void)
{
	char *a = map_pages(2), *b = map_pages(2), *c = map_pages(1);
	int fd = open_dev(0);
	int64_t ida = reg(fd, a, 2 * PAGE), idb = reg(fd, b, 2 * PAGE);
	struct plq_buffer ba = buf_of(ida, 0, 2 * PAGE), bb = buf_of(idb, 0, 2 * PAGE);
	unsigned long runs = model_num("runs");
	struct waiter waiter = { .fd = fd, .timeout_ms = 4000 };
	uint64_t freed_ms;
	int64_t r1, r2;

	knob("delay_ms", "300");
	r1 = score(fd, &ba, 1, 1, 0, 1);
	r2 = score(fd, &bb, 1, 1, 0, 1);
	REQUIRE(r1 > 0 && r2 > 0, "submit");
	/* A second thread waits for the queued request, which the free below deletes unrun. */
	waiter.id = r2;
	REQUIRE(pthread_create(&waiter.thread, NULL, waiter_run, &waiter) == 0, "pthread_create");
	usleep(50000);	/* the first is running, the second queued and waited for */
	freed_ms = now_ms();
	EXPECT(free_mem(fd, idb) == 0, "free of the queued request's memory");
	REQUIRE(pthread_join(waiter.thread, NULL) == 0, "pthread_join");
	EXPECT(waiter.ret == -ENODEV, "the wait for the deleted request gave %d", waiter.ret);
	EXPECT(waiter.ended_ms - freed_ms < 1000, "the wait for the deleted request ended %llu ms "
	       "after the free", (unsigned long long)(waiter.ended_ms - freed_ms));
	EXPECT(free_mem(fd, ida) == 0, "free of the running request's memory");
	EXPECT(wait_req(fd, r1, 1000, NULL) == -EINVAL, "the running request was not deleted");
	EXPECT(wait_req(fd, r2, 1000, NULL) == -EINVAL, "the queued request was not deleted");
	EXPECT(model_num("runs") == runs + 1, "%lu runs, the queued request must not run",
	       model_num("runs") - runs);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	knob("delay_ms", "1");

	/* The device goes on working. */
	{
		struct plq_buffer bc = buf_of(reg(fd, c, PAGE), 0, PAGE);

		EXPECT(wait_req(fd, score(fd, &bc, 1, 1, 0, 1), 5000, NULL) == 0, "next request");
		EXPECT(model_num("pages") == 1, "next request mapped %lu pages", model_num("pages"));
	}
	close(fd);
}

static void case_close_while_running(void)
{
	unsigned long runs = model_num("runs");
	int status;
	pid_t pid;

	knob("delay_ms", "300");
	pid = fork();
	REQUIRE(pid >= 0, "fork");
	if (pid == 0) {
		char *a = map_pages(2), *b = map_pages(2);
		int fd = open_dev(0);
		struct plq_buffer ba = buf_of(reg(fd, a, 2 * PAGE), 0, 2 * PAGE);
		struct plq_buffer bb = buf_of(reg(fd, b, 2 * PAGE), 0, 2 * PAGE);

		if (score(fd, &ba, 1, 1, 0, 1) <= 0 || score(fd, &bb, 1, 1, 0, 1) <= 0)
			_exit(1);
		usleep(50000);
		_exit(0);	/* closes the file with one request running and one queued */
	}
	REQUIRE(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && !WEXITSTATUS(status),
		"child failed");
	EXPECT(model_num("runs") == runs + 1, "%lu runs after close", model_num("runs") - runs);
	EXPECT(pinned_pages() == 0, "%lu pages left pinned", pinned_pages());
	knob("delay_ms", "1");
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
	int64_t running, queued;
	uint64_t t0, took;
	unsigned int i;
	int status;
	pid_t pid;

	pci_address(0, addr, sizeof(addr));
	knob("delay_ms", "300");
	running = score(fd, &ba, 1, 1, 0, 1);
	queued = score(fd, &bb, 1, 1, 0, 1);
	REQUIRE(running > 0 && queued > 0, "submit: %" PRId64 " %" PRId64, running, queued);
	w.request_id = running;
	pid = fork();
	REQUIRE(pid >= 0, "fork");
	if (pid == 0) {
		/* Shares the file: waits for the queued request, which unbind deletes unrun. */
		uint64_t start = now_ms();
		int ret = wait_req(fd, queued, 20000, NULL);

		if (ret != -ENODEV || now_ms() - start > 5000) {
			fprintf(stderr, "waiter: %d after %llu ms\n", ret,
				(unsigned long long)(now_ms() - start));
			_exit(1);
		}
		_exit(0);
	}

	usleep(50000);	/* one request running, one queued, the waiter asleep */
	t0 = now_ms();
	REQUIRE(ktest_write_file("/sys/bus/pci/drivers/plq_accel/unbind", addr) == 0, "unbind %s",
		addr);
	took = now_ms() - t0;
	EXPECT(took < 5000, "unbind took %llu ms", (unsigned long long)took);
	EXPECT(access("/dev/plq_accel0", F_OK) != 0, "device node left after unbind");

	for (i = 0; i < sizeof(ioctls) / sizeof(ioctls[0]); i++) {
		int ret = ioctl(fd, ioctls[i].cmd, ioctls[i].arg) ? -errno : 0;

		EXPECT(ret == -ENODEV, "%s after unbind gave %d", ioctls[i].what, ret);
	}
	REQUIRE(waitpid(pid, &status, 0) == pid, "waitpid");
	EXPECT(WIFEXITED(status) && !WEXITSTATUS(status), "the waiter was not woken with ENODEV");
	EXPECT(close(fd) == 0, "close after unbind: %s", strerror(errno));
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
	{ "free_while_queued", case_free_while_queued },
	{ "close_while_running", case_close_while_running },
	{ "failed_run", case_failed_run },
	{ "unbind_while_open", case_unbind_while_open },
	{ NULL, NULL },
};

int main(int argc, char **argv)
{
	return ktest_main(cases, argc, argv);
}
