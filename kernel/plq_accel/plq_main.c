// SPDX-License-Identifier: GPL-2.0
/*
 * plq_accel: PCI binding, probe, runtime power management, interrupt and character device of the
 * scoring accelerator.
 */
#include <linux/atomic.h>
#include <linux/build_bug.h>
#include <linux/cred.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/log2.h>
#include <linux/module.h>
#include <linux/pm_runtime.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "kcompat.h"
#include "plq_accel.h"

static_assert(sizeof(union plq_getparam) == 8);
static_assert(sizeof(struct plq_userptr) == 16);
static_assert(sizeof(struct plq_score_cfg) == 32);
static_assert(sizeof(struct plq_buffer) == 40);
static_assert(sizeof(struct plq_patch) == 24);
static_assert(sizeof(struct plq_wait) == 56);
static_assert(PLQ_IOCTL_GETPARAM == 0xC0084301);
static_assert(PLQ_IOCTL_USERPTR == 0xC0104302);
static_assert(PLQ_IOCTL_FREE == 0xC0084303);
static_assert(PLQ_IOCTL_SCORE == 0xC0204304);
static_assert(PLQ_IOCTL_WAIT == 0xC0384305);

#define PLQ_DEV_INFO(name, id, layers)                                          \
	static const struct plq_dev_info name = {                               \
		.device_id = (id),                                              \
		.page_tables = 64,                                              \
		.pt_entries = 1024,                                             \
		.max_layers = (layers),                                         \
		.max_buffer_bytes = 0x10000000,                                 \
		.reserved0 = 0,                                                 \
		.reserved1 = 256,                                               \
		.reserved2 = 256,                                               \
		.desc_size = 0x310,                                             \
		.reserved3 = 4,                                                 \
		.reserved4 = 12,                                                \
		.reserved5 = 256,                                               \
	}

PLQ_DEV_INFO(bovra_dev_info, 0x5A11, 1024);
PLQ_DEV_INFO(dusko_dev_info, 0x4511, 1024);
PLQ_DEV_INFO(fenwy_dev_info, 0x3190, 1024);
PLQ_DEV_INFO(hulmo_dev_info, 0x8A11, 1024);
PLQ_DEV_INFO(lomby_dev_info, 0x4E11, 4096);
PLQ_DEV_INFO(merzo_dev_info, 0x9A11, 4096);
PLQ_DEV_INFO(nudra_dev_info, 0x4C11, 4096);
PLQ_DEV_INFO(pexil_dev_info, 0x464F, 4096);
PLQ_DEV_INFO(sovik_dev_info, 0xA74F, 4096);

/*
 * The id table's driver data is an index into this array (not a pointer), so that a device id
 * added at run time through the driver's new_id attribute can name a generation too.
 */
static const struct plq_dev_info *const plq_dev_infos[] = {
	&bovra_dev_info, &dusko_dev_info, &fenwy_dev_info, &hulmo_dev_info, &lomby_dev_info,
	&merzo_dev_info, &nudra_dev_info, &pexil_dev_info, &sovik_dev_info,
};

#define PLQ_PCI_ID(id, index) { PCI_VDEVICE(INTEL, (id)), .driver_data = (index) }

static const struct pci_device_id plq_pci_ids[] = {
	PLQ_PCI_ID(0x5A11, 0), PLQ_PCI_ID(0x4511, 1), PLQ_PCI_ID(0x3190, 2),
	PLQ_PCI_ID(0x8A11, 3), PLQ_PCI_ID(0x4E11, 4), PLQ_PCI_ID(0x9A11, 5),
	PLQ_PCI_ID(0x4C11, 6), PLQ_PCI_ID(0x464F, 7), PLQ_PCI_ID(0xA74F, 8),
	{ }
};
MODULE_DEVICE_TABLE(pci, plq_pci_ids);

static atomic_t plq_dev_count = ATOMIC_INIT(0);

static u32 plq_device_type(u32 device_id)
{
	switch (device_id) {
	case 0x5A11:
		return 0x09;
	case 0x4511:
	case 0x3190:
	case 0x8A11:
		return 0x10;
	case 0x4E11:
	case 0x9A11:
	case 0x4C11:
		return 0x20;
	case 0x464F:
	case 0xA74F:
		return 0x30;
	default:
		return 0;
	}
}

static irqreturn_t plq_interrupt(int irq, void *data)
{
	struct plq_priv *plq_priv = data;

	WRITE_ONCE(plq_priv->dev_busy, false);
	wake_up(&plq_priv->dev_busy_waitq);
	return IRQ_HANDLED;
}

static int plq_getparam_ioctl(struct plq_priv *plq_priv, void __user *arg)
{
	struct device *dev = &plq_priv->parent->dev;
	union plq_getparam gp;

	if (copy_from_user(&gp, arg, sizeof(gp))) {
		dev_err(dev, "could not copy getparam ioctl data from user\n");
		return -EFAULT;
	}

	switch (gp.param) {
	case PLQ_PARAM_DEVICE_ID:
		gp.value = plq_priv->info.device_id;
		break;
	case PLQ_PARAM_RECOVERY_TIMEOUT:
		gp.value = jiffies_to_msecs(plq_priv->recovery_timeout) / 1000;
		break;
	case PLQ_PARAM_DEVICE_TYPE:
		gp.value = plq_device_type(plq_priv->info.device_id);
		break;
	case PLQ_PARAM_PARAM4:
		gp.value = plq_priv->param4;
		break;
	default:
		dev_err(dev, "unknown parameter id %llu\n", gp.param);
		return -EINVAL;
	}

	if (copy_to_user(arg, &gp, sizeof(gp))) {
		dev_err(dev, "could not copy getparam ioctl status to user\n");
		return -EFAULT;
	}
	return 0;
}

/* Starts a use of the device: false when it is gone, else it stays until plq_device_exit(). */
bool plq_device_enter(struct plq_priv *plq_priv)
{
	down_read(&plq_priv->gone_lock);
	if (!plq_priv->gone)
		return true;
	up_read(&plq_priv->gone_lock);
	return false;
}

void plq_device_exit(struct plq_priv *plq_priv)
{
	up_read(&plq_priv->gone_lock);
}

/* What a user's record costs, counted in its own share and the device's hold. */
#define PLQ_USER_COST roundup_pow_of_two(sizeof(struct plq_user))

static struct plq_user *plq_find_user(struct plq_priv *plq_priv, kuid_t uid)
{
	struct plq_user *user;

	list_for_each_entry(user, &plq_priv->user_list, link)
		if (uid_eq(user->uid, uid))
			return user;
	return NULL;
}

/*
 * Counts bytes for the user uid in its share and in the device's hold: false, counting nothing,
 * when they do not fit in either. *userp is the user charged: found (or made) when NULL, else the
 * user an earlier charge of the same holder found, which that charge keeps.
 */
bool plq_hold(struct plq_priv *plq_priv, kuid_t uid, struct plq_user **userp, size_t bytes)
{
	struct plq_user *user = *userp, *fresh = NULL;
	size_t user_held, cost = bytes;
	bool fits;

	if (!user) {
		/* Allocated first, outside the lock, and dropped when the user has a record. */
		fresh = kzalloc(sizeof(*fresh), GFP_KERNEL_ACCOUNT);
		if (!fresh)
			return false;
	}
	mutex_lock(&plq_priv->user_lock);
	if (!user)
		user = plq_find_user(plq_priv, uid);
	if (user) {
		user_held = user->held;
	} else {
		user_held = 0;
		cost += PLQ_USER_COST;
	}
	fits = user_held + cost <= PLQ_USER_HOLD_BYTES &&
	       atomic_long_read(&plq_priv->held) + cost <= PLQ_DEVICE_HOLD_BYTES;
	if (fits) {
		if (!user) {
			user = fresh;
			fresh = NULL;
			user->uid = uid;
			list_add_tail(&user->link, &plq_priv->user_list);
		}
		user->held += cost;
		atomic_long_add(cost, &plq_priv->held);
		*userp = user;
	}
	mutex_unlock(&plq_priv->user_lock);
	kfree(fresh);
	return fits;
}

/* Gives back bytes counted for a user; its record goes when it holds nothing else. */
void plq_unhold(struct plq_priv *plq_priv, struct plq_user *user, size_t bytes)
{
	if (!user || !bytes)
		return;
	mutex_lock(&plq_priv->user_lock);
	user->held -= bytes;
	atomic_long_sub(bytes, &plq_priv->held);
	if (user->held == PLQ_USER_COST) {
		list_del(&user->link);
		atomic_long_sub(PLQ_USER_COST, &plq_priv->held);
	} else {
		user = NULL;
	}
	mutex_unlock(&plq_priv->user_lock);
	kfree(user);
}

static long plq_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct file_priv *file_priv = file->private_data;
	struct plq_priv *plq_priv;
	void __user *argp = (void __user *)arg;
	long ret;

	if (!file_priv || !file_priv->plq_priv)
		return -ENODEV;
	plq_priv = file_priv->plq_priv;
	/* The wait ioctl enters the device by itself: it leaves it while it sleeps. */
	if (cmd == PLQ_IOCTL_WAIT)
		return plq_wait_ioctl(file_priv, argp);
	if (!plq_device_enter(plq_priv))
		return -ENODEV;

	switch (cmd) {
	case PLQ_IOCTL_GETPARAM:
		ret = plq_getparam_ioctl(plq_priv, argp);
		break;
	case PLQ_IOCTL_USERPTR:
		ret = plq_map_memory(file_priv, argp);
		break;
	case PLQ_IOCTL_FREE:
		ret = plq_free_memory(file_priv, arg);
		break;
	case PLQ_IOCTL_SCORE:
		ret = plq_score_ioctl(file_priv, argp);
		break;
	default:
		dev_warn(&plq_priv->parent->dev, "wrong ioctl %#x\n", cmd);
		ret = -EINVAL;
		break;
	}
	plq_device_exit(plq_priv);
	return ret;
}

static void plq_priv_release(struct kref *kref)
{
	struct plq_priv *plq_priv = container_of(kref, struct plq_priv, kref);

	pci_dev_put(plq_priv->parent);
	kfree(plq_priv);
}

static void plq_priv_put(void *data)
{
	struct plq_priv *plq_priv = data;

	kref_put(&plq_priv->kref, plq_priv_release);
}

static int plq_open(struct inode *inode, struct file *file)
{
	struct plq_priv *plq_priv = container_of(file->private_data, struct plq_priv, misc);
	struct file_priv *file_priv;

	file_priv = kzalloc(sizeof(*file_priv), GFP_KERNEL_ACCOUNT);
	if (!file_priv)
		return -ENOMEM;

	/* Opens run under the misc device's lock: none starts after the misc device is gone. */
	kref_get(&plq_priv->kref);
	file_priv->file = file;
	file_priv->uid = file->f_cred->uid;
	file_priv->plq_priv = plq_priv;
	INIT_LIST_HEAD(&file_priv->memory_list);
	mutex_init(&file_priv->memlist_lock);

	mutex_lock(&plq_priv->flist_lock);
	list_add_tail(&file_priv->link, &plq_priv->file_list);
	mutex_unlock(&plq_priv->flist_lock);

	file->private_data = file_priv;
	return 0;
}

static int plq_release(struct inode *inode, struct file *file)
{
	struct file_priv *file_priv = file->private_data;
	struct plq_priv *plq_priv;

	if (!file_priv)
		return 0;
	plq_priv = file_priv->plq_priv;

	/* Requests first: they use the file's memory objects until they are gone. */
	plq_delete_file_requests(file_priv);
	plq_release_file_memory(file_priv);

	mutex_lock(&plq_priv->flist_lock);
	list_del(&file_priv->link);
	mutex_unlock(&plq_priv->flist_lock);

	kfree(file_priv);
	file->private_data = NULL;
	plq_priv_put(plq_priv);
	return 0;
}

static const struct file_operations plq_file_ops = {
	.owner = THIS_MODULE,
	.open = plq_open,
	.release = plq_release,
	.unlocked_ioctl = plq_ioctl,
};

static void plq_idr_destroy(void *data)
{
	idr_destroy(data);
}

static void plq_wq_destroy(void *data)
{
	destroy_workqueue(data);
}

/*
 * The device goes: no more opens, ioctls of the files still open fail with -ENODEV, and their
 * requests and memory objects are dropped now, while the interrupt, work queue, DMA memory and
 * registers are still there (a running request is waited for, as at close). The files keep the
 * device record until they are closed.
 */
static void plq_unplug(void *data)
{
	struct plq_priv *plq_priv = data;
	struct file_priv *file_priv;

	misc_deregister(&plq_priv->misc);

	down_write(&plq_priv->gone_lock);
	plq_priv->gone = true;
	up_write(&plq_priv->gone_lock);

	mutex_lock(&plq_priv->flist_lock);
	list_for_each_entry(file_priv, &plq_priv->file_list, link) {
		plq_delete_file_requests(file_priv);
		plq_release_file_memory(file_priv);
	}
	mutex_unlock(&plq_priv->flist_lock);
}

static int plq_probe(struct pci_dev *pdev, const struct plq_dev_info *info, void __iomem *iobase,
		     int irq)
{
	struct device *dev = &pdev->dev;
	struct plq_priv *plq_priv;
	int ret;

	plq_priv = kzalloc(sizeof(*plq_priv), GFP_KERNEL);
	if (!plq_priv)
		return -ENOMEM;
	kref_init(&plq_priv->kref);
	init_rwsem(&plq_priv->gone_lock);
	plq_priv->parent = pci_dev_get(pdev);
	/* Registered first, so that probe's reference goes after everything device-managed. */
	ret = devm_add_action_or_reset(dev, plq_priv_put, plq_priv);
	if (ret)
		return ret;

	plq_priv->index = atomic_inc_return(&plq_dev_count) - 1;
	plq_priv->recovery_timeout = PLQ_RECOVERY_TIMEOUT;
	plq_priv->iobase = iobase;
	plq_priv->info = *info;

	ret = snprintf(plq_priv->name, sizeof(plq_priv->name), PLQ_DRV_NAME "%u", plq_priv->index);
	if (ret < 0 || ret >= sizeof(plq_priv->name))
		return -ENOMEM;

	ret = dma_set_mask_and_coherent(dev, DMA_BIT_MASK(64));
	if (ret)
		ret = dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32));
	if (ret) {
		dev_err(dev, "dma_set_mask error: %d\n", ret);
		return ret;
	}

	ret = plq_model_probe(plq_priv);
	if (ret)
		return ret;

	plq_priv->param4 = plq_reg_read(plq_priv, PLQ_REG_PARAM4);

	ret = plq_mmu_alloc(plq_priv);
	if (ret) {
		dev_err(dev, "mmu allocation failed\n");
		return ret;
	}

	mutex_init(&plq_priv->mmu_lock);
	idr_init(&plq_priv->memory_idr);
	ret = devm_add_action_or_reset(dev, plq_idr_destroy, &plq_priv->memory_idr);
	if (ret) {
		dev_err(dev, "could not add devm action for idr\n");
		return ret;
	}
	mutex_init(&plq_priv->memidr_lock);
	mutex_init(&plq_priv->flist_lock);
	INIT_LIST_HEAD(&plq_priv->file_list);
	atomic_set(&plq_priv->request_count, 0);
	mutex_init(&plq_priv->reqlist_lock);
	INIT_LIST_HEAD(&plq_priv->request_list);
	mutex_init(&plq_priv->user_lock);
	INIT_LIST_HEAD(&plq_priv->user_list);
	init_waitqueue_head(&plq_priv->dev_busy_waitq);

	plq_priv->request_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, plq_priv->name);
	if (!plq_priv->request_wq) {
		dev_err(dev, "could not create %s workqueue\n", plq_priv->name);
		return -EFAULT;
	}
	ret = devm_add_action_or_reset(dev, plq_wq_destroy, plq_priv->request_wq);
	if (ret) {
		dev_err(dev, "could not add devm action for %s workqueue\n", plq_priv->name);
		return ret;
	}

	ret = devm_request_irq(dev, irq, plq_interrupt, IRQF_SHARED, plq_priv->name, plq_priv);
	if (ret) {
		dev_err(dev, "could not register for interrupt\n");
		return ret;
	}

	plq_priv->misc.minor = MISC_DYNAMIC_MINOR;
	plq_priv->misc.name = plq_priv->name;
	plq_priv->misc.fops = &plq_file_ops;
	plq_priv->misc.mode = 0666;
	plq_priv->misc.parent = dev;
	ret = misc_register(&plq_priv->misc);
	if (ret) {
		dev_err(dev, "misc device %s registering failed. errcode: %d\n", plq_priv->name, ret);
		return ret;
	}
	ret = devm_add_action_or_reset(dev, plq_unplug, plq_priv);
	if (ret) {
		dev_err(dev, "could not add devm action for %s misc deregister\n", plq_priv->name);
		return ret;
	}

	pci_set_drvdata(pdev, plq_priv);

	ret = plq_model_publish(plq_priv);
	if (ret)
		return ret;

	/*
	 * Runtime power management. The usage count the PCI core holds during probe is dropped here
	 * and taken back in plq_pci_remove(), before the PCI core drops its own reference on unbind.
	 */
	pm_runtime_set_autosuspend_delay(dev, PLQ_AUTOSUSPEND_DELAY_MS);
	pm_runtime_use_autosuspend(dev);
	pm_runtime_mark_last_busy(dev);
	pm_runtime_allow(dev);
	pm_runtime_put_noidle(dev);
	return 0;
}

static void plq_free_irq_vectors(void *data)
{
	pci_free_irq_vectors(data);
}

static int plq_pci_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct device *dev = &pdev->dev;
	void __iomem *iobase;
	int ret, irq;

	if (id->driver_data >= ARRAY_SIZE(plq_dev_infos))
		return -EINVAL;

	ret = pcim_enable_device(pdev);
	if (ret) {
		dev_err(dev, "pci device can't be enabled\n");
		return ret;
	}

	iobase = kc_pcim_iomap_region(pdev, 0, PLQ_DRV_NAME);
	if (IS_ERR(iobase)) {
		dev_err(dev, "cannot iomap regions\n");
		return PTR_ERR(iobase);
	}
	pci_set_master(pdev);

	ret = pci_alloc_irq_vectors(pdev, 1, 1, PCI_IRQ_ALL_TYPES);
	if (ret < 0) {
		dev_err(dev, "could not get irq number\n");
		return -EIO;
	}
	ret = devm_add_action_or_reset(dev, plq_free_irq_vectors, pdev);
	if (ret)
		return ret;
	irq = pci_irq_vector(pdev, 0);
	if (irq < 0) {
		dev_err(dev, "could not get irq number\n");
		return -EIO;
	}

	ret = plq_probe(pdev, plq_dev_infos[id->driver_data], iobase, irq);
	if (ret) {
		dev_err(dev, "could not initialize device\n");
		return ret;
	}
	return 0;
}

/*
 * Ends the files' use of the device first (plq_unplug, which otherwise runs as a managed action
 * when probe fails after registering the misc device), before the managed actions free what their
 * requests use.
 *
 * Then undoes what probe did to runtime power management: forbid it again and take back the usage
 * count probe dropped, so that the PCI core's own drop on unbind does not underflow it and a later
 * bind starts from the state the PCI core set up.
 */
static void plq_pci_remove(struct pci_dev *pdev)
{
	devm_release_action(&pdev->dev, plq_unplug, pci_get_drvdata(pdev));
	pm_runtime_forbid(&pdev->dev);
	pm_runtime_get_noresume(&pdev->dev);
}

static int __maybe_unused plq_runtime_suspend(struct device *dev)
{
	struct plq_priv *plq_priv = dev_get_drvdata(dev);

	plq_reg_read(plq_priv, PLQ_REG_PM);
	return 0;
}

static int __maybe_unused plq_runtime_resume(struct device *dev)
{
	struct plq_priv *plq_priv = dev_get_drvdata(dev);

	plq_reg_read(plq_priv, PLQ_REG_PM);
	return 0;
}

static const struct dev_pm_ops plq_pm = {
	SET_RUNTIME_PM_OPS(plq_runtime_suspend, plq_runtime_resume, NULL)
};

static struct pci_driver plq_pci_driver = {
	.name = PLQ_DRV_NAME,
	.id_table = plq_pci_ids,
	.probe = plq_pci_probe,
	.remove = plq_pci_remove,
	.driver = {
		.pm = &plq_pm,
	},
};

static int __init plq_init(void)
{
	int ret = plq_test_init();

	if (ret)
		return ret;
	ret = pci_register_driver(&plq_pci_driver);
	if (ret)
		plq_test_exit();
	return ret;
}

static void __exit plq_exit(void)
{
	pci_unregister_driver(&plq_pci_driver);
	plq_test_exit();
}

module_init(plq_init);
module_exit(plq_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Brevant(R) Pelquin Layer Quencher (Brevant(R) PLQ) Driver");
