/*
 * Test client of the proximity sensor driver inside the kernel test machine: reads its events and
 * buffered scans through /dev/iio:deviceN (opened once at a time). It sets the i2c-stub chip's
 * registers through /dev/i2c-0 and raises the sensor's interrupt through the fixture's debugfs
 * file, which returns once the interrupt's handlers have run.
 *
 * Usage: proxsense_reader <case>
 *   events  channel 1's event enabled: near gives one falling event, staying near none, far one
 *           rising; a near phase whose event is off gives none.
 *   scan    one buffered scan of channels 4 and 11 with timestamp through the sensor's own
 *           trigger; the buffer stays attached to it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/iio/events.h>
#include <linux/iio/types.h>
#include <poll.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "ktest.h"

/* Checks the driver from both sides: it writes the stubbed chip's registers, fires the interrupt,
   then looks at what user space receives and which registers the driver has changed. Both cases
   begin with find_device(), because attr_write() and open_chardev() build their paths from the
   dev_dir and dev_num it fills. Each step sets the registers before calling fire(), and because
   the handlers have finished when fire() returns, the event reads need no waiting. Register access
   goes through one descriptor that i2c_fd() opens on first use. */
#define CHIP_ADDR 0x28
#define FIRE "/sys/kernel/debug/proxsense_client/fire"

static char dev_dir[300];
static int dev_num = -1;

/* Sysfs also lists triggers in this directory; their names fail the sscanf() pattern and leave
   dev_num alone. On a match dev_num already holds the number of the entry whose name file is
   compared next, so it is right when the function returns. */
static void find_device(void)
{
	char path[300], *name;
	struct dirent *e;
	DIR *d = opendir("/sys/bus/iio/devices");

	REQUIRE(d, "no /sys/bus/iio/devices");
	while ((e = readdir(d))) {
		if (sscanf(e->d_name, "iio:device%d", &dev_num) != 1)
			continue;
		snprintf(path, sizeof(path), "/sys/bus/iio/devices/%s/name", e->d_name);
		name = ktest_read_file(path);
		/* Sysfs ends the attribute with a newline, so the comparison includes it. */
		if (name && !strcmp(name, "proxsense\n")) {
			snprintf(dev_dir, sizeof(dev_dir), "/sys/bus/iio/devices/%s", e->d_name);
			free(name);
			closedir(d);
			return;
		}
		free(name);
	}
	closedir(d);
	REQUIRE(0, "no IIO device named proxsense");
}

static void attr_write(const char *attr, const char *value)
{
	char path[512];
	int ret;

	snprintf(path, sizeof(path), "%s/%s", dev_dir, attr);
	ret = ktest_write_file(path, value);
	/* ktest_write_file() reports failure as a negative errno value, hence strerror(-ret) here and
	   in fire() instead of errno. */
	REQUIRE(ret == 0, "writing %s to %s: %s", value, attr, strerror(-ret));
}

static int i2c_fd(void)
{
	static int fd = -1;

	if (fd < 0) {
		fd = open("/dev/i2c-0", O_RDWR);
		REQUIRE(fd >= 0, "/dev/i2c-0: %s", strerror(errno));
		/* The FORCE form is needed because the driver under test is bound to this address; plain
		   I2C_SLAVE would fail with EBUSY. */
		REQUIRE(ioctl(fd, I2C_SLAVE_FORCE, CHIP_ADDR) == 0, "I2C_SLAVE_FORCE: %s",
			strerror(errno));
	}
	return fd;
}

/* Returns the ioctl's result, so a failure is -1 with errno set. For a read the kernel stores the
   answer in data->byte, which is why reg_get() can pass the union uninitialised. */
static int smbus(char rw, uint8_t reg, union i2c_smbus_data *data)
{
	struct i2c_smbus_ioctl_data args = {
		.read_write = rw,
		.command = reg,
		.size = I2C_SMBUS_BYTE_DATA,
		.data = data,
	};

	return ioctl(i2c_fd(), I2C_SMBUS, &args);
}

static void reg_set(uint8_t reg, uint8_t value)
{
	union i2c_smbus_data data = { .byte = value };

	REQUIRE(smbus(I2C_SMBUS_WRITE, reg, &data) == 0, "setting register %#x: %s", reg,
		strerror(errno));
}

static uint8_t reg_get(uint8_t reg)
{
	union i2c_smbus_data data;

	REQUIRE(smbus(I2C_SMBUS_READ, reg, &data) == 0, "reading register %#x: %s", reg,
		strerror(errno));
	return data.byte;
}

static void fire(void)
{
	int ret = ktest_write_file(FIRE, "1");

	REQUIRE(ret == 0, "raising the interrupt: %s", strerror(-ret));
}

static int open_chardev(int flags)
{
	char path[64];
	int fd;

	snprintf(path, sizeof(path), "/dev/iio:device%d", dev_num);
	fd = open(path, flags);
	REQUIRE(fd >= 0, "%s: %s", path, strerror(errno));
	return fd;
}

/* Reads the events queued so far (the event file is non-blocking). */
static int read_events(int fd, struct iio_event_data *ev, int max)
{
	ssize_t n = read(fd, ev, sizeof(*ev) * max);

	if (n < 0) {
		REQUIRE(errno == EAGAIN, "reading events: %s", strerror(errno));
		return 0;
	}
	/* The kernel hands out whole events only, so the division is exact: two queued events give 2. */
	return n / sizeof(*ev);
}

static void expect_one_event(int fd, const char *what, int dir)
{
	struct iio_event_data ev[4];
	/* Room for four events lets a surplus show up as a count above 1 instead of staying in the
	   queue for the next step. */
	int n = read_events(fd, ev, 4);

	EXPECT(n == 1, "%s: %d events", what, n);
	/* EXPECT carries on after a failure, so this return keeps the checks below from reading an
	   event that was never filled in. */
	if (n < 1)
		return;
	EXPECT(IIO_EVENT_CODE_EXTRACT_CHAN_TYPE(ev[0].id) == IIO_PROXIMITY, "%s: channel type %d",
	       what, (int)IIO_EVENT_CODE_EXTRACT_CHAN_TYPE(ev[0].id));
	EXPECT(IIO_EVENT_CODE_EXTRACT_CHAN(ev[0].id) == 1, "%s: channel %d", what,
	       IIO_EVENT_CODE_EXTRACT_CHAN(ev[0].id));
	EXPECT(IIO_EVENT_CODE_EXTRACT_TYPE(ev[0].id) == IIO_EV_TYPE_THRESH, "%s: type %d", what,
	       (int)IIO_EVENT_CODE_EXTRACT_TYPE(ev[0].id));
	EXPECT(IIO_EVENT_CODE_EXTRACT_DIR(ev[0].id) == (unsigned)dir, "%s: direction %d", what,
	       (int)IIO_EVENT_CODE_EXTRACT_DIR(ev[0].id));
	EXPECT(ev[0].timestamp > 0, "%s: timestamp %" PRId64, what, (int64_t)ev[0].timestamp);
}

static void expect_no_event(int fd, const char *what)
{
	struct iio_event_data ev[4];
	int n = read_events(fd, ev, 4);

	EXPECT(n == 0, "%s: %d events, the first with direction %d", what, n,
	       n ? (int)IIO_EVENT_CODE_EXTRACT_DIR(ev[0].id) : -1);
}

static void case_events(void)
{
	int dev_fd, fd = -1;

	find_device();
	dev_fd = open_chardev(O_RDONLY);
	REQUIRE(ioctl(dev_fd, IIO_GET_EVENT_FD_IOCTL, &fd) == 0 && fd >= 0,
		"IIO_GET_EVENT_FD_IOCTL: %s", strerror(errno));
	/* Without O_NONBLOCK the steps that expect no event would block in read() forever. */
	REQUIRE(fcntl(fd, F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK: %s", strerror(errno));

	/* Proximity state changed, phase 1 near. */
	reg_set(0x00, 0x60);
	/* Bit n stands for phase n: 0x02 is phase 1 near, 0x06 phases 1 and 2, 0x04 phase 2 alone. The
	   last change therefore moves only phase 1 to far, and exactly one rising event is due. */
	reg_set(0x01, 0x02);
	fire();
	expect_one_event(fd, "near", IIO_EV_DIR_FALLING);
	fire();
	expect_no_event(fd, "staying near");
	/* Phase 2 goes near as well, but its event is off. */
	reg_set(0x01, 0x06);
	fire();
	expect_no_event(fd, "near without its event enabled");
	reg_set(0x01, 0x04);
	fire();
	expect_one_event(fd, "far", IIO_EV_DIR_RISING);
	fire();
	expect_no_event(fd, "staying far");

	close(fd);
	close(dev_fd);
}

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void case_scan(void)
{
	/* Mirrors the scan layout: two 16-bit samples in channel order, then padding so that the
	   64-bit timestamp starts at byte 8, 16 bytes in all. */
	struct {
		int16_t ac0, dc3;
		int32_t pad;
		int64_t timestamp;
	} rec;
	char path[512], trig[64];
	struct pollfd pfd;
	int64_t before, after;
	ssize_t n;
	int fd, raw, phases;

	find_device();
	/* Taken before the buffer starts, as the baseline for both later checks of register 0x30. A
	   value of 0x6 must become 0xf while the buffer runs and 0x6 again afterwards. */
	phases = reg_get(0x30) & 0xf;
	snprintf(trig, sizeof(trig), "proxsense-dev%d", dev_num);
	/* Channels and trigger have to be chosen before the buffer is enabled, since IIO refuses to
	   change them while it runs. */
	attr_write("scan_elements/in_proximity4_AC0_en", "1");
	attr_write("scan_elements/in_proximity11_DC3_en", "1");
	attr_write("scan_elements/in_timestamp_en", "1");
	attr_write("trigger/current_trigger", trig);
	attr_write("buffer/enable", "1");

	/* Phases 0 and 3 (channels 4 and 11) in use; the conversion-done interrupt unmasked. */
	EXPECT((reg_get(0x30) & 0xf) == (phases | 0x9), "register 0x30 while the buffer runs: %#x",
	       reg_get(0x30));
	EXPECT(reg_get(0x05) & 0x08, "register 0x05 while the buffer runs: %#x", reg_get(0x05));

	snprintf(path, sizeof(path), "%s/in_proximity5_AC1_raw", dev_dir);
	raw = open(path, O_RDONLY);
	REQUIRE(raw >= 0, "%s: %s", path, strerror(errno));
	n = read(raw, path, sizeof(path));
	/* A raw read would need the chip for itself, so it has to fail with EBUSY while the buffer
	   holds the device. */
	EXPECT(n < 0 && errno == EBUSY, "raw read while the buffer runs: %zd (%s)", n,
	       strerror(errno));
	close(raw);

	/* The samples are big-endian: 0x12, 0x34 is 0x1234 for AC0, and 0xff, 0xfe is 0xfffe, which is
	   -2 as a signed 16-bit value and so tests the sign too. Bit 0x08 in register 0x00 is the one
	   found unmasked in 0x05 above. */
	reg_set(0x63, 0x12);
	reg_set(0x64, 0x34);
	reg_set(0x65, 0xff);
	reg_set(0x66, 0xfe);
	reg_set(0x00, 0x08);

	fd = open_chardev(O_RDONLY | O_NONBLOCK);
	/* The two clock readings bracket the interrupt, so the scan's timestamp must lie between them.
	   This works because IIO stamps with the realtime clock by default, the same one now_ns()
	   reads. */
	before = now_ns();
	fire();
	pfd = (struct pollfd){ .fd = fd, .events = POLLIN };
	REQUIRE(poll(&pfd, 1, 5000) == 1, "no scan within 5 s");
	after = now_ns();
	n = read(fd, &rec, sizeof(rec));
	EXPECT(n == (ssize_t)sizeof(rec), "scan of %zd bytes", n);
	EXPECT(rec.ac0 == 0x1234, "AC0 %d", rec.ac0);
	EXPECT(rec.dc3 == -2, "DC3 %d", rec.dc3);
	EXPECT(rec.timestamp >= before && rec.timestamp <= after,
	       "timestamp %" PRId64 " outside [%" PRId64 ", %" PRId64 "]", rec.timestamp, before,
	       after);
	EXPECT(reg_get(0x60) == 3, "phase selected last: %d", reg_get(0x60));
	/* One interrupt must give one scan; the non-blocking descriptor turns an empty buffer into
	   EAGAIN. */
	n = read(fd, &rec, sizeof(rec));
	EXPECT(n < 0 && errno == EAGAIN, "a second scan: %zd bytes", n);
	close(fd);

	attr_write("buffer/enable", "0");
	/* Bits 0 and 3 must be clear again and the other phase bits as they were at the start. */
	EXPECT((reg_get(0x30) & 0xf) == (phases & ~0x9), "register 0x30 after the buffer stopped: %#x",
	       reg_get(0x30));
	EXPECT(!(reg_get(0x05) & 0x08), "register 0x05 after the buffer stopped: %#x",
	       reg_get(0x05));
}

int main(int argc, char **argv)
{
	static const struct ktest_case cases[] = {
		{ "events", case_events },
		{ "scan", case_scan },
		{ NULL, NULL },
	};

	return ktest_main(cases, argc, argv);
}
