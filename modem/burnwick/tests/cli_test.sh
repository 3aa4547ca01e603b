#!/usr/bin/env bash
# The command line of burnwick: usage and missing files, before any USB access.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../common-helper/testing/blackbox_lib.sh"  # with_closed_stdout

banner=$'\n burnwick Version:BURNWICK_V00.03_T08\n'
usage=$'USE: burnwick file1.fls3 [file2.fls3] [file3.fls3]'

for args in "" "a b c d"; do
  # shellcheck disable=SC2086
  status=0
  "$BURNWICK" $args </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
  expect_eq "$status" 1 "status with [$args]"
  expect_eq "$(cat "$WORK/out")" "$banner"$'\n'"$usage" "output with [$args]"
  expect_eq "$(cat "$WORK/err")" "" "standard error with [$args]"
done

touch "$WORK/first.fls3"
status=0
"$BURNWICK" "$WORK/first.fls3" "$WORK/second.fls3" "$WORK/first.fls3" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
expect_eq "$status" 1 "status with a missing file"
expected="$banner"$'\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="Downloading file: $WORK/second.fls3"$'\r\n'
expected+="Downloading file: $WORK/first.fls3"$'\r\n'
expected+="$WORK/first.fls3 fls3 file  exists"$'\r\n'
expected+="$WORK/second.fls3 fls3 file does not exist"$'\r'
expect_eq "$(cat "$WORK/out")" "$expected" "output with a missing file"
expect_eq "$(cat "$WORK/err")" "" "standard error with a missing file"

# expect_second_missing NAME: the output of a run given first.fls3 and NAME, where NAME counts as
# missing.
expect_second_missing() {
  local expected="$banner"$'\n'
  expected+="Downloading file: $WORK/first.fls3"$'\r\n'
  expected+="Downloading file: $WORK/$1"$'\r\n'
  expected+="$WORK/first.fls3 fls3 file  exists"$'\r\n'
  expected+="$WORK/$1 fls3 file does not exist"$'\r'
  expect_eq "$(cat "$WORK/out")" "$expected" "output with $1"
}

# Anything but a regular file counts as missing, at once and before any USB access: a FIFO would
# block the open, a directory would pass an existence check.
mkfifo "$WORK/fifo.fls3"
mkdir "$WORK/dir.fls3"
for other in fifo dir; do
  status=0
  timeout 20 "$BURNWICK" "$WORK/first.fls3" "$WORK/$other.fls3" </dev/null >"$WORK/out" 2>"$WORK/err" || status=$?
  expect_eq "$status" 1 "status with a $other"
  expect_second_missing "$other.fls3"
done

# A session leader with no controlling terminal (as a service's is) given a link to a
# pseudo-terminal's slave: refused like any other file that is no regular file, and the terminal is
# never opened (a slave opened and closed again shows as a hang-up on the master), so it can
# neither become the session's own nor see an open's side effect.
seen=$(python3 - "$BURNWICK" "$WORK/first.fls3" "$WORK/tty.fls3" "$WORK/out" <<'PY'
import ctypes, os, select, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.ptsname.restype = ctypes.c_char_p
master = libc.posix_openpt(os.O_RDWR | os.O_NOCTTY)
if master < 0 or libc.grantpt(master) != 0 or libc.unlockpt(master) != 0:
    sys.exit("no pseudo-terminal")
os.symlink(libc.ptsname(master).decode(), sys.argv[3])
with open(sys.argv[4], "wb") as out:
    status = subprocess.call(sys.argv[1:4], stdin=subprocess.DEVNULL, stdout=out, start_new_session=True,
                             timeout=20)
hangup = select.poll()
hangup.register(master, select.POLLIN)
print(status, "opened" if hangup.poll(0) else "unopened")
PY
)
expect_eq "$seen" "1 unopened" "status and terminal with a link to a terminal"
expect_second_missing tty.fls3

# A closed standard output does not kill the program: its status stays its own.
status=0
with_closed_stdout "$BURNWICK" </dev/null 2>/dev/null || status=$?
expect_eq "$status" 1 "status with a closed standard output"

finish
