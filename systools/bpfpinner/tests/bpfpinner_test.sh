#!/usr/bin/env bash
# bpfpinner in a private mount namespace with a tmpfs over /run and the test's eBPF object and BTF
# files at /usr/share/meshgate (an overlay): skips, failures that keep the mount, and a pinned
# program that runs and gives the offset the BTF file places.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

work=$(mktemp -d /tmp/bpfpinner.XXXXXX)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
grep -qw bpf /proc/filesystems || skip "the kernel has no bpf file system"
export PLATFORM_LOG_FILE=$work/syslog
bpfpinner=$BIN_DIR/bpfpinner
mount_path=/run/meshgate/bpf
pin=$mount_path/match_dtls_srtp
share=/usr/share/meshgate

run() {  # runs bpfpinner (with any wrapper given); sets status and log
  rm -f "$PLATFORM_LOG_FILE"
  "$@" "$bpfpinner"
  status=$?
  log=$(cat "$PLATFORM_LOG_FILE" 2>/dev/null)
}

clear_run() {
  mountpoint -q "$mount_path" && umount "$mount_path"
  rm -rf /run/meshgate
}

# A kernel before 5.10: nothing is created or mounted.
if setarch x86_64 --uname-2.6 true 2>/dev/null; then
  run setarch x86_64 --uname-2.6
  expect_eq "$status" 0 "status on an old kernel"
  expect_contains "$log" "INFO: Skip since eBPF is not supported on this kernel" "old kernel message"
  [ -e /run/meshgate ] && fail "the mount path was created on an old kernel"
fi

# The object file missing: the failure keeps the directory and the mount, so the next run skips.
install_fakes "$work" "$BPF_FIXTURES/good" "$share/webrtc_detection.min.btf"
run
expect_eq "$status" 1 "status without the object"
expect_contains "$log" \
  "ERROR: Failed to open bpf object file $share/webrtc_detection.o: No such file or directory" \
  "missing object message"
expect_eq "$(stat -f -c %T "$mount_path" 2>/dev/null)" bpf_fs "bpffs kept mounted"
run
expect_eq "$status" 0 "status of the run after a failure"
expect_contains "$log" "INFO: Skip since eBPF mount path already created" "skip after a failure"

# A BTF file without the structure the program reads: the load fails.
clear_run
install_fakes "$work" "$BPF_FIXTURES/good" "$share/webrtc_detection.o"
install_fakes "$work" "$BPF_FIXTURES/bad" "$share/webrtc_detection.min.btf"
run
expect_eq "$status" 1 "status with the wrong BTF"
expect_contains "$log" "ERROR: Failed to load bpf object, ret=-" "load failure message"
[ -e "$pin" ] && fail "pinned although the load failed"
umount "$share/webrtc_detection.min.btf"

# Loaded with the BTF file and pinned; the pinned program runs with the relocated offset.
clear_run
run
expect_eq "$status" 0 "status of the pin"
expect_contains "$log" "INFO: Pinned bpf program match_dtls_srtp at $pin" "pin message"
expect_eq "$("$TEST_BIN_DIR/bpfpinner_run_pinned" "$pin")" 8 "result of the pinned program"
run
expect_eq "$status" 0 "status of a second run"
expect_contains "$log" "INFO: Skip since eBPF mount path already created" "second run skips"

# Failures of the steps around the load, each with its message and status 1: the directory (a
# file in its way), the mount (without CAP_SYS_ADMIN) and the pin (failing as on a read-only
# BPF file system, through a preloaded stand-in of libbpf's pin call).
pin_fails="env ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 LD_PRELOAD=$TEST_BIN_DIR/libbpfpinner_pin_fails.so"
# set-up | wrapper | log line
while IFS='|' read -r setup wrapper message; do
  clear_run
  eval "$setup"
  eval "run $wrapper"
  expect_eq "$status" 1 "status: $message"
  expect_contains "$log" "$message" "$setup|$wrapper"
done <<'TABLE'
touch /run/meshgate||ERROR: Failed to create /run/meshgate/bpf: File exists
:|setpriv --bounding-set -sys_admin|ERROR: Failed to mount bpffs to /run/meshgate/bpf: Operation not permitted
:|$pin_fails|ERROR: Failed to pin program match_dtls_srtp at /run/meshgate/bpf/match_dtls_srtp
TABLE
[ -e "$pin" ] && fail "a pin left after its failure"

clear_run
finish
