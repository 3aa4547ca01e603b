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
