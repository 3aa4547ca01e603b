# plq_accel bound to two qemu edu devices: probe, parameters, memory objects, device MMU, runtime
# power management, unbind.
# qemu: -device edu -device edu -device pci-testdev
# timeout: 180

DRIVER=/sys/bus/pci/drivers/plq_accel

pci_of() {
	basename "$(readlink -f "/sys/class/misc/$1/device")"
}

t_probe_two_devices() {
	kload plq_accel
	echo "1234 11e8" >$DRIVER/new_id
	wait_for 50 '[ -e /dev/plq_accel0 ] && [ -e /dev/plq_accel1 ]' || fail "no /dev/plq_accel0 and 1"
	a=$(pci_of plq_accel0)
	b=$(pci_of plq_accel1)
	[ -n "$a" ] && [ -n "$b" ] && [ "$a" != "$b" ] || fail "devices: '$a' '$b'"
	for d in $a $b; do
		expect_eq "$(cat /sys/bus/pci/devices/$d/vendor):$(cat /sys/bus/pci/devices/$d/device)" \
			0x1234:0x11e8 "$d"
		[ -e "$DRIVER/$d" ] || fail "$d not bound"
	done
	expect_eq "$(stat -c %a /dev/plq_accel0)" 666 "device node mode"
}

t_getparam() {
	plq_client getparam
	expect_log "unknown parameter id 5"
}

t_ioctl_size() {
	plq_client ioctl_size
	expect_log "wrong ioctl 0xc0104301"
}

t_userptr_invalid() {
	plq_client userptr_invalid
	expect_log "user pointer not page aligned"
	expect_log "invalid user memory size"
	expect_log "invalid user pointer"
}

t_ids_lowest_first() { plq_client ids; }

t_double_free() {
	plq_client double_free
	expect_log "memory object not found"
}
t_mmu_3_and_2_pages() { plq_client mmu_small; }
t_mmu_1024_pages() { plq_client mmu_table; }

pm_reads() {
	sed -n 's/^pm_reads //p' "/sys/kernel/debug/plq_accel/$1/model"
}

t_runtime_suspend() {
	power=/sys/bus/pci/devices/$(pci_of plq_accel0)/power
	expect_eq "$(cat $power/autosuspend_delay_ms)" 200 "autosuspend delay"
	wait_for 50 "[ \$(cat $power/runtime_status) = suspended ]" ||
		fail "not suspended: $(cat $power/runtime_status)"
	before=$(pm_reads plq_accel0)
	[ "$before" -ge 1 ] || fail "suspend did not read register 0xA8"
	echo on >$power/control
	expect_eq "$(cat $power/runtime_status)" active "status with control on"
	expect_eq "$(pm_reads plq_accel0)" $((before + 1)) "register 0xA8 reads after resume"
	echo auto >$power/control
	wait_for 50 "[ \$(cat $power/runtime_status) = suspended ]" || fail "not suspended again"
}

t_unbind_rebind_rmmod() {
	a=$(pci_of plq_accel0)
	b=$(pci_of plq_accel1)
	echo "$a" >$DRIVER/unbind
	echo "$b" >$DRIVER/unbind
	[ ! -e /dev/plq_accel0 ] && [ ! -e /dev/plq_accel1 ] || fail "device nodes left after unbind"
	# Bound again, the device takes the next number and suspends as before.
	echo "$a" >$DRIVER/bind
	wait_for 50 '[ -e /dev/plq_accel2 ]' || fail "no /dev/plq_accel2 after bind"
	wait_for 50 "[ \$(cat /sys/bus/pci/devices/$a/power/runtime_status) = suspended ]" ||
		fail "not suspended after rebind"
	kunload plq_accel
	[ ! -e /dev/plq_accel2 ] || fail "device node left after rmmod"
}

# A PCI function without any interrupt (qemu's pci-testdev): no vector, so probe fails with -EIO.
t_probe_without_interrupt() {
	kload plq_accel
	echo "1b36 0005" >$DRIVER/new_id
	expect_log "could not get irq number"
	expect_log "failed with error -5"
	[ -z "$(ls /sys/class/misc | grep plq_accel)" ] || fail "a device node despite the failed probe"
	kunload plq_accel
}

# The PCI id table: vendor 0x8086, the nine device ids, any subsystem.
t_id_table() {
	expect_eq "$(strings /lib/modules/ktest/plq_accel.ko | sed -n 's/^alias=//p' | sort | tr '\n' ' ')" \
		"pci:v00008086d00003190sv*sd*bc*sc*i* pci:v00008086d00004511sv*sd*bc*sc*i* pci:v00008086d0000464Fsv*sd*bc*sc*i* pci:v00008086d00004C11sv*sd*bc*sc*i* pci:v00008086d00004E11sv*sd*bc*sc*i* pci:v00008086d00005A11sv*sd*bc*sc*i* pci:v00008086d00008A11sv*sd*bc*sc*i* pci:v00008086d00009A11sv*sd*bc*sc*i* pci:v00008086d0000A74Fsv*sd*bc*sc*i* " \
		"aliases"
}

# Every generation record, row by row: both edu devices bound as the id table's entry <index>
# (new_id with that entry's driver data) answer its parameters and bounds.
t_generations() {
	kload plq_accel
	n=0
	for index in 0 1 2 3 4 5 6 7 8; do
		echo "1234 11e8 ffffffff ffffffff 0 0 $index" >$DRIVER/new_id
		wait_for 100 "[ -e /dev/plq_accel$n ] && [ -e /dev/plq_accel$((n + 1)) ]" ||
			fail "generation $index: no /dev/plq_accel$n and $((n + 1))"
		plq_client generation $n $index || fail "generation $index"
		plq_client generation $((n + 1)) $index || fail "generation $index, second device"
		for dev in $n $((n + 1)); do
			pci_of plq_accel$dev >$DRIVER/unbind
		done
		echo "1234 11e8 ffffffff ffffffff 0 0" >$DRIVER/remove_id
		n=$((n + 2))
	done
	kunload plq_accel
}
