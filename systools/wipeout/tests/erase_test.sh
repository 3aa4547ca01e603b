#!/usr/bin/env bash
# wipeout in a private mount namespace: the cache-drop file is a bind-mounted stand-in, the erased
# files lie on tmpfs and on a loop-mounted ext4 image.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"

dir=$(mktemp -d /tmp/wipeout.XXXXXX)
trap 'umount -q "$dir/ext4" 2>/dev/null; rm -rf "$dir"' EXIT
export PLATFORM_LOG_FILE=$dir/syslog
drop=$dir/drop_caches
: > "$drop"
mount --bind "$drop" /proc/sys/vm/drop_caches || skip "cannot bind over /proc/sys/vm/drop_caches"
wipeout=$BIN_DIR/wipeout

# No files: usage status, nothing erased, caches not dropped.
err=$("$wipeout" --zero_out 2>&1)
expect_eq "$?" 64 "status without files"
expect_contains "$err" "WARNING:wipeout.cc(" "line header on standard error"
expect_contains "$err" "At least one file argument must be provided." "usage message"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "WARNING: At least one file argument" "system log"
expect_eq "$(cat "$drop")" "" "caches dropped without files"

# The first file cannot be erased: the second still is, the caches are dropped, status 74.
mkdir "$dir/files"
echo secret > "$dir/files/second"
"$wipeout" --zero_out "$dir/files/missing" "$dir/files/second" 2> "$dir/err"
expect_eq "$?" 74 "status when one erasure fails"
[ -e "$dir/files/second" ] && fail "second file not erased"
expect_eq "$(cat "$drop")" 3 "caches dropped after a failed erasure"
expect_contains "$(cat "$dir/err")" "$dir/files/missing" "failure names the first file"

# A loop-mounted ext4 file system: the zero path overwrites the blocks on the device; the secure
# discard fails there (a loop device offers none) and keeps the file.
image=$dir/ext4.img
truncate -s 16M "$image"
mkfs.ext4 -q -F "$image" || skip "mkfs.ext4 failed"
mkdir "$dir/ext4"
mount -o loop "$image" "$dir/ext4" || skip "cannot loop-mount an ext4 image"
pattern="WIPEOUT-PATTERN-$RANDOM$RANDOM"
for name in zeroed discarded kept; do
  for _ in $(seq 2000); do echo "$pattern-$name"; done > "$dir/ext4/$name"
done
sync

: > "$drop"
"$wipeout" "$dir/ext4/discarded" 2> "$dir/err"
expect_eq "$?" 74 "status of a secure erase on a loop device"
[ -e "$dir/ext4/discarded" ] || fail "file removed although its secure erase failed"
expect_contains "$(cat "$dir/err")" "Secure discard failed for $dir/ext4/discarded" \
  "secure discard failure"
expect_eq "$(cat "$drop")" 3 "caches dropped after a failed secure erase"

: > "$drop"
"$wipeout" --zero_out "$dir/ext4/zeroed" 2> "$dir/err"
expect_eq "$?" 0 "status of the zero path"
expect_eq "$(cat "$dir/err")" "" "standard error of a successful run"
[ -e "$dir/ext4/zeroed" ] && fail "zeroed file still present"
expect_eq "$(cat "$drop")" 3 "caches dropped after success"
umount "$dir/ext4"
grep -qa "$pattern-zeroed" "$image" && fail "zeroed content still on the device"
grep -qa "$pattern-kept" "$image" || fail "untouched content not found on the device"

# Dropping the caches fails: status 74 although the erasure succeeded.
echo x > "$dir/files/third"
mount -o remount,bind,ro /proc/sys/vm/drop_caches || skip "cannot make the bind read-only"
"$wipeout" --zero_out "$dir/files/third" 2> "$dir/err"
expect_eq "$?" 74 "status when dropping the caches fails"
[ -e "$dir/files/third" ] && fail "third file not erased"
expect_contains "$(cat "$dir/err")" "Failed to drop caches" "cache drop failure"

finish
