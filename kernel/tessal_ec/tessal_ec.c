// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the embedded controller's core module tessal_ec: EC properties live in an
 * in-memory store instead of the controller. It creates the platform device
 * "tessal-charge-schedule" carrying the EC handle.
 *
 * debugfs, under tessal_ec/:
 *   store  read: one line per property, "<id> <byte0> <byte1> <byte2> <byte3>" in hex;
 *          write "<id> <byte0> <byte1> <byte2> <byte3>" to set one, "clear" to empty the store.
 *   calls, error, error_call  see ec_standin.h.
 * A property never set reads as four zero bytes.
 */
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ec_standin.h"
#include "tessal_ec.h"

#define TESSAL_EC_STORE_SIZE 64

// data always holds four bytes; a shorter value is padded with zeros.
struct tessal_ec_entry {
	u32 property;
	u8 data[4];
};

// lock guards store and nr. The first nr slots are in use, each with a different property, in the
// order they were first set.
static struct tessal_ec_core {
	struct mutex lock;
	struct tessal_ec_entry store[TESSAL_EC_STORE_SIZE];
	unsigned int nr;
	struct ec_standin_log log;
	struct dentry *dir;
	struct platform_device *charge_schedule;
} core;

static bool tessal_ec_valid(struct tessal_ec *ec)
{
	return ec && ec->core == &core;
}

// Looks a property up, or appends it when create is set; NULL means not found or, with create,
// that all 64 slots are taken. The caller holds core.lock and may use the entry only as long as it
// does.
static struct tessal_ec_entry *tessal_ec_find(u32 property, bool create)
{
	unsigned int i;

	for (i = 0; i < core.nr; i++)
		if (core.store[i].property == property)
			return &core.store[i];
	if (!create || core.nr == TESSAL_EC_STORE_SIZE)
		return NULL;
	core.store[core.nr].property = property;
	// The clear command only resets nr, so a reused slot can still hold old bytes.
	memset(core.store[core.nr].data, 0, sizeof(core.store[core.nr].data));
	return &core.store[core.nr++];
}

static void tessal_ec_read(u32 property, u8 data[4])
{
	struct tessal_ec_entry *entry;

	mutex_lock(&core.lock);
	entry = tessal_ec_find(property, false);
	if (entry)
		memcpy(data, entry->data, 4);
	else
		memset(data, 0, 4);
	mutex_unlock(&core.lock);
}

// Replaces all four bytes, so a shorter value clears the rest: over 11 22 33 44, the single byte
// aa leaves aa 00 00 00. length must not exceed 4, or memcpy would run past the entry; the callers
// see to that.
static int tessal_ec_store(u32 property, const u8 *data, u32 length)
{
	struct tessal_ec_entry *entry;
	int ret = 0;

	mutex_lock(&core.lock);
	entry = tessal_ec_find(property, true);
	if (entry) {
		memset(entry->data, 0, sizeof(entry->data));
		memcpy(entry->data, data, length);
	} else {
		ret = -ENOSPC;
	}
	mutex_unlock(&core.lock);
	return ret;
}

// Copies four bytes whatever msg->length says; the length only goes into the log.
int tessal_ec_get_property(struct tessal_ec *ec, struct tessal_ec_property *msg)
{
	int ret;

	if (!tessal_ec_valid(ec) || !msg)
		return -EINVAL;
	ret = ec_standin_call(&core.log, "get_property %#x %u", msg->property, msg->length);
	if (ret)
		return ret;
	tessal_ec_read(msg->property, msg->data);
	return 0;
}
EXPORT_SYMBOL_GPL(tessal_ec_get_property);

int tessal_ec_set_property(struct tessal_ec *ec, struct tessal_ec_property *msg)
{
	int ret;

	if (!tessal_ec_valid(ec) || !msg)
		return -EINVAL;
	ret = ec_standin_call(&core.log, "set_property %#x %u %02x %02x %02x %02x", msg->property,
			      msg->length, msg->data[0], msg->data[1], msg->data[2], msg->data[3]);
	if (ret)
		return ret;
	// Checked after logging, so an oversized request still shows in the log, but before the copy
	// into the four-byte entry.
	if (msg->length > sizeof(msg->data))
		return -EINVAL;
	return tessal_ec_store(msg->property, msg->data, msg->length);
}
EXPORT_SYMBOL_GPL(tessal_ec_set_property);

// Fetches the whole property and returns its first byte, so a value set with
// tessal_ec_set_property shows its data[0] here. On an error *value is left alone.
int tessal_ec_get_byte_property(struct tessal_ec *ec, u32 property, u8 *value)
{
	u8 data[4];
	int ret;

	if (!tessal_ec_valid(ec) || !value)
		return -EINVAL;
	ret = ec_standin_call(&core.log, "get_byte_property %#x", property);
	if (ret)
		return ret;
	tessal_ec_read(property, data);
	*value = data[0];
	return 0;
}
EXPORT_SYMBOL_GPL(tessal_ec_get_byte_property);

int tessal_ec_set_byte_property(struct tessal_ec *ec, u32 property, u8 value)
{
	int ret;

	if (!tessal_ec_valid(ec))
		return -EINVAL;
	ret = ec_standin_call(&core.log, "set_byte_property %#x %#04x", property, value);
	if (ret)
		return ret;
	return tessal_ec_store(property, &value, 1);
}
EXPORT_SYMBOL_GPL(tessal_ec_set_byte_property);

static int tessal_ec_store_show(struct seq_file *s, void *unused)
{
	unsigned int i;

	mutex_lock(&core.lock);
	for (i = 0; i < core.nr; i++) {
		const u8 *d = core.store[i].data;

		seq_printf(s, "%#x %02x %02x %02x %02x\n", core.store[i].property, d[0], d[1], d[2],
			   d[3]);
	}
	mutex_unlock(&core.lock);
	return 0;
}

static int tessal_ec_store_open(struct inode *inode, struct file *file)
{
	return single_open(file, tessal_ec_store_show, NULL);
}

static ssize_t tessal_ec_store_write(struct file *file, const char __user *ubuf, size_t len,
				     loff_t *ppos)
{
	unsigned int property, b[4];
	char buf[64];
	u8 data[4];
	int i, ret;

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';

	// strim cuts the newline that echo adds, which would otherwise make the comparison fail.
	if (!strcmp(strim(buf), "clear")) {
		mutex_lock(&core.lock);
		core.nr = 0;
		mutex_unlock(&core.lock);
		return len;
	}
	// %i takes the base from the prefix, while the four bytes are always hex: an id written 10 is
	// property 0xa, and 0x10 is 16.
	if (sscanf(buf, "%i %x %x %x %x", &property, &b[0], &b[1], &b[2], &b[3]) != 5)
		return -EINVAL;
	for (i = 0; i < 4; i++) {
		// Checked before narrowing, as 0x100 would become 0. Nothing is stored until all four
		// bytes have passed.
		if (b[i] > 0xff)
			return -EINVAL;
		data[i] = b[i];
	}
	ret = tessal_ec_store(property, data, sizeof(data));
	return ret ? ret : len;
}

static const struct file_operations tessal_ec_store_fops = {
	.owner = THIS_MODULE,
	.open = tessal_ec_store_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = tessal_ec_store_write,
};

static int __init tessal_ec_init(void)
{
	struct tessal_ec handle = { .core = &core };

	mutex_init(&core.lock);
	ec_standin_log_init(&core.log);

	// A driver already loaded can probe inside this call and use the store, so the lock and the
	// log are set up before it.
	core.charge_schedule = platform_device_register_data(NULL, TESSAL_EC_CHARGE_SCHEDULE_DEV,
							     PLATFORM_DEVID_NONE, &handle,
							     sizeof(handle));
	if (IS_ERR(core.charge_schedule))
		return PTR_ERR(core.charge_schedule);

	core.dir = debugfs_create_dir("tessal_ec", NULL);
	debugfs_create_file("store", 0600, core.dir, NULL, &tessal_ec_store_fops);
	ec_standin_debugfs(&core.log, core.dir);
	return 0;
}

static void __exit tessal_ec_exit(void)
{
	// The files use core.lock and the store, so they go before the rest is taken down.
	debugfs_remove_recursive(core.dir);
	platform_device_unregister(core.charge_schedule);
}

module_init(tessal_ec_init);
module_exit(tessal_ec_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Stand-in for the Tessal embedded controller core");
