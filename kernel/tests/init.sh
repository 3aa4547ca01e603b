#!/bin/sh
# /init of the kernel test machine: runs the tests of one group (ktest.group= on the kernel command
# line) in the order its script defines them, checks the kernel log, and powers off. Results go to
# the second serial port: KTEST START once this script runs, then one line per test:
#   KTEST OUT <test> <line of its output>
#   KTEST PASS <test> | KTEST FAIL <test>: <reason> | KTEST SKIP <test>: <reason>
# then KTEST DONE. After the group's tests come the leak check "kmemleak" (it skips on a kernel
# without kmemleak) and the kernel log check "dmesg".
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The kernel log's reports from here on are ours; before it, the kernel booted without our modules.
echo "ktest: init" >/dev/kmsg
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
echo 30 >/proc/sys/kernel/hung_task_timeout_secs

group=
for word in $(cat /proc/cmdline); do
	case $word in
	ktest.group=*) group=${word#ktest.group=} ;;
	esac
done

exec 3>/dev/ttyS1
echo "KTEST START" >&3
. /tests/lib.sh
. "/tests/groups/$group.sh"

ktest_kmemleak_start
for name in $(sed -n 's/^t_\([a-z0-9_]*\)() *{.*/\1/p' "/tests/groups/$group.sh"); do
	ktest_run "$name" "t_$name"
done
ktest_run kmemleak ktest_kmemleak_check
ktest_run dmesg ktest_dmesg_check
echo "KTEST DONE" >&3

echo "--- kernel log"
dmesg
poweroff -f
