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

# Creating a device that fails: /dev/uinput missing, a plain file, or a plain file on which a
# preloaded stand-in lets the uinput requests succeed up to the failing one.
preloaded() {  # <failing request> <arguments>: runs switchpoke with the stand-in; sets status and err
  local failing=$1
  shift
  err=$(env "SWITCHPOKE_FAILING_IOCTL=$failing" \
    "ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    "LD_PRELOAD=$TEST_BIN_DIR/libswitchpoke_uinput_fails.so" "$switchpoke" "$@" 2>&1 >/dev/null)
  status=$?
}
# /dev/uinput | failing request (through the stand-in) | message
while IFS='|' read -r uinput failing message; do
  rm -f /dev/uinput
  [ "$uinput" = file ] && : > /dev/uinput
  if [ -n "$failing" ]; then
    preloaded "$failing" --code=lid --value=0 --create_dev
  else
    run --code=lid --value=0 --create_dev
  fi
  expect_eq "$status" 1 "status with $uinput /dev/uinput, $failing failing"
  expect_contains "$err" "$message" "$uinput /dev/uinput, $failing failing"
  expect_contains "$err" "Failed to create device" "$uinput /dev/uinput, $failing failing, then"
done <<'TABLE'
none||Failed to open /dev/uinput: No such file or directory
file||ioctl ui_set_evbit: Inappropriate ioctl for device
file|ui_set_swbit|ioctl ui_set_type_bit: Input/output error
file|ui_dev_create|ioctl ui_dev_create: Input/output error
TABLE

help=$("$switchpoke" --help)
expect_contains "$help" "Inject input events to voltaird." "help text"
expect_contains "$help" "--dev_lifetime  (Lifetime (in seconds) of created device)  type: int32  default: 300" \
  "lifetime help"
expect_contains "$help" "--value  (Input event value to inject (0 is off, 1 is on))  type: int32  default: -1" \
  "value help"

finish
