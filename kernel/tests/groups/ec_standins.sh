# The embedded-controller stand-in modules and their test clients (fixtures/ec_clients).
# kernels: 6_1 debug
# timeout: 120

TESSAL=/sys/kernel/debug/tessal_ec
TAVR=/sys/kernel/debug/tavr_ec_sensors_core

t_load_unload() {
	for m in tessal_ec tavr_ec_sensors_core ec_clients; do
		kload "$m"
	done
	[ -e /sys/bus/platform/devices/tessal-charge-schedule/driver ] ||
		fail "tessal-charge-schedule has no driver"
	[ -e /sys/bus/platform/devices/tavr-ec-sync/driver ] || fail "tavr-ec-sync has no driver"
	kunload ec_clients tavr_ec_sensors_core tessal_ec industrialio_triggered_buffer kfifo_buf \
		industrialio
	[ ! -e /sys/bus/platform/devices/tessal-charge-schedule ] || fail "platform device left behind"
}

t_tessal_calls_and_store() {
	kload tessal_ec
	echo 0x4f0 1 2 3 4 >$TESSAL/store
	kload ec_clients
	[ -e /sys/bus/platform/devices/tessal-charge-schedule/driver ] || fail "client did not bind"
	expect_eq "$(cat $TESSAL/calls)" "set_byte_property 0x4ea 0x01
get_byte_property 0x4ea
set_property 0x4f6 4 22 08 00 00
get_property 0x4f6 0" "call log"
	expect_eq "$(cat $TESSAL/store)" "0x4f0 01 02 03 04
0x4ea 01 00 00 00
0x4f6 22 08 00 00" "store"
	kunload ec_clients

	# The failure sweep: each of the client's four calls failing in turn, with another error. The
	# probe fails with that error after exactly the calls up to the failing one, and a failed set
	# leaves the store as it was.
	echo clear >$TESSAL/store
	while read -r call errno calls stored; do
		echo clear >$TESSAL/calls
		echo "$call" >$TESSAL/error_call
		echo "$errno" >$TESSAL/error
		kload ec_clients
		echo 0 >$TESSAL/error
		[ ! -e /sys/bus/platform/devices/tessal-charge-schedule/driver ] ||
			fail "client bound despite the failed $call"
		expect_log "tessal-charge-schedule failed with error -$errno"
		expect_eq "$(grep -c . $TESSAL/calls)" "$calls" "calls up to the failed $call: $(cat $TESSAL/calls)"
		expect_eq "$(tail -n 1 $TESSAL/calls | cut -d' ' -f1)" "$call" "last call"
		expect_eq "$(grep -c . $TESSAL/store)" "$stored" "properties stored with the failed $call"
		kunload ec_clients
	done <<-TABLE
		set_byte_property 5 1 0
		get_byte_property 16 2 1
		set_property 61 3 1
		get_property 110 4 2
	TABLE
	echo >$TESSAL/error_call
	expect_eq "$(cat $TESSAL/store)" "0x4ea 01 00 00 00
0x4f6 22 08 00 00" "store after the sweep"
	kunload tessal_ec
}

t_tavr_sensor() {
	kload tavr_ec_sensors_core
	kload ec_clients
	dev=$(iio_dev tavr-ec-sync)
	expect_eq "$(cat "$dev/sampling_frequency")" 10.000000 "initial frequency"
	expect_eq "$(cat "$dev/sampling_frequency_available")" "1.000000 10.000000 100.000000" "available"
	echo 12.5 >"$dev/sampling_frequency"
	expect_eq "$(cat "$dev/sampling_frequency")" 12.500000 "frequency after write"
	grep -qx "frequency 12500" $TAVR/store || fail "store: $(cat $TAVR/store)"
	grep -q "^init tavr-ec-sync 1 " $TAVR/calls || fail "no init call: $(cat $TAVR/calls)"
	grep -q "^register tavr-ec-sync " $TAVR/calls || fail "no register call"

	echo 5 >$TAVR/error
	! cat "$dev/sampling_frequency" 2>/dev/null || fail "read succeeded despite the error"
	echo 0 >$TAVR/error

	echo clear >$TAVR/calls
	echo 1 >$TAVR/push
	grep -q "^push_data " $TAVR/calls || fail "push did not reach the sensor: $(cat $TAVR/calls)"

	# Without a trigger the buffer runs in software mode: a push gives one scan, the stored
	# sample and the logged time stamp.
	echo sample 0 -1234 >$TAVR/store
	echo 1 >"$dev/scan_elements/in_count0_en"
	echo 1 >"$dev/scan_elements/in_timestamp_en"
	echo 1 >"$dev/buffer/enable"
	echo clear >$TAVR/calls
	echo 1 >$TAVR/push
	stamp=$(sed -n 's/^push_data //p' $TAVR/calls)
	dd if="/dev/${dev##*/}" of=/tmp/scan bs=64 count=1 2>/dev/null
	expect_eq "$(wc -c </tmp/scan)" 16 "scan size"
	expect_eq "$(od -An -t d2 -N 2 /tmp/scan | tr -d ' ')" -1234 "sample"
	expect_eq "$(od -An -t d8 -j 8 /tmp/scan | tr -d ' ')" "$stamp" "time stamp"
	echo 0 >"$dev/buffer/enable"
	kunload ec_clients tavr_ec_sensors_core
}
