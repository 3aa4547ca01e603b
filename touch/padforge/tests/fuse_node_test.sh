#!/usr/bin/env bash
# Runs the real padforge against a simulated 0x239 controller served as a hidraw node through FUSE:
# the report descriptor through HIDIOCGRDESCSIZE and HIDIOCGRDESC, the firmware version, and a
# combined upgrade that must leave the file in the controller's flash.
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
echo "ok"
