# Helpers for the test scripts inside the kernel test machine (busybox sh).

# Runs one test in a subshell with "set -e"; reports its output and result on fd 3.
ktest_run() {
	local name=$1 status last
	shift
	echo "ktest: start $name" >/dev/kmsg
	(set -e; "$@") >"/tmp/out.$name" 2>&1
	status=$?
	sed "s/^/KTEST OUT $name /" "/tmp/out.$name" >&3
	last=$(tail -n 1 "/tmp/out.$name")
	case $status in
	0) echo "KTEST PASS $name" >&3 ;;
	77) echo "KTEST SKIP $name: $last" >&3 ;;
	*) echo "KTEST FAIL $name: ${last:-exit status $status}" >&3 ;;
	esac
}

fail() {
	echo "$*" >&2
	exit 1
}

# The kernel log holds no bug report, warning, oops, usage-count underflow or hung task, and none
# of the debug kernel's reports: lock order, sleeping in atomic context, KASAN.
ktest_dmesg_check() {
	bad=$(dmesg | grep -E '(^|[^A-Za-z_])BUG[: ]|WARNING:|Oops|underflow|hung_task|blocked for more than|general protection fault|Call Trace|possible circular locking|sleeping function called from invalid context|KASAN:|lockdep' |
		grep -vF 'RCU lockdep checking is enabled' || true)
	[ -z "$bad" ] || { echo "$bad" | head -n 20; fail "kernel log: $(echo "$bad" | head -n 1)"; }
}

# The kernel log since the current test started holds this text.
expect_log() {
	dmesg | awk '/ktest: start /{text = ""} {text = text $0 "\n"} END {printf "%s", text}' |
		grep -qF -- "$1" || fail "kernel log lacks: $1"
}

# Module of that name is loaded.
is_loaded() {
	[ -d "/sys/module/$(echo "$1" | tr - _)" ]
}

# Loads a module from /lib/modules/ktest, after the modules it depends on.
kload() {
	local name=$1 dep
	shift
	is_loaded "$name" && return 0
	for dep in $(sed -n "s/^$name //p" /lib/modules/ktest/deps | tr , ' '); do
		kload "$dep"
	done
	insmod "/lib/modules/ktest/$name.ko" "$@" || fail "insmod $name failed"
}

kunload() {
	local name
	for name in "$@"; do
		rmmod "$name" || fail "rmmod $name failed"
		! is_loaded "$name" || fail "$name still loaded"
	done
}

# Waits up to <tenths of a second> for a shell condition.
wait_for() {
	tenths=$1
	shift
	while ! eval "$*"; do
		[ "$tenths" -gt 0 ] || return 1
		tenths=$((tenths - 1))
		sleep 0.1
	done
}

# Time since boot in hundredths of a second.
uptime_cs() {
	awk '{ sub(/\./, "", $1); print $1 + 0 }' /proc/uptime
}

# Prints the sysfs directory of the IIO device of that name.
iio_dev() {
	local d
	for d in /sys/bus/iio/devices/iio:device*; do
		[ "$(cat "$d/name" 2>/dev/null)" = "$1" ] && echo "$d" && return 0
	done
	fail "no IIO device $1"
}

expect_eq() {
	[ "$1" = "$2" ] || fail "${3:-value}: '$1', expected '$2'"
}
