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

finish
