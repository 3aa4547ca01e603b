#!/usr/bin/env bash
# qx480-helper as the modem firmware daemon runs it, against umockdev devices, fakes of chat,
# fastboot and qdl, a private /run and a GPIO tree in umockdev's /sys.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
. "$SOURCE_DIR/modem/common-helper/testing/blackbox_lib.sh"
modem_blackbox_setup "$@"

here=$(cd "$(dirname "$0")" && pwd)
helper=$BIN_DIR/qx480-helper
running=$here/devices/running.umockdev
running_ids=(usb:2-3 tty:ttyUSB0 wwan:wwan0at0)
export FAKE_CHAT_ANSWERS=$here/answers

# --help: the description and the flags with their default texts.
out=$("$helper" --help)
expect_eq "$?" 0 "--help status"
expect_contains "$out" "Harvix QX480 helper for wavelorn" "--help description"
expect_contains "$out" "--flash_fw  (Flash file(s) containing firmware to the modem)  type: string  default: \"\"" "--help flash_fw"
expect_contains "$out" "--reboot  (Reboot the modem)  type: bool  default: false" "--help reboot"

# No action, or two: nothing is touched.
for args in "" "--reboot --get_fw_info" "--clear_attach_apn= --netbrook_fw_revision=1"; do
  modem_clear_logs
  # shellcheck disable=SC2086
  out=$("$helper" $args)
  expect_eq "$?" 1 "status with '$args'"
  expect_eq "$out" "" "output with '$args'"
  expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: Must supply exactly one supported action" "log with '$args'"
  [ -e "$FAKE_LOG_DIR/chat.log" ] && fail "chat run with '$args'"
done

# The log goes to standard error as well when that is a terminal, and only then.
out=$(script -qec "$helper" /dev/null)
expect_eq "$?" 1 "status with a terminal"
expect_contains "$out" "ERROR: Must supply exactly one supported action" "error line on the terminal"
expect_eq "$("$helper" 2>&1)" "" "log on standard error that is no terminal"

modem_clear_logs
"$helper" --prepare_to_flash --netbrook_fw_revision=x
expect_eq "$?" 0 "prepare_to_flash status"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "INFO: Deprecated, no longer necessary." "prepare_to_flash log"

# get_fw_info: the six lines, read through the first AT port, which chat gets as its standard
# input and output.
modem_clear_logs
out=$(modem_run "$running" "${running_ids[@]}" -- "$helper" --get_fw_info)
expect_eq "$?" 0 "get_fw_info status"
expect_eq "$out" 'main:81600.0000.00.29.21.08_GC
oem:16001.1000.00.02.03.07
carrier:235.1000.00.02.03.12
carrier_uuid:7248391b-ad39-43fa-900c-1972e0060d53
ap:81600.0000.00.29.21.08_A34
dev:2100.1000.00.02.03.05' "get_fw_info output"
chat_log=$(cat "$FAKE_LOG_DIR/chat.log")
first=$(sed -n 1p <<<"$chat_log")
second=$(sed -n 2p <<<"$chat_log")
expect_eq "${first% <*}" "-t 3|ECHO|ON||AT|OK|" "probe arguments"
expect_eq "${second% <*}" "-t 3|ECHO|ON||AT+CGMR?|+CGMR:|AT+GTSAPFWVER?|+GTSAPFWVER:|AT+GTCFGELEMVER?|+GTCFGELEMVER:|AT+GTCURCAR?|+GTCURCAR:|AT+GTCUSTPACKVER?|+GTCUSTPACKVER:|AT+GTDEVPACKVER?|+GTDEVPACKVER:|AT|OK|" "version arguments"
stdin=$(sed -n '1s/.* <\([^ ]*\) >\(.*\)$/\1/p' <<<"$chat_log")
stdout=$(sed -n '1s/.* <\([^ ]*\) >\(.*\)$/\2/p' <<<"$chat_log")
case "$stdin" in /dev/pts/*) ;; *) fail "chat's standard input is not the modem's port: $stdin" ;; esac
expect_eq "$stdout" "$stdin" "chat's standard output"
expect_eq "$(wc -l <<<"$chat_log")" 2 "chat runs for get_fw_info"

# flash_mode_check: the bootloader or emergency download (its ids in upper case) are flash mode;
# a device udev has not yet handled does not count.
modem_expect_flash_mode "$helper" <<TABLE
$here/devices/running.umockdev|usb:2-3 tty:ttyUSB0|false
$here/devices/bootloader.umockdev|usb:2-3|true
$here/devices/bootloader.umockdev||false
$here/devices/edl.umockdev|usb:2-3|true
TABLE

# flash_fw: the switch to the bootloader over AT, then fastboot with the lock held; an image that
# is missing is skipped and an unknown type is logged.
fw=$WORK/fw
mkdir -p "$fw/main" "$fw/oem"
echo image > "$fw/main/NON-HLOS.ubi"
modem_clear_logs
modem_run "$running" "${running_ids[@]}" -- "$helper" \
  "--flash_fw=main:$fw/main,oem:$fw/oem,bogus:$fw/bogus" --fw_version=main:1.0
expect_eq "$?" 0 "flash_fw status"
fastboot_log=$(cat "$FAKE_LOG_DIR/fastboot.log")
expect_eq "${fastboot_log% lock:*}" "flash|modem|$fw/main/NON-HLOS.ubi" "fastboot arguments"
case "${fastboot_log#* lock: }" in
  qx480-helper.lock=[0-9]*) ;;
  *) fail "lock not held during fastboot: $fastboot_log" ;;
esac
[ -e /run/lock/power_override/qx480-helper.lock ] && fail "lock left behind"
syslog=$(cat "$PLATFORM_LOG_FILE")
expect_contains "$syslog" "INFO: Setting up lock at /run/lock/power_override/qx480-helper.lock" "lock taken"
expect_contains "$syslog" "INFO: Removing lock at /run/lock/power_override/qx480-helper.lock" "lock removed"
expect_contains "$syslog" "INFO: Skipping 'oempack' file$fw/oem/oempack.ubi' not available." "missing image"
expect_contains "$syslog" "INFO: Unknown firmware type 'bogus' (for '$fw/bogus')" "unknown type"
expect_contains "$(cat "$FAKE_LOG_DIR/chat.log")" "-t 3|ECHO|ON||at+syscmd=sys_reboot bootloader|" "bootloader switch"

# A fastboot failure fails the run and still removes the lock.
modem_clear_logs
echo 1 > "$FAKE_LOG_DIR/fastboot.status"
modem_run "$here/devices/bootloader.umockdev" usb:2-3 -- "$helper" \
  "--flash_fw=main:$fw/main" --fw_version=main:1.0
expect_eq "$?" 1 "flash_fw status when fastboot fails"
rm -f "$FAKE_LOG_DIR/fastboot.status"
[ -e "$FAKE_LOG_DIR/chat.log" ] && fail "AT commands sent to a module in its bootloader"
[ -e /run/lock/power_override/qx480-helper.lock ] && fail "lock left behind after a failure"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "INFO: Flash main failed" "fastboot failure"

# Something other than a regular file at the lock: no firmware is written.
modem_expect_lock_refused qx480-helper modem_run "$here/devices/bootloader.umockdev" usb:2-3 -- \
  timeout -s KILL 30 "$helper" "--flash_fw=main:$fw/main" --fw_version=main:1.0

# A module in emergency download is recovered with qdl.
modem_clear_logs
mkdir -p "$fw/download_agent"
modem_run "$here/devices/edl.umockdev" usb:2-3 tty:ttyUSB0 -- sh -c '
  mkdir -p "$UMOCKDEV_DIR/sys/class/gpio/gpio12" && exec "$0" "$@"' "$helper" \
  "--flash_fw=main:$fw/main,oem:$fw/oem" --fw_version=main:1.0 --power_enable_gpio=12
expect_eq "$?" 0 "recovery status"
expect_eq "$(cat "$FAKE_LOG_DIR/qdl.log")" "--storage|nand|--include|$fw|$fw/download_agent/prog_nand_firehose_9x55.mbn|$fw/download_agent/rawprogram_nand_p2K_b128K.xml|$fw/download_agent/patch_p2K_b128K.xml" "qdl arguments"
[ -e "$FAKE_LOG_DIR/fastboot.log" ] && fail "fastboot run after recovery"

# reboot: the GPIO given by number, and by chip device and line.
out=$(modem_run "$running" "${running_ids[@]}" -- sh -c '
  gpio=$UMOCKDEV_DIR/sys/class/gpio
  mkdir -p "$gpio/gpio12" "$gpio/gpiochip500" "$gpio/gpio503"
  ln -s ../../devices/platform/INT3450:00 "$gpio/gpiochip500/device"
  echo 500 > "$gpio/gpiochip500/base"
  "$0" --reboot --power_enable_gpio=12; echo "status $? value $(cat "$gpio/gpio12/value")"
  "$0" --reboot --power_enable_gpio=INT3450:00,3; echo "status $? value $(cat "$gpio/gpio503/value")"
  "$0" --reboot --power_enable_gpio=5,; echo "status $?"' "$helper")
expect_eq "$out" "status 0 value 1
status 0 value 1
status 1" "reboot"

# reboot of a line not exported yet: its number goes to "export" (a pipe here, whose reader makes
# the line's directory as the kernel would), udev's queue is flushed, then the line is made an
# output and toggled. The kernel has made the directory when the write returns: here it is made
# while the helper waits to open the pipe (past its look for the directory), so that no pause of
# the helper's can outrun it on a busy machine.
out=$(modem_run "$running" "${running_ids[@]}" -- sh -c '
  gpio=$UMOCKDEV_DIR/sys/class/gpio
  mkdir -p "$gpio"
  mkfifo "$gpio/export"
  (tries=0
   until [ "$(cat /proc/$(pidof -s qx480-helper)/wchan 2>/dev/null)" = wait_for_partner ]; do
     tries=$((tries + 1))
     [ "$tries" -lt 6000 ] || exit 1
     sleep 0.01
   done
   mkdir "$gpio/gpio7"
   read -r n < "$gpio/export"; echo "$n" > "$gpio/exported") >/dev/null 2>&1 &
  "$0" --reboot --power_enable_gpio=7
  echo "status $? exported $(cat "$gpio/exported") direction $(cat "$gpio/gpio7/direction") value $(cat "$gpio/gpio7/value")"' "$helper")
expect_eq "$out" "status 0 exported 7 direction out value 1" "reboot of a line not exported"

finish
