// SPDX-License-Identifier: GPL-2.0
/*
 * Test build only: a software model of the accelerator behind the register accessors, for running
 * the driver on qemu's "edu" PCI device, and debugfs files through which tests look inside.
 *
 * The model keeps the registers in memory. Register 0xB4 reads PLQ_MODEL_PARAM4; reads of register
 * 0xA8 are counted. The real edu device is used only for its interrupt.
 *
 * debugfs, under plq_accel/<device name>/:
 *   mmu    read: the device MMU ("highest", "filled", the page directory, every non-zero entry);
 *          write "add <memory id>": pin the whole object and append it to the MMU;
 *          write "clear": clear the MMU and unpin every object added so far.
 *   model  read: the model's state.
 */
#include <linux/debugfs.h>
#include <linux/kernel.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "plq_accel.h"

#define PLQ_MODEL_PARAM4 0x00010040
#define PLQ_MODEL_MAX_ADDED 64

struct plq_model {
	struct plq_priv *plq_priv;
	spinlock_t lock;
	u32 regs[0x100 / 4];
	u32 pm_reads;
	struct dentry *dir;
	struct mutex test_lock;
	struct plq_memory_object *added[PLQ_MODEL_MAX_ADDED];
	unsigned int nr_added;
};

static struct dentry *plq_debugfs_root;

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
	spin_unlock_irqrestore(&model->lock, flags);
	return value;
}

void plq_model_write(struct plq_priv *plq_priv, u32 offset, u32 value)
{
	struct plq_model *model = plq_priv->model;
	unsigned long flags;

	spin_lock_irqsave(&model->lock, flags);
	if (offset < sizeof(model->regs))
		model->regs[offset / 4] = value;
	spin_unlock_irqrestore(&model->lock, flags);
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

static int plq_mmu_open(struct inode *inode, struct file *file)
{
	return single_open(file, plq_mmu_show, inode->i_private);
}

static ssize_t plq_mmu_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct plq_priv *plq_priv = ((struct seq_file *)file->private_data)->private;
	struct plq_model *model = plq_priv->model;
	struct plq_memory_object *mo;
	char buf[32];
	u64 id;
	int ret;

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';
	strim(buf);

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

static const struct file_operations plq_mmu_fops = {
	.owner = THIS_MODULE,
	.open = plq_mmu_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = plq_mmu_write,
};

static int plq_model_show(struct seq_file *s, void *unused)
{
	struct plq_priv *plq_priv = s->private;
	struct plq_model *model = plq_priv->model;
	unsigned long flags;
	u32 pm_reads;

	spin_lock_irqsave(&model->lock, flags);
	pm_reads = model->pm_reads;
	spin_unlock_irqrestore(&model->lock, flags);
	seq_printf(s, "param4 %#x\n", PLQ_MODEL_PARAM4);
	seq_printf(s, "pm_reads %u\n", pm_reads);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(plq_model);

static void plq_model_remove(void *data)
{
	struct plq_model *model = data;

	debugfs_remove_recursive(model->dir);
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
