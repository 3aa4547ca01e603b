#!/usr/bin/env bash
# Runs the real panelwright against the simulated HID controller served as a hidraw node through
# FUSE. panelwright looks for its node at /dev/hidraw0 and rebinds the driver through /sys, so each
# run happens in a private mount namespace with the node bound at /dev/hidraw0 and a scratch sysfs
# tree at /sys: the information report, the descriptor listing, the partial display ended by SIGINT
# (also in the middle of a long polling wait), a main-code update that ends with the rebind, a
# bootloader update whose standard output has no reader, and the partial display of a node whose
# server goes away.
set -euo pipefail

. "$SOURCE_DIR/touch/common/testing/fuse_node_lib.sh"
fuse_node_setup
unshare --mount --propagation private true 2>/dev/null || { echo "skipped: mount namespaces unavailable"; exit 77; }

panelwright=$BIN_DIR/panelwright
fixture=$TEST_BIN_DIR/panelwright_sim_node

fail() { echo "FAIL: $*"; exit 1; }

# Each step is bounded on its own, by the state it waits for, generously enough for a machine under
# heavy load; the test's own limit only adds these bounds up.
step_limit=60

# wait_for <seconds> <command...>: runs the command every 50 ms until it succeeds; false when the
# seconds pass first.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }

# The controller's I2C device with its HID device, and the I2C-HID driver it is bound to.
sys=$tmp/sys
client=devices/platform/i2c_designware.1/i2c-1/i2c-ORV0001:00
mkdir -p "$sys/$client/0018:4858:2A07.0001" "$sys/bus/hid/devices" "$sys/bus/i2c/devices" \
  "$sys/bus/i2c/drivers/i2c_hid_acpi"
ln -s "../../../$client/0018:4858:2A07.0001" "$sys/bus/hid/devices/0018:4858:2A07.0001"
ln -s "../../../$client" "$sys/bus/i2c/devices/i2c-ORV0001:00"
: >"$sys/bus/i2c/drivers/i2c_hid_acpi/bind"
: >"$sys/bus/i2c/drivers/i2c_hid_acpi/unbind"

"$fixture" serve "$mnt" "$tmp/report" 2>"$tmp/server.err" &
server=$!
fuse_node_wait

# The program in its namespace; the words after it are its arguments.
in_namespace=(unshare --mount --propagation private sh -c \
  'mount -t tmpfs tmpfs /dev && : >/dev/hidraw0 && mount --bind "$1" /dev/hidraw0 && mount --bind "$2" /sys &&
   shift 2 && exec "$@"' sh "$mnt/hidraw0" "$sys" "$panelwright")

# run <expected status> <name> <arguments...>: output in $tmp/<name>.out, nothing on standard error;
# the run ends within the step's bound.
run() {
  local want=$1 name=$2 status=0
  shift 2
  timeout -k 5 "$step_limit" "${in_namespace[@]}" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "panelwright $* did not end within $step_limit s"
  [ "$status" -eq "$want" ] || { cat "$tmp/$name.out" "$tmp/$name.err"; fail "panelwright $* ended with $status, not $want"; }
  [ ! -s "$tmp/$name.err" ] || { cat "$tmp/$name.err"; fail "panelwright $* printed errors"; }
}

run 0 info -I -l
cat >"$tmp/info.want" <<'TEXT'
passwd : 12 34
cid : 01 00
panel_ver : 03
fw_ver : 01 05
ic_sign : H
customer : CUSTOMER-A
project : PROJECT-7
fw_major : MAJOR-1
fw_minor : MINOR-5
date : 2026-12-17
ic_sign_2 : SIGN-TWO
vid : 48 58
pid : 2A 07
Config version : 11
Display version : 22
RX : 4
TX : 3
YRES  : 1920
XRES : 1200
PT_NUM : 10
MKEY_NUM : 2
FW layout : 
	A1 - start : 00000000, Size 2 kB
	A2 - start : 00000C00, Size 1 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	 0 - start : 00000000, Size 0 kB
	AB - start : 00001000, Size 1 kB
TEXT
diff -u "$tmp/info.want" "$tmp/info.out" || fail "-I -l printed another report"

run 0 rd -O -l
cat >"$tmp/rd.want" <<'TEXT'
Orvan Update Utility V1.2.5
 0x06, 0x00, 0xFF,// Usage Page (Vendor-defined)
 0x09, 0x01,// Usage (0x1)
 0xA1, 0x01,// Collection (Application)
 0x75, 0x08,// Report Size (8)
 0x85, 0x05,// Report ID (5)
 0x96, 0xFF, 0x00,// Report Count (255)
 0xB1, 0x02,// Feature (ID: 5, sz: 2040 bits(255 bytes))
 0x85, 0x09,// Report ID (9)
 0x95, 0x15,// Report Count (21)
 0xB1, 0x02,// Feature (ID: 9, sz: 168 bits(21 bytes))
 0x85, 0x0A,// Report ID (10)
 0x95, 0x40,// Report Count (64)
 0xB1, 0x02,// Feature (ID: 10, sz: 512 bits(64 bytes))
 0x85, 0x0B,// Report ID (11)
 0x95, 0x01,// Report Count (1)
 0xB1, 0x02,// Feature (ID: 11, sz: 8 bits(1 bytes))
 0xC0,// End Collection
TEXT
diff -u "$tmp/rd.want" "$tmp/rd.out" || fail "-O -l printed another listing"

# The partial display streams to a file until SIGINT, which ends it normally.
"${in_namespace[@]}" -l -E 10 -X "$tmp/pd.txt" >"$tmp/pd.out" 2>"$tmp/pd.err" &
pd=$!
three_lines() { [ "$(wc -l 2>/dev/null <"$tmp/pd.txt" || echo 0)" -ge 3 ] || ended "$pd"; }
wait_for "$step_limit" three_lines || { kill -KILL "$pd"; fail "-E saved no three lines within $step_limit s"; }
kill -INT "$pd" 2>/dev/null || true
if ! wait_for "$step_limit" ended "$pd"; then
  kill -KILL "$pd"
  fail "-E did not end on SIGINT"
fi
status=0
wait "$pd" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/pd.out" "$tmp/pd.err"; fail "-E ended with $status after SIGINT, not 0"; }
[ ! -s "$tmp/pd.err" ] || { cat "$tmp/pd.err"; fail "-E printed errors"; }
grep -qx "Ctrl-C pressed, exit!" "$tmp/pd.out" || fail "no interrupt line: $(cat "$tmp/pd.out")"
grep -qx "total_sz = 38, partial_data_sz = 21, full_cycle = 5" "$tmp/pd.out" || fail "no sizes: $(cat "$tmp/pd.out")"
[ "$(head -n 2 "$tmp/pd.txt")" = "00 (AA 00 00 00) :     0     1     2     3     4     5     6     7 
01 (AA 00 00 00) :     1     2     3     4     5     6     7     8 " ] || fail "partial data saved as: $(head -n 2 "$tmp/pd.txt")"

# A long polling period: SIGINT ends the wait at once instead of at its end, a minute later (the
# bound below leaves a busy machine room to end the process).
"${in_namespace[@]}" -E 60000 -X "$tmp/slow.txt" >"$tmp/slow.out" 2>"$tmp/slow.err" &
pd=$!
first_line() { [ -s "$tmp/slow.txt" ] || ended "$pd"; }
wait_for "$step_limit" first_line || kill -KILL "$pd"
[ -s "$tmp/slow.txt" ] || fail "-E 60000 saved no line: $(cat "$tmp/slow.out" "$tmp/slow.err")"
kill -INT "$pd" 2>/dev/null || true
sent=$(date +%s%N)
while kill -0 "$pd" 2>/dev/null && [ $(($(date +%s%N) - sent)) -lt 40000000000 ]; do sleep 0.02; done
took_ms=$((($(date +%s%N) - sent) / 1000000))
if kill -0 "$pd" 2>/dev/null; then
  kill -KILL "$pd"
  fail "-E 60000 did not end on SIGINT"
fi
status=0
wait "$pd" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/slow.out" "$tmp/slow.err"; fail "-E 60000 ended with $status after SIGINT, not 0"; }
[ "$took_ms" -lt 30000 ] || fail "-E 60000 ended ${took_ms} ms after SIGINT"
[ "$(wc -l <"$tmp/slow.txt")" -eq 1 ] || fail "-E 60000 saved more than one line before SIGINT"

# A main-code update without header: no version check, both partitions, then the rebind.
head -c 4096 /dev/urandom >"$tmp/fw.bin"
run 0 update -l -U "$tmp/fw.bin"
for line in "Initializing HID FW update...." "Update succeed!" "Start to rebind driver !" "Rebind driver is done !"; do
  grep -qxF "$line" "$tmp/update.out" || { cat "$tmp/update.out"; fail "no line '$line' in the update"; }
done
tail -n 1 "$tmp/update.out" | grep -qx "It takes [0-9]*ms" || fail "no time after the rebind: $(tail -n 1 "$tmp/update.out")"
[ "$(cat "$sys/bus/i2c/drivers/i2c_hid_acpi/unbind")" = "i2c-ORV0001:00" ] || fail "the driver was not unbound"
[ "$(cat "$sys/bus/i2c/drivers/i2c_hid_acpi/bind")" = "i2c-ORV0001:00" ] || fail "the driver was not bound"

# A bootloader update whose standard output has no reader left: the update still runs to its end.
head -c 5120 /dev/urandom >"$tmp/fw5.bin"
mkfifo "$tmp/closed.fifo"
exec 4<>"$tmp/closed.fifo" 5>"$tmp/closed.fifo" 4<&-
status=0
timeout -k 5 "$step_limit" "${in_namespace[@]}" -l -B "$tmp/fw5.bin" >&5 2>"$tmp/closed.err" || status=$?
exec 5>&-
[ "$status" -eq 0 ] || { cat "$tmp/closed.err"; fail "-B with a closed standard output ended with $status, not 0"; }

umount "$mnt"
wait_for "$step_limit" ended "$server" || fail "the FUSE node did not end within $step_limit s of its unmount"
wait "$server" || fail "the FUSE node ended with $?"
server=
grep -qx "starts 5a 5b" "$tmp/report.txt" || fail "not a main-code and a bootloader start: $(cat "$tmp/report.txt")"
grep -qx "chunks 64" "$tmp/report.txt" || fail "not 48 + 16 chunks: $(cat "$tmp/report.txt")"
cmp "$tmp/report.AB" <(tail -c 1024 "$tmp/fw5.bin") || fail "partition AB differs from the image"
cmp "$tmp/report.A1" <(head -c 2048 "$tmp/fw.bin") || fail "partition A1 differs from the image"
cmp "$tmp/report.A2" <(tail -c 1024 "$tmp/fw.bin") || fail "partition A2 differs from the image"

# The node's server ends abruptly, unanswered, after the information report and 49 partial-data
# reports of a stream polled without pause: panelwright ends at once, without SIGINT, with the node's
# failure (-5) and one line, the error of the read that found the node gone. With or without the
# debug log, no failure line floods the output.
for log in -l ""; do
  "$fixture" serve "$mnt" "$tmp/report" vanish=50 2>"$tmp/server.err" &
  server=$!
  fuse_node_wait
  status=0
  timeout -k 5 30 "${in_namespace[@]}" $log -Z -E 0 >"$tmp/vanish.out" 2>"$tmp/vanish.err" || status=$?
  fuse_node_end_vanished || fail "-E 0 $log: the server outlived the run"
  [ "$status" -eq 251 ] || fail "-E 0 $log ended with $status, not 251 (124: still running after 30 s)"
  [ "$(wc -l <"$tmp/vanish.err")" -eq 1 ] || fail "-E 0 $log: not one error line: $(head -n 3 "$tmp/vanish.err")"
  grep -Eqx 'Get partial data failed: (Software caused connection abort|Transport endpoint is not connected)' \
    "$tmp/vanish.err" || fail "-E 0 $log: $(cat "$tmp/vanish.err")"
  ! grep -q "Get partial data failed" "$tmp/vanish.out" || fail "-E 0 $log: failures on standard output"
  shown=$(grep -c "^0[0-4] (AA 00 00 00) :" "$tmp/vanish.out" || true)
  [ "$shown" -eq "$([ -n "$log" ] && echo 49 || echo 0)" ] || fail "-E 0 $log: $shown reports shown"
done
echo "ok"
