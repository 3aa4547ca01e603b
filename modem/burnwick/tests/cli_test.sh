#!/usr/bin/env bash
# The command line of burnwick: usage and missing files, before any USB access.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../common-helper/testing/blackbox_lib.sh"  # with_closed_stdout

banner=$'\n burnwick Version:BURNWICK_V00.03_T08\n'
usage=$'USE: burnwick file1.fls3 [file2.fls3] [file3.fls3]'

for args in "" "a b c d"; do
  # shellcheck disable=SC2086
  status=0
  "$BURNWICK" $args </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
  expect_eq "$status" 1 "status with [$args]"
  expect_eq "$(cat "$WORK/out")" "$banner"$'\n'"$usage" "output with [$args]"
  expect_eq "$(cat "$WORK/err")" "" "standard error with [$args]"
done

touch "$WORK/first.fls3"
status=0
"$BURNWICK" "$WORK/first.fls3" "$WORK/second.fls3" "$WORK/first.fls3" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
expect_eq "$status" 1 "status with a missing file"
expected="$banner"$'\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="Downloading file: $WORK/second.fls3"$'\r\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="$WORK/first.fls3 fls3 file  exists"$'\r\n'
expected+="$WORK/second.fls3 fls3 file does not exist"$'\r'
expect_eq "$(cat "$WORK/out")" "$expected" "output with a missing file"
expect_eq "$(cat "$WORK/err")" "" "standard error with a missing file"

# Anything but a regular file counts as missing, at once and before any USB access: a FIFO would
# block the open, a directory would pass an existence check.
mkfifo "$WORK/fifo.fls3"
mkdir "$WORK/dir.fls3"
for other in fifo dir; do
  status=0
  timeout 20 "$BURNWICK" "$WORK/first.fls3" "$WORK/$other.fls3" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
  expect_eq "$status" 1 "status with a $other"
  expected="$banner"$'\n'
  expected+="Downloading file: $WORK/first.fls3"$'\r\n'
  expected+="Downloading file: $WORK/$other.fls3"$'\r\n'
  expected+="$WORK/first.fls3 fls3 file  exists"$'\r\n'
  expected+="$WORK/$other.fls3 fls3 file does not exist"$'\r'
  expect_eq "$(cat "$WORK/out")" "$expected" "output with a $other"
done

# A closed standard output does not kill the program: its status stays its own.
status=0
with_closed_stdout "$BURNWICK" </dev/null 2>/dev/null || status=$?
expect_eq "$status" 1 "status with a closed standard output"

finish
