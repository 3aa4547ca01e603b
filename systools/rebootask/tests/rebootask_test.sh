#!/usr/bin/env bash
# rebootask and haltask against a fake power daemon on a private system bus: the calls and their
# arguments, the delay, the fatal checks and the help texts.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"

work=$(mktemp -d /tmp/rebootask.XXXXXX)
trap 'rm -rf "$work"' EXIT
start_private_system_bus "$work"
record=$work/calls
service=org.ostrel.PowerManager
object=/org/ostrel/PowerManager

power_daemon() {  # <method> <answer...>
  start_dbus_fake_peer "$record" "$service" "$object" org.ostrel.PowerManager "$@"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Without flags: a 1 s wait, then RequestRestart with reason 0.
power_daemon RequestRestart nothing
start=$(now_ms)
"$BIN_DIR/rebootask"
expect_eq "$?" 0 "rebootask status"
elapsed=$(($(now_ms) - start))
[ "$elapsed" -ge 950 ] || fail "rebootask returned after $elapsed ms"
expect_eq "$(cat "$record")" "RequestRestart int32:0" "default call"

# No delay, a reason passed unchecked: its call comes before that of a run with a 3 s delay
# started first (a loaded machine may be slow to start either).
: > "$record"
"$BIN_DIR/rebootask" --delay=3 --request_reason=7 &
delayed=$!
"$BIN_DIR/rebootask" --delay=0 --request_reason=5
expect_eq "$?" 0 "status with a reason"
wait "$delayed"
expect_eq "$?" 0 "status with a 3 s delay"
expect_eq "$(cat "$record")" "RequestRestart int32:5
RequestRestart int32:7" "calls without and with a delay"

# A negative delay is a very long sleep, not an immediate restart.
: > "$record"
"$BIN_DIR/rebootask" --delay=-1 &
sleeper=$!
sleep 1.1
kill -0 "$sleeper" 2>/dev/null || fail "--delay=-1 did not keep waiting"
kill "$sleeper" 2>/dev/null
wait "$sleeper" 2>/dev/null
expect_eq "$(cat "$record")" "" "no call during a negative delay"
stop_dbus_fake_peer

power_daemon RequestShutdown nothing
"$BIN_DIR/haltask" --delay=0 --request_reason=-3
expect_eq "$?" 0 "haltask status"
expect_eq "$(cat "$record")" "RequestShutdown int32:-3" "haltask call"
stop_dbus_fake_peer

# Whole transcripts through the call shim on a simulated clock: the connection, the delay as one
# sleep, the one call with its argument and the default time-out. Then, for each program's default
# run, each bus call fails in turn: never status 0, nothing after the failing call.
power_daemon RequestRestart nothing
# program | flags | method | sleep line ("-": none) | reason
while IFS='|' read -r program flags method pause reason; do
  [ "$method" = RequestRestart ] || { stop_dbus_fake_peer; power_daemon "$method" nothing; }
  call="dbus call org.ostrel.PowerManager /org/ostrel/PowerManager org.ostrel.PowerManager.$method (i) int32:$reason timeout -1"
  want="dbus open
dbus register
${pause:+sleep $pause
}$call -> reply
dbus close"
  run_call_shim "$work/rec" CALL_SHIM_SIM_CLOCK=1 -- "$BIN_DIR/$program" $flags
  expect_eq "$?" 0 "status of $program $flags"
  expect_eq "$(cat "$work/rec")" "$want" "transcript of $program $flags"
  for at in 1 2 3; do
    [ -z "$flags" ] || break
    run_call_shim "$work/rec" CALL_SHIM_SIM_CLOCK=1 CALL_SHIM_FAIL_AT="$at" -- \
      "$BIN_DIR/$program" $flags 2>"$work/err"
    expect_eq "$?" 134 "status of $program $flags when bus call $at fails"
    case $at in
      1) expected="dbus open = FAIL" message="Check failed: bus->Connect()" ;;
      2) expected="dbus open
dbus register = FAIL
dbus close" message="Check failed: bus->Connect()" ;;
      3) expected="dbus open
dbus register
${pause:+sleep $pause
}$call = FAIL" message="Check failed: response.has_value() && response.value(). $method failed" ;;
    esac
    expect_eq "$(cat "$work/rec")" "$expected" "transcript of $program $flags when bus call $at fails"
    expect_contains "$(cat "$work/err")" "$message" "message of $program $flags when bus call $at fails"
  done
done <<'TABLE'
rebootask||RequestRestart|1.000000000|0
rebootask|--delay=0 --request_reason=5|RequestRestart||5
rebootask|--delay=-1|RequestRestart|4294967295.000000000|0
rebootask|--delay=7 --request_reason=2147483647|RequestRestart|7.000000000|2147483647
haltask||RequestShutdown|1.000000000|0
haltask|--delay=0 --request_reason=-3|RequestShutdown||-3
TABLE
stop_dbus_fake_peer

# No power daemon, an error reply: the fatal check on the response.
for answer in none error; do
  [ "$answer" = error ] && power_daemon RequestRestart error org.ostrel.Error.Refused
  err=$("$BIN_DIR/rebootask" --delay=0 2>&1)
  expect_eq "$?" 134 "status with answer $answer"
  expect_contains "$err" "Check failed: response.has_value() && response.value(). RequestRestart failed" \
    "fatal message with answer $answer"
done
stop_dbus_fake_peer
err=$("$BIN_DIR/haltask" --delay=0 2>&1)
expect_contains "$err" "RequestShutdown failed" "haltask's fatal message"

# No bus at all.
err=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/none "$BIN_DIR/rebootask" --delay=0 2>&1)
expect_eq "$?" 134 "status without a bus"
expect_contains "$err" "Check failed: bus->Connect()" "fatal message without a bus"

# The help texts with the default texts.
help=$("$BIN_DIR/rebootask" --help)
expect_eq "$?" 0 "rebootask --help status"
expect_contains "$help" "Instruct voltaird to reboot the system. The default request reason is REQUEST_RESTART_FOR_USER, unless specified by --request_reason." "rebootask help"
expect_contains "$help" "--delay  (Delay before rebooting in seconds.)  type: int32  default: 1" \
  "rebootask delay help"
expect_contains "$help" "--request_reason  (RequestRestartReason value to send in the DBus message.)  type: int32  default: wattkeep::RequestRestartReason::REQUEST_RESTART_FOR_USER" \
  "rebootask reason help"
help=$("$BIN_DIR/haltask" --help)
expect_contains "$help" "Instruct voltaird to shut down the system. The default request reason is REQUEST_SHUTDOWN_FOR_USER, unless specified by --request_reason." "haltask help"
expect_contains "$help" "--delay  (Delay before shutting down in seconds.)  type: int32  default: 1" \
  "haltask delay help"
expect_contains "$help" "--request_reason  (RequestShutdownReason value to send in the DBus message.)  type: int32  default: wattkeep::RequestShutdownReason::REQUEST_SHUTDOWN_FOR_USER" \
  "haltask reason help"

finish
