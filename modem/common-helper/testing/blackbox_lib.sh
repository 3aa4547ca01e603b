# Black-box runs of the modem helpers. Source it after testing/script_lib.sh and call
# modem_blackbox_setup first: the script then runs in a private mount namespace with
#  - its own /run (udev's device records under /run/udev/data, /run/lock/power_override),
#  - the fakes of chat, fastboot and qdl (fakes/ beside this file) at their absolute paths,
#  - PLATFORM_LOG_FILE ($WORK/syslog) holding the helper's system-log lines,
#  - FAKE_LOG_DIR ($WORK/log) where the fakes log, FAKE_CHAT_ANSWERS naming the fake modem's
#    answers (see fakes/chat),
# and modem_run runs a command under umockdev with a set of devices.

MODEM_FAKES_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/fakes

modem_blackbox_setup() {
  enter_private_mount_namespace "$@"
  command -v umockdev-run >/dev/null || skip "umockdev-run is not installed"
  WORK=$(mktemp -d /tmp/modem_blackbox.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
  mkdir -p /run/udev/data /run/lock/power_override
  install_fakes "$WORK" "$MODEM_FAKES_DIR" /usr/sbin/chat /usr/bin/fastboot /usr/bin/qdl
  export FAKE_LOG_DIR=$WORK/log
  export PLATFORM_LOG_FILE=$WORK/syslog
  mkdir -p "$FAKE_LOG_DIR"
  # The sanitizers' runtime must accept starting after umockdev's preload library.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0"
}

# modem_run [-s <device node>=<script> ...] <device file> [<subsystem>:<sysname> ...] -- <command...>
# Runs the command under umockdev with the devices of the file; the devices named count as
# initialised (udev has a record of them). Every other device of the file does not. Each -s plays
# an umockdev script on a device node (umockdev-run's option of that name).
modem_run() {
  local scripts=()
  while [ "$1" = "-s" ]; do
    scripts+=("-s" "$2")
    shift 2
  done
  local devices=$1
  shift
  rm -f /run/udev/data/*
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    echo "I:1" > "/run/udev/data/+$1"
    shift
  done
  shift
  umockdev-run -d "$devices" "${scripts[@]}" -- "$@"
}

# modem_run_scripted <device node> <script> <device file> [<subsystem>:<sysname> ...] -- <command...>
# modem_run with the node's other side played from an umockdev script, for the real chat. The node
# is held open throughout: umockdev's pseudo-terminal loses what is in flight whenever its last
# descriptor closes, which a serial port does not.
modem_run_scripted() {
  local node=$1 script=$2
  shift 2
  local args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    args+=("$1")
    shift
  done
  shift
  modem_run -s "$node=$script" "${args[@]}" -- sh -c 'exec 3<>"$0"; exec "$@"' "$node" "$@"
}

# modem_expect_flash_mode <helper>
# Reads rows "<device file>|<initialised devices, as modem_run takes them>|<output>" on standard
# input: under each row's devices, flash_mode_check prints the output and exits with 0.
modem_expect_flash_mode() {
  local helper=$1 devices ids expected out label
  while IFS='|' read -r devices ids expected; do
    label="$(basename "$devices") $ids"
    # shellcheck disable=SC2086
    out=$(modem_run "$devices" $ids -- "$helper" --flash_mode_check)
    expect_eq "$?" 0 "flash_mode_check status ($label)"
    expect_eq "$out" "$expected" "flash_mode_check ($label)"
  done
}

# modem_expect_lock_refused <program name> <command...>
# Runs the command, which flashes firmware, twice: with a FIFO that nobody reads at the program's
# power-override lock path (an open for writing would wait for ever), and with a second name of
# another file there (emptying the lock would empty that file). Each time it ends with the lock's
# error line and status 1, writes no firmware and leaves what was there as it was. The caller bounds
# the run with "timeout -s KILL": umockdev's preload library blocks the other signals inside the
# calls it wraps.
modem_expect_lock_refused() {
  local name=$1 lock=/run/lock/power_override/$1.lock other=/run/lock/another-file status syslog tool kind
  shift
  for kind in FIFO "second link"; do
    modem_clear_logs
    if [ "$kind" = FIFO ]; then
      mkfifo "$lock" || fail "cannot make a FIFO at $lock"
    else
      echo "another file's content" >"$other"
      ln "$other" "$lock" || fail "cannot link $other at $lock"
    fi
    "$@" >/dev/null
    status=$?
    expect_eq "$status" 1 "$name status with a $kind at its lock (137: it hung)"
    syslog=$(cat "$PLATFORM_LOG_FILE" 2>/dev/null)
    expect_contains "$syslog" "ERROR: Unable to take power lock, aborting" "$name lock refused ($kind)"
    expect_not_contains "$syslog" "Setting up lock" "$name lock in a $kind"
    if [ "$kind" = FIFO ]; then
      [ -p "$lock" ] || fail "$name changed the FIFO at its lock"
    else
      expect_contains "$syslog" "ERROR: Cannot open lock file $lock: File has more than one link" \
        "$name says why"
      expect_eq "$(cat "$other")" "another file's content" "$name left the other name's content"
      [ "$lock" -ef "$other" ] || fail "$name replaced the second link at its lock"
      rm -f "$other"
    fi
    for tool in fastboot qdl burnwick; do
      [ -e "$FAKE_LOG_DIR/$tool.log" ] && fail "$name ran $tool though its lock was refused ($kind)"
    done
    rm -f "$lock"
  done
}

# with_closed_stdout <command...>: runs the command with a standard output whose reader is gone, so
# that every write to it fails (SIGPIPE, unless the program ignores it); gives the command's status,
# 128 + the signal's number when a signal ended it.
with_closed_stdout() {
  python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
status = subprocess.call(sys.argv[1:], stdout=w)
sys.exit(128 - status if status < 0 else status)' "$@"
}

# Clears what the fakes logged.
modem_clear_logs() {
  rm -f "$FAKE_LOG_DIR"/*.log "$PLATFORM_LOG_FILE"
}
