#!/usr/bin/env bash
# mz905hd-helper as the modem firmware daemon runs it, against umockdev devices, fakes of chat and
# of the download tool, a private /run; then against the real chat talking to a scripted module,
# and the real download tool flashing burnwick's simulated modem.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
. "$SOURCE_DIR/modem/common-helper/testing/blackbox_lib.sh"
[ -x /usr/sbin/chat ] || skip "chat (package ppp) is not installed"
modem_blackbox_setup "$@"
# /opt/harvix does not exist: the fake comes in an overlay of /opt.
install_fakes "$WORK" "$MODEM_FAKES_DIR" /opt/harvix/burnwick

here=$(cd "$(dirname "$0")" && pwd)
helper=$BIN_DIR/mz905hd-helper
running=$here/devices/running.umockdev
running_ids=(usb:2-3 tty:ttyUSB0)
# Runs the helper with its power-enable GPIO 12 present in umockdev's /sys.
with_gpio=(sh -c 'mkdir -p "$UMOCKDEV_DIR/sys/class/gpio/gpio12" && exec "$0" "$@"' "$helper"
  --power_enable_gpio=12)

help=$("$helper" --help)
expect_contains "$help" "Harvix MZ905-HD helper for wavelorn" "--help description"
expect_contains "${help%%--clear_attach_apn*}" "--fw_version" "fw_version listed before clear_attach_apn"

# flash_mode_check: the download mode (its ids in upper case) is flash mode.
modem_expect_flash_mode "$helper" <<TABLE
$here/devices/running.umockdev|usb:2-3 tty:ttyUSB0|false
$here/devices/download.umockdev|usb:2-3|true
TABLE

# An answer whose reader is gone is no answer: status 1, not the end of the helper by SIGPIPE.
with_closed_stdout umockdev-run -d "$running" -- "$helper" --flash_mode_check
expect_eq "$?" 1 "flash_mode_check status with a closed standard output"

# flash_fw: the download tool gets the containers in list order with the lock held, and its
# status is the helper's.
for status in 0 2; do
  modem_clear_logs
  echo "$status" > "$FAKE_LOG_DIR/burnwick.status"
  modem_run "$running" "${running_ids[@]}" -- "${with_gpio[@]}" \
    "--flash_fw=carrier:$WORK/c.tar,dev:$WORK/d.tar,main:$WORK/m.tar"
  expect_eq "$?" "$status" "flash_fw status with the tool's status $status"
  expect_eq "$(sed 's/\.lock=[0-9][0-9]*$/.lock=PID/' "$FAKE_LOG_DIR/burnwick.log")" \
    "$WORK/c.tar|$WORK/m.tar lock: mz905hd-helper.lock=PID" "download tool run ($status)"
  [ -e /run/lock/power_override/mz905hd-helper.lock ] && fail "lock left behind ($status)"
done
rm -f "$FAKE_LOG_DIR/burnwick.status"

# Something other than a regular file at the lock: the download tool is not run.
modem_expect_lock_refused mz905hd-helper modem_run "$running" "${running_ids[@]}" -- \
  timeout -s KILL 30 "${with_gpio[@]}" "--flash_fw=main:$WORK/m.tar"

# get_fw_info with the real chat, the module's AT port played from a script.
umount /usr/sbin/chat || fail "cannot remove the fake chat"
out=$(modem_run_scripted /dev/ttyUSB0 "$here/module.script" "$running" "${running_ids[@]}" -- \
  "$helper" --get_fw_info)
expect_eq "$?" 0 "get_fw_info status"
expect_eq "$out" 'main:81600.0000.00.3.25.18
carrier_uuid:7248391b-ad39-43fa-900c-1972e0060d53
carrier:235.012
oem:1600.03' "get_fw_info output"

# flash_fw with the real download tool and burnwick's simulated modem in its download mode.
checks_so_far=$failures
helper_work=$WORK
. "$SOURCE_DIR/modem/burnwick/tests/lib.sh"
set +e +o pipefail
failures=$checks_so_far
rm -rf "$WORK"
WORK=$helper_work
mount --bind "$BIN_DIR/burnwick" /opt/harvix/burnwick || fail "cannot put burnwick in place"
standard_container "$WORK/fw.tar" 0x00400000 20000
for run in ok error; do
  mkdir "$WORK/$run"
  options=()
  [ "$run" = error ] && options=(--error-on 0x080F,1,28,100,1,23)
  "$USBSIM" --out "$WORK/$run" --device 8087:07f5 "${options[@]}" -- "${with_gpio[@]}" \
    "--flash_fw=main:$WORK/fw.tar" >"$WORK/$run/out" 2>"$WORK/$run/err"
  echo "status $?" > "$WORK/$run/status"
done
expect_eq "$(cat "$WORK/ok/status")" "status 0" "status with the real download tool"
cmp "$WORK/fw.tar.img" "$WORK"/ok/flash-*-0x00400000.bin || fail "image not in the modem's flash"
expect_eq "$(cat "$WORK/error/status")" "status 1" "status when the modem reports an error"
expect_contains "$(cat "$WORK/error/err")" \
  "EBL2 error: File: flash_drv  Line: 100  Flash device programming failed." "error text"

finish
