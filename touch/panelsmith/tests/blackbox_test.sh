#!/usr/bin/env bash
# The built program updates a simulated controller served through umockdev and rebinds its driver.
set -euo pipefail
. "$(dirname "$0")/../../../testing/script_lib.sh"

PANELSMITH=${BIN_DIR:?}/panelsmith
I2CSIM=${TEST_BIN_DIR:?}/panelsmith_i2csim
[ "$(id -u)" = 0 ] || skip "the program wants to run as root"
command -v faketime >/dev/null || skip "faketime is not installed"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

status=0
"$I2CSIM" --out "$WORK" --container "$WORK/fw.bin" -- \
  faketime -f '+0 x50' "$PANELSMITH" -d i2c-7 -u "$WORK/fw.bin" >"$WORK/out" 2>"$WORK/err" || status=$?
if grep -q "umockdev" "$WORK/err" && [ ! -s "$WORK/report.txt" ]; then
  skip "umockdev cannot run here: $(head -n 1 "$WORK/err")"
fi
sed 's/^/    /' "$WORK/out"
# The simulator exits with the program's status; 1 is also the sanitizers' status, so their
# reports (of either process) are looked for on standard error.
expect_eq "$status" 1 "exit status of the update"
expect_eq "$(cat "$WORK/err")" "" "standard error"
expect_eq "$(cat "$WORK/report.txt")" "exit 1
firmware written
config written
resets 1
unbind i2c-KSLE2001:00
bind i2c-KSLE2001:00" "the controller and the driver after the run"
out=$(cat "$WORK/out")
expect_contains "$out" "Rebind driver is done !" "rebind line"
expect_contains "$out" "It takes " "timing line"

# A standard output whose reader has gone: the program is not killed by SIGPIPE, it ends with its
# own status (the container report's 1).
exec {broken}> >(:)
wait $! 2>/dev/null || true
status=0
"$PANELSMITH" -w "$WORK/fw.bin" >&"$broken" 2>"$WORK/pipe_err" || status=$?
exec {broken}>&-
expect_eq "$status" 1 "exit status with a closed standard output"

# A FIFO as the container, after a good identification: refused at once, status 0, nothing written.
mkdir "$WORK/fifo_run"
mkfifo "$WORK/fifo"
status=0
timeout 20 "$I2CSIM" --out "$WORK/fifo_run" --container "$WORK/fifo_run/fw.bin" -- \
  "$PANELSMITH" -d i2c-7 -u "$WORK/fifo" >"$WORK/fifo_run/out" 2>"$WORK/fifo_run/err" || status=$?
: <>"$WORK/fifo"  # frees a program still blocked in opening it
expect_eq "$status" 0 "exit status with a FIFO as the container"
expect_eq "$(cat "$WORK/fifo_run/err")" "" "standard error with a FIFO as the container"
expect_contains "$(cat "$WORK/fifo_run/out")" "Load KZF failed !" "the container is refused"
expect_eq "$(head -n 3 "$WORK/fifo_run/report.txt")" "exit 0
firmware not written
config not written" "the controller after the FIFO run"
finish
