#!/usr/bin/env bash
# The built program updating the simulated controller, served as /dev/i2c-13 through umockdev.
set -euo pipefail
. "$(dirname "$0")/../../../testing/script_lib.sh"

PANELWRIGHT=${BIN_DIR:?}/panelwright
SIM=${TEST_BIN_DIR:?}/panelwright_i2csim
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

mkdir "$WORK/probe"
"$SIM" --out "$WORK/probe" -- true >/dev/null 2>&1 || skip "umockdev cannot run here"

# A whole image of 5000 bytes: two sectors, twenty pages, the last one filled up.
head -c 5000 /dev/urandom >"$WORK/fw.bin"
mkdir "$WORK/run"
status=0
"$SIM" --out "$WORK/run" -- "$PANELWRIGHT" -u "$WORK/fw.bin" -a >"$WORK/out" 2>"$WORK/err" || status=$?
expect_eq "$status" 0 "exit status of the update"
expect_eq "$(cat "$WORK/err")" "" "standard error"
out=$(cat "$WORK/out")
expect_contains "$out" "fw len = 5000" "image length"
expect_contains "$out" "burn length is 5000" "burn length"
expect_contains "$out" $'\norvan_power_on_init: FW reload done\n' "reload"
expect_contains "$out" "Cusomer ID = CUSTOMER-A" "versions after the reload"
expect_contains "$(cat "$WORK/run/report.txt")" $'sectors 2\npages 20\nrefused 0' "what the controller saw"
cmp -n 5000 "$WORK/fw.bin" "$WORK/run/flash.bin" || fail "flash differs from the image"
expect_eq "$(tail -c +5001 "$WORK/run/flash.bin" | head -c 120 | od -An -v -tx1 | tr -d ' \n' | tr -d f)" "" \
  "the last page's fill"

finish
