# plq_accel under a seeded random ioctl stress (plq_stress), then unbound, bound again and removed.
# The stress runs about 30 s on the debug kernel and a few seconds on the others. Its output names
# its seed; to rerun a seed, set STRESS_SEED below.
# qemu: -device edu
# timeout: 180

STRESS_SEED=

DRIVER=/sys/bus/pci/drivers/plq_accel

t_stress() {
	seconds=4
	dmesg | grep -q 'KernelAddressSanitizer initialized' && seconds=30
	plq_bind_edu

	seed=${STRESS_SEED:-$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')}
	# On the console too, in case the machine panics: then the client's output is lost.
	echo "plq_stress: seed $seed" >/dev/kmsg
	# The driver logs every refused call: keep the serial console out of it.
	level=$(cut -f1 /proc/sys/kernel/printk)
	echo 1 >/proc/sys/kernel/printk
	status=0
	plq_stress run -s "$seed" -t "$seconds" -j 3 || status=$?
	echo "$level" >/proc/sys/kernel/printk
	[ "$status" -eq 0 ] || fail "plq_stress failed with seed $seed"
	# Its files are closed: the first leak scan (the second one follows the unbind).
	[ ! -e $KMEMLEAK ] || echo scan >$KMEMLEAK
}

# Unbound, the device goes with everything it held, and nothing the stress allocated stays behind
# (leaks of the module itself are the harness's check after removal); bound again, it comes back
# and works.
t_rebind() {
	pci=$(basename "$(readlink -f /sys/class/misc/plq_accel0/device)")
	echo "$pci" >$DRIVER/unbind
	[ ! -e /dev/plq_accel0 ] || fail "device node left after unbind"
	[ ! -e $KMEMLEAK ] || ktest_expect_no_leaks
	echo "$pci" >$DRIVER/bind
	wait_for 50 '[ -e /dev/plq_accel1 ]' || fail "no /dev/plq_accel1 after bind"
	plq_stress check 1
}

t_rmmod() { kunload plq_accel; }
