#!/usr/bin/env bash
# The mount helpers and the mounting built-in collectors against real file systems, inside a private
# mount namespace. Each partition is a loop device over its own image, reached through a symbolic link
# under the name the partition rule gives (<tmp>/disk0 -> <tmp>/disk0p5), since the kernel reads no
# partition tables. The fixed drive, the volume-group listing and the identity tool are fakes first on
# PATH; the factory settings and serial-number files lie on tmpfs mounted over their directories.
# Argument: "ext4" (default) for everything on ext4, or "vfat" for a stick that only the third
# file-system type mounts.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
mode=${1:-ext4}
enter_private_mount_namespace "$@"
[ -e /dev/loop-control ] || skip "no loop devices"
grep -qw ext4 /proc/filesystems || skip "the kernel has no ext4"
if [ "$mode" = vfat ]; then
  grep -qw vfat /proc/filesystems || skip "the kernel has no vfat file system"
  command -v mkfs.vfat >/dev/null || skip "mkfs.vfat (dosfstools) missing"
fi

probe=$TEST_BIN_DIR/inspection_helpers_probe
. "$SOURCE_DIR/inspection/tests/script_helpers.sh"
make_mount_test_dir inspection_mount
mkdir "$dir/log"
fake sh "if [ \"\$2\" = '. /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;' ]; then
  cat '$dir/drive'; exit 0
fi
exec /bin/sh \"\$@\""
fake pvdisplay "printf '  \n'"
# The identity tool notes whether anything is still mounted while it runs.
fake tavrid "if grep -q ' $dir/tmp/' /proc/self/mounts; then echo mounted; else echo unmounted; fi >> '$dir/log/tavrid'
cat '$dir/identity'"

probe() {
  PATH="$dir/bin:$PATH" TMPDIR="$dir/tmp" INSPECTION_TEST_LOG="$dir/log" "$probe" "$@"
}
mounted_count() { grep -c " $dir/tmp/" /proc/self/mounts; }
use_drive() { printf '%s\n' "$dir/$1" > "$dir/drive"; }
if grep -qw vfat /proc/filesystems; then last_mount_error="Invalid argument (os error 22)"
else last_mount_error="No such device (os error 19)"; fi

if [ "$mode" = vfat ]; then
  partition "" "$dir/stick1" vfat
  mount_point=$(probe mount "$dir/stick1" | tr -d '"')
  expect_contains "$(grep " $mount_point " /proc/self/mounts)" " vfat rw" "stick mounted read-write as vfat"
  echo result > "$mount_point/prelvik.json" || fail "cannot write to the stick"
  probe unmount "$mount_point" > /dev/null || fail "unmounting the stick"
  expect_eq "$(mounted_count)" 0 "mounts left after unmounting the stick"
  finish
fi

# disk0: a release image root (partition 5) and a stateful partition (partition 1).
mkdir -p "$dir/root/etc" "$dir/root/usr/sbin"
cat > "$dir/root/etc/lsb-release" <<'EOF'
# release of the test image
RELEASE_NAME=Test OS
 RELEASE_BOARD = board-x
TRACK=stable=1
EOF
cat > "$dir/root/usr/sbin/tavrin-firmwareupdate" <<'EOF'
#!/bin/sh
echo "$*" > "$INSPECTION_TEST_LOG/updater"
cat <<'MANIFEST'
 {"model-a": {"host": {"versions": {"ro": "1.0"}, "keys": {"root": "b11d", "recovery": "c0de"}}},
  "model-b": {"host": {"keys": null}}}
MANIFEST
EOF
chmod 755 "$dir/root/usr/sbin/tavrin-firmwareupdate"
partition "$dir/root" "$dir/disk0p5" ext4
mkdir -p "$dir/state/dev_image/etc" "$dir/state/dev_image/bin" "$dir/state/unencrypted/import_extensions/extensions" \
  "$dir/state/unencrypted/dlc-factory-images/dlc2/package" "$dir/state/unencrypted/dlc-factory-images/dlc1/package"
touch "$dir/state/stateful.txt" "$dir/state/dev_image/etc/lsb-factory" \
  "$dir/state/unencrypted/import_extensions/extensions/a.bmq" "$dir/state/unencrypted/import_extensions/extensions/b.txt" \
  "$dir/state/unencrypted/dlc-factory-images/dlc1/package/dlc.img" \
  "$dir/state/unencrypted/dlc-factory-images/dlc2/package/dlc.img"
partition "$dir/state" "$dir/disk0p1" ext4
# disk1: a root file system without the release file; disk2: a partition no type mounts.
mkdir "$dir/bare"
partition "$dir/bare" "$dir/disk1p5" ext4
partition "" "$dir/disk2p5" none

use_drive disk0
out=$(probe collect release_image_info)
expect_eq "$?" 0 "release_image_info status"
expect_eq "$out" '{"RELEASE_BOARD":"board-x","RELEASE_NAME":"Test OS"}' "release_image_info value"
expect_eq "$(mounted_count)" 0 "mounts left by release_image_info"
expect_eq "$(ls "$dir/tmp" | wc -l)" 1 "mount points kept"

printf "SKU='1'\nCONFIG_INDEX='2'\nFIRMWARE_MANIFEST_KEY='model-a'\n" > "$dir/identity"
out=$(probe collect signing_keys)
expect_eq "$?" 0 "signing_keys status"
expect_eq "$out" '{"recovery":"c0de","root":"b11d"}' "signing_keys value"
expect_eq "$(cat "$dir/log/updater")" "--manifest" "updater arguments"
expect_eq "$(cat "$dir/log/tavrid")" "unmounted" "identity tool started after the unmount"
expect_eq "$(mounted_count)" 0 "mounts left by signing_keys"

printf "SKU='1'\n" > "$dir/identity"
out=$(probe collect signing_keys 2>&1)
expect_eq "$?" 1 "signing_keys status without a manifest key"
expect_eq "$out" "Error: Unable to get firmware manifest key from tavrid." "signing_keys without a manifest key"
expect_eq "$(mounted_count)" 0 "mounts left by signing_keys without a manifest key"

out=$(probe collect release_image_stateful_partition)
expect_eq "$?" 0 "release_image_stateful_partition status"
expect_eq "$out" '["dev_image","lost+found","stateful.txt","unencrypted","dev_image/bin","dev_image/etc",'\
'"unencrypted/import_extensions/extensions/a.bmq","unencrypted/dlc-factory-images/dlc1/package/dlc.img",'\
'"unencrypted/dlc-factory-images/dlc2/package/dlc.img"]' "release_image_stateful_partition value"
expect_eq "$(mounted_count)" 0 "mounts left by release_image_stateful_partition"

# Mounting read-write and read-only, and unmounting twice.
mount_point=$(probe mount "$dir/disk0p1" | tr -d '"')
expect_contains "$(grep " $mount_point " /proc/self/mounts)" " ext4 rw" "read-write mount"
echo written > "$mount_point/result.json" || fail "cannot write to a read-write mount"
probe unmount "$mount_point" > /dev/null || fail "unmount"
out=$(probe unmount "$mount_point" 2>&1)
expect_eq "$out" "Error: Failed to umount: Invalid argument (os error 22)" "second unmount"
mount_point=$(probe mount "$dir/disk0p1" ro | tr -d '"')
expect_eq "$(cat "$mount_point/result.json")" "written" "file kept on the partition"
touch "$mount_point/other" 2>/dev/null && fail "read-only mount is writable"
probe unmount "$mount_point" > /dev/null || fail "unmount of the read-only mount"

# A device that no file-system type accepts: the error of the vfat attempt, and nothing mounted.
use_drive disk2
out=$(probe collect release_image_info 2>&1)
expect_eq "$?" 1 "status when nothing mounts"
expect_eq "$out" "Error: Failed to mount: $last_mount_error" "error when nothing mounts"
expect_eq "$(mounted_count)" 0 "mounts left by a failed mount"

# A failure between mount and unmount returns at once and leaves the partition mounted.
use_drive disk1
out=$(probe collect release_image_info 2>&1)
expect_eq "$out" "Error: No such file or directory (os error 2)" "release file missing"
expect_eq "$(mounted_count)" 1 "partition left mounted after a failure"

# The fixed settings and serial-number files.
mount_tmpfs_over /mnt || { fail "cannot mount tmpfs over /mnt"; finish; }
out=$(probe usb_partition 2>&1)
expect_eq "$out" "Error: No such file or directory (os error 2)" "settings file missing"
mkdir -p /mnt/stateful_partition/dev_image/etc
printf 'FACTORY=1\nREAL_USB_DEV = "/dev/sdb3" # the stick\n' > /mnt/stateful_partition/dev_image/etc/lsb-factory
expect_eq "$(probe usb_partition)" '"/dev/sdb1"' "USB partition from the settings file"
mount_tmpfs_over /sys/firmware || { fail "cannot mount tmpfs over /sys/firmware"; finish; }
mkdir -p /sys/firmware/vpd/ro
printf 'S123\n' > /sys/firmware/vpd/ro/serial_number
expect_eq "$(probe serial_number)" '"S123\n"' "serial number kept untrimmed"

finish
