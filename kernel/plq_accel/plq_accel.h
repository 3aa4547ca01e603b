/* SPDX-License-Identifier: GPL-2.0 */
/* plq_accel: device record, memory objects, device MMU and scoring requests. */
#ifndef PLQ_ACCEL_H
#define PLQ_ACCEL_H

#include <linux/bits.h>
#include <linux/idr.h>
#include <linux/io.h>
#include <linux/kref.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/rwsem.h>
#include <linux/scatterlist.h>
#include <linux/types.h>
#include <linux/uidgid.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <linux/xarray.h>

#include "plq_uapi.h"

#define PLQ_DRV_NAME "plq_accel"

/* Registers, 32 bits wide, in BAR 0. */
#define PLQ_REG_STATUS 0x80
#define PLQ_REG_CONTROL 0x84
#define PLQ_REG_PERF_TOTAL 0x8C
#define PLQ_REG_PERF_STALL 0x90
#define PLQ_REG_PM 0xA8
#define PLQ_REG_DESC_BASE 0xB0
#define PLQ_REG_PARAM4 0xB4

#define PLQ_STS_COMPLETED BIT(0)
#define PLQ_STS_STATS_VALID BIT(3)
#define PLQ_STS_ERRORS 0x1F0
#define PLQ_STS_WRITE_BACK BIT(17)

#define PLQ_CTRL_START BIT(0)
#define PLQ_CTRL_OPTION BIT(1)
#define PLQ_CTRL_ABORT BIT(2)
#define PLQ_CTRL_MODE_MASK 0x60
#define PLQ_CTRL_STATS_SHIFT 12
#define PLQ_CTRL_STATS_MASK 0xF000
#define PLQ_CTRL_KEEP_MASK 0xFFFF0A9C
#define PLQ_CTRL_SET_AT_START 0x501

/* Hardware descriptor and device MMU. */
#define PLQ_DESC_START_DATA 0x100
#define PLQ_DESC_HIGHEST_ADDR 0x200
#define PLQ_DESC_PAGE_DIR 0x210
#define PLQ_MAX_PAGE_TABLES 64
#define PLQ_PT_ENTRIES 1024
#define PLQ_PAGE_SIZE 4096
#define PLQ_TABLE_SPAN (PLQ_PT_ENTRIES * PLQ_PAGE_SIZE)

#define PLQ_RECOVERY_TIMEOUT 60000 /* jiffies */

/*
 * What the files of this world-writable device may hold in kernel memory, in bytes: every memory
 * object with what it keeps alive (its registering task's pid, which grows with the depth of the
 * task's pid namespace; no task, no memory map), every request with its copies of the buffer and
 * patch records (a request that can run copies at most about 2 MiB), and the record of each user
 * that holds anything. A registration beyond a bound fails as a full id table does (-EFAULT), a
 * submission with -EBUSY, until something of that user is freed or collected.
 *
 * Each user (the real uid of the credentials that opened the file) holds at most
 * PLQ_USER_HOLD_BYTES, however many files it opens: 4 MiB is room for a file full of memory
 * objects (4096 of about 400 bytes; 912 each from 32 pid namespaces down) beside the largest
 * request that can run, and far above what a scoring client keeps. So no user can take the room
 * the others need: it takes eight users, each filling its share, to fill the device.
 *
 * The device's bound above the shares, PLQ_DEVICE_HOLD_BYTES, keeps the machine's memory safe
 * whatever the number of users (the ids of a user's subordinate ranges are users too): 32 MiB is
 * under 1% of a machine with this accelerator, and room for some 80000 memory objects.
 */
#define PLQ_USER_HOLD_BYTES (4UL << 20)
#define PLQ_DEVICE_HOLD_BYTES (32UL << 20)

/*
 * What one open file may hold at a time within that: memory objects and requests not yet
 * collected by a wait, failing as above. Both are far above what a scoring client keeps.
 */
#define PLQ_MAX_FILE_MEMORY 4096
#define PLQ_MAX_FILE_REQUESTS 1024
#define PLQ_AUTOSUSPEND_DELAY_MS 200

/* Per-generation record; the fields the driver does not read belong to the hardware. */
struct plq_dev_info {
	u32 device_id;
	u32 page_tables;
	u32 pt_entries;
	u32 max_layers;
	u32 max_buffer_bytes;
	u32 reserved0;
	u32 reserved1;
	u32 reserved2;
	u32 desc_size;
	u32 reserved3;
	u32 reserved4;
	u32 reserved5;
};

struct plq_mmu {
	void *desc;
	dma_addr_t desc_dma;
	u32 **pt;
	dma_addr_t *pt_dma;
	u32 nr_tables;
	u32 filled_tables;
	u32 filled_entries;
};

struct plq_model;

/*
 * The device record. Probe holds one reference until the device goes, every open file one more:
 * a file still open after unbind keeps the record, though everything device-managed is gone.
 */
struct plq_priv {
	struct kref kref;
	/*
	 * Set when the device goes (unbind or module removal). Ioctls use the device under the read
	 * lock and fail with -ENODEV once it is set; the remove path sets it under the write lock.
	 */
	struct rw_semaphore gone_lock;
	bool gone;
	struct list_head file_list;
	struct mutex flist_lock;
	u32 index;
	u32 recovery_timeout;
	struct miscdevice misc;
	char name[32];
	struct pci_dev *parent;
	u32 last_hw_status;
	void __iomem *iobase;
	struct plq_dev_info info;
	u32 param4;
	struct plq_mmu mmu;
	struct mutex mmu_lock;
	bool dev_busy;
	wait_queue_head_t dev_busy_waitq;
	struct workqueue_struct *request_wq;
	atomic_t request_count;
	struct idr memory_idr;
	struct mutex memidr_lock;
	struct list_head request_list;
	struct mutex reqlist_lock;
	/* Bytes held for the files, at most PLQ_DEVICE_HOLD_BYTES; changed under user_lock. */
	atomic_long_t held;
	struct list_head user_list;	/* the users holding anything, each a plq_user */
	struct mutex user_lock;
#ifdef PLQ_TEST_MODEL
	struct plq_model *model;
	atomic_t pinned_pages;
#endif
};

/*
 * A user holding memory objects or requests of a device: its record lives while it holds anything
 * and counts itself in what it holds, so that the records too are bounded by the shares.
 */
struct plq_user {
	struct list_head link;	/* in user_list, under user_lock */
	kuid_t uid;
	size_t held;		/* bytes, at most PLQ_USER_HOLD_BYTES, under user_lock */
};

struct file_priv {
	struct file *file;
	kuid_t uid;		/* the user its memory objects and requests are charged to */
	struct plq_priv *plq_priv;
	struct list_head memory_list;
	struct mutex memlist_lock;
	struct list_head link;
	u32 nr_memory;		/* objects in memory_list, under memlist_lock */
	u32 nr_requests;	/* requests of this file in request_list, under reqlist_lock */
};

struct plq_memory_object;

struct plq_memory_ops {
	int (*get_pages)(struct plq_memory_object *mo, u64 offset, u64 size);
	void (*put_pages)(struct plq_memory_object *mo);
};

/*
 * A registered range of a process's memory. It is referenced by its id in memory_idr, by the
 * owning file's memory_list and by every request that names it; the last reference frees it.
 */
struct plq_memory_object {
	u64 memory_id;
	const struct plq_memory_ops *ops;
	struct plq_priv *plq_priv;
	struct file_priv *file_priv;
	u64 usrptr;
	u64 user_address;
	u64 user_size;
	struct page **pages;
	struct sg_table *sgt;
	u32 num_pages;
	u32 num_pinned;
	struct mutex page_lock;
	/*
	 * The registering task, known by its pid, which keeps neither the task nor its memory map
	 * alive once the task exits. Pages are pinned only while that task still runs the program
	 * that registered the range: in the memory map it had then (mm, compared and never followed)
	 * and with no exec since (exec_id). A map that replaced it by an exec was allocated while
	 * this one was still in use, so it cannot have the same address; and a later map can only
	 * come after that exec, which exec_id shows.
	 */
	struct pid *pid;
	const struct mm_struct *mm;
	u64 exec_id;
	/* The task the pages are pinned for, with a reference, while they are pinned. */
	struct task_struct *task;
	/* Bytes counted for this object, and the user they are charged to. */
	size_t held;
	struct plq_user *user;
	struct list_head link;
	struct kref kref;
};

/* Request states. */
#define PLQ_REQ_NEW 0
#define PLQ_REQ_ACTIVE 1
#define PLQ_REQ_DONE 2

/*
 * Limits on what one request may name. A request can map at most max_buffer_bytes of device
 * address space and every buffer that can run takes at least one page of it, so more buffers
 * than that many pages can only fail. Patches are few small edits; their number is capped so
 * that a request's kernel copies stay small.
 */
#define PLQ_MAX_PATCHES 65536

/* One buffer of a request: the user's record, a kernel copy of its patches, its memory object. */
struct plq_req_buffer {
	struct plq_buffer rec;
	struct plq_patch *patches;
	struct plq_memory_object *mo;
};

struct score_request {
	u64 request_id;
	struct kref kref;
	struct plq_priv *plq_priv;
	struct file_priv *file_priv;
	u32 hw_status;
	u32 state;
	bool deleted; /* taken off request_list and cancelled: it will never be done */
	int status;
	u64 hw_perf_total;
	u64 hw_perf_stall;
	u64 drv_start;
	u64 hw_start;
	u64 hw_completed;
	u64 drv_completed;
	/*
	 * In request_list, under reqlist_lock: the request is listed exactly while this is linked.
	 * Only request_list uses it, so that "listed" means one thing to every path.
	 */
	struct list_head link;
	/* In the private list of one deletion that took the request off request_list. */
	struct list_head park;
	/* Bytes counted for this request, and the user they are charged to while not 0. */
	size_t held;
	struct plq_user *user;
	struct plq_score_cfg cfg;
	struct plq_req_buffer *buffers;
	u64 buffer_count;
	struct work_struct work;
	wait_queue_head_t waitq;
};

/* plq_main.c */
bool plq_device_enter(struct plq_priv *plq_priv);
void plq_device_exit(struct plq_priv *plq_priv);
bool plq_hold(struct plq_priv *plq_priv, kuid_t uid, struct plq_user **userp, size_t bytes);
void plq_unhold(struct plq_priv *plq_priv, struct plq_user *user, size_t bytes);

/* plq_request.c */
int plq_score_ioctl(struct file_priv *file_priv, void __user *arg);
int plq_wait_ioctl(struct file_priv *file_priv, void __user *arg);
void plq_delete_file_requests(struct file_priv *file_priv);
void plq_delete_memory_requests(struct plq_memory_object *mo);

/* plq_mem.c */
int plq_mmu_alloc(struct plq_priv *plq_priv);
void plq_mmu_add(struct plq_priv *plq_priv, struct plq_memory_object *mo);
void plq_mmu_clear(struct plq_priv *plq_priv);
u64 plq_buffer_get_size(u64 offset, u64 size);
int plq_map_memory(struct file_priv *file_priv, void __user *arg);
int plq_free_memory(struct file_priv *file_priv, u64 memory_id);
void plq_release_file_memory(struct file_priv *file_priv);
struct plq_memory_object *plq_memory_get(struct plq_priv *plq_priv, u64 memory_id);
void plq_memory_put(struct plq_memory_object *mo);

#ifdef PLQ_TEST_MODEL
/* Pages pinned at the moment, for tests to see that none leak. */
static inline void plq_count_pinned(struct plq_priv *plq_priv, long pages)
{
	atomic_add(pages, &plq_priv->pinned_pages);
}
#else
static inline void plq_count_pinned(struct plq_priv *plq_priv, long pages)
{
}
#endif

#ifdef PLQ_TEST_MODEL
/* plq_model.c: a software model of the accelerator, used when testing against qemu's edu. */
int plq_model_probe(struct plq_priv *plq_priv);
int plq_model_publish(struct plq_priv *plq_priv);
u32 plq_model_read(struct plq_priv *plq_priv, u32 offset);
void plq_model_write(struct plq_priv *plq_priv, u32 offset, u32 value);
int plq_test_init(void);
void plq_test_exit(void);

static inline u32 plq_reg_read(struct plq_priv *plq_priv, u32 offset)
{
	return plq_model_read(plq_priv, offset);
}

static inline void plq_reg_write(struct plq_priv *plq_priv, u32 offset, u32 value)
{
	plq_model_write(plq_priv, offset, value);
}
#else
static inline int plq_model_probe(struct plq_priv *plq_priv)
{
	return 0;
}

static inline int plq_model_publish(struct plq_priv *plq_priv)
{
	return 0;
}

static inline int plq_test_init(void)
{
	return 0;
}

static inline void plq_test_exit(void)
{
}

static inline u32 plq_reg_read(struct plq_priv *plq_priv, u32 offset)
{
	return ioread32(plq_priv->iobase + offset);
}

static inline void plq_reg_write(struct plq_priv *plq_priv, u32 offset, u32 value)
{
	iowrite32(value, plq_priv->iobase + offset);
}
#endif

#endif /* PLQ_ACCEL_H */
