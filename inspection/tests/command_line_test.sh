#!/usr/bin/env bash
# The command lines of dorvenq and prelvik: help and version, the missing subcommand, parse errors and
# dump-config, by their exit statuses and streams.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
dir=$(mktemp -d /tmp/inspection_cli.XXXXXX)
trap 'rm -rf "$dir"' EXIT
. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
mkdir "$dir/bin" "$dir/tmp"

# Help and version: the text on standard output, nothing on standard error, status 0.
expect_text() {  # what needle... (after a run)
  local what=$1 needle
  shift
  expect_eq "$status" 0 "$what: status"
  expect_eq "$(cat "$dir/stderr")" "" "$what: standard error"
  for needle in "$@"; do expect_contains "$(cat "$dir/stdout")" "$needle" "$what"; done
}
fai_help=("Output the collected data to the file path" "Path of config file" "Dump the default configuration"
  "Safe the FAI data to stateful partition of factory shim" "--output-path <OUTPUT_PATH>" "-o"
  "--config-path <CONFIG_PATH>" "-c" "--dump-config" "--save-to-usb" "Print help information")
top_help=("dorvenq" "0.1.0" "Tavrin Factory installer process" "fai" "help"
  "Print this message or the help of the given subcommand(s)" "Print help information" "Print version information")

for args in --help -h help; do
  run "$DORVENQ" $args
  expect_text "dorvenq $args" "${top_help[@]}"
  cp "$dir/stdout" "$dir/top_help"
done
for args in "fai --help" "fai -h" "help fai"; do
  run "$DORVENQ" $args
  expect_text "dorvenq $args" "${fai_help[@]}"
  expect_not_contains "$(cat "$dir/stdout")" "First Article" "dorvenq $args"
done
for args in --help -h; do
  run "$PRELVIK" $args
  expect_text "prelvik $args" "Tavrin Factory First Article Inspection Process" "${fai_help[@]}" \
    "Print version information"
  expect_not_contains "$(cat "$dir/stdout")" "subcommand" "prelvik $args"
done
for program in "$DORVENQ" "$PRELVIK"; do
  for args in -V --version; do
    run "$program" $args
    expect_text "$(basename "$program") $args" ""
    expect_eq "$(cat "$dir/stdout")" "dorvenq 0.1.0" "$(basename "$program") $args"
  done
done

# No subcommand: the whole help text, on standard error, status 2.
run "$DORVENQ"
expect_eq "$status" 2 "dorvenq without a subcommand: status"
expect_eq "$(cat "$dir/stdout")" "" "dorvenq without a subcommand: standard output"
cmp -s "$dir/stderr" "$dir/top_help" || fail "dorvenq without a subcommand: help text expected on standard error"

# Parse errors: the message, the usage and the hint on standard error, status 2; nothing runs.
bad=$'\xff'
while IFS='|' read -r program args message; do
  [ -n "$program" ] || continue
  eval "set -- $args"
  run "${!program}" "$@"
  what="$program $args"
  expect_eq "$status" 2 "$what: status"
  expect_eq "$(cat "$dir/stdout")" "" "$what: standard output"
  err=$(cat "$dir/stderr")
  case "$err" in error:\ *) ;; *) fail "$what: message does not begin with 'error: ': $err" ;; esac
  expect_contains "$err" "$message" "$what"
  expect_contains "$err" "Usage: dorvenq" "$what: usage"
  expect_eq "$(tail -n 1 "$dir/stderr")" "For more information try --help" "$what: hint"
done <<'EOF_CASES'
DORVENQ|fai --bogus|'--bogus'
DORVENQ|--dump-config|'--dump-config'
DORVENQ|bogus|'bogus'
DORVENQ|help bogus|'bogus'
DORVENQ|fai extra|'extra'
DORVENQ|fai -V|'-V'
DORVENQ|fai -o a --output-path=b|'--output-path <OUTPUT_PATH>'
DORVENQ|fai --save-to-usb --save-to-usb|'--save-to-usb'
DORVENQ|fai --dump-config=yes|'yes'
DORVENQ|fai -c|'--config-path <CONFIG_PATH>'
DORVENQ|fai --output-path --dump-config|'--output-path <OUTPUT_PATH>'
DORVENQ|fai -c "$bad"|UTF-8
DORVENQ|"$bad"|UTF-8
PRELVIK|fai|'fai'
PRELVIK|help|'help'
PRELVIK|-x|'-x'
PRELVIK|-c one -c two|'--config-path <CONFIG_PATH>'
PRELVIK|--dump-config --dump-config|'--dump-config'
PRELVIK|--output-path|'--output-path <OUTPUT_PATH>'
PRELVIK|--output-path="$bad"|UTF-8
PRELVIK|-- --dump-config|'--dump-config'
EOF_CASES

# dump-config prints the built-in configuration only, whatever else is given: no file read or written,
# nothing mounted (the stick's settings file is missing here), nothing on standard error.
run "$PRELVIK" --dump-config
expect_eq "$status" 0 "dump-config: status"
cp "$dir/stdout" "$dir/default_config"
expect_eq "$(tail -c 2 "$dir/default_config" | od -An -c | tr -d ' ')" '}\n' "dump-config ends with } and a line feed"
expect_eq "$(grep -c '^  "[a-z_]*": {$' "$dir/default_config")" 20 "collectors in the built-in configuration"
for program in "DORVENQ fai" PRELVIK; do
  set -- $program
  run "${!1}" "${@:2}" --config-path "$dir/missing.json" -o "$dir/out.json" --save-to-usb --dump-config
  expect_eq "$status" 0 "$program dump-config with the other options: status"
  cmp -s "$dir/stdout" "$dir/default_config" || fail "$program dump-config with the other options: output differs"
  expect_eq "$(cat "$dir/stderr")" "" "$program dump-config with the other options: standard error"
  [ -e "$dir/out.json" ] && fail "$program dump-config wrote the output file"
done
expect_eq "$(ls "$dir/tmp")" "" "dump-config left temporary entries"

# Standard output that cannot be written (a full device, a closed descriptor): status 1 and the report
# on standard error, whatever was to be printed; nothing is copied or written after a document that could
# not be printed.
printf '{}' > "$dir/empty.json"
full_report=$'Error: Failed to write to standard output.\n\nCaused by:\n    No space left on device (os error 28)\n'
closed_report=$'Error: Failed to write to standard output.\n\nCaused by:\n    Bad file descriptor (os error 9)\n'
while IFS='|' read -r program args; do
  [ -n "$program" ] || continue
  eval "set -- $args"
  rm -f "$dir/out.json"
  PATH="$dir/bin:$PATH" TMPDIR="$dir/tmp" "${!program}" "$@" > /dev/full 2> "$dir/stderr"
  expect_eq "$?" 1 "$program $args to a full device: status"
  expect_eq "$(cat "$dir/stderr")" "${full_report%$'\n'}" "$program $args to a full device"
  PATH="$dir/bin:$PATH" TMPDIR="$dir/tmp" "${!program}" "$@" >&- 2> "$dir/stderr"
  expect_eq "$?" 1 "$program $args to a closed standard output: status"
  expect_eq "$(cat "$dir/stderr")" "${closed_report%$'\n'}" "$program $args to a closed standard output"
  [ -e "$dir/out.json" ] && fail "$program $args: output file written after the document failed"
done <<'EOF_CASES'
DORVENQ|fai -c "$dir/empty.json" -o "$dir/out.json"
PRELVIK|-c "$dir/empty.json" -o "$dir/out.json"
DORVENQ|fai --dump-config
PRELVIK|--dump-config
DORVENQ|--help
DORVENQ|help fai
PRELVIK|-h
DORVENQ|--version
PRELVIK|-V
EOF_CASES

finish
