// SPDX-License-Identifier: GPL-2.0
/*
 * Ondrel SX9320/SX9321/SX9324 capacitive proximity sensors on I2C, as an IIO device: 16 proximity
 * channels (four readings of each of the four phases) and a timestamp, near/far threshold events,
 * a triggered buffer with the chip's own data-ready trigger, the sampling frequency, a unique id
 * and raw access to the advanced control registers. Register defaults can be overridden per
 * machine through device properties (ACPI _DSD).
 *
 * Locking: data->mutex guards every register sequence, the user counts and the phase states. The
 * raw read also holds the IIO device's own lock (iio_device_claim_direct_mode()), which keeps the
 * buffer from starting meanwhile. The interrupt thread and the trigger handler take data->mutex;
 * the trigger handler therefore never waits for the conversion-done interrupt.
 */
#include <linux/acpi.h>
#include <linux/bitops.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/i2c.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pm.h>
#include <linux/property.h>
#include <linux/regmap.h>
#include <linux/slab.h>

#include <linux/iio/buffer.h>
#include <linux/iio/events.h>
#include <linux/iio/iio.h>
#include <linux/iio/sysfs.h>
#include <linux/iio/trigger.h>
#include <linux/iio/trigger_consumer.h>
#include <linux/iio/triggered_buffer.h>

#include "kcompat.h"

#define PROXSENSE_DRIVER_NAME "proxsense"

#define PROXSENSE_REG_IRQ_SRC 0x00
#define PROXSENSE_IRQ_SRC_PROX (BIT(5) | BIT(6))
#define PROXSENSE_IRQ_SRC_CONVDONE BIT(3)
#define PROXSENSE_REG_STAT0 0x01
#define PROXSENSE_REG_STAT2 0x03
#define PROXSENSE_STAT2_COMPENSATING GENMASK(3, 0)
#define PROXSENSE_REG_IRQ_MSK 0x05
#define PROXSENSE_IRQ_MSK_PROX (BIT(5) | BIT(6))
#define PROXSENSE_IRQ_MSK_CONVDONE BIT(3)
#define PROXSENSE_REG_GNRL_CTRL1 0x11
#define PROXSENSE_REG_PROX_CTRL0 0x30
#define PROXSENSE_PROX_CTRL0_FREQ GENMASK(7, 4)
#define PROXSENSE_PROX_CTRL0_FREQ_SHIFT 4
#define PROXSENSE_REG_ADV_CTRL0 0x40
#define PROXSENSE_NUM_ADV_CTRL 21
#define PROXSENSE_REG_PHASE_SEL 0x60
#define PROXSENSE_REG_USEFUL_MSB 0x61
#define PROXSENSE_REG_AVG_MSB 0x63
#define PROXSENSE_REG_DIFF_MSB 0x65
#define PROXSENSE_REG_OFFSET_MSB 0x67
#define PROXSENSE_REG_RESET 0x9F
#define PROXSENSE_RESET_MAGIC 0xDE
#define PROXSENSE_REG_WHOAMI 0xFA

#define PROXSENSE_NUM_PHASES 4
#define PROXSENSE_NUM_PROX_CHANNELS 16
#define PROXSENSE_NUM_CHANNELS (PROXSENSE_NUM_PROX_CHANNELS + 1)
#define PROXSENSE_COMPENSATION_LOOKS 101
/* A raw read with the interrupt waits this many scan periods, at least the minimum, for a sample. */
#define PROXSENSE_SAMPLE_WAIT_PERIODS 4
#define PROXSENSE_SAMPLE_WAIT_MIN_MS 100

/* One entry of a configuration table: the register, its default and the property overriding it. */
struct proxsense_reg_default {
	const char *property;
	u8 reg;
	u8 def;
};

/* The same registers and defaults for every chip; only the property prefix differs. */
#define PROXSENSE_REG_CONFIG(name, prefix)                          \
	static const struct proxsense_reg_default name[] = {        \
		{ NULL, 0x4B, 0x52 },                               \
		{ NULL, 0x4C, 0xB5 },                               \
		{ prefix "reg_adv_ctrl10", 0x4A, 0x5C },            \
		{ prefix "reg_afe_ctrl4", 0x24, 0x07 },             \
		{ prefix "reg_afe_ctrl7", 0x27, 0x07 },             \
		{ prefix "reg_afe_ctrl9", 0x2D, 0x0F },             \
		{ prefix "reg_prox_ctrl0", 0x30, 0x12 },            \
		{ prefix "reg_prox_ctrl1", 0x31, 0x12 },            \
		{ prefix "reg_prox_ctrl2", 0x32, 0x90 },            \
		{ prefix "reg_prox_ctrl4", 0x34, 0x0C },            \
		{ prefix "reg_prox_ctrl5", 0x35, 0x12 },            \
		{ prefix "reg_prox_ctrl6", 0x36, 0x3C },            \
		{ prefix "reg_prox_ctrl7", 0x37, 0x58 },            \
		{ prefix "reg_adv_ctrl16", 0x50, 0x38 },            \
		{ prefix "reg_adv_ctrl17", 0x51, 0x56 },            \
		{ prefix "reg_adv_ctrl18", 0x52, 0x33 },            \
		{ prefix "reg_gnrl_ctrl0", 0x10, 0x16 },            \
		{ prefix "reg_afe_ctrl0", 0x20, 0x00 },             \
		{ prefix "reg_afe_ph1", 0x29, 0x26 },               \
		{ prefix "reg_irq_cfg0", 0x06, 0x00 },              \
		{ prefix "reg_irq_cfg1", 0x07, 0x80 },              \
		{ prefix "reg_irq_cfg2", 0x08, 0x00 },              \
		{ prefix "reg_gnrl_ctrl1", 0x11, 0x2F },            \
		{ NULL, 0, 0 },                                     \
	}

PROXSENSE_REG_CONFIG(sx9320_reg_config, "STH9320,");
PROXSENSE_REG_CONFIG(sx9321_reg_config, "STH9321,");
PROXSENSE_REG_CONFIG(sx9324_reg_config, "STH9324,");

static const struct proxsense_reg_default *const proxsense_reg_configs[] = {
	sx9320_reg_config,
	sx9321_reg_config,
	sx9324_reg_config,
};

/* Sampling frequencies (integer part, millionths) by the index in register 0x30 bits 4 to 7. */
static const int proxsense_samp_freq_table[16][2] = {
	{ 500, 0 },	 { 66, 666666 }, { 33, 333333 }, { 22, 222222 },
	{ 16, 666666 },	 { 11, 111111 }, { 8, 333333 },	 { 5, 0 },
	{ 2, 500000 },	 { 1, 666666 },	 { 1, 250000 },	 { 1, 0 },
	{ 0, 500000 },	 { 8, 333333 },	 { 0, 250000 },	 { 0, 200000 },
};

/* Scan periods in milliseconds by the same index; index 15 has none and uses the last one. */
static const unsigned int proxsense_scan_period_table[] = {
	2, 15, 30, 45, 60, 90, 120, 200, 400, 800, 1000, 2000, 3000, 4000, 5000,
};

struct proxsense_data {
	/* Guards every register sequence, the user counts and the phase states. */
	struct mutex mutex;
	struct i2c_client *client;
	const struct proxsense_reg_default *reg_config;
	struct iio_trigger *trig;
	struct regmap *regmap;
	/* Per phase: the last reported proximity state (true: near) and the event enable. */
	bool prox_stat[PROXSENSE_NUM_PHASES];
	bool event_enabled[PROXSENSE_NUM_PHASES];
	bool trigger_enabled;
	/* One scan: the enabled channels' samples, then the aligned timestamp. */
	s16 *buffer;
	/* Register 0x11 as it was before system suspend. */
	unsigned int suspend_ctrl1;
	/* Signalled by the conversion-done interrupt. */
	struct completion completion;
	int data_rdy_users;
	int num_events;
	int chan_users[PROXSENSE_NUM_PHASES];
};

static const struct iio_event_spec proxsense_events[] = {
	{
		.type = IIO_EV_TYPE_THRESH,
		.dir = IIO_EV_DIR_EITHER,
		.mask_separate = BIT(IIO_EV_INFO_ENABLE),
	},
};

#define PROXSENSE_CHANNEL(idx, name, reg)                                   \
	{                                                                   \
		.type = IIO_PROXIMITY,                                      \
		.info_mask_separate = BIT(IIO_CHAN_INFO_RAW),               \
		.info_mask_shared_by_all = BIT(IIO_CHAN_INFO_SAMP_FREQ),    \
		.indexed = 1,                                               \
		.channel = idx,                                             \
		.address = reg,                                             \
		.extend_name = name,                                        \
		.event_spec = proxsense_events,                             \
		.num_event_specs = ARRAY_SIZE(proxsense_events),            \
		.scan_index = idx,                                          \
		.scan_type = {                                              \
			.sign = 's',                                        \
			.realbits = 16,                                     \
			.storagebits = 16,                                  \
			.endianness = IIO_CPU,                              \
		},                                                          \
	}

static const struct iio_chan_spec proxsense_channels[PROXSENSE_NUM_CHANNELS] = {
	PROXSENSE_CHANNEL(0, "UC0", PROXSENSE_REG_USEFUL_MSB),
	PROXSENSE_CHANNEL(1, "UC1", PROXSENSE_REG_USEFUL_MSB),
	PROXSENSE_CHANNEL(2, "UC2", PROXSENSE_REG_USEFUL_MSB),
	PROXSENSE_CHANNEL(3, "UC3", PROXSENSE_REG_USEFUL_MSB),
	PROXSENSE_CHANNEL(4, "AC0", PROXSENSE_REG_AVG_MSB),
	PROXSENSE_CHANNEL(5, "AC1", PROXSENSE_REG_AVG_MSB),
	PROXSENSE_CHANNEL(6, "AC2", PROXSENSE_REG_AVG_MSB),
	PROXSENSE_CHANNEL(7, "AC3", PROXSENSE_REG_AVG_MSB),
	PROXSENSE_CHANNEL(8, "DC0", PROXSENSE_REG_DIFF_MSB),
	PROXSENSE_CHANNEL(9, "DC1", PROXSENSE_REG_DIFF_MSB),
	PROXSENSE_CHANNEL(10, "DC2", PROXSENSE_REG_DIFF_MSB),
	PROXSENSE_CHANNEL(11, "DC3", PROXSENSE_REG_DIFF_MSB),
	PROXSENSE_CHANNEL(12, "CO0", PROXSENSE_REG_OFFSET_MSB),
	PROXSENSE_CHANNEL(13, "CO1", PROXSENSE_REG_OFFSET_MSB),
	PROXSENSE_CHANNEL(14, "CO2", PROXSENSE_REG_OFFSET_MSB),
	PROXSENSE_CHANNEL(15, "CO3", PROXSENSE_REG_OFFSET_MSB),
	IIO_CHAN_SOFT_TIMESTAMP(16),
};

static unsigned int proxsense_phase(const struct iio_chan_spec *chan)
{
	return chan->channel % PROXSENSE_NUM_PHASES;
}

/* The phases of the proximity channels set in a scan mask. */
static unsigned long proxsense_scan_phases(const unsigned long *scan_mask)
{
	unsigned long phases = 0;
	unsigned int bit;

	for_each_set_bit(bit, scan_mask, PROXSENSE_NUM_PROX_CHANNELS)
		phases |= BIT(bit % PROXSENSE_NUM_PHASES);
	return phases;
}

/*
 * A counted user of bits in a register: the first user sets them, the last one clears them. A
 * failed write leaves the count as it was. Called with data->mutex held.
 */
static int proxsense_add_user(struct proxsense_data *data, int *users, unsigned int reg,
			      unsigned int bits)
{
	int ret;

	if ((*users)++)
		return 0;
	ret = regmap_update_bits(data->regmap, reg, bits, bits);
	if (ret)
		(*users)--;
	return ret;
}

static int proxsense_drop_user(struct proxsense_data *data, int *users, unsigned int reg,
			       unsigned int bits)
{
	int ret;

	if (--(*users))
		return 0;
	ret = regmap_update_bits(data->regmap, reg, bits, 0);
	if (ret)
		(*users)++;
	return ret;
}

/* The users of a phase keep its enable bit in register 0x30 set. Called with data->mutex held. */
static int proxsense_get_read_channel(struct proxsense_data *data, unsigned int phase)
{
	return proxsense_add_user(data, &data->chan_users[phase], PROXSENSE_REG_PROX_CTRL0,
				  BIT(phase));
}

static int proxsense_put_read_channel(struct proxsense_data *data, unsigned int phase)
{
	return proxsense_drop_user(data, &data->chan_users[phase], PROXSENSE_REG_PROX_CTRL0,
				   BIT(phase));
}

/* The data-ready users keep the conversion-done interrupt unmasked. Called with data->mutex held. */
static int proxsense_inc_data_rdy_users(struct proxsense_data *data)
{
	return proxsense_add_user(data, &data->data_rdy_users, PROXSENSE_REG_IRQ_MSK,
				  PROXSENSE_IRQ_MSK_CONVDONE);
}

static int proxsense_dec_data_rdy_users(struct proxsense_data *data)
{
	return proxsense_drop_user(data, &data->data_rdy_users, PROXSENSE_REG_IRQ_MSK,
				   PROXSENSE_IRQ_MSK_CONVDONE);
}

/* Adds or drops one user of every phase in the mask; on a failure undoes the changes made. */
static int proxsense_get_phases(struct proxsense_data *data, unsigned long phases)
{
	unsigned int phase, done;
	int ret;

	for_each_set_bit(phase, &phases, PROXSENSE_NUM_PHASES) {
		ret = proxsense_get_read_channel(data, phase);
		if (ret)
			goto undo;
	}
	return 0;

undo:
	for_each_set_bit(done, &phases, phase)
		proxsense_put_read_channel(data, done);
	return ret;
}

static int proxsense_put_phases(struct proxsense_data *data, unsigned long phases)
{
	unsigned int phase, done;
	int ret;

	for_each_set_bit(phase, &phases, PROXSENSE_NUM_PHASES) {
		ret = proxsense_put_read_channel(data, phase);
		if (ret)
			goto undo;
	}
	return 0;

undo:
	for_each_set_bit(done, &phases, phase)
		proxsense_get_read_channel(data, done);
	return ret;
}

/* Selects the channel's phase and reads its 16-bit big-endian value. Called with data->mutex held. */
static int proxsense_read_prox_data(struct proxsense_data *data, const struct iio_chan_spec *chan,
				    int *val)
{
	__be16 raw;
	int ret;

	ret = regmap_write(data->regmap, PROXSENSE_REG_PHASE_SEL, proxsense_phase(chan));
	if (ret)
		return ret;
	ret = regmap_bulk_read(data->regmap, chan->address, &raw, sizeof(raw));
	if (ret)
		return ret;
	*val = (s16)be16_to_cpu(raw);
	return 0;
}

static unsigned int proxsense_scan_period_ms(unsigned int prox_ctrl0)
{
	unsigned int idx = (prox_ctrl0 & PROXSENSE_PROX_CTRL0_FREQ) >> PROXSENSE_PROX_CTRL0_FREQ_SHIFT;

	idx = min_t(unsigned int, idx, ARRAY_SIZE(proxsense_scan_period_table) - 1);
	return proxsense_scan_period_table[idx];
}

/*
 * Waits for the next sample: with the interrupt for the conversion-done completion, a few scan
 * periods at most; without it, one scan period.
 */
static int proxsense_wait_for_sample(struct proxsense_data *data)
{
	unsigned int prox_ctrl0, period_ms, wait_ms;
	long left;
	int ret;

	ret = regmap_read(data->regmap, PROXSENSE_REG_PROX_CTRL0, &prox_ctrl0);
	if (ret)
		return ret;
	period_ms = proxsense_scan_period_ms(prox_ctrl0);

	if (data->client->irq <= 0) {
		msleep(period_ms);
		return 0;
	}
	wait_ms = max_t(unsigned int, PROXSENSE_SAMPLE_WAIT_PERIODS * period_ms,
			PROXSENSE_SAMPLE_WAIT_MIN_MS);
	left = wait_for_completion_interruptible_timeout(&data->completion,
							 msecs_to_jiffies(wait_ms));
	if (left < 0)
		return left;
	return left ? 0 : -ETIMEDOUT;
}

static int proxsense_read_proximity(struct proxsense_data *data, const struct iio_chan_spec *chan,
				    int *val)
{
	unsigned int phase = proxsense_phase(chan);
	int ret;

	mutex_lock(&data->mutex);
	/*
	 * Conversions signalled before this read (a buffered run, another reader) must not count:
	 * the wait is for one that ends after the interrupt is unmasked here.
	 */
	reinit_completion(&data->completion);
	ret = proxsense_get_read_channel(data, phase);
	if (ret)
		goto out;
	ret = proxsense_inc_data_rdy_users(data);
	if (ret) {
		proxsense_put_read_channel(data, phase);
		goto out;
	}
	mutex_unlock(&data->mutex);

	ret = proxsense_wait_for_sample(data);

	mutex_lock(&data->mutex);
	if (!ret)
		ret = proxsense_read_prox_data(data, chan, val);
	if (!ret)
		ret = IIO_VAL_INT;
	proxsense_dec_data_rdy_users(data);
	proxsense_put_read_channel(data, phase);
out:
	mutex_unlock(&data->mutex);
	return ret;
}

static int proxsense_read_samp_freq(struct proxsense_data *data, int *val, int *val2)
{
	unsigned int prox_ctrl0, idx;
	int ret;

	mutex_lock(&data->mutex);
	ret = regmap_read(data->regmap, PROXSENSE_REG_PROX_CTRL0, &prox_ctrl0);
	mutex_unlock(&data->mutex);
	if (ret)
		return ret;
	idx = (prox_ctrl0 & PROXSENSE_PROX_CTRL0_FREQ) >> PROXSENSE_PROX_CTRL0_FREQ_SHIFT;
	*val = proxsense_samp_freq_table[idx][0];
	*val2 = proxsense_samp_freq_table[idx][1];
	return IIO_VAL_INT_PLUS_MICRO;
}

static int proxsense_read_raw(struct iio_dev *indio_dev, const struct iio_chan_spec *chan, int *val,
			      int *val2, long mask)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	int ret;

	if (chan->type != IIO_PROXIMITY)
		return -EINVAL;

	switch (mask) {
	case IIO_CHAN_INFO_RAW:
		ret = iio_device_claim_direct_mode(indio_dev);
		if (ret)
			return ret;
		ret = proxsense_read_proximity(data, chan, val);
		iio_device_release_direct_mode(indio_dev);
		return ret;
	case IIO_CHAN_INFO_SAMP_FREQ:
		return proxsense_read_samp_freq(data, val, val2);
	default:
		return -EINVAL;
	}
}

static int proxsense_write_raw(struct iio_dev *indio_dev, const struct iio_chan_spec *chan, int val,
			       int val2, long mask)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int i;
	int ret;

	if (chan->type != IIO_PROXIMITY || mask != IIO_CHAN_INFO_SAMP_FREQ)
		return -EINVAL;

	for (i = 0; i < ARRAY_SIZE(proxsense_samp_freq_table); i++) {
		if (val != proxsense_samp_freq_table[i][0] || val2 != proxsense_samp_freq_table[i][1])
			continue;
		mutex_lock(&data->mutex);
		ret = regmap_update_bits(data->regmap, PROXSENSE_REG_PROX_CTRL0,
					 PROXSENSE_PROX_CTRL0_FREQ,
					 i << PROXSENSE_PROX_CTRL0_FREQ_SHIFT);
		mutex_unlock(&data->mutex);
		return ret;
	}
	return -EINVAL;
}

static bool proxsense_event_valid(const struct iio_chan_spec *chan, enum iio_event_type type,
				  enum iio_event_direction dir)
{
	return chan->type == IIO_PROXIMITY && type == IIO_EV_TYPE_THRESH &&
	       dir == IIO_EV_DIR_EITHER;
}

static int proxsense_read_event_config(struct iio_dev *indio_dev, const struct iio_chan_spec *chan,
				       enum iio_event_type type, enum iio_event_direction dir)
{
	struct proxsense_data *data = iio_priv(indio_dev);

	if (!proxsense_event_valid(chan, type, dir))
		return -EINVAL;
	return data->event_enabled[proxsense_phase(chan)];
}

/* An enabled event holds a user of its phase and keeps the proximity interrupts unmasked. */
static int proxsense_enable_event(struct proxsense_data *data, unsigned int phase)
{
	int ret;

	ret = proxsense_get_read_channel(data, phase);
	if (ret)
		return ret;
	ret = proxsense_add_user(data, &data->num_events, PROXSENSE_REG_IRQ_MSK,
				 PROXSENSE_IRQ_MSK_PROX);
	if (ret)
		proxsense_put_read_channel(data, phase);
	return ret;
}

static int proxsense_disable_event(struct proxsense_data *data, unsigned int phase)
{
	int ret;

	ret = proxsense_put_read_channel(data, phase);
	if (ret)
		return ret;
	ret = proxsense_drop_user(data, &data->num_events, PROXSENSE_REG_IRQ_MSK,
				  PROXSENSE_IRQ_MSK_PROX);
	if (ret)
		proxsense_get_read_channel(data, phase);
	return ret;
}

/*
 * The enable is stored per phase, so the channels of one phase share it. A request that leaves
 * the phase's state as it is changes no count.
 */
static int proxsense_write_event_config(struct iio_dev *indio_dev,
					const struct iio_chan_spec *chan, enum iio_event_type type,
					enum iio_event_direction dir, int state)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int phase = proxsense_phase(chan);
	bool enable = state;
	int ret = 0;

	if (!proxsense_event_valid(chan, type, dir))
		return -EINVAL;

	mutex_lock(&data->mutex);
	if (data->event_enabled[phase] != enable) {
		ret = enable ? proxsense_enable_event(data, phase) :
			       proxsense_disable_event(data, phase);
		if (!ret)
			data->event_enabled[phase] = enable;
	}
	mutex_unlock(&data->mutex);
	return ret;
}

static int proxsense_update_scan_mode(struct iio_dev *indio_dev, const unsigned long *scan_mask)
{
	struct proxsense_data *data = iio_priv(indio_dev);

	kfree(data->buffer);
	data->buffer = kzalloc(indio_dev->scan_bytes, GFP_KERNEL);
	return data->buffer ? 0 : -ENOMEM;
}

static ssize_t proxsense_uid_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct iio_dev *indio_dev = dev_to_iio_dev(dev);
	struct proxsense_data *data = iio_priv(indio_dev);
	struct acpi_device *adev = ACPI_COMPANION(&data->client->dev);

	if (!adev)
		return scnprintf(buf, PAGE_SIZE, "%d\n", kc_iio_device_id(indio_dev));
	return scnprintf(buf, PAGE_SIZE, "%s\n", acpi_device_uid(adev));
}

static ssize_t proxsense_adv_ctrl_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct iio_dev *indio_dev = dev_to_iio_dev(dev);
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int reg = to_iio_dev_attr(attr)->address, val;
	int ret;

	mutex_lock(&data->mutex);
	ret = regmap_read(data->regmap, reg, &val);
	mutex_unlock(&data->mutex);
	if (ret)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%02x\n", val);
}

static ssize_t proxsense_adv_ctrl_store(struct device *dev, struct device_attribute *attr,
					const char *buf, size_t len)
{
	struct iio_dev *indio_dev = dev_to_iio_dev(dev);
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int reg = to_iio_dev_attr(attr)->address;
	u8 val;
	int ret;

	if (kstrtou8(buf, 0, &val))
		return -EINVAL;

	mutex_lock(&data->mutex);
	ret = regmap_write(data->regmap, reg, val);
	mutex_unlock(&data->mutex);
	return ret ? ret : len;
}

static IIO_CONST_ATTR_SAMP_FREQ_AVAIL("500.0 66.666666 33.333333 22.222222 16.666666 11.111111 "
				      "8.333333 5.0 2.500000 1.666666 1.250000 1.0 0.500000 "
				      "8.333333 0.250000 0.200000");
static IIO_DEVICE_ATTR(uid, 0444, proxsense_uid_show, NULL, 0);

#define PROXSENSE_ADV_CTRL_ATTR(n)                                                              \
	static IIO_DEVICE_ATTR(adv_ctrl##n##_raw, 0644, proxsense_adv_ctrl_show,               \
			       proxsense_adv_ctrl_store, PROXSENSE_REG_ADV_CTRL0 + (n))

PROXSENSE_ADV_CTRL_ATTR(0);
PROXSENSE_ADV_CTRL_ATTR(1);
PROXSENSE_ADV_CTRL_ATTR(2);
PROXSENSE_ADV_CTRL_ATTR(3);
PROXSENSE_ADV_CTRL_ATTR(4);
PROXSENSE_ADV_CTRL_ATTR(5);
PROXSENSE_ADV_CTRL_ATTR(6);
PROXSENSE_ADV_CTRL_ATTR(7);
PROXSENSE_ADV_CTRL_ATTR(8);
PROXSENSE_ADV_CTRL_ATTR(9);
PROXSENSE_ADV_CTRL_ATTR(10);
PROXSENSE_ADV_CTRL_ATTR(11);
PROXSENSE_ADV_CTRL_ATTR(12);
PROXSENSE_ADV_CTRL_ATTR(13);
PROXSENSE_ADV_CTRL_ATTR(14);
PROXSENSE_ADV_CTRL_ATTR(15);
PROXSENSE_ADV_CTRL_ATTR(16);
PROXSENSE_ADV_CTRL_ATTR(17);
PROXSENSE_ADV_CTRL_ATTR(18);
PROXSENSE_ADV_CTRL_ATTR(19);
PROXSENSE_ADV_CTRL_ATTR(20);

#define PROXSENSE_ADV_CTRL_ATTR_REF(n) &iio_dev_attr_adv_ctrl##n##_raw.dev_attr.attr

static struct attribute *proxsense_attributes[] = {
	&iio_const_attr_sampling_frequency_available.dev_attr.attr,
	&iio_dev_attr_uid.dev_attr.attr,
	PROXSENSE_ADV_CTRL_ATTR_REF(0),
	PROXSENSE_ADV_CTRL_ATTR_REF(1),
	PROXSENSE_ADV_CTRL_ATTR_REF(2),
	PROXSENSE_ADV_CTRL_ATTR_REF(3),
	PROXSENSE_ADV_CTRL_ATTR_REF(4),
	PROXSENSE_ADV_CTRL_ATTR_REF(5),
	PROXSENSE_ADV_CTRL_ATTR_REF(6),
	PROXSENSE_ADV_CTRL_ATTR_REF(7),
	PROXSENSE_ADV_CTRL_ATTR_REF(8),
	PROXSENSE_ADV_CTRL_ATTR_REF(9),
	PROXSENSE_ADV_CTRL_ATTR_REF(10),
	PROXSENSE_ADV_CTRL_ATTR_REF(11),
	PROXSENSE_ADV_CTRL_ATTR_REF(12),
	PROXSENSE_ADV_CTRL_ATTR_REF(13),
	PROXSENSE_ADV_CTRL_ATTR_REF(14),
	PROXSENSE_ADV_CTRL_ATTR_REF(15),
	PROXSENSE_ADV_CTRL_ATTR_REF(16),
	PROXSENSE_ADV_CTRL_ATTR_REF(17),
	PROXSENSE_ADV_CTRL_ATTR_REF(18),
	PROXSENSE_ADV_CTRL_ATTR_REF(19),
	PROXSENSE_ADV_CTRL_ATTR_REF(20),
	NULL,
};

static const struct attribute_group proxsense_attribute_group = {
	.attrs = proxsense_attributes,
};

static const struct iio_info proxsense_info = {
	.attrs = &proxsense_attribute_group,
	.read_raw = proxsense_read_raw,
	.write_raw = proxsense_write_raw,
	.read_event_config = proxsense_read_event_config,
	.write_event_config = proxsense_write_event_config,
	.update_scan_mode = proxsense_update_scan_mode,
};

/* Pushes one event per enabled phase whose near state changed. Called with data->mutex held. */
static void proxsense_push_events(struct iio_dev *indio_dev)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	s64 timestamp = iio_get_time_ns(indio_dev);
	enum iio_event_direction dir;
	unsigned int status, phase;
	bool near;

	if (regmap_read(data->regmap, PROXSENSE_REG_STAT0, &status)) {
		dev_err(&data->client->dev, "i2c transfer error in irq\n");
		return;
	}
	for (phase = 0; phase < PROXSENSE_NUM_PHASES; phase++) {
		if (!data->event_enabled[phase])
			continue;
		near = status & BIT(phase);
		if (near == data->prox_stat[phase])
			continue;
		/* Near: the reading fell below the threshold; far: it rose above. */
		dir = near ? IIO_EV_DIR_FALLING : IIO_EV_DIR_RISING;
		iio_push_event(indio_dev,
			       IIO_UNMOD_EVENT_CODE(IIO_PROXIMITY, phase, IIO_EV_TYPE_THRESH, dir),
			       timestamp);
		data->prox_stat[phase] = near;
	}
}

static irqreturn_t proxsense_irq_handler(int irq, void *private)
{
	struct iio_dev *indio_dev = private;
	struct proxsense_data *data = iio_priv(indio_dev);

	if (data->trigger_enabled)
		iio_trigger_poll(data->trig);
	return IRQ_WAKE_THREAD;
}

static irqreturn_t proxsense_irq_thread_handler(int irq, void *private)
{
	struct iio_dev *indio_dev = private;
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int source;

	mutex_lock(&data->mutex);
	if (regmap_read(data->regmap, PROXSENSE_REG_IRQ_SRC, &source)) {
		dev_err(&data->client->dev, "i2c transfer error in irq\n");
		goto out;
	}
	if (source & PROXSENSE_IRQ_SRC_PROX)
		proxsense_push_events(indio_dev);
	if (source & PROXSENSE_IRQ_SRC_CONVDONE)
		complete(&data->completion);
out:
	mutex_unlock(&data->mutex);
	return IRQ_HANDLED;
}

/*
 * Reads the enabled channels into one scan. It runs off the data-ready interrupt, so it only
 * selects the phase and reads: it neither counts users nor waits for the completion, which the
 * interrupt thread could not signal while this holds data->mutex.
 */
static irqreturn_t proxsense_trigger_handler(int irq, void *private)
{
	struct iio_poll_func *pf = private;
	struct iio_dev *indio_dev = pf->indio_dev;
	struct proxsense_data *data = iio_priv(indio_dev);
	unsigned int bit, i = 0;
	int val;

	mutex_lock(&data->mutex);
	for_each_set_bit(bit, indio_dev->active_scan_mask, PROXSENSE_NUM_PROX_CHANNELS) {
		if (proxsense_read_prox_data(data, &indio_dev->channels[bit], &val))
			goto out;
		data->buffer[i++] = val;
	}
	iio_push_to_buffers_with_timestamp(indio_dev, data->buffer, iio_get_time_ns(indio_dev));
out:
	mutex_unlock(&data->mutex);
	iio_trigger_notify_done(indio_dev->trig);
	return IRQ_HANDLED;
}

static int proxsense_set_trigger_state(struct iio_trigger *trig, bool state)
{
	struct iio_dev *indio_dev = iio_trigger_get_drvdata(trig);
	struct proxsense_data *data = iio_priv(indio_dev);
	int ret;

	mutex_lock(&data->mutex);
	ret = state ? proxsense_inc_data_rdy_users(data) : proxsense_dec_data_rdy_users(data);
	if (!ret)
		data->trigger_enabled = state;
	mutex_unlock(&data->mutex);
	return ret;
}

/*
 * The trigger's state belongs to this device's record: only this device may use it. Another
 * device's buffer on it would outlive the record when this device goes away.
 */
static const struct iio_trigger_ops proxsense_trigger_ops = {
	.set_trigger_state = proxsense_set_trigger_state,
	.validate_device = iio_trigger_validate_own_device,
};

/* A running buffer holds one user of every phase among its proximity channels. */
static int proxsense_buffer_preenable(struct iio_dev *indio_dev)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	int ret;

	mutex_lock(&data->mutex);
	ret = proxsense_get_phases(data, proxsense_scan_phases(indio_dev->active_scan_mask));
	mutex_unlock(&data->mutex);
	return ret;
}

static int proxsense_buffer_predisable(struct iio_dev *indio_dev)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	int ret;

	ret = kc_iio_triggered_buffer_predisable(indio_dev);
	if (ret)
		return ret;

	mutex_lock(&data->mutex);
	ret = proxsense_put_phases(data, proxsense_scan_phases(indio_dev->active_scan_mask));
	mutex_unlock(&data->mutex);
	return ret;
}

static const struct iio_buffer_setup_ops proxsense_buffer_setup_ops = {
	.preenable = proxsense_buffer_preenable,
	KC_IIO_TRIGGERED_BUFFER_POSTENABLE
	.predisable = proxsense_buffer_predisable,
};

static int proxsense_read_chip_id(struct proxsense_data *data)
{
	struct device *dev = &data->client->dev;
	unsigned int whoami = 0;
	int ret;

	ret = regmap_read(data->regmap, PROXSENSE_REG_WHOAMI, &whoami);
	if (ret || (whoami != 0x20 && whoami != 0x21 && whoami != 0x23)) {
		dev_err(dev, "Unable to identify the chip: %d - 0x%02x", ret, whoami);
		return -ENODEV;
	}
	return 0;
}

/* Masks every interrupt, resets the chip and clears the pending interrupt sources. */
static int proxsense_reset(struct proxsense_data *data)
{
	unsigned int source;
	int ret;

	ret = regmap_write(data->regmap, PROXSENSE_REG_IRQ_MSK, 0);
	if (ret)
		return ret;
	ret = regmap_write(data->regmap, PROXSENSE_REG_RESET, PROXSENSE_RESET_MAGIC);
	if (ret)
		return ret;
	usleep_range(10000, 20000);
	ret = regmap_write(data->regmap, PROXSENSE_REG_RESET, 0);
	if (ret)
		return ret;
	return regmap_read(data->regmap, PROXSENSE_REG_IRQ_SRC, &source);
}

/* Writes the configuration table in order; a device property of an entry's name overrides it. */
static int proxsense_write_config(struct proxsense_data *data)
{
	struct device *dev = &data->client->dev;
	const struct proxsense_reg_default *entry;
	u32 property;
	u8 val;
	int ret;

	for (entry = data->reg_config; entry->reg; entry++) {
		val = entry->def;
		if (entry->property && !device_property_read_u32(dev, entry->property, &property))
			val = property & 0xff;
		ret = regmap_write(data->regmap, entry->reg, val);
		if (ret)
			return ret;
	}
	return 0;
}

static int proxsense_wait_compensation(struct proxsense_data *data)
{
	struct device *dev = &data->client->dev;
	unsigned int status = 0;
	int look, ret;

	for (look = 0; look < PROXSENSE_COMPENSATION_LOOKS; look++) {
		usleep_range(10000, 20000);
		ret = regmap_read(data->regmap, PROXSENSE_REG_STAT2, &status);
		if (ret)
			return ret;
		if (!(status & PROXSENSE_STAT2_COMPENSATING)) {
			dev_info(dev, "initial compensation success");
			return 0;
		}
	}
	dev_err(dev, "initial compensation timed out: 0x%02x", status);
	return -ETIMEDOUT;
}

static int proxsense_setup_irq(struct iio_dev *indio_dev)
{
	struct proxsense_data *data = iio_priv(indio_dev);
	struct i2c_client *client = data->client;
	struct device *dev = &client->dev;
	int ret;

	ret = request_threaded_irq(client->irq, proxsense_irq_handler,
				   proxsense_irq_thread_handler, IRQF_TRIGGER_LOW | IRQF_ONESHOT,
				   "proxsense_event", indio_dev);
	if (ret)
		return ret;

	data->trig = devm_iio_trigger_alloc(dev, "%s-dev%d", indio_dev->name,
					    kc_iio_device_id(indio_dev));
	if (!data->trig) {
		ret = -ENOMEM;
		goto free_irq;
	}
	/* Set by devm_iio_trigger_alloc() from 5.13 on. */
	data->trig->dev.parent = dev;
	data->trig->ops = &proxsense_trigger_ops;
	iio_trigger_set_drvdata(data->trig, indio_dev);
	ret = iio_trigger_register(data->trig);
	if (ret)
		goto free_irq;
	return 0;

free_irq:
	free_irq(client->irq, indio_dev);
	data->trig = NULL;
	return ret;
}

static const struct i2c_device_id proxsense_i2c_id[] = {
	{ "sx9320", 0 },
	{ "sx9321", 1 },
	{ "sx9324", 2 },
	{}
};
MODULE_DEVICE_TABLE(i2c, proxsense_i2c_id);

static const struct acpi_device_id proxsense_acpi_match[] = {
	{ "STH9320", 0 },
	{ "STH9321", 1 },
	{ "STH9324", 2 },
	{}
};
MODULE_DEVICE_TABLE(acpi, proxsense_acpi_match);

static int proxsense_probe(struct i2c_client *client)
{
	static const struct regmap_range writable_ranges[] = {
		regmap_reg_range(0x05, 0x08), regmap_reg_range(0x10, 0x11),
		regmap_reg_range(0x20, 0x2D), regmap_reg_range(0x30, 0x37),
		regmap_reg_range(0x40, 0x54), regmap_reg_range(0x60, 0x60),
		regmap_reg_range(0x67, 0x68), regmap_reg_range(0x9F, 0x9F),
	};
	static const struct regmap_range unreadable_ranges[] = {
		regmap_reg_range(0x09, 0x0F), regmap_reg_range(0x12, 0x1F),
		regmap_reg_range(0x2E, 0x2F), regmap_reg_range(0x38, 0x3F),
		regmap_reg_range(0x55, 0x5F), regmap_reg_range(0x6B, 0x9E),
		regmap_reg_range(0xA0, 0xF9), regmap_reg_range(0xFB, 0xFD),
	};
	/*
	 * The offset reading (0x67, 0x68) is writable but follows the phase selected in 0x60, like
	 * the other readings: volatile, so that a read never answers another phase's or an old value.
	 */
	static const struct regmap_range volatile_ranges[] = {
		regmap_reg_range(0x00, 0x04), regmap_reg_range(0x61, 0x66),
		regmap_reg_range(0x67, 0x6A), regmap_reg_range(0xFA, 0xFA),
		regmap_reg_range(0xFE, 0xFE),
	};
	static const struct regmap_access_table writable_table = {
		.yes_ranges = writable_ranges,
		.n_yes_ranges = ARRAY_SIZE(writable_ranges),
	};
	static const struct regmap_access_table readable_table = {
		.no_ranges = unreadable_ranges,
		.n_no_ranges = ARRAY_SIZE(unreadable_ranges),
	};
	static const struct regmap_access_table volatile_table = {
		.yes_ranges = volatile_ranges,
		.n_yes_ranges = ARRAY_SIZE(volatile_ranges),
	};
	static const struct regmap_config regmap_config = {
		.reg_bits = 8,
		.val_bits = 8,
		.max_register = 0xFE,
		.cache_type = REGCACHE_RBTREE,
		.wr_table = &writable_table,
		.rd_table = &readable_table,
		.volatile_table = &volatile_table,
	};
	struct device *dev = &client->dev;
	const struct i2c_device_id *id = i2c_match_id(proxsense_i2c_id, client);
	const struct acpi_device_id *acpi_id;
	struct proxsense_data *data;
	struct iio_dev *indio_dev;
	unsigned long config;
	int ret;

	indio_dev = devm_iio_device_alloc(dev, sizeof(*data));
	if (!indio_dev)
		return -ENOMEM;
	data = iio_priv(indio_dev);

	if (id) {
		config = id->driver_data;
	} else {
		if (!ACPI_COMPANION(dev))
			return -ENODEV;
		acpi_id = acpi_match_device(proxsense_acpi_match, dev);
		if (!acpi_id) {
			dev_err(dev, "No driver data\n");
			return -EINVAL;
		}
		config = acpi_id->driver_data;
	}
	if (config >= ARRAY_SIZE(proxsense_reg_configs))
		return -EINVAL;

	mutex_init(&data->mutex);
	init_completion(&data->completion);
	data->client = client;
	data->reg_config = proxsense_reg_configs[config];
	data->regmap = devm_regmap_init_i2c(client, &regmap_config);
	if (IS_ERR(data->regmap))
		return PTR_ERR(data->regmap);
	i2c_set_clientdata(client, indio_dev);

	/* Set by devm_iio_device_alloc() from 5.10 on; 5.4 leaves it to the driver. */
	indio_dev->dev.parent = dev;
	ACPI_COMPANION_SET(&indio_dev->dev, ACPI_COMPANION(dev));
	indio_dev->name = PROXSENSE_DRIVER_NAME;
	indio_dev->channels = proxsense_channels;
	indio_dev->num_channels = ARRAY_SIZE(proxsense_channels);
	indio_dev->info = &proxsense_info;
	indio_dev->modes = INDIO_DIRECT_MODE;

	ret = proxsense_read_chip_id(data);
	if (ret)
		goto fail;
	ret = proxsense_reset(data);
	if (ret)
		goto fail;
	ret = proxsense_write_config(data);
	if (ret)
		goto fail;
	ret = proxsense_wait_compensation(data);
	if (ret)
		goto fail;

	if (client->irq < 1) {
		dev_warn(dev, "no valid irq found\n");
	} else {
		ret = proxsense_setup_irq(indio_dev);
		if (ret)
			goto fail;
	}

	ret = devm_iio_triggered_buffer_setup(dev, indio_dev, NULL, proxsense_trigger_handler,
					      &proxsense_buffer_setup_ops);
	if (!ret)
		ret = iio_device_register(indio_dev);
	if (ret) {
		if (data->trig) {
			free_irq(client->irq, indio_dev);
			iio_trigger_unregister(data->trig);
		}
		goto fail;
	}
	return 0;

fail:
	dev_err(dev, "tried to init proxsense - error %d\n", ret);
	return ret;
}

/*
 * The IIO device goes first, which stops a running buffer; then the interrupt, before the trigger
 * it polls; the scan buffer last.
 */
static void proxsense_remove(struct i2c_client *client)
{
	struct iio_dev *indio_dev = i2c_get_clientdata(client);
	struct proxsense_data *data = iio_priv(indio_dev);

	iio_device_unregister(indio_dev);
	if (data->trig) {
		free_irq(client->irq, indio_dev);
		iio_trigger_unregister(data->trig);
	}
	kfree(data->buffer);
}

KC_I2C_REMOVE(proxsense_i2c_remove, proxsense_remove)

static int __maybe_unused proxsense_suspend(struct device *dev)
{
	struct proxsense_data *data = iio_priv(dev_get_drvdata(dev));
	int ret;

	mutex_lock(&data->mutex);
	ret = regmap_read(data->regmap, PROXSENSE_REG_GNRL_CTRL1, &data->suspend_ctrl1);
	if (!ret)
		ret = regmap_write(data->regmap, PROXSENSE_REG_GNRL_CTRL1, 0);
	mutex_unlock(&data->mutex);
	return ret;
}

static int __maybe_unused proxsense_resume(struct device *dev)
{
	struct proxsense_data *data = iio_priv(dev_get_drvdata(dev));
	int ret;

	mutex_lock(&data->mutex);
	ret = regmap_write(data->regmap, PROXSENSE_REG_GNRL_CTRL1, data->suspend_ctrl1);
	mutex_unlock(&data->mutex);
	return ret;
}

static SIMPLE_DEV_PM_OPS(proxsense_pm_ops, proxsense_suspend, proxsense_resume);

static struct i2c_driver proxsense_driver = {
	.driver = {
		.name = PROXSENSE_DRIVER_NAME,
		.acpi_match_table = ACPI_PTR(proxsense_acpi_match),
		.pm = &proxsense_pm_ops,
	},
	.KC_I2C_PROBE = proxsense_probe,
	.remove = proxsense_i2c_remove,
	.id_table = proxsense_i2c_id,
};
module_i2c_driver(proxsense_driver);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Driver for Ondrel SX9320/SX9321/SX9324 proximity sensor");
