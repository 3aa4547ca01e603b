/*
 * Test client of the plq_accel device, run inside the kernel test machine against the test build
 * of the driver (its software model behind the registers, its debugfs files).
 * Usage: plq_client <case>
 */
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

static const struct ktest_case cases[] = {
	{ "getparam", case_getparam },
	{ "ioctl_size", case_ioctl_size },
	{ "userptr_invalid", case_userptr_invalid },
	{ "ids", case_ids },
	{ "double_free", case_double_free },
	{ "mmu_small", case_mmu_small },
	{ "mmu_table", case_mmu_table },
	{ NULL, NULL },
};

int main(int argc, char **argv)
{
	return ktest_main(cases, argc, argv);
}
