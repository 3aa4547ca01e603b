// SPDX-License-Identifier: GPL-2.0
/* plq_accel: memory objects (registered user memory, pinning, DMA mapping) and the device MMU. */
#include <linux/cache.h>
#include <linux/dma-mapping.h>
#include <linux/log2.h>
#include <linux/mm.h>
#include <linux/overflow.h>
#include <linux/pid.h>
#include <linux/sched/mm.h>
#include <linux/sched/task.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "kcompat.h"
#include "plq_accel.h"

static struct device *plq_dev(struct plq_priv *plq_priv)
{
	return &plq_priv->parent->dev;
}

/* ((offset mod 4096) + size) rounded up to whole pages; U64_MAX when that overflows. */
u64 plq_buffer_get_size(u64 offset, u64 size)
{
	u64 len;

	if (check_add_overflow(offset % PLQ_PAGE_SIZE, size, &len) ||
	    check_add_overflow(len, (u64)PLQ_PAGE_SIZE - 1, &len))
		return U64_MAX;
	return len & ~((u64)PLQ_PAGE_SIZE - 1);
}

static void plq_release_pages(struct task_struct *task, struct page **pages, long count)
{
	if (count > 0)
		kc_unpin_user_pages(pages, count);
	kvfree(pages);
	put_task_struct(task);
}

/*
 * The registering task with a reference, and its memory map with a user reference, while it
 * still runs the program that registered the object; -ENOENT when it has exited or has no memory
 * map, -ENOENT with a message when it runs another program now.
 */
static int plq_get_task_mm(struct plq_memory_object *mo, struct task_struct **taskp,
			   struct mm_struct **mmp)
{
	struct task_struct *task = get_pid_task(mo->pid, PIDTYPE_PID);
	struct mm_struct *mm = task ? get_task_mm(task) : NULL;

	if (!mm) {
		if (task)
			put_task_struct(task);
		return -ENOENT;
	}
	/* The map first: an exec that completes after it was taken shows in exec_id. */
	if (mm != mo->mm || READ_ONCE(task->self_exec_id) != mo->exec_id) {
		dev_err(plq_dev(mo->plq_priv),
			"memory object %llu: the registering task left its memory map\n",
			mo->memory_id);
		mmput(mm);
		put_task_struct(task);
		return -ENOENT;
	}
	*taskp = task;
	*mmp = mm;
	return 0;
}

static int plq_get_pages(struct plq_memory_object *mo, u64 offset, u64 size)
{
	struct device *dev = plq_dev(mo->plq_priv);
	struct task_struct *task;
	struct mm_struct *mm;
	struct page **pages;
	struct sg_table *sgt;
	u64 len = plq_buffer_get_size(offset, size);
	unsigned long start;
	long nr_pages, pinned;
	int ret, nents;

	if (mo->pages) {
		dev_warn(dev, "pages are already pinned\n");
		return -EFAULT;
	}
	if (len > S32_MAX)
		return -ENOMEM;
	nr_pages = len / PLQ_PAGE_SIZE;

	pages = kvmalloc_array(max(nr_pages, 1L), sizeof(*pages), GFP_KERNEL_ACCOUNT);
	if (!pages)
		return -ENOMEM;
	ret = plq_get_task_mm(mo, &task, &mm);
	if (ret) {
		kvfree(pages);
		return ret;
	}

	start = mo->user_address + (offset & ~((u64)PLQ_PAGE_SIZE - 1));
	pinned = 0;
	if (nr_pages) {
		kc_mmap_read_lock(mm);
		pinned = kc_pin_user_pages_remote(task, mm, start, nr_pages, FOLL_WRITE, pages);
		kc_mmap_read_unlock(mm);
	}
	mmput(mm);

	if (pinned <= 0) {
		dev_err(dev, "function get_user_pages_remote() failed\n");
		plq_release_pages(task, pages, 0);
		return pinned ? pinned : -EFAULT;
	}
	if (pinned < nr_pages) {
		dev_err(dev, "get_user_pages_remote() pinned fewer pages number than requested\n");
		ret = -EFAULT;
		goto err_unpin;
	}

	sgt = kzalloc(sizeof(*sgt), GFP_KERNEL_ACCOUNT);
	if (!sgt) {
		ret = -ENOMEM;
		goto err_unpin;
	}
	/* The table's length is the object's size, never more than the pages pinned here. */
	ret = sg_alloc_table_from_pages(sgt, pages, nr_pages, 0, min_t(u64, mo->user_size, len),
					GFP_KERNEL_ACCOUNT);
	if (ret) {
		dev_err(dev, "could not alloc scatter list\n");
		goto err_free_sgt;
	}
	if (!sgt->sgl) {
		dev_err(dev, "sgl allocation failed\n");
		ret = -ENOMEM;
		goto err_free_table;
	}
	nents = dma_map_sg(dev, sgt->sgl, sgt->orig_nents, DMA_BIDIRECTIONAL);
	if (nents <= 0) {
		dev_err(dev, "could not map scatter gather list\n");
		ret = -EIO;
		goto err_free_table;
	}
	sgt->nents = nents;

	mo->task = task;
	mo->pages = pages;
	mo->sgt = sgt;
	mo->num_pinned = nr_pages;
	plq_count_pinned(mo->plq_priv, nr_pages);
	return 0;

err_free_table:
	sg_free_table(sgt);
err_free_sgt:
	kfree(sgt);
err_unpin:
	plq_release_pages(task, pages, pinned);
	return ret;
}

static void plq_put_pages(struct plq_memory_object *mo)
{
	if (!mo->pages) {
		dev_warn(plq_dev(mo->plq_priv), "memory object has no pages %llu\n", mo->memory_id);
		return;
	}
	dma_unmap_sg(plq_dev(mo->plq_priv), mo->sgt->sgl, mo->sgt->orig_nents, DMA_BIDIRECTIONAL);
	sg_free_table(mo->sgt);
	kfree(mo->sgt);
	mo->sgt = NULL;
	plq_release_pages(mo->task, mo->pages, mo->num_pinned);
	plq_count_pinned(mo->plq_priv, -(long)mo->num_pinned);
	mo->task = NULL;
	mo->pages = NULL;
	mo->num_pinned = 0;
}

static const struct plq_memory_ops memory_ops = {
	.get_pages = plq_get_pages,
	.put_pages = plq_put_pages,
};

static void plq_memory_destroy(struct kref *kref)
{
	struct plq_memory_object *mo = container_of(kref, struct plq_memory_object, kref);

	if (mo->pages)
		plq_put_pages(mo);
	put_pid(mo->pid);
	plq_unhold(mo->plq_priv, mo->user, mo->held);
	kfree(mo);
}

void plq_memory_put(struct plq_memory_object *mo)
{
	kref_put(&mo->kref, plq_memory_destroy);
}

/* The object registered under memory_id, with a new reference, or NULL. */
struct plq_memory_object *plq_memory_get(struct plq_priv *plq_priv, u64 memory_id)
{
	struct plq_memory_object *mo = NULL;

	mutex_lock(&plq_priv->memidr_lock);
	if (memory_id <= INT_MAX)
		mo = idr_find(&plq_priv->memory_idr, memory_id);
	if (mo)
		kref_get(&mo->kref);
	mutex_unlock(&plq_priv->memidr_lock);
	return mo;
}

int plq_map_memory(struct file_priv *file_priv, void __user *arg)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	struct plq_memory_object *mo;
	struct plq_userptr up;
	unsigned int level;
	size_t held;
	u64 end;
	int id;

	if (copy_from_user(&up, arg, sizeof(up))) {
		dev_err(dev, "could not copy userptr ioctl data from user\n");
		return -EFAULT;
	}
	if (up.user_address % PLQ_PAGE_SIZE) {
		dev_err(dev, "user pointer not page aligned\n");
		return -EINVAL;
	}
	if (!up.user_size) {
		dev_err(dev, "invalid user memory size\n");
		return -EINVAL;
	}
	if (check_add_overflow(up.user_address, (u64)up.user_size, &end) ||
	    !access_ok((void __user *)(uintptr_t)up.user_address, up.user_size)) {
		dev_err(dev, "invalid user pointer\n");
		return -EINVAL;
	}

	/* A kernel thread has no memory of its own to register. */
	if (!current->mm)
		return -EINVAL;

	mo = kzalloc(sizeof(*mo), GFP_KERNEL_ACCOUNT);
	if (!mo)
		return -ENOMEM;
	mo->ops = &memory_ops;
	mo->plq_priv = plq_priv;
	mo->file_priv = file_priv;
	mo->usrptr = up.user_address;
	mo->user_address = up.user_address;
	mo->user_size = up.user_size;
	mo->num_pages = DIV_ROUND_UP(mo->user_size, PLQ_PAGE_SIZE);
	mo->pid = get_task_pid(current, PIDTYPE_PID);
	level = mo->pid ? mo->pid->level : 0;
	/*
	 * The object as allocated, its id's share of the map, and its pid, which it keeps after the
	 * task exits. A pid holds the task's number in every pid namespace from the top down to the
	 * task's own, level + 1 of them, and comes cache-line aligned from the cache for its depth:
	 * 32 levels down it is five times its size at the top.
	 */
	held = roundup_pow_of_two(sizeof(*mo)) + 16 +
	       L1_CACHE_ALIGN(sizeof(struct pid) + level * sizeof(struct upid));
	mo->mm = current->mm;
	mo->exec_id = READ_ONCE(current->self_exec_id);
	mutex_init(&mo->page_lock);
	kref_init(&mo->kref);

	/* Linked into the file's list before a concurrent free can find the id. */
	mutex_lock(&file_priv->memlist_lock);
	if (file_priv->nr_memory >= PLQ_MAX_FILE_MEMORY ||
	    !plq_hold(plq_priv, file_priv->uid, &mo->user, held)) {
		id = -ENOSPC;
	} else {
		mo->held = held;
		mutex_lock(&plq_priv->memidr_lock);
		id = idr_alloc(&plq_priv->memory_idr, mo, 1, 0, GFP_KERNEL_ACCOUNT);
		if (id > 0)
			mo->memory_id = id;
		mutex_unlock(&plq_priv->memidr_lock);
	}
	if (id < 0) {
		mutex_unlock(&file_priv->memlist_lock);
		dev_err(dev, "idr allocation for memory failed\n");
		plq_memory_put(mo);
		return -EFAULT;
	}
	list_add_tail(&mo->link, &file_priv->memory_list);
	file_priv->nr_memory++;
	mutex_unlock(&file_priv->memlist_lock);

	up.user_address = id;
	if (copy_to_user(arg, &up, sizeof(up))) {
		dev_err(dev, "could not copy userptr ioctl status to user\n");
		return -EFAULT;
	}
	return 0;
}

/*
 * Drops an object that is no longer in the id map nor in its file's list: first every request
 * that names it (a queued one is cancelled, a running one is waited for), then the list's
 * reference. Requests still held by a waiter keep the object until they go.
 */
static void plq_memory_free(struct plq_memory_object *mo)
{
	plq_delete_memory_requests(mo);
	mo->usrptr = 0;
	plq_memory_put(mo);
}

int plq_free_memory(struct file_priv *file_priv, u64 memory_id)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct plq_memory_object *mo = NULL;

	mutex_lock(&plq_priv->memidr_lock);
	if (memory_id <= INT_MAX)
		mo = idr_find(&plq_priv->memory_idr, memory_id);
	if (mo && mo->file_priv == file_priv)
		idr_remove(&plq_priv->memory_idr, memory_id);
	else
		mo = NULL;
	mutex_unlock(&plq_priv->memidr_lock);
	if (!mo) {
		dev_warn(plq_dev(plq_priv), "memory object not found\n");
		return -EINVAL;
	}

	mutex_lock(&file_priv->memlist_lock);
	list_del(&mo->link);
	file_priv->nr_memory--;
	mutex_unlock(&file_priv->memlist_lock);

	plq_memory_free(mo);
	return 0;
}

/* Drops every memory object of a file that is being released. */
void plq_release_file_memory(struct file_priv *file_priv)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct plq_memory_object *mo, *tmp;

	mutex_lock(&file_priv->memlist_lock);
	list_for_each_entry_safe(mo, tmp, &file_priv->memory_list, link) {
		list_del(&mo->link);
		file_priv->nr_memory--;
		mutex_lock(&plq_priv->memidr_lock);
		idr_remove(&plq_priv->memory_idr, mo->memory_id);
		mutex_unlock(&plq_priv->memidr_lock);
		plq_memory_free(mo);
	}
	mutex_unlock(&file_priv->memlist_lock);
}

int plq_mmu_alloc(struct plq_priv *plq_priv)
{
	struct device *dev = plq_dev(plq_priv);
	struct plq_mmu *mmu = &plq_priv->mmu;
	u32 *page_dir;
	u32 i;

	if (plq_priv->info.page_tables > PLQ_MAX_PAGE_TABLES) {
		dev_err(dev, "too large number of pagetables requested\n");
		return -EINVAL;
	}
	mmu->nr_tables = plq_priv->info.page_tables;

	mmu->desc = dmam_alloc_coherent(dev, PAGE_ALIGN(plq_priv->info.desc_size), &mmu->desc_dma,
					GFP_KERNEL);
	mmu->pt = devm_kcalloc(dev, mmu->nr_tables, sizeof(*mmu->pt), GFP_KERNEL);
	mmu->pt_dma = devm_kcalloc(dev, mmu->nr_tables, sizeof(*mmu->pt_dma), GFP_KERNEL);
	if (!mmu->desc || !mmu->pt || !mmu->pt_dma)
		return -ENOMEM;
	for (i = 0; i < mmu->nr_tables; i++) {
		mmu->pt[i] = dmam_alloc_coherent(dev, PLQ_PAGE_SIZE, &mmu->pt_dma[i], GFP_KERNEL);
		if (!mmu->pt[i])
			return -ENOMEM;
	}

	page_dir = mmu->desc + PLQ_DESC_PAGE_DIR;
	for (i = 0; i < PLQ_MAX_PAGE_TABLES; i++)
		page_dir[i] = i < mmu->nr_tables ? (u32)(mmu->pt_dma[i] >> 12) : 1;
	return 0;
}

static void plq_mmu_set_highest(struct plq_mmu *mmu)
{
	u32 *highest = mmu->desc + PLQ_DESC_HIGHEST_ADDR;

	if (!mmu->filled_tables && !mmu->filled_entries)
		*highest = 0;
	else
		*highest = mmu->filled_tables * PLQ_TABLE_SPAN +
			   mmu->filled_entries * PLQ_PAGE_SIZE - 1;
}

void plq_mmu_add(struct plq_priv *plq_priv, struct plq_memory_object *mo)
{
	struct plq_mmu *mmu = &plq_priv->mmu;
	struct scatterlist *sg;
	unsigned int i;

	if (!mo->sgt) {
		dev_warn(plq_dev(plq_priv), "empty scatter list in memory object\n");
		return;
	}

	mutex_lock(&plq_priv->mmu_lock);
	if (mmu->filled_entries >= PLQ_PT_ENTRIES) {
		mmu->filled_entries = 0;
		mmu->filled_tables++;
	}
	for_each_sg(mo->sgt->sgl, sg, mo->sgt->nents, i) {
		dma_addr_t addr = sg_dma_address(sg);
		u64 len = round_up((u64)sg_dma_len(sg), PLQ_PAGE_SIZE);
		u64 off;

		for (off = 0; off < len; off += PLQ_PAGE_SIZE) {
			if (mmu->filled_tables >= mmu->nr_tables)
				goto out;
			mmu->pt[mmu->filled_tables][mmu->filled_entries++] = (u32)((addr + off) >> 12);
			if (mmu->filled_entries == PLQ_PT_ENTRIES) {
				mmu->filled_entries = 0;
				mmu->filled_tables++;
			}
		}
	}
out:
	plq_mmu_set_highest(mmu);
	mutex_unlock(&plq_priv->mmu_lock);
}

void plq_mmu_clear(struct plq_priv *plq_priv)
{
	struct plq_mmu *mmu = &plq_priv->mmu;
	u32 t;

	mutex_lock(&plq_priv->mmu_lock);
	for (t = 0; t < mmu->filled_tables && t < mmu->nr_tables; t++)
		memset(mmu->pt[t], 0, PLQ_PAGE_SIZE);
	if (mmu->filled_tables < mmu->nr_tables)
		memset(mmu->pt[mmu->filled_tables], 0, mmu->filled_entries * sizeof(u32));
	mmu->filled_tables = 0;
	mmu->filled_entries = 0;
	plq_mmu_set_highest(mmu);
	mutex_unlock(&plq_priv->mmu_lock);
}
