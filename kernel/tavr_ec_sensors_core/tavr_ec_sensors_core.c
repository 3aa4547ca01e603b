// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the embedded controller's sensors core module tavr_ec_sensors_core: the EC side
 * (sampling frequency, samples) is an in-memory store. It creates the platform device
 * "tavr-ec-sync" carrying the EC handle, and registers its sensor drivers' IIO devices with a
 * triggered buffer. The buffer also runs in software mode, without a trigger (the test kernel has
 * no sysfs or hrtimer trigger): samples handed to push-data then reach it.
 *
 * The call log names the functions a sensor driver hands over (capture at init, push-data and
 * sample-read at register) and the state's kind and location at register. Attribute reads and
 * writes made without the state's cmd_lock held are refused (-EPERM) and logged.
 *
 * debugfs, under tavr_ec_sensors_core/:
 *   store  read: "frequency <millihertz>" and "samples <s0> ... <s7>";
 *          write "frequency <millihertz>" or "sample <channel> <value>".
 *   push   write anything: hand the stored samples to the registered sensor's push-data
 *          function, as the EC's sensor events would.
 *   calls, error, error_call  see ec_standin.h.
 */
#include <linux/bitops.h>
#include <linux/debugfs.h>
#include <linux/err.h>
#include <linux/iio/buffer.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/iio/triggered_buffer.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ec_standin.h"
#include "tavr_ec_sensors_core.h"

// Pairs of whole hertz and millionths, the layout of an IIO_VAL_INT_PLUS_MICRO list: 1.0, 10.0 and
// 100.0 Hz.
static const int tavr_ec_frequencies[6] = { 1, 0, 10, 0, 100, 0 };

// lock guards frequency_mhz, samples and sensor. The address of core is also what init compares a
// device's EC handle with.
static struct tavr_ec_sensors_core {
	struct mutex lock;
	u32 frequency_mhz;
	s16 samples[TAVR_EC_SENSORS_MAX_CHANNELS];
	// The sensor the push file feeds: the first to register while the slot is empty, or NULL.
	// Later sensors register normally but leave the slot alone.
	struct iio_dev *sensor;
	struct ec_standin_log log;
	struct dentry *dir;
	struct platform_device *sync;
} core;

// Must run before tavr_ec_sensors_core_register, which uses st->capture and the name set here. It
// does not set kind, location or read_ec_sensors_data, which register logs, so the driver has to
// fill them in before it registers.
int tavr_ec_sensors_core_init(struct platform_device *pdev, struct iio_dev *indio_dev,
			      bool physical_device, tavr_ec_sensors_capture_t trigger_capture)
{
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	struct tavr_ec_sensors_ec *ec = dev_get_platdata(&pdev->dev);
	int ret;

	ret = ec_standin_call(&core.log, "init %s %d %ps", pdev->name, physical_device,
			      trigger_capture);
	if (ret)
		return ret;
	// The handle is accepted only if it points at this module's core; a refusal leaves the state
	// untouched.
	if (!ec || ec->core != &core)
		return -EINVAL;

	platform_set_drvdata(pdev, indio_dev);
	st->ec = ec;
	mutex_init(&st->cmd_lock);
	st->capture = trigger_capture;
	st->physical_device = physical_device;
	memcpy(st->frequencies, tavr_ec_frequencies, sizeof(st->frequencies));
	indio_dev->name = pdev->name;
	indio_dev->modes = INDIO_DIRECT_MODE;
	return 0;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_core_init);

// Managed action, added last in register and so run first on unbind, before the IIO device is
// unregistered. Taking core.lock waits out a push in progress; the comparison keeps a second
// sensor's removal from emptying the first one's slot.
static void tavr_ec_sensors_forget(void *data)
{
	mutex_lock(&core.lock);
	if (core.sensor == data)
		core.sensor = NULL;
	mutex_unlock(&core.lock);
}

int tavr_ec_sensors_core_register(struct device *dev, struct iio_dev *indio_dev,
				  tavr_ec_sensorhub_push_data_cb_t push_data)
{
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	int ret;

	ret = ec_standin_call(&core.log, "register %s %ps %ps %d %d", indio_dev->name, push_data,
			      st->read_ec_sensors_data, st->kind, st->location);
	if (ret)
		return ret;
	// No hard interrupt half is given, because tavr_ec_sensors_capture sleeps on cmd_lock and so
	// has to run in a thread.
	ret = devm_iio_triggered_buffer_setup(dev, indio_dev, NULL, st->capture, NULL);
	if (ret)
		return ret;
	indio_dev->modes |= INDIO_BUFFER_SOFTWARE;
	st->push_data = push_data;
	ret = devm_iio_device_register(dev, indio_dev);
	if (ret)
		return ret;

	mutex_lock(&core.lock);
	if (!core.sensor)
		core.sensor = indio_dev;
	mutex_unlock(&core.lock);
	// If the action cannot be added it runs at once, so core.sensor does not keep pointing at a
	// device whose registration failed.
	return devm_add_action_or_reset(dev, tavr_ec_sensors_forget, indio_dev);
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_core_register);

// All channels share one stored rate. It is split into hertz and millionths: 12500 millihertz
// gives val 12 and val2 500 * 1000 = 500000, that is 12.5 Hz.
int tavr_ec_sensors_core_read(struct tavr_ec_sensors_core_state *st,
			      struct iio_chan_spec const *chan, int *val, int *val2, long mask)
{
	u32 mhz;
	int ret;

	if (!mutex_is_locked(&st->cmd_lock)) {
		ec_standin_call(&core.log, "read %d %ld without cmd_lock", chan->scan_index, mask);
		return -EPERM;
	}
	ret = ec_standin_call(&core.log, "read %d %ld", chan->scan_index, mask);
	if (ret)
		return ret;
	if (mask != IIO_CHAN_INFO_SAMP_FREQ)
		return -EINVAL;

	mutex_lock(&core.lock);
	mhz = core.frequency_mhz;
	mutex_unlock(&core.lock);
	*val = mhz / 1000;
	*val2 = (mhz % 1000) * 1000;
	return IIO_VAL_INT_PLUS_MICRO;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_core_read);

int tavr_ec_sensors_core_write(struct tavr_ec_sensors_core_state *st,
			       struct iio_chan_spec const *chan, int val, int val2, long mask)
{
	int ret;

	if (!mutex_is_locked(&st->cmd_lock)) {
		ec_standin_call(&core.log, "write %d %d %d %ld without cmd_lock", chan->scan_index, val,
				val2, mask);
		return -EPERM;
	}
	ret = ec_standin_call(&core.log, "write %d %d %d %ld", chan->scan_index, val, val2, mask);
	if (ret)
		return ret;
	// The upper bound keeps the sum below inside an int: the largest val, 2147482, with a val2
	// under one million gives at most 2147482999 millihertz.
	if (mask != IIO_CHAN_INFO_SAMP_FREQ || val < 0 || val2 < 0 || val > INT_MAX / 1000 - 1)
		return -EINVAL;

	mutex_lock(&core.lock);
	// The fraction is cut to millihertz, not rounded: 12 and 500999 store 12500.
	core.frequency_mhz = val * 1000 + val2 / 1000;
	mutex_unlock(&core.lock);
	return 0;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_core_write);

// Hands out a pointer into the sensor's state, not a copy, so the list lives only as long as
// indio_dev. The length counts single integers, two for each frequency. Unlike read and write, it
// does not ask for cmd_lock.
int tavr_ec_sensors_core_read_avail(struct iio_dev *indio_dev, struct iio_chan_spec const *chan,
				    const int **vals, int *type, int *length, long mask)
{
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	int ret;

	ret = ec_standin_call(&core.log, "read_avail %d %ld", chan->scan_index, mask);
	if (ret)
		return ret;
	if (mask != IIO_CHAN_INFO_SAMP_FREQ)
		return -EINVAL;
	*vals = st->frequencies;
	*type = IIO_VAL_INT_PLUS_MICRO;
	*length = ARRAY_SIZE(st->frequencies);
	return IIO_AVAIL_LIST;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_core_read_avail);

// Packs the samples selected by scan_mask without gaps, in channel array order: with scan indexes
// 0, 1, 2 and mask 0x5, data[0] is sample 0 and data[1] is sample 2. data needs room for every
// selected channel.
int tavr_ec_sensors_read_cmd(struct iio_dev *indio_dev, unsigned long scan_mask, s16 *data)
{
	const struct iio_chan_spec *chan;
	int ret, i, n = 0;

	ret = ec_standin_call(&core.log, "read_cmd %#lx", scan_mask);
	if (ret)
		return ret;

	mutex_lock(&core.lock);
	for (i = 0; i < indio_dev->num_channels; i++) {
		chan = &indio_dev->channels[i];
		// The index is range-checked before it serves as bit number and array index; IIO drivers
		// give -1 to channels that are not buffered.
		if (chan->type == IIO_TIMESTAMP || chan->scan_index < 0 ||
		    chan->scan_index >= TAVR_EC_SENSORS_MAX_CHANNELS ||
		    !(scan_mask & BIT(chan->scan_index)))
			continue;
		data[n++] = core.samples[chan->scan_index];
	}
	mutex_unlock(&core.lock);
	return 0;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_read_cmd);

// Trigger handler: reads the active channels through the driver's own function and pushes them
// with a fresh timestamp. cmd_lock covers the whole sequence because st->samples is shared. If the
// read fails or no function is set, nothing is pushed.
irqreturn_t tavr_ec_sensors_capture(int irq, void *p)
{
	struct iio_poll_func *pf = p;
	struct iio_dev *indio_dev = pf->indio_dev;
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	int ret = -EINVAL;

	ec_standin_call(&core.log, "capture");
	mutex_lock(&st->cmd_lock);
	// Clears what an earlier scan with more channels may have left in the gap before the
	// timestamp.
	memset(st->samples, 0, sizeof(st->samples));
	if (st->read_ec_sensors_data)
		ret = st->read_ec_sensors_data(indio_dev, *indio_dev->active_scan_mask, st->samples);
	if (!ret)
		iio_push_to_buffers_with_timestamp(indio_dev, st->samples,
						   iio_get_time_ns(indio_dev));
	// Needed after a failed read too: the trigger stays busy until its consumers report done, and
	// would not fire again.
	iio_trigger_notify_done(indio_dev->trig);
	mutex_unlock(&st->cmd_lock);
	return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_capture);

int tavr_ec_sensors_push_data(struct iio_dev *indio_dev, s16 *data, s64 timestamp)
{
	int ret;

	ret = ec_standin_call(&core.log, "push_data %lld", timestamp);
	if (ret)
		return ret;
	if (!iio_buffer_enabled(indio_dev))
		return 0;
	return iio_push_to_buffers_with_timestamp(indio_dev, data, timestamp);
}
EXPORT_SYMBOL_GPL(tavr_ec_sensors_push_data);

static int tavr_ec_store_show(struct seq_file *s, void *unused)
{
	int i;

	mutex_lock(&core.lock);
	seq_printf(s, "frequency %u\nsamples", core.frequency_mhz);
	for (i = 0; i < TAVR_EC_SENSORS_MAX_CHANNELS; i++)
		seq_printf(s, " %d", core.samples[i]);
	seq_putc(s, '\n');
	mutex_unlock(&core.lock);
	return 0;
}

static int tavr_ec_store_open(struct inode *inode, struct file *file)
{
	return single_open(file, tavr_ec_store_show, NULL);
}

static ssize_t tavr_ec_store_write(struct file *file, const char __user *ubuf, size_t len,
				   loff_t *ppos)
{
	char buf[64];
	unsigned int frequency, channel;
	int value;

	// One byte is kept for the terminator, so at most 63 characters are taken. Each write is one
	// whole command.
	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';

	mutex_lock(&core.lock);
	if (sscanf(buf, "frequency %u", &frequency) == 1) {
		core.frequency_mhz = frequency;
	} else if (sscanf(buf, "sample %u %d", &channel, &value) == 2 &&
		   channel < TAVR_EC_SENSORS_MAX_CHANNELS && value >= S16_MIN && value <= S16_MAX) {
		// The range was checked on the int, before narrowing: 40000 would otherwise be stored as
		// -25536.
		core.samples[channel] = value;
	} else {
		len = -EINVAL;
	}
	mutex_unlock(&core.lock);
	return len;
}

static const struct file_operations tavr_ec_store_fops = {
	.owner = THIS_MODULE,
	.open = tavr_ec_store_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = tavr_ec_store_write,
};

static ssize_t tavr_ec_push_write(struct file *file, const char __user *ubuf, size_t len,
				  loff_t *ppos)
{
	// The push may write an s64 timestamp into this array, hence the 8-byte alignment.
	s16 data[TAVR_EC_SENSORS_SAMPLES] __aligned(8) = { 0 };
	struct tavr_ec_sensors_core_state *st;
	int ret = -ENODEV;

	mutex_lock(&core.lock);
	memcpy(data, core.samples, sizeof(core.samples));
	if (core.sensor) {
		st = iio_priv(core.sensor);
		ret = st->push_data ? 0 : -ENODEV;
	}
	/* The sensor stays registered while core.lock is held; push_data does not take it. */
	if (!ret)
		ret = st->push_data(core.sensor, data, iio_get_time_ns(core.sensor));
	mutex_unlock(&core.lock);
	// Success reports the whole length as used, or the writer would send the rest and cause a
	// second push.
	return ret ? ret : len;
}

static const struct file_operations tavr_ec_push_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = tavr_ec_push_write,
};

static int __init tavr_ec_sensors_core_module_init(void)
{
	struct tavr_ec_sensors_ec handle = { .core = &core };

	mutex_init(&core.lock);
	ec_standin_log_init(&core.log);
	core.frequency_mhz = 10000;

	// A driver already loaded can probe inside this call and use core, so the lock, the log and
	// the default rate come first. The handle is copied, so it may live on the stack.
	core.sync = platform_device_register_data(NULL, TAVR_EC_SYNC_DEV, PLATFORM_DEVID_NONE,
						  &handle, sizeof(handle));
	if (IS_ERR(core.sync))
		return PTR_ERR(core.sync);

	core.dir = debugfs_create_dir("tavr_ec_sensors_core", NULL);
	debugfs_create_file("store", 0600, core.dir, NULL, &tavr_ec_store_fops);
	debugfs_create_file("push", 0200, core.dir, NULL, &tavr_ec_push_fops);
	ec_standin_debugfs(&core.log, core.dir);
	return 0;
}

static void __exit tavr_ec_sensors_core_module_exit(void)
{
	// The files go first, so that no push is under way when the device is unregistered and its
	// driver unbound.
	debugfs_remove_recursive(core.dir);
	platform_device_unregister(core.sync);
}

module_init(tavr_ec_sensors_core_module_init);
module_exit(tavr_ec_sensors_core_module_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Stand-in for the Tavrin embedded controller sensors core");
