/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The kernel API differences between the 5.4, 6.1 and 6.12 series that our modules meet, in one
 * place. Everything here is keyed on LINUX_VERSION_CODE.
 */
#ifndef KCOMPAT_H
#define KCOMPAT_H

#include <linux/version.h>
#include <linux/err.h>
#include <linux/mm.h>
#include <linux/pci.h>
#include <linux/sched/mm.h>

/*
 * Pinning the pages of another task's memory map for device access, and releasing them.
 * 5.4 has only get_user_pages_remote() with the task and a vma array; 5.6 brought
 * pin_user_pages_remote(), still with the task until 5.9; 6.5 dropped its vma array.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
static inline long kc_pin_user_pages_remote(struct task_struct *task, struct mm_struct *mm,
					    unsigned long start, unsigned long nr_pages,
					    unsigned int gup_flags, struct page **pages)
{
	return get_user_pages_remote(task, mm, start, nr_pages, gup_flags, pages, NULL, NULL);
}

static inline void kc_unpin_user_pages(struct page **pages, unsigned long nr_pages)
{
	while (nr_pages--)
		put_page(pages[nr_pages]);
}
#elif LINUX_VERSION_CODE < KERNEL_VERSION(5, 9, 0)
static inline long kc_pin_user_pages_remote(struct task_struct *task, struct mm_struct *mm,
					    unsigned long start, unsigned long nr_pages,
					    unsigned int gup_flags, struct page **pages)
{
	return pin_user_pages_remote(task, mm, start, nr_pages, gup_flags, pages, NULL, NULL);
}

#define kc_unpin_user_pages unpin_user_pages
#elif LINUX_VERSION_CODE < KERNEL_VERSION(6, 5, 0)
static inline long kc_pin_user_pages_remote(struct task_struct *task, struct mm_struct *mm,
					    unsigned long start, unsigned long nr_pages,
					    unsigned int gup_flags, struct page **pages)
{
	return pin_user_pages_remote(mm, start, nr_pages, gup_flags, pages, NULL, NULL);
}

#define kc_unpin_user_pages unpin_user_pages
#else
static inline long kc_pin_user_pages_remote(struct task_struct *task, struct mm_struct *mm,
					    unsigned long start, unsigned long nr_pages,
					    unsigned int gup_flags, struct page **pages)
{
	return pin_user_pages_remote(mm, start, nr_pages, gup_flags, pages, NULL);
}

#define kc_unpin_user_pages unpin_user_pages
#endif

/* The memory map's read lock: mmap_sem before 5.8, the mmap_lock helpers since. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 8, 0)
#define kc_mmap_read_lock(mm) down_read(&(mm)->mmap_sem)
#define kc_mmap_read_unlock(mm) up_read(&(mm)->mmap_sem)
#else
#define kc_mmap_read_lock(mm) mmap_read_lock(mm)
#define kc_mmap_read_unlock(mm) mmap_read_unlock(mm)
#endif

/* Unaligned little-endian access: <asm/unaligned.h> moved to <linux/unaligned.h> in 6.12. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 12, 0)
#include <asm/unaligned.h>
#else
#include <linux/unaligned.h>
#endif

/* Requesting and mapping one BAR, device-managed: pcim_iomap_region() exists from 6.11. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 11, 0)
static inline void __iomem *kc_pcim_iomap_region(struct pci_dev *pdev, int bar, const char *name)
{
	int ret = pcim_iomap_regions(pdev, 1 << bar, name);

	return ret ? IOMEM_ERR_PTR(ret) : pcim_iomap_table(pdev)[bar];
}
#else
#define kc_pcim_iomap_region(pdev, bar, name) pcim_iomap_region(pdev, bar, name)
#endif

/*
 * Platform driver remove callback: it returns int up to 6.10 and void from 6.11.
 * KC_PLATFORM_REMOVE(name, fn) defines name() calling the void function fn(pdev).
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 11, 0)
#define KC_PLATFORM_REMOVE(name, fn)                          \
	static int name(struct platform_device *pdev)       \
	{                                                     \
		fn(pdev);                                     \
		return 0;                                     \
	}
#else
#define KC_PLATFORM_REMOVE(name, fn)                          \
	static void name(struct platform_device *pdev)      \
	{                                                     \
		fn(pdev);                                     \
	}
#endif

/*
 * I2C drivers: before 6.3 the one-argument probe is .probe_new; .remove returns void from 6.1
 * (int before). KC_I2C_PROBE names the member for a probe taking only the client.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 3, 0)
#define KC_I2C_PROBE probe_new
#else
#define KC_I2C_PROBE probe
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 1, 0)
#define KC_I2C_REMOVE(name, fn)                               \
	static int name(struct i2c_client *client)          \
	{                                                     \
		fn(client);                                   \
		return 0;                                     \
	}
#else
#define KC_I2C_REMOVE(name, fn)                               \
	static void name(struct i2c_client *client)         \
	{                                                     \
		fn(client);                                   \
	}
#endif

/* Polling an IIO trigger from a threaded handler: _chained before 6.4, _nested since. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 4, 0)
#define kc_iio_trigger_poll_nested(trig) iio_trigger_poll_chained(trig)
#else
#define kc_iio_trigger_poll_nested(trig) iio_trigger_poll_nested(trig)
#endif

/* An IIO device's number: the id member on 5.4, iio_device_id() from 5.15. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 15, 0)
#define kc_iio_device_id(indio_dev) ((indio_dev)->id)
#else
#define kc_iio_device_id(indio_dev) iio_device_id(indio_dev)
#endif

/*
 * Triggered buffers: up to 5.9 a driver with its own buffer operations attaches and detaches the
 * poll function itself, through iio_triggered_buffer_postenable() and _predisable(); since 5.10
 * the IIO core does it and those helpers are gone. KC_IIO_TRIGGERED_BUFFER_POSTENABLE fills the
 * .postenable member of struct iio_buffer_setup_ops; kc_iio_triggered_buffer_predisable() is the
 * first step of a driver's own predisable.
 */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 10, 0)
#define KC_IIO_TRIGGERED_BUFFER_POSTENABLE .postenable = iio_triggered_buffer_postenable,
#define kc_iio_triggered_buffer_predisable(indio_dev) iio_triggered_buffer_predisable(indio_dev)
#else
#define KC_IIO_TRIGGERED_BUFFER_POSTENABLE
#define kc_iio_triggered_buffer_predisable(indio_dev) ((void)(indio_dev), 0)
#endif

#endif /* KCOMPAT_H */
