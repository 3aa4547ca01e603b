/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The embedded controller's core module tessal_ec: property get and set, as its client drivers
 * call them. The core creates the platform device TESSAL_EC_CHARGE_SCHEDULE_DEV for the
 * charge-schedule driver; the device's platform data is the EC handle (struct tessal_ec).
 */
#ifndef TESSAL_EC_H
#define TESSAL_EC_H

#include <linux/types.h>

#define TESSAL_EC_CHARGE_SCHEDULE_DEV "tessal-charge-schedule"

/* The EC handle. Client drivers pass it back unchanged. */
struct tessal_ec {
	void *core;
};

/* A property message: length is 4 when setting and 0 when asking; a get fills data. */
struct tessal_ec_property {
	u32 property;
	u32 length;
	u8 data[4];
};

int tessal_ec_get_property(struct tessal_ec *ec, struct tessal_ec_property *msg);
int tessal_ec_set_property(struct tessal_ec *ec, struct tessal_ec_property *msg);
int tessal_ec_get_byte_property(struct tessal_ec *ec, u32 property, u8 *value);
int tessal_ec_set_byte_property(struct tessal_ec *ec, u32 property, u8 value);

#endif /* TESSAL_EC_H */
