#!/usr/bin/env bash
# sockwait against real UNIX sockets: exit statuses 0, 1, 64 and 69 and the logged messages.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"

dir=$(mktemp -d /tmp/sockwait.XXXXXX)
trap 'rm -rf "$dir"' EXIT
export PLATFORM_LOG_FILE=$dir/syslog
bind=$TEST_BIN_DIR/sockwait_test_bind
sockwait=$BIN_DIR/sockwait

path_of_length() {  # a path below $dir with exactly $1 bytes
  local pad=$(($1 - ${#dir} - 1))
  printf '%s/%s' "$dir" "$(head -c "$pad" /dev/zero | tr '\0' s)"
}

# No socket path: usage status, nothing on standard error (it is no terminal).
err=$("$sockwait" 2>&1)
expect_eq "$?" 64 "status without a socket"
expect_eq "$err" "" "standard error without a terminal"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: Missing socket to poll; please see --help" \
  "usage message"

# A datagram socket that appears after about 50 ms.
"$bind" dgram "$dir/late" 50 3000 &
binder=$!
"$sockwait" --unix_socket="$dir/late" --timeout=5
expect_eq "$?" 0 "status for a socket that appears late"
kill "$binder" 2>/dev/null; wait "$binder" 2>/dev/null

# A 108-byte path fills the address field and is connected to; 109 bytes are refused.
long=$(path_of_length 108)
"$bind" dgram "$long" 0 3000 &
binder=$!
for _ in $(seq 100); do [ -S "$long" ] && break; sleep 0.01; done
"$sockwait" --unix_socket="$long" --timeout=5
expect_eq "$?" 0 "status for a 108-byte path"
kill "$binder" 2>/dev/null; wait "$binder" 2>/dev/null
too_long=$(path_of_length 109)
"$sockwait" --unix_socket="$too_long"
expect_eq "$?" 1 "status for a 109-byte path"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" \
  "ERROR: Path is too long for a UNIX socket: $too_long" "too-long message"

# A stream socket refuses a datagram connection: not retried.
"$bind" stream "$dir/stream" 0 3000 &
binder=$!
for _ in $(seq 100); do [ -S "$dir/stream" ] && break; sleep 0.01; done
"$sockwait" --unix_socket="$dir/stream" --timeout=5
expect_eq "$?" 1 "status for a stream socket"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" \
  "ERROR: connect($dir/stream) failed: Protocol wrong type for socket" "connect error message"
kill "$binder" 2>/dev/null; wait "$binder" 2>/dev/null

# A socket that never appears: the time-out ends the wait.
start=$(date +%s%N)
"$sockwait" --unix_socket="$dir/never" --timeout=1
expect_eq "$?" 69 "status on time-out"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed_ms" -ge 900 ] || fail "timed out after only $elapsed_ms ms"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: Request timed out: $dir/never" \
  "time-out message"

# Without a time-out it waits until it is killed.
"$sockwait" --unix_socket="$dir/never" --timeout=0 &
waiter=$!
sleep 0.5
kill -0 "$waiter" 2>/dev/null || fail "gave up without a time-out"
kill "$waiter" 2>/dev/null
wait "$waiter" 2>/dev/null
expect_eq "$?" 143 "status of the killed waiter"

# ---- whole transcripts on a simulated clock (call shim): the alarm, the socket, every connect
# with its address length and every pause ----
record=$dir/record
"$bind" dgram "$dir/up" 0 30000 &
binder=$!
wait_until test -S "$dir/up" || fail "the test socket did not appear"
socket_line="socket AF_UNIX SOCK_DGRAM|SOCK_NONBLOCK|SOCK_CLOEXEC 0"

errno_text() { python3 -c 'import errno, os, sys; print(os.strerror(getattr(errno, sys.argv[1])))' "$1"; }

# expected_waits <connect line> <count>: that many failed connects, each followed by a 1 ms pause.
expected_waits() {
  local i
  for ((i = 0; i < $2; i++)); do printf '%s\nsleep 0.001000000\n' "$1"; done
}

# A socket that is there: one connect, no alarm without a time-out, the socket closed.
run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 -- "$sockwait" --unix_socket="$dir/up"
expect_eq "$?" 0 "status for a socket that is there"
expect_eq "$(cat "$record")" "$socket_line
connect $dir/up 110
close socket" "transcript for a socket that is there"

# Refused 50 times, then accepted: 50 pauses of 1 ms, the alarm armed first.
run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 CALL_SHIM_FAIL_AT=2 CALL_SHIM_FAIL_COUNT=50 \
  CALL_SHIM_FAIL_ERRNO=ECONNREFUSED -- "$sockwait" --unix_socket="$dir/up" --timeout=3
expect_eq "$?" 0 "status after 50 refusals"
expect_eq "$(cat "$record")" "alarm 3
$socket_line
$(expected_waits "connect $dir/up 110 = FAIL" 50)
connect $dir/up 110
close socket" "transcript of 50 refusals"

# A socket that never appears with a 2 s time-out: 2000 connects and pauses, then the time-out.
: > "$PLATFORM_LOG_FILE"
run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 -- "$sockwait" --unix_socket="$dir/never" --timeout=2
expect_eq "$?" 69 "status of a simulated time-out"
expect_eq "$(cat "$record")" "alarm 2
$socket_line
$(expected_waits "connect $dir/never 110 = ENOENT" 2000)
close socket" "transcript of a time-out"
expect_eq "$(grep -c "Request timed out: $dir/never" "$PLATFORM_LOG_FILE")" 1 "one time-out message"

# Each error of connect at the third attempt: the retryable ones are retried, any other ends the
# run with the connect message and no further attempt.
for case in ENOENT:0 EAGAIN:0 ECONNREFUSED:0 EACCES:1 EPROTOTYPE:1 ENOTDIR:1 EINTR:1 ECONNRESET:1; do
  errno=${case%:*} expected=${case#*:}
  : > "$PLATFORM_LOG_FILE"
  run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 CALL_SHIM_FAIL_AT=2 CALL_SHIM_FAIL_COUNT=3 \
    CALL_SHIM_FAIL_ERRNO="$errno" -- "$sockwait" --unix_socket="$dir/up" --timeout=1
  status=$?
  if [ "$expected" = 0 ]; then
    expect_eq "$status" 0 "status after three $errno"
    want="alarm 1
$socket_line
$(expected_waits "connect $dir/up 110 = FAIL" 3)
connect $dir/up 110
close socket"
  else
    expect_eq "$status" 1 "status after $errno"
    want="alarm 1
$socket_line
connect $dir/up 110 = FAIL
close socket"
    expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: connect($dir/up) failed: $(errno_text "$errno")" \
      "message for $errno"
  fi
  expect_eq "$(cat "$record")" "$want" "transcript for $errno"
done

# A path that names no socket, a directory or a regular file: connect refuses it as it refuses a
# socket nobody listens on, but nothing will ever listen there, so it is not waited for.
mkdir "$dir/directory"
echo text > "$dir/regular-file"
for name in directory regular-file; do
  : > "$PLATFORM_LOG_FILE"
  run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 -- "$sockwait" --unix_socket="$dir/$name" --timeout=5
  expect_eq "$?" 1 "status for a $name"
  expect_eq "$(cat "$record")" "alarm 5
$socket_line
connect $dir/$name 110 = ECONNREFUSED
close socket" "transcript for a $name"
  expect_contains "$(cat "$PLATFORM_LOG_FILE")" \
    "ERROR: connect($dir/$name) failed: Connection refused" "message for a $name"
done
expect_eq "$(cat "$dir/regular-file")" text "the regular file after a run"

# The socket cannot be created: nothing is connected.
: > "$PLATFORM_LOG_FILE"
run_call_shim "$record" CALL_SHIM_FAIL_AT=1 CALL_SHIM_FAIL_ERRNO=EMFILE -- \
  "$sockwait" --unix_socket="$dir/up"
expect_eq "$?" 1 "status when the socket cannot be created"
expect_eq "$(cat "$record")" "$socket_line = FAIL" "transcript when the socket cannot be created"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: Could not create a UNIX socket: Too many open files" \
  "socket message"

# A 108-byte path: the whole field, no terminating NUL, the full address length.
run_call_shim "$record" CALL_SHIM_SIM_CLOCK=1 CALL_SHIM_FAIL_AT=2 CALL_SHIM_FAIL_ERRNO=ENOENT -- \
  "$sockwait" --unix_socket="$long" --timeout=1
expect_eq "$(sed -n 3p "$record")" "connect $long 110 = FAIL" "a 108-byte path in the address"
kill "$binder" 2>/dev/null; wait "$binder" 2>/dev/null

# With a terminal as standard error the messages show there too.
if command -v script >/dev/null; then
  out=$(script -qec "$sockwait" /dev/null)
  expect_contains "$out" "Missing socket to poll; please see --help" "message on a terminal"
fi

# The flag registry's help and errors.
help=$("$sockwait" --help)
expect_eq "$?" 0 "status of --help"
expect_contains "$help" "Ostrel OS Network Poller" "help text"
expect_contains "$help" "--timeout  (How many seconds to wait (0 for forever))  type: int32  default: 0" \
  "timeout help"
expect_contains "$help" '--unix_socket  (Path to a UNIX socket)  type: string  default: ""' \
  "unix_socket help"
err=$("$sockwait" --timeout=soon 2>&1)
expect_eq "$?" 1 "status for a bad flag value"
expect_contains "$err" "ERROR: illegal value 'soon' specified for int32 flag 'timeout'" \
  "bad value message"

finish
