#!/usr/bin/env bash
# preinitgate in a private mount namespace with its own /run and a /sys/block shaped as the kernel's
# (each attribute reports 4096 bytes and holds a short line); the root disk comes from the sysdisk
# test hook.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

mount -t tmpfs tmpfs /run || skip "cannot mount tmpfs over /run"
marker=/run/trustvault/no_preinit
export PLATFORM_LOG_FILE=/run/test-syslog
block=/run/sys-block
mkdir -p $block/sdb $block/sdc $block/mmcblk0 $block/sdx $block/sdy
echo 1 > $block/sdb/removable
echo 2 > $block/sdc/removable
echo 0 > $block/mmcblk0/removable
echo yes > $block/sdx/removable
printf ' 1 ' > $block/sdy/removable
serve_sysfs_shaped $block /sys/block
trap 'umount -l /sys/block 2>/dev/null' EXIT
expect_eq "$(stat -c %s /sys/block/sdb/removable)/$(cat /sys/block/sdb/removable)" 4096/1 \
  "an attribute in the shape of sysfs"

# root device | status | marker created (yes/no) | log line
while IFS='|' read -r device status created message; do
  rm -rf /run/trustvault "$PLATFORM_LOG_FILE"
  mkdir -p /run/trustvault
  PLATFORM_SYSDISK_DEVICE=$device "$BIN_DIR/preinitgate"
  expect_eq "$?" "$status" "status for $device"
  if [ "$created" = yes ]; then
    [ -f "$marker" ] && [ ! -s "$marker" ] || fail "no empty marker for $device"
  else
    [ -e "$marker" ] && fail "marker created for $device"
  fi
  expect_contains "$(cat "$PLATFORM_LOG_FILE")" "$message" "log for $device"
done <<'TABLE'
/dev/sdb|1|yes|INFO: Booting from removable device: touching/run/trustvault/no_preinit
/dev/sdc|1|yes|INFO: Booting from removable device: touching/run/trustvault/no_preinit
/dev/mmcblk0|0|no|INFO: Not Booting from removable device. Quitting.
/dev/sdx|0|no|WARNING: removable is not a number: yes
/dev/sdy|1|yes|INFO: Booting from removable device: touching/run/trustvault/no_preinit
/dev/nvme9n1|0|no|INFO: Not Booting from removable device. Quitting.
/mapper/root|0|no|WARNING: Unknown device prefix: /mapper/root
19|0|no|WARNING: sysdisk failed with error code: 19
TABLE

# A marker already present: nothing else is examined.
echo kept > "$marker"
rm -f "$PLATFORM_LOG_FILE"
PLATFORM_SYSDISK_DEVICE=/dev/sdb "$BIN_DIR/preinitgate" --log_to_stderr 2> /run/stderr
expect_eq "$?" 0 "status with the marker present"
expect_eq "$(cat "$marker")" kept "marker content"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "$marker already exists. Quitting." "marker message"
expect_contains "$(cat /run/stderr)" "INFO: $marker already exists. Quitting." "--log_to_stderr"
expect_not_contains "$(cat "$PLATFORM_LOG_FILE")" "removable" "disk examined with marker"

# Without --log_to_stderr only the system log gets the line.
rm -f "$marker"
PLATFORM_SYSDISK_DEVICE=/dev/mmcblk0 "$BIN_DIR/preinitgate" --other 2> /run/stderr
expect_eq "$?" 0 "status with other arguments"
expect_eq "$(cat /run/stderr)" "" "standard error without --log_to_stderr"

# The marker cannot be written (its directory is missing): status 0.
rm -rf /run/trustvault "$PLATFORM_LOG_FILE"
PLATFORM_SYSDISK_DEVICE=/dev/sdb "$BIN_DIR/preinitgate"
expect_eq "$?" 0 "status when the marker cannot be written"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: : Failed to touch $marker" "touch failure"

# A symbolic link at the marker path is no marker, and nothing is created through it: a dangling
# one (its target is not made), and one to a file in a directory that the run can write (the file
# is not emptied).
mkdir -p /run/elsewhere
while IFS='|' read -r what target; do
  rm -rf /run/trustvault /run/elsewhere/* "$PLATFORM_LOG_FILE"
  mkdir -p /run/trustvault
  [ "$what" = "a link to a file" ] && echo kept > "$target"
  ln -s "$target" "$marker"
  PLATFORM_SYSDISK_DEVICE=/dev/sdb "$BIN_DIR/preinitgate"
  expect_eq "$?" 0 "status with $what at the marker path"
  [ -L "$marker" ] || fail "$what at the marker path was replaced"
  if [ "$what" = "a link to a file" ]; then
    expect_eq "$(cat "$target")" kept "target of $what at the marker path"
    expect_contains "$(cat "$PLATFORM_LOG_FILE")" "$marker already exists. Quitting." "log for $what"
  else
    [ -e "$target" ] && fail "the target of $what at the marker path was created"
    expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: : Failed to touch $marker" "log for $what"
  fi
done <<'TABLE'
a dangling link|/run/elsewhere/created
a link to a file|/run/elsewhere/file
TABLE
rm -rf /run/elsewhere

# ---- whole transcript through the call shim, the end state, and each call failing in turn ----
# A good run reads the disk's attribute and creates the empty marker; nothing else under /run
# changes and nothing is left open.
record=/run/record
snapshot() {
  find /run \( -path /run/sys-block -o -path "$PLATFORM_LOG_FILE" -o -path "$record" \) -prune \
    -o -type f -printf '%p f %s %m\n' -o -printf '%p %y %m\n' | sort
}
rm -rf /run/trustvault "$PLATFORM_LOG_FILE"
mkdir -p /run/trustvault
before=$(snapshot)
PLATFORM_SYSDISK_DEVICE=/dev/sdb run_call_shim "$record" CALL_SHIM_PATHS=/run/trustvault/:/sys/block/ -- \
  "$BIN_DIR/preinitgate"
expect_eq "$?" 1 "status through the call shim"
transcript="open /sys/block/sdb/removable O_RDONLY|O_CLOEXEC
read /sys/block/sdb/removable 16384 = 2
read /sys/block/sdb/removable 16384 = 0
close /sys/block/sdb/removable
open $marker O_WRONLY|O_CREAT|O_EXCL|O_NONBLOCK|O_NOFOLLOW|O_NOCTTY|O_CLOEXEC 0666
close $marker"
expect_eq "$(grep -v "^$record" "$record")" "$transcript" "transcript of a removable boot"
after=$(snapshot)
expect_eq "$after" "$(sort <<< "$before
$marker f 0 $(printf '%o' $((0666 & ~$(umask))))")" "only the marker added under /run"
# Each open or read failing in turn: never status 1, no marker; a failed marker open is logged.
for at in 1 2 3 4; do
  rm -rf /run/trustvault "$PLATFORM_LOG_FILE"
  mkdir -p /run/trustvault
  PLATFORM_SYSDISK_DEVICE=/dev/sdb run_call_shim "$record" \
    CALL_SHIM_PATHS=/run/trustvault/:/sys/block/ CALL_SHIM_FAIL_AT="$at" -- "$BIN_DIR/preinitgate"
  expect_eq "$?" 0 "status when call $at fails"
  [ -e "$marker" ] && fail "marker created when call $at fails"
  expect_eq "$(grep -c "open at exit" "$record")" 0 "descriptors left open when call $at fails"
  if [ "$at" = 4 ]; then
    expect_contains "$(cat "$PLATFORM_LOG_FILE")" "ERROR: : Failed to touch $marker" \
      "message when the marker cannot be opened"
  else
    expect_contains "$(cat "$PLATFORM_LOG_FILE")" "INFO: Not Booting from removable device. Quitting." \
      "an unreadable attribute counts as not removable (call $at)"
  fi
done
rm -f "$record"

finish
