// SPDX-License-Identifier: GPL-2.0
/* plq_accel: scoring requests (score and wait ioctls, the request worker). */
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/overflow.h>
#include <linux/pm_runtime.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "kcompat.h"
#include "plq_accel.h"

// Takes scoring jobs from user space, runs them on the device from a workqueue and hands the
// results back through a second ioctl. The score ioctl validates the configuration, copies the
// buffer and patch records, takes references on the memory objects and queues the request; the
// worker then maps, patches, starts, waits, and publishes the outcome. The wait ioctl finds a
// request by id, sleeps until it is done, copies out its results and deletes it. reqlist_lock
// guards the list, the per-file count and the detaching of buffers, while a kref keeps a request
// alive for the list and its users. Memory held is charged to the user until it is freed.
#define PLQ_ABORT_TIMEOUT_NS 1000000

static struct device *plq_dev(struct plq_priv *plq_priv)
{
	return &plq_priv->parent->dev;
}

/* Counts bytes of a request for its user and the device: false when they do not fit. */
static bool plq_request_hold(struct score_request *score_request, size_t bytes)
{
	if (!plq_hold(score_request->plq_priv, score_request->file_priv->uid, &score_request->user,
		      bytes))
		return false;
	// held mirrors what has been charged so far, so the final release can return whatever remains
	// without knowing which steps had succeeded.
	score_request->held += bytes;
	return true;
}

static void plq_request_unhold(struct score_request *score_request, size_t bytes)
{
	// Read before the field may be cleared below, because plq_unhold() still needs the user for
	// the bytes being returned.
	struct plq_user *user = score_request->user;

	score_request->held -= bytes;
	/* Nothing counted keeps the user's record now: the next charge looks it up again. */
	if (!score_request->held)
		score_request->user = NULL;
	plq_unhold(score_request->plq_priv, user, bytes);
}

/* Frees a buffer's copy of its patches. */
static void plq_free_patches(struct score_request *score_request, struct plq_req_buffer *b)
{
	// A NULL pointer means nothing is charged for patches either: plq_copy_patches() returns its
	// charge when the copy fails, so returning here avoids giving it back twice.
	if (!b->patches)
		return;
	kvfree(b->patches);
	b->patches = NULL;
	// The size is recomputed from the record, so patch_count must not change between the charge in
	// plq_copy_patches() and this point.
	plq_request_unhold(score_request, b->rec.patch_count * sizeof(struct plq_patch));
}

/* Drops the buffers' memory objects and frees their patch copies and the array. */
static void plq_free_buffers(struct score_request *score_request, struct plq_req_buffer *buffers,
			     u64 count)
{
	u64 i;

	// Buffers are NULL when the array allocation failed or when the worker has already detached
	// them. In both cases the array's charge is returned elsewhere.
	if (!buffers)
		return;
	for (i = 0; i < count; i++) {
		plq_free_patches(score_request, &buffers[i]);
		// mo is NULL for buffers that plq_check_buffers() did not reach before failing, since the
		// array starts zeroed.
		if (buffers[i].mo)
			plq_memory_put(buffers[i].mo);
	}
	kvfree(buffers);
	plq_request_unhold(score_request, count * sizeof(*buffers));
}

/* Takes the buffers away from a request; the request list's lock guards them. */
static void plq_detach_buffers(struct score_request *score_request,
			       struct plq_req_buffer **buffers, u64 *count)
{
	struct plq_priv *plq_priv = score_request->plq_priv;

	// plq_request_uses() walks the array under this lock from other threads, so pointer and count
	// have to vanish together before the caller frees the array.
	mutex_lock(&plq_priv->reqlist_lock);
	*buffers = score_request->buffers;
	*count = score_request->buffer_count;
	score_request->buffers = NULL;
	score_request->buffer_count = 0;
	mutex_unlock(&plq_priv->reqlist_lock);
}

static void plq_request_release(struct kref *kref)
{
	struct score_request *score_request = container_of(kref, struct score_request, kref);

	// Runs before the remaining bytes are returned, because freeing the buffers lowers held by
	// their share. What is left is then the request structure itself.
	plq_free_buffers(score_request, score_request->buffers, score_request->buffer_count);
	plq_request_unhold(score_request, score_request->held);
	kfree(score_request);
}

static void plq_request_put(struct score_request *score_request)
{
	kref_put(&score_request->kref, plq_request_release);
}

/*
 * Deletes a request already unlinked from request_list: cancel or wait for its work, end the wait
 * of its waiters (a deleted request that is not done never will be), drop the list's reference.
 */
static void plq_delete_request(struct score_request *score_request)
{
	// Must be called without reqlist_lock: a running worker takes that lock in
	// plq_detach_buffers(), so waiting for it while holding the lock would deadlock. The worker
	// has no reference of its own, hence it must be finished before the list's reference is
	// dropped.
	cancel_work_sync(&score_request->work);
	// Set before the wake-up, so that a woken waiter sees it when it evaluates its condition
	// again.
	WRITE_ONCE(score_request->deleted, true);
	wake_up_all(&score_request->waitq);
	plq_request_put(score_request);
}

/* Deletes the requests parked on a deletion's private list (no lock: the list is the caller's). */
static void plq_delete_parked(struct list_head *parked)
{
	struct score_request *score_request, *tmp;

	// The safe variant is needed because deleting an entry may free it, together with the node
	// that leads to the next one.
	list_for_each_entry_safe(score_request, tmp, parked, park) {
		list_del(&score_request->park);
		plq_delete_request(score_request);
	}
}

/* The first request with this id, with a new reference, or NULL. */
static struct score_request *plq_find_request_by_id(struct plq_priv *plq_priv, u64 request_id)
{
	struct score_request *score_request, *found = NULL;

	mutex_lock(&plq_priv->reqlist_lock);
	list_for_each_entry(score_request, &plq_priv->request_list, link) {
		if (score_request->request_id == request_id) {
			found = score_request;
			// Taken while the lock still keeps the request listed. After the unlock another thread
			// could delete it and drop the last reference.
			kref_get(&found->kref);
			break;
		}
	}
	mutex_unlock(&plq_priv->reqlist_lock);
	return found;
}

/* Takes a request off request_list; called with reqlist_lock held. */
static void plq_unlink_request(struct score_request *score_request)
{
	// The node is reinitialised rather than just removed, because an empty link is how
	// plq_delete_request_if_listed() recognises a request that someone else has taken.
	list_del_init(&score_request->link);
	score_request->file_priv->nr_requests--;
}

/* Deletes this request unless someone else deleted it already. */
static void plq_delete_request_if_listed(struct score_request *score_request)
{
	struct plq_priv *plq_priv = score_request->plq_priv;
	bool listed;

	mutex_lock(&plq_priv->reqlist_lock);
	// Whoever unlinks the request under the lock owns its deletion, so the list's reference is
	// dropped once even if two waiters collect the same request together.
	listed = !list_empty(&score_request->link);
	if (listed)
		plq_unlink_request(score_request);
	mutex_unlock(&plq_priv->reqlist_lock);
	if (listed)
		plq_delete_request(score_request);
}

/*
 * Deletes every request for which match() holds. The matches are taken off request_list under
 * the lock (a waiter that collects one meanwhile finds it no longer listed and leaves it to this
 * deletion) and parked on a private list through a node of their own, which nobody else touches.
 */
static void plq_delete_requests_if(struct plq_priv *plq_priv,
				   bool (*match)(struct score_request *score_request, const void *arg),
				   const void *arg)
{
	struct score_request *score_request, *tmp;
	LIST_HEAD(parked);

	mutex_lock(&plq_priv->reqlist_lock);
	list_for_each_entry_safe(score_request, tmp, &plq_priv->request_list, link)
		if (match(score_request, arg)) {
			plq_unlink_request(score_request);
			list_add_tail(&score_request->park, &parked);
		}
	mutex_unlock(&plq_priv->reqlist_lock);
	// Done after the unlock, because deletion can sleep until a running worker ends and that
	// worker may need reqlist_lock.
	plq_delete_parked(&parked);
}

static bool plq_request_of_file(struct score_request *score_request, const void *file_priv)
{
	return score_request->file_priv == file_priv;
}

void plq_delete_file_requests(struct file_priv *file_priv)
{
	plq_delete_requests_if(file_priv->plq_priv, plq_request_of_file, file_priv);
}

/* The request names the memory object (its buffers are guarded by reqlist_lock). */
static bool plq_request_uses(struct score_request *score_request, const void *mo)
{
	u64 i;

	// Once the worker has released its buffers the count is 0 and nothing matches, so such a
	// finished request stays collectable after its memory object is freed.
	for (i = 0; i < score_request->buffer_count; i++)
		if (score_request->buffers[i].mo == mo)
			return true;
	return false;
}

void plq_delete_memory_requests(struct plq_memory_object *mo)
{
	plq_delete_requests_if(mo->plq_priv, plq_request_uses, mo);
}

static int plq_validate_score_config(struct plq_priv *plq_priv, const struct plq_score_cfg *cfg)
{
	struct device *dev = plq_dev(plq_priv);
	// Allows at most one buffer per page of the device's byte limit. With a limit of 1 MiB and
	// 4096-byte pages, that would be 256 buffers. This also bounds the size calculations made
	// later from buffer_count.
	u64 max_buffers = plq_priv->info.max_buffer_bytes / PLQ_PAGE_SIZE;
	u64 bytes, end;

	if (cfg->mode > 1) {
		dev_err(dev, "invalid mode\n");
		return -EINVAL;
	}
	if (cfg->layer_count > plq_priv->info.max_layers) {
		dev_err(dev, "max layer count exceeded\n");
		return -EINVAL;
	}
	if (!cfg->buffer_count) {
		dev_err(dev, "no buffers\n");
		return -EINVAL;
	}
	if (cfg->buffer_count > max_buffers) {
		dev_err(dev, "too many buffers: %llu\n", cfg->buffer_count);
		return -EINVAL;
	}
	bytes = cfg->buffer_count * sizeof(struct plq_buffer);
	// The sum is checked first so that an array wrapping past the end of the 64-bit address range
	// is refused. access_ok() checks just the range; the copy itself can still fault later.
	if (check_add_overflow(cfg->buffers_ptr, bytes, &end) ||
	    !access_ok((void __user *)(uintptr_t)cfg->buffers_ptr, bytes)) {
		dev_err(dev, "invalid buffers pointer\n");
		return -EINVAL;
	}
	return 0;
}

/*
 * Copies count records of size bytes from user memory, charged to the caller: the copy, or an
 * ERR_PTR.
 */
static void *plq_copy_records(u64 ptr, u64 count, size_t size)
{
	size_t bytes;
	void *copy;

	// The cast to size_t could cut off high bits of count where size_t is 32 bits wide, so the
	// second test refuses counts that the multiplication did not see in full.
	if (check_mul_overflow((size_t)count, size, &bytes) || count > SIZE_MAX)
		return ERR_PTR(-ENOMEM);
	copy = kvmalloc(bytes, GFP_KERNEL_ACCOUNT);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(copy, (const void __user *)(uintptr_t)ptr, bytes)) {
		kvfree(copy);
		return ERR_PTR(-EFAULT);
	}
	return copy;
}

static int plq_copy_patches(struct score_request *score_request, struct plq_req_buffer *b)
{
	struct plq_priv *plq_priv = score_request->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	size_t bytes = b->rec.patch_count * sizeof(struct plq_patch);
	u64 size = b->rec.size;
	u64 i;

	/* The count is bounded by PLQ_MAX_PATCHES: the product cannot overflow. */
	if (!plq_request_hold(score_request, bytes)) {
		dev_err(dev, "too many uncollected requests\n");
		return -EBUSY;
	}
	b->patches = plq_copy_records(b->rec.patches_ptr, b->rec.patch_count,
				      sizeof(struct plq_patch));
	if (IS_ERR(b->patches)) {
		int ret = PTR_ERR(b->patches);

		// Cleared so that plq_free_patches() does not take the error pointer for a real copy,
		// which would free it and return the charge a second time.
		b->patches = NULL;
		plq_request_unhold(score_request, bytes);
		if (ret == -ENOMEM)
			return ret;
		dev_err(dev, "copy %llu patches from user failed\n", b->rec.patch_count);
		return -EFAULT;
	}

	for (i = 0; i < b->rec.patch_count; i++) {
		const struct plq_patch *p = &b->patches[i];

		/* Only 1, 2, 4 and 8 bytes can be written: refuse the rest here, not in the worker. */
		if (p->size != 1 && p->size != 2 && p->size != 4 && p->size != 8) {
			dev_err(dev, "invalid patch size: %llu\n", p->size);
			goto invalid;
		}
		// Testing the offset first keeps the subtraction from wrapping. For a 16-byte buffer, an
		// 8-byte patch at offset 8 fits (8 > 8 is false), while one at offset 12 is refused (8 >
		// 4).
		if (p->offset >= size || p->size > size - p->offset) {
			dev_err(dev,
				"patch out of bounds. buffer size: %llu, patch offset/size:%llu/%llu\n",
				size, p->offset, p->size);
			goto invalid;
		}
	}
	return 0;

// The copy stays attached to the buffer with its charge; the caller's final put frees both.
invalid:
	dev_err(dev, "patches failed validation\n");
	return -EINVAL;
}

static int plq_check_buffers(struct score_request *score_request, struct plq_req_buffer *buffers)
{
	struct plq_priv *plq_priv = score_request->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	u64 count = score_request->cfg.buffer_count;
	u64 total = 0, patches = 0, i;
	struct xarray seen;
	int ret = 0;

	// A set of the ids seen so far: inserting an id again gives -EBUSY, which finds duplicates
	// without comparing each pair of buffers.
	xa_init(&seen);
	for (i = 0; i < count; i++) {
		struct plq_req_buffer *b = &buffers[i];
		struct plq_memory_object *mo;

		ret = xa_insert(&seen, b->rec.memory_id, xa_mk_value(0), GFP_KERNEL);
		if (ret == -EBUSY) {
			dev_err(dev, "doubled memory id in score config. id:%llu\n", b->rec.memory_id);
			ret = -EINVAL;
		}
		if (ret)
			break;

		// The running total must stay within the device limit after each buffer, and the overflow
		// test keeps a wrapped sum from passing as a small one.
		if (check_add_overflow(total, plq_buffer_get_size(b->rec.offset, b->rec.size),
				       &total) ||
		    total > plq_priv->info.max_buffer_bytes) {
			dev_err(dev, "buffers' total size too big\n");
			ret = -EINVAL;
			break;
		}

		mo = plq_memory_get(plq_priv, b->rec.memory_id);
		if (!mo) {
			dev_err(dev, "memory object %llu not found\n", b->rec.memory_id);
			ret = -EINVAL;
			break;
		}
		// Stored before the checks below, so that if one of them fails the reference just taken is
		// dropped along with the request's other buffers.
		b->mo = mo;
		if (mo->file_priv != score_request->file_priv) {
			dev_err(dev, "memory object from another file. %p != %p\n", mo->file_priv,
				score_request->file_priv);
			ret = -EINVAL;
			break;
		}
		// Same order as for patches: with user_size 8192 and offset 4096, a size of 4096 passes
		// and 4097 is refused, without offset + size ever being computed.
		if (b->rec.offset >= mo->user_size || b->rec.size > mo->user_size - b->rec.offset) {
			dev_err(dev,
				"buffer out of bounds. mo size: %llu, buffer offset/size:%llu/%llu\n",
				mo->user_size, b->rec.offset, b->rec.size);
			ret = -EINVAL;
			break;
		}

		if (b->rec.patch_count) {
			// The limit applies to the sum over the request's buffers, not to one buffer: patches
			// carries the count from one iteration to the next.
			if (check_add_overflow(patches, b->rec.patch_count, &patches) ||
			    patches > PLQ_MAX_PATCHES) {
				dev_err(dev, "too many patches: %llu\n", b->rec.patch_count);
				ret = -EINVAL;
				break;
			}
			ret = plq_copy_patches(score_request, b);
			if (ret)
				break;
		}
	}
	// Frees the set's internal nodes on success and on failure alike; the stored entries are plain
	// values and own no memory.
	xa_destroy(&seen);
	return ret;
}

static void plq_request_process(struct work_struct *work);

static int plq_enqueue_request(struct file_priv *file_priv, const struct plq_score_cfg *cfg,
			       u64 *request_id)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	const struct plq_buffer __user *records = (void __user *)(uintptr_t)cfg->buffers_ptr;
	struct score_request *score_request;
	struct plq_req_buffer *buffers;
	size_t bytes;
	u64 i;
	int ret;

	score_request = kzalloc(sizeof(*score_request), GFP_KERNEL_ACCOUNT);
	if (!score_request)
		return -ENOMEM;
	score_request->plq_priv = plq_priv;
	score_request->file_priv = file_priv;
	/* The request and its buffer array; the count is bounded by the validation. */
	bytes = sizeof(*score_request) + cfg->buffer_count * sizeof(*buffers);
	// Charged before the array is allocated. On failure a plain kfree() is enough, since the
	// reference count is not set up yet and nothing else is attached.
	if (!plq_request_hold(score_request, bytes)) {
		kfree(score_request);
		dev_err(dev, "too many uncollected requests\n");
		return -EBUSY;
	}
	kref_init(&score_request->kref);
	score_request->request_id = (u32)atomic_inc_return(&plq_priv->request_count);
	score_request->state = PLQ_REQ_NEW;
	score_request->cfg = *cfg;
	INIT_LIST_HEAD(&score_request->link);
	INIT_WORK(&score_request->work, plq_request_process);
	init_waitqueue_head(&score_request->waitq);

	buffers = kvcalloc(cfg->buffer_count, sizeof(*buffers), GFP_KERNEL_ACCOUNT);
	if (!buffers) {
		// The array was charged but does not exist, and plq_free_buffers() returns early for NULL.
		// Its share is given back here, leaving the structure's share for the release.
		plq_request_unhold(score_request, cfg->buffer_count * sizeof(*buffers));
		ret = -ENOMEM;
		goto err_put;
	}
	// Attached before the records are filled in, so that from here on err_put frees the array and
	// whatever it has gathered.
	score_request->buffers = buffers;
	score_request->buffer_count = cfg->buffer_count;
	/* Straight into the array: no second copy of the records to count. */
	for (i = 0; i < cfg->buffer_count; i++) {
		if (copy_from_user(&buffers[i].rec, &records[i], sizeof(buffers[i].rec))) {
			dev_err(dev, "copying %llu buffers failed\n", cfg->buffer_count);
			ret = -EFAULT;
			goto err_put;
		}
	}

	ret = plq_check_buffers(score_request, buffers);
	if (ret)
		goto err_put;

	/* The list's reference; the work is queued under the lock so that a deletion cancels it. */
	mutex_lock(&plq_priv->reqlist_lock);
	// Counts listed requests, including finished ones nobody has collected, so a file has to wait
	// for its results to make room for more.
	if (file_priv->nr_requests >= PLQ_MAX_FILE_REQUESTS) {
		mutex_unlock(&plq_priv->reqlist_lock);
		dev_err(dev, "too many uncollected requests\n");
		ret = -EBUSY;
		goto err_put;
	}
	kref_get(&score_request->kref);
	file_priv->nr_requests++;
	list_add_tail(&score_request->link, &plq_priv->request_list);
	queue_work(plq_priv->request_wq, &score_request->work);
	mutex_unlock(&plq_priv->reqlist_lock);

	*request_id = score_request->request_id;
	// Drops the creator's reference. The id was read beforehand because another thread may already
	// have deleted the request, making this the last reference.
	plq_request_put(score_request);
	return 0;

err_put:
	plq_request_put(score_request);
	return ret;
}

int plq_score_ioctl(struct file_priv *file_priv, void __user *arg)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	struct plq_score_cfg cfg;
	u64 request_id;
	int ret;

	if (copy_from_user(&cfg, arg, sizeof(cfg))) {
		dev_err(dev, "could not copy score ioctl config from user\n");
		return -EFAULT;
	}
	ret = plq_validate_score_config(plq_priv, &cfg);
	if (ret) {
		dev_err(dev, "request not valid\n");
		return ret;
	}
	ret = plq_enqueue_request(file_priv, &cfg, &request_id);
	if (ret) {
		dev_err(dev, "could not enqueue score request %d\n", ret);
		return ret;
	}
	// The id goes back in the same structure; user space passes it to the wait ioctl to collect
	// the result.
	cfg.request_id = request_id;
	if (copy_to_user(arg, &cfg, sizeof(cfg))) {
		dev_err(dev, "could not copy score ioctl status to user\n");
		return -EFAULT;
	}
	return 0;
}

static int plq_apply_patches(struct plq_req_buffer *b)
{
	struct plq_memory_object *mo = b->mo;
	u8 *vaddr, *base;
	u64 i;
	int ret = 0;

	vaddr = vmap(mo->pages, mo->num_pinned, VM_MAP, PAGE_KERNEL);
	if (!vaddr)
		return -ENOMEM;
	// The mapping starts at a page boundary, so the buffer's offset inside its first page is
	// added. With 4096-byte pages, a buffer at offset 5000 begins 904 bytes into the mapping.
	base = vaddr + b->rec.offset % PLQ_PAGE_SIZE;
	for (i = 0; i < b->rec.patch_count && !ret; i++) {
		const struct plq_patch *p = &b->patches[i];
		u8 *dst = base + p->offset;

		switch (p->size) {
		case 1:
			*dst = p->value;
			break;
		case 2:
			// The value is stored in little-endian order whatever the CPU's own order, and dst
			// need not be aligned because patch offsets are not required to be.
			put_unaligned_le16(p->value, dst);
			break;
		case 4:
			put_unaligned_le32(p->value, dst);
			break;
		case 8:
			put_unaligned_le64(p->value, dst);
			break;
		case 0:
			ret = -EFAULT;
			break;
		default:
			ret = -EINVAL;
			break;
		}
	}
	vunmap(vaddr);
	return ret;
}

/* Mode 0: the 8 bytes at a position in the request's buffer space become the start data. */
static int plq_copy_start_data(struct score_request *score_request, void *start_data)
{
	struct device *dev = plq_dev(score_request->plq_priv);
	u64 position = score_request->cfg.start, base = 0, share, i;
	struct plq_memory_object *mo;
	u8 *vaddr;

	// Finds the buffer that contains the position by walking their shares of the space. With
	// shares of 4096 and 8192, position 5000 skips the first (base becomes 4096) and lands 904
	// bytes into the second.
	for (i = 0; i < score_request->buffer_count; i++) {
		struct plq_req_buffer *b = &score_request->buffers[i];

		share = plq_buffer_get_size(b->rec.offset, b->rec.size);
		if (position - base < share)
			break;
		base += share;
	}
	/* The 8 bytes must lie within the pages mapped for that buffer. */
	if (i == score_request->buffer_count || share < 8 || position - base > share - 8) {
		dev_err(dev, "invalid start offset %llu\n", position);
		return -EINVAL;
	}

	mo = score_request->buffers[i].mo;
	if (!mo->pages)
		return -EFAULT;
	vaddr = vmap(mo->pages, mo->num_pinned, VM_MAP, PAGE_KERNEL);
	if (!vaddr)
		return -EFAULT;
	memcpy(start_data, vaddr + (position - base), 8);
	vunmap(vaddr);
	return 0;
}

static void plq_start_scoring(struct plq_priv *plq_priv, const struct plq_score_cfg *cfg)
{
	u32 ctrl = plq_reg_read(plq_priv, PLQ_REG_CONTROL);

	// Bits in the keep mask survive and the rest are rebuilt from the configuration. For example,
	// option 3 is cut to its lowest bit and gives 0x2, and mode 1 gives 0x20 before its mask is
	// applied.
	ctrl = (ctrl & PLQ_CTRL_KEEP_MASK) | ((cfg->stats & 0xF) << PLQ_CTRL_STATS_SHIFT) |
	       ((cfg->option & 1) << 1) | ((cfg->mode << 5) & PLQ_CTRL_MODE_MASK) |
	       PLQ_CTRL_SET_AT_START;
	plq_reg_write(plq_priv, PLQ_REG_CONTROL, ctrl);
}

static void plq_put_buffer_pages(struct score_request *score_request, u64 count)
{
	// Goes backwards over the first count buffers, so count 3 handles indexes 2, 1 and 0, and
	// count 0 does nothing.
	while (count--) {
		struct plq_memory_object *mo = score_request->buffers[count].mo;

		mutex_lock(&mo->page_lock);
		if (mo->pages)
			mo->ops->put_pages(mo);
		mutex_unlock(&mo->page_lock);
	}
}

/* Releases the request's buffers: their pages, patch copies and memory objects. */
static void plq_release_buffers(struct score_request *score_request, u64 pinned)
{
	struct plq_req_buffer *buffers;
	u64 count;

	// The pages go first: this step still reads the array that the detach takes away, and needs
	// the memory objects whose references are dropped last.
	plq_put_buffer_pages(score_request, pinned);
	plq_detach_buffers(score_request, &buffers, &count);
	plq_free_buffers(score_request, buffers, count);
}

static int plq_score(struct score_request *score_request)
{
	struct plq_priv *plq_priv = score_request->plq_priv;
	void *desc = plq_priv->mmu.desc;
	u64 i;
	int ret;

	for (i = 0; i < score_request->buffer_count; i++) {
		struct plq_req_buffer *b = &score_request->buffers[i];
		struct plq_memory_object *mo = b->mo;

		mutex_lock(&mo->page_lock);
		ret = mo->ops->get_pages(mo, b->rec.offset, b->rec.size);
		mutex_unlock(&mo->page_lock);
		if (ret)
			goto err;
		if (b->patches) {
			// Patches are written after the pages are present, as they go through a kernel mapping
			// of those pages. The copies are freed straight away whether or not this succeeded, as
			// they are not needed again.
			ret = plq_apply_patches(b);
			plq_free_patches(score_request, b);
			if (ret) {
				// This buffer already has its pages, so it is counted in before the error path
				// releases the first i buffers. When get_pages() fails, i is left alone and the
				// failing buffer is skipped.
				i++;
				goto err;
			}
		}
		plq_mmu_add(plq_priv, mo);
	}

	if (score_request->cfg.mode == 1) {
		// Mode 1 takes its start data from the configuration: 4 bytes of start followed by the low
		// 16 bits of layer_count. Mode 0 reads 8 bytes out of the request's own buffers instead.
		put_unaligned_le32(score_request->cfg.start, desc + PLQ_DESC_START_DATA);
		put_unaligned_le16(score_request->cfg.layer_count & 0xFFFF,
				   desc + PLQ_DESC_START_DATA + 4);
	} else {
		ret = plq_copy_start_data(score_request, desc + PLQ_DESC_START_DATA);
		if (ret)
			goto err;
	}

	// The register takes the descriptor's address without its low 12 bits, so 0x12345000 is
	// written as 0x12345. It is set before the start, which makes the device use it.
	plq_reg_write(plq_priv, PLQ_REG_DESC_BASE, (u32)(plq_priv->mmu.desc_dma >> 12));
	plq_start_scoring(plq_priv, &score_request->cfg);
	return 0;

err:
	/* Nothing of a failed request stays mapped: the next one starts at device address 0. */
	plq_mmu_clear(plq_priv);
	plq_release_buffers(score_request, i);
	return ret;
}

static int plq_parse_hw_status(struct plq_priv *plq_priv, u32 status)
{
	// Errors are tested first, so a status with both error and completed bits counts as -EIO. With
	// neither, as can happen after a timeout, the result is -ENODATA.
	if (status & PLQ_STS_ERRORS)
		return -EIO;
	if (status & PLQ_STS_COMPLETED)
		return 0;
	dev_err(plq_dev(plq_priv), "PLQ not completed, status: %#x\n", status);
	return -ENODATA;
}

static bool plq_hw_perf_enabled(struct plq_priv *plq_priv)
{
	return plq_reg_read(plq_priv, PLQ_REG_CONTROL) & PLQ_CTRL_STATS_MASK;
}

static void plq_abort_hw(struct plq_priv *plq_priv)
{
	u64 start;

	if (plq_reg_read(plq_priv, PLQ_REG_STATUS) & PLQ_STS_WRITE_BACK)
		plq_reg_write(plq_priv, PLQ_REG_STATUS, PLQ_STS_WRITE_BACK);
	plq_reg_read(plq_priv, PLQ_REG_STATUS);
	plq_reg_write(plq_priv, PLQ_REG_CONTROL,
		      plq_reg_read(plq_priv, PLQ_REG_CONTROL) | PLQ_CTRL_ABORT);

	// The polling is bounded to 1000000 ns, or 1 ms, so that a device that does not respond cannot
	// hold the worker here forever.
	start = ktime_get_ns();
	while (plq_reg_read(plq_priv, PLQ_REG_STATUS) & PLQ_STS_COMPLETED) {
		if (ktime_get_ns() - start > PLQ_ABORT_TIMEOUT_NS) {
			dev_err(plq_dev(plq_priv), "abort did not complete\n");
			break;
		}
		cpu_relax();
	}
}

static void plq_runtime_put(struct plq_priv *plq_priv)
{
	int ret = pm_runtime_put(plq_dev(plq_priv));

	if (ret < 0)
		dev_warn(plq_dev(plq_priv), "pm_runtime_put() failed: %d\n", ret);
}

static void plq_request_process(struct work_struct *work)
{
	struct score_request *score_request = container_of(work, struct score_request, work);
	struct plq_priv *plq_priv = score_request->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	u32 status;
	int ret;

	WRITE_ONCE(score_request->state, PLQ_REQ_ACTIVE);
	score_request->drv_start = ktime_get_ns();

	ret = pm_runtime_get_sync(dev);
	// -EACCES means runtime power management is disabled for the device, so the request goes
	// ahead.
	if (ret < 0 && ret != -EACCES) {
		dev_warn(dev, "pm_runtime_get_sync() failed: %d\n", ret);
		// pm_runtime_get_sync() raises the usage count even when it fails, so the count is lowered
		// again without triggering an idle check.
		pm_runtime_put_noidle(dev);
		score_request->status = -ENODEV;
		goto done;
	}

	// Set before the hardware is started, so that a completion arriving at once is not overwritten
	// and then waited for in vain.
	WRITE_ONCE(plq_priv->dev_busy, true);
	ret = plq_score(score_request);
	if (ret) {
		plq_runtime_put(plq_priv);
		score_request->status = ret;
		goto done;
	}

	score_request->hw_start = ktime_get_ns();
	// A timeout does not end the request here: the status register is still read and decides the
	// result.
	if (!wait_event_timeout(plq_priv->dev_busy_waitq, !READ_ONCE(plq_priv->dev_busy),
				plq_priv->recovery_timeout))
		dev_warn(dev, "hardware timeout occurred\n");

	status = plq_reg_read(plq_priv, PLQ_REG_STATUS);
	plq_priv->last_hw_status = status;
	score_request->hw_status = status;
	score_request->hw_completed = ktime_get_ns();
	score_request->status = plq_parse_hw_status(plq_priv, status);
	// The counters are read while the runtime reference is still held, and only if the status says
	// they are valid; otherwise they keep the zeros from allocation.
	if (plq_hw_perf_enabled(plq_priv)) {
		if (status & PLQ_STS_STATS_VALID) {
			score_request->hw_perf_total = plq_reg_read(plq_priv, PLQ_REG_PERF_TOTAL);
			score_request->hw_perf_stall = plq_reg_read(plq_priv, PLQ_REG_PERF_STALL);
		} else {
			dev_warn(dev, "PLQ statistics missing\n");
		}
	}

	plq_abort_hw(plq_priv);
	plq_runtime_put(plq_priv);
	plq_release_buffers(score_request, score_request->buffer_count);
	plq_mmu_clear(plq_priv);

done:
	score_request->drv_completed = ktime_get_ns();
	// Pairs with the acquire in plq_request_done(): a waiter that sees the done state also sees
	// the times, counters and status written before it. Those fields must therefore be filled in
	// before this line.
	smp_store_release(&score_request->state, PLQ_REQ_DONE);
	wake_up_all(&score_request->waitq);
}

static bool plq_request_done(struct score_request *score_request)
{
	return smp_load_acquire(&score_request->state) == PLQ_REQ_DONE;
}

int plq_wait_ioctl(struct file_priv *file_priv, void __user *arg)
{
	struct plq_priv *plq_priv = file_priv->plq_priv;
	struct device *dev = plq_dev(plq_priv);
	struct score_request *score_request;
	struct plq_wait wait;
	int ret;

	if (!plq_device_enter(plq_priv))
		return -ENODEV;
	if (copy_from_user(&wait, arg, sizeof(wait))) {
		dev_err(dev, "could not copy wait ioctl data from user\n");
		ret = -EFAULT;
		goto out;
	}

	score_request = plq_find_request_by_id(plq_priv, wait.request_id);
	if (!score_request) {
		dev_err(dev, "could not find request with id: %llu\n", wait.request_id);
		ret = -EINVAL;
		goto out;
	}
	// Ids are looked up across all files, so a request belonging to another file is refused here
	// with the same -EINVAL as an unknown id.
	if (score_request->file_priv != file_priv) {
		plq_request_put(score_request);
		ret = -EINVAL;
		goto out;
	}

	// A timeout of 0 turns the call into a poll: an unfinished request gives -EBUSY at once,
	// without sleeping.
	if (!plq_request_done(score_request) && wait.timeout) {
		/* Sleeps outside the device, which may go meanwhile: that wakes the sleeper too. */
		plq_device_exit(plq_priv);
		wait_event_interruptible_timeout(score_request->waitq,
						 plq_request_done(score_request) ||
						 READ_ONCE(score_request->deleted) ||
						 READ_ONCE(plq_priv->gone),
						 msecs_to_jiffies(wait.timeout));
		if (!plq_device_enter(plq_priv)) {
			plq_request_put(score_request);
			// Returns directly instead of going through out, because the device was already left
			// before the sleep and must not be exited twice.
			return -ENODEV;
		}
	}
	/* Deleted before it ran (its memory was freed): gone, as when the device goes. */
	if (!plq_request_done(score_request) && READ_ONCE(score_request->deleted)) {
		plq_request_put(score_request);
		ret = -ENODEV;
		goto out;
	}
	// Reached when the time ran out, and also when a signal ended the sleep. The request stays
	// listed, so user space can wait for it again.
	if (!plq_request_done(score_request)) {
		dev_err(dev, "request timed out, id: %llu\n", wait.request_id);
		plq_request_put(score_request);
		ret = -EBUSY;
		goto out;
	}

	// The low half of the id is replaced by the hardware status on the way out: id 5 with status
	// 0x2 comes back as 0x2. User space must set the id again before reusing the structure.
	wait.request_id = (wait.request_id & ~0xFFFFFFFFULL) | score_request->hw_status;
	wait.drv_start = score_request->drv_start;
	wait.hw_start = score_request->hw_start;
	wait.hw_completed = score_request->hw_completed;
	wait.drv_completed = score_request->drv_completed;
	wait.hw_perf_total = score_request->hw_perf_total;
	wait.hw_perf_stall = score_request->hw_perf_stall;
	ret = score_request->status;

	// The results are copied to the local structure first. This call drops the list's reference
	// and the next line the one from the lookup, after which the request may be gone.
	plq_delete_request_if_listed(score_request);
	plq_request_put(score_request);

	if (copy_to_user(arg, &wait, sizeof(wait))) {
		dev_err(dev, "could not copy wait ioctl status to user\n");
		ret = -EFAULT;
	}
out:
	plq_device_exit(plq_priv);
	return ret;
}
