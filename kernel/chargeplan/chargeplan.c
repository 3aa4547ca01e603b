// SPDX-License-Identifier: GPL-2.0
/*
 * The embedded controller's battery charging schedules as sysfs attributes of the platform device
 * "tessal-charge-schedule" that the EC core module creates:
 *
 *   advanced_charging/enable, peak_shift/enable     0 or 1 (written: a boolean word)
 *   peak_shift/battery_threshold                     percent, 15 to 100
 *   advanced_charging/<day>                          "HH:MM HH:MM" (start, duration)
 *   peak_shift/<day>                                 "HH:MM HH:MM HH:MM" (start, end, charge start)
 *
 * <day> is sunday ... saturday. A time travels to the EC as one byte, (hour << 2) | (minute / 15),
 * so minutes are multiples of 15. The EC handle is the platform device's platform data.
 */
#include <linux/ctype.h>
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/sysfs.h>

#include "tessal_ec.h"

#define TESSAL_EC_PEAK_SHIFT_ENABLE 0x4EA
#define TESSAL_EC_PEAK_SHIFT_BATTERY_THRESHOLD 0x4EB
#define TESSAL_EC_ADV_CHARGING_ENABLE 0x4ED
// Days 0 to 6 take 0x4EE to 0x4F4, directly below the advanced charging range, so a day above 6
// would address the other schedule.
#define TESSAL_EC_PEAK_SHIFT_SCHEDULE 0x4EE /* + day */
// Days 0 to 6 take 0x4F5 to 0x4FB.
#define TESSAL_EC_ADV_CHARGE_SCHEDULE 0x4F5 /* + day */

#define CHARGEPLAN_THRESHOLD_MIN 15
#define CHARGEPLAN_THRESHOLD_MAX 100

// The caller sets day, which selects the EC property; the getter fills in the other fields and the
// setter encodes them. Hours and minutes are kept as plain numbers here and packed only at the EC
// boundary.
struct tessal_ec_adv_charge_schedule {
	int day;
	int start_hour;
	int start_minute;
	int duration_hour;
	int duration_minute;
};

struct tessal_ec_peak_shift_schedule {
	int day;
	int start_hour;
	int start_minute;
	int end_hour;
	int end_minute;
	int charge_start_hour;
	int charge_start_minute;
};

// 13:45 becomes (13 << 2) | 3 = 55. The arguments must have passed chargeplan_valid_time: the
// division would silently turn minute 50 into 45, and a large hour would lose its upper bits in
// the u8.
static u8 chargeplan_time_byte(int hour, int minute)
{
	return (hour << 2) | (minute / 15);
}

// The inverse of the hour part: 55 >> 2 is 13. Five bits can hold up to 31 and nothing checks the
// range on reading, so an hour above 23 from the EC is shown as it is.
static int chargeplan_byte_hour(u8 byte)
{
	return (byte >> 2) & 0x1F;
}

// The low two bits count quarter hours: 55 & 3 is 3, giving minute 45.
static int chargeplan_byte_minute(u8 byte)
{
	return (byte & 3) * 15;
}

// Also applied to durations, so the longest one accepted is 23:45; 24:00 is refused.
static bool chargeplan_valid_time(int hour, int minute)
{
	return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && minute % 15 == 0;
}

// schedule->day must be set on entry. When the EC call fails, its error is returned and the time
// fields keep their earlier values.
static int tessal_ec_get_adv_charge_schedule(struct tessal_ec *ec,
					     struct tessal_ec_adv_charge_schedule *schedule)
{
	// A read carries no payload of its own; the initializer also zeroes the members not named
	// here, data included.
	struct tessal_ec_property msg = {
		.property = TESSAL_EC_ADV_CHARGE_SCHEDULE + schedule->day,
		.length = 0,
	};
	int ret;

	ret = tessal_ec_get_property(ec, &msg);
	if (ret)
		return ret;
	schedule->start_hour = chargeplan_byte_hour(msg.data[0]);
	schedule->start_minute = chargeplan_byte_minute(msg.data[0]);
	schedule->duration_hour = chargeplan_byte_hour(msg.data[1]);
	schedule->duration_minute = chargeplan_byte_minute(msg.data[1]);
	return 0;
}

static int tessal_ec_set_adv_charge_schedule(struct tessal_ec *ec,
					     const struct tessal_ec_adv_charge_schedule *schedule)
{
	// Length 4 although only two bytes carry times; the initializer leaves the remaining bytes of
	// data zero. The times must have been validated already, because encoding cannot report an
	// error.
	struct tessal_ec_property msg = {
		.property = TESSAL_EC_ADV_CHARGE_SCHEDULE + schedule->day,
		.length = 4,
		.data = {
			chargeplan_time_byte(schedule->start_hour, schedule->start_minute),
			chargeplan_time_byte(schedule->duration_hour, schedule->duration_minute),
		},
	};

	return tessal_ec_set_property(ec, &msg);
}

// Works like the advanced charging getter, with a third time byte for the charge start.
static int tessal_ec_get_peak_shift_schedule(struct tessal_ec *ec,
					     struct tessal_ec_peak_shift_schedule *schedule)
{
	struct tessal_ec_property msg = {
		.property = TESSAL_EC_PEAK_SHIFT_SCHEDULE + schedule->day,
		.length = 0,
	};
	int ret;

	ret = tessal_ec_get_property(ec, &msg);
	if (ret)
		return ret;
	schedule->start_hour = chargeplan_byte_hour(msg.data[0]);
	schedule->start_minute = chargeplan_byte_minute(msg.data[0]);
	schedule->end_hour = chargeplan_byte_hour(msg.data[1]);
	schedule->end_minute = chargeplan_byte_minute(msg.data[1]);
	schedule->charge_start_hour = chargeplan_byte_hour(msg.data[2]);
	schedule->charge_start_minute = chargeplan_byte_minute(msg.data[2]);
	return 0;
}

static int tessal_ec_set_peak_shift_schedule(struct tessal_ec *ec,
					     const struct tessal_ec_peak_shift_schedule *schedule)
{
	// Three time bytes in the order in which the getter reads them back, then a zero byte to make
	// up length 4.
	struct tessal_ec_property msg = {
		.property = TESSAL_EC_PEAK_SHIFT_SCHEDULE + schedule->day,
		.length = 4,
		.data = {
			chargeplan_time_byte(schedule->start_hour, schedule->start_minute),
			chargeplan_time_byte(schedule->end_hour, schedule->end_minute),
			chargeplan_time_byte(schedule->charge_start_hour,
					     schedule->charge_start_minute),
		},
	};

	return tessal_ec_set_property(ec, &msg);
}

// Shared by both enable getters. Any nonzero byte counts as enabled, and *enable is written only
// on success, so callers must check the return value before using it.
static int tessal_ec_get_enable(struct tessal_ec *ec, u32 property, bool *enable)
{
	u8 value;
	int ret;

	ret = tessal_ec_get_byte_property(ec, property, &value);
	if (!ret)
		*enable = value != 0;
	return ret;
}

static int tessal_ec_get_peak_shift_enable(struct tessal_ec *ec, bool *enable)
{
	return tessal_ec_get_enable(ec, TESSAL_EC_PEAK_SHIFT_ENABLE, enable);
}

// The bool converts to a byte of exactly 0 or 1.
static int tessal_ec_set_peak_shift_enable(struct tessal_ec *ec, bool enable)
{
	return tessal_ec_set_byte_property(ec, TESSAL_EC_PEAK_SHIFT_ENABLE, enable);
}

static int tessal_ec_get_adv_charging_enable(struct tessal_ec *ec, bool *enable)
{
	return tessal_ec_get_enable(ec, TESSAL_EC_ADV_CHARGING_ENABLE, enable);
}

static int tessal_ec_set_adv_charging_enable(struct tessal_ec *ec, bool enable)
{
	return tessal_ec_set_byte_property(ec, TESSAL_EC_ADV_CHARGING_ENABLE, enable);
}

// Hands back the byte as the EC reports it; the 15 to 100 limits are applied on writing, not here.
static int tessal_ec_get_peak_shift_battery_threshold(struct tessal_ec *ec, u8 *threshold)
{
	return tessal_ec_get_byte_property(ec, TESSAL_EC_PEAK_SHIFT_BATTERY_THRESHOLD, threshold);
}

// Does no range check; battery_threshold_store has done it before calling.
static int tessal_ec_set_peak_shift_battery_threshold(struct tessal_ec *ec, u8 threshold)
{
	return tessal_ec_set_byte_property(ec, TESSAL_EC_PEAK_SHIFT_BATTERY_THRESHOLD, threshold);
}

/*
 * Parses count numbers written as "H:M H:M ..." (blanks allowed before each number and between
 * the pairs, none around the colon). Nothing but one newline may follow the last number, and
 * every number must fit an int.
 */
static int chargeplan_parse_times(const char *buf, int *numbers, int count)
{
	// Room for 15 characters, sign included, and the terminator. A longer run of digits is refused
	// below rather than cut short.
	char digits[16];
	const char *p = buf;
	size_t n;
	int i;

	for (i = 0; i < count; i++) {
		// Even positions are hours and odd ones minutes, so "08:30 01:15" fills numbers with 8,
		// 30, 1, 15. The short circuit matters: p moves past a character only before a minute,
		// where that character must be the colon.
		if (i % 2 && *p++ != ':')
			return -EINVAL;
		p = skip_spaces(p);
		n = 0;
		// A sign is accepted here so that "-1" parses as a number; chargeplan_valid_time then
		// refuses it as out of range.
		if (*p == '-' || *p == '+')
			digits[n++] = *p++;
		while (isdigit(*p) && n < sizeof(digits) - 1)
			digits[n++] = *p++;
		digits[n] = '\0';
		// A digit still waiting means the buffer filled up before the number ended. kstrtoint
		// refuses an empty string, a lone sign and a value too big for an int. Base 10 is explicit
		// so that "08" is not taken for octal.
		if (isdigit(*p) || kstrtoint(digits, 10, &numbers[i]))
			return -EINVAL;
	}
	// Tools such as echo end the value with a newline.
	if (*p == '\n')
		p++;
	return *p ? -EINVAL : 0;
}

// Returns the handle that chargeplan_probe stored as driver data before it created the attributes.
static struct tessal_ec *chargeplan_ec(struct device *dev)
{
	return dev_get_drvdata(dev);
}

/* A day attribute: which day of the week it carries. */
struct chargeplan_day_attribute {
	struct device_attribute attr;
	int day;
};

// Valid only for an attribute embedded in a chargeplan_day_attribute; container_of on a plain
// device_attribute would read unrelated memory.
#define to_day(a) (container_of(a, struct chargeplan_day_attribute, attr)->day)

// Serves all seven advanced charging day files; the day comes from the attribute that was opened.
// The output, such as "13:45 02:30", has the form that adv_day_store accepts.
static ssize_t adv_day_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tessal_ec_adv_charge_schedule schedule = { .day = to_day(attr) };
	int ret;

	ret = tessal_ec_get_adv_charge_schedule(chargeplan_ec(dev), &schedule);
	if (ret)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%02d:%02d %02d:%02d\n", schedule.start_hour,
			 schedule.start_minute, schedule.duration_hour, schedule.duration_minute);
}

// Replaces the day's whole schedule, so start and duration must both be given. Nothing reaches the
// EC until the whole text has been parsed and checked.
static ssize_t adv_day_store(struct device *dev, struct device_attribute *attr, const char *buf,
			     size_t count)
{
	struct tessal_ec_adv_charge_schedule schedule = { .day = to_day(attr) };
	int numbers[4];
	int ret;

	if (chargeplan_parse_times(buf, numbers, ARRAY_SIZE(numbers)))
		return -EINVAL;
	schedule.start_hour = numbers[0];
	schedule.start_minute = numbers[1];
	schedule.duration_hour = numbers[2];
	schedule.duration_minute = numbers[3];
	// Checked before encoding, which would otherwise store 10:50 as 10:45 without an error.
	if (!chargeplan_valid_time(schedule.start_hour, schedule.start_minute) ||
	    !chargeplan_valid_time(schedule.duration_hour, schedule.duration_minute))
		return -EINVAL;

	ret = tessal_ec_set_adv_charge_schedule(chargeplan_ec(dev), &schedule);
	// Returning count tells sysfs that the whole write was consumed; a smaller number would make
	// many programs write the rest again.
	return ret ? ret : count;
}

static ssize_t peak_day_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tessal_ec_peak_shift_schedule schedule = { .day = to_day(attr) };
	int ret;

	ret = tessal_ec_get_peak_shift_schedule(chargeplan_ec(dev), &schedule);
	if (ret)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%02d:%02d %02d:%02d %02d:%02d\n", schedule.start_hour,
			 schedule.start_minute, schedule.end_hour, schedule.end_minute,
			 schedule.charge_start_hour, schedule.charge_start_minute);
}

// Follows the same steps as adv_day_store with three times. Each is checked by itself and they are
// not compared with one another, so an end earlier than the start is accepted.
static ssize_t peak_day_store(struct device *dev, struct device_attribute *attr, const char *buf,
			      size_t count)
{
	struct tessal_ec_peak_shift_schedule schedule = { .day = to_day(attr) };
	int numbers[6];
	int ret;

	if (chargeplan_parse_times(buf, numbers, ARRAY_SIZE(numbers)))
		return -EINVAL;
	schedule.start_hour = numbers[0];
	schedule.start_minute = numbers[1];
	schedule.end_hour = numbers[2];
	schedule.end_minute = numbers[3];
	schedule.charge_start_hour = numbers[4];
	schedule.charge_start_minute = numbers[5];
	if (!chargeplan_valid_time(schedule.start_hour, schedule.start_minute) ||
	    !chargeplan_valid_time(schedule.end_hour, schedule.end_minute) ||
	    !chargeplan_valid_time(schedule.charge_start_hour, schedule.charge_start_minute))
		return -EINVAL;

	ret = tessal_ec_set_peak_shift_schedule(chargeplan_ec(dev), &schedule);
	return ret ? ret : count;
}

/* An enable attribute: the EC calls that read and set its switch. */
struct chargeplan_enable_attribute {
	struct device_attribute attr;
	int (*get)(struct tessal_ec *ec, bool *enable);
	int (*set)(struct tessal_ec *ec, bool enable);
};

// Valid only for the two attributes that use enable_show and enable_store, since both functions
// call through the get and set pointers found this way.
#define to_enable(a) container_of(a, struct chargeplan_enable_attribute, attr)

static ssize_t enable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	bool enable;
	int ret;

	// enable is still uninitialised if this fails, hence the return before printing.
	ret = to_enable(attr)->get(chargeplan_ec(dev), &enable);
	if (ret)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%d\n", enable);
}

static ssize_t enable_store(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	bool enable;
	int ret;

	// kstrtobool takes forms such as 1, y and on, or 0, n and off, and a trailing newline does no
	// harm.
	if (kstrtobool(buf, &enable))
		return -EINVAL;
	ret = to_enable(attr)->set(chargeplan_ec(dev), enable);
	return ret ? ret : count;
}

static ssize_t battery_threshold_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	u8 threshold;
	int ret;

	ret = tessal_ec_get_peak_shift_battery_threshold(chargeplan_ec(dev), &threshold);
	if (ret)
		return ret;
	return scnprintf(buf, PAGE_SIZE, "%d\n", threshold);
}

static ssize_t battery_threshold_store(struct device *dev, struct device_attribute *attr,
				       const char *buf, size_t count)
{
	int threshold, ret;

	// The bounds are tested on an int, before the value narrows to the setter's u8; otherwise 356
	// would turn into 100 and pass.
	if (kstrtoint(buf, 10, &threshold) || threshold < CHARGEPLAN_THRESHOLD_MIN ||
	    threshold > CHARGEPLAN_THRESHOLD_MAX)
		return -EINVAL;
	ret = tessal_ec_set_peak_shift_battery_threshold(chargeplan_ec(dev), threshold);
	return ret ? ret : count;
}

// Pastes prefix into both the variable name and the handler names, so each prefix needs its own
// _day_show and _day_store functions. Mode 0644 lets everyone read and only the owner, root,
// write.
#define CHARGEPLAN_DAY_ATTR(prefix, name, day_number)                                   \
	static struct chargeplan_day_attribute prefix##_attr_##name = {                 \
		.attr = __ATTR(name, 0644, prefix##_day_show, prefix##_day_store),       \
		.day = day_number,                                                       \
	}

// These numbers are added to the property base, so they must stay in step with the EC's day order,
// Sunday being 0.
#define CHARGEPLAN_DAY_ATTRS(prefix)                        \
	CHARGEPLAN_DAY_ATTR(prefix, sunday, 0);             \
	CHARGEPLAN_DAY_ATTR(prefix, monday, 1);             \
	CHARGEPLAN_DAY_ATTR(prefix, tuesday, 2);            \
	CHARGEPLAN_DAY_ATTR(prefix, wednesday, 3);          \
	CHARGEPLAN_DAY_ATTR(prefix, thursday, 4);           \
	CHARGEPLAN_DAY_ATTR(prefix, friday, 5);             \
	CHARGEPLAN_DAY_ATTR(prefix, saturday, 6)

// The first .attr reaches the device_attribute, the second the struct attribute that a group
// lists. A day defined above but left out here would get no file.
#define CHARGEPLAN_DAY_ATTR_REFS(prefix)             \
	&prefix##_attr_sunday.attr.attr,             \
	&prefix##_attr_monday.attr.attr,             \
	&prefix##_attr_tuesday.attr.attr,            \
	&prefix##_attr_wednesday.attr.attr,          \
	&prefix##_attr_thursday.attr.attr,           \
	&prefix##_attr_friday.attr.attr,             \
	&prefix##_attr_saturday.attr.attr

CHARGEPLAN_DAY_ATTRS(adv);
CHARGEPLAN_DAY_ATTRS(peak);

// Both switches can be called "enable" because their groups place them in separate directories.
// Only the get and set pointers tell them apart.
static struct chargeplan_enable_attribute adv_attr_enable = {
	.attr = __ATTR(enable, 0644, enable_show, enable_store),
	.get = tessal_ec_get_adv_charging_enable,
	.set = tessal_ec_set_adv_charging_enable,
};
static struct chargeplan_enable_attribute peak_attr_enable = {
	.attr = __ATTR(enable, 0644, enable_show, enable_store),
	.get = tessal_ec_get_peak_shift_enable,
	.set = tessal_ec_set_peak_shift_enable,
};
// A plain device_attribute is enough, as its handlers serve this one file and need no extra data.
static struct device_attribute peak_attr_battery_threshold =
	__ATTR(battery_threshold, 0644, battery_threshold_show, battery_threshold_store);

// The NULL ends the list; sysfs walks it until it finds one.
static struct attribute *adv_attrs[] = {
	&adv_attr_enable.attr.attr,
	CHARGEPLAN_DAY_ATTR_REFS(adv),
	NULL,
};

static struct attribute *peak_attrs[] = {
	&peak_attr_enable.attr.attr,
	&peak_attr_battery_threshold.attr,
	CHARGEPLAN_DAY_ATTR_REFS(peak),
	NULL,
};

// A named group becomes a subdirectory of the device, giving paths such as
// advanced_charging/monday.
static const struct attribute_group adv_group = {
	.name = "advanced_charging",
	.attrs = adv_attrs,
};

static const struct attribute_group peak_group = {
	.name = "peak_shift",
	.attrs = peak_attrs,
};

// Binds to the platform device and publishes both groups. There is no remove function because the
// groups are device-managed: they go away on unbinding, and if the second cannot be added, the
// failed probe also takes down the first.
static int chargeplan_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct tessal_ec *ec = dev_get_platdata(dev);
	int ret;

	if (!ec)
		return -ENODEV;
	// Must come before the groups are added: user space can open a file as soon as it exists, and
	// its handler fetches the EC handle from the driver data.
	platform_set_drvdata(pdev, ec);

	ret = devm_device_add_group(dev, &adv_group);
	if (ret)
		return ret;
	return devm_device_add_group(dev, &peak_group);
}

// The platform bus matches this name against the device's name to decide when to call the probe.
static struct platform_driver chargeplan_driver = {
	.driver = {
		.name = TESSAL_EC_CHARGE_SCHEDULE_DEV,
	},
	.probe = chargeplan_probe,
};
module_platform_driver(chargeplan_driver);

// Lets user space load the module automatically when the platform device of that name appears.
MODULE_ALIAS("platform:" TESSAL_EC_CHARGE_SCHEDULE_DEV);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Tessal EC charge scheduling driver");
