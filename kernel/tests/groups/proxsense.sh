# The proximity sensor driver over i2c-stub's register chip at 0x28 on bus 0, its client created by
# the fixture proxsense_client (software-node properties, an interrupt raised through debugfs):
# probe, configuration, raw reads, sampling frequency, attributes, events, buffered scans, system
# sleep, unbind while running.
# timeout: 240

FIRE=/sys/kernel/debug/proxsense_client/fire
CLIENT=/sys/bus/i2c/devices/0-0028

reg_set() { i2cset -f -y 0 0x28 "$1" "$2"; }
reg_get() { i2cget -f -y 0 0x28 "$1"; }

# A fresh register chip (every register 0) identifying as chip 0x21, no client on it.
chip_fresh() {
	! is_loaded proxsense_client || kunload proxsense_client
	! is_loaded i2c-stub || kunload i2c-stub
	kload i2c-stub chip_addr=0x28
	kload i2c-dev
	wait_for 20 '[ -e /dev/i2c-0 ]' || fail "no /dev/i2c-0"
	reg_set 0xfa 0x21
}

# Creates the client (fixture parameters as arguments) with the driver loaded.
attach() {
	kload proxsense
	kload proxsense_client "$@"
}

# The phase enables, bits 0 to 3 of register 0x30.
phases() { echo $(($(reg_get 0x30) & 15)); }

t_chip_id_refused() {
	chip_fresh
	reg_set 0xfa 0x22
	attach
	expect_log "Unable to identify the chip: 0 - 0x22"
	expect_log "tried to init proxsense - error -19"
	[ ! -e $CLIENT/driver ] || fail "bound to chip 0x22"
}

t_compensation_never_done() {
	chip_fresh
	reg_set 0x03 0x0f
	attach
	expect_log "initial compensation timed out: 0x0f"
	expect_log "tried to init proxsense - error -110"
	[ ! -e $CLIENT/driver ] || fail "bound without compensation"
}

# Defaults as the chip holds them, one overridden by a property of the chip's prefix; a property
# with another chip's prefix is ignored. No interrupt: no trigger.
t_configuration() {
	chip_fresh
	reg_set 0x05 0xff
	reg_set 0x9f 0x55
	attach id=sx9321 irq=0 'props=STH9321,reg_prox_ctrl0=0x14;STH9320,reg_afe_ctrl4=0x01'
	[ -e $CLIENT/driver ] || fail "not bound"
	expect_log "initial compensation success"
	expect_log "no valid irq found"
	set -- 0x4b 0x52 0x4c 0xb5 0x4a 0x5c 0x24 0x07 0x27 0x07 0x2d 0x0f 0x30 0x14 0x31 0x12 \
		0x32 0x90 0x34 0x0c 0x35 0x12 0x36 0x3c 0x37 0x58 0x50 0x38 0x51 0x56 0x52 0x33 \
		0x10 0x16 0x20 0x00 0x29 0x26 0x06 0x00 0x07 0x80 0x08 0x00 0x11 0x2f \
		0x05 0x00 0x9f 0x00
	while [ $# -gt 0 ]; do
		expect_eq "$(reg_get "$1")" "$2" "register $1"
		shift 2
	done
	! ls /sys/bus/iio/devices/ | grep -q trigger || fail "a trigger without an interrupt"
}

# channel, name, phase selected in 0x60, data register, value. Without an interrupt a raw read
# waits one scan period.
t_raw_read_table() {
	dev=$(iio_dev proxsense)
	reg_set 0x61 0x80; reg_set 0x62 0x00
	reg_set 0x63 0x12; reg_set 0x64 0x34
	reg_set 0x65 0xff; reg_set 0x66 0xfe
	reg_set 0x67 0x01; reg_set 0x68 0x00
	while read -r chan name phase reg value; do
		expect_eq "$(cat "$dev/in_proximity${chan}_${name}_raw")" "$value" "channel $chan ($reg)"
		expect_eq "$(reg_get 0x60)" "$phase" "phase selected for channel $chan"
	done <<-TABLE
		0 UC0 0x00 0x61 -32768
		5 AC1 0x01 0x63 4660
		10 DC2 0x02 0x65 -2
		15 CO3 0x03 0x67 256
	TABLE
	# 5 Hz: 200 ms per scan.
	echo 5 >"$dev/sampling_frequency"
	start=$(uptime_cs)
	cat "$dev/in_proximity5_AC1_raw" >/dev/null
	took=$(($(uptime_cs) - start))
	[ "$took" -ge 19 ] || fail "raw read at 5 Hz took $took cs"
}

t_sampling_frequency() {
	dev=$(iio_dev proxsense)
	echo 8.333333 >"$dev/sampling_frequency"
	expect_eq "$(($(reg_get 0x30) >> 4))" 6 "frequency index"
	expect_eq "$(cat "$dev/sampling_frequency")" 8.333333 "frequency read back"
	! echo 7.5 >"$dev/sampling_frequency" 2>/dev/null || fail "7.5 Hz accepted"
	expect_eq "$(($(reg_get 0x30) >> 4))" 6 "frequency index after a refused write"
	expect_eq "$(cat "$dev/sampling_frequency_available")" \
		"500.0 66.666666 33.333333 22.222222 16.666666 11.111111 8.333333 5.0 2.500000 1.666666 1.250000 1.0 0.500000 8.333333 0.250000 0.200000" \
		"available frequencies"
}

t_adv_ctrl_and_uid() {
	dev=$(iio_dev proxsense)
	echo 0x3c >"$dev/adv_ctrl5_raw"
	expect_eq "$(reg_get 0x45)" 0x3c "register 0x45"
	expect_eq "$(cat "$dev/adv_ctrl5_raw")" 3c "adv_ctrl5_raw"
	expect_eq "$(cat "$dev/adv_ctrl10_raw")" 5c "adv_ctrl10_raw (configured 0x4a)"
	for bad in 0x100 zz; do
		! echo $bad >"$dev/adv_ctrl5_raw" 2>/dev/null || fail "adv_ctrl5_raw took $bad"
	done
	expect_eq "$(cat "$dev/uid")" "${dev##*iio:device}" "uid without ACPI"
}

# With the interrupt, a raw read holds a phase user and a data-ready user until the conversion
# is done; without one it gives up after a few scan periods.
t_raw_read_interrupt() {
	chip_fresh
	attach id=sx9324
	dev=$(iio_dev proxsense)
	expect_eq "$(cat /sys/bus/iio/devices/trigger*/name)" "proxsense-dev${dev##*iio:device}" "trigger"
	echo 0.250000 >"$dev/sampling_frequency"
	reg_set 0x63 0x01; reg_set 0x64 0x02
	reg_set 0x00 0x08
	cat "$dev/in_proximity4_AC0_raw" >/tmp/raw 2>&1 &
	pid=$!
	wait_for 30 '[ "$(reg_get 0x05)" = 0x08 ]' || fail "conversion-done interrupt not unmasked"
	expect_eq "$(reg_get 0x30)" 0xe3 "phase 0 enabled while waiting"
	echo 1 >$FIRE
	wait $pid || fail "raw read: $(cat /tmp/raw)"
	expect_eq "$(cat /tmp/raw)" 258 "value"
	expect_eq "$(reg_get 0x05)" 0x00 "register 0x05 after the read"
	expect_eq "$(reg_get 0x30)" 0xe2 "register 0x30 after the read"

	echo 500 >"$dev/sampling_frequency"
	! cat "$dev/in_proximity4_AC0_raw" >/tmp/raw 2>&1 || fail "read without a conversion: $(cat /tmp/raw)"
	grep -q "timed out" /tmp/raw || fail "read without a conversion: $(cat /tmp/raw)"
	expect_eq "$(reg_get 0x05)" 0x00 "register 0x05 after the timed-out read"
}

t_event_enables() {
	dev=$(iio_dev proxsense)
	en0=$dev/events/in_proximity0_UC0_thresh_either_en
	en7=$dev/events/in_proximity7_AC3_thresh_either_en
	expect_eq "$(phases)" 2 "phases before"
	echo 1 >"$en0"
	expect_eq "$(reg_get 0x05)" 0x60 "proximity interrupts with one event"
	echo 1 >"$en7"
	expect_eq "$(reg_get 0x05)" 0x60 "proximity interrupts with two events"
	expect_eq "$(phases)" 11 "phases of two events"
	echo 1 >"$en0"
	expect_eq "$(cat "$dev/events/in_proximity4_AC0_thresh_either_en")" 1 "the phase's enable on channel 4"
	echo 0 >"$en0"
	expect_eq "$(reg_get 0x05)" 0x60 "proximity interrupts with one event left"
	expect_eq "$(phases)" 10 "phases of the event left"
	expect_eq "$(cat "$en0")" 0 "channel 0 disabled"
	echo 0 >"$en7"
	echo 0 >"$en7"
	expect_eq "$(reg_get 0x05)" 0x00 "proximity interrupts without events"
	expect_eq "$(phases)" 2 "phases after"
}

t_events() {
	dev=$(iio_dev proxsense)
	echo 1 >"$dev/events/in_proximity1_UC1_thresh_either_en"
	proxsense_reader events
	echo 0 >"$dev/events/in_proximity1_UC1_thresh_either_en"
}

t_buffered_scan() { proxsense_reader scan; }

t_suspend_restores_0x11() {
	# The chip's register changes behind the driver: resume writes back what the driver had.
	reg_set 0x11 0x55
	echo devices >/sys/power/pm_test
	echo 0 >/sys/module/suspend/parameters/pm_test_delay
	echo freeze >/sys/power/state
	echo none >/sys/power/pm_test
	expect_eq "$(reg_get 0x11)" 0x2f "register 0x11 after resume"
}

t_unbind_while_running() {
	dev=$(iio_dev proxsense)
	echo 1 >"$dev/scan_elements/in_proximity2_UC2_en"
	echo 1 >"$dev/buffer/enable"
	reg_set 0x00 0x68
	(while echo 1 >$FIRE; do :; done) 2>/dev/null &
	pid=$!
	sleep 0.3
	echo 0-0028 >/sys/bus/i2c/drivers/proxsense/unbind
	kill $pid
	wait $pid || true
	[ ! -e "$dev" ] || fail "$dev left after unbind"
	kunload proxsense proxsense_client
}
