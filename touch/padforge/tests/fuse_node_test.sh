#!/usr/bin/env bash
# Runs the real padforge against a simulated 0x239 controller served as a hidraw node through FUSE:
# the report descriptor through HIDIOCGRDESCSIZE and HIDIOCGRDESC, the firmware version, and a
# combined upgrade that must leave the file in the controller's flash; then a FIFO as the node, and
# nodes whose server goes away in the middle of a run.
set -euo pipefail

. "$SOURCE_DIR/touch/common/testing/fuse_node_lib.sh"
fuse_node_setup

padforge=$BIN_DIR/padforge
fixture=$TEST_BIN_DIR/padforge_sim_node

fail() { echo "FAIL: $*"; exit 1; }

"$fixture" serve "$mnt" 239 "$tmp/flash" 2>"$tmp/server.err" &
server=$!
fuse_node_wait

# run <expected status> <output file> <words...>
run() {
  local want=$1 out=$2 status=0
  shift 2
  "$padforge" "$mnt/hidraw0" "$@" >"$out" 2>"$tmp/stderr" || status=$?
  [ "$status" -eq "$want" ] || { cat "$out" "$tmp/stderr"; fail "padforge $* ended with $status, not $want"; }
  [ ! -s "$tmp/stderr" ] || { cat "$tmp/stderr"; fail "padforge $* printed errors"; }
}

run 1 "$tmp/rd" show_rd
cat >"$tmp/rd.want" <<'TEXT'
Lumetra Touchpad Utility (v0.0.6)
IC Type: 0239
Type: Global Tag:          GLOBAL_TAG_USAGE_PAGE   ==> 05 01 
Type:  Local Tag:                LOCAL_TAG_USAGE   ==> 09 02 
Type:   Main Tag:            MAIN_TAG_COLLECTION   ==> a1 01 
Type:   Main Tag:        MAIN_TAG_END_COLLECTION   ==> c0 
TEXT
diff -u "$tmp/rd.want" "$tmp/rd" || fail "show_rd printed another dump"

run 1 "$tmp/ver" get_fwver
grep -qx "Firmware Version: 1234" "$tmp/ver" || fail "no firmware version: $(cat "$tmp/ver")"

head -c $((0xE000)) /dev/urandom >"$tmp/upgrade.bin"
head -c $((0xF000)) /dev/urandom >"$tmp/up255.bin"
run 1 "$tmp/up" up "$tmp/upgrade.bin" get_fwver
grep -qx "Read upgrade file, res = 1" "$tmp/up" || fail "upgrade file not read: $(cat "$tmp/up")"
grep -q "Failed\|failed" "$tmp/up" && fail "the upgrade failed: $(cat "$tmp/up")"
tail -n 1 "$tmp/up" | grep -qx "Firmware Version: 1234" || fail "no words after up ran: $(cat "$tmp/up")"

# A reader that goes early closes the output: more than a buffer of register reads comes first, so
# the output is closed while the upgrade runs, which still runs to its end.
head -c $((0xE000)) /dev/urandom >"$tmp/second.bin"
reads=()
for _ in $(seq 150); do reads+=(read_sys_bank 0 120); done
{ s=0; "$padforge" "$mnt/hidraw0" "${reads[@]}" up "$tmp/second.bin" 2>"$tmp/pipe.err" || s=$?; echo $s >"$tmp/pipe.status"; } |
  head -c 40 >/dev/null
[ "$(cat "$tmp/pipe.status")" = 1 ] || { cat "$tmp/pipe.err"; fail "up into a closed pipe ended with $(cat "$tmp/pipe.status")"; }

umount "$mnt"
wait "$server" || fail "the FUSE node ended with $?"
server=
cmp -n $((0xE000)) "$tmp/flash" "$tmp/second.bin" || fail "the flash differs from the upgrade file"

# A FIFO given as the node is refused before it is opened (opened read-write it would not block, but
# it is no device).
mkfifo "$tmp/node.fifo"
status=0
timeout 30 "$padforge" "$tmp/node.fifo" get_fwver >"$tmp/fifo.out" 2>"$tmp/fifo.err" || status=$?
[ "$status" -eq 0 ] || fail "padforge on a FIFO ended with $status, not 0"
grep -qx "Failed to open hidraw interface." "$tmp/fifo.out" || fail "a FIFO opened as the node: $(cat "$tmp/fifo.out")"
[ "$(cat "$tmp/fifo.err")" = "Unable to open device: No such device" ] || fail "FIFO node: $(cat "$tmp/fifo.err")"

# The node's server ends abruptly, unanswered, after <n> feature reports of a run: padforge ends at
# once with status 1 and one line, the error of the report that found the node gone, and does
# nothing more. 0x255 goes in the firmware pages of `up`, 0x239 in its firmware program (whose
# engine polls sleep a second each), 0x274 in the frame dump, which never ends on its own.
# vanish_row <IC type> <n> <words...>
vanish_row() {
  local ic=$1 n=$2 status=0 lines
  shift 2
  "$fixture" serve "$mnt" "$ic" "$tmp/flash" vanish="$n" 2>"$tmp/server.err" &
  server=$!
  fuse_node_wait
  timeout 30 "$padforge" "$mnt/hidraw0" "$@" >"$tmp/vanish.out" 2>"$tmp/vanish.err" || status=$?
  fuse_node_end_vanished || fail "$ic $*: the server outlived the run"
  [ "$status" -eq 1 ] || fail "$ic $*: padforge ended with $status, not 1 (124: still running after 30 s)"
  lines=$(wc -l <"$tmp/vanish.err")
  [ "$lines" -eq 1 ] || fail "$ic $*: $lines error lines, not one: $(head -n 3 "$tmp/vanish.err")"
  grep -Eqx 'Failed to HIDIOC[SG]FEATURE\.?: (Software caused connection abort|Transport endpoint is not connected)' \
    "$tmp/vanish.err" || fail "$ic $*: $(cat "$tmp/vanish.err")"
  ! grep -q "Reset failed\|Failed to\|result: -" "$tmp/vanish.out" || fail "$ic $*: went on: $(tail -n 3 "$tmp/vanish.out")"
}
vanish_row 255 3000 up "$tmp/up255.bin" get_fwver
vanish_row 239 400 up "$tmp/upgrade.bin" get_fwver
vanish_row 274 200 get_frame
echo "ok"
