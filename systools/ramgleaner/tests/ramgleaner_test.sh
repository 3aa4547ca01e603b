#!/usr/bin/env bash
# ramgleaner over .pstore files written here: the console and dmesg rings, wrapped and clamped
# rings, format errors and a failing standard output; then the file found through a fake session
# manager on a private system bus, in a private mount namespace with a tmpfs over /run.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

work=$(mktemp -d /tmp/ramgleaner.XXXXXX)
trap 'rm -rf "$work"' EXIT
ramgleaner=$BIN_DIR/ramgleaner
console=778240
second_dmesg=389120
capacity=$((1048576 - console - 12))  # of the console ring, up to the end of the file

le32() {  # little-endian bytes of a 32-bit number, as printf escapes
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

put() {  # <file> <offset> <bytes as printf format>
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# ring <file> <buffer offset> <start> <size> [<signature>]: a ring header.
ring() {
  put "$1" "$2" "$(le32 "${5:-0x43474244}")$(le32 "$3")$(le32 "$4")"
}

new_pstore() {  # <file> [<size>]
  rm -f "$1"
  truncate -s "${2:-1048576}" "$1"
}

run() {  # runs ramgleaner with the arguments (for at most 20 s); sets status, out and err
  timeout 20 "$ramgleaner" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

f=$work/pstore
new_pstore "$f"
ring "$f" "$console" 5 5
put "$f" $((console + 12)) hello
run --file="$f"
expect_eq "$status/$out" "0/hello" "console ring"
# Standard output that cannot be written.
"$ramgleaner" --file="$f" >/dev/full 2>"$work/err"
expect_eq "$?" 1 "status on a full standard output"
expect_contains "$(cat "$work/err")" "Failed to write data to stdout: No space left on device" \
  "write failure message"
# A reader that has gone before the write (a pipe without a reader): the write fails, no signal
# ends the run, even when SIGPIPE has its default action.
mkfifo "$work/pipe"
exec 4<>"$work/pipe" 5>"$work/pipe" 4<&-
env --default-signal=PIPE "$ramgleaner" --file="$f" >&5 2>"$work/err"
expect_eq "$?" 1 "status on a pipe without a reader"
expect_contains "$(cat "$work/err")" "Failed to write data to stdout: Broken pipe" \
  "message on a pipe without a reader"
exec 5>&-

# A wrapped ring: the part after start first.
new_pstore "$f"
ring "$f" "$console" 3 "$capacity"
put "$f" $((console + 12)) def
put "$f" $((console + 12 + capacity - 3)) abc
run --file="$f"
expect_eq "$status" 0 "status of a wrapped ring"
expect_eq "$(tail -c 6 "$work/out")" abcdef "wrapped ring order"
expect_eq "$(stat -c %s "$work/out")" "$capacity" "wrapped ring length"

# Start and size past the data stop at its end; a start past the size gives the bytes before it.
ring "$f" "$console" $((capacity + 100)) $((capacity + 50))
run --file="$f"
expect_eq "$status/$(stat -c %s "$work/out")" "0/$capacity" "start and size past the data"
expect_eq "$(tail -c 3 "$work/out")" abc "clamped ring order"
ring "$f" "$console" 3 1
run --file="$f"
expect_eq "$status/$out" "0/def" "start past the size"

# Dmesg: the first ring, then the second; a second without signature after the first is printed.
new_pstore "$f"
ring "$f" 0 5 5
put "$f" 12 first
ring "$f" "$second_dmesg" 6 6
put "$f" $((second_dmesg + 12)) second
run --file="$f" --dmesg
expect_eq "$status/$out" "0/firstsecond" "dmesg rings"
ring "$f" "$second_dmesg" 6 6 0x43474245
run --file="$f" --dmesg
expect_eq "$status/$out" "1/first" "bad second dmesg signature"
expect_contains "$err" "The pstore file doesn't follow the expected format. The ring buffer doesn't have the expected signature." "signature message"
expect_contains "$err" "The persistent_ram_buffer for dmesg is not found." "dmesg not found"

# Refused files: a ring without its signature, a wrong size (the read stops one byte past the
# valid size; the size named is the file's), and no regular file (refused without blocking).
# @ stands for the scratch directory.
nofirst=$work/nofirst
new_pstore "$nofirst"
ring "$nofirst" "$second_dmesg" 6 6
put "$nofirst" $((second_dmesg + 12)) second
new_pstore "$work/short" 1048575
new_pstore "$work/long" 1048577
new_pstore "$work/huge" $((1 << 40))  # sparse
mkfifo "$work/fifo"
signature="The pstore file doesn't follow the expected format. The ring buffer doesn't have the expected signature."
size="The pstore file doesn't follow the expected format. The expected file size is 1048576 bytes but the actual size is"
console_not_found="The persistent_ram_buffer for console is not found."
dmesg_not_found="The persistent_ram_buffer for dmesg is not found."
# file | arguments | status | log lines (separated by ";")
while IFS='|' read -r file args expected_status messages; do
  file=${file//@/$work}
  run --file="$file" $args
  expect_eq "$status/$out" "$expected_status/" "status and output for $file $args"
  IFS=';' read -r -a lines <<< "${messages//@/$work}"
  for line in "${lines[@]}"; do
    eval "line=\"$line\""
    expect_contains "$err" "$line" "$file $args"
  done
done <<'TABLE'
@/pstore||1|$signature;$console_not_found
@/nofirst|--dmesg|1|$signature;$dmesg_not_found
@/short||1|$size 1048575 bytes.;$console_not_found
@/long||1|$size 1048577 bytes.;$console_not_found
@/huge|--dmesg|1|$size 1099511627776 bytes.;$dmesg_not_found
/dev/zero||1|Failed to read file: /dev/zero
@/fifo||1|Failed to read file: @/fifo
@|--dmesg|1|Failed to read file: @
@/missing||1|Failed to read file: @/missing
TABLE

# The file of the signed-in user, found through the session manager.
mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
start_private_system_bus "$work"
record=$work/calls
session_manager() {  # <answer...>
  start_dbus_fake_peer "$record" org.ostrel.SessionManager /org/ostrel/SessionManager \
    org.ostrel.SessionManagerInterface RetrievePrimarySession "$@"
}
mkdir -p /run/daemon-store/tavrvm/0123abcd
new_pstore /run/daemon-store/tavrvm/0123abcd/a2VscHZt.pstore
ring /run/daemon-store/tavrvm/0123abcd/a2VscHZt.pstore "$console" 5 5
put /run/daemon-store/tavrvm/0123abcd/a2VscHZt.pstore $((console + 12)) hello

session_manager strings ulmet 0123abcd
run
expect_eq "$status/$out" "0/hello" "the session's file"
expect_eq "$(cat "$record")" "RetrievePrimarySession" "the session manager call"

# The whole run through the call shim: the one call with the default time-out, the bus shut down
# before the file is read, the file opened without waiting, read with a bound one byte past the
# valid size, and closed. Then each of those calls fails in turn: never status 0, the step's
# messages, and nothing left open.
pstore=/run/daemon-store/tavrvm/0123abcd/a2VscHZt.pstore
call="dbus call org.ostrel.SessionManager /org/ostrel/SessionManager org.ostrel.SessionManagerInterface.RetrievePrimarySession () timeout -1"
transcript="dbus open
dbus register
$call -> reply string:ulmet string:0123abcd
dbus flush
dbus close
open $pstore O_RDONLY|O_NONBLOCK|O_CLOEXEC
read $pstore 1048577 = 1048576
read $pstore 1 = 0
close $pstore"
shimmed() {  # [NAME=value...]: ramgleaner with the call shim; sets status, out, err and calls
  run_call_shim "$work/rec" CALL_SHIM_PATHS=/run/daemon-store/ "$@" -- "$ramgleaner" \
    >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  calls=$(cat "$work/rec")
}
shimmed
expect_eq "$status/$out" "0/hello" "the session's file through the call shim"
expect_eq "$calls" "$transcript" "transcript of a run through the session manager"
# failing call | status | transcript lines kept | message
while IFS='|' read -r at expected_status kept message; do
  shimmed CALL_SHIM_FAIL_AT="$at"
  expect_eq "$status/$out" "$expected_status/" "status when call $at fails"
  expect_contains "$err" "$message" "message when call $at fails"
  want=$(head -n "$kept" <<< "$transcript")
  [ "$kept" -gt 0 ] && want="$want
"
  want="$want$(sed -n "$((kept + 1))p" <<< "$transcript" | sed -e 's/ -> .*//' -e 's/ = [0-9]*$//') = FAIL"
  case $at in
    2) want="$want
dbus close" ;;
    3) want="$want
dbus flush
dbus close" ;;
    4) ;;
    5) want="$want
close $pstore" ;;
    6) want="$want
close $pstore" ;;
  esac
  expect_eq "$calls" "$want" "transcript when call $at fails"
done <<TABLE
1|134|0|Check failed: bus->Connect(). Failed to connect to system D-Bus
2|134|1|Check failed: bus->Connect(). Failed to connect to system D-Bus
3|2|2|Cannot retrieve username for primary session.
4|1|5|Failed to read file: $pstore
5|1|6|Failed to read file: $pstore
6|1|7|Failed to read file: $pstore
TABLE

stop_dbus_fake_peer
not_found="Failed to detect the .pstore file. Please use --file option."
# answer | log lines expected (separated by ";")
while IFS='|' read -r answer messages; do
  if [ "$answer" = none ]; then : ; else eval "session_manager $answer"; fi
  run
  expect_eq "$status/$out" "2/" "status for answer $answer"
  IFS=';' read -r -a lines <<< "$messages"
  for line in "${lines[@]}" "$not_found"; do
    expect_contains "$err" "$line" "answer $answer"
  done
  [ "$answer" = none ] || stop_dbus_fake_peer
done <<'TABLE'
strings ulmet ffff|The .pstore file doesn't exist at /run/daemon-store/tavrvm/ffff/a2VscHZt.pstore
none|Cannot retrieve username for primary session.;Failed to get primary username
error org.ostrel.Error.NoSession|Cannot retrieve username for primary session.;Failed to get primary username
strings ulmet|Primary session sanitized username bad format.;Failed to get primary username
nothing|Primary session username bad format.;Failed to get primary username
strings ulmet ../x|Primary session sanitized username bad format.;Failed to get primary username
strings ulmet ..|Primary session sanitized username bad format.;Failed to get primary username
strings ulmet ''|Primary session sanitized username bad format.;Failed to get primary username
TABLE

# No bus: a fatal check.
err=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/none "$ramgleaner" 2>&1)
expect_eq "$?" 134 "status without a bus"
expect_contains "$err" "Check failed: bus->Connect(). Failed to connect to system D-Bus" \
  "message without a bus"

finish
