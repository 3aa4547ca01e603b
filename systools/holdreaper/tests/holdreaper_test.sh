#!/usr/bin/env bash
# holdreaper as process 1's child in a PID namespace of its own (this script is process 1), with a
# tmpfs over /home: holders of session files, one ignoring SIGTERM, one holding a dm-crypt mount in
# its own mount namespace, process 1 itself holding a file, and holdreaper's own output in the tree.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_pid_namespace "$@"

[ "$$" -eq 1 ] || fail "not process 1 of a PID namespace"
mount -t tmpfs tmpfs /home || skip "cannot mount tmpfs over /home"
mkdir -p /home/ulmet/user /home/other
holdreaper=$BIN_DIR/holdreaper
export PLATFORM_LOG_FILE=/home/other/syslog

# Argument errors: none at all, or a positional one.
"$holdreaper"
expect_eq "$?" 1 "status without arguments"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: holdreaper takes no arguments" \
  "message without arguments"
err=$("$holdreaper" --log_to_stderr --session extra 2>&1)
expect_eq "$?" 1 "status with a positional argument"
expect_contains "$err" "ERROR: holdreaper takes no arguments" "message with a positional argument"

touch /home/ulmet/user/x /home/ulmet/user/y /home/ulmet/user/init-file /home/other/z
# start_holders: a holder of a session file, one ignoring SIGTERM, a bystander and a holder of a
# dm-crypt mount in its own mount namespace, in that order; ready once all of them hold.
start_holders() {
  sleep 30 9</home/ulmet/user/x &
  holder=$!
  bash -c 'trap "" TERM; exec sleep 30' 9</home/ulmet/user/y &
  stubborn=$!
  sleep 30 9</home/other/z &
  bystander=$!
  mkdir -p /home/other/mnt
  unshare --mount --propagation private \
    sh -c 'mount -t tmpfs /dev/mapper/dmcrypt-t /home/other/mnt && exec sleep 30' &
  jailed=$!
  wait_until ready || fail "the holders did not start"
}
sleep_program=$(readlink -f "$(command -v sleep)")
ready() {
  grep -q dmcrypt-t "/proc/$jailed/mountinfo" 2>/dev/null &&
    [ "$(readlink "/proc/$stubborn/exe")" = "$sleep_program" ] &&
    [ "$(readlink "/proc/$holder/exe")" = "$sleep_program" ]
}
exec 9</home/ulmet/user/init-file
start_holders
grep -q " /home/other/mnt .* /dev/mapper/dmcrypt-t " "/proc/$jailed/mountinfo" ||
  fail "the mount's source is not in mountinfo"

start=$(date +%s%N)
"$holdreaper" --session --file_holders --mount_holders --log_to_stderr \
  >/home/ulmet/user/out 2>/home/ulmet/user/err
expect_eq "$?" 0 "status of the run"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
log=$(cat /home/ulmet/user/err)
# Ten SIGTERM passes and one SIGKILL pass, 100 ms apart: about 1.1 s. The pauses themselves are
# pinned by the simulated-clock transcripts below; the wall-clock ceiling only catches a run that
# sleeps for whole seconds, with room for a loaded machine.
expect_eq "$(grep -c "Sending SIGTERM" <<< "$log")/$(grep -c "Sending SIGKILL" <<< "$log")" \
  10/1 "passes"
[ "$elapsed_ms" -lt 20000 ] || fail "the run took $elapsed_ms ms"

wait "$holder"
expect_eq "$?" $((128 + 15)) "holder of a session file"
wait "$stubborn"
expect_eq "$?" $((128 + 9)) "holder ignoring SIGTERM"
wait "$jailed"
expect_eq "$?" $((128 + 15)) "holder of a dm-crypt mount in its own namespace"
kill -0 "$bystander" 2>/dev/null || fail "a process holding no session path was signalled"
kill "$bystander"

expect_contains "$log" "INFO: Sending SIGTERM" "TERM pass"
expect_contains "$log" "INFO: Sending SIGKILL" "KILL pass"
expect_contains "$log" "INFO: Process: $holder; Comm: sleep" "holder logged"
expect_contains "$log" "INFO: >> /home/ulmet/user/x" "holder's file logged"
expect_contains "$log" "INFO: Matching process Mounts: (Source, Target, Device)
INFO: >> / /home/other/mnt /dev/mapper/dmcrypt-t" "mount logged"
expect_contains "$log" "ERROR: Cowardly refusing to kill init" "init refused"
expect_not_contains "$log" "Processes still active" "survivors"
expect_not_contains "$log" "Process: $bystander;" "bystander"

# ---- whole transcripts of the signals and pauses (call shim, simulated clock): kill() returns
# once a signal that ends its target has done so, as a real 100 ms pause would let it ----
record=/home/other/record
# reap <run> <name>... : the run's transcript with the holders' pids replaced by their names.
named_transcript() {
  sed -e "s/ $holder / holder /; s/ $stubborn / stubborn /; s/ $jailed / jailed /" \
    -e "s/ $bystander / bystander /" "$record"
}
repeat() {  # <count> <text>: the text that many times, one per line
  local i
  for ((i = 0; i < $1; i++)); do printf '%s\n' "$2"; done
}
shimmed_run() {  # [NAME=value...]: holdreaper with the shim and every flag; ends the holders
  run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 CALL_SHIM_KILL_WAIT=1 "$@" -- \
    "$holdreaper" --session --file_holders --mount_holders --log_to_stderr \
    >/home/other/out 2>/home/other/err 9<&-  # the wrapper must not hold process 1's file
  status=$?
  log=$(cat /home/other/err)
  transcript=$(named_transcript)
  kill -9 "$holder" "$stubborn" "$bystander" "$jailed" 2>/dev/null
  wait "$holder" "$stubborn" "$bystander" "$jailed" 2>/dev/null
}
pause="sleep 0.100000000"

# A good run: one TERM pass over all three, nine more at the one ignoring SIGTERM, one KILL pass.
start_holders
shimmed_run
expect_eq "$status" 0 "status of the transcript run"
expect_eq "$transcript" "kill holder SIGTERM
kill stubborn SIGTERM
kill jailed SIGTERM
$pause
$(repeat 9 "kill stubborn SIGTERM
$pause")
kill stubborn SIGKILL
$pause" "signals and pauses of a run"
expect_not_contains "$log" "Processes still active" "survivors of the transcript run"

# The first SIGTERM and the first SIGKILL fail: the next pass sends them again.
start_holders
shimmed_run CALL_SHIM_FAIL_AT=1
expect_eq "$status" 0 "status when the first kill fails"
expect_eq "$(head -n 5 <<< "$transcript")" "kill holder SIGTERM = FAIL
kill stubborn SIGTERM
kill jailed SIGTERM
$pause
kill holder SIGTERM" "a failed SIGTERM is sent again"
start_holders
shimmed_run CALL_SHIM_FAIL_AT=13
expect_eq "$status" 0 "status when the first SIGKILL fails"
expect_eq "$(tail -n 4 <<< "$transcript")" "kill stubborn SIGKILL = FAIL
$pause
kill stubborn SIGKILL
$pause" "a failed SIGKILL is sent again"

# Every kill fails: ten passes of each signal, then the survivors are listed; still status 0.
start_holders
shimmed_run CALL_SHIM_FAIL_AT=1 CALL_SHIM_FAIL_COUNT=1000
expect_eq "$status" 0 "status when every kill fails"
expect_eq "$transcript" "$(repeat 10 "kill holder SIGTERM = FAIL
kill stubborn SIGTERM = FAIL
kill jailed SIGTERM = FAIL
$pause")
$(repeat 10 "kill holder SIGKILL = FAIL
kill stubborn SIGKILL = FAIL
kill jailed SIGKILL = FAIL
$pause")" "ten passes of each signal when every kill fails"
expect_contains "$log" "INFO: Processes still active:
INFO: Process: $holder; Comm: sleep" "survivors listed"
expect_eq "$(grep -c "Sending SIGTERM" <<< "$log")/$(grep -c "Sending SIGKILL" <<< "$log")" 10/10 \
  "passes when every kill fails"

finish
