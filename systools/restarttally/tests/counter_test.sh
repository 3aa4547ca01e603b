#!/usr/bin/env bash
# restarttally against a private /var/lib: the counter file's contents before and after a run.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

mount -t tmpfs tmpfs /var/lib || skip "cannot mount tmpfs over /var/lib"
dir=/var/lib/metrics/structured
counter=$dir/reset-counter
mkdir -p "$dir"
reset_message="Invalid reset counter value. The reset counter is reset."

# A file cut short by a power loss after it was truncated holds nothing, or NUL bytes where the
# data blocks were never written: both count from 0.
# before (printf format argument) | after | message expected on standard error ("" for none)
while IFS='|' read -r before after message; do
  printf -- "$before" > "$counter"
  err=$("$BIN_DIR/restarttally" 2>&1)
  status=$?
  expect_eq "$status" 0 "status for '$before'"
  expect_eq "$(cat "$counter")" "$after" "counter after '$before'"
  if [ -n "$message" ]; then
    expect_contains "$err" "$message" "message for '$before'"
  else
    expect_eq "$err" "" "output for '$before'"
  fi
done <<TABLE
41|42|
41\n|42|
|1|
  7|8|
-3|1|$reset_message
9223372036854775807|1|$reset_message
9223372036854775806|9223372036854775807|
99999999999999999999|1|$reset_message
9999999999999999999|1|$reset_message
12345678901234567890123|1|$reset_message
abc|1|
12abc|13|
\0\0\0\0|1|
8\n\0\0\0|9|
TABLE

# A missing file is an error and is not created.
rm -f "$counter"
err=$("$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status for a missing file"
expect_contains "$err" "Error when opening input file $counter: No such file or directory" \
  "missing file message"
[ -e "$counter" ] && fail "a missing counter file was created"

# ---- whole transcript through the call shim: the file opened without waiting, its size found by
# seeking, read, then opened again truncated and written; nothing left open. Then each call fails
# in turn: status 1, the step's message, the counter untouched before the output is opened ----
record=$dir.record
printf 41 > "$counter"
run_call_shim "$record" CALL_SHIM_PATHS=/var/lib/metrics/ -- "$BIN_DIR/restarttally"
expect_eq "$?" 0 "status through the call shim"
expect_eq "$(cat "$record")" "open $counter O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC
lseek $counter 0 SEEK_END = 2
lseek $counter 0 SEEK_CUR = 2
lseek $counter 0 SEEK_SET = 0
read $counter 8191 = 2
read $counter 8191 = 0
open $counter O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC 0666
write $counter 42" "transcript of a run"
expect_eq "$(cat "$counter")" 42 "counter through the call shim"
# failing call | counter after | message
while IFS='|' read -r at after message; do
  printf 41 > "$counter"
  err=$(run_call_shim "$record" CALL_SHIM_PATHS=/var/lib/metrics/ CALL_SHIM_FAIL_AT="$at" -- \
    "$BIN_DIR/restarttally" 2>&1)
  expect_eq "$?" 1 "status when call $at fails"
  expect_eq "$(cat "$counter")" "$after" "counter when call $at fails"
  expect_contains "$err" "$message: Input/output error" "message when call $at fails"
  expect_eq "$(grep -c FAIL "$record")/$(grep -c "open at exit" "$record")" 1/0 \
    "one failed call, nothing left open (call $at)"
done <<TABLE
1|41|Error when opening input file $counter
2|41|Error when reading $counter
3|41|Error when reading $counter
4|41|Error when opening output file $counter
5||Error when closing output file $counter
TABLE
rm -f "$record"

# Arguments are refused before the file is touched.
printf 5 > "$counter"
err=$("$BIN_DIR/restarttally" extra 2>&1)
expect_eq "$?" 1 "status with an argument"
expect_contains "$err" "Unexpected command line arguments" "argument message"
expect_eq "$(cat "$counter")" 5 "counter after a refused run"

# Something other than a regular file at the path (a FIFO would block the boot for good) is refused
# at once and left as it was.
rm -f "$counter"
mkfifo "$counter"
err=$(timeout 20 "$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status for a FIFO"
expect_contains "$err" "Error when opening input file $counter: Invalid argument" "FIFO message"
[ -p "$counter" ] || fail "the FIFO was replaced"
rm -f "$counter"
mkdir "$counter"
err=$(timeout 20 "$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status for a directory"
expect_contains "$err" "Error when opening input file $counter: Is a directory" "directory message"
rmdir "$counter"
# A symbolic link, to another file or to nowhere, is refused as well: the file it names is neither
# truncated nor created.
printf 41 > "$dir/other"
for link_target in "$dir/other" "$dir/nowhere"; do
  ln -sfn "$link_target" "$counter"
  err=$(timeout 20 "$BIN_DIR/restarttally" 2>&1)
  expect_eq "$?" 1 "status for a link to $link_target"
  expect_contains "$err" "Error when opening input file $counter: Too many levels of symbolic links" \
    "message for a link to $link_target"
  [ "$(readlink "$counter")" = "$link_target" ] || fail "the link to $link_target was replaced"
  rm -f "$counter"
done
expect_eq "$(cat "$dir/other")" 41 "the file a link named"
[ -e "$dir/nowhere" ] && fail "the file a dangling link named was created"
rm -f "$dir/other"

# A write that fails when the output is flushed at close (the file size limit is reached).
printf 5 > "$counter"
err=$(trap '' XFSZ; ulimit -f 0; "$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status when the write fails"
expect_contains "$err" "Error when closing output file $counter: File too large" \
  "write failure message"

# The output cannot be opened (the file system turned read-only since it was read).
printf 5 > "$counter"
mount -o remount,ro /var/lib || skip "cannot remount /var/lib read-only"
err=$("$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status when the output cannot be opened"
expect_contains "$err" "Error when opening output file $counter: Read-only file system" \
  "output open failure message"
mount -o remount,rw /var/lib
expect_eq "$(cat "$counter")" 5 "counter after a failed open for writing"
expect_eq "$(ls -A "$dir")" reset-counter "nothing else written beside the counter"

finish
