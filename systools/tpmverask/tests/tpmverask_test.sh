#!/usr/bin/env bash
# tpmverask prints "2" and a newline, whatever its arguments, and logs nothing.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"

dir=$(mktemp -d /tmp/tpmverask.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export PLATFORM_LOG_FILE=$dir/syslog

for args in "" "--log_to_stderr" "anything --x=1"; do
  # shellcheck disable=SC2086
  "$BIN_DIR/tpmverask" $args > "$dir/out" 2> "$dir/err"
  expect_eq "$?" 0 "status for '$args'"
  expect_eq "$(od -An -c "$dir/out" | tr -s ' ')" " 2 \n" "standard output for '$args'"
  expect_eq "$(cat "$dir/err")" "" "standard error for '$args'"
done
[ -e "$PLATFORM_LOG_FILE" ] && fail "tpmverask logged: $(cat "$PLATFORM_LOG_FILE")"

finish
