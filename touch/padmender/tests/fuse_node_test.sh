#!/usr/bin/env bash
# Runs the real, statically linked padmender against a simulated touchpad controller that is served as
# a hidraw node through FUSE: the device version, an update, and the fixed node of
# --get_current_version inside a private mount namespace; then a FIFO as the node and as the failure
# log, and nodes whose server goes away in the middle of an update.
set -euo pipefail

. "$SOURCE_DIR/touch/common/testing/fuse_node_lib.sh"
fuse_node_setup

padmender=$BIN_DIR/padmender
fixture=$TEST_BIN_DIR/padmender_sim_node
mkdir "$tmp/work"

fail() { echo "FAIL: $*"; exit 1; }

# check <expected status> <expected stdout> <command...>
check() {
  local want_status=$1 want_out=$2 status=0 out
  shift 2
  out=$("$@" 2>"$tmp/stderr") || status=$?
  [ "$status" -eq "$want_status" ] || { cat "$tmp/stderr"; fail "$* ended with $status, not $want_status"; }
  [ "$out" = "$want_out" ] || fail "$* printed '$out', not '$want_out'"
}

# The op-code region starts at page 32, so the update sends only the three block erase commands.
layout=(s1=100 s2=7F00 s3=200 s4=100)
"$fixture" make-image "$tmp/installed.bin" "${layout[@]}" minor=14 oseed=2
"$fixture" make-image "$tmp/new.bin" "${layout[@]}" minor=15

"$fixture" serve "$mnt" "$tmp/installed.bin" "$tmp/report" 5A 2>"$tmp/server.err" &
server=$!
fuse_node_wait

check 0 "0214" "$padmender" 1 "$mnt/hidraw0"

status=0
(cd "$tmp/work" && "$padmender" 32 "$mnt/hidraw0" "$tmp/new.bin") >"$tmp/update.out" 2>"$tmp/update.err" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/update.out" "$tmp/update.err"; fail "the update ended with $status"; }
grep -q "Bootloader version : BD01" "$tmp/update.out" || fail "no bootloader version check"
grep -q "Op_code Update  33792 Byte / 33536 Byte" "$tmp/update.out" || fail "no op-code progress"
grep -q "Current  firmware version : 0215" "$tmp/update.out" || fail "no new version"
grep -q "Firmware Upgrade Success!" "$tmp/update.out" || fail "no success line"
[ ! -s "$tmp/update.err" ] || { cat "$tmp/update.err"; fail "the update printed errors"; }
[ -z "$(ls -A "$tmp/work")" ] || fail "the update left files: $(ls -A "$tmp/work")"

check 0 "0215" "$padmender" 1 "$mnt/hidraw0"

# A reader that goes after 300 bytes closes the output in the middle of the download: the update
# still runs to its end and succeeds.
"$fixture" make-image "$tmp/newer.bin" "${layout[@]}" minor=16 oseed=3
(cd "$tmp/work" && { s=0; "$padmender" 32 "$mnt/hidraw0" "$tmp/newer.bin" 2>"$tmp/pipe.err" || s=$?; echo $s >"$tmp/pipe.status"; } |
  head -c 300 >/dev/null)
[ "$(cat "$tmp/pipe.status")" = 0 ] || { cat "$tmp/pipe.err"; fail "the update into a closed pipe ended with $(cat "$tmp/pipe.status")"; }
check 0 "0216" "$padmender" 1 "$mnt/hidraw0"

# --get_current_version always reads /dev/hidraw0: put the node there in a private mount namespace.
check 0 "Torvane Touchpad Firmware Version : 0216" \
  unshare --mount --propagation private sh -c \
  'mount -t tmpfs tmpfs /dev && : >/dev/hidraw0 && mount --bind "$1" /dev/hidraw0 && exec "$2" --get_current_version' \
  sh "$mnt/hidraw0" "$padmender"

umount "$mnt"
wait "$server" || fail "the FUSE node ended with $?"
server=
grep -qx "mode=5A" "$tmp/report" || fail "mode byte not restored: $(cat "$tmp/report")"
grep -qx "restarts=2" "$tmp/report" || fail "not restarted once per update: $(cat "$tmp/report")"
cmp -n "$(stat -c %s "$tmp/newer.bin")" "$tmp/report.flash" "$tmp/newer.bin" || fail "flash differs from the image"

# Paths that someone else could have prepared. A FIFO given as the node, in both modes that open it:
# refused before the write-only open could wait for a reader.
red=$(printf '\033[31m[TRVN]Failed Open Device!!\033[0m')
mkfifo "$tmp/node.fifo"
check 237 "$red" timeout 30 "$padmender" 1 "$tmp/node.fifo"
[ "$(cat "$tmp/stderr")" = "unable to open: No such device" ] || fail "FIFO node: $(cat "$tmp/stderr")"
check 237 "$red" timeout 30 "$padmender" 32 "$tmp/node.fifo" "$tmp/new.bin"

# The node's server ends abruptly, unanswered, after <n> reports of an update: padmender ends at once
# with status 255 and one line, the error of the report that found the node gone, and leaves no
# failure file. Once in the op-code pages of an update without a bootloader download, once in the
# bootloader pages of one with a download (whose verify would otherwise retry 20 times).
# vanish_row <installed image> <n> <image>
vanish_row() {
  local installed=$1 n=$2 image=$3 status=0 lines
  "$fixture" serve "$mnt" "$installed" "$tmp/report" vanish="$n" 2>"$tmp/server.err" &
  server=$!
  fuse_node_wait
  (cd "$tmp/work" && timeout 30 "$padmender" 32 "$mnt/hidraw0" "$image") >"$tmp/vanish.out" 2>"$tmp/vanish.err" ||
    status=$?
  fuse_node_end_vanished || fail "vanish=$n: the server outlived the update"
  [ "$status" -eq 255 ] || fail "vanish=$n: the update ended with $status, not 255 (124: still running after 30 s)"
  lines=$(wc -l <"$tmp/vanish.err")
  [ "$lines" -eq 1 ] || fail "vanish=$n: $lines error lines, not one: $(head -n 3 "$tmp/vanish.err")"
  grep -Eqx '(unable to write|HIDIOC[SG]FEATURE): (Software caused connection abort|Transport endpoint is not connected)' \
    "$tmp/vanish.err" || fail "vanish=$n: $(cat "$tmp/vanish.err")"
  [ -z "$(ls -A "$tmp/work")" ] || fail "vanish=$n: the update left files: $(ls -A "$tmp/work")"
}
vanish_row "$tmp/installed.bin" 60 "$tmp/new.bin"
"$fixture" make-image "$tmp/old-loader.bin" s1=100 s2=700 s3=300 s4=200 bootloader=9 minor=14
"$fixture" make-image "$tmp/new-loader.bin" s1=100 s2=700 s3=300 s4=200 bootloader=C
vanish_row "$tmp/old-loader.bin" 60 "$tmp/new-loader.bin"

# A FIFO where the failure log goes, with nobody reading it: an update that fails (an incompatible
# image) ends at once, saying why it wrote no log, and leaves the FIFO as it was.
"$fixture" serve "$mnt" "$tmp/installed.bin" "$tmp/report" 2>"$tmp/server.err" &
server=$!
fuse_node_wait
"$fixture" make-image "$tmp/incompatible.bin" "${layout[@]}" major=3
mkfifo "$tmp/work/upgrade_fail_log.txt"
status=0
(cd "$tmp/work" && timeout 30 "$padmender" 32 "$mnt/hidraw0" "$tmp/incompatible.bin") >"$tmp/fifo.out" 2>"$tmp/fifo.err" ||
  status=$?
[ "$status" -eq 255 ] || fail "the update with a FIFO as its log ended with $status, not 255 (124: it hung)"
grep -q "Incompatible file!" "$tmp/fifo.out" || fail "no refusal of the image: $(cat "$tmp/fifo.out")"
[ "$(cat "$tmp/fifo.err")" = "unable to write upgrade_fail_log.txt: Invalid argument" ] ||
  fail "FIFO log: $(cat "$tmp/fifo.err")"
[ -p "$tmp/work/upgrade_fail_log.txt" ] || fail "the FIFO in the log's place was replaced"
umount "$mnt"
wait "$server" || fail "the FUSE node ended with $?"
server=
echo "ok"
