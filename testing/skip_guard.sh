#!/usr/bin/env bash
# Runs one script test. Its exit status 77 counts as "skipped" only when the test said why, on a
# line of its own starting "SKIP: " or "skipped: ": a missing capability. Any other 77 (a fuzzer's
# finding, a sanitizer or a tool that happens to exit 77) fails the test.
#   skip_guard.sh <program> [args...]
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -eq 77 ] && ! grep -qE '^(SKIP|skipped): ' "$log"; then
  echo "exit status 77 without a line saying why the test is skipped: counted as a failure"
  exit 1
fi
exit "$status"
