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
TABLE

# A missing file is an error and is not created.
rm -f "$counter"
err=$("$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status for a missing file"
expect_contains "$err" "Error when opening input file $counter: No such file or directory" \
  "missing file message"
[ -e "$counter" ] && fail "a missing counter file was created"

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
