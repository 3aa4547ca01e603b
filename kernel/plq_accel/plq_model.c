// SPDX-License-Identifier: GPL-2.0
/*
 * Test build only: a software model of the accelerator behind the register accessors, for running
 * the driver on qemu's "edu" PCI device, and debugfs files through which tests look inside.
 *
 * The model keeps the registers in memory and answers as the hardware's registers are described:
 * - 0xB4 reads PLQ_MODEL_PARAM4; reads of 0xA8 (runtime suspend and resume) are counted.
 * - Writing the control register with bit 0 (start) starts a run. While the gate is closed the
 *   run is held there (started, not finished) until a test opens the gate; then, after delay_ms,
 *   the model reads the descriptor at the bus address in register 0xB0, its start data, highest
 *   address and page directory, walks every mapped page through the page tables (bus addresses are
 *   physical addresses here: the test machine has no IOMMU), hashes the mapped bytes (32-bit
 *   FNV-1a, in device address order), sets the status (bit 0, bit 3 when a statistics selector is
 *   set unless stats_invalid, plus inject_status) and the counters (0x8C: pages mapped, 0x90: runs
 *   so far), and raises edu's interrupt. With hang set it never finishes.
 * - Bit 2 of the control register (abort) acts as a command: it stops a run and reads back 0; the
 *   status keeps bit 0 for abort_polls more reads of the status register (all of them when
 *   abort_polls is 0xffffffff), then clears it. Writing bit 17 to the status register clears it.
 * - Every register access but those of 0xA8 and 0xB4 goes into a transcript, with the interrupts
 *   the model raises.
 *
 * debugfs, under plq_accel/<device name>/:
 *   mmu    read: the device MMU ("highest", "filled", the page directory, every non-zero entry);
 *          write "add <memory id>": pin the whole object and append it to the MMU;
 *          write "clear": clear the MMU and unpin every object added so far.
 *   model  read: the model's state and what it saw in its last run ("wait_jiffies": jiffies from
 *          the last start to the first status read after it, the driver's wait for the hardware).
 *   gate   read "open" or "closed"; write "open" or "close" (opening it lets a held run go on).
 *   trace  read: the transcript, one access a line: "r <register> <value>", "w <register> <value>"
 *          (hexadecimal; the descriptor base written as "desc" when it is the descriptor's page),
 *          "irq"; a repeated line once, with " x<count>"; "overflow" when it filled up.
 *          write "clear": start it again.
 *   ctrl   the control register's contents (to start a run from a given value).
 *   inject_status, stats_invalid, abort_polls, hang, delay_ms  knobs of the model (see above).
 *   recovery_timeout  the driver's wait for the hardware, in jiffies.
 *   pinned_pages  pages the driver holds pinned at the moment.
 *   held   bytes the device's files hold at the moment (memory objects, requests).
 */
#include <linux/debugfs.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "plq_accel.h"

#define PLQ_MODEL_PARAM4 0x00010040
#define PLQ_MODEL_MAX_ADDED 64
#define PLQ_MODEL_TRACE 96
#define PLQ_MODEL_IRQ 0xffff

/* edu's registers: interrupt raise and acknowledge. */
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64

struct plq_model_run {
	u32 ctrl;
	u64 start_data;
	u32 highest;
	u32 pages;
	u32 unmapped;
	u32 hash;
};

struct plq_model_access {
	char op;	/* 'r', 'w', or 'i' for an interrupt */
	u16 offset;
	u32 value;
	u32 repeat;
};

struct plq_model {
	struct plq_priv *plq_priv;
	spinlock_t lock;
	u32 regs[0x100 / 4];
	u32 pm_reads;
	u32 runs;
	u32 started;
	u32 generation;
	bool held;		/* a run started while the gate was closed waits for it */
	bool gate_closed;
	u32 abort_polls_left;
	u64 abort_ns;		/* from the abort to the status read that saw bit 0 clear */
	u64 abort_at;
	/* The jiffies from the last start to the first status read after it (the driver's wait). */
	unsigned long started_at;
	bool status_pending;
	unsigned long wait_jiffies;
	struct plq_model_run last;
	struct delayed_work run_work;
	struct plq_model_access trace[PLQ_MODEL_TRACE];
	unsigned int trace_len;
	bool trace_overflow;
	/* Knobs. */
	u32 inject_status;
	bool stats_invalid;
	u32 abort_polls;
	bool hang;
	u32 delay_ms;
	struct dentry *dir;
	struct mutex test_lock;
	struct plq_memory_object *added[PLQ_MODEL_MAX_ADDED];
	unsigned int nr_added;
};

static struct dentry *plq_debugfs_root;

/* Appends an access to the transcript; called with the model's lock held. */
static void plq_model_record(struct plq_model *model, char op, u32 offset, u32 value)
{
	struct plq_model_access *last = model->trace_len ? &model->trace[model->trace_len - 1] : NULL;

	if (offset == PLQ_REG_PM || offset == PLQ_REG_PARAM4)
		return;
	if (last && last->op == op && last->offset == offset && last->value == value) {
		last->repeat++;
		return;
	}
	if (model->trace_len == PLQ_MODEL_TRACE) {
		model->trace_overflow = true;
		return;
	}
	model->trace[model->trace_len++] = (struct plq_model_access){
		.op = op, .offset = offset, .value = value, .repeat = 1,
	};
}

/* Lets a started run go on: after delay_ms it finishes. Called with the model's lock held. */
static void plq_model_go(struct plq_model *model)
{
	model->held = false;
	mod_delayed_work(system_wq, &model->run_work, msecs_to_jiffies(model->delay_ms));
}

u32 plq_model_read(struct plq_priv *plq_priv, u32 offset)
{
	struct plq_model *model = plq_priv->model;
	unsigned long flags;
	u32 value = 0;

	spin_lock_irqsave(&model->lock, flags);
	if (offset == PLQ_REG_PARAM4)
		value = PLQ_MODEL_PARAM4;
	else if (offset < sizeof(model->regs))
		value = model->regs[offset / 4];
	if (offset == PLQ_REG_PM)
		model->pm_reads++;
	if (offset == PLQ_REG_STATUS && model->status_pending) {
		model->wait_jiffies = jiffies - model->started_at;
		model->status_pending = false;
	}
	if (offset == PLQ_REG_STATUS && model->abort_at) {
		/* An abort in progress: bit 0 clears after abort_polls reads. */
		if (model->abort_polls_left && model->abort_polls_left != U32_MAX) {
			model->abort_polls_left--;
		} else if (!model->abort_polls_left) {
			model->regs[offset / 4] &= ~PLQ_STS_COMPLETED;
			value = model->regs[offset / 4];
		}
		model->abort_ns = ktime_get_ns() - model->abort_at;
		if (!(value & PLQ_STS_COMPLETED))
			model->abort_at = 0;
	}
	plq_model_record(model, 'r', offset, value);
	spin_unlock_irqrestore(&model->lock, flags);
	return value;
}

void plq_model_write(struct plq_priv *plq_priv, u32 offset, u32 value)
{
	struct plq_model *model = plq_priv->model;
	u32 *regs = model->regs;
	unsigned long flags;

	spin_lock_irqsave(&model->lock, flags);
	plq_model_record(model, 'w', offset, value);
	switch (offset) {
	case PLQ_REG_STATUS:
		regs[offset / 4] &= ~(value & PLQ_STS_WRITE_BACK);
		break;
	case PLQ_REG_CONTROL:
		if (value & PLQ_CTRL_ABORT) {
			model->generation++;
			model->held = false;
			cancel_delayed_work(&model->run_work);
			model->abort_polls_left = model->abort_polls;
			model->abort_at = ktime_get_ns();
			model->abort_ns = 0;
			regs[offset / 4] = value & ~PLQ_CTRL_ABORT;
		} else {
			regs[offset / 4] = value;
			if (value & PLQ_CTRL_START) {
				model->generation++;
				model->started++;
				model->abort_at = 0;
				model->started_at = jiffies;
				model->status_pending = true;
				regs[PLQ_REG_STATUS / 4] = 0;
				if (model->gate_closed)
					model->held = true;
				else
					plq_model_go(model);
			}
		}
		break;
	default:
		if (offset < sizeof(model->regs))
			regs[offset / 4] = value;
		break;
	}
	spin_unlock_irqrestore(&model->lock, flags);
}

/* Memory at a bus address of the test machine, or NULL when it is not RAM. */
static void *plq_model_page(u64 bus_pfn)
{
	return pfn_valid(bus_pfn) ? page_address(pfn_to_page(bus_pfn)) : NULL;
}

static u32 plq_model_hash(u32 hash, const u8 *data, size_t len)
{
	while (len--) {
		hash ^= *data++;
		hash *= 16777619;
	}
	return hash;
}

/* Reads what the driver set up for the run, as the hardware would by DMA. */
static void plq_model_walk(struct plq_model *model, u32 desc_pfn, struct plq_model_run *run)
{
	u8 *desc = plq_model_page(desc_pfn);
	const u32 *page_dir;
	u32 page;

	run->hash = 2166136261;
	if (!desc) {
		run->unmapped = 1;
		return;
	}
	memcpy(&run->start_data, desc + PLQ_DESC_START_DATA, sizeof(run->start_data));
	run->highest = *(u32 *)(desc + PLQ_DESC_HIGHEST_ADDR);
	run->pages = run->highest ? run->highest / PLQ_PAGE_SIZE + 1 : 0;
	page_dir = (const u32 *)(desc + PLQ_DESC_PAGE_DIR);
	for (page = 0; page < run->pages; page++) {
		u32 table = page / PLQ_PT_ENTRIES;
		const u32 *pt = table < PLQ_MAX_PAGE_TABLES ? plq_model_page(page_dir[table]) : NULL;
		const u8 *data = pt && pt[page % PLQ_PT_ENTRIES] ?
				 plq_model_page(pt[page % PLQ_PT_ENTRIES]) : NULL;

		if (data)
			run->hash = plq_model_hash(run->hash, data, PLQ_PAGE_SIZE);
		else
			run->unmapped++;
	}
}

static void plq_model_run(struct work_struct *work)
{
	struct plq_model *model = container_of(work, struct plq_model, run_work.work);
	struct plq_model_run run = { 0 };
	unsigned long flags;
	u32 generation, desc_pfn;
	bool finish;

	spin_lock_irqsave(&model->lock, flags);
	generation = model->generation;
	desc_pfn = model->regs[PLQ_REG_DESC_BASE / 4];
	run.ctrl = model->regs[PLQ_REG_CONTROL / 4];
	spin_unlock_irqrestore(&model->lock, flags);

	plq_model_walk(model, desc_pfn, &run);

	spin_lock_irqsave(&model->lock, flags);
	finish = generation == model->generation && !model->hang;
	model->last = run;
	model->runs++;
	if (finish) {
		u32 status = PLQ_STS_COMPLETED | model->inject_status;

		if ((run.ctrl & PLQ_CTRL_STATS_MASK) && !model->stats_invalid)
			status |= PLQ_STS_STATS_VALID;
		model->regs[PLQ_REG_STATUS / 4] = status;
		model->regs[PLQ_REG_PERF_TOTAL / 4] = run.pages;
		model->regs[PLQ_REG_PERF_STALL / 4] = model->runs;
		plq_model_record(model, 'i', PLQ_MODEL_IRQ, 0);
	}
	spin_unlock_irqrestore(&model->lock, flags);

	if (finish) {
		iowrite32(1, model->plq_priv->iobase + EDU_IRQ_ACK);
		iowrite32(1, model->plq_priv->iobase + EDU_IRQ_RAISE);
	}
}

/* Reads a short command written to a debugfs file, without its surrounding blanks. */
static int plq_model_command(const char __user *ubuf, size_t len, char *buf, size_t size)
{
	if (len >= size)
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';
	strim(buf);
	return 0;
}

/* A debugfs file shown by plq_<name>_show() and written through plq_<name>_write(). */
#define PLQ_DEBUGFS_RW(name)                                                            \
	static int plq_##name##_open(struct inode *inode, struct file *file)          \
	{                                                                               \
		return single_open(file, plq_##name##_show, inode->i_private);          \
	}                                                                               \
	static const struct file_operations plq_##name##_fops = {                       \
		.owner = THIS_MODULE,                                                   \
		.open = plq_##name##_open,                                              \
		.read = seq_read,                                                       \
		.llseek = seq_lseek,                                                    \
		.release = single_release,                                              \
		.write = plq_##name##_write,                                            \
	}

/* Unpins and drops every object added through the mmu file. Called with test_lock held. */
static void plq_model_drop_added(struct plq_model *model)
{
	while (model->nr_added) {
		struct plq_memory_object *mo = model->added[--model->nr_added];

		mutex_lock(&mo->page_lock);
		mo->ops->put_pages(mo);
		mutex_unlock(&mo->page_lock);
		plq_memory_put(mo);
	}
}

static int plq_mmu_show(struct seq_file *s, void *unused)
{
	struct plq_priv *plq_priv = s->private;
	struct plq_mmu *mmu = &plq_priv->mmu;
	u32 *page_dir = mmu->desc + PLQ_DESC_PAGE_DIR;
	u32 t, e;

	mutex_lock(&plq_priv->mmu_lock);
	seq_printf(s, "highest %#x\n", *(u32 *)(mmu->desc + PLQ_DESC_HIGHEST_ADDR));
	seq_printf(s, "filled %u %u\n", mmu->filled_tables, mmu->filled_entries);
	seq_puts(s, "pd");
	for (t = 0; t < PLQ_MAX_PAGE_TABLES; t++)
		seq_printf(s, " %#x", page_dir[t]);
	seq_putc(s, '\n');
	for (t = 0; t < mmu->nr_tables; t++)
		for (e = 0; e < PLQ_PT_ENTRIES; e++)
			if (mmu->pt[t][e])
				seq_printf(s, "pte %u %u %#x\n", t, e, mmu->pt[t][e]);
	mutex_unlock(&plq_priv->mmu_lock);
	return 0;
}


static ssize_t plq_mmu_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct plq_priv *plq_priv = ((struct seq_file *)file->private_data)->private;
	struct plq_model *model = plq_priv->model;
	struct plq_memory_object *mo;
	char buf[32];
	u64 id;
	int ret = plq_model_command(ubuf, len, buf, sizeof(buf));

	if (ret)
		return ret;
	mutex_lock(&model->test_lock);
	if (!strcmp(buf, "clear")) {
		plq_mmu_clear(plq_priv);
		plq_model_drop_added(model);
		ret = len;
	} else if (sscanf(buf, "add %llu", &id) == 1) {
		mo = plq_memory_get(plq_priv, id);
		if (!mo) {
			ret = -ENOENT;
		} else if (model->nr_added == PLQ_MODEL_MAX_ADDED) {
			plq_memory_put(mo);
			ret = -ENOSPC;
		} else {
			mutex_lock(&mo->page_lock);
			ret = mo->ops->get_pages(mo, 0, mo->user_size);
			mutex_unlock(&mo->page_lock);
			if (ret) {
				plq_memory_put(mo);
			} else {
				plq_mmu_add(plq_priv, mo);
				model->added[model->nr_added++] = mo;
				ret = len;
			}
		}
	} else {
		ret = -EINVAL;
	}
	mutex_unlock(&model->test_lock);
	return ret;
}

PLQ_DEBUGFS_RW(mmu);

static int plq_model_show(struct seq_file *s, void *unused)
{
	struct plq_priv *plq_priv = s->private;
	struct plq_model *model = plq_priv->model;
	unsigned long flags;
	u32 pm_reads;

	struct plq_model_run last;
	u32 runs, started, held;
	unsigned long wait_jiffies;
	u64 abort_ns;

	spin_lock_irqsave(&model->lock, flags);
	pm_reads = model->pm_reads;
	runs = model->runs;
	started = model->started;
	held = model->held;
	abort_ns = model->abort_ns;
	wait_jiffies = model->wait_jiffies;
	last = model->last;
	spin_unlock_irqrestore(&model->lock, flags);
	seq_printf(s, "param4 %#x\n", PLQ_MODEL_PARAM4);
	seq_printf(s, "pm_reads %u\n", pm_reads);
	seq_printf(s, "runs %u\n", runs);
	seq_printf(s, "started %u\n", started);
	seq_printf(s, "held %u\n", held);
	seq_printf(s, "abort_ns %llu\n", abort_ns);
	seq_printf(s, "wait_jiffies %lu\n", wait_jiffies);
	seq_printf(s, "ctrl %#x\n", last.ctrl);
	seq_printf(s, "start %*phN\n", 8, &last.start_data);
	seq_printf(s, "highest %#x\n", last.highest);
	seq_printf(s, "pages %u\n", last.pages);
	seq_printf(s, "unmapped %u\n", last.unmapped);
	seq_printf(s, "hash %#x\n", last.hash);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(plq_model);

static int plq_gate_show(struct seq_file *s, void *unused)
{
	struct plq_model *model = s->private;

	seq_puts(s, READ_ONCE(model->gate_closed) ? "closed\n" : "open\n");
	return 0;
}

/* Applies the command written to one of the model's debugfs files under the model's lock. */
static ssize_t plq_model_locked_write(struct file *file, const char __user *ubuf, size_t len,
				      int (*apply)(struct plq_model *model, const char *command))
{
	struct plq_model *model = ((struct seq_file *)file->private_data)->private;
	unsigned long flags;
	char buf[16];
	int ret = plq_model_command(ubuf, len, buf, sizeof(buf));

	if (ret)
		return ret;
	spin_lock_irqsave(&model->lock, flags);
	ret = apply(model, buf);
	spin_unlock_irqrestore(&model->lock, flags);
	return ret ? ret : len;
}

static int plq_gate_apply(struct plq_model *model, const char *command)
{
	if (!strcmp(command, "close")) {
		model->gate_closed = true;
	} else if (!strcmp(command, "open")) {
		model->gate_closed = false;
		if (model->held)
			plq_model_go(model);
	} else {
		return -EINVAL;
	}
	return 0;
}

static ssize_t plq_gate_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	return plq_model_locked_write(file, ubuf, len, plq_gate_apply);
}

PLQ_DEBUGFS_RW(gate);

static int plq_trace_show(struct seq_file *s, void *unused)
{
	struct plq_model *model = s->private;
	u32 desc_page = (u32)(model->plq_priv->mmu.desc_dma >> 12);
	struct plq_model_access *trace;
	unsigned long flags;
	unsigned int i, len;
	bool overflow;

	trace = kmalloc_array(PLQ_MODEL_TRACE, sizeof(*trace), GFP_KERNEL);
	if (!trace)
		return -ENOMEM;
	spin_lock_irqsave(&model->lock, flags);
	len = model->trace_len;
	overflow = model->trace_overflow;
	memcpy(trace, model->trace, len * sizeof(*trace));
	spin_unlock_irqrestore(&model->lock, flags);

	for (i = 0; i < len; i++) {
		const struct plq_model_access *a = &trace[i];

		if (a->op == 'i')
			seq_puts(s, "irq");
		else if (a->op == 'w' && a->offset == PLQ_REG_DESC_BASE && a->value == desc_page)
			seq_printf(s, "w %02x desc", a->offset);
		else
			seq_printf(s, "%c %02x %x", a->op, a->offset, a->value);
		if (a->repeat > 1)
			seq_printf(s, " x%u", a->repeat);
		seq_putc(s, '\n');
	}
	if (overflow)
		seq_puts(s, "overflow\n");
	kfree(trace);
	return 0;
}

static int plq_trace_apply(struct plq_model *model, const char *command)
{
	if (strcmp(command, "clear"))
		return -EINVAL;
	model->trace_len = 0;
	model->trace_overflow = false;
	return 0;
}

static ssize_t plq_trace_write(struct file *file, const char __user *ubuf, size_t len,
			       loff_t *ppos)
{
	return plq_model_locked_write(file, ubuf, len, plq_trace_apply);
}

PLQ_DEBUGFS_RW(trace);

static int plq_held_get(void *data, u64 *value)
{
	struct plq_priv *plq_priv = data;

	*value = atomic_long_read(&plq_priv->held);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(plq_held_fops, plq_held_get, NULL, "%llu\n");

static void plq_model_remove(void *data)
{
	struct plq_model *model = data;

	debugfs_remove_recursive(model->dir);
	cancel_delayed_work_sync(&model->run_work);
	mutex_lock(&model->test_lock);
	plq_model_drop_added(model);
	mutex_unlock(&model->test_lock);
}

int plq_model_probe(struct plq_priv *plq_priv)
{
	struct device *dev = &plq_priv->parent->dev;
	struct plq_model *model;

	model = devm_kzalloc(dev, sizeof(*model), GFP_KERNEL);
	if (!model)
		return -ENOMEM;
	model->plq_priv = plq_priv;
	spin_lock_init(&model->lock);
	mutex_init(&model->test_lock);
	INIT_DELAYED_WORK(&model->run_work, plq_model_run);
	model->delay_ms = 1;
	plq_priv->model = model;
	return 0;
}

/* Called at the end of probe, so that the debugfs files go first when the device goes. */
int plq_model_publish(struct plq_priv *plq_priv)
{
	struct plq_model *model = plq_priv->model;

	model->dir = debugfs_create_dir(plq_priv->name, plq_debugfs_root);
	debugfs_create_file("mmu", 0600, model->dir, plq_priv, &plq_mmu_fops);
	debugfs_create_file("model", 0400, model->dir, plq_priv, &plq_model_fops);
	debugfs_create_file("gate", 0600, model->dir, model, &plq_gate_fops);
	debugfs_create_file("trace", 0600, model->dir, model, &plq_trace_fops);
	debugfs_create_x32("ctrl", 0600, model->dir, &model->regs[PLQ_REG_CONTROL / 4]);
	debugfs_create_x32("inject_status", 0600, model->dir, &model->inject_status);
	debugfs_create_bool("stats_invalid", 0600, model->dir, &model->stats_invalid);
	debugfs_create_x32("abort_polls", 0600, model->dir, &model->abort_polls);
	debugfs_create_bool("hang", 0600, model->dir, &model->hang);
	debugfs_create_u32("delay_ms", 0600, model->dir, &model->delay_ms);
	debugfs_create_u32("recovery_timeout", 0600, model->dir, &plq_priv->recovery_timeout);
	debugfs_create_atomic_t("pinned_pages", 0400, model->dir, &plq_priv->pinned_pages);
	debugfs_create_file_unsafe("held", 0400, model->dir, plq_priv, &plq_held_fops);
	return devm_add_action_or_reset(&plq_priv->parent->dev, plq_model_remove, model);
}

int plq_test_init(void)
{
	plq_debugfs_root = debugfs_create_dir(PLQ_DRV_NAME, NULL);
	return 0;
}

void plq_test_exit(void)
{
	debugfs_remove_recursive(plq_debugfs_root);
}
