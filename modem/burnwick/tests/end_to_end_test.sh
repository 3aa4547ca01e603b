#!/usr/bin/env bash
# The built program against a simulated modem (boot ROM and loader) served through umockdev.
source "$(dirname "$0")/lib.sh"

standard_container "$WORK/first.tar" 0x00400000 $((5 * 1024 * 1024 / 2)) 20000
standard_container "$WORK/second.tar" 0x01000000 70000

# A whole run over two containers; each answer arrives in several bulk transfers of 8 KiB.
mkdir "$WORK/ok"
status=0
"$USBSIM" --out "$WORK/ok" --device 8087:07ef --max-in 8192 -- "${FAKETIME_WRAPPER[@]}" \
  "$BURNWICK" "$WORK/first.tar" "$WORK/second.tar" >"$WORK/ok/out" 2>"$WORK/ok/err" || status=$?
expect_eq "$status" 0 "status of a good run"
expect_eq "$(tail -n 1 "$WORK/ok/out")" $'Upgrade Success\r' "last line"
expect_eq "$(cat "$WORK/ok/err")" "" "standard error of a good run"
expect_file_contains "boot" "$WORK/ok/out" 'LOG_PROC_FX: EBL: SIMEBL   Version 3,14\n'
expect_file_contains "modem state" "$WORK/ok/report.txt" "device 002 syncs 1 frames 16 reset 1 "
# Only the protocol channel is enabled: no transport calls, no dumps.
expect_eq "$(grep -o '^LOG_[A-Z0-9_]*' "$WORK/ok/out" | sort -u)" "LOG_PROC_FX" "log channels"
cmp "$WORK/first.tar.img" "$WORK/ok/flash-002-0x00400000.bin" || fail "first image differs"
cmp "$WORK/first.tar.cust" "$WORK/ok/custpack-002.bin" || fail "custom pack differs"
cmp "$WORK/second.tar.img" "$WORK/ok/flash-002-0x01000000.bin" || fail "second image differs"

# The modem reports an error on the second block: its decoded text on standard error, status 1.
mkdir "$WORK/error"
status=0
"$USBSIM" --out "$WORK/error" --device 8087:07f5 --error-on 0x080F,2,28,100,1,23 -- \
  "$BURNWICK" "$WORK/first.tar" >"$WORK/error/out" 2>"$WORK/error/err" || status=$?
expect_eq "$status" 1 "status when the modem reports an error"
expect_eq "$(cat "$WORK/error/err")" \
  "EBL2 error: File: flash_drv  Line: 100  Flash device programming failed." "error text"
expect_file_lacks "no success" "$WORK/error/out" "Upgrade Success"
expect_file_contains "no reset" "$WORK/error/report.txt" " reset 0 "

finish
