# ecsyncsense over the tavr_ec_sensors_core stand-in: binding, what it hands to the core (the
# stand-in's call log), the sampling frequency through the core, the EC's pushes.
# kernels: 6_1 debug
# timeout: 120

TAVR=/sys/kernel/debug/tavr_ec_sensors_core
PDEV=/sys/bus/platform/devices/tavr-ec-sync

# A failing init or register call alone fails the probe with its error: nothing stays bound.
t_core_call_fails_probe() {
	kload tavr_ec_sensors_core
	while read -r call errno calls; do
		echo clear >$TAVR/calls
		echo "$call" >$TAVR/error_call
		echo "$errno" >$TAVR/error
		kload ecsyncsense
		echo 0 >$TAVR/error
		[ ! -e $PDEV/driver ] || fail "bound despite the failed $call call"
		expect_log "tavr-ec-sync failed with error -$errno"
		expect_eq "$(grep -c . $TAVR/calls)" "$calls" "calls up to the failed $call: $(cat $TAVR/calls)"
		kunload ecsyncsense
	done <<-TABLE
		init 5 1
		register 7 2
	TABLE
	echo >$TAVR/error_call
	echo clear >$TAVR/calls
}

t_bind_and_register() {
	kload tavr_ec_sensors_core
	kload ecsyncsense
	expect_eq "$(basename "$(readlink $PDEV/driver)")" tavr-ec-sync "driver"
	expect_eq "$(grep -E '^(init|register) ' $TAVR/calls)" \
		"init tavr-ec-sync 1 tavr_ec_sensors_capture [tavr_ec_sensors_core]
register tavr-ec-sync tavr_ec_sensors_push_data [tavr_ec_sensors_core] tavr_ec_sensors_read_cmd [tavr_ec_sensors_core] 1 1" \
		"init and register calls"
	dev=$(iio_dev tavr-ec-sync)
	expect_eq "$(ls "$dev/scan_elements" | tr '\n' ' ')" \
		"in_timestamp_en in_timestamp_index in_timestamp_type " "scan elements (the one channel)"
	expect_eq "$(cat "$dev/scan_elements/in_timestamp_index")" 1 "timestamp scan index"
	expect_eq "$(cat "$dev/scan_elements/in_timestamp_type")" "le:s64/64>>0" "timestamp type"
}

# The sampling frequency, row by row: what is written, the value and second value the core's write
# gets for the channel (scan index 1) and attribute (sampling frequency, 12), what the EC keeps (in
# millihertz) and what reading shows. The core refuses reads and writes made without cmd_lock
# held: these pass only with it held.
t_sampling_frequency() {
	dev=$(iio_dev tavr-ec-sync)
	echo clear >$TAVR/calls
	expect_eq "$(cat "$dev/sampling_frequency")" 10.000000 "frequency"
	expect_eq "$(cat $TAVR/calls)" "read 1 12" "call of reading the frequency"
	while read -r text val val2 mhz shown; do
		echo clear >$TAVR/calls
		echo "$text" >"$dev/sampling_frequency"
		expect_eq "$(cat $TAVR/calls)" "write 1 $val $val2 12" "call of writing $text"
		grep -qx "frequency $mhz" $TAVR/store || fail "store after $text: $(cat $TAVR/store)"
		echo clear >$TAVR/calls
		expect_eq "$(cat "$dev/sampling_frequency")" "$shown" "frequency after writing $text"
		expect_eq "$(cat $TAVR/calls)" "read 1 12" "call of reading the frequency"
	done <<-TABLE
		12.5 12 500000 12500 12.500000
		1 1 0 1000 1.000000
		0.25 0 250000 250 0.250000
		100 100 0 100000 100.000000
		7.001 7 1000 7001 7.001000
	TABLE
	# What the EC holds, shown.
	echo "frequency 33333" >$TAVR/store
	expect_eq "$(cat "$dev/sampling_frequency")" 33.333000 "frequency the EC holds"
	echo clear >$TAVR/calls
	expect_eq "$(cat "$dev/sampling_frequency_available")" "1.000000 10.000000 100.000000" "available"
	expect_eq "$(cat $TAVR/calls)" "read_avail 1 12" "call of reading the available frequencies"
}

errno_text() {
	case $1 in
	7) echo "Argument list too long" ;;
	16) echo "Device or resource busy" ;;
	61) echo "No data available" ;;
	esac
}

# The failure sweep over the attribute calls: reading, writing and the available list each failing
# in the core with another error, which comes back as it is; a failed write keeps the frequency.
t_core_call_fails_attribute() {
	dev=$(iio_dev tavr-ec-sync)
	echo "frequency 2000" >$TAVR/store
	while read -r call attr errno; do
		echo "$call" >$TAVR/error_call
		echo "$errno" >$TAVR/error
		if [ "$call" = write ]; then
			! echo 5 >"$dev/$attr" 2>/tmp/err || fail "write despite the core's error"
		else
			! cat "$dev/$attr" 2>/tmp/err || fail "$call of $attr despite the core's error"
		fi
		echo 0 >$TAVR/error
		grep -q "$(errno_text "$errno")" /tmp/err || fail "$call of $attr with error $errno: $(cat /tmp/err)"
	done <<-TABLE
		read sampling_frequency 7
		write sampling_frequency 61
		read_avail sampling_frequency_available 16
	TABLE
	echo >$TAVR/error_call
	grep -qx "frequency 2000" $TAVR/store || fail "store after the failed write: $(cat $TAVR/store)"
	expect_eq "$(cat "$dev/sampling_frequency")" 2.000000 "frequency after the failures"
}

# The EC's sensor events reach the push-data function the driver registered. (The IIO core does
# not start a buffer whose only scan element is the timestamp, so they go no further here.)
t_push_reaches_sensor() {
	echo clear >$TAVR/calls
	echo 1 >$TAVR/push
	grep -q "^push_data [0-9]" $TAVR/calls || fail "no push_data call: $(cat $TAVR/calls)"
}

t_unbind_rmmod() {
	echo tavr-ec-sync >/sys/bus/platform/drivers/tavr-ec-sync/unbind
	! ls /sys/bus/iio/devices/ | grep -q iio:device || fail "IIO device left after unbind"
	echo clear >$TAVR/calls
	echo 1 >$TAVR/push 2>/dev/null && fail "push reached an unbound sensor"
	kunload ecsyncsense tavr_ec_sensors_core
	[ ! -e $PDEV ] || fail "platform device left after rmmod"
}
