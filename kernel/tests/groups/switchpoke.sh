# switchpoke against the kernel's evdev and uinput: a device it creates (event1, past the
# keyboard's event0) and the child that keeps it, found again by a second run, and the events a
# reader of it gets; a device without the asked switch, and the last node the search covers.
# kernels: 6_1 debug
# timeout: 180

load_input() {
	# A kernel with them built in has no module files.
	[ ! -e /lib/modules/ktest/evdev.ko ] || kload evdev
	[ ! -e /lib/modules/ktest/uinput.ko ] || kload uinput
	wait_for 600 '[ -e /dev/uinput ] && [ -e /dev/input/event0 ]' || fail "no /dev/uinput or event0"
}

device_name() {
	cat "/sys/class/input/$1/device/name" 2>/dev/null
}

# Its output read through a pipe: the child that keeps the device must not hold the pipe open. The
# device lives far longer than the checks take on a loaded host; the test ends its keeper.
t_create_device() {
	load_input
	start=$(uptime_cs)
	out=$(switchpoke --code=tablet --value=1 --create_dev --dev_lifetime=600 2>&1) ||
		fail "status $?: $out"
	elapsed=$(($(uptime_cs) - start))
	# Back after its one-second settle, while the device it left lives on (checked just below).
	[ "$elapsed" -ge 90 ] || fail "returned after ${elapsed}0 ms"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	# The child that keeps it: a session of its own, /dev/null for its standard streams.
	child=$(pidof switchpoke) || fail "no child keeps the device"
	expect_eq "$(awk '{print $6}' "/proc/$child/stat")" "$child" "the child's session"
	for fd in 0 1 2; do
		expect_eq "$(readlink "/proc/$child/fd/$fd")" /dev/null "the child's descriptor $fd"
	done
	kill "$child"
	wait_for 600 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its keeper"
}

# The keeper removes the device when its lifetime is over, and not before.
t_device_lifetime() {
	load_input
	start=$(uptime_cs)
	switchpoke --code=tablet --value=1 --create_dev --dev_lifetime=2 || fail "create: status $?"
	wait_for 600 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its lifetime"
	lived=$(($(uptime_cs) - start))
	[ "$lived" -ge 200 ] || fail "the device lived ${lived}0 ms, its lifetime is 2 s"
}

# Ends the child that keeps the created device and waits for the device to go.
end_keeper() {
	kill "$(pidof switchpoke)" || fail "no child keeps the device"
	wait_for 600 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its keeper"
}

# <code> <switch number>: a second run finds the created device and the reader gets its events.
second_run_events() {
	load_input
	switchpoke --code="$1" --value=0 --create_dev --dev_lifetime=600 || fail "create: status $?"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	evread /dev/input/event1 2 >/tmp/events &
	reader=$!
	# The reader has the device open before the second run writes.
	wait_for 600 'ls -l /proc/$reader/fd 2>/dev/null | grep -q /dev/input/event1' ||
		fail "the reader did not open the device"
	switchpoke --code="$1" --value=1 || fail "second run: status $?"
	wait "$reader" || fail "the reader got no events"
	expect_eq "$(cat /tmp/events)" "5 $2 1
0 0 0" "events of $1"
	end_keeper
}

t_second_run_tablet() { second_run_events tablet 1; }
t_second_run_lid() { second_run_events lid 0; }

# A device that has switches, but not the one asked for, is passed over.
t_other_switch_passed_over() {
	load_input
	switchpoke --code=tablet --value=0 --create_dev --dev_lifetime=600 || fail "create: status $?"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	status=0
	out=$(switchpoke --code=lid --value=1 2>&1) || status=$?
	expect_eq "$status" 1 "status of lid on the tablet device"
	case $out in
	*"No supported input device, try --create_dev"*) ;;
	*) fail "lid on the tablet device: $out" ;;
	esac
	end_keeper
}

# The search covers event0 to event255: in a /dev/input whose other nodes are copies of /dev/null
# (no input device), the tablet device is found as event255 and not as event256. Making the nodes
# takes a while here, so the device lives until its keeper is ended.
t_search_ends_at_event255() {
	load_input
	switchpoke --code=tablet --value=0 --create_dev --dev_lifetime=120 || fail "create: status $?"
	keeper=$(pidof switchpoke) || fail "no child keeps the device"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	tablet=$(cat /sys/class/input/event1/dev)
	mount -t tmpfs tmpfs /dev/input
	n=0
	while [ "$n" -lt 255 ]; do
		mknod "/dev/input/event$n" c 1 3
		n=$((n + 1))
	done
	mknod /dev/input/event255 c "${tablet%:*}" "${tablet#*:}"
	last=0
	found=$(switchpoke --code=tablet --value=1 2>&1) || last=$?
	mv /dev/input/event255 /dev/input/event256
	mknod /dev/input/event255 c 1 3
	past=0
	out=$(switchpoke --code=tablet --value=1 2>&1) || past=$?
	umount /dev/input
	kill "$keeper"
	expect_eq "$last" 0 "status with the device as event255 ($found)"
	expect_eq "$past" 1 "status with the device as event256"
	case $out in
	*"No supported input device, try --create_dev"*) ;;
	*) fail "device as event256: $out" ;;
	esac
	wait_for 600 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its keeper"
}
