#!/usr/bin/env bash
# switchpoke on the host, in a private mount namespace with its own /dev (a tmpfs holding only the
# nodes made here): flag checks, the device search, and uinput failures. The real devices are
# tested in the kernel test machine (kernel/tests/groups/switchpoke.sh).
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

switchpoke=$BIN_DIR/switchpoke
mount -t tmpfs tmpfs /dev || skip "cannot mount tmpfs over /dev"
mknod -m 666 /dev/null c 1 3
mkdir /dev/input

run() {  # runs switchpoke with the arguments; sets status and err
  err=$("$switchpoke" "$@" 2>&1 >/dev/null)
  status=$?
}

# arguments | message
while IFS='|' read -r args message; do
  eval "run $args"
  expect_eq "$status" 1 "status for $args"
  expect_contains "$err" "$message" "message for $args"
done <<'TABLE'
--code=Tablet --value=1|--code=<tablet|lid>
'--code=lid ' --value=1|--code=<tablet|lid>
--value=1|--code=<tablet|lid>
--code=lid|--value=<0|1>
--code=tablet --value=2|--value=<0|1>
--code=lid --value=1|No supported input device, try --create_dev
TABLE

# A node that is no input device is passed over; the search stops at the first missing node.
mknod -m 666 /dev/input/event0 c 1 3
mknod -m 666 /dev/input/event2 c 1 3
run --code=tablet --value=1
expect_eq "$status" 1 "status with no switch device"
expect_contains "$err" "No supported input device, try --create_dev" "no switch device"

# Creating a device without a usable /dev/uinput.
run --code=lid --value=0 --create_dev
expect_eq "$status" 1 "status without /dev/uinput"
expect_contains "$err" "Failed to open /dev/uinput: No such file or directory" "missing uinput"
expect_contains "$err" "Failed to create device" "missing uinput, then"
: > /dev/uinput
run --code=lid --value=0 --create_dev
expect_eq "$status" 1 "status with a plain /dev/uinput"
expect_contains "$err" "ioctl ui_set_evbit: Inappropriate ioctl for device" "plain uinput"
expect_contains "$err" "Failed to create device" "plain uinput, then"

help=$("$switchpoke" --help)
expect_contains "$help" "Inject input events to voltaird." "help text"
expect_contains "$help" "--dev_lifetime  (Lifetime (in seconds) of created device)  type: int32  default: 300" \
  "lifetime help"

finish
