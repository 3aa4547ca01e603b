#!/usr/bin/env bash
# The command line of burnwick: usage and missing files, before any USB access.
source "$(dirname "$0")/lib.sh"

banner=$'\n burnwick Version:BURNWICK_V00.03_T08\n'
usage=$'USE: burnwick file1.fls3 [file2.fls3] [file3.fls3]'

for args in "" "a b c d"; do
  # shellcheck disable=SC2086
  status=0
  "$BURNWICK" $args </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
  expect_eq "status with [$args]" 1 "$status"
  expect_eq "output with [$args]" "$banner"$'\n'"$usage" "$(cat "$WORK/out")"
  expect_eq "standard error with [$args]" "" "$(cat "$WORK/err")"
done

touch "$WORK/first.fls3"
status=0
"$BURNWICK" "$WORK/first.fls3" "$WORK/second.fls3" "$WORK/first.fls3" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
expect_eq "status with a missing file" 1 "$status"
expected="$banner"$'\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="Downloading file: $WORK/second.fls3"$'\r\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="$WORK/first.fls3 fls3 file  exists"$'\r\n'
expected+="$WORK/second.fls3 fls3 file does not exist"$'\r'
expect_eq "output with a missing file" "$expected" "$(cat "$WORK/out")"
expect_eq "standard error with a missing file" "" "$(cat "$WORK/err")"

finish
