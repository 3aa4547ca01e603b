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
	# A skip is a missing capability, said on the test's last line; any other 77 is a failure.
	77)
		case $last in
		"SKIP: "*) echo "KTEST SKIP $name: ${last#SKIP: }" >&3 ;;
		*) echo "KTEST FAIL $name: exit status 77 without a SKIP line: $last" >&3 ;;
		esac
		;;
	*) echo "KTEST FAIL $name: ${last:-exit status $status}" >&3 ;;
	esac
}

fail() {
	echo "$*" >&2
	exit 1
}

# The kernel log holds no bug report, warning, oops, usage-count underflow or hung task, and none
# of the debug kernel's reports: lock order, sleeping in atomic context, KASAN. Only the log from
# /init on counts: a report before it (an RCU stall of a starved emulated CPU on a loaded host)
# came from a boot that none of our code had reached yet.
ktest_dmesg_check() {
	local log
	log=$(dmesg)
	# Without the mark (the log wrapped), all of it counts.
	case $log in
	*"ktest: init"*) log=$(echo "$log" | sed -n '/ktest: init$/,$p') ;;
	esac
	bad=$(echo "$log" | grep -E '(^|[^A-Za-z_])BUG[: ]|WARNING:|Oops|underflow|hung_task|blocked for more than|general protection fault|Call Trace|possible circular locking|sleeping function called from invalid context|KASAN:|lockdep' |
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
	local name=$1 dep pid
	shift
	is_loaded "$name" && return 0
	for dep in $(sed -n "s/^$name //p" /lib/modules/ktest/deps | tr , ' '); do
		kload "$dep"
	done
	# The insmod's process id tells the leak check which module's init and probe allocated.
	insmod "/lib/modules/ktest/$name.ko" "$@" &
	pid=$!
	wait $pid || fail "insmod $name failed"
	ktest_note_module "$(echo "$name" | tr - _)" $pid
}

# Loads plq_accel and binds it to qemu's edu device (the test build's model answers behind it).
plq_bind_edu() {
	kload plq_accel
	echo "1234 11e8" >/sys/bus/pci/drivers/plq_accel/new_id
	wait_for 50 '[ -e /dev/plq_accel0 ]' || fail "no /dev/plq_accel0"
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

# Leak detection, on a kernel with kmemleak (the debug kernel). init.sh stops the automatic scans
# before the tests; the test "kmemleak" after the group removes every module, scans and fails on an
# unreferenced object that one of our modules allocated (/lib/modules/ktest/ours names them). What
# the kernel itself left unreferenced at boot is no module's, so no scan is needed before the tests
# (one took 5 s of the debug kernel's boot); clear forgets what an automatic scan of a slow boot
# may already have found.
KMEMLEAK=/sys/kernel/debug/kmemleak

ktest_kmemleak_start() {
	[ -e $KMEMLEAK ] || return 0
	touch /tmp/ktest.modules
	echo scan=off >$KMEMLEAK
	echo clear >$KMEMLEAK
}

# Once a module is gone, kmemleak shows the addresses of its code bare: the code ranges of the
# modules loaded, "<name> <size> <address> core|init <pid of the insmod that loaded it>", attribute
# them. A module's init code is freed once it is loaded, so that what it allocated shows bare
# addresses even while the module stays: its range (the section .init.text up to the module's next
# section, at most 64 KiB) goes in too. The same address can belong to several modules in turn (the
# next module's code where the last one's init code was, a module loaded again): the process that
# allocated tells them apart.
ktest_note_module() {
	local name=$1 pid=$2 dir=/sys/module/$1/sections
	[ -e $KMEMLEAK ] || return 0
	awk -v name="$name" -v pid="$pid" '$1 == name { print $1, $2, $6, "core", pid }' /proc/modules \
		>>/tmp/ktest.modules
	[ -r "$dir/.init.text" ] || return 0
	cat "$dir"/.* "$dir"/* 2>/dev/null | awk -v name="$name" -v pid="$pid" -v init="$(cat "$dir/.init.text")" '
	function hex(s,   i, v) {
		v = 0
		s = tolower(substr(s, 11))
		for (i = 1; i <= length(s); i++)
			v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
		return v
	}
	BEGIN { start = hex(init); size = 65536 }
	/^0xffffffff[0-9a-f]{8}$/ {
		a = hex($1)
		if (a > start && a - start < size)
			size = a - start
	}
	END { print name, size, init, "init", pid }' >>/tmp/ktest.modules
}

# Removes every module, the last loaded first; one that another needs (or whose interrupt
# another holds) goes in a later pass. Fails naming the modules that stay.
ktest_unload_all() {
	local before after name
	after=$(awk '{ print $1 }' /proc/modules)
	while [ -n "$after" ]; do
		before=$after
		for name in $before; do
			rmmod "$name" 2>/dev/null || true
		done
		after=$(awk '{ print $1 }' /proc/modules)
		[ "$after" != "$before" ] || fail "modules that cannot be removed: $(echo $after)"
	done
}

# Prints the reports (kmemleak's format on stdin) of the objects one of our modules allocated: a
# backtrace line naming the module, or a bare address in the code of one loaded before (shown with
# the module and the offset in it). Of the modules whose code was at a bare address in turn, the
# allocation was made by the one its insmod loaded, or else (a later call into the module) by the
# one loaded last before the allocating process started; without such a one, each is named.
ktest_kmemleak_ours() {
	awk '
	function hex(s,   i, v) {
		v = 0
		for (i = 1; i <= length(s); i++)
			v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
		return v
	}
	function flush() {
		if (block != "" && culprit != "")
			print block
		block = ""
		culprit = ""
		comm = ""
		pid = 0
	}
	FILENAME == "/lib/modules/ktest/ours" { ours[$1] = 1; next }
	FILENAME == "/tmp/ktest.modules" {
		if ($3 ~ /^0xffffffff[0-9a-f]{8}$/) {
			n++
			name[n] = $1
			lo[n] = hex(substr($3, 11))
			hi[n] = lo[n] + $2
			kind[n] = $4
			loader[n] = $5 + 0
		}
		next
	}
	/^unreferenced object/ { flush(); block = $0; next }
	block == "" { next }
	{
		line = $0
		if ($1 == "comm" && match($0, /comm "[^"]*", pid [0-9]+/)) {
			split(substr($0, RSTART, RLENGTH), f, "\"")
			comm = f[2]
			pid = substr(f[3], 7) + 0
		} else if ($1 ~ /^\[</ && $3 ~ /^\[[a-z0-9_]+\]$/) {
			m = substr($3, 2, length($3) - 2)
			if (m in ours)
				culprit = m
		} else if ($1 ~ /^\[</ && $2 ~ /^0xffffffff[0-9a-f]{8}$/) {
			a = hex(substr($2, 11))
			best = 0
			for (i = 1; i <= n; i++) {
				if (a < lo[i] || a >= hi[i])
					continue
				if (comm == "insmod" ? loader[i] == pid :
				    kind[i] == "core" && loader[i] < pid && (!best || loader[i] > loader[best]))
					best = i
			}
			# Without one, every module whose code was there (init code only for an insmod).
			for (i = 1; i <= n; i++)
				if ((best ? i == best : a >= lo[i] && a < hi[i] &&
				     (comm == "insmod" || kind[i] == "core")) && (name[i] in ours)) {
					culprit = name[i]
					line = line sprintf(" (%s+0x%x)", name[i], a - lo[i])
				}
		}
		block = block "\n" line
	}
	END { flush() }
	' /lib/modules/ktest/ours /tmp/ktest.modules -
}

# Scans, and fails on the unreferenced objects our modules allocated, printing their reports. An
# object shows up at the second scan that finds it unreferenced, at least 5 s after allocation.
ktest_expect_no_leaks() {
	echo scan >$KMEMLEAK
	ktest_kmemleak_ours <$KMEMLEAK >/tmp/leaks
	if [ -s /tmp/leaks ]; then
		cat /tmp/leaks
		fail "$(grep -c '^unreferenced object' /tmp/leaks) unreferenced objects allocated by our modules"
	fi
}

ktest_kmemleak_check() {
	local removed
	if [ ! -e $KMEMLEAK ]; then
		echo "SKIP: this kernel has no kmemleak"
		exit 77
	fi
	ktest_unload_all
	removed=$(uptime_cs)
	# kmemleak reports an object only when its contents did not change since the scan before
	# and it is at least 5 s old: scan once now, and again 5 s after the last module went (no
	# module code is left to allocate).
	echo scan >$KMEMLEAK
	while [ $(($(uptime_cs) - removed)) -lt 510 ]; do
		sleep 0.2
	done
	ktest_expect_no_leaks
}
