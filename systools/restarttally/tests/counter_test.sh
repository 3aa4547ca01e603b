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

# A write that fails when the output is flushed at close.
printf 5 > "$counter"
mount --bind /dev/full "$counter" || skip "cannot bind /dev/full"
err=$("$BIN_DIR/restarttally" 2>&1)
expect_eq "$?" 1 "status when the write fails"
expect_contains "$err" "Error when closing output file $counter: No space left on device" \
  "write failure message"
umount "$counter"

finish
