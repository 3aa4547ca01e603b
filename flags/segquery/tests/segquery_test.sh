#!/usr/bin/env bash
# segquery as a table: flags and device file -> standard output, standard error and exit status.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"

dir=$(mktemp -d /tmp/segquery.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf 'feature_level=2\nscope_level=1\nsupported_features=FeatureA,FeatureB\n' >"$dir/device.conf"
segquery=$BIN_DIR/segquery

# device file | arguments | standard output | text in standard error | status
while IFS='|' read -r device args want_out want_err want_status; do
  export PLATFORM_TIERING_FILE=$dir/$device
  # shellcheck disable=SC2086
  "$segquery" $args >"$dir/out" 2>"$dir/err"
  status=$?
  err=$(cat "$dir/err")
  expect_eq "$status" "$want_status" "status of '$args'"
  # One line: the answer and its newline; nothing at all on an error.
  want_bytes=""
  [ -n "$want_out" ] && want_bytes="$want_out
"
  expect_file_bytes "$dir/out" "$want_bytes" "output of '$args'"
  if [ -n "$want_err" ]; then
    expect_contains "$err" "$want_err" "error of '$args'"
  else
    expect_eq "$err" "" "error of '$args'"
  fi
done <<'TABLE'
device.conf|--feature_level|2||0
device.conf|--scope_level|1||0
device.conf|--feature_level --scope_level|2||0
device.conf|--scope_level --feature_name=FeatureA|1||0
device.conf|--feature_level=false --scope_level=true|1||0
device.conf|--feature_name=FeatureB|1||0
device.conf|--feature_name=featureb|0||0
device.conf|--feature_name=Missing|0||0
device.conf|--feature_level --nofeature_level||Please specify an option to control execution mode.|1
device.conf|--feature_name=||Please specify an option to control execution mode.|1
device.conf|||Please specify an option to control execution mode.|1
device.conf|--feature_level extra||Unknown extra command line arguments; exiting|1
device.conf|extra --feature_name=FeatureA||Unknown extra command line arguments; exiting|1
device.conf|--feature_level -- --scope_level||Unknown extra command line arguments; exiting|1
device.conf|--feature_level=yes||ERROR: illegal value 'yes' specified for bool flag 'feature_level'|1
device.conf|--tier||ERROR: unknown command line flag 'tier'|1
none|--feature_level|0||0
none|--feature_name=FeatureA|0||0
TABLE

# The help lists the three flags with their default texts, not the negated forms.
export PLATFORM_TIERING_FILE=$dir/device.conf
help=$("$segquery" --help)
expect_eq "$?" 0 "status of --help"
expect_contains "$help" "Query the tiering library" "help text"
expect_contains "$help" '--feature_name  (return true when the feature is supported)  type: string  default: ""' \
  "feature_name in the help"
expect_contains "$help" "--feature_level  (return the feature level for the device)  type: bool  default: false" \
  "feature_level in the help"
expect_contains "$help" "--scope_level  (return the scope level for the device)  type: bool  default: false" \
  "scope_level in the help"
expect_not_contains "$help" "--nofeature_level" "negated form in the help"

# An answer that cannot be written is a failure.
if [ -w /dev/full ]; then
  "$segquery" --feature_level >/dev/full 2>"$dir/err"
  expect_eq "$?" 1 "status when standard output is full"
  expect_contains "$(cat "$dir/err")" "Failed to write the answer" "message when standard output is full"
fi

finish
