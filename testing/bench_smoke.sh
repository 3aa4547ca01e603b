#!/usr/bin/env bash
# Smoke run of a benchmark: the real program with a tiny load must end with status 0 and print its
# figures. Any other status fails, a skip (77) included: a benchmark that cannot start is a fault.
#
#   bench_smoke.sh PATTERN... -- COMMAND [ARGUMENT...]
#
# Each PATTERN is an extended regular expression that a line of the output must match.
set -uo pipefail
. "$(dirname "$0")/script_lib.sh"

patterns=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  patterns+=("$1")
  shift
done
if [ $# -lt 2 ] || [ ${#patterns[@]} -eq 0 ]; then
  echo "usage: $0 PATTERN... -- COMMAND [ARGUMENT...]" >&2
  exit 2
fi
shift

output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" >"$output" 2>&1
status=$?
cat "$output"
expect_eq "$status" 0 "exit status of $*"
for pattern in "${patterns[@]}"; do
  grep -qE -- "$pattern" "$output" || fail "no line of the output matches /$pattern/"
done
finish
