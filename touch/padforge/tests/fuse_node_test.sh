#!/usr/bin/env bash
# Runs the real padforge against a simulated 0x239 controller served as a hidraw node through FUSE:
# the report descriptor through HIDIOCGRDESCSIZE and HIDIOCGRDESC, the firmware version, and a
# combined upgrade that must leave the file in the controller's flash.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then echo "skipped: mounting the FUSE node needs root"; exit 77; fi
if [ ! -c /dev/fuse ]; then echo "skipped: /dev/fuse is missing"; exit 77; fi

padforge=$BIN_DIR/padforge
fixture=$TEST_BIN_DIR/padforge_sim_node
tmp=$(mktemp -d)
mnt=$tmp/mnt
server=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$mnt"

fail() { echo "FAIL: $*"; exit 1; }

"$fixture" serve "$mnt" 239 "$tmp/flash" 2>"$tmp/server.err" &
server=$!
for _ in $(seq 200); do
  [ -e "$mnt/hidraw0" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    if grep -qi "not permitted\|permission denied" "$tmp/server.err"; then
      echo "skipped: FUSE cannot mount here: $(head -n 1 "$tmp/server.err")"
      exit 77
    fi
    cat "$tmp/server.err"
    fail "the FUSE node did not start"
  fi
  sleep 0.05
done
[ -e "$mnt/hidraw0" ] || fail "the FUSE node did not appear"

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

umount "$mnt"
wait "$server" || fail "the FUSE node ended with $?"
server=
cmp -n $((0xE000)) "$tmp/flash" "$tmp/upgrade.bin" || fail "the flash differs from the upgrade file"
echo "ok"
