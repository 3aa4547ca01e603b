# switchpoke against the kernel's evdev and uinput: a device it creates (event1, past the
# keyboard's event0), found again by a second run, and the events a reader of it gets.
# timeout: 180

load_input() {
	# A kernel with them built in has no module files.
	[ ! -e /lib/modules/ktest/evdev.ko ] || kload evdev
	[ ! -e /lib/modules/ktest/uinput.ko ] || kload uinput
	wait_for 50 '[ -e /dev/uinput ] && [ -e /dev/input/event0 ]' || fail "no /dev/uinput or event0"
}

device_name() {
	cat "/sys/class/input/$1/device/name" 2>/dev/null
}

# Its output read through a pipe: the child that keeps the device must not hold the pipe open.
t_create_device() {
	load_input
	start=$(uptime_cs)
	out=$(switchpoke --code=tablet --value=1 --create_dev --dev_lifetime=3 2>&1) ||
		fail "status $?: $out"
	elapsed=$(($(uptime_cs) - start))
	# Back after its one-second settle, while the device it left lives on (checked just below).
	[ "$elapsed" -ge 90 ] && [ "$elapsed" -lt 300 ] || fail "returned after ${elapsed}0 ms"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	wait_for 50 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its lifetime"
}

# <code> <switch number>: a second run finds the created device and the reader gets its events.
second_run_events() {
	load_input
	switchpoke --code="$1" --value=0 --create_dev --dev_lifetime=3 || fail "create: status $?"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	evread /dev/input/event1 2 >/tmp/events &
	reader=$!
	sleep 0.2
	switchpoke --code="$1" --value=1 || fail "second run: status $?"
	wait "$reader" || fail "the reader got no events"
	expect_eq "$(cat /tmp/events)" "5 $2 1
0 0 0" "events of $1"
	wait_for 50 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its lifetime"
}

t_second_run_tablet() { second_run_events tablet 1; }
t_second_run_lid() { second_run_events lid 0; }

# A device that has switches, but not the one asked for, is passed over.
t_other_switch_passed_over() {
	load_input
	switchpoke --code=tablet --value=0 --create_dev --dev_lifetime=3 || fail "create: status $?"
	expect_eq "$(device_name event1)" "inject voltaird" "event1"
	status=0
	out=$(switchpoke --code=lid --value=1 2>&1) || status=$?
	expect_eq "$status" 1 "status of lid on the tablet device"
	case $out in
	*"No supported input device, try --create_dev"*) ;;
	*) fail "lid on the tablet device: $out" ;;
	esac
	wait_for 50 '[ ! -e /sys/class/input/event1 ]' || fail "the device outlived its lifetime"
}
