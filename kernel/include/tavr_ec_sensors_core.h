/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The embedded controller's sensors core module tavr_ec_sensors_core, as its sensor drivers call
 * it. The core creates the platform device TAVR_EC_SYNC_DEV for the synchronisation sensor; the
 * device's platform data is the EC handle (struct tavr_ec_sensors_ec).
 *
 * A sensor driver allocates its IIO device with struct tavr_ec_sensors_core_state as private
 * data, calls tavr_ec_sensors_core_init(), describes its channels in the state's channel array,
 * sets read_ec_sensors_data and registers with tavr_ec_sensors_core_register(). Attribute access
 * goes through tavr_ec_sensors_core_read()/_write() with cmd_lock held.
 */
#ifndef TAVR_EC_SENSORS_CORE_H
#define TAVR_EC_SENSORS_CORE_H

#include <linux/iio/iio.h>
#include <linux/interrupt.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/types.h>

#define TAVR_EC_SYNC_DEV "tavr-ec-sync"
#define TAVR_EC_SENSORS_MAX_CHANNELS 8
/* Samples of every channel plus the 64-bit time stamp, 8-byte aligned. */
#define TAVR_EC_SENSORS_SAMPLES (TAVR_EC_SENSORS_MAX_CHANNELS + sizeof(s64) / sizeof(s16))

/* The EC handle. Sensor drivers pass it back unchanged. */
struct tavr_ec_sensors_ec {
	void *core;
};

typedef irqreturn_t (*tavr_ec_sensors_capture_t)(int irq, void *p);
typedef int (*tavr_ec_sensorhub_push_data_cb_t)(struct iio_dev *indio_dev, s16 *data,
						s64 timestamp);

struct tavr_ec_sensors_core_state {
	struct tavr_ec_sensors_ec *ec;
	/* Serialises the commands a sensor sends to the EC. */
	struct mutex cmd_lock;
	/* Reads one sample per channel set in scan_mask into data, in channel order. */
	int (*read_ec_sensors_data)(struct iio_dev *indio_dev, unsigned long scan_mask, s16 *data);
	tavr_ec_sensors_capture_t capture;
	tavr_ec_sensorhub_push_data_cb_t push_data;
	bool physical_device;
	/* The available sampling frequencies, as integer/micro pairs. */
	int frequencies[6];
	s16 samples[TAVR_EC_SENSORS_SAMPLES] __aligned(8);
	/* Two values the sensor driver sets before registering; their meaning belongs to the EC. */
	s8 kind;
	s8 location;
	struct iio_chan_spec channels[TAVR_EC_SENSORS_MAX_CHANNELS];
};

int tavr_ec_sensors_core_init(struct platform_device *pdev, struct iio_dev *indio_dev,
			      bool physical_device, tavr_ec_sensors_capture_t trigger_capture);
int tavr_ec_sensors_core_register(struct device *dev, struct iio_dev *indio_dev,
				  tavr_ec_sensorhub_push_data_cb_t push_data);
int tavr_ec_sensors_core_read(struct tavr_ec_sensors_core_state *st,
			      struct iio_chan_spec const *chan, int *val, int *val2, long mask);
int tavr_ec_sensors_core_write(struct tavr_ec_sensors_core_state *st,
			       struct iio_chan_spec const *chan, int val, int val2, long mask);
int tavr_ec_sensors_core_read_avail(struct iio_dev *indio_dev, struct iio_chan_spec const *chan,
				    const int **vals, int *type, int *length, long mask);
irqreturn_t tavr_ec_sensors_capture(int irq, void *p);
int tavr_ec_sensors_push_data(struct iio_dev *indio_dev, s16 *data, s64 timestamp);
int tavr_ec_sensors_read_cmd(struct iio_dev *indio_dev, unsigned long scan_mask, s16 *data);

#endif /* TAVR_EC_SENSORS_CORE_H */
