#!/bin/bash
# Boots one kernel's test machine (prepare_image.sh) once for a group of tests
# (tests/groups/<group>.sh) and keeps its results for the per-test checks (check_result.sh). Fails
# when the machine does not finish: a panic (warnings, oopses and KASAN reports panic), a hang or a
# failed start.
#   run_group.sh <group> <kernel>
# A group script may carry the lines "# qemu: <extra qemu arguments>" and "# timeout: <seconds>".
# The time-out bounds a silence, not the run: a machine that writes nothing to its console or its
# results for twice that long is hung (four times that before /init starts: on a loaded host the
# emulated boot alone was seen silent for 90 s). A loaded host slows the emulation without end, so
# the run's total is bounded only loosely (HARD_LIMIT). The debug kernel, with its lock checking and
# KASAN, gets three times the time-out.
set -uo pipefail
group=$1 kernel=$2
here=$(dirname "$(readlink -f "$0")")
script=$here/groups/$group.sh
run=$BUILD_DIR/kernel-run/$kernel
results=$run/$group.results
console=$run/$group.console

rm -f "$results" "$console" "$console.first"
mkdir -p "$run"
skip=
command -v qemu-system-x86_64 >/dev/null || skip="qemu-system-x86_64 is missing"
[ -e "$run/initramfs.cpio.gz" ] || skip="no test machine for $kernel (prepare_image.sh was skipped)"
if [ -n "$skip" ]; then
	echo "KTEST SKIPALL $skip" >"$results"
	echo "SKIP: $skip"
	exit 77
fi

read -r -a extra <<<"$(sed -n 's/^# qemu: //p' "$script")"
limit=$(sed -n 's/^# timeout: //p' "$script")
limit=${limit:-180}
# The stock kernels check the slab allocator's objects with its debugging: poisoning shows a read
# of memory the driver never wrote. The debug kernel's KASAN checks every access instead; the slab
# debugging there only cost a tenth of its runs.
append="slub_debug=FZPU"
memory=512M
if [ "$kernel" = debug ]; then
	limit=$((limit * 3))
	# Each of the leak check's two scans reads every page's struct page: at 512 MB a scan took 6.5 s,
	# at 256 MB 3.3 s. The tests need far less.
	memory=256M
	# Four-level paging: with five levels, an interrupt in the early window in which the boot CPU's
	# features are read again makes KASAN see the whole direct map as wild (a 6.1 boot fault).
	append=no5lvl
	# The input devices of Debian's kernels here, the keyboard only: their ACPI button and PS/2
	# mouse drivers are modules that nothing loads.
	append+=" initcall_blacklist=acpi_button_driver_init i8042.noaux"
	# No legacy BSD ptys (256 pairs, 4 s of the boot under the lock checking); nothing uses them.
	append+=" pty.legacy_count=0"
fi

# No KVM where CI runs: TCG. Console on the first serial port, results on the second. A busy host
# slows the emulated timer so much that the kernel's check of the IO-APIC timer can fail the boot:
# no_timer_check skips it, as on other virtual machines.
hard_limit=${HARD_LIMIT:-3300}
# The ELF kernel when prepare_image.sh unpacked one (booted at its PVH entry), else the bzImage.
image=$run/vmlinux
[ -e "$image" ] || image=$run/vmlinuz

# Output sizes of both serial ports, to see whether the machine still makes progress.
progress() {
	stat -c %s "$console" "$results" 2>/dev/null | tr '\n' ' '
}

boot() {
	: >"$console"
	: >"$results"
	timeout --kill-after=10 "$hard_limit" qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 2 \
		-m "$memory" -display none -monitor none -no-reboot -nic none \
		-serial "file:$console" -serial "file:$results" \
		-kernel "$image" -initrd "$run/initramfs.cpio.gz" \
		-append "console=ttyS0 loglevel=5 panic=-1 oops=panic panic_on_warn=1 no_timer_check ktest.group=$group $append" \
		"${extra[@]}" &
	local machine=$! seen now quiet_since=$SECONDS bound
	silent=
	seen=$(progress)
	while kill -0 "$machine" 2>/dev/null; do
		now=$(progress)
		bound=$((limit * 4))
		grep -q '^KTEST START' "$results" 2>/dev/null && bound=$((limit * 2))
		if [ "$now" != "$seen" ]; then
			seen=$now
			quiet_since=$SECONDS
		elif [ $((SECONDS - quiet_since)) -ge "$bound" ]; then
			silent=$bound
			kill "$machine"
			break
		fi
		sleep 1
	done
	wait "$machine"
	status=$?
	sed -i 's/\r$//' "$results" 2>/dev/null
}
boot
# A machine that stops or stalls before /init has run none of our code: on a loaded host, TCG's
# emulation of one CPU patching code that the other runs can oops a stock kernel early in its boot
# (seen once on 6.12 as an int3 in the scheduler). Such a boot is tried once more, and said so.
if ! grep -q '^KTEST START' "$results" 2>/dev/null; then
	echo "group $group on $kernel: the test machine stopped before /init (qemu status $status${silent:+, silent for $silent s}); booting it once more"
	mv "$console" "$console.first"
	boot
fi

if ! grep -q '^KTEST DONE' "$results" 2>/dev/null; then
	if [ -n "$silent" ]; then
		echo "group $group on $kernel: the test machine wrote nothing for $silent s"
	elif [ "$status" -eq 124 ]; then
		echo "group $group on $kernel: the test machine did not finish within $hard_limit s"
	else
		echo "group $group on $kernel: the test machine stopped before the end (qemu status $status)"
	fi
	echo "--- last console lines ($console):"
	tail -n 80 "$console"
	exit 1
fi
grep -E '^KTEST (PASS|FAIL|SKIP) ' "$results" | sed 's/^KTEST //'
exit 0
