#!/usr/bin/env bash
# wipeout in a private mount namespace: the cache-drop file is a bind-mounted stand-in, the erased
# files lie on tmpfs and on an ext4 image behind a loop device. A preloaded shim (erase_shim.c)
# records every call on the files, the device and the cache-drop file, serves secure discards as a
# device that offers them, appends to a file while it is zeroed, and makes each call fail in turn.
# After every run the image itself is searched for the erased content. Some runs are made as other
# users, and one on a FUSE file system whose answers to SEEK_DATA go backwards.
set -u
. "$SOURCE_DIR/testing/script_lib.sh"
enter_private_mount_namespace "$@"
command -v chattr >/dev/null || skip "chattr is not installed"
command -v filefrag >/dev/null || skip "filefrag is not installed"
command -v setpriv >/dev/null || skip "setpriv is not installed"
command -v mkfs.xfs >/dev/null || skip "mkfs.xfs is not installed"
setpriv --reuid=65534 --regid=65534 --clear-groups -- unshare -Ur true 2>/dev/null ||
  skip "user namespaces are unavailable"
[ -c /dev/fuse ] || skip "FUSE is unavailable (no /dev/fuse)"

dir=$(mktemp -d /tmp/wipeout.XXXXXX)
chmod 711 "$dir"  # reachable by the runs made as other users
loop=
xfs_loop=
swap=
cleanup() {
  umount -q "$dir/fuse" "$dir/overlay/merged" "$dir/files/mount-point" "$dir/xfs" 2>/dev/null
  [ -n "$swap" ] && swapoff "$swap" 2>/dev/null
  [ -d "$dir/ext4" ] && chattr -R -i -a "$dir/ext4" 2>/dev/null
  umount -q -R "$dir/ext4" 2>/dev/null
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  [ -n "$xfs_loop" ] && losetup -d "$xfs_loop" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export PLATFORM_LOG_FILE=$dir/syslog
drop=$dir/drop_caches
record=$dir/record
: > "$drop"
: > "$record"
: > "$PLATFORM_LOG_FILE"
chmod 666 "$drop" "$record" "$PLATFORM_LOG_FILE"
mount --bind "$drop" /proc/sys/vm/drop_caches || skip "cannot bind over /proc/sys/vm/drop_caches"
wipeout=$BIN_DIR/wipeout

# wipeout with the shim; standard error in $dir/err, the transcript in $record, status in $status.
# Extra environment for the shim goes first: run_shimmed ERASE_SHIM_FAIL_AT=3 -- args...
# The command in the array "as" (none by default) runs it, for example as another user.
as=()
run_shimmed() {
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  : > "$record"
  : > "$drop"
  "${as[@]}" env ERASE_SHIM_RECORD="$record" ERASE_SHIM_ROOT="$dir/" "${env[@]}" \
    LD_PRELOAD="$TEST_BIN_DIR/libwipeout_erase_shim.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    timeout 60 "$wipeout" "$@" 2> "$dir/err"
  status=$?
}

# ---- tool level: arguments, the loop over files, the cache drop (tmpfs: no secure discard) ----

# No files: usage status, nothing erased, caches not dropped.
err=$("$wipeout" --zero_out 2>&1)
expect_eq "$?" 64 "status without files"
expect_contains "$err" "WARNING:wipeout.cc(" "line header on standard error"
expect_contains "$err" "At least one file argument must be provided." "usage message"
expect_contains "$(cat "$PLATFORM_LOG_FILE")" "WARNING: At least one file argument" "system log"
expect_eq "$(cat "$drop")" "" "caches dropped without files"

# Files that cannot be erased, the FIFO among them, fail in turn while the loop goes on: the others
# are erased, the caches dropped once, status 74. A FIFO never blocks the run.
mkdir "$dir/files"
mkfifo "$dir/files/fifo"
mkdir "$dir/files/subdir"
echo target > "$dir/files/target"
ln -s target "$dir/files/link"
for mode in --zero_out --nozero_out; do
  printf 'second\n' > "$dir/files/second"
  printf 'third\n' > "$dir/files/third"
  : > "$drop"
  timeout 20 "$wipeout" "$mode" "$dir/files/missing" "$dir/files/fifo" "$dir/files/second" \
    "$dir/files/subdir" "$dir/files/link" "$dir/files/third" 2> "$dir/err"
  expect_eq "$?" 74 "status when some erasures fail ($mode)"
  expect_eq "$(cat "$drop")" 3 "caches dropped after failed erasures ($mode)"
  for name in missing fifo subdir link; do
    expect_contains "$(cat "$dir/err")" "$dir/files/$name" "failure names $name ($mode)"
  done
  [ -p "$dir/files/fifo" ] && [ -d "$dir/files/subdir" ] && [ -L "$dir/files/link" ] ||
    fail "a refused path was changed ($mode)"
  expect_eq "$(cat "$dir/files/target")" target "target of the link ($mode)"
  if [ "$mode" = --zero_out ]; then
    [ -e "$dir/files/second" ] || [ -e "$dir/files/third" ] && fail "files not erased ($mode)"
  else  # tmpfs has no block device beneath: nothing is erased or removed
    expect_eq "$(cat "$dir/files/second" "$dir/files/third")" "second
third" "files kept by a failed secure erase"
    expect_contains "$(cat "$dir/err")" "No block device found beneath $dir/files/second" \
      "secure erase on tmpfs"
  fi
done

# An empty file has no blocks to discard: both ways remove it.
for mode in --zero_out --nozero_out; do
  : > "$dir/files/empty"
  "$wipeout" "$mode" "$dir/files/empty" 2> "$dir/err"
  expect_eq "$?" 0 "status for an empty file ($mode)"
  [ -e "$dir/files/empty" ] && fail "empty file kept ($mode)"
done

# Dropping the caches fails: status 74 although the erasure succeeded.
echo x > "$dir/files/third"
mount -o remount,bind,ro /proc/sys/vm/drop_caches || skip "cannot make the bind read-only"
"$wipeout" --zero_out "$dir/files/third" 2> "$dir/err"
expect_eq "$?" 74 "status when dropping the caches fails"
[ -e "$dir/files/third" ] && fail "third file not erased"
expect_contains "$(cat "$dir/err")" "Failed to drop caches" "cache drop failure"
mount -o remount,bind,rw /proc/sys/vm/drop_caches || skip "cannot make the bind writable again"

# A file system whose answer to SEEK_DATA goes backwards: the zero-write fails at once with an
# input/output error instead of writing the same range for ever, and keeps the file.
mkdir "$dir/fuse"
"$TEST_BIN_DIR/wipeout_backward_seek_fs" "$dir/fuse" "$dir/fuse_writes" &
wait_until mountpoint -q "$dir/fuse" || skip "cannot mount a FUSE file system"
timeout 20 "$wipeout" --zero_out "$dir/fuse/data" 2> "$dir/err"
expect_eq "$?" 74 "status when SEEK_DATA goes backwards"
expect_contains "$(cat "$dir/err")" "Failed to find the data of $dir/fuse/data: Input/output error" \
  "message when SEEK_DATA goes backwards"
expect_eq "$(cat "$dir/fuse_writes")" "write 0 4096" "writes when SEEK_DATA goes backwards"
[ -e "$dir/fuse/data" ] || fail "file removed although SEEK_DATA went backwards"
umount "$dir/fuse"

# ---- an ext4 file system on a loop device ----

image=$dir/ext4.img
truncate -s 16M "$image"
mkfs.ext4 -q -F -b 4096 "$image" || skip "mkfs.ext4 failed"
loop=$(losetup --find --show "$image") || skip "no loop device"
mkdir "$dir/ext4"
mount "$loop" "$dir/ext4" || skip "cannot mount an ext4 image"
m=$dir/ext4
# An xfs file system, whose files can share blocks.
xfs_image=$dir/xfs.img
truncate -s 300M "$xfs_image"
mkfs.xfs -q -f "$xfs_image" || skip "mkfs.xfs failed"
xfs_loop=$(losetup --find --show "$xfs_image") || skip "no loop device"
mkdir "$dir/xfs"
mount "$xfs_loop" "$dir/xfs" || skip "cannot mount an xfs image"
loop_major_minor=$(printf '%d:%d' "0x$(stat -c %t "$loop")" "0x$(stat -c %T "$loop")")
# What the device holds now, as the erased content would be found there.
# (Lines of the image end at its zero bytes, so that a search never scans a 16 MiB line.)
on_device() { sync -f "$m"; LC_ALL=C grep -qazF -- "$1" "$image"; }

pattern="WIPEOUT-PATTERN-$RANDOM$RANDOM"
# make_file <name>: 8 KiB of data at the start, a hole to 3 MiB, then 1 MiB and 100 bytes of data
# up to the end (larger than one write chunk, its last block partly used). Every line carries a
# marker of its own, ${marker[<name>]}, that no earlier file held.
declare -A marker=()
serial=0
make_file() {
  local f=$m/$1
  rm -f "$f"
  serial=$((serial + 1))
  marker[$1]="$pattern-$1-#$serial#"
  yes "${marker[$1]}" | head -c 8192 > "$f"
  yes "${marker[$1]}" | head -c $((1048576 + 100)) |
    dd of="$f" bs=4096 seek=768 conv=notrunc status=none
  sync -f "$m"
}
# The file's extents as "<physical byte> <length in bytes>" lines, from filefrag.
extents_of() {
  filefrag -e "$1" | awk -F'[:.]+' '/^ *[0-9]+:/ {
    gsub(/ /, "", $5); gsub(/ /, "", $4); gsub(/ /, "", $6)
    printf "%d %d\n", $4 * 4096, $6 * 4096 }'
}

flags_dir="O_RDONLY|O_NONBLOCK|O_DIRECTORY|O_CLOEXEC"
# The checks both ways make before they touch the file: its directory opened, a look at its name
# there, then the very file looked at reopened (write-only for the secure erase, for reading and
# writing for the zero-write, which reads its zeros back) and checked.
opening() {  # <file> <access mode>
  cat <<EOF
open $m $flags_dir
openat $1 O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_PATH
statx $1
statx $m
faccessat $m/. 3
ioctl $m FS_IOC_GETFLAGS
reopen $1 $2|O_NONBLOCK|O_NOCTTY|O_CLOEXEC
fstat $1
close $1
EOF
}
# The removal: the name in the directory held open still names the erased file.
removing() {
  cat <<EOF
fstatat $1
unlinkat $1
close $1
close $m
EOF
}
dropping() {
  cat <<EOF
sync
open /proc/sys/vm/drop_caches O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC
write /proc/sys/vm/drop_caches 3
close /proc/sys/vm/drop_caches
EOF
}

# Whole transcript, secure erase: the checks, the block map, the device, one secure discard per
# extent with its byte range, then the removal, then the cache drop.
make_file secure
make_file kept
kept_sum=$(md5sum < "$m/kept")
extents=$(extents_of "$m/secure")
[ "$(echo "$extents" | wc -l)" -ge 2 ] || fail "the file has no hole: $extents"
run_shimmed ERASE_SHIM_SECDISCARD=1 -- "$m/secure"
expect_eq "$status" 0 "status of a secure erase"
expect_eq "$(cat "$dir/err")" "" "standard error of a secure erase"
expected=$(
  opening "$m/secure" O_WRONLY
  echo "ioctl $m/secure FS_IOC_FIEMAP 0"
  echo "open /sys/dev/block/$loop_major_minor/uevent O_RDONLY|O_CLOEXEC"
  echo "close /sys/dev/block/$loop_major_minor/uevent"
  echo "open $loop O_WRONLY|O_CLOEXEC"
  echo "fstat $loop"
  echo "$extents" | while read -r start length; do
    echo "ioctl $loop BLKSECDISCARD $start $length"
  done
  echo "fstat $m/secure"
  echo "ioctl $m/secure FS_IOC_FIEMAP 0"
  echo "close $loop"
  removing "$m/secure"
  dropping
)
expect_eq "$(cat "$record")" "$expected" "transcript of a secure erase"
expect_eq "$(cat "$drop")" 3 "caches dropped after a secure erase"
[ -e "$m/secure" ] && fail "securely erased file still present"
on_device "${marker[secure]}" && fail "securely erased content still on the device"
on_device "${marker[kept]}" || fail "other file's content gone from the device"
expect_eq "$(md5sum < "$m/kept")" "$kept_sum" "other file after a secure erase"

# Whole transcript, zero-write: zeros over the two data ranges only (the hole stays a hole), in
# chunks of at most 1 MiB, synced, then the removal.
make_file zeroed
used_before=$(df --output=used "$m" | tail -n 1)
run_shimmed -- --zero_out "$m/zeroed"
expect_eq "$status" 0 "status of a zero-write"
expect_eq "$(cat "$dir/err")" "" "standard error of a zero-write"
size=$((3145728 + 1048576 + 100))
# One walk over the data of a file from make_file, up to <end>, with one call per range or chunk
# of at most 1 MiB: pwrite to write zeros, pread to read them back.
walking() {  # <file> <call> <end>
  cat <<EOF
lseek $1 SEEK_DATA 0 = 0
lseek $1 SEEK_HOLE 0 = 8192
$2 $1 0 8192
lseek $1 SEEK_DATA 8192 = 3145728
lseek $1 SEEK_HOLE 3145728 = $3
$2 $1 3145728 1048576
$2 $1 4194304 $(($3 - 4194304))
EOF
}
expected=$(
  opening "$m/zeroed" O_RDWR
  walking "$m/zeroed" pwrite "$size"
  echo "fstat $m/zeroed"
  echo "fdatasync $m/zeroed"
  walking "$m/zeroed" pread "$size"
  echo "fstat $m/zeroed"
  removing "$m/zeroed"
  dropping
)
expect_eq "$(cat "$record")" "$expected" "transcript of a zero-write"
[ -e "$m/zeroed" ] && fail "zeroed file still present"
on_device "${marker[zeroed]}" && fail "zeroed content still on the device"
expect_eq "$(md5sum < "$m/kept")" "$kept_sum" "other file after a zero-write"

# A secure erase on the plain loop device, which offers no secure discard: the file stays.
make_file plain
run_shimmed -- "$m/plain"
expect_eq "$status" 74 "status of a secure erase without device support"
[ -e "$m/plain" ] || fail "file removed although its secure erase failed"
expect_contains "$(cat "$dir/err")" "Secure discard failed for $m/plain" "secure discard failure"
expect_eq "$(cat "$drop")" 3 "caches dropped after a failed secure erase"
grep -q "^unlink" "$record" && fail "unlink after a failed secure discard"
rm -f "$m/plain"

# A large sparse file holding 4 KiB on this 16 MiB file system: only its data is overwritten, so
# the file system does not fill up.
rm -f "$m/kept"
truncate -s 200M "$m/sparse"
marker[sparse]="$pattern-sparse"
yes "${marker[sparse]}" | head -c 4096 | dd of="$m/sparse" bs=4096 seek=25000 conv=notrunc status=none
sync
used_before=$(df --output=used "$m" | tail -n 1)
run_shimmed -- --zero_out "$m/sparse"
expect_eq "$status" 0 "status for a large sparse file"
expect_eq "$(grep -c '^pwrite' "$record")" 1 "writes for a sparse file holding one block"
expect_contains "$(cat "$record")" "pwrite $m/sparse 102400000 4096" "write over the one block"
[ -e "$m/sparse" ] && fail "sparse file still present"
on_device "${marker[sparse]}" && fail "sparse file's content still on the device"
[ "$(df --output=used "$m" | tail -n 1)" -le "$used_before" ] || fail "sparse file's holes were filled"

# A file in more extents (70) than one call maps (64): the map is read in batches, each from the
# end of the last extent so far, and every extent is discarded.
marker[fragmented]="$pattern-fragmented"
for _ in $(seq 70); do
  printf '%-4095s\n' "${marker[fragmented]}"
  printf '\0%.0s' {1..4096}
done | dd of="$m/fragmented" bs=4096 conv=sparse status=none
sync -f "$m"
extents=$(extents_of "$m/fragmented")
expect_eq "$(echo "$extents" | wc -l)" 70 "extents of the fragmented file"
run_shimmed ERASE_SHIM_SECDISCARD=1 -- "$m/fragmented"
expect_eq "$status" 0 "status of a secure erase of a fragmented file"
expect_eq "$(grep FS_IOC_FIEMAP "$record")" "$(for _ in 1 2; do
  echo "ioctl $m/fragmented FS_IOC_FIEMAP 0"
  echo "ioctl $m/fragmented FS_IOC_FIEMAP $((127 * 4096))"
done)" "block map calls for a fragmented file"
expect_eq "$(grep "^ioctl $loop BLKSECDISCARD" "$record" | cut -d' ' -f4,5 | sort)" \
  "$(echo "$extents" | sort)" "discards of a fragmented file"
[ -e "$m/fragmented" ] && fail "fragmented file still present"
on_device "${marker[fragmented]}" && fail "fragmented file's content still on the device"

# A file that shares its blocks with a copy is refused: discarding them would destroy the copy,
# and removing the file would not free them. Nothing is discarded and both stay whole.
x=$dir/xfs
marker[shared]="$pattern-shared"
yes "${marker[shared]}" | head -c 65536 > "$x/shared"
cp --reflink=always "$x/shared" "$x/copy" || fail "cannot share blocks on xfs"
sync -f "$x"
run_shimmed ERASE_SHIM_SECDISCARD=1 -- "$x/shared"
expect_eq "$status" 74 "status of a secure erase of a file sharing its blocks"
expect_contains "$(cat "$dir/err")" "The blocks of $x/shared cannot be discarded one by one" \
  "message for a file sharing its blocks"
grep "BLKSECDISCARD" "$record" && fail "blocks shared with another file were discarded"
[ -e "$x/shared" ] || fail "a file sharing its blocks was removed"
cmp -s "$x/shared" "$x/copy" || fail "a file sharing its blocks, or its copy, changed"
sync -f "$x"
LC_ALL=C grep -qazF -- "${marker[shared]}" "$xfs_image" || fail "shared blocks destroyed"
umount "$x"

# The command runs as root of a new user namespace where the user ids and group ids up to the
# counts given (by default 0 to 65535) stand for themselves:
# in-mapped-namespace [--users <count>] [--groups <count>] <command>...
cat > "$dir/in-mapped-namespace" <<'EOF'
#!/usr/bin/env bash
users=65536 groups=65536
[ "$1" = --users ] && users=$2 && shift 2
[ "$1" = --groups ] && groups=$2 && shift 2
rm -f "$0.go"
mkfifo "$0.go"
unshare --user -- sh -c 'read _ < "$0.go"; exec "$@"' "$0" "$@" &
pid=$!
for _ in $(seq 500); do
  [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
  sleep 0.01
done
echo "0 0 $users" > "/proc/$pid/uid_map" && echo "0 0 $groups" > "/proc/$pid/gid_map" || kill "$pid"
echo go > "$0.go"
wait "$pid"
EOF
chmod 755 "$dir/in-mapped-namespace"

# Files that cannot be removed, or whose blocks would stay in use after the removal, are refused
# before any block is touched, in both ways, even where the device offers secure discard:
# immutable, append-only, in an immutable or append-only directory, on a read-only mount, with a
# second name, a mount point (a file bound over itself or over another file of this file system,
# also where the kernel does not report mount roots or mount ids, as before 5.8, or a file bound
# onto another file system), reached through an overlay whose lower layer holds it, and in a sticky
# directory where the caller owns neither the file nor the directory and may not override (another
# user; root without CAP_FOWNER; root of a user namespace where the file's owner or group has no
# id).
mkdir "$m/locked"
# name | how it is made unremovable (it may set the path given, target, the command that runs
# wipeout, as, and settings of the shim, shim) | how it is made removable again | the ways it is
# erased (both when empty; one where both share the step that refuses)
while IFS='|' read -r name lock unlock modes; do
  for mode in ${modes:---zero_out --nozero_out}; do
    mkdir -p "$m/locked"
    make_file "locked/$name"
    victim=$m/locked/$name
    target=$victim
    shim=()
    eval "$lock" || fail "cannot lock $name"
    run_shimmed ERASE_SHIM_SECDISCARD=1 "${shim[@]}" -- "$mode" "$target"
    as=()
    eval "$unlock"
    expect_eq "$status" 74 "status for $name ($mode)"
    [ -e "$victim" ] || fail "$name removed ($mode)"
    on_device "${marker[locked/$name]}" || fail "$name's content destroyed ($mode)"
    grep -E "^(ioctl .*BLKSECDISCARD|pwrite|unlink)" "$record" && fail "$name touched ($mode)"
    expect_eq "$(cat "$drop")" 3 "caches dropped for $name ($mode)"
    grep -q "^open at exit" "$record" && fail "descriptor left open for $name ($mode)"
    rm -f "$victim"
  done
done <<'TABLE'
immutable|chattr +i "$victim"|chattr -i "$victim"
append-only|chattr +a "$victim"|chattr -a "$victim"
in-immutable-dir|chattr +i "$m/locked"|chattr -i "$m/locked"
in-append-only-dir|chattr +a "$m/locked"|chattr -a "$m/locked"
read-only-mount|mount -o remount,ro "$m"|mount -o remount,rw "$m"
second-name|ln "$victim" "$m/second-name"|rm "$m/second-name"
bound-over-itself|mount --bind "$victim" "$victim"|umount "$victim"
bound-over-itself-no-mount-id|mount --bind "$victim" "$victim"; shim=(ERASE_SHIM_STATX=no-mount-id)|umount "$victim"|--nozero_out
bound-over-a-sibling-no-mount-root|: > "$m/locked/sibling"; mount --bind "$victim" "$m/locked/sibling"; target=$m/locked/sibling; shim=(ERASE_SHIM_STATX=no-mount-root)|umount "$m/locked/sibling"; rm "$m/locked/sibling"|--zero_out
bound-over-a-sibling-no-mount-id|: > "$m/locked/sibling"; mount --bind "$victim" "$m/locked/sibling"; target=$m/locked/sibling; shim=(ERASE_SHIM_STATX=no-mount-id)|umount "$m/locked/sibling"; rm "$m/locked/sibling"|--zero_out
bound-onto-another-fs|: > "$dir/files/mount-point"; mount --bind "$victim" "$dir/files/mount-point"; target=$dir/files/mount-point|umount "$dir/files/mount-point"
in-lower-layer|mkdir -p "$dir/overlay/upper" "$dir/overlay/work" "$dir/overlay/merged"; mount -t overlay overlay -o "lowerdir=$m/locked,upperdir=$dir/overlay/upper,workdir=$dir/overlay/work" "$dir/overlay/merged"; target=$dir/overlay/merged/$name|umount "$dir/overlay/merged"; if [ -e "$dir/overlay/upper/$name" ]; then fail "$name copied up ($mode)"; fi; rm -rf "$dir/overlay"
another-users-in-sticky-dir|chmod 1777 "$m/locked"; chown 1000 "$victim"; chmod 666 "$victim"; as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)|chmod 755 "$m/locked"
in-sticky-dir-without-fowner|chmod 1777 "$m/locked"; chown 1001 "$m/locked"; chown 1000 "$victim"; as=(setpriv --inh-caps=-fowner --bounding-set=-fowner --)|chmod 755 "$m/locked"; chown 0 "$m/locked"
another-users-in-sticky-dir-in-user-namespace|chmod 1777 "$m/locked"; chown 1000 "$victim"; chmod 666 "$victim"; as=(setpriv --reuid=65534 --regid=65534 --clear-groups -- unshare -Ur)|chmod 755 "$m/locked"|--zero_out
another-groups-in-sticky-dir-in-user-namespace|chmod 1777 "$m/locked"; chown 1001 "$m/locked"; chown 1000:1000 "$victim"; chmod 666 "$victim"; as=("$dir/in-mapped-namespace" --users 4294967295 --groups 1000)|chmod 755 "$m/locked"; chown 0 "$m/locked"|--zero_out
TABLE

# A swap file in use: the kernel holds its blocks and it cannot be removed, so both ways refuse it
# before any block is touched. Swap is the whole machine's: the file is small and in use for the
# two runs only.
swap="$m/locked/swap file"  # /proc/swaps writes its blank as an escape
dd if=/dev/zero of="$swap" bs=4096 count=64 status=none
chmod 600 "$swap"
mkswap -q "$swap" >/dev/null || fail "cannot make a swap file"
swap_sum=$(md5sum < "$swap")
if swapon "$swap" 2>/dev/null; then
  for mode in --zero_out --nozero_out; do
    run_shimmed ERASE_SHIM_SECDISCARD=1 -- "$mode" "$swap"
    expect_eq "$status" 74 "status for a swap file in use ($mode)"
    expect_contains "$(cat "$dir/err")" "Cannot remove $swap: it is a swap file in use" \
      "message for a swap file in use ($mode)"
    grep -E "^(ioctl .*BLKSECDISCARD|pwrite|unlink)" "$record" && fail "swap file touched ($mode)"
    expect_eq "$(md5sum < "$swap")" "$swap_sum" "swap file ($mode)"
  done
  swapoff "$swap" || fail "cannot stop using the swap file"
else
  echo "note: swapon fails here; the swap file row was not run"
fi
rm -f "$swap"
swap=


# Callers who may erase a file in a sticky directory: the owner of the file, the owner of the
# directory, a caller that may override (root; root of a user namespace where the owners have ids),
# also where the kernel does not report mount roots or mount ids.
# caller | owner of the file | owner of the directory | the command that runs wipeout | settings of
# the shim
while IFS='|' read -r who file_owner dir_owner how setting; do
  make_file "locked/sticky"
  chown "$file_owner" "$m/locked/sticky"
  chmod 666 "$m/locked/sticky"
  chown "$dir_owner" "$m/locked"
  chmod 1777 "$m/locked"
  eval "as=($how)"
  run_shimmed $setting -- --zero_out "$m/locked/sticky"
  as=()
  chmod 755 "$m/locked"
  chown 0 "$m/locked"
  expect_eq "$status" 0 "status in a sticky directory as $who (directory of $dir_owner)"
  [ -e "$m/locked/sticky" ] && fail "file kept in a sticky directory as $who (directory of $dir_owner)"
  on_device "${marker[locked/sticky]}" && fail "content left in a sticky directory as $who"
done <<'TABLE'
root|1000|1001||
root, a file of nobody|65534|1001||
the file's owner|1000|1001|setpriv --reuid=1000 --regid=1000 --clear-groups --|
the directory's owner|1000|1001|setpriv --reuid=1001 --regid=1001 --clear-groups --|
the namespace's root|1000|1001|"$dir/in-mapped-namespace"|
root, no mount roots reported|1000|1001||ERASE_SHIM_STATX=no-mount-root
root, no mount ids reported|1000|1001||ERASE_SHIM_STATX=no-mount-id
TABLE

# A file that ends in a hole, appended to while it is zeroed (after the second write, and after the
# last one): the data found past the size first taken is left for the next pass, the size is taken
# again after the last write and what was added is zeroed too, then the file is synced and
# removed. One that grows at every write outruns the erasure: it fails and is kept.
make_file growing
size=$((4194304 + 65536))
truncate -s "$size" "$m/growing"
added="$pattern-added-#$serial#"
length=$((${#added} + 1))
run_shimmed ERASE_SHIM_GROW_AT=2 ERASE_SHIM_GROW_COUNT=2 ERASE_SHIM_GROW_TEXT="$added" -- \
  --zero_out "$m/growing"
expect_eq "$status" 0 "status of a zero-write of a growing file"
expected=$(
  opening "$m/growing" O_RDWR
  cat <<EOF
lseek $m/growing SEEK_DATA 0 = 0
lseek $m/growing SEEK_HOLE 0 = 8192
pwrite $m/growing 0 8192
lseek $m/growing SEEK_DATA 8192 = 3145728
lseek $m/growing SEEK_HOLE 3145728 = 4198400
pwrite $m/growing 3145728 1048576
append $m/growing $length
pwrite $m/growing 4194304 4096
append $m/growing $length
lseek $m/growing SEEK_DATA 4198400 = $size
fstat $m/growing
lseek $m/growing SEEK_DATA $size = $size
lseek $m/growing SEEK_HOLE $size = $((size + 2 * length))
pwrite $m/growing $size $((2 * length))
fstat $m/growing
fdatasync $m/growing
EOF
  walking "$m/growing" pread 4198400
  cat <<EOF
lseek $m/growing SEEK_DATA 4198400 = $size
lseek $m/growing SEEK_HOLE $size = $((size + 2 * length))
pread $m/growing $size $((2 * length))
fstat $m/growing
EOF
  removing "$m/growing"
  dropping
)
expect_eq "$(cat "$record")" "$expected" "transcript of a zero-write of a growing file"
[ -e "$m/growing" ] && fail "growing file still present"
on_device "$added" && fail "what was added during the zero-write is still on the device"
on_device "${marker[growing]}" && fail "growing file's content still on the device"
make_file growing
run_shimmed ERASE_SHIM_GROW_AT=1 ERASE_SHIM_GROW_COUNT=1000000 ERASE_SHIM_GROW_TEXT="$added" -- \
  --zero_out "$m/growing"
expect_eq "$status" 74 "status of a zero-write of a file that never stops growing"
[ -e "$m/growing" ] || fail "a file that never stops growing was removed"
expect_contains "$(cat "$dir/err")" "Failed to overwrite $m/growing: it keeps growing" \
  "message for a file that never stops growing"
[ "$(grep -c '^pwrite' "$record")" -le 8 ] || fail "writes go on while the file grows"
rm -f "$m/growing"

# ---- the path and the file changing while they are erased ----
# A hook of the shim runs right after the first write of the zero-write, or the first secure
# discard (or the first read of the zeros read back), as another process would meanwhile:
# - uid 1000 moves away the directory of its own file, which root erases, and puts a link to a
#   root-only directory in its place: the file erased is the file removed, and root's file of the
#   same name is untouched;
# - an application saves a new file over the name (a temporary file renamed over it): the erased
#   file is gone with its content, the new one is kept, and the erasure fails;
# - a writer rewrites the file in place or appends to it: it is erased again, and nothing of it is
#   left (also where it rewrites what was just read back as zeros); one that writes after every
#   write or discard outruns the erasure, which fails and keeps the file.
# The run ends 0 only when the file removed is the file erased, with nothing of it on the device.
mkdir -p "$m/home/u" "$m/sys" "$dir/hooks"
chown -R 1000:1000 "$m/home/u"
chmod 700 "$m/sys"
victim=$m/home/u/d/f
secret="$pattern-SECRET-REWRITTEN-IN-PLACE"
new_text="$pattern-NEW-FILE"
cat > "$dir/hooks/swap" <<EOF
cd "$m/home/u" && setpriv --reuid=1000 --regid=1000 --clear-groups -- sh -c 'mv d d.old && ln -s "$m/sys" d'
EOF
cat > "$dir/hooks/rename" <<EOF
echo "$new_text" > "$m/home/u/d/.new" && mv "$m/home/u/d/.new" "$victim"
EOF
# The writers sync what they wrote, so that it reaches the device while the file is erased.
cat > "$dir/hooks/rewrite" <<EOF
printf %s "$secret" | dd of="$victim" conv=notrunc,fsync status=none
EOF
cat > "$dir/hooks/append" <<EOF
yes "$secret" | head -n 200 | dd of="$victim" oflag=append conv=notrunc,fsync status=none
EOF
# What must hold after each run, besides root's file.
erased() {  # <where the erased file was left>
  [ -e "$1" ] && fail "erased file kept when $name ($mode)"
  on_device "${marker[home/u/d/f]}" && fail "content left when $name ($mode)"
  on_device "$secret" && fail "what the writer wrote is left when $name ($mode)"
}
moved_and_erased() { erased "$m/home/u/d.old/f"; }
replaced() {
  erased "$m/home/u/d/.new"
  expect_eq "$(cat "$victim")" "$new_text" "new file when $name ($mode)"
  expect_contains "$(cat "$dir/err")" "Cannot remove $victim: it no longer names the file that was erased" \
    "message when $name ($mode)"
}
outrun() {
  [ -e "$victim" ] || fail "file removed when $name ($mode)"
  grep -qE "Failed to (overwrite|discard the blocks of) $victim: it keeps changing" \
    "$dir/err" || fail "message when $name ($mode): $(cat "$dir/err")"
  [ "$(grep -cE "^(pwrite|ioctl .*BLKSECDISCARD)" "$record")" -le 16 ] ||
    fail "the erasure goes on when $name ($mode)"
}
make_file sys/f
root_sum=$(md5sum < "$m/sys/f")
# name | hook | how many times it runs | status | check | the ways it is erased (both when empty) |
# the call it follows (when empty, the way's first write or discard)
while IFS='|' read -r name hook count want check modes call; do
  for mode in ${modes:---zero_out --nozero_out}; do
    rm -rf "$m/home/u/d" "$m/home/u/d.old"
    mkdir "$m/home/u/d"
    make_file home/u/d/f
    chown -R 1000:1000 "$m/home/u/d"
    after=${call:-pwrite}
    [ -z "$call" ] && [ "$mode" = --nozero_out ] && after="ioctl $loop BLKSECDISCARD"
    run_shimmed ERASE_SHIM_SECDISCARD=1 ERASE_SHIM_HOOK="sh $dir/hooks/$hook" \
      ERASE_SHIM_HOOK_CALL="$after" ERASE_SHIM_HOOK_COUNT="$count" -- "$mode" "$victim"
    expect_eq "$status" "$want" "status when $name ($mode)"
    expect_eq "$(grep ^hook "$record" | sort -u)" hook "the hook when $name ($mode)"
    expect_eq "$(md5sum < "$m/sys/f")" "$root_sum" "root's file when $name ($mode)"
    on_device "${marker[sys/f]}" || fail "root's file destroyed when $name ($mode)"
    grep -q "^open at exit" "$record" && fail "descriptor left open when $name ($mode)"
    eval "$check"
  done
done <<'TABLE'
the directory is swapped for a link|swap|1|0|moved_and_erased
a new file is renamed over the name|rename|1|74|replaced
the file is rewritten in place|rewrite|1|0|erased "$victim"
the file is appended to|append|1|0|erased "$victim"|--nozero_out
the file is rewritten while it is read back|rewrite|1|0|erased "$victim"|--zero_out|pread
the file is rewritten after every write|rewrite|1000|74|outrun|--zero_out
the file is appended to after every discard|append|1000|74|outrun|--nozero_out
TABLE
rm -rf "$m/home" "$m/sys"

# ---- every failure point ----
# From a good run's transcript, each call fails in turn: the status is never 0, the file stays
# whenever the failure comes before its removal, its content stays on the device whenever the
# failure comes before the first discard or write, the caches are dropped unless their own step
# failed, and no descriptor is left open. A call is named by its first three words and its place
# among the calls so named, as the file made again for each run may lie in other extents: of the
# secure discards, whose number follows the extents, the first two fail (the hole makes two), and
# of the seeks over the file's data, those of the first walk (the read-back walks it again).
sweep() {  # <label> <shim setting> <wipeout options...>
  local label=$1 setting=$2 points count point n call
  shift 2
  make_file swept
  run_shimmed "$setting" -- "$@" "$m/swept"
  expect_eq "$status" 0 "good run of the $label sweep"
  points=$(grep -vE '^(close|sync)' "$record" | awk '{
    call = $1 " " $2 (NF > 2 ? " " $3 : ""); n = ++seen[call]
    if ((call !~ / BLKSECDISCARD$/ && call !~ /^lseek /) || n <= 2) print n "|" call }')
  count=$(echo "$points" | wc -l)
  [ "$count" -ge 12 ] || fail "$label sweep: only $count calls"
  while IFS='|' read -r n call; do
    local line="$call #$n"
    make_file swept
    run_shimmed "$setting" ERASE_SHIM_FAIL_CALL="$call" ERASE_SHIM_FAIL_AT="$n" -- "$@" "$m/swept"
    expect_eq "$status" 74 "$label: status when '$line' fails"
    grep -q "= FAIL$" "$record" || fail "$label: call '$line' was not reached"
    grep -q "ERROR" "$dir/err" || fail "$label: no error logged when '$line' fails"
    grep -q "^open at exit" "$record" && fail "$label: descriptor left open when '$line' fails"
    local before_removal=1 before_touch=1
    sed -n '/= FAIL$/q;p' "$record" | grep -q "^unlinkat $m/swept" && before_removal=0
    sed -n '/= FAIL$/q;p' "$record" | grep -qE "^(ioctl .*BLKSECDISCARD|pwrite)" && before_touch=0
    if [ "$before_removal" = 1 ]; then
      [ -e "$m/swept" ] || fail "$label: file removed although '$line' failed"
    fi
    if [ "$before_touch" = 1 ]; then
      on_device "${marker[swept]}" || fail "$label: content destroyed although '$line' failed"
    fi
    case $line in
      *drop_caches*) ;;
      *) expect_eq "$(cat "$drop")" 3 "$label: caches dropped when '$line' fails" ;;
    esac
  done <<< "$points"
  rm -f "$m/swept"
}
sweep "secure erase" ERASE_SHIM_SECDISCARD=1
sweep "zero-write" ERASE_SHIM_SECDISCARD=0 --zero_out

# Each write of the zero-write cut short in turn: the rest is still written.
make_file swept
run_shimmed -- --zero_out "$m/swept"
calls=$(grep -vE '^(close|sync)' "$record" | grep -n '^pwrite' | cut -d: -f1)
expect_eq "$(echo $calls | wc -w)" 3 "writes of the zero-write"
n=0
for call in $calls; do
  n=$((n + 1))
  make_file swept
  run_shimmed ERASE_SHIM_FAIL_AT="$call" ERASE_SHIM_FAIL_MODE=short -- --zero_out "$m/swept"
  expect_eq "$status" 0 "status when write $n is short"
  [ -e "$m/swept" ] && fail "file kept when write $n is short"
  on_device "${marker[swept]}" && fail "content left on the device when write $n is short"
done

finish
