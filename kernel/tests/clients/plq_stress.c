/*
 * Seeded random stress of the plq_accel character device, run inside the kernel test machine
 * against the test build of the driver (its software model behind the registers, its debugfs
 * files).
 *
 *   plq_stress run [-s seed] [-t seconds] [-n calls per thread] [-j threads] [-d device index]
 *   plq_stress check <device index>
 *
 * run: worker threads throw the five ioctls at /dev/plq_accel<index>, with fields drawn from
 * boundary values (0, 1, a page plus and minus one, the largest values, unaligned addresses and
 * addresses of unmapped, read-only and freed mappings) and from earlier results (live, freed and
 * never-issued memory ids and request ids), and commands with wrong sizes or unknown numbers. They
 * share two descriptors, which they close and open again while others wait on them, and each has a
 * private one; they unmap and map again the regions that requests name, and fork children whose
 * registered memory and requests outlive them. A helper thread turns the model's knobs (run time,
 * error bits, a hang with a short recovery time-out), interrupts sleeping waits with a signal and
 * reopens a descriptor a wait sleeps on. One more thread reads the kernel log and reports every
 * bug, warning, oops, KASAN, lock checker or hung-task line.
 *
 * Errors returned are expected; what fails the run:
 * - a call that must fail succeeds: an unknown parameter id, a memory id that is not the caller's
 *   (freed, of another file, never issued), a buffer or patch past its object or buffer, a mode,
 *   layer count or buffer count out of range, a wait for a request the file does not have, a
 *   command with a wrong size. Each worker alone uses its private descriptor, so there it knows
 *   exactly which memory ids and request ids are live, and a valid call must succeed too;
 * - a result outside the driver's error codes, a collected request whose status contradicts the
 *   result, a new memory id that is already live;
 * - a kernel log report;
 * - at the end, with every descriptor closed: a page left pinned, a memory id left in the map, or
 *   a plain request that does not run.
 *
 * Each worker draws from its own generator, seeded from the seed and its number, and draws the
 * same numbers whatever the calls return: a seed reruns the same sequence of calls on each thread.
 * Which live id or request id a draw lands on, and how the threads interleave, depend on timing;
 * with -j 1 -n <calls> and no time limit only the device's timing remains.
 *
 * check: the device answers and runs a request (after it was bound again).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ktest.h"
#include "plq_uapi.h"

#define PAGE 4096ULL
#define DEVICE_ID 0x5A11
#define DEVICE_TYPE 0x09
#define MODEL_PARAM4 0x00010040
#define MAX_LAYERS 1024
#define MAX_BUFFER_BYTES 0x10000000ULL
#define MAX_BUFFERS (MAX_BUFFER_BYTES / PAGE)
#define MAX_MEMORY_ID 0x7fffffffULL	/* ids are ints */
#define MAX_REQUEST_ID 0xffffffffULL	/* ids are 32-bit */
/* Below this a registration must succeed; past the other limit it must fail. */
#define USER_SURE_END 0x00007ffffffff000ULL
#define USER_LIMIT 0x00fffffffffff000ULL

/* The regions that requests name: small mappings at the start of a reserved arena (below). */
#define NR_REGIONS 12
#define REGION_SLOT (16 * PAGE)
/*
 * Every address a worker registers lies in the arena or can never be pinned, and every buffer of
 * a registered range lies in the arena too (an object is at most 4 GiB, a request maps at most
 * 256 MiB): the driver's patches can write only into the regions, never into the client.
 */
#define ARENA_SIZE (0x130000000ULL)

#define NR_SHARED 2
#define MAX_THREADS 8
#define MAX_BUFS 8
#define MAX_PATCHES 4
#define MAX_LIVE 48
#define MAX_PENDING 32
#define POOL 32
#define RING 16

enum region_kind { R_PRIVATE, R_SHARED, R_READONLY, R_NONE, R_HOLE, R_KINDS };

struct region {
	_Atomic uint64_t addr;
	_Atomic uint32_t pages;
	_Atomic int kind;
};

enum call_kind {
	C_GETPARAM, C_USERPTR, C_FREE, C_SCORE, C_WAIT, C_BADCMD, C_REOPEN, C_REMAP, C_FORK,
	C_CLOSE_WAIT, C_KINDS
};

static const char *const call_names[C_KINDS] = {
	"getparam", "userptr", "free", "score", "wait", "bad command", "reopen", "remap", "fork",
	"close while waiting",
};

/* How waits ended: 0, then the errors, then anything else. */
static const int wait_errors[] = {
	0, EBUSY, EINVAL, ENODEV, EFAULT, EIO, ENODATA, ENOENT, ENOMEM, EBADF,
};
#define NR_WAIT_RESULTS 11

struct live_mo {
	uint64_t id;
	uint64_t size;
};

struct worker {
	int index;
	pthread_t thread;
	uint64_t rng;
	uint64_t call;
	int pfd;			/* private descriptor: only this worker uses it */
	int slot;			/* shared descriptor of the current call, or -1 */
	struct live_mo live[MAX_LIVE];	/* memory ids live on pfd */
	int nlive;
	uint64_t freed[RING];		/* ids freed on pfd */
	unsigned int nfreed;
	uint64_t pending[MAX_PENDING];	/* request ids submitted on pfd and not yet collected */
	int npending;
	uint64_t collected[RING];	/* request ids collected on pfd */
	unsigned int ncollected;
	uint64_t calls[C_KINDS], refused[C_KINDS];
	uint64_t wait_results[NR_WAIT_RESULTS];
	atomic_bool done;
	struct plq_buffer bufs[MAX_BUFS + 1];
	struct plq_patch patches[MAX_BUFS][MAX_PATCHES];
};

static struct {
	uint64_t seed;
	int threads;
	int seconds;
	uint64_t max_calls;
	int dev;
	char debugfs[96];
	uint64_t arena;
	struct region regions[NR_REGIONS];
	pthread_mutex_t regions_lock;
	_Atomic int shared[NR_SHARED];
	/* Ids calls answered: on any descriptor ([NR_SHARED]) and per shared descriptor. */
	_Atomic uint64_t memids[NR_SHARED + 1][POOL];
	_Atomic uint64_t reqids[NR_SHARED + 1][POOL];
	atomic_bool stop;
	atomic_long faults;
	atomic_long kernel_reports;
	_Atomic uint64_t kmsg_lost;
	atomic_bool reader_stop;
	pthread_mutex_t print_lock;
	struct worker *workers[MAX_THREADS];
	/* Waits in progress per shared descriptor, and how often the stress did what it is for. */
	atomic_int waiting[NR_SHARED];
	atomic_long reopened_waiting, remapped_pinned;
	/* Shared with forked children: the ids each worker's child got. */
	_Atomic uint64_t (*handoff)[2];
} g = {
	.regions_lock = PTHREAD_MUTEX_INITIALIZER,
	.print_lock = PTHREAD_MUTEX_INITIALIZER,
};

static const int known_errors[] = { EINVAL, EFAULT, ENOMEM, EBUSY, ENODEV, EIO, ENODATA, ENOENT };

/* Addresses no call can read, write or pin. */
static const uint64_t bad_ptrs[] = {
	0, 8, 0xffff888000000000ULL, 0x8000000000000000ULL, 0xfffffffffffff000ULL, USER_LIMIT,
};

/* --- Random numbers --- */

static uint64_t rnd(uint64_t *state)
{
	uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);

	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* One element of a constant table. */
#define PICK(w, table) ((table)[rnd(&(w)->rng) % ARRAY_SIZE(table)])

static bool chance(struct worker *w, unsigned int percent)
{
	return rnd(&w->rng) % 100 < percent;
}

/* --- Reports --- */

static void fault(struct worker *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void fault(struct worker *w, const char *fmt, ...)
{
	long n = atomic_fetch_add(&g.faults, 1);
	va_list ap;

	if (n >= 20)
		return;
	pthread_mutex_lock(&g.print_lock);
	if (w)
		fprintf(stderr, "seed %" PRIu64 " thread %d call %" PRIu64 ": ", g.seed, w->index,
			w->call);
	else
		fprintf(stderr, "seed %" PRIu64 ": ", g.seed);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	pthread_mutex_unlock(&g.print_lock);
}

/* --- The kernel log --- */

static bool bad_log_line(const char *msg)
{
	static const char *const needles[] = {
		"WARNING:", "Oops", "underflow", "hung_task", "blocked for more than",
		"general protection fault", "Call Trace", "possible circular locking",
		"sleeping function called from invalid context", "KASAN:", "lockdep",
	};
	const char *p;
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(needles); i++)
		if (strstr(msg, needles[i]))
			return true;
	for (p = strstr(msg, "BUG"); p; p = strstr(p + 1, "BUG")) {
		bool word_start = p == msg || !(p[-1] == '_' || (p[-1] >= 'A' && p[-1] <= 'Z') ||
						(p[-1] >= 'a' && p[-1] <= 'z'));

		if (word_start && (p[3] == ':' || p[3] == ' '))
			return true;
	}
	return false;
}

/*
 * Reads /dev/kmsg from the end on, at real-time priority so that the driver's messages do not
 * overrun it, and reports every bad line and every record it missed.
 */
static void *kmsg_reader(void *arg)
{
	int fd = *(int *)arg;
	char rec[8192];
	uint64_t last_seq = 0;
	bool have_seq = false;

	for (;;) {
		struct pollfd pfd = { .fd = fd, .events = POLLIN };
		ssize_t n;

		if (poll(&pfd, 1, 100) == 0) {
			if (atomic_load(&g.reader_stop))
				break;
			continue;
		}
		n = read(fd, rec, sizeof(rec) - 1);
		if (n < 0) {
			if (errno == EPIPE)
				continue;	/* overrun: the sequence numbers count what was lost */
			if (errno == EAGAIN || errno == EINTR)
				continue;
			break;
		}
		rec[n] = '\0';
		{
			unsigned long long seq;
			char *msg = strchr(rec, ';');

			if (sscanf(rec, "%*u,%llu,", &seq) == 1) {
				if (have_seq && seq > last_seq + 1)
					atomic_fetch_add(&g.kmsg_lost, seq - last_seq - 1);
				last_seq = seq;
				have_seq = true;
			}
			if (msg && bad_log_line(msg + 1)) {
				long k = atomic_fetch_add(&g.kernel_reports, 1);

				if (k < 40) {
					pthread_mutex_lock(&g.print_lock);
					fprintf(stderr, "kernel log: %s", msg + 1);
					pthread_mutex_unlock(&g.print_lock);
				}
			}
		}
	}
	return NULL;
}

/* --- Calls --- */

static long do_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
	long ret = ioctl(fd, cmd, arg);

	return ret < 0 ? -errno : ret;
}

static bool known_error(long ret)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(known_errors); i++)
		if (ret == -known_errors[i])
			return true;
	return false;
}

/*
 * A shared descriptor closed by another thread before the call: EBADF, or ENOTTY when its number
 * went to one of the model's files meanwhile (those are the only files the client opens then).
 */
static bool stale_fd(long ret)
{
	return ret == -EBADF || ret == -ENOTTY;
}

/* Every result: 0 or one of the driver's codes. */
static void check_result(struct worker *w, enum call_kind kind, bool shared, long ret)
{
	w->calls[kind]++;
	if (ret)
		w->refused[kind]++;
	if (ret == 0 || known_error(ret) || (shared && stale_fd(ret)))
		return;
	fault(w, "%s gave %ld, not 0 or one of the driver's error codes", call_names[kind], ret);
}

static void expect_fail(struct worker *w, enum call_kind kind, long ret, const char *why)
{
	if (ret == 0)
		fault(w, "%s succeeded: %s", call_names[kind], why);
}

/* Keeps a result for later calls of every thread (no draw: draws never depend on results). */
static void remember(_Atomic uint64_t (*pools)[POOL], struct worker *w, uint64_t value)
{
	unsigned int i = (w->call * 7 + w->index) % POOL;

	atomic_store(&pools[NR_SHARED][i], value);
	if (w->slot >= 0)
		atomic_store(&pools[w->slot][i], value);
}

/* --- State of the private descriptor --- */

static struct live_mo *find_live(struct worker *w, uint64_t id)
{
	int i;

	for (i = 0; i < w->nlive; i++)
		if (w->live[i].id == id)
			return &w->live[i];
	return NULL;
}

static int find_pending(struct worker *w, uint64_t id)
{
	int i;

	for (i = 0; i < w->npending; i++)
		if (w->pending[i] == id)
			return i;
	return -1;
}

static void drop_pending(struct worker *w, int i)
{
	w->collected[w->ncollected++ % RING] = w->pending[i];
	w->pending[i] = w->pending[--w->npending];
}

/* --- Regions --- */

static void region_map(int i, int kind, uint32_t pages)
{
	struct region *r = &g.regions[i];
	uint64_t at = g.arena + (uint64_t)i * REGION_SLOT;
	int prot = PROT_READ | PROT_WRITE, flags = MAP_FIXED_NOREPLACE | MAP_ANONYMOUS;
	void *p;

	if (kind == R_READONLY)
		prot = PROT_READ;
	else if (kind == R_NONE || kind == R_HOLE)
		prot = PROT_NONE;
	flags |= kind == R_SHARED ? MAP_SHARED : MAP_PRIVATE;
	if (kind == R_HOLE || kind == R_NONE)
		flags |= MAP_NORESERVE;

	/*
	 * The old mapping goes first, under any request that pinned its pages; then the slot is
	 * mapped again (a freed region: inaccessible, its address space reserved again) and the
	 * rest of it reserved again. Nothing else of the client maps memory meanwhile; should
	 * something have taken the slot, the region moves to the reserved part of the arena.
	 */
	munmap((void *)(uintptr_t)at, REGION_SLOT);
	p = mmap((void *)(uintptr_t)at, pages * PAGE, prot, flags, -1, 0);
	if (pages * PAGE < REGION_SLOT)
		mmap((void *)(uintptr_t)(at + pages * PAGE), REGION_SLOT - pages * PAGE, PROT_NONE,
		     MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED || (uint64_t)(uintptr_t)p != at) {
		if (p != MAP_FAILED)
			munmap(p, pages * PAGE);
		atomic_store(&r->kind, R_HOLE);
		atomic_store(&r->addr, g.arena + (256ULL << 20) + (uint64_t)i * REGION_SLOT);
		return;
	}
	if (kind == R_PRIVATE || kind == R_SHARED)
		memset(p, 0x5a ^ i, pages * PAGE);
	if (kind == R_READONLY)
		madvise(p, pages * PAGE, MADV_WILLNEED);
	atomic_store(&r->kind, kind);
	atomic_store(&r->pages, pages);
	atomic_store(&r->addr, (uint64_t)(uintptr_t)p);
}

/* Pages the driver holds pinned now (read without allocating: see region_map()). */
static unsigned long pinned_now(void)
{
	char path[160], buf[32];
	ssize_t n;
	int fd;

	snprintf(path, sizeof(path), "%s/pinned_pages", g.debugfs);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return strtoul(buf, NULL, 10);
}

static void remap_region(struct worker *w)
{
	int i = rnd(&w->rng) % NR_REGIONS, kind = rnd(&w->rng) % R_KINDS;
	uint32_t pages = 1 + rnd(&w->rng) % 16;

	pthread_mutex_lock(&g.regions_lock);
	if (pinned_now())
		atomic_fetch_add(&g.remapped_pinned, 1);
	region_map(i, kind, pages);
	pthread_mutex_unlock(&g.regions_lock);
	w->calls[C_REMAP]++;
}

static const struct region *any_region(struct worker *w)
{
	return &g.regions[rnd(&w->rng) % NR_REGIONS];
}

/* An address that no call can use, or that may or may not be mapped by now. */
static uint64_t maybe_bad_ptr(struct worker *w, bool *sure_bad)
{
	const struct region *r = any_region(w);
	uint64_t bad = PICK(w, bad_ptrs);
	unsigned int what = rnd(&w->rng) % 4;

	*sure_bad = what < 2;
	if (what < 2)
		return bad;
	/* A read-only, inaccessible or freed region, or one that another thread maps again. */
	return atomic_load(&r->addr) + (what == 3 ? PAGE - 4 : 0);
}

/* --- Descriptors --- */

static int open_dev(int index)
{
	char path[64];
	int fd;

	snprintf(path, sizeof(path), "/dev/plq_accel%d", index);
	fd = open(path, O_RDWR | O_CLOEXEC);
	REQUIRE(fd >= 0, "open %s: %s", path, strerror(errno));
	return fd;
}

/* The descriptor of the next call: the private one or a shared one. */
static int pick_fd(struct worker *w, bool *shared)
{
	unsigned int k = rnd(&w->rng) % 4;

	*shared = k >= 2;
	w->slot = *shared ? (int)k - 2 : -1;
	return *shared ? atomic_load(&g.shared[k - 2]) : w->pfd;
}

/* Closes a shared descriptor and puts a new one in its place. */
static void reopen_slot(struct worker *w, int slot)
{
	char path[64];
	int fd;

	/* Opens the new descriptor first, so that the slot always holds a device descriptor. */
	snprintf(path, sizeof(path), "/dev/plq_accel%d", g.dev);
	fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fault(w, "second open of %s: %s", path, strerror(errno));
		return;
	}
	/* Others may sleep in a wait on the old one: their calls hold the file until they end. */
	if (atomic_load(&g.waiting[slot]))
		atomic_fetch_add(&g.reopened_waiting, 1);
	close(atomic_exchange(&g.shared[slot], fd));
}

static void reopen(struct worker *w)
{
	reopen_slot(w, rnd(&w->rng) % NR_SHARED);
	w->calls[C_REOPEN]++;
}

/* --- get parameter --- */

static void call_getparam(struct worker *w)
{
	static const uint64_t params[] = {
		PLQ_PARAM_DEVICE_ID, PLQ_PARAM_RECOVERY_TIMEOUT, PLQ_PARAM_DEVICE_TYPE,
		PLQ_PARAM_PARAM4, 0, 5, 6, 255, 1ULL << 32 | 1, UINT64_MAX,
	};
	uint64_t param = PICK(w, params);
	bool shared, bad_arg = chance(w, 10), sure_bad;
	uint64_t bad = maybe_bad_ptr(w, &sure_bad);
	int fd = pick_fd(w, &shared);
	union plq_getparam gp = { .param = param };
	long ret;

	ret = do_ioctl(fd, PLQ_IOCTL_GETPARAM, bad_arg ? bad : (uintptr_t)&gp);
	check_result(w, C_GETPARAM, shared, ret);
	if (stale_fd(ret))
		return;
	if (bad_arg) {
		if (sure_bad && param >= 1 && param <= 4 && ret != -EFAULT)
			fault(w, "get parameter %" PRIu64 " from %#" PRIx64 " gave %ld, not EFAULT",
			      param, bad, ret);
		if (sure_bad)
			expect_fail(w, C_GETPARAM, ret, "the record is unreadable");
		return;
	}
	if (param < 1 || param > 4) {
		if (ret != -EINVAL)
			fault(w, "unknown parameter id %" PRIu64 " gave %ld, not EINVAL", param, ret);
		return;
	}
	if (ret) {
		fault(w, "get parameter %" PRIu64 " gave %ld", param, ret);
		return;
	}
	if ((param == PLQ_PARAM_DEVICE_ID && gp.value != DEVICE_ID) ||
	    (param == PLQ_PARAM_DEVICE_TYPE && gp.value != DEVICE_TYPE) ||
	    (param == PLQ_PARAM_PARAM4 && gp.value != MODEL_PARAM4))
		fault(w, "parameter %" PRIu64 " is %#" PRIx64, param, (uint64_t)gp.value);
}

/* --- register user memory --- */

static uint64_t pick_address(struct worker *w)
{
	static const uint64_t high[] = {
		0xffff888000000000ULL, 0x8000000000000000ULL, 0xfffffffffffff000ULL, USER_LIMIT,
		USER_SURE_END, USER_LIMIT - PAGE,
	};
	const struct region *r = any_region(w);
	uint64_t k = rnd(&w->rng), base = atomic_load(&r->addr), h = PICK(w, high);

	switch (rnd(&w->rng) % 8) {
	case 0:
	case 1:
		return base;
	case 2:
		return base + PAGE * (k % 4);
	case 3:
		return base + (k % 2 ? 1 : PAGE - 1);	/* unaligned */
	case 4:
		return g.arena + (k % (64ULL << 20)) / PAGE * PAGE;	/* reserved, never mapped */
	case 5:
		return k % 2 ? 0 : PAGE;
	case 6:
		return h;
	default:
		return k;
	}
}

static uint64_t pick_user_size(struct worker *w)
{
	static const uint64_t sizes[] = {
		0, 1, PAGE - 1, PAGE, PAGE + 1, 2 * PAGE, 16 * PAGE, 0x7fffffff, 0x80000000,
		0xffffffff, MAX_BUFFER_BYTES, MAX_BUFFER_BYTES + PAGE,
	};
	uint64_t k = rnd(&w->rng), f = PICK(w, sizes);

	switch (rnd(&w->rng) % 4) {
	case 0:
		return 1 + k % (64 * PAGE);
	case 1:
		return (1 + k % 16) * PAGE;
	default:
		return f;
	}
}

/*
 * Whether the range [addr, addr + size) and every buffer in it stay in the arena or out of reach
 * of any mapping of this process: no patch can land in the client itself.
 */
static bool safe_range(uint64_t addr, uint64_t size)
{
	uint64_t end;

	if (__builtin_add_overflow(addr, size, &end))
		return true;	/* refused */
	if (addr >= g.arena && end <= g.arena + ARENA_SIZE - MAX_BUFFER_BYTES)
		return true;
	if (addr >= USER_SURE_END)
		return true;	/* nothing is mapped up there */
	return end <= 0x10000;	/* below the lowest mappable address */
}

static void call_userptr(struct worker *w)
{
	uint64_t addr = pick_address(w), size = pick_user_size(w), k = rnd(&w->rng);
	bool shared, bad_arg = chance(w, 5), sure_bad, aligned, refuse, accept, sane = chance(w, 50);
	uint64_t bad = maybe_bad_ptr(w, &sure_bad);
	int fd = pick_fd(w, &shared);
	struct plq_userptr up;
	uint64_t end;
	long ret;
	int i;

	size = (uint32_t)size;
	if (sane) {
		/* A writable region, or a part of one, that requests can pin. */
		for (i = 0; i < NR_REGIONS; i++) {
			const struct region *r = &g.regions[(k + i) % NR_REGIONS];
			int kind = atomic_load(&r->kind);
			uint64_t pages = atomic_load(&r->pages);

			if (kind != R_PRIVATE && kind != R_SHARED)
				continue;
			addr = atomic_load(&r->addr) + (k >> 8) % pages * PAGE;
			size = 1 + (k >> 16) % (pages * PAGE - (addr - atomic_load(&r->addr)));
			break;
		}
	}
	if (!safe_range(addr, size))
		addr = g.arena + (64ULL << 20);
	if (!shared && (w->nlive == MAX_LIVE || (bad_arg && !sure_bad))) {
		/* Every live id of the private descriptor must be known. */
		w->slot = 0;
		fd = atomic_load(&g.shared[0]);
		shared = true;
	}
	up = (struct plq_userptr){ .user_address = addr, .user_size = (uint32_t)size };
	aligned = addr % PAGE == 0;
	refuse = !aligned || !size || __builtin_add_overflow(addr, size, &end) || end > USER_LIMIT;
	accept = !refuse && end < USER_SURE_END;

	ret = do_ioctl(fd, PLQ_IOCTL_USERPTR, bad_arg ? bad : (uintptr_t)&up);
	check_result(w, C_USERPTR, shared, ret);
	if (stale_fd(ret))
		return;
	if (bad_arg) {
		if (sure_bad)
			expect_fail(w, C_USERPTR, ret, "the record is unreadable");
		return;
	}
	if (refuse) {
		if (ret != -EINVAL)
			fault(w, "registering %#" PRIx64 " size %#" PRIx64 " gave %ld, not EINVAL",
			      addr, size, ret);
		return;
	}
	if (ret) {
		if (accept && !shared && ret != -ENOMEM)
			fault(w, "registering %#" PRIx64 " size %#" PRIx64 " gave %ld", addr, size,
			      ret);
		return;
	}
	if (up.user_address < 1 || up.user_address > MAX_MEMORY_ID || up.user_size != size) {
		fault(w, "registration answered id %" PRIu64 " size %u", (uint64_t)up.user_address,
		      up.user_size);
		return;
	}
	if (find_live(w, up.user_address))
		fault(w, "new memory id %" PRIu64 " is live on the private descriptor",
		      (uint64_t)up.user_address);
	remember(g.memids, w, up.user_address);
	if (!shared)
		w->live[w->nlive++] = (struct live_mo){ up.user_address, size };
}

/* --- Memory ids and request ids for the calls --- */

/*
 * A memory id: mostly one of this worker's live ones (on a shared descriptor mostly one that
 * another call answered), else a freed, never-issued, small or random one.
 */
static uint64_t pick_memid(struct worker *w, bool shared)
{
	static const uint64_t never[] = {
		0, MAX_MEMORY_ID + 1, 1ULL << 32, (1ULL << 32) | 1, UINT64_MAX, 1ULL << 63,
	};
	uint64_t k = rnd(&w->rng), never_issued = PICK(w, never);

	switch (rnd(&w->rng) % 8) {
	case 0:
	case 1:
	case 2:
		if (shared && (k >> 32) % 3)
			return atomic_load(&g.memids[w->slot][k % POOL]);
		if (w->nlive)
			return w->live[k % w->nlive].id;
		/* fall through */
	case 3:
		return atomic_load(&g.memids[NR_SHARED][k % POOL]);
	case 4:
		return w->freed[k % RING];
	case 5:
		return never_issued;
	case 6:
		return 1 + k % 16;
	default:
		return k % 2 ? k : k % 1000;
	}
}

/* A request id, chosen as pick_memid() chooses memory ids. */
static uint64_t pick_reqid(struct worker *w, bool shared)
{
	static const uint64_t never[] = {
		0, MAX_REQUEST_ID + 1, (MAX_REQUEST_ID + 1) | 1, UINT64_MAX, 1ULL << 63,
	};
	uint64_t k = rnd(&w->rng), never_issued = PICK(w, never);

	switch (rnd(&w->rng) % 8) {
	case 0:
	case 1:
	case 2:
		if (shared && (k >> 32) % 3)
			return atomic_load(&g.reqids[w->slot][k % POOL]);
		if (w->npending)
			return w->pending[k % w->npending];
		/* fall through */
	case 3:
		return atomic_load(&g.reqids[NR_SHARED][k % POOL]);
	case 4:
		return w->collected[k % RING];
	case 5:
		return never_issued;
	default:
		return k % 2 ? k : k % 1000;
	}
}

/* --- free memory --- */

static void call_free(struct worker *w)
{
	bool shared;
	int fd = pick_fd(w, &shared);
	uint64_t id = pick_memid(w, shared);
	struct live_mo *mo = find_live(w, id);
	long ret;

	ret = do_ioctl(fd, PLQ_IOCTL_FREE, id);
	check_result(w, C_FREE, shared, ret);
	if (stale_fd(ret))
		return;
	if (shared) {
		if (mo)
			expect_fail(w, C_FREE, ret, "the memory id belongs to another file");
		else if (id == 0 || id > MAX_MEMORY_ID)
			expect_fail(w, C_FREE, ret, "the memory id was never issued");
		return;
	}
	if (!mo) {
		if (ret != -EINVAL)
			fault(w, "freeing memory id %" PRIu64 ", not live on this file, gave %ld", id,
			      ret);
		return;
	}
	if (ret) {
		fault(w, "freeing live memory id %" PRIu64 " gave %ld", id, ret);
		return;
	}
	w->freed[w->nfreed++ % RING] = id;
	*mo = w->live[--w->nlive];
}

/* --- score --- */

enum verdict { UNKNOWN, MUST_FAIL, MUST_SUCCEED };

static const uint64_t bad_patch_counts[] = { MAX_PATCHES + 1, 65537, UINT64_MAX };

static uint64_t pick_offset(struct worker *w, uint64_t size)
{
	static const uint64_t fixed[] = {
		0, 1, PAGE - 1, PAGE, 2 * PAGE - 1, 0xffffffff, 1ULL << 32, UINT64_MAX, 1ULL << 63,
	};
	uint64_t k = rnd(&w->rng), f = PICK(w, fixed);

	switch (rnd(&w->rng) % 8) {
	case 0:
	case 1:
		return 0;
	case 2:
		return size ? k % size : 0;
	case 3:
		return size - 1;
	case 4:
		return size;
	case 5:
		return size + 1;
	default:
		return f;
	}
}

static uint64_t pick_length(struct worker *w, uint64_t size, uint64_t offset)
{
	static const uint64_t fixed[] = {
		0, 1, 8, PAGE - 1, PAGE, PAGE + 1, MAX_BUFFER_BYTES, MAX_BUFFER_BYTES + 1, UINT64_MAX,
	};
	uint64_t k = rnd(&w->rng), f = PICK(w, fixed), rest = size - offset;

	switch (rnd(&w->rng) % 8) {
	case 0:
	case 1:
	case 2:
		return rest;
	case 3:
		return offset < size ? 1 + k % rest : 1 + k % PAGE;
	case 4:
		return rest + 1;
	case 5:
		return size;
	default:
		return f;
	}
}

/* ((offset mod 4096) + size) rounded up to pages; UINT64_MAX when that overflows. */
static uint64_t buffer_span(uint64_t offset, uint64_t size)
{
	uint64_t len;

	if (__builtin_add_overflow(offset % PAGE, size, &len) ||
	    __builtin_add_overflow(len, PAGE - 1, &len))
		return UINT64_MAX;
	return len / PAGE * PAGE;
}

/*
 * One patch: a valid one for a buffer of bsize bytes when sane, else one from boundary values.
 * Draws the same numbers either way.
 */
static void fill_patch(struct worker *w, struct plq_patch *p, uint64_t bsize, bool sane)
{
	static const uint64_t good_sizes[] = { 1, 2, 4, 8 };
	static const uint64_t odd_sizes[] = { 0, 3, 5, 6, 7, 9, 16, UINT64_MAX, 1, 8 };
	uint64_t k = rnd(&w->rng), good = PICK(w, good_sizes), odd = PICK(w, odd_sizes);
	unsigned int where = rnd(&w->rng) % 6;

	p->value = rnd(&w->rng);
	if (sane) {
		p->size = good <= bsize ? good : 1;
		p->offset = bsize >= p->size ? k % (bsize - p->size + 1) : 0;
		return;
	}
	p->size = odd;
	switch (where) {
	case 0:
		p->offset = 0;
		break;
	case 1:
		p->offset = bsize >= odd ? bsize - odd : 0;	/* the last bytes */
		break;
	case 2:
		p->offset = bsize - 4;
		break;
	case 3:
		p->offset = bsize;
		break;
	case 4:
		p->offset = UINT64_MAX;
		break;
	default:
		p->offset = bsize ? k % bsize : 0;
		break;
	}
}

/* The largest buffer a well-formed request names: its pages are pinned. */
#define SANE_BUFFER (16 * PAGE)

/*
 * Fills the first count buffer records, well-formed when sane (the record mutate, if any, gets
 * one field from boundary values), else from boundary values throughout. Tells what the driver
 * must answer: a record names a memory id the file cannot use, repeats one, lies past its object
 * or overflows the total, or a patch is invalid or past its buffer (MUST_FAIL); everything is
 * known and valid (MUST_SUCCEED, on the private descriptor only); else UNKNOWN.
 */
static enum verdict fill_buffers(struct worker *w, unsigned int count, bool shared, bool sane,
				 unsigned int mutate, unsigned int field)
{
	uint64_t total = 0, base = rnd(&w->rng);
	bool fail = false, known = true;
	unsigned int i, j;

	for (i = 0; i < MAX_BUFS; i++) {
		struct plq_buffer *b = &w->bufs[i];
		uint64_t any_id = pick_memid(w, shared);
		uint64_t pooled = atomic_load(&g.memids[shared ? w->slot : NR_SHARED][(base + i) % POOL]);
		uint64_t any_size = pick_user_size(w), k_off = rnd(&w->rng), k_len = rnd(&w->rng);
		uint64_t odd_off = pick_offset(w, any_size), bad_count = PICK(w, bad_patch_counts);
		unsigned int patches = rnd(&w->rng) % (2 * MAX_PATCHES + 1);
		bool sure_bad, bad_ptr = chance(w, 5);
		uint64_t bad = maybe_bad_ptr(w, &sure_bad), id, size, cap;
		bool rec_sane = sane && !(i == mutate && field < 3);
		struct live_mo *mo;

		patches = patches > MAX_PATCHES ? 0 : patches;
		if (rec_sane && !shared && w->nlive)
			id = w->live[(base + i) % w->nlive].id;
		else if (rec_sane)
			id = shared ? pooled : any_id;
		else
			id = any_id;
		if (i == mutate && field == 0)
			id = any_id;
		mo = find_live(w, id);
		size = mo ? mo->size : PAGE;	/* another file's object: probably a page or more */

		b->offset = k_off % 2 ? 0 : k_off % (size < SANE_BUFFER ? size : SANE_BUFFER);
		cap = size - b->offset < SANE_BUFFER ? size - b->offset : SANE_BUFFER;
		b->size = 1 + k_len % cap;
		if ((k_len >> 40) % 8 == 0 && size >= MAX_BUFFER_BYTES) {
			/* A buffer as large as a request may map: the limit is still allowed. */
			b->offset = 0;
			b->size = MAX_BUFFER_BYTES - (k_off >> 40) % 2;
		}
		if (!sane || (i == mutate && field == 1))
			b->offset = odd_off;
		if (!sane || (i == mutate && field <= 2))
			b->size = pick_length(w, size, b->offset);
		else
			pick_length(w, size, b->offset);	/* the same draws either way */
		b->memory_id = id;
		b->patch_count = patches;
		b->patches_ptr = (uintptr_t)w->patches[i];
		for (j = 0; j < MAX_PATCHES; j++)
			fill_patch(w, &w->patches[i][j], b->size,
				   sane && !(i == mutate && field == 3));
		if (patches && ((!sane && bad_count == UINT64_MAX) || (i == mutate && field == 4)))
			b->patch_count = bad_count;
		if (patches && ((!sane && bad_ptr) || (i == mutate && field == 5)))
			b->patches_ptr = bad;
		if (i >= count)
			continue;

		if (b->patch_count > MAX_PATCHES) {
			/* Reads past the patches: only a count whose copy size overflows must fail. */
			known = false;
			if (b->patch_count > UINT64_MAX / sizeof(struct plq_patch))
				fail = true;
		}
		if (b->patches_ptr != (uintptr_t)w->patches[i]) {
			if (sure_bad)
				fail = true;
			else
				known = false;
		}
		for (j = 0; j < i; j++)
			if (w->bufs[j].memory_id == id)
				fail = true;
		if (__builtin_add_overflow(total, buffer_span(b->offset, b->size), &total) ||
		    total > MAX_BUFFER_BYTES)
			fail = true;
		if (shared) {
			/* Only what does not depend on other threads. */
			if (mo || id == 0 || id > MAX_MEMORY_ID || b->offset > 0xffffffff ||
			    b->size > 0xffffffff)
				fail = true;
			known = false;
		} else if (!mo) {
			fail = true;
		} else if (b->offset >= mo->size || b->size > mo->size - b->offset) {
			fail = true;
		}
		if (b->patch_count && b->patches_ptr == (uintptr_t)w->patches[i]) {
			for (j = 0; j < b->patch_count && j < MAX_PATCHES; j++) {
				const struct plq_patch *p = &w->patches[i][j];

				if ((p->size != 1 && p->size != 2 && p->size != 4 && p->size != 8) ||
				    p->offset >= b->size || p->size > b->size - p->offset)
					fail = true;
			}
		}
	}
	if (fail)
		return MUST_FAIL;
	return known ? MUST_SUCCEED : UNKNOWN;
}

static void call_score(struct worker *w)
{
	static const uint8_t modes[] = { 0, 1, 2, 255 };
	static const uint32_t layers[] = { 0, 1, 1023, MAX_LAYERS, MAX_LAYERS + 1, 4096,
					   UINT32_MAX };
	static const uint32_t starts[] = { 0, 1, 7, 8, PAGE - 8, PAGE - 4, PAGE, 2 * PAGE - 8,
					   UINT32_MAX };
	static const uint64_t counts[] = { 0, 1, 2, MAX_BUFS, MAX_BUFS + 1, MAX_BUFFERS,
					   MAX_BUFFERS + 1, UINT64_MAX, 1ULL << 61 };
	/* Well-formed, one field from boundary values (mutate), or boundary values throughout. */
	bool sane = chance(w, 70), mutate = chance(w, 40);
	unsigned int what = rnd(&w->rng) % 10;
	uint8_t mode = PICK(w, modes);
	uint32_t layer = PICK(w, layers), start = PICK(w, starts);
	uint64_t count = PICK(w, counts), k1 = rnd(&w->rng), k2 = rnd(&w->rng), k3 = rnd(&w->rng);
	unsigned int ptr_kind = rnd(&w->rng) % 4, arg_kind = rnd(&w->rng) % 40;
	bool shared, sure_bad, arg_sure_bad;
	uint64_t bad = maybe_bad_ptr(w, &sure_bad), arg_bad = maybe_bad_ptr(w, &arg_sure_bad);
	int fd = pick_fd(w, &shared);
	struct plq_score_cfg cfg = { .option = k1, .stats = k1 >> 8 };
	unsigned int records;
	enum verdict verdict;
	uint64_t end;
	long ret;

	if (!shared && (w->npending == MAX_PENDING || (arg_kind == 0 && !arg_sure_bad))) {
		/* Every request of the private descriptor must be known. */
		w->slot = 1;
		fd = atomic_load(&g.shared[1]);
		shared = true;
	}
	if (sane) {
		cfg.mode = (k1 >> 16) & 1;
		cfg.layer_count = 1 + (k1 >> 20) % MAX_LAYERS;
		cfg.buffer_count = 1 + k2 % 4;
		if (!shared && w->nlive && cfg.buffer_count > (uint64_t)w->nlive)
			cfg.buffer_count = w->nlive;
		cfg.start = k3;
	} else {
		cfg.mode = mode;
		cfg.layer_count = layer;
		cfg.buffer_count = k2 % 2 ? 1 + k2 % MAX_BUFS : count;
		cfg.start = k3 % 2 ? start : k3 >> 1;
	}
	if (sane && mutate) {
		switch (what) {
		case 0:
			cfg.mode = mode;
			break;
		case 1:
			cfg.layer_count = layer;
			break;
		case 2:
			cfg.start = start;
			break;
		case 3:
			cfg.buffer_count = count;
			break;
		}
	}
	records = cfg.buffer_count < MAX_BUFS ? cfg.buffer_count : MAX_BUFS;
	verdict = fill_buffers(w, records, shared, sane, sane && mutate && what >= 5 ?
			       k2 % (records ? records : 1) : MAX_BUFS, (k2 >> 8) % 6);
	if (sane && cfg.mode == 0 && !(mutate && what == 2)) {
		/* Mode 0: a start position within the first buffer's pages. */
		uint64_t span = buffer_span(w->bufs[0].offset, w->bufs[0].size);

		cfg.start = span >= 8 && span < UINT32_MAX ? k3 % (span - 7) : 0;
	}
	cfg.buffers_ptr = (uintptr_t)w->bufs;
	/* More records than filled: the first ones still decide a refusal. */
	if (cfg.buffer_count > MAX_BUFS && verdict == MUST_SUCCEED)
		verdict = UNKNOWN;
	if ((!sane || (mutate && what == 4)) && ptr_kind < 3) {
		if (ptr_kind == 0) {
			cfg.buffers_ptr = bad;
			verdict = sure_bad ? MUST_FAIL : UNKNOWN;
		} else if (ptr_kind == 1) {
			cfg.buffers_ptr = (uintptr_t)w->bufs + 4;	/* unaligned records */
			verdict = UNKNOWN;
		} else {
			cfg.buffers_ptr = UINT64_MAX - sizeof(struct plq_buffer) / 2;	/* wraps */
		}
	}
	if (cfg.mode > 1 || cfg.layer_count > MAX_LAYERS || !cfg.buffer_count ||
	    __builtin_mul_overflow(cfg.buffer_count, sizeof(struct plq_buffer), &end) ||
	    __builtin_add_overflow(end, cfg.buffers_ptr, &end) || end > USER_LIMIT)
		verdict = MUST_FAIL;

	if (arg_kind == 0) {
		ret = do_ioctl(fd, PLQ_IOCTL_SCORE, arg_bad);
		check_result(w, C_SCORE, shared, ret);
		if (arg_sure_bad && !stale_fd(ret))
			expect_fail(w, C_SCORE, ret, "the record is unreadable");
		return;
	}
	ret = do_ioctl(fd, PLQ_IOCTL_SCORE, (uintptr_t)&cfg);
	check_result(w, C_SCORE, shared, ret);
	if (stale_fd(ret))
		return;
	if (verdict == MUST_FAIL && ret == 0)
		fault(w, "score succeeded (request %" PRIu64 "): mode %u, %u layers, %" PRIu64
		      " buffers at %#" PRIx64 ", first memory id %" PRIu64 " offset %#" PRIx64
		      " size %#" PRIx64, (uint64_t)cfg.request_id, cfg.mode, cfg.layer_count,
		      (uint64_t)cfg.buffer_count, (uint64_t)cfg.buffers_ptr,
		      (uint64_t)w->bufs[0].memory_id, (uint64_t)w->bufs[0].offset,
		      (uint64_t)w->bufs[0].size);
	if (verdict == MUST_SUCCEED && !shared && ret && ret != -ENOMEM)
		fault(w, "a valid score request gave %ld", ret);
	if (ret)
		return;
	if (cfg.request_id < 1 || cfg.request_id > MAX_REQUEST_ID) {
		fault(w, "score answered request id %" PRIu64, (uint64_t)cfg.request_id);
		return;
	}
	remember(g.reqids, w, cfg.request_id);
	if (!shared) {
		if (find_pending(w, cfg.request_id) >= 0)
			fault(w, "request id %" PRIu64 " handed out twice", (uint64_t)cfg.request_id);
		w->pending[w->npending++] = cfg.request_id;
	}
}

/* --- wait --- */

static void check_collected(struct worker *w, long ret, const struct plq_wait *r)
{
	uint32_t status = (uint32_t)r->request_id;

	if (ret == 0 && (!(status & 1) || (status & 0x1F0) || !r->drv_start ||
			 r->drv_start > r->hw_start || r->hw_start > r->hw_completed ||
			 r->hw_completed > r->drv_completed))
		fault(w, "a successful wait: status %#x, times %" PRIu64 " %" PRIu64 " %" PRIu64
		      " %" PRIu64, status, (uint64_t)r->drv_start, (uint64_t)r->hw_start,
		      (uint64_t)r->hw_completed, (uint64_t)r->drv_completed);
	/* Without a start time the hardware never ran: the error came from preparing the run. */
	if (ret == -EIO && r->hw_start && !(status & 0x1F0))
		fault(w, "a wait gave EIO with status %#x", status);
}

static void call_wait(struct worker *w)
{
	static const uint32_t timeouts[] = { 0, 0, 1, 10, 50, 200, 1000, UINT32_MAX };
	bool shared, bad_arg = chance(w, 5), sure_bad;
	uint64_t bad = maybe_bad_ptr(w, &sure_bad);
	int fd = pick_fd(w, &shared);
	uint64_t id = pick_reqid(w, shared), k = rnd(&w->rng);
	uint32_t timeout = PICK(w, timeouts);
	int pending, i;
	struct plq_wait r;
	long ret;

	if (!shared && w->npending && k % 2) {
		/* Mostly a request of this file, given time to finish. */
		id = w->pending[(k >> 8) % w->npending];
		timeout = 1000;
	}
	if (!shared && bad_arg && !sure_bad) {
		/* A record that may become unwritable would leave the request's fate unknown. */
		w->slot = 0;
		fd = atomic_load(&g.shared[0]);
		shared = true;
	}
	pending = shared ? -1 : find_pending(w, id);
	r = (struct plq_wait){ .request_id = id, .timeout = timeout };
	if (shared)
		atomic_fetch_add(&g.waiting[w->slot], 1);
	ret = do_ioctl(fd, PLQ_IOCTL_WAIT, bad_arg ? bad : (uintptr_t)&r);
	if (shared)
		atomic_fetch_sub(&g.waiting[w->slot], 1);
	check_result(w, C_WAIT, shared, ret);
	for (i = 0; i < NR_WAIT_RESULTS - 1 && ret != -wait_errors[i]; i++)
		;
	w->wait_results[i]++;
	if (stale_fd(ret))
		return;
	if (bad_arg) {
		if (sure_bad && ret != -EFAULT)
			fault(w, "a wait with an unreadable record gave %ld", ret);
		return;
	}
	if (shared) {
		if (find_pending(w, id) >= 0)
			expect_fail(w, C_WAIT, ret, "the request belongs to another file");
		else if (id == 0 || id > MAX_REQUEST_ID)
			expect_fail(w, C_WAIT, ret, "the request id was never issued");
		if (ret != -EBUSY && ret != -EINVAL)
			check_collected(w, ret, &r);
		return;
	}
	if (pending < 0) {
		if (ret != -EINVAL)
			fault(w, "a wait for request %" PRIu64 ", not pending on this file, gave %ld",
			      id, ret);
		return;
	}
	if (ret == -EBUSY)
		return;
	check_collected(w, ret, &r);
	drop_pending(w, pending);
}

/* --- commands with a wrong size or number --- */

struct sleeper {
	pthread_t thread;
	atomic_bool started;
	int fd, slot;
	uint64_t id;
	long ret;
	struct plq_wait r;
};

static void *sleeper_run(void *arg)
{
	struct sleeper *s = arg;

	s->r = (struct plq_wait){ .request_id = s->id, .timeout = 300 };
	atomic_fetch_add(&g.waiting[s->slot], 1);
	atomic_store(&s->started, true);
	s->ret = do_ioctl(s->fd, PLQ_IOCTL_WAIT, (uintptr_t)&s->r);
	atomic_fetch_sub(&g.waiting[s->slot], 1);
	return NULL;
}

/*
 * A helper thread waits for a request on a shared descriptor; meanwhile this worker closes the
 * descriptor and opens the device again. The wait keeps the file until it returns; then the file
 * is released with the request's memory.
 */
static void call_close_wait(struct worker *w)
{
	int slot = rnd(&w->rng) % NR_SHARED;
	unsigned int pause_us = rnd(&w->rng) % 2000;
	const struct region *r = &g.regions[rnd(&w->rng) % 2];	/* writable at first */
	struct sleeper s = { .fd = atomic_load(&g.shared[slot]), .slot = slot };
	struct plq_userptr up = { .user_address = atomic_load(&r->addr), .user_size = PAGE };
	struct plq_buffer b = { .size = PAGE };
	struct plq_score_cfg cfg = {
		.layer_count = 1, .buffers_ptr = (uintptr_t)&b, .buffer_count = 1, .mode = 1,
	};
	long ret;
	int i;

	w->slot = slot;
	ret = do_ioctl(s.fd, PLQ_IOCTL_USERPTR, (uintptr_t)&up);
	check_result(w, C_USERPTR, true, ret);
	if (ret)
		return;
	remember(g.memids, w, up.user_address);
	b.memory_id = up.user_address;
	ret = do_ioctl(s.fd, PLQ_IOCTL_SCORE, (uintptr_t)&cfg);
	check_result(w, C_SCORE, true, ret);
	if (ret)
		return;
	remember(g.reqids, w, cfg.request_id);
	s.id = cfg.request_id;
	if (pthread_create(&s.thread, NULL, sleeper_run, &s)) {
		fault(w, "pthread_create failed");
		return;
	}
	for (i = 0; i < 100 && !atomic_load(&s.started); i++)
		usleep(100);
	usleep(pause_us);
	reopen_slot(w, slot);
	pthread_join(s.thread, NULL);
	check_result(w, C_WAIT, true, s.ret);
	check_collected(w, s.ret, &s.r);
	w->calls[C_CLOSE_WAIT]++;
}

/*
 * A child process registers part of a writable region on a shared descriptor and submits a
 * request over it, then exits at once, waits for it, or is killed while it waits: the request
 * runs, or is collected, after the task that registered the memory is gone.
 */
static void call_fork(struct worker *w)
{
	int slot = rnd(&w->rng) % NR_SHARED, fd = atomic_load(&g.shared[slot]), status;
	unsigned int how = rnd(&w->rng) % 3, delay_us = rnd(&w->rng) % 3000;
	const struct region *r = &g.regions[rnd(&w->rng) % 2];	/* writable at first */
	_Atomic uint64_t *ids = g.handoff[w->index];
	pid_t pid;

	atomic_store(&ids[0], 0);
	atomic_store(&ids[1], 0);
	w->calls[C_FORK]++;
	pid = fork();
	if (pid < 0) {
		fault(w, "fork: %s", strerror(errno));
		return;
	}
	if (pid == 0) {
		struct plq_userptr up = { .user_address = atomic_load(&r->addr), .user_size = PAGE };
		struct plq_buffer b = { .size = PAGE };
		struct plq_score_cfg cfg = {
			.layer_count = 1, .buffers_ptr = (uintptr_t)&b, .buffer_count = 1, .mode = 1,
		};
		struct plq_wait wr = { .timeout = 1000 };

		if (ioctl(fd, PLQ_IOCTL_USERPTR, &up))
			_exit(0);
		atomic_store(&ids[0], up.user_address);
		b.memory_id = up.user_address;
		if (ioctl(fd, PLQ_IOCTL_SCORE, &cfg))
			_exit(0);
		atomic_store(&ids[1], cfg.request_id);
		if (how) {
			wr.request_id = cfg.request_id;
			ioctl(fd, PLQ_IOCTL_WAIT, &wr);
		}
		_exit(0);
	}
	if (how == 2) {
		usleep(delay_us);
		kill(pid, SIGKILL);
	}
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	w->slot = slot;
	if (atomic_load(&ids[0]))
		remember(g.memids, w, atomic_load(&ids[0]));
	if (atomic_load(&ids[1]))
		remember(g.reqids, w, atomic_load(&ids[1]));
}

static void call_badcmd(struct worker *w)
{
	static const unsigned int sizes[] = { 0, 1, 4, 8, 16, 24, 32, 40, 56, 64, 0x3fff };
	static const unsigned int dirs[] = { _IOC_NONE, _IOC_READ, _IOC_WRITE, _IOC_READ | _IOC_WRITE };
	static const unsigned long good[] = {
		PLQ_IOCTL_GETPARAM, PLQ_IOCTL_USERPTR, PLQ_IOCTL_FREE, PLQ_IOCTL_SCORE, PLQ_IOCTL_WAIT,
	};
	unsigned int nr = rnd(&w->rng) % 8, size = PICK(w, sizes), dir = PICK(w, dirs);
	unsigned int other = rnd(&w->rng) % 4, low = rnd(&w->rng) % 2;
	char buf[64] = { 1 };
	bool shared;
	int fd = pick_fd(w, &shared);
	unsigned long cmd = _IOC(dir, 'C', nr, size);
	unsigned int i;
	long ret;

	if (other == 0)
		cmd = _IOC(dir, 'D', nr, size);
	else if (other == 1)
		cmd = low ? 0 : 0xffffffffUL;
	for (i = 0; i < ARRAY_SIZE(good); i++)
		if (cmd == good[i])
			cmd ^= _IOC(0, 0, 0, 1);	/* a command of this size exists: change it */
	ret = do_ioctl(fd, cmd, (uintptr_t)buf);
	check_result(w, C_BADCMD, shared, ret);
	if (!stale_fd(ret) && ret != -EINVAL)
		fault(w, "command %#lx gave %ld, not EINVAL", cmd, ret);
}

/* --- Threads --- */

static void on_signal(int sig)
{
	(void)sig;
}

static void *worker_run(void *arg)
{
	struct worker *w = arg;
	static const enum call_kind weights[] = {
		C_GETPARAM, C_GETPARAM, C_USERPTR, C_USERPTR, C_USERPTR, C_USERPTR, C_FREE, C_FREE,
		C_FREE, C_SCORE, C_SCORE, C_SCORE, C_SCORE, C_SCORE, C_SCORE, C_SCORE, C_WAIT, C_WAIT,
		C_WAIT, C_WAIT, C_WAIT, C_BADCMD,
	};

	for (w->call = 0; !atomic_load(&g.stop) && (!g.max_calls || w->call < g.max_calls);
	     w->call++) {
		unsigned int k = rnd(&w->rng) % 200;

		if (k == 0)
			reopen(w);
		else if (k == 1)
			remap_region(w);
		else if (k == 2)
			call_fork(w);
		else if (k == 3)
			call_close_wait(w);
		else
			switch (PICK(w, weights)) {
			case C_GETPARAM:
				call_getparam(w);
				break;
			case C_USERPTR:
				call_userptr(w);
				break;
			case C_FREE:
				call_free(w);
				break;
			case C_SCORE:
				call_score(w);
				break;
			case C_WAIT:
				call_wait(w);
				break;
			default:
				call_badcmd(w);
				break;
			}
	}
	atomic_store(&w->done, true);
	return NULL;
}

static int knob_write(const char *name, const char *value)
{
	char path[160];

	snprintf(path, sizeof(path), "%s/%s", g.debugfs, name);
	return ktest_write_file(path, value);
}

static unsigned long knob_read(const char *name)
{
	char path[160], *text;
	unsigned long v;

	snprintf(path, sizeof(path), "%s/%s", g.debugfs, name);
	text = ktest_read_file(path);
	REQUIRE(text, "cannot read %s", path);
	v = strtoul(text, NULL, 0);
	free(text);
	return v;
}

/* The runs of the model so far. */
static unsigned long model_runs(void)
{
	char path[160], *text, *p;
	unsigned long v = 0;

	snprintf(path, sizeof(path), "%s/model", g.debugfs);
	text = ktest_read_file(path);
	REQUIRE(text, "cannot read %s", path);
	p = strstr(text, "\nruns ");
	if (p)
		v = strtoul(p + 6, NULL, 10);
	free(text);
	return v;
}

/* Turns the model's knobs and interrupts sleeping waits. */
static void *chaos_run(void *arg)
{
	static const char *const delays[] = { "0", "1", "1", "2", "5", "20" };
	static const char *const statuses[] = { "0", "0", "0", "0", "0x10", "0x100", "0x8" };
	uint64_t rng = g.seed ^ 0x636861;
	bool hung = false;
	int i;

	(void)arg;
	while (!atomic_load(&g.stop)) {
		usleep(2000 + rnd(&rng) % 18000);
		switch (rnd(&rng) % 6) {
		case 0:
			knob_write("delay_ms", delays[rnd(&rng) % ARRAY_SIZE(delays)]);
			break;
		case 1:
			knob_write("inject_status", statuses[rnd(&rng) % ARRAY_SIZE(statuses)]);
			break;
		case 2:
			hung = !hung && rnd(&rng) % 4 == 0;
			knob_write("hang", hung ? "1" : "0");
			break;
		case 3:
			/* A close and a second open while a wait sleeps on the descriptor. */
			for (i = 0; i < NR_SHARED; i++)
				if (atomic_load(&g.waiting[i]))
					break;
			if (i < NR_SHARED)
				reopen_slot(NULL, i);
			break;
		default:
			pthread_kill(g.workers[rnd(&rng) % g.threads]->thread, SIGUSR1);
			break;
		}
	}
	return NULL;
}

static uint64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000;
}

/* Registers a page, runs a request over it and collects it; the wait's result. */
static long plain_request(int fd, void *page, int64_t *id)
{
	struct plq_userptr up = { .user_address = (uintptr_t)page, .user_size = PAGE };
	struct plq_buffer b = { .size = PAGE };
	struct plq_score_cfg cfg = {
		.layer_count = 1, .buffers_ptr = (uintptr_t)&b, .buffer_count = 1, .mode = 1,
	};
	struct plq_wait r = { .timeout = 5000 };
	long ret;

	ret = do_ioctl(fd, PLQ_IOCTL_USERPTR, (uintptr_t)&up);
	if (ret)
		return ret;
	*id = up.user_address;
	b.memory_id = up.user_address;
	ret = do_ioctl(fd, PLQ_IOCTL_SCORE, (uintptr_t)&cfg);
	if (ret)
		return ret;
	r.request_id = cfg.request_id;
	return do_ioctl(fd, PLQ_IOCTL_WAIT, (uintptr_t)&r);
}

static void usage(void)
{
	fprintf(stderr, "usage: plq_stress run [-s seed] [-t seconds] [-n calls] [-j threads] "
			"[-d index]\n       plq_stress check <index>\n");
	exit(2);
}

static int run(int argc, char **argv)
{
	char saved_timeout[32];
	int opt, i, kmsg_fd;
	bool seconds_given = false;
	pthread_t reader, chaos;
	struct sched_param prio = { .sched_priority = 10 };
	pthread_attr_t attr;
	struct sigaction sa = { .sa_handler = on_signal };
	uint64_t start, calls[C_KINDS] = { 0 }, refused[C_KINDS] = { 0 }, total = 0, tref = 0;
	uint64_t waits[NR_WAIT_RESULTS] = { 0 };
	void *page;
	int64_t id = 0;
	long ret;

	g.threads = 3;
	g.seconds = 5;
	if (getentropy(&g.seed, sizeof(g.seed)))
		g.seed = (uint64_t)time(NULL) * 2654435761u ^ (uint64_t)getpid();
	while ((opt = getopt(argc, argv, "s:t:n:j:d:")) != -1) {
		switch (opt) {
		case 's':
			g.seed = strtoull(optarg, NULL, 0);
			break;
		case 't':
			g.seconds = atoi(optarg);
			seconds_given = true;
			break;
		case 'n':
			g.max_calls = strtoull(optarg, NULL, 0);
			if (!seconds_given)
				g.seconds = 0;
			break;
		case 'j':
			g.threads = atoi(optarg);
			break;
		case 'd':
			g.dev = atoi(optarg);
			break;
		default:
			usage();
		}
	}
	if (g.threads < 1 || g.threads > MAX_THREADS || g.seconds < 0 ||
	    (!g.seconds && !g.max_calls))
		usage();
	snprintf(g.debugfs, sizeof(g.debugfs), "/sys/kernel/debug/plq_accel/plq_accel%d", g.dev);
	printf("plq_stress: seed %" PRIu64 ", %d threads, %d s%s\n", g.seed, g.threads, g.seconds,
	       g.max_calls ? " at most" : "");
	fflush(stdout);

	sigaction(SIGUSR1, &sa, NULL);	/* no SA_RESTART: a signal ends a sleeping wait */

	/* The arena: reserved address space, the regions at its start. */
	page = mmap(NULL, ARENA_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	REQUIRE(page != MAP_FAILED, "arena: %s", strerror(errno));
	g.arena = (uintptr_t)page;
	g.handoff = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	REQUIRE(g.handoff != MAP_FAILED, "mmap: %s", strerror(errno));
	{
		uint64_t rng = g.seed;

		for (i = 0; i < NR_REGIONS; i++)
			region_map(i, i < R_KINDS ? i : (int)(rnd(&rng) % R_KINDS),
				   1 + rnd(&rng) % 16);
	}

	for (i = 0; i < NR_SHARED; i++)
		atomic_store(&g.shared[i], open_dev(g.dev));

	kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	REQUIRE(kmsg_fd >= 0, "/dev/kmsg: %s", strerror(errno));
	lseek(kmsg_fd, 0, SEEK_END);
	pthread_attr_init(&attr);
	pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
	pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
	pthread_attr_setschedparam(&attr, &prio);
	if (pthread_create(&reader, &attr, kmsg_reader, &kmsg_fd))
		REQUIRE(pthread_create(&reader, NULL, kmsg_reader, &kmsg_fd) == 0, "reader thread");
	pthread_attr_destroy(&attr);

	/* A short recovery time-out, so that a hang of the model ends soon. */
	snprintf(saved_timeout, sizeof(saved_timeout), "%lu", knob_read("recovery_timeout"));
	REQUIRE(knob_write("recovery_timeout", "25") == 0, "set recovery_timeout");

	start = now_ms();
	for (i = 0; i < g.threads; i++) {
		struct worker *w = calloc(1, sizeof(*w));

		REQUIRE(w, "calloc");
		w->index = i;
		w->rng = g.seed ^ (0x100000001b3ULL * (i + 1));
		w->pfd = open_dev(g.dev);
		g.workers[i] = w;
	}
	for (i = 0; i < g.threads; i++)
		REQUIRE(pthread_create(&g.workers[i]->thread, NULL, worker_run, g.workers[i]) == 0,
			"worker thread");
	REQUIRE(pthread_create(&chaos, NULL, chaos_run, NULL) == 0, "chaos thread");

	if (g.seconds) {
		while (now_ms() - start < (uint64_t)g.seconds * 1000)
			usleep(20000);
		atomic_store(&g.stop, true);
	}
	for (;;) {
		int running = 0;

		/* At the time limit, interrupts the sleeping waits until every worker is done. */
		for (i = 0; i < g.threads; i++) {
			if (atomic_load(&g.workers[i]->done))
				continue;
			running++;
			if (atomic_load(&g.stop))
				pthread_kill(g.workers[i]->thread, SIGUSR1);
		}
		if (!running)
			break;
		usleep(20000);
	}
	atomic_store(&g.stop, true);
	pthread_join(chaos, NULL);
	for (i = 0; i < g.threads; i++)
		pthread_join(g.workers[i]->thread, NULL);

	knob_write("hang", "0");
	knob_write("inject_status", "0");
	knob_write("delay_ms", "1");
	knob_write("recovery_timeout", saved_timeout);

	for (i = 0; i < g.threads; i++) {
		struct worker *w = g.workers[i];
		int k;

		for (k = 0; k < C_KINDS; k++) {
			calls[k] += w->calls[k];
			refused[k] += w->refused[k];
		}
		for (k = 0; k < NR_WAIT_RESULTS; k++)
			waits[k] += w->wait_results[k];
		close(w->pfd);
	}
	for (i = 0; i < NR_SHARED; i++)
		close(atomic_load(&g.shared[i]));

	/* Everything was dropped at the last close: nothing pinned, no memory id in the map. */
	if (knob_read("pinned_pages"))
		fault(NULL, "%lu pages pinned after every file was closed", knob_read("pinned_pages"));
	page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	REQUIRE(page != MAP_FAILED, "mmap");
	memset(page, 1, PAGE);
	{
		int fd = open_dev(g.dev);

		ret = plain_request(fd, page, &id);
		if (id != 1)
			fault(NULL, "the first memory id after every file was closed is %" PRId64, id);
		if (ret)
			fault(NULL, "a plain request after the stress gave %ld", ret);
		close(fd);
	}

	/* The reader takes what the kernel logged last. */
	usleep(200000);
	atomic_store(&g.reader_stop, true);
	pthread_join(reader, NULL);
	close(kmsg_fd);

	for (i = 0; i < C_KINDS; i++) {
		total += calls[i];
		tref += refused[i];
	}
	printf("plq_stress: seed %" PRIu64 ": %" PRIu64 " calls in %.1f s on %d threads, %" PRIu64
	       " refused;", g.seed, total, (now_ms() - start) / 1000.0, g.threads, tref);
	for (i = 0; i < C_KINDS; i++)
		printf(" %s %" PRIu64 "/%" PRIu64, call_names[i], calls[i] - refused[i], calls[i]);
	printf(" (succeeded/made); %lu runs of the model\n", model_runs());
	printf("plq_stress: waits ended with");
	for (i = 0; i < NR_WAIT_RESULTS; i++)
		printf(" %s %" PRIu64, i == NR_WAIT_RESULTS - 1 ? "other" :
		       wait_errors[i] ? strerrorname_np(wait_errors[i]) : "0", waits[i]);
	printf("\nplq_stress: %ld descriptors closed while a wait slept on them, %ld regions unmapped "
	       "while a request had pages pinned\n", atomic_load(&g.reopened_waiting),
	       atomic_load(&g.remapped_pinned));
	if (atomic_load(&g.kmsg_lost))
		printf("plq_stress: %" PRIu64 " kernel log records went by unread\n",
		       (uint64_t)atomic_load(&g.kmsg_lost));
	if (atomic_load(&g.kernel_reports))
		fprintf(stderr, "seed %" PRIu64 ": %ld kernel log reports\n", g.seed,
			atomic_load(&g.kernel_reports));
	if (atomic_load(&g.faults))
		fprintf(stderr, "seed %" PRIu64 ": %ld faults\n", g.seed, atomic_load(&g.faults));
	return atomic_load(&g.faults) || atomic_load(&g.kernel_reports) ? 1 : 0;
}

static int check(int argc, char **argv)
{
	union plq_getparam gp = { .param = PLQ_PARAM_DEVICE_ID };
	void *page;
	int64_t id = 0;
	long ret;
	int fd;

	if (argc != 3)
		usage();
	fd = open_dev(atoi(argv[2]));
	ret = do_ioctl(fd, PLQ_IOCTL_GETPARAM, (uintptr_t)&gp);
	REQUIRE(ret == 0 && gp.value == DEVICE_ID, "device id: %ld, %#" PRIx64, ret,
		(uint64_t)gp.value);
	page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	REQUIRE(page != MAP_FAILED, "mmap");
	memset(page, 2, PAGE);
	ret = plain_request(fd, page, &id);
	REQUIRE(ret == 0, "a plain request gave %ld", ret);
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 2 && !strcmp(argv[1], "run"))
		return run(argc - 1, argv + 1);
	if (argc >= 2 && !strcmp(argv[1], "check"))
		return check(argc, argv);
	usage();
	return 2;
}
