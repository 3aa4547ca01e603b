#!/usr/bin/env bash
# localshift logs its one line to the system log, and to standard error with --log_to_stderr.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"

dir=$(mktemp -d /tmp/localshift.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export PLATFORM_LOG_FILE=$dir/syslog
line="INFO: local data migration is non-applicable and performs no-ops."

# arguments | line expected on standard error (yes/no)
while IFS='|' read -r args on_stderr; do
  rm -f "$PLATFORM_LOG_FILE"
  # shellcheck disable=SC2086
  out=$("$BIN_DIR/localshift" $args 2> "$dir/stderr")
  expect_eq "$?" 0 "status for '$args'"
  expect_eq "$out" "" "standard output for '$args'"
  expect_eq "$(grep -c "$line" "$PLATFORM_LOG_FILE")" 1 "system log for '$args'"
  if [ "$on_stderr" = yes ]; then
    expect_eq "$(cat "$dir/stderr")" "$line" "standard error for '$args'"
  else
    expect_eq "$(cat "$dir/stderr")" "" "standard error for '$args'"
  fi
done <<'TABLE'
|no
--log_to_stderr|yes
positional --unknown=1 -x|no
a --log_to_stderr b|yes
TABLE

finish
