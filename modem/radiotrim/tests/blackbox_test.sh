#!/usr/bin/env bash
# radiotrim as a program: its help, a missing GPIO number, and runs on exported lines of a
# private /sys/class/gpio.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

radiotrim=$BIN_DIR/radiotrim
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PLATFORM_LOG_FILE=$tmp/log

help=$("$radiotrim" --help)
expect_eq "$?" 0 "status of --help"
expect_contains "$help" "Set cellular transmit power mode" "help description"
expect_contains "$help" "GPIO number for the modem dynamic power reduction pin" "gpio help"
expect_contains "$help" "type: int32  default: -1" "gpio default text"
expect_contains "$help" "Reduce transmit power" "low help"

"$radiotrim" >/dev/null 2>&1
expect_eq "$?" 1 "status without --gpio"
expect_contains "$(cat "$tmp/log")" "ERROR: Invalid GPIO number: -1" "message without --gpio"

# Kernels without the GPIO sysfs class have no /sys/class/gpio: a tmpfs over /sys/class stands in.
mount -t tmpfs tmpfs /sys/class || skip "cannot mount tmpfs over /sys/class"
mkdir -p /sys/class/gpio/gpio12
: > /sys/class/gpio/export
printf '0\n' > /sys/class/gpio/gpio12/value
: > "$tmp/log"
"$radiotrim" --gpio=12 --low >/dev/null 2>&1
expect_eq "$?" 0 "status of --gpio=12 --low"
expect_eq "$(cat /sys/class/gpio/gpio12/direction)" "low" "direction written"
expect_eq "$(cat /sys/class/gpio/export)" "" "export left alone"

"$radiotrim" --gpio=12 >/dev/null 2>&1
expect_eq "$?" 1 "status when the line reads 0 after high"
expect_contains "$(cat "$tmp/log")" \
  "ERROR: Could not set GPIO 12 to high (expected value 1, got 0)" "read-back message"

# GPIO 0 is a valid line like any other.
mkdir -p /sys/class/gpio/gpio0
printf '1\n' > /sys/class/gpio/gpio0/value
"$radiotrim" --gpio=0 >/dev/null 2>&1
expect_eq "$?" 0 "status of --gpio=0"
expect_eq "$(cat /sys/class/gpio/gpio0/direction)" "high" "direction of GPIO 0 written"

finish
