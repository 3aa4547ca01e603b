// SPDX-License-Identifier: GPL-2.0
/*
 * The embedded controller's synchronisation sensor as an IIO device: one timestamp channel over
 * the EC sensors core (tavr_ec_sensors_core), which talks to the EC, owns the buffer and trigger
 * and reads and writes the attributes. This driver describes the channel and serialises attribute
 * access with the core's command lock. Everything it sets up is device-managed.
 */
#include <linux/iio/iio.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>

#include "tavr_ec_sensors_core.h"

static int ecsyncsense_read(struct iio_dev *indio_dev, struct iio_chan_spec const *chan, int *val,
			    int *val2, long mask)
{
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	int ret;

	mutex_lock(&st->cmd_lock);
	ret = tavr_ec_sensors_core_read(st, chan, val, val2, mask);
	mutex_unlock(&st->cmd_lock);
	return ret;
}

static int tavr_ec_sensors_write(struct iio_dev *indio_dev, struct iio_chan_spec const *chan,
				 int val, int val2, long mask)
{
	struct tavr_ec_sensors_core_state *st = iio_priv(indio_dev);
	int ret;

	mutex_lock(&st->cmd_lock);
	ret = tavr_ec_sensors_core_write(st, chan, val, val2, mask);
	mutex_unlock(&st->cmd_lock);
	return ret;
}

static const struct iio_info ecsyncsense_info = {
	.read_raw = ecsyncsense_read,
	.read_avail = tavr_ec_sensors_core_read_avail,
	.write_raw = tavr_ec_sensors_write,
};

static int ecsyncsense_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct tavr_ec_sensors_core_state *st;
	struct iio_dev *indio_dev;
	int ret;

	indio_dev = devm_iio_device_alloc(dev, sizeof(*st));
	if (!indio_dev)
		return -ENOMEM;

	ret = tavr_ec_sensors_core_init(pdev, indio_dev, true, tavr_ec_sensors_capture);
	if (ret)
		return ret;

	st = iio_priv(indio_dev);
	indio_dev->info = &ecsyncsense_info;
	st->kind = 1;
	st->location = 1;
	/*
	 * Channel number 0, not the usual -1 of a timestamp: the IIO core gives a channel with a
	 * negative number no attributes, which would leave the shared sampling frequency out.
	 */
	st->channels[0] = (struct iio_chan_spec){
		.type = IIO_TIMESTAMP,
		.channel = 0,
		.scan_index = 1,
		.scan_type = {
			.sign = 's',
			.realbits = 64,
			.storagebits = 64,
		},
		.info_mask_shared_by_all = BIT(IIO_CHAN_INFO_SAMP_FREQ),
		.info_mask_shared_by_all_available = BIT(IIO_CHAN_INFO_SAMP_FREQ),
	};
	indio_dev->channels = st->channels;
	indio_dev->num_channels = 1;
	st->read_ec_sensors_data = tavr_ec_sensors_read_cmd;

	return tavr_ec_sensors_core_register(dev, indio_dev, tavr_ec_sensors_push_data);
}

static struct platform_driver ecsyncsense_driver = {
	.driver = {
		.name = TAVR_EC_SYNC_DEV,
	},
	.probe = ecsyncsense_probe,
};
module_platform_driver(ecsyncsense_driver);

MODULE_ALIAS("platform:" TAVR_EC_SYNC_DEV);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Tavrin EC synchronisation sensor driver");
