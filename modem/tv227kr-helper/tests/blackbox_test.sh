#!/usr/bin/env bash
# tv227kr-helper as the modem firmware daemon runs it, against umockdev devices, fakes of chat and
# fastboot, a private /run, and once against the real chat talking to a scripted module.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
. "$SOURCE_DIR/modem/common-helper/testing/blackbox_lib.sh"
[ -x /usr/sbin/chat ] || skip "chat (package ppp) is not installed"
modem_blackbox_setup "$@"

here=$(cd "$(dirname "$0")" && pwd)
helper=$BIN_DIR/tv227kr-helper
running=$here/devices/running.umockdev
running_ids=(usb:2-3 tty:ttyUSB0)
bootloader=$SOURCE_DIR/modem/qx480-helper/tests/devices/bootloader.umockdev
export FAKE_CHAT_ANSWERS=$here/answers
# The restart's 30 s pass in a fraction of a second.
fast=(faketime -f "+0 x100")

expect_contains "$("$helper" --help)" "Harvix TV227-KR helper for wavelorn" "--help description"

# flash_mode_check: the module's bootloader is flash mode.
modem_expect_flash_mode "$helper" <<TABLE
$running|${running_ids[*]}|false
$bootloader|usb:2-3|true
TABLE

# flash_fw of a main directory with the module in its bootloader: fastboot flashes each image
# there, then restarts the module, all with the lock held; the lock is gone afterwards.
fw=$WORK/fw
mkdir -p "$fw/main"
echo image > "$fw/main/sbl1.mbn"
echo image > "$fw/main/NON-HLOS.ubi"
modem_clear_logs
modem_run "$bootloader" usb:2-3 -- "${fast[@]}" "$helper" "--flash_fw=main:$fw/main"
expect_eq "$?" 0 "flash_fw status"
fastboot_log=$(sed 's/\.lock=[0-9][0-9]*$/.lock=PID/' "$FAKE_LOG_DIR/fastboot.log")
expect_eq "$fastboot_log" "flash|sbl|$fw/main/sbl1.mbn lock: tv227kr-helper.lock=PID
flash|modem|$fw/main/NON-HLOS.ubi lock: tv227kr-helper.lock=PID
reboot lock: tv227kr-helper.lock=PID" "fastboot runs"
[ -e /run/lock/power_override/tv227kr-helper.lock ] && fail "lock left behind"
[ -e "$FAKE_LOG_DIR/chat.log" ] && fail "AT commands sent to a module in its bootloader"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "INFO: Skipping 'mibib': file 'partition_complete_p4K_b256K.mbn' not available." "missing image"

# Something other than a regular file at the lock: no firmware is written.
modem_expect_lock_refused tv227kr-helper modem_run "$bootloader" usb:2-3 -- \
  timeout -s KILL 30 "$helper" "--flash_fw=main:$fw/main"

# flash_fw of a customisation file: its command lines go to the module through chat.
printf 'AT+ONE=1\r\n AT+SKIPPED\r\nAT+TWO="x"\n' > "$WORK/oem.txt"
modem_clear_logs
modem_run "$running" "${running_ids[@]}" -- "$helper" "--flash_fw=oem:$WORK/oem.txt"
expect_eq "$?" 0 "customisation status"
expect_eq "$(sed 's/ <.*//' "$FAKE_LOG_DIR/chat.log")" '-t 3|ECHO|ON||AT|OK|
-t 3|ECHO|ON||AT+ONE=1|OK|
-t 3|ECHO|ON||AT+TWO="x"|OK|' "customisation scripts"
[ -e "$FAKE_LOG_DIR/fastboot.log" ] && fail "fastboot run for a customisation file"

# get_fw_info with the real chat, the module's AT port played from a script.
umount /usr/sbin/chat || fail "cannot remove the fake chat"
modem_clear_logs
out=$(modem_run_scripted /dev/ttyUSB0 "$here/module.script" "$running" "${running_ids[@]}" -- \
  "$helper" --get_fw_info)
expect_eq "$?" 0 "get_fw_info status"
expect_eq "$out" 'main:TV227KRM.01.02
oem:160x.0003
ap: "A34"' "get_fw_info output"

finish
