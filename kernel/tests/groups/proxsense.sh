# The proximity sensor driver over i2c-stub's register chip at 0x28 on bus 0, its client created by
# the fixture proxsense_client (software-node properties, an interrupt raised through debugfs):
# probe, configuration, raw reads, sampling frequency, attributes, events, buffered scans, system
# sleep, unbind while running.
# timeout: 240

FIRE=/sys/kernel/debug/proxsense_client/fire
CLIENT=/sys/bus/i2c/devices/0-0028
TRACE=/sys/kernel/tracing

reg_set() { i2cset -f -y 0 0x28 "$1" "$2"; }
reg_get() { i2cget -f -y 0 0x28 "$1"; }

# A fresh register chip (every register 0) identifying as chip 0x21, no client on it. A driver
# holding the fixture's interrupt keeps the fixture loaded: it is unbound first.
chip_fresh() {
	[ ! -e $CLIENT/driver ] || echo 0-0028 >$CLIENT/driver/unbind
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

# Records the driver's register reads and writes from now on (the register map's trace events);
# skips the test on a kernel built without them.
trace_regs() {
	[ -d $TRACE/events ] || mount -t tracefs tracefs $TRACE 2>/dev/null || true
	if [ ! -d $TRACE/events/regmap/regmap_reg_write ]; then
		echo "SKIP: no register map trace events in this kernel"
		exit 77
	fi
	echo 0 >$TRACE/tracing_on
	echo >$TRACE/trace
	echo 1 >$TRACE/events/regmap/regmap_reg_write/enable
	echo 1 >$TRACE/events/regmap/regmap_reg_read/enable
	echo 1 >$TRACE/tracing_on
}

untrace_regs() { echo 0 >$TRACE/events/regmap/enable; }

# The recorded accesses to the chip of one kind (read, write), one "reg=value" (hex) a line.
traced() {
	sed -n "s/.* regmap_reg_$1: 0-0028 reg=\([0-9a-f]*\) val=\([0-9a-f]*\)\$/\1=\2/p" $TRACE/trace
}

# The lines of the input joined with "; ".
joined() { awk '{ printf "%s%s", (NR > 1 ? "; " : ""), $0 } END { print "" }'; }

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

# The wait for the compensation looks 101 times at register 0x03, and only at its low four bits.
t_compensation_looks() {
	while read -r status looks; do
		chip_fresh
		reg_set 0x03 "$status"
		trace_regs
		attach
		expect_eq "$(traced read | grep -c '^3=')" "$looks" "looks at 0x03 of $status"
	done <<-TABLE
		0x01 101
		0x08 101
		0xf0 1
	TABLE
	untrace_regs
}

# Defaults as the chip holds them, one overridden by a property of the chip's prefix; a property
# with another chip's prefix is ignored. No interrupt: no trigger.
t_configuration() {
	chip_fresh
	reg_set 0x05 0xff
	reg_set 0x9f 0x55
	reg_set 0x03 0xf0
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

# The register map the driver declares, as regmap's debugfs shows it: per register readable,
# writable, volatile (only a readable one), precious; one neither readable nor writable is left
# out.
t_register_map() {
	access=/sys/kernel/debug/regmap/0-0028/access
	[ -e $access ] || fail "no $access"
	awk -v unreadable="09-0f 12-1f 2e-2f 38-3f 55-5f 6b-9e a0-f9 fb-fd" \
		-v writable="05-08 10-11 20-2d 30-37 40-54 60-60 67-68 9f-9f" \
		-v volatile="00-04 61-6a fa-fa fe-fe" '
	function hex(s,   i, v) {
		v = 0
		for (i = 1; i <= length(s); i++)
			v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
		return v
	}
	function listed(reg, list,   n, i, ranges, ends) {
		n = split(list, ranges, " ")
		for (i = 1; i <= n; i++) {
			split(ranges[i], ends, "-")
			if (reg >= hex(ends[1]) && reg <= hex(ends[2]))
				return 1
		}
		return 0
	}
	function yn(flag) { return flag ? "y" : "n" }
	BEGIN {
		for (reg = 0; reg <= 254; reg++) {
			r = !listed(reg, unreadable)
			w = listed(reg, writable)
			if (r || w)
				printf "%02x: %s %s %s n\n", reg, yn(r), yn(w), yn(r && listed(reg, volatile))
		}
	}' >/tmp/access.expected
	diff /tmp/access.expected $access >/tmp/access.diff || fail "register map: $(head -n 8 /tmp/access.diff)"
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
		1 UC1 0x01 0x61 -32768
		2 UC2 0x02 0x61 -32768
		3 UC3 0x03 0x61 -32768
		4 AC0 0x00 0x63 4660
		5 AC1 0x01 0x63 4660
		6 AC2 0x02 0x63 4660
		7 AC3 0x03 0x63 4660
		8 DC0 0x00 0x65 -2
		9 DC1 0x01 0x65 -2
		10 DC2 0x02 0x65 -2
		11 DC3 0x03 0x65 -2
		12 CO0 0x00 0x67 256
		13 CO1 0x01 0x67 256
		14 CO2 0x02 0x67 256
		15 CO3 0x03 0x67 256
	TABLE
	# 5 Hz: 200 ms per scan.
	echo 5 >"$dev/sampling_frequency"
	start=$(uptime_cs)
	cat "$dev/in_proximity5_AC1_raw" >/dev/null
	took=$(($(uptime_cs) - start))
	[ "$took" -ge 19 ] || fail "raw read at 5 Hz took $took cs"
}

# The offset reading follows the chip: a read after it changed answers the new value, on the
# phase read before and on another.
t_offset_reads_fresh() {
	dev=$(iio_dev proxsense)
	echo 500 >"$dev/sampling_frequency"
	while read -r chan name msb value; do
		reg_set 0x67 "$msb"
		reg_set 0x68 0x00
		expect_eq "$(cat "$dev/in_proximity${chan}_${name}_raw")" "$value" "channel $chan, 0x67 $msb"
	done <<-TABLE
		12 CO0 0x01 256
		12 CO0 0x02 512
		13 CO1 0x03 768
		12 CO0 0x04 1024
	TABLE
}

t_sampling_frequency() {
	dev=$(iio_dev proxsense)
	# Every entry of the table, row by row: the value written, the index it selects in 0x30
	# (8.333333 the first of its two), the value read back; the phase enables stay.
	enables=$(phases)
	while read -r value index shown; do
		echo "$value" >"$dev/sampling_frequency" || fail "$value Hz refused"
		expect_eq "$(($(reg_get 0x30) >> 4))" "$index" "frequency index for $value Hz"
		expect_eq "$(phases)" "$enables" "phase enables after $value Hz"
		expect_eq "$(cat "$dev/sampling_frequency")" "$shown" "frequency read back for $value Hz"
	done <<-TABLE
		500.0 0 500.000000
		66.666666 1 66.666666
		33.333333 2 33.333333
		22.222222 3 22.222222
		16.666666 4 16.666666
		11.111111 5 11.111111
		5.0 7 5.000000
		2.5 8 2.500000
		1.666666 9 1.666666
		1.25 10 1.250000
		1.0 11 1.000000
		0.5 12 0.500000
		8.333333 6 8.333333
		0.25 14 0.250000
		0.2 15 0.200000
	TABLE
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
	echo 5 >"$dev/adv_ctrl5_raw"
	expect_eq "$(cat "$dev/adv_ctrl5_raw")" 05 "adv_ctrl5_raw of 5"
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

# The conversions of a buffered run are none of a later raw read's: with no interrupt after the
# run, a raw read times out, and so does the next.
t_no_stale_conversion() {
	dev=$(iio_dev proxsense)
	echo 500 >"$dev/sampling_frequency"
	echo 1 >"$dev/scan_elements/in_proximity0_UC0_en"
	echo "proxsense-dev${dev##*iio:device}" >"$dev/trigger/current_trigger"
	echo 1 >"$dev/buffer/enable"
	reg_set 0x00 0x08
	for i in 1 2 3; do
		echo 1 >$FIRE
	done
	echo 0 >"$dev/buffer/enable"
	for i in 1 2; do
		! cat "$dev/in_proximity4_AC0_raw" >/tmp/raw 2>&1 || fail "raw read $i after the run: $(cat /tmp/raw)"
		grep -q "timed out" /tmp/raw || fail "raw read $i after the run: $(cat /tmp/raw)"
	done
}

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

# Only the sensor's own device may use its trigger: another device's buffer on it would outlive
# the trigger when the sensor goes away. The sequence that used the freed trigger then leaves the
# kernel clean.
t_foreign_trigger_refused() {
	chip_fresh
	attach
	dev=$(iio_dev proxsense)
	trig=proxsense-dev${dev##*iio:device}
	kload ec_clients
	other=$(iio_dev tavr-ec-sync)
	! echo "$trig" >"$other/trigger/current_trigger" 2>/tmp/err || fail "the EC sensor took $trig"
	grep -q "Invalid argument" /tmp/err || fail "the EC sensor taking $trig: $(cat /tmp/err)"
	expect_eq "$(cat "$other/trigger/current_trigger")" "" "the EC sensor's trigger"
	echo 1 >"$other/scan_elements/in_count0_en"
	echo 1 >"$other/buffer/enable"
	echo 0-0028 >/sys/bus/i2c/drivers/proxsense/unbind
	echo 0 >"$other/buffer/enable"
	kunload ec_clients tavr_ec_sensors_core tessal_ec
}

# The register writes in order: at probe the interrupt mask, the reset and the configuration
# table; over system sleep register 0x11 cleared and written back.
t_write_order() {
	chip_fresh
	trace_regs
	attach id=sx9324
	expect_eq "$(traced write | joined)" "5=0; 9f=de; 9f=0; 4b=52; 4c=b5; 4a=5c; 24=7; 27=7; 2d=f; 30=12; 31=12; 32=90; 34=c; 35=12; 36=3c; 37=58; 50=38; 51=56; 52=33; 10=16; 20=0; 29=26; 6=0; 7=80; 8=0; 11=2f" "writes at probe"
	echo >$TRACE/trace
	echo devices >/sys/power/pm_test
	echo 0 >/sys/module/suspend/parameters/pm_test_delay
	echo freeze >/sys/power/state
	echo none >/sys/power/pm_test
	expect_eq "$(traced write | joined)" "11=0; 11=2f" "writes over system sleep"
	untrace_regs
}
