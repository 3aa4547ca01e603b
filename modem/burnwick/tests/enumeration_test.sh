#!/usr/bin/env bash
# The wait for a supported USB device, against devices faked with umockdev.
source "$(dirname "$0")/lib.sh"

standard_container "$WORK/c.tar" 0x1000 100

# run NAME [DEVICE...]: runs burnwick under the simulator with its sleeps sped up.
run() {
  local name=$1
  shift
  mkdir -p "$WORK/$name"
  local devices=()
  for d in "$@"; do devices+=(--device "$d"); done
  local status=0
  "$USBSIM" --out "$WORK/$name" "${devices[@]}" -- "${FAKETIME_WRAPPER[@]}" "$BURNWICK" "$WORK/c.tar" \
    >"$WORK/$name/out" 2>"$WORK/$name/err" || status=$?
  echo "$status"
}

# No device at all: the prompt says 2 seconds (standard input is no terminal), and the wait gives
# up once more than 2000 ms have passed in steps of 100 ms: 21 passes over an empty list.
expect_eq "$(run none)" 1 "status without a device"
expect_file_contains "prompt" "$WORK/none/out" 'Please Reboot Your 3G Or 4G Devices, Otherwise it will exit in 2 seconds\n\n'
expect_file_contains "time-out" "$WORK/none/out" 'Error: enumeration timeout\r\n[main] st[0].vid[0000] st[0].pid[0000]\r\n'
expect_eq "$(grep -c "^can't find usb list" "$WORK/none/err" || true)" 21 "empty-list passes"
expect_file_lacks "no device" "$WORK/none/out" "LOG_PROC_FX"

# A device 0000:0000 never matches.
expect_eq "$(run zero 0000:0000)" 1 "status with a vendor id 0"
expect_file_contains "vendor id 0" "$WORK/zero/out" '[main] st[0].vid[0000] st[0].pid[0000]\r\n'
expect_eq "$(cat "$WORK/zero/err")" "" "vendor id 0 is listed"

# The devices are compared in list order, each with the whole table. libusb lists the devices it
# found last first, so the list is 0000:0000, 8087:0716, 058b:0041, 1d6b:0002: 8087:0716 is taken,
# although 058b:0041 comes first in the table.
expect_eq "$(run order 1d6b:0002 058b:0041 8087:0716 0000:0000)" 0 "status with several devices"
expect_file_contains "list order" "$WORK/order/out" '[main] st[0].vid[8087] st[0].pid[0716]\r\n'
expect_file_contains "the 8087:0716 device was used" "$WORK/order/report.txt" "device 004 syncs 1 "
expect_file_contains "the 058b:0041 device was not" "$WORK/order/report.txt" "device 003 syncs 0 "

finish
